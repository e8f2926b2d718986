// A streamed answer of 100,000 chat.completion.chunk events over loopback, received by
// OpenAICompatibleModel (and the same text as 100,000 Messages content_block_delta events,
// received by AnthropicModel) against the floor of reading the same bytes from a QTcpSocket,
// cutting them into lines and parsing each payload with QJsonDocument. Each contender runs in a
// process of its own (this program started again with the contender's name), so one run's heap
// cannot hide or inflate another's peak memory. Prints the best time of each, the ratio and the
// peak memory growth against the size of the final text.

#include <QtAgent/AnthropicModel.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

using namespace HalvernQtLib::QtAgent;

namespace {

// Counts the deltas alone; the closing events come on top, one finish chunk for the
// chat.completion shapes and five framing events for Messages. The floors check the sum, so
// 100,001 or 100,005 data events.
constexpr int EventCount = 100000;
constexpr int Rounds = 5;
// What the server keeps queued on its socket; the kernel's buffers hold the rest in flight.
constexpr qint64 ServerQueueLimit = 256 * 1024;
// serve() looks at the queue after each slice, so what it holds in the socket's write buffer peaks
// at about 256 + 64 = 320 KiB.
constexpr qint64 ServerSlice = 64 * 1024;

// One monotonic clock for both threads: the server stamps the start of the answer and the
// contender stamps its end, so the two values can be subtracted. main() starts it before any
// server thread exists; after that it is only read.
QElapsedTimer& benchClock()
{
    static QElapsedTimer timer;
    return timer;
}

// The same text every run: short English and Chinese pieces as a service streams them, a few
// characters per event.
struct Stream
{
    // The whole HTTP answer, head and body. Server keeps a reference to it rather than a copy, so
    // a Stream has to outlive the Server that sends it.
    QByteArray response;
    // All pieces joined, which for the tool-call shapes is the raw argument text. The model
    // contenders must reproduce it exactly to count as correct.
    QString text;
};

// Builds one chunk with the usual envelope around the delta. The content chunks pass a null
// finishReason; the last one passes an empty delta and the reason.
QJsonObject chunkEvent(const QJsonObject& delta, const QJsonValue& finishReason)
{
    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("delta"), delta);
    choice.insert(QLatin1String("logprobs"), QJsonValue::Null);
    choice.insert(QLatin1String("finish_reason"), finishReason);
    QJsonObject event;
    event.insert(QLatin1String("id"), QStringLiteral("chatcmpl-9f3c2a7e-bench"));
    event.insert(QLatin1String("object"), QStringLiteral("chat.completion.chunk"));
    event.insert(QLatin1String("created"), 1718000000);
    event.insert(QLatin1String("model"), QStringLiteral("deepseek-chat"));
    event.insert(QLatin1String("system_fingerprint"), QStringLiteral("fp_bench_0001"));
    event.insert(QLatin1String("choices"), QJsonArray{choice});
    return event;
}

enum class Shape
{
    Text,
    // The pieces are the arguments of one streamed tool call instead of text, as a service
    // streams a call with long arguments (a report to export, say).
    ToolCall,
    // The same, the pieces forming one JSON object {"report": "..."}, so that the arguments
    // are parsed as well.
    ToolCallObject,
    // The text as Anthropic's Messages API streams it: named events, one text_delta each.
    Messages
};

// The suffix alone decides, so "floor-tools" and "model-tools" get the same bytes and can be
// compared. Names without one of the three suffixes, such as "network-limit", get the plain text
// stream.
Shape shapeOf(const QString& contender)
{
    if (contender.endsWith(QLatin1String("-tools-object")))
        return Shape::ToolCallObject;
    if (contender.endsWith(QLatin1String("-anthropic")))
        return Shape::Messages;
    return contender.endsWith(QLatin1String("-tools")) ? Shape::ToolCall : Shape::Text;
}

// The JSON text of a string's content, without its quotes.
QString escapedForJson(const QString& text)
{
    // A one-element array is serialised as ["..."], so two bytes are cut from each end. The piece
    // ' "ok"' becomes [" \"ok\""], 11 bytes, of which the 7 in the middle, ' \"ok\"', remain.
    const QByteArray quoted = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(quoted.mid(2, quoted.size() - 4));
}

