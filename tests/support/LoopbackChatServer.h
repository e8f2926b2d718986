#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QQueue>
#include <QString>
#include <QTcpServer>
#include <QVector>

#include <functional>

namespace QtAgentTestSupport {

// One request as the loopback server received it.
struct RecordedRequest
{
    QByteArray method;                            // "POST", or "CONNECT" through a proxy
    QByteArray target;                            // as sent, e.g. "/v1/chat/completions"
    QList<QPair<QByteArray, QByteArray>> headers; // in order, names as sent
    QByteArray body;

    // Case-insensitive; an empty value when absent (hasHeader tells the two apart).
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // The body parsed as a JSON object; empty when it is not one.
    QJsonObject json() const;
};

// One scripted answer. The factories cover the usual shapes; the fields can be changed after.
//
//   server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("你好"))));
//   server.enqueue(ScriptedAnswer::events({roleEvent(), contentEvent(QStringLiteral("你")),
//                                          contentEvent(QStringLiteral("好")), doneEvent()}));
//   server.enqueue(ScriptedAnswer::text(401, "Unauthorized", R"({"error":{"message":"no"}})"));
//   server.enqueue(ScriptedAnswer::silent());
struct ScriptedAnswer
{
    enum class Framing
    {
        ContentLength,  // "Content-Length" of all pieces together
        Chunked,        // one chunk per non-empty piece
        CloseDelimited, // no length at all: the body ends when the server closes
    };

    struct Piece
    {
        QByteArray bytes;
        int delayMs = 0; // waited before this piece is written
    };

    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers; // besides the framing headers
    QVector<Piece> pieces;
    Framing framing = Framing::ContentLength;
    // >= 0: after this many pieces the connection is closed abruptly and the rest of the body
    // never comes (for Content-Length framing the announced length still counts every piece).
    int cutAfterPieces = -1;
    // The cut is a TCP reset (RST) rather than a close, after the cut piece's delay so the
    // client has read what came before. A close-delimited body cannot tell a close from the
    // end of the answer; a reset is how a dropped connection or a crashed proxy ends one.
    bool cutWithReset = false;
    // Reads the request and never answers; the connection stays open until the client leaves.
    bool noAnswer = false;
    // "Connection: keep-alive": after the answer the connection waits for the next request, as
    // real services and proxies do.
    bool keepAlive = false;
    // After the last piece the body neither ends nor does the connection close, as a server
    // that keeps a stream open after its last event.
    bool holdOpen = false;

    // A JSON body, "Content-Type: application/json", Content-Length framing.
    static ScriptedAnswer json(const QJsonObject& body, int status = 200,
                               const QByteArray& reason = "OK");
    // Any body in one piece, Content-Length framing.
    static ScriptedAnswer text(int status, const QByteArray& reason, const QByteArray& body,
                               const QByteArray& contentType = "application/json");
    // A 200 "text/event-stream" answer, chunked, one piece per element, each after delayMs.
    static ScriptedAnswer events(const QVector<QByteArray>& pieces, int delayMs = 0);
    static ScriptedAnswer silent();
    // A redirect with an empty body and the given Location.
    static ScriptedAnswer redirect(int status, const QByteArray& reason,
                                   const QByteArray& location);

    ScriptedAnswer& withHeader(const QByteArray& name, const QByteArray& value);
    ScriptedAnswer& withPiece(const QByteArray& bytes, int delayMs = 0);
};

// Server-sent events as an OpenAI-compatible service streams them, each ending in "\n\n".
QByteArray contentEvent(const QString& content);
QByteArray roleEvent(); // the usual first event: a delta with the role only
QByteArray doneEvent(); // "data: [DONE]"
// A complete chat-completion object with one choice; with tool calls its finish reason is
// "tool_calls", otherwise "stop".
QJsonObject completionJson(const QString& content, const QJsonArray& toolCalls = {});
// One chat.completion.chunk with the given delta, finish reason and usage; noChoices sends
// "choices": [], as the usage chunk at the end of a stream does.
QByteArray chunkEvent(const QJsonObject& delta, const QString& finishReason = QString(),
                      const QJsonObject& usage = QJsonObject(), bool noChoices = false);
// A short content event without the usual id and model fields, so that feeding a stream at
// every byte boundary stays quick.
QByteArray tinyEvent(const QString& content, const QByteArray& lineEnd = "\n");
// "data: {"error": <errorJson>}", a failure reported inside a stream.
QByteArray errorEvent(const QByteArray& errorJson);
// One streamed piece of a tool call; an index below 0 is left out, as some servers do, and an
// empty id or name is left out as in every piece after the first.
QJsonObject callPiece(int index, const QString& id, const QString& name, const QString& arguments);
// A chunk whose delta carries these tool-call pieces.
QByteArray callsEvent(const QJsonArray& pieces);
// A chunk whose delta carries a piece of "reasoning_content".
QByteArray reasoningEvent(const QString& reasoning);
// A "usage" object with prompt, completion and total tokens.
QJsonObject usageOf(int prompt, int completion);

// A small HTTP/1.1 server on 127.0.0.1, so that network tests never need the internet. It
// records every request and answers each with the next scripted answer, in queue order; a
// request that finds the queue empty gets "500 No scripted answer". An answer closes its
// connection afterwards unless it is marked keepAlive.
//
//   LoopbackChatServer server;
//   QVERIFY(server.isListening());
//   profile.baseUrl = server.baseUrl(QStringLiteral("/v1"));
//   server.enqueue(ScriptedAnswer::json(completionJson(QString(), toolCalls))); // asks for tools
//   server.enqueue(ScriptedAnswer::events({contentEvent(QStringLiteral("Done.")), doneEvent()}));
//   ... run the conversation ...
//   QCOMPARE(server.requests().size(), 2);
//   QCOMPARE(server.requests().at(1).json().value(QLatin1String("stream")).toBool(), true);
class LoopbackChatServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LoopbackChatServer)

public:
    explicit LoopbackChatServer(QObject* parent = nullptr);
    ~LoopbackChatServer() override;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by path.
    QString baseUrl(const QString& path = QString()) const;
    // A loopback URL where nothing listens, for refused connections.
    static QString refusingBaseUrl();

    void enqueue(const ScriptedAnswer& answer);
    int pendingAnswers() const;
    // Asked first for every request; when it returns true its answer is played and the queue is
    // left alone. For servers whose answer depends on what was sent.
    using Responder = std::function<bool(const RecordedRequest& request, ScriptedAnswer& answer)>;
    void setResponder(Responder responder);
    // Refuses a request whose "messages" are more than maxMessages, or whose body is longer than
    // maxBodyBytes (0: no such limit), as a service refuses a prompt over its context window:
    // 400 with the error code "context_length_exceeded". Checked before the responder and the
    // queue, so a refused request takes no scripted answer.
    void setContextLimit(int maxMessages, int maxBodyBytes = 0);

    QVector<RecordedRequest> requests() const;
    // Connections that have ended, whichever side closed them.
    int closedConnections() const;
    int acceptedConnections() const;
    int openConnections() const;

signals:
    void requestReceived(int index);
    void connectionClosed();

private:
    class Connection;

    void accept();
    ScriptedAnswer takeAnswer(const RecordedRequest& request);
    void connectionEnded(Connection* connection);

    QTcpServer m_server;
    QQueue<ScriptedAnswer> m_answers;
    Responder m_responder;
    int m_maxMessages = 0;
    int m_maxBodyBytes = 0;
    QVector<RecordedRequest> m_requests;
    QList<Connection*> m_connections;
    int m_closed = 0;
    int m_accepted = 0;
};

} // namespace QtAgentTestSupport
