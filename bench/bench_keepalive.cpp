// Chat requests on one kept-alive loopback connection: how long after the call the server has
// the whole request (headers and body), for OpenAICompatibleModel, for a bare
// QNetworkAccessManager post and for a QTcpSocket that writes the same request in one piece.
// Real services keep connections alive, so every chat after the first pays what this measures.
// Prints the median and best delay of each contender and the model's excess over the socket.

#include <QtAgent/OpenAICompatibleModel.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

using namespace HalvernQtLib::QtAgent;

namespace {

// Counted requests per contender. measure() sends one more than this, so 41 go out and 40 delays
// come back.
constexpr int Requests = 40;

// One clock for both threads: the client reads its start times from it and the server thread its
// arrival times, so the two can be subtracted. It must be started before the first request, which
// main() does before it creates a Server.
QElapsedTimer& benchClock()
{
    static QElapsedTimer timer;
    return timer;
}

// Shared by both ends: serve() sends these bytes and runSocket() recognises the end of an answer
// by them.
QByteArray answerBody()
{
    return QByteArrayLiteral(
        R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":)"
        R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}]})");
}

// Answers every request on every connection at once, keeping the connection alive, and notes
// when each request was complete.
class Server
{
public:
    Server()
    {
        // The future holds the constructor back until serve() is listening, so port() is valid and
        // m_loop is set once the object exists.
        std::promise<quint16> port;
        std::future<quint16> listening = port.get_future();
        // Started in the body because m_thread is declared before the atomics; from the
        // initializer list the thread could run before they are initialised.
        m_thread = std::thread([this, &port] { serve(port); });
        m_port = listening.get();
    }

    ~Server()
    {
        // The loop belongs to the server thread, so the quit is queued to it. A queued quit also
        // works if exec() has not been entered yet, whereas a direct one would be forgotten when
        // exec() starts. The join keeps the members alive until the thread is done with them.
        QMetaObject::invokeMethod(m_loop.load(), "quit", Qt::QueuedConnection);
        m_thread.join();
    }

    quint16 port() const { return m_port; }
    qint64 lastRequestNs() const { return m_lastRequestNs.load(); }

private:
    // An event loop of its own, so the server notices a request the moment its last byte comes.
    void serve(std::promise<quint16>& port)
    {
        // Loop and listener are created here, not as members, so that their events and slots run
        // in the server thread.
        QEventLoop loop;
        QTcpServer listener;
        // No port is given, so the system picks a free one; serverPort() reports it below.
        listener.listen(QHostAddress::LocalHost);
        const QByteArray body = answerBody();
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Connection: keep-alive\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body;
        QObject::connect(&listener, &QTcpServer::newConnection, &listener, [&] {
            while (QTcpSocket* socket = listener.nextPendingConnection()) {
                socket->setParent(&listener);
                // One buffer per connection, since a request may arrive in several pieces. The
                // lambda copies its captures and cannot change them, but it can change what the
                // shared pointer refers to.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [=] {
                    *buffer += socket->readAll();
                    int consumed = 0;
                    while ((consumed = requestSize(*buffer)) > 0) {
                        // Stored before the answer is written, so a client that has its answer
                        // reads the time of its own request.
                        m_lastRequestNs.store(benchClock().nsecsElapsed());
                        buffer->remove(0, consumed);
                        socket->write(answer);
                    }
                });
            }
        });
        // Must come before set_value(), which releases the constructor: from then on the
        // destructor may use m_loop.
        m_loop.store(&loop);
        port.set_value(listener.serverPort());
        loop.exec();
    }

    // The size of the first complete request in the buffer, or 0.
    static int requestSize(const QByteArray& buffer)
    {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return 0;
        // Stays 0 without a Content-Length header, so such a request ends with its blank line.
        // With headEnd 100 and a length of 70 the size is 174, and a buffer of 120 bytes still
        // yields 0.
        int length = 0;
        for (const QByteArray& line : buffer.left(headEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        const int size = headEnd + 4 + length;
        return buffer.size() >= size ? size : 0;
    }

    std::thread m_thread;
    quint16 m_port = 0;
    std::atomic<QEventLoop*> m_loop{nullptr};
    std::atomic<qint64> m_lastRequestNs{0};
};

// Takes the signal as a string so that one helper serves both reply types. The signal must still
// be to come: one emitted earlier is missed and the wait lasts the full 10 seconds.
void waitFor(QObject* sender, const char* signal)
{
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, SLOT(quit()));
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
}