// The blank line at the end closes the event. The floor's reader skips the "event:" line and
// counts the data line, so each call adds exactly one to its count.
QByteArray messagesEvent(const char* name, const QJsonObject& data)
{
    return QByteArray("event: ") + name +
           "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}

// Besides the deltas a Messages stream has five events with data: message_start,
// content_block_start, content_block_stop, message_delta and message_stop.
constexpr int MessagesFrameEvents = 5;

// Uses the same seed, generator and pieces as makeStream(), so for the same event count the text
// equals that of Shape::Text and only the framing around it differs.
Stream makeMessagesStream(const QStringList& pieces, int eventCount)
{
    Stream stream;
    QByteArray body =
        messagesEvent("message_start",
                      {{QLatin1String("type"), QStringLiteral("message_start")},
                       {QLatin1String("message"),
                        QJsonObject{{QLatin1String("id"), QStringLiteral("msg_bench_0001")},
                                    {QLatin1String("type"), QStringLiteral("message")},
                                    {QLatin1String("role"), QStringLiteral("assistant")},
                                    {QLatin1String("content"), QJsonArray()},
                                    {QLatin1String("model"), QStringLiteral("claude-sonnet-4-5")},
                                    {QLatin1String("stop_reason"), QJsonValue::Null},
                                    {QLatin1String("usage"),
                                     QJsonObject{{QLatin1String("input_tokens"), 25},
                                                 {QLatin1String("output_tokens"), 1}}}}}});
    body += messagesEvent("content_block_start",
                          {{QLatin1String("type"), QStringLiteral("content_block_start")},
                           {QLatin1String("index"), 0},
                           {QLatin1String("content_block"),
                            QJsonObject{{QLatin1String("type"), QStringLiteral("text")},
                                        {QLatin1String("text"), QString()}}}});
    quint32 seed = 12345;
    for (int i = 0; i < eventCount; ++i) {
        // A linear congruential step that relies on unsigned wrap-around at 32 bits. The index
        // comes from the upper half because the low bits of such a generator repeat after short
        // periods. The first step gives 3554416254; shifted by 16 that is 54236, and modulo 30
        // pieces it picks index 26.
        seed = seed * 1103515245u + 12345u;
        const QString piece = pieces.at(int((seed >> 16) % quint32(pieces.size())));
        stream.text += piece;
        body += messagesEvent("content_block_delta",
                              {{QLatin1String("type"), QStringLiteral("content_block_delta")},
                               {QLatin1String("index"), 0},
                               {QLatin1String("delta"),
                                QJsonObject{{QLatin1String("type"), QStringLiteral("text_delta")},
                                            {QLatin1String("text"), piece}}}});
    }
    body += messagesEvent("content_block_stop",
                          {{QLatin1String("type"), QStringLiteral("content_block_stop")},
                           {QLatin1String("index"), 0}});
    body += messagesEvent(
        "message_delta",
        {{QLatin1String("type"), QStringLiteral("message_delta")},
         {QLatin1String("delta"),
          QJsonObject{{QLatin1String("stop_reason"), QStringLiteral("end_turn")},
                      {QLatin1String("stop_sequence"), QJsonValue::Null}}},
         {QLatin1String("usage"), QJsonObject{{QLatin1String("output_tokens"), eventCount}}}});
    body +=
        messagesEvent("message_stop", {{QLatin1String("type"), QStringLiteral("message_stop")}});
    // Content-Length tells an HTTP client where the body ends without waiting for the close. The
    // size of this complete buffer, head included, is also what runFloor() waits for.
    stream.response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // Drops the spare capacity left by the many appends, which the stream would otherwise carry
    // through the measured run.
    stream.text.squeeze();
    return stream;
}

Stream makeStream(int eventCount, Shape shape = Shape::Text)
{
    // Also true for Shape::Messages, but that shape returns below before the flag is used.
    const bool toolCalls = shape != Shape::Text;
    const QStringList pieces{
        QStringLiteral("The"),     QStringLiteral(" pump"),   QStringLiteral(" on"),
        QStringLiteral(" line"),   QStringLiteral(" 3"),      QStringLiteral(" runs"),
        QStringLiteral(" at"),     QStringLiteral(" 42"),     QStringLiteral("°C"),
        QStringLiteral("."),       QStringLiteral("\n"),      QStringLiteral("温度"),
        QStringLiteral("正常"),    QStringLiteral("，"),      QStringLiteral("压力"),
        QStringLiteral("稳定"),    QStringLiteral("。"),      QStringLiteral(" pressure"),
        QStringLiteral(" is"),     QStringLiteral(" stable"), QStringLiteral(","),
        QStringLiteral(" valve"),  QStringLiteral(" V-7"),    QStringLiteral(" closed"),
        QStringLiteral("建议"),    QStringLiteral("检查"),    QStringLiteral("阀门"),
        QStringLiteral(" \"ok\""), QStringLiteral(" 😀"),      QStringLiteral(" next"),
    };
    if (shape == Shape::Messages)
        return makeMessagesStream(pieces, eventCount);
    Stream stream;
    QByteArray body;
    quint32 seed = 12345;
    for (int i = 0; i < eventCount; ++i) {
        seed = seed * 1103515245u + 12345u;
        QString piece = pieces.at(int((seed >> 16) % quint32(pieces.size())));
        // Escaping piece by piece gives valid JSON once joined, as no piece ends inside a
        // character. The opening and closing parts are added after the escaping, or their own
        // quotes would be escaped too. With a single event both land on the same piece.
        if (shape == Shape::ToolCallObject) {
            piece = escapedForJson(piece);
            if (i == 0)
                piece.prepend(QStringLiteral("{\"report\":\""));
            if (i == eventCount - 1)
                piece.append(QStringLiteral("\"}"));
        }
        QJsonObject delta;
        if (i == 0)
            delta.insert(QLatin1String("role"), QStringLiteral("assistant"));
        if (toolCalls) {
            QJsonObject function{{QLatin1String("arguments"), piece}};
            QJsonObject call{{QLatin1String("index"), 0}};
            // Only the first fragment names the call; the later ones carry just the index and more
            // argument text, and the reader has to join them by that index.
            if (i == 0) {
                call.insert(QLatin1String("id"), QStringLiteral("call_bench"));
                call.insert(QLatin1String("type"), QStringLiteral("function"));
                function.insert(QLatin1String("name"), QStringLiteral("export_report"));
            }
            call.insert(QLatin1String("function"), function);
            delta.insert(QLatin1String("tool_calls"), QJsonArray{call});
        } else {
            delta.insert(QLatin1String("content"), piece);
        }
        stream.text += piece;
        body += "data: " +
                QJsonDocument(chunkEvent(delta, QJsonValue::Null)).toJson(QJsonDocument::Compact) +
                "\n\n";
    }
    // The closing chunk is a JSON object like the others, so the floors expect eventCount + 1
    // events. The [DONE] line after it is not JSON and is not counted.
    body += "data: " +
            QJsonDocument(chunkEvent(QJsonObject(), toolCalls ? QStringLiteral("tool_calls")
                                                              : QStringLiteral("stop")))
                .toJson(QJsonDocument::Compact) +
            "\n\ndata: [DONE]\n\n";
    stream.response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body;
    stream.text.squeeze();
    return stream;
}

// Serves one connection from a thread of its own with Qt's blocking socket calls, so the
// contender's event loop has the main thread to itself. It writes as fast as the reader takes
// the bytes and notes when the first byte of the answer went out.
class Server
{
public:
    // Returns once the thread has reported its port, so port() can be used straight after
    // construction. The thread starts in the body, not in the initialiser list, because serve()
    // uses members declared after m_thread.
    explicit Server(const QByteArray& response)
        : m_response(response)
    {
        std::promise<quint16> port;
        std::future<quint16> listening = port.get_future();
        m_thread = std::thread([this, &port] { serve(port); });
        m_port = listening.get();
    }

    // Waits for serve() to return, which keeps m_response and the members valid while the thread
    // uses them. If nobody connects, this takes until the 30 s wait for a connection runs out.
    ~Server() { m_thread.join(); }

    quint16 port() const { return m_port; }
    qint64 firstByteNs() const { return m_firstByteNs.load(); }

private:
    // Runs entirely in the server thread: listener and socket are created, used and destroyed
    // here, as Qt's sockets belong to one thread. There is no event loop, so bytes move during the
    // waitFor calls. The listener asks for no particular port, and the system picks a free one.
    void serve(std::promise<quint16>& port)
    {
        QTcpServer listener;
        listener.listen(QHostAddress::LocalHost);
        port.set_value(listener.serverPort());
        if (!listener.waitForNewConnection(30000))
            return;
        QTcpSocket* socket = listener.nextPendingConnection();
        QByteArray request;
        // Reads the full request, body included, before answering. A timeout or a closed
        // connection also ends the loop.
        while (!requestComplete(request) && socket->waitForReadyRead(30000))
            request += socket->readAll();

        // Taken just before the first write, so connecting, sending the request and building it
        // stay outside every contender's time.
        m_firstByteNs.store(benchClock().nsecsElapsed());
        const char* data = m_response.constData();
        qint64 left = m_response.size();
        while (left > 0 && socket->state() == QAbstractSocket::ConnectedState) {
            const qint64 slice = qMin(left, ServerSlice);
            socket->write(data, slice);
            data += slice;
            left -= slice;
            // Holds the writer back until the queue is down to 256 KiB. Without this the socket
            // would buffer most of the answer in this process, which is the contender's process
            // too, and that would show up as its peak memory. A failed wait leaves the loop, and
            // the state check above then ends the sending if the reader has gone.
            while (socket->bytesToWrite() > ServerQueueLimit &&
                   socket->waitForBytesWritten(30000)) {
            }
        }
        // Without an event loop nothing else would flush the rest of the queue, so it is drained
        // here before closing.
        while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(30000)) {
        }
        socket->disconnectFromHost();
        // With nothing left to send, disconnectFromHost() may already have closed the socket, and
        // waiting for a disconnect is not allowed in the unconnected state.
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(30000);
        delete socket;
    }

    // True once the blank line after the head and the announced body have arrived. Without a
    // Content-Length the body counts as empty. The "{}" posted by runNetworkFloor() needs two
    // bytes beyond the head, runFloor()'s request none.
    static bool requestComplete(const QByteArray& request)
    {
        const int headEnd = request.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return false;
        int length = 0;
        for (const QByteArray& line : request.left(headEnd).split('\n')) {
            // The name with its colon is 15 characters long, hence mid(15) below; trimming also
            // removes the carriage return that splitting at the newline leaves behind.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        return request.size() >= headEnd + 4 + length;
    }

    const QByteArray& m_response;
    std::thread m_thread;
    quint16 m_port = 0;
    // Written by the server thread and read by the main thread, hence atomic. It stays 0 until a
    // request has been read.
    std::atomic<qint64> m_firstByteNs{0};
};

// Linux reports the peak resident size since the last reset through /proc; elsewhere the
// memory columns stay empty.
qint64 statusKiB(const char* key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // The key is passed with its colon. From "VmRSS:   61234 kB" the prefix is cut and the
        // rest trimmed to "61234 kB", whose first field is the number in KiB.
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Writing 5 to clear_refs makes Linux set the peak resident size (VmHWM) back to the current one.
// Where the file cannot be opened, nothing happens.
void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// endNs is a reading of benchClock() and stays 0 when the run ends without a complete answer; it
// has a meaning only when ok is true.
struct Outcome
{
    qint64 endNs = 0;
    bool ok = false;
};

// The floor's work on the bytes: cut into lines, each data payload parsed with QJsonDocument.
class EventReader
{
public:
    // A bare socket delivers the HTTP head first, which has to be skipped; QNetworkReply delivers
    // the body alone.
    explicit EventReader(bool headerFirst)
        : m_inHeader(headerFirst)
    {}

    void feed(const QByteArray& bytes)
    {
        // A read can end anywhere, even inside a character, so the bytes are joined to the
        // unfinished line of the last call. Only lines closed by a newline are handled below.
        m_pending += bytes;
        int start = 0;
        int newline;
        while ((newline = m_pending.indexOf('\n', start)) >= 0) {
            // Wraps the bytes in place instead of copying them, so the line may point into
            // m_pending. It must not outlive this pass, and m_pending must not change until the
            // loop is done, which is why the used lines are removed afterwards in one go.
            const QByteArray line =
                QByteArray::fromRawData(m_pending.constData() + start, newline - start).trimmed();
            start = newline + 1;
            if (m_inHeader) {
                // After trimming, the line that ends the head is empty. It switches the state for
                // the next line and is itself skipped.
                m_inHeader = !line.isEmpty();
                continue;
            }
            if (line.startsWith("data:")) {
                const QByteArray payload = line.mid(5).trimmed();
                // A payload that does not parse to an object is not counted, so damaged data
                // leaves the total short and the run is reported as wrong.
                if (payload != "[DONE]" && QJsonDocument::fromJson(payload).isObject())
                    ++m_events;
            }
        }
        m_pending.remove(0, start);
    }

    int events() const { return m_events; }

private:
    QByteArray m_pending;
    bool m_inHeader;
    int m_events = 0;
};

Outcome runFloor(quint16 port, const Stream& stream, int eventCount, Shape shape = Shape::Text)
{
    Outcome outcome;
    QTcpSocket socket;
    EventReader reader(true);
    qint64 received = 0;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        const QByteArray bytes = socket.readAll();
        received += bytes.size();
        reader.feed(bytes);
        // Counts the raw bytes, head included, so the clock stops when the last one has been
        // parsed and not when the connection closes. If the connection drops earlier, the
        // disconnected signal ends the loop and the event count fails the check.
        if (received == stream.response.size()) {
            outcome.endNs = benchClock().nsecsElapsed();
            loop.quit();
        }
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Queued by the socket until the connection is made. The server answers any complete request,
    // so path and body do not matter.
    socket.write("POST /chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    loop.exec();
    outcome.ok =
        reader.events() == eventCount + (shape == Shape::Messages ? MessagesFrameEvents : 1);
    return outcome;
}

// BeforeStart sets the limit once, right after post(). OnceUnderWay does the same and then repeats
// it on the reply's signals.
enum class ReadLimit
{
    None,
    BeforeStart,
    OnceUnderWay
};

// The floor's work on a QNetworkReply instead of a bare socket: what Qt's HTTP stack costs in
// time and memory whoever reads the reply. Qt's HTTP thread drops a read buffer size set before
// it has started the request; OnceUnderWay sets it again on upload progress and on the headers,
// as the model does.
Outcome runNetworkFloor(quint16 port, int eventCount, ReadLimit limit)
{
    Outcome outcome;
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/chat/completions").arg(port)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = manager.post(request, QByteArrayLiteral("{}"));
    const auto setLimit = [reply] {
        reply->setReadBufferSize(64 * 1024);
    };
    if (limit != ReadLimit::None)
        setLimit();
    if (limit == ReadLimit::OnceUnderWay) {
        QObject::connect(reply, &QNetworkReply::uploadProgress, setLimit);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, setLimit);
    }
    EventReader reader(false);
    const auto read = [&] {
        reader.feed(reply->readAll());
    };
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::readyRead, read);
    // The last bytes may still be unread when the reply finishes, so they are read and parsed
    // before the clock stops. The signal also comes after an error, which the check after the loop
    // catches.
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        read();
        outcome.endNs = benchClock().nsecsElapsed();
        loop.quit();
    });
    loop.exec();
    outcome.ok = reply->error() == QNetworkReply::NoError && reader.events() == eventCount + 1;
    delete reply;
    return outcome;
}

