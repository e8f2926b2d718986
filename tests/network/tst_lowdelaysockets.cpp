// Qt 5's HTTP connections get TCP_NODELAY from outside Qt; it must reach only the
// connections to the request's own host and port.

#include "network/LowDelaySockets_p.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

bool hasLowDelay(QTcpSocket& socket)
{
    // Asks the operating system for the socket's current option, so a change made on the
    // descriptor without going through this QTcpSocket is visible as well.
    return socket.socketOption(QAbstractSocket::LowDelayOption).toInt() != 0;
}

// Connections of this process to several addresses and ports of the loopback network, all
// with Nagle's algorithm on.
struct Connections
{
    QTcpServer server;
    QTcpServer other;
    QTcpSocket first;  // 127.0.0.1, the server's port
    QTcpSocket second; // 127.0.0.2, the same port
    QTcpSocket third;  // 127.0.0.1, another port

    // Opens the listeners and the three connections. Returns false if one of them fails or already
    // has low delay, since a later "x" would then prove nothing.
    bool open()
    {
        if (!server.listen(QHostAddress::AnyIPv4) || !other.listen(QHostAddress::AnyIPv4))
            return false;
        first.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), server.serverPort());
        second.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), server.serverPort());
        third.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), other.serverPort());
        for (QTcpSocket* socket : {&first, &second, &third}) {
            // The system completes the connection from the listen queue, so the servers need not
            // accept it first.
            if (!socket->waitForConnected(5000) || hasLowDelay(*socket))
                return false;
        }
        return true;
    }

    QString lowDelay()
    {
        QString marks;
        for (QTcpSocket* socket : {&first, &second, &third})
            marks += hasLowDelay(*socket) ? QLatin1Char('x') : QLatin1Char('-');
        return marks;
    }
};

} // namespace

class LowDelaySocketsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void onlyTheGivenAddressesAndPort_data();
    void onlyTheGivenAddressesAndPort();
    void hostNameReachesOnlyItsAddresses_data();
    void hostNameReachesOnlyItsAddresses();
    void lookupAnsweredAfterItsContextIsGoneDoesNothing();
};

void LowDelaySocketsTest::init()
{
#if !defined(Q_OS_LINUX)
    // A skip in init() also skips the test function or row about to run, so elsewhere none of the
    // tests execute.
    QSKIP("The descriptors of the process are listed through /proc.");
#endif
}

void LowDelaySocketsTest::onlyTheGivenAddressesAndPort_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<bool>("otherPort");
    QTest::addColumn<QString>("lowDelay"); // first, second, third connection

    // The second connection shares only the port and the third only the address; both must match
    // for the option to be set.
    QTest::newRow("one address") << QStringList{QStringLiteral("127.0.0.1")} << false
                                 << QStringLiteral("x--");
    QTest::newRow("both addresses")
        << QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.1")} << false
        << QStringLiteral("xx-");
    QTest::newRow("as a v4-mapped v6 address")
        << QStringList{QStringLiteral("::ffff:127.0.0.2")} << false << QStringLiteral("-x-");
    QTest::newRow("the other port")
        << QStringList{QStringLiteral("127.0.0.1")} << true << QStringLiteral("--x");
    QTest::newRow("an address nobody is connected to")
        << QStringList{QStringLiteral("127.0.0.3")} << false << QStringLiteral("---");
    // An empty list means no connection, not every connection on the port.
    QTest::newRow("no address at all") << QStringList() << false << QStringLiteral("---");
}

void LowDelaySocketsTest::onlyTheGivenAddressesAndPort()
{
    QFETCH(QStringList, addresses);
    QFETCH(bool, otherPort);
    QFETCH(QString, lowDelay);

    Connections connections;
    QVERIFY(connections.open());
    QList<QHostAddress> hostAddresses;
    for (const QString& address : addresses)
        hostAddresses.append(QHostAddress(address));
    // This overload does its work before it returns, so the marks can be read at once, without
    // running an event loop.
    enableLowDelayTowards(otherPort ? connections.other.serverPort()
                                    : connections.server.serverPort(),
                          hostAddresses);
    QCOMPARE(connections.lowDelay(), lowDelay);
}

void LowDelaySocketsTest::hostNameReachesOnlyItsAddresses_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("lowDelay");

    QTest::newRow("address") << QStringLiteral("127.0.0.2") << QStringLiteral("-x-");
    QTest::newRow("name") << QStringLiteral("localhost") << QStringLiteral("x--");
}

void LowDelaySocketsTest::hostNameReachesOnlyItsAddresses()
{
    QFETCH(QString, host);
    QFETCH(QString, lowDelay);

    // Hosts files differ: where the name gives only ::1, for instance, none of the connections
    // would match and the row could not pass.
    if (host == QLatin1String("localhost") &&
        !QHostInfo::fromName(host).addresses().contains(QHostAddress(QHostAddress::LocalHost)))
        QSKIP("localhost does not resolve to 127.0.0.1 here.");
    Connections connections;
    QVERIFY(connections.open());
    // Lives until the end of the test, so the answer to the lookup still finds its context.
    QObject context;
    enableLowDelayTowards(
        QUrl(QStringLiteral("http://%1:%2/v1").arg(host).arg(connections.server.serverPort())),
        &context);
    // Polls while running the event loop, which the answer to a host name lookup needs in order to
    // arrive.
    QTRY_COMPARE_WITH_TIMEOUT(connections.lowDelay(), lowDelay, 5000);
    // Nothing else follows later.
    QTest::qWait(50);
    QCOMPARE(connections.lowDelay(), lowDelay);
}

// The context ties the pending lookup to its caller's lifetime. Once it is destroyed, a late
// answer must not touch any socket.
void LowDelaySocketsTest::lookupAnsweredAfterItsContextIsGoneDoesNothing()
{
    Connections connections;
    QVERIFY(connections.open());
    auto context = std::make_unique<QObject>();
    enableLowDelayTowards(
        QUrl(QStringLiteral("http://localhost:%1/v1").arg(connections.server.serverPort())),
        context.get());
    // No event loop has run since the call, so the context is gone before an answer can be
    // delivered.
    context.reset();
    // Gives the answer time to arrive; without running events the check below would pass
    // trivially.
    QTest::qWait(100);
    QCOMPARE(connections.lowDelay(), QStringLiteral("---"));
}

// Sockets and host lookups need a QCoreApplication, but no GUI.
QTEST_GUILESS_MAIN(LowDelaySocketsTest)
#include "tst_lowdelaysockets.moc"
