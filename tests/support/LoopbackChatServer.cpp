/*
 * Plays scripted HTTP/1.1 answers on a loopback port and records what the clients sent. A
 * connection buffers bytes until one whole request is in, hands it to the server, which picks the
 * answer, then writes the head and sends the pieces one timer at a time. All of it runs on signals
 * and timers, so a test has to let the event loop run before anything happens. A connection stays
 * in the server's list until it reports its end, which moves it to the closed count. The free
 * functions build the JSON bodies and stream events that answers carry.
 */
#include "LoopbackChatServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#if defined(Q_OS_UNIX)
#include <sys/socket.h>
#endif

namespace QtAgentTestSupport {

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    // The first match wins when a header was sent more than once.
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject RecordedRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

ScriptedAnswer ScriptedAnswer::json(const QJsonObject& body, int status, const QByteArray& reason)
{
    return text(status, reason, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

ScriptedAnswer ScriptedAnswer::text(int status, const QByteArray& reason, const QByteArray& body,
                                    const QByteArray& contentType)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.reason = reason;
    answer.withHeader("Content-Type", contentType);
    answer.withPiece(body);
    return answer;
}

ScriptedAnswer ScriptedAnswer::events(const QVector<QByteArray>& pieces, int delayMs)
{
    ScriptedAnswer answer;
    answer.framing = Framing::Chunked;
    answer.withHeader("Content-Type", "text/event-stream");
    answer.withHeader("Cache-Control", "no-cache");
    // The delay comes before the first piece too: three pieces at 20 ms take about 60 ms, while
    // the head goes out at once.
    for (const QByteArray& piece : pieces)
        answer.withPiece(piece, delayMs);
    return answer;
}

ScriptedAnswer ScriptedAnswer::silent()
{
    ScriptedAnswer answer;
    answer.noAnswer = true;
    return answer;
}

ScriptedAnswer ScriptedAnswer::redirect(int status, const QByteArray& reason,
                                        const QByteArray& location)
{
    // The empty body still gives "Content-Length: 0", so the client knows the answer is complete
    // without waiting for the close.
    ScriptedAnswer answer = text(status, reason, QByteArray(), "text/plain");
    answer.withHeader("Location", location);
    return answer;
}

ScriptedAnswer& ScriptedAnswer::withHeader(const QByteArray& name, const QByteArray& value)
{
    // Appends without replacing: a second Content-Type on an answer made by text() is sent as a
    // second header line.
    headers.append(qMakePair(name, value));
    return *this;
}

ScriptedAnswer& ScriptedAnswer::withPiece(const QByteArray& bytes, int delayMs)
{
    pieces.append(Piece{bytes, delayMs});
    return *this;
}

namespace {

QByteArray eventLine(const QJsonObject& delta)
{
    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("delta"), delta);
    choice.insert(QLatin1String("finish_reason"), QJsonValue::Null);
    QJsonObject chunk;
    chunk.insert(QLatin1String("id"), QStringLiteral("chatcmpl-loopback"));
    chunk.insert(QLatin1String("object"), QStringLiteral("chat.completion.chunk"));
    chunk.insert(QLatin1String("created"), 1700000000);
    chunk.insert(QLatin1String("model"), QStringLiteral("loopback"));
    chunk.insert(QLatin1String("choices"), QJsonArray{choice});
    // Compact JSON escapes line breaks inside strings, so the event stays on one data line and
    // only the blank line ends it.
    return QByteArrayLiteral("data: ") + QJsonDocument(chunk).toJson(QJsonDocument::Compact) +
           QByteArrayLiteral("\n\n");
}

} // namespace

QByteArray contentEvent(const QString& content)
{
    QJsonObject delta;
    delta.insert(QLatin1String("content"), content);
    return eventLine(delta);
}

QByteArray roleEvent()
{
    QJsonObject delta;
    delta.insert(QLatin1String("role"), QStringLiteral("assistant"));
    return eventLine(delta);
}

QByteArray doneEvent()
{
    return QByteArrayLiteral("data: [DONE]\n\n");
}

QJsonObject completionJson(const QString& content, const QJsonArray& toolCalls)
{
    QJsonObject message;
    message.insert(QLatin1String("role"), QStringLiteral("assistant"));
    message.insert(QLatin1String("content"), content);
    if (!toolCalls.isEmpty())
        message.insert(QLatin1String("tool_calls"), toolCalls);
    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("message"), message);
    choice.insert(QLatin1String("finish_reason"),
                  toolCalls.isEmpty() ? QStringLiteral("stop") : QStringLiteral("tool_calls"));
    QJsonObject completion;
    completion.insert(QLatin1String("id"), QStringLiteral("chatcmpl-loopback"));
    completion.insert(QLatin1String("object"), QStringLiteral("chat.completion"));
    completion.insert(QLatin1String("created"), 1700000000);
    completion.insert(QLatin1String("model"), QStringLiteral("loopback"));
    completion.insert(QLatin1String("choices"), QJsonArray{choice});
    return completion;
}