// The signals are connected after chat() has returned, so this depends on the reply reporting its
// end from the event loop; an earlier report would leave loop.exec() waiting. *text must be empty
// on entry, because a failed reply leaves it as it is and the comparison has to fail then.
Outcome runModel(quint16 port, const Stream& stream, QString* text, Shape shape = Shape::Text)
{
    const bool toolCalls = shape != Shape::Text;
    Outcome outcome;
    OpenAICompatibleModel model;
    ModelConfig profile;
    profile.provider = QStringLiteral("openai");
    profile.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    profile.model = QStringLiteral("deepseek-chat");
    profile.timeoutMs = 0;
    profile.stream = true;
    profile.streamToolCalls = toolCalls;
    model.setConfig(profile);
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("Report the state of line 3."));
    // A tool-call run declares the tool that the stream calls, under the same name,
    // "export_report".
    QVector<ToolSpec> tools;
    if (toolCalls)
        tools.append(ToolSpec{QStringLiteral("export_report"), QString(), QJsonObject(), {}});
    ChatReply* reply = model.chat(messages, tools);
    QEventLoop loop;
    QObject::connect(reply, &ChatReply::finished, [&](const QString& finalText) {
        // Stamped before the result is fetched and checked, so the checks cost the model no time.
        outcome.endNs = benchClock().nsecsElapsed();
        // value(0) gives a default ToolCall when the list is empty, so a missing call ends as a
        // wrong result and not as an out-of-range access.
        const ToolCall call = reply->toolCalls().value(0);
        *text = toolCalls ? call.argumentsText : finalText;
        // Parsed arguments are part of the answer: a broken object must not pass for one.
        if (shape == Shape::ToolCallObject && call.arguments.isEmpty())
            text->clear();
        loop.quit();
    });
    QObject::connect(reply, &ChatReply::failed, [&](const QString& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        loop.quit();
    });
    loop.exec();
    outcome.ok = *text == stream.text;
    delete reply;
    return outcome;
}

