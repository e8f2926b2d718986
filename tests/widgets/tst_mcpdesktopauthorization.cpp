/*
 * Checks that authorization URLs reach the desktop's browser through QDesktopServices, and that a
 * file URL does not. Before each test the http, https and file schemes are routed to a
 * FakeBrowser, which records the URLs and can pass them on to a callback. One test calls the
 * opening function directly, the other runs a client login against local test servers.
 */
#include <QtAgent/McpClient.h>
#include <QtAgent/McpDesktopAuthorization.h>

#include "McpTestServer.h"
#include "OAuthTestServer.h"

#include <QDesktopServices>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

// Stands in for the desktop's browser: QDesktopServices hands it the URLs it would open.
class FakeBrowser : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;
    std::function<void(const QUrl&)> follow;

public slots:
    // Has to stay a slot, since QDesktopServices calls it by the name given to setUrlHandler.
    void open(const QUrl& url)
    {
        opened.append(url);
        if (follow)
            follow(url);
    }
};

class TestMcpDesktopAuthorization : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // With file routed here too, a file URL that got through would show up in the opened list.
        for (const char* scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_browser, "open");
        m_browser.opened.clear();
        m_browser.follow = nullptr;
    }
    void cleanup()
    {
        for (const char* scheme : {"http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    void onlyWebUrlsAreOpened()
    {
        openAuthorizationUrlInBrowser(QUrl(QStringLiteral("https://auth.example/authorize?x=1")));
        openAuthorizationUrlInBrowser(QUrl(QStringLiteral("file:///etc/passwd")));
        QCOMPARE(m_browser.opened,
                 QList<QUrl>{QUrl(QStringLiteral("https://auth.example/authorize?x=1"))});
    }

    void installedHandlerOpensTheLoginInTheBrowser()
    {
        McpTestServer mcp{McpTestScript()};
        QVERIFY(mcp.listen());
        OAuthTestServer oauth{OAuthTestScript()};
        QVERIFY(oauth.listen(&mcp));
        m_browser.follow = oauth.browser();

        McpServerConfig config;
        config.name = QStringLiteral("guarded");
        config.url = mcp.url();
        McpClient client(config);
        installDesktopAuthorization(&client);
        // Both spies exist before the connection starts, so neither signal can be missed.
        QSignalSpy ready(&client, &McpClient::ready);
        QSignalSpy failed(&client, &McpClient::failed);
        client.connectToServer();
        // Waiting for either signal ends the wait early on a failure, and the next check then
        // prints the client's error text.
        QTRY_VERIFY_WITH_TIMEOUT(!ready.isEmpty() || !failed.isEmpty(), 15000);
        QVERIFY2(failed.isEmpty(), qPrintable(client.errorString()));
        QCOMPARE(m_browser.opened.size(), 1);
        QCOMPARE(m_browser.opened.first().path(), QStringLiteral("/authorize"));
        QCOMPARE(oauth.logins(), 1);
    }

private:
    FakeBrowser m_browser;
};

QTEST_MAIN(TestMcpDesktopAuthorization)
#include "tst_mcpdesktopauthorization.moc"