QByteArray chunkEvent(const QJsonObject& delta, const QString& finishReason,
                      const QJsonObject& usage, bool noChoices)
{
    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("delta"), delta);
    // An empty finishReason is sent as JSON null, the way a stream marks a chunk that is not the
    // last of its choice.
    choice.insert(QLatin1String("finish_reason"),
                  finishReason.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(finishReason));
    QJsonObject chunk;
    chunk.insert(QLatin1String("object"), QStringLiteral("chat.completion.chunk"));
    // With noChoices the choice built above is dropped, and delta and finishReason with it.
    chunk.insert(QLatin1String("choices"), noChoices ? QJsonArray() : QJsonArray{choice});
    if (!usage.isEmpty())
        chunk.insert(QLatin1String("usage"), usage);
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

QByteArray tinyEvent(const QString& content, const QByteArray& lineEnd)
{
    QJsonObject delta;
    delta.insert(QLatin1String("content"), content);
    QJsonObject choice;
    choice.insert(QLatin1String("delta"), delta);
    QJsonObject chunk;
    chunk.insert(QLatin1String("choices"), QJsonArray{choice});
    // The first lineEnd closes the data line and the second makes the blank line that ends the
    // event, so "\r\n" tests a stream with CRLF endings.
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + lineEnd + lineEnd;
}

QByteArray errorEvent(const QByteArray& errorJson)
{
    // errorJson is pasted in unchecked and must be a JSON value on one line, since a line break in
    // it would split the data line.
    return "data: {\"error\":" + errorJson + "}\n\n";
}

QJsonObject callPiece(int index, const QString& id, const QString& name, const QString& arguments)
{
    QJsonObject function;
    if (!name.isEmpty())
        function.insert(QLatin1String("name"), name);
    // Written even when empty, unlike id and name, so each piece has an arguments string to
    // append.
    function.insert(QLatin1String("arguments"), arguments);
    QJsonObject piece;
    if (index >= 0)
        piece.insert(QLatin1String("index"), index);
    if (!id.isEmpty()) {
        piece.insert(QLatin1String("id"), id);
        piece.insert(QLatin1String("type"), QStringLiteral("function"));
    }
    piece.insert(QLatin1String("function"), function);
    return piece;
}

QByteArray callsEvent(const QJsonArray& pieces)
{
    return chunkEvent(QJsonObject{{QLatin1String("tool_calls"), pieces}});
}

QByteArray reasoningEvent(const QString& reasoning)
{
    return chunkEvent(QJsonObject{{QLatin1String("reasoning_content"), reasoning}});
}

QJsonObject usageOf(int prompt, int completion)
{
    return QJsonObject{{QLatin1String("prompt_tokens"), prompt},
                       {QLatin1String("completion_tokens"), completion},
                       {QLatin1String("total_tokens"), prompt + completion}};
}

// One accepted connection: reads one request, then plays its answer.
class LoopbackChatServer::Connection : public QObject
{
public:
    Connection(QTcpSocket* socket, LoopbackChatServer* server)
        : QObject(server)
        , m_socket(socket)
        , m_server(server)
    {
        // The socket becomes a child of the connection, so both are deleted together.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::read);
        connect(socket, &QTcpSocket::disconnected, this, &Connection::end);
    }

    // The socket is a child and goes after this body; it must not report its own end then.
    ~Connection() override { disconnect(m_socket, nullptr, this, nullptr); }

    // Reached both from the socket's disconnected signal and directly after abort(), which may
    // emit that signal itself; the flag makes the end count once. Deletion is deferred because
    // this can run inside a signal of the socket that the connection owns.
    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        m_server->connectionEnded(this);
        deleteLater();
    }