// The counterpart of runModel() for the Messages stream, with the same rules: the clock stops
// first, and a failure leaves *text empty and the outcome not ok.
Outcome runAnthropicModel(quint16 port, const Stream& stream, QString* text)
{
    Outcome outcome;
    AnthropicModel model;
    ModelConfig profile;
    profile.provider = anthropicProviderId();
    profile.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    profile.model = QStringLiteral("claude-sonnet-4-5");
    profile.timeoutMs = 0;
    profile.stream = true;
    model.setConfig(profile);
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("Report the state of line 3."));
    ChatReply* reply = model.chat(messages, {});
    QEventLoop loop;
    QObject::connect(reply, &ChatReply::finished, [&](const QString& finalText) {
        outcome.endNs = benchClock().nsecsElapsed();
        *text = finalText;
        loop.quit();
    });
    QObject::connect(reply, &ChatReply::failed, [&](const QString& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        loop.quit();
    });
    loop.exec();
    outcome.ok = *text == stream.text;
    delete reply;
    return outcome;
}

// Each run has a server of its own, as a Server answers one connection. The start time is read
// after the contender has finished, and the server thread is joined on return. Only the model
// contenders fill *text.
Outcome runOnce(const QString& contender, const Stream& stream, int eventCount, QString* text,
                qint64* firstByteNs)
{
    Server server(stream.response);
    Outcome outcome;
    if (contender == QLatin1String("floor"))
        outcome = runFloor(server.port(), stream, eventCount);
    else if (contender == QLatin1String("network"))
        outcome = runNetworkFloor(server.port(), eventCount, ReadLimit::None);
    else if (contender == QLatin1String("network-limit-early"))
        outcome = runNetworkFloor(server.port(), eventCount, ReadLimit::BeforeStart);
    else if (contender == QLatin1String("network-limit"))
        outcome = runNetworkFloor(server.port(), eventCount, ReadLimit::OnceUnderWay);
    else if (contender == QLatin1String("model"))
        outcome = runModel(server.port(), stream, text);
    else if (contender == QLatin1String("floor-tools"))
        outcome = runFloor(server.port(), stream, eventCount);
    else if (contender == QLatin1String("model-tools"))
        outcome = runModel(server.port(), stream, text, Shape::ToolCall);
    else if (contender == QLatin1String("floor-tools-object"))
        outcome = runFloor(server.port(), stream, eventCount);
    else if (contender == QLatin1String("model-tools-object"))
        outcome = runModel(server.port(), stream, text, Shape::ToolCallObject);
    else if (contender == QLatin1String("floor-anthropic"))
        outcome = runFloor(server.port(), stream, eventCount, Shape::Messages);
    else if (contender == QLatin1String("model-anthropic"))
        outcome = runAnthropicModel(server.port(), stream, text);
    *firstByteNs = server.firstByteNs();
    return outcome;
}