// Each request's delay in ms, from the call to the server having read it whole. The first
// request opens the connection and is not counted.
template <typename Send>
QVector<double> measure(const Server& server, Send&& send)
{
    QVector<double> delays;
    for (int i = 0; i <= Requests; ++i) {
        const qint64 start = benchClock().nsecsElapsed();
        send();
        if (i > 0)
            delays.append(double(server.lastRequestNs() - start) / 1e6);
    }
    return delays;
}

// The server counts the body's bytes without parsing them, so a plain string does for the
// messages.
QByteArray requestBody()
{
    QJsonObject body;
    body.insert(QLatin1String("model"), QStringLiteral("loopback"));
    body.insert(QLatin1String("stream"), false);
    body.insert(QLatin1String("messages"), QStringLiteral("Report the state of line 3."));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QVector<double> runSocket(const Server& server)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    socket.waitForConnected(10000);
    const QByteArray body = requestBody();
    const QByteArray request = "POST /chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return measure(server, [&] {
        socket.write(request);
        QByteArray answer;
        // No event loop runs here; waitForReadyRead() itself moves the data. The loop ends with
        // the complete body, or when nothing arrives for 10 seconds.
        while (!answer.endsWith(answerBody()) && socket.waitForReadyRead(10000))
            answer += socket.readAll();
    });
}

QVector<double> runNetworkAccessManager(const Server& server)
{
    // One manager for all requests, because the kept-alive connection belongs to it.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/chat/completions")
                                     .arg(QString::number(server.port()))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = requestBody();
    return measure(server, [&] {
        QNetworkReply* reply = manager.post(request, body);
        waitFor(reply, SIGNAL(finished()));
        delete reply;
    });
}

QVector<double> runModel(const Server& server)
{
    OpenAICompatibleModel model;
    ModelConfig profile;
    profile.provider = QStringLiteral("openai");
    profile.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(QString::number(server.port()));
    profile.model = QStringLiteral("loopback");
    // The server sends a single JSON object, not a stream of events.
    profile.stream = false;
    model.setConfig(profile);
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("Report the state of line 3."));
    return measure(server, [&] {
        ChatReply* reply = model.chat(messages, {});
        // A reply that has already finished would not signal again, and waitFor() would sit out
        // its timeout.
        if (!reply->isFinished())
            waitFor(reply, SIGNAL(ended()));
        delete reply;
    });
}

// Takes a copy because it sorts. For 40 values it returns index 20, the upper of the two middle
// ones; the list must not be empty.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double best(const QVector<double>& values)
{
    return *std::min_element(values.cbegin(), values.cend());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchClock().start();

    struct Row
    {
        const char* label;
        QVector<double> delays;
    };
    // The socket's row must stay first, as rows.at(0) is the baseline below. Each block's Server
    // is stopped before the next contender starts.
    QVector<Row> rows;
    {
        Server server;
        rows.append({"QTcpSocket, request in one write", runSocket(server)});
    }
    {
        Server server;
        rows.append({"QNetworkAccessManager::post", runNetworkAccessManager(server)});
    }
    {
        Server server;
        rows.append({"OpenAICompatibleModel::chat", runModel(server)});
    }

    std::printf("%d requests on one kept-alive connection (Qt %s); ms from the call until the "
                "server has the whole request\n",
                Requests, qVersion());
    std::printf("%-36s %10s %10s %16s\n", "contender", "median", "best", "median - socket");
    // The excess is a difference of medians, so the socket's own row shows 0.000.
    const double socketMedian = median(rows.at(0).delays);
    for (const Row& row : rows)
        std::printf("%-36s %10.3f %10.3f %16.3f\n", row.label, median(row.delays), best(row.delays),
                    median(row.delays) - socketMedian);
    return 0;
}