private:
    void read()
    {
        m_buffer.append(m_socket->readAll());
        takeRequest();
    }

    // Called whenever bytes arrive and again after a keepAlive answer. Until a whole request is
    // buffered it returns without recording anything, and the next call parses the head again from
    // the start.
    void takeRequest()
    {
        if (m_answered)
            return;
        const int headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;

        RecordedRequest request;
        // Splitting at the line feed leaves a carriage return on the lines, which trimmed() takes
        // off below.
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        // value() gives an empty string when an entry is absent, so a malformed request line
        // yields an empty method or target instead of an index out of range.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        // Stays 0 when there is no Content-Length, and the request then counts as having no body.
        qint64 contentLength = 0;
        for (int i = 1; i < lines.size(); ++i) {
            // Only the first colon separates, so "Host: localhost:8080" keeps its port in the
            // value.
            const int colon = lines.at(i).indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = lines.at(i).left(colon).trimmed();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
            request.headers.append(qMakePair(name, value));
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // Skips the four bytes of the blank line: with headEnd 100 and a Content-Length of 20 the
        // body starts at 104 and the buffer must hold 124 bytes.
        const int bodyStart = headEnd + 4;
        if (m_buffer.size() - bodyStart < contentLength)
            return;
        request.body = m_buffer.mid(bodyStart, int(contentLength));
        // Takes away this request only; bytes of a following one stay for the next call.
        m_buffer.remove(0, bodyStart + int(contentLength));

        // Set before takeAnswer, which emits a signal: a handler that runs the event loop could
        // bring read() back here, and a second request must not start while this one is being
        // answered.
        m_answered = true;
        m_answer = m_server->takeAnswer(request);
        play();
    }

    void play()
    {
        // Returns before the head, and m_answered stays set, so later bytes on this connection are
        // buffered but not answered.
        if (m_answer.noAnswer)
            return;

        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(m_answer.status) + ' ' + m_answer.reason + "\r\n";
        for (const auto& header : m_answer.headers)
            head += header.first + ": " + header.second + "\r\n";
        if (m_answer.framing == ScriptedAnswer::Framing::ContentLength) {
            qint64 length = 0;
            for (const auto& piece : m_answer.pieces)
                length += piece.bytes.size();
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        } else if (m_answer.framing == ScriptedAnswer::Framing::Chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        head += m_answer.keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        m_socket->write(head);
        m_socket->flush();
        schedule(0);
    }

    // index is the next piece to send and also the number already sent. With cutAfterPieces 2,
    // pieces 0 and 1 go out and the call with index 2 cuts. A cut equal to the number of pieces
    // falls before the closing chunk, so a chunked body stays unfinished; a larger one is not
    // reached and the answer ends normally.
    void schedule(int index)
    {
        if (m_answer.cutAfterPieces >= 0 && index >= m_answer.cutAfterPieces) {
            if (!m_answer.cutWithReset) {
                // This cut does not wait for the delay of the piece it drops.
                m_socket->abort();
                end();
                return;
            }
            // A cut after the last piece has no piece to take a delay from and waits 0 ms.
            const int delayMs =
                index < m_answer.pieces.size() ? m_answer.pieces.at(index).delayMs : 0;
            QTimer::singleShot(delayMs, this, [this] {
                // The client may have left during the delay, and the connection lives on until its
                // deferred delete, so the timer can still fire after the end.
                if (m_ended)
                    return;
                reset();
            });
            return;
        }
        if (index >= m_answer.pieces.size()) {
            // Checked before the closing chunk, which would tell the client that the body is over.
            if (m_answer.holdOpen)
                return;
            if (m_answer.framing == ScriptedAnswer::Framing::Chunked)
                m_socket->write("0\r\n\r\n");
            // A close-delimited body can end only with the connection, so that framing overrides
            // keepAlive.
            if (!m_answer.keepAlive ||
                m_answer.framing == ScriptedAnswer::Framing::CloseDelimited) {
                // Sends what is still buffered before closing; the disconnected signal then leads
                // to end().
                m_socket->disconnectFromHost();
                return;
            }
            m_socket->flush();
            // Cleared first, or takeRequest() would return at once. The call is needed because a
            // request already in the buffer brings no new readyRead.
            m_answered = false;
            takeRequest();
            return;
        }
        // Each piece schedules the next one, so delays add up and pieces keep their order. A delay
        // of 0 still goes through the event loop.
        QTimer::singleShot(m_answer.pieces.at(index).delayMs, this, [this, index] {
            if (m_ended)
                return;
            write(m_answer.pieces.at(index).bytes);
            schedule(index + 1);
        });
    }

    // A linger time of zero makes the close send RST instead of FIN.
    void reset()
    {
#if defined(Q_OS_UNIX)
        // Has to be set while the descriptor is still valid, so before abort() closes it.
        // Elsewhere than on Unix only the abort is done.
        const struct linger immediately = {1, 0};
        setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately,
                   sizeof(immediately));
#endif
        m_socket->abort();
        end();
    }

    void write(const QByteArray& bytes)
    {
        if (m_answer.framing == ScriptedAnswer::Framing::Chunked) {
            // An empty chunk would be written as "0\r\n\r\n", which is the mark that ends the
            // body.
            if (bytes.isEmpty())
                return;
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            m_socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        } else {
            m_socket->write(bytes);
        }
        // Hands the bytes to the system now, so that pieces leave one by one and a later abort(),
        // which discards the socket's write buffer, does not take them back.
        m_socket->flush();
    }

    QTcpSocket* m_socket;
    LoopbackChatServer* m_server;
    // Bytes received but not yet taken as a request: part of one, or the start of the next.
    QByteArray m_buffer;
    ScriptedAnswer m_answer;
    // True from the moment a request is taken until a keepAlive answer has been played; after
    // other answers it stays true.
    bool m_answered = false;
    bool m_ended = false;
};