// One contender in this process; prints "<ms> <growth bytes> <text bytes> <response bytes>".
int runContender(const QString& contender)
{
    // Has to list the same names as the branches of runOnce(). A name known here but not there
    // would connect to nothing, and the server would sit out its 30 s wait. Exit code 2 marks an
    // unknown name, 1 a failed run.
    const QStringList known{QStringLiteral("floor"),
                            QStringLiteral("model"),
                            QStringLiteral("network"),
                            QStringLiteral("network-limit-early"),
                            QStringLiteral("network-limit"),
                            QStringLiteral("floor-tools"),
                            QStringLiteral("model-tools"),
                            QStringLiteral("floor-tools-object"),
                            QStringLiteral("model-tools-object"),
                            QStringLiteral("floor-anthropic"),
                            QStringLiteral("model-anthropic")};
    const Shape shape = shapeOf(contender);
    if (!known.contains(contender))
        return 2;

    // A short stream first pages in the code and starts Qt's threads, which would otherwise
    // count as growth; it is too small for its freed heap to hide a real one.
    QString text;
    qint64 firstByteNs = 0;
    if (!runOnce(contender, makeStream(1000, shape), 1000, &text, &firstByteNs).ok)
        return 1;

    // Built before the memory baseline is taken, so the response and the expected text are part of
    // "before" and do not count as growth.
    const Stream stream = makeStream(EventCount, shape);
    const qint64 textBytes = qint64(stream.text.size()) * qint64(sizeof(QChar));
    // The text keeps the final string alive until the peak has been read.
    text.clear();
    // The order matters: reset the peak, read the baseline, run, read the peak. Anything large
    // allocated between the first two steps and the run would be charged to the contender.
    resetPeak();
    const qint64 before = statusKiB("VmRSS:");
    const Outcome outcome = runOnce(contender, stream, EventCount, &text, &firstByteNs);
    const qint64 peak = statusKiB("VmHWM:");
    if (!outcome.ok) {
        std::fprintf(stderr, "%s: wrong result\n", qPrintable(contender));
        return 1;
    }
    const double ms = double(outcome.endNs - firstByteNs) / 1e6;
    // The kernel counts in KiB: a baseline of 60000 and a peak of 60512 give 512 * 1024 = 524288
    // bytes. The value -1 means that one of the readings is missing. The server's queue lives in
    // this process and is included for every contender.
    const qint64 growth = before >= 0 && peak >= 0 ? (peak - before) * 1024 : -1;
    // runChild() splits this line at the spaces and expects exactly four fields, so nothing else
    // may be written to standard output.
    std::printf("%.3f %lld %lld %lld\n", ms, growth, textBytes, qint64(stream.response.size()));
    return 0;
}

// One contender's results over all rounds. The name is the argument given to the child process and
// also the key that pairs a model with its floor; ms and growth get one entry per round.
struct Figures
{
    QString name;
    QString label;
    QVector<double> ms;
    QVector<qint64> growth;
    qint64 textBytes = 0;
    qint64 responseBytes = 0;
};

bool runChild(const QString& program, Figures* figures)
{
    QProcess child;
    // Error messages go straight to the parent's terminal, which leaves standard output to the
    // line of figures.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {figures->name});
    if (!child.waitForFinished(300000) || child.exitCode() != 0)
        return false;
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 4)
        return false;
    figures->ms.append(fields.at(0).toDouble());
    figures->growth.append(fields.at(1).toLongLong());
    // The generator is seeded with a constant, so these two sizes are the same in every round and
    // overwriting them loses nothing.
    figures->textBytes = fields.at(2).toLongLong();
    figures->responseBytes = fields.at(3).toLongLong();
    return true;
}

// Other load on the machine can only add time, so the fastest round comes closest to the real
// cost. The list must not be empty; main() gets here after all rounds have succeeded.
double best(const QVector<double>& values)
{
    return *std::min_element(values.cbegin(), values.cend());
}

// For memory the largest growth counts, since a peak reached in one round can be reached again.
// The list must not be empty.
qint64 worst(const QVector<qint64>& values)
{
    return *std::max_element(values.cbegin(), values.cend());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchClock().start();
    const QStringList arguments = app.arguments();
    // Any argument turns the program into a child that runs that one contender; without one it is
    // the parent that starts the children.
    if (arguments.size() > 1)
        return runContender(arguments.at(1));

    const auto contender = [](const char* name, const char* label) {
        Figures figures;
        figures.name = QString::fromLatin1(name);
        figures.label = QString::fromLatin1(label);
        return figures;
    };
    // The plain floor must stay first, as it is fetched by index below. The order is also that of
    // the printed table.
    QVector<Figures> contenders{
        contender("floor", "floor: QTcpSocket, lines, QJsonDocument"),
        contender("model", "OpenAICompatibleModel"),
        contender("network", "floor on QNetworkReply, no read limit"),
        contender("network-limit-early", "  64 KiB limit set right after post()"),
        contender("network-limit", "  64 KiB limit set again once under way"),
        contender("floor-tools", "floor, one streamed tool call"),
        contender("model-tools", "OpenAICompatibleModel, streamed tool call"),
        contender("floor-tools-object", "floor, tool call as one object"),
        contender("model-tools-object", "OpenAICompatibleModel, call as one object"),
        contender("floor-anthropic", "floor, Messages events"),
        contender("model-anthropic", "AnthropicModel"),
    };
    // Alternating rounds keep a busy machine from punishing one contender only.
    for (int round = 0; round < Rounds; ++round) {
        for (Figures& figures : contenders) {
            if (!runChild(app.applicationFilePath(), &figures)) {
                std::fprintf(stderr, "%s failed\n", qPrintable(figures.name));
                return 1;
            }
        }
    }

    const Figures& floor = contenders.at(0);
    // A tool-call stream is measured against the floor on the same bytes: "model-tools"
    // against "floor-tools", and so on.
    const auto floorOf = [&contenders, &floor](const Figures& figures) {
        // Swaps the five letters of "model" for "floor": "model-tools" keeps "-tools" and looks
        // for "floor-tools". If no contender has that name, the plain floor is used.
        const QString name = QStringLiteral("floor") + figures.name.mid(int(qstrlen("model")));
        for (const Figures& candidate : contenders) {
            if (candidate.name == name)
                return best(candidate.ms);
        }
        return best(floor.ms);
    };
    std::printf("%d events, %.1f MB on the wire, final text %.0f KiB (UTF-16); best of %d, "
                "from the first byte sent to the end\n",
                EventCount, double(floor.responseBytes) / 1e6, double(floor.textBytes) / 1024.0,
                Rounds);
    std::printf("%-42s %10s %8s %14s %10s\n", "contender", "ms", "/ floor", "peak growth",
                "/ text");
    for (const Figures& figures : contenders) {
        const double ms = best(figures.ms);
        const qint64 growth = worst(figures.growth);
        // Three cases: a "model-" contender is divided by the floor on its own bytes, a "floor-"
        // contender by itself, which prints 1.00x, and the rest, among them "model" and the
        // "network" ones, by the plain floor.
        const double floorMs = figures.name.startsWith(QLatin1String("model-"))   ? floorOf(figures)
                               : figures.name.startsWith(QLatin1String("floor-")) ? ms
                                                                                  : best(floor.ms);
        // The last column divides the growth by the UTF-16 size of the contender's own text, so
        // 1.00x means growing by as much as the final string takes. A negative growth is a missing
        // reading and prints 0.00x there.
        std::printf("%-42s %10.1f %7.2fx %10.0f KiB %9.2fx\n", qPrintable(figures.label), ms,
                    ms / floorMs, double(growth) / 1024.0,
                    growth < 0 ? 0.0 : double(growth) / double(figures.textBytes));
    }
    return 0;
}