LoopbackChatServer::LoopbackChatServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackChatServer::accept);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. A failure
    // shows only through isListening().
    m_server.listen(QHostAddress::LocalHost, 0);
}

LoopbackChatServer::~LoopbackChatServer()
{
    // The connections point back to this server, so they are deleted here while its members still
    // exist, not later as children. Clearing the list first makes a late connectionEnded() return
    // without a count or a signal.
    const QList<Connection*> connections = m_connections;
    m_connections.clear();
    qDeleteAll(connections);
}

bool LoopbackChatServer::isListening() const
{
    return m_server.isListening();
}

quint16 LoopbackChatServer::port() const
{
    return m_server.serverPort();
}

QString LoopbackChatServer::baseUrl(const QString& path) const
{
    // Both values go into one arg() call, which replaces in a single pass, so a "%1" inside path
    // is left as it is.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(QString::number(port()), path);
}

QString LoopbackChatServer::refusingBaseUrl()
{
    QTcpServer probe;
    // Listening for a moment finds a free port; once the probe is closed, connections to it are
    // refused as long as nothing else takes it.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(QString::number(port));
}

void LoopbackChatServer::enqueue(const ScriptedAnswer& answer)
{
    m_answers.enqueue(answer);
}

int LoopbackChatServer::pendingAnswers() const
{
    return m_answers.size();
}

QVector<RecordedRequest> LoopbackChatServer::requests() const
{
    return m_requests;
}

int LoopbackChatServer::closedConnections() const
{
    return m_closed;
}

int LoopbackChatServer::acceptedConnections() const
{
    return m_accepted;
}

int LoopbackChatServer::openConnections() const
{
    // While the server lives, accepted connections are the open and the closed ones together.
    return m_connections.size();
}

void LoopbackChatServer::accept()
{
    // Takes all the waiting connections, since several may have arrived by the time this runs.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_accepted;
        m_connections.append(new Connection(socket, this));
    }
}

void LoopbackChatServer::setResponder(Responder responder)
{
    // An empty function turns the responder off again, because takeAnswer tests it before calling.
    m_responder = std::move(responder);
}

void LoopbackChatServer::setContextLimit(int maxMessages, int maxBodyBytes)
{
    m_maxMessages = maxMessages;
    m_maxBodyBytes = maxBodyBytes;
}

ScriptedAnswer LoopbackChatServer::takeAnswer(const RecordedRequest& request)
{
    // Recorded before an answer is chosen, so refused and unscripted requests are listed too, and
    // the index in requestReceived is the last entry.
    m_requests.append(request);
    const int messages = request.json().value(QLatin1String("messages")).toArray().size();
    // The limits themselves are allowed: with maxMessages 4, four messages pass and five are
    // refused. A body that is not a JSON object counts as 0 messages, so only the byte limit can
    // refuse it.
    if ((m_maxMessages > 0 && messages > m_maxMessages) ||
        (m_maxBodyBytes > 0 && request.body.size() > m_maxBodyBytes)) {
        emit requestReceived(m_requests.size() - 1);
        return ScriptedAnswer::text(
            400, "Bad Request",
            R"({"error":{"message":"This model's maximum context length is exceeded.",)"
            R"("type":"invalid_request_error","code":"context_length_exceeded"}})");
    }
    // A fresh answer for each request; whatever a responder writes before returning false is
    // dropped.
    ScriptedAnswer chosen;
    if (m_responder && m_responder(request, chosen)) {
        emit requestReceived(m_requests.size() - 1);
        return chosen;
    }
    ScriptedAnswer answer = m_answers.isEmpty() ? ScriptedAnswer::text(500, "No scripted answer",
                                                                       QByteArray(), "text/plain")
                                                : m_answers.dequeue();
    // Emitted after the answer has been taken from the queue, so one enqueued in a handler serves
    // a later request, not this one.
    emit requestReceived(m_requests.size() - 1);
    return answer;
}

void LoopbackChatServer::connectionEnded(Connection* connection)
{
    if (!m_connections.removeOne(connection))
        return;
    // Counted before the signal, so a handler already reads the new numbers.
    ++m_closed;
    emit connectionClosed();
}

} // namespace QtAgentTestSupport
