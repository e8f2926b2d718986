#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>
#include <QVector>

#include <functional>

class QTcpSocket;

namespace QtAgentTestSupport {

// How the MCP test server behaves. The stdio program takes the same settings as flags
// (see mcp-test-server/main.cpp); in-process HTTP servers take the struct.
struct McpTestScript
{
    enum class Era
    {
        Stateless,   // answers server/discover; every request must carry the _meta envelope
        Handshake,   // server/discover is "method not found"; initialize first
        IgnoreProbe, // never answers server/discover; initialize first
        ProbeFails,  // server/discover gets an internal error; initialize first
    };
    Era era = Era::Stateless;
    // Newest first. Empty: "2026-07-28" when stateless, else the three handshake revisions.
    QStringList versions;
    // initialize with a version not in the list is refused with "Unsupported protocol version"
    // and the list, instead of being answered with the server's newest.
    bool strictVersions = false;
    // When set, initialize is answered with this version whatever was asked.
    QString answerVersion;
    // tools/list pages of this many tools; 0 = all at once.
    int pageSize = 0;
    // What the server declares besides tools, and serves.
    bool offerResources = true;
    bool offerSubscriptions = true;
    bool offerPrompts = true;
    bool offerCompletions = true;
    bool offerLogging = true;
    // This many more tools, "bulk-0", "bulk-1", ..., after the fixed ones, each with a
    // description of bulkDescriptionBytes.
    int bulkTools = 0;
    int bulkDescriptionBytes = 10;
    // HTTP, handshake eras: hand out an Mcp-Session-Id on initialize and require it after.
    bool sessions = true;
    // HTTP: answer requests with an event stream (notifications first) instead of plain JSON.
    bool eventStreamAnswers = false;
    // HTTP: the retry: field of the GET stream, in ms.
    int retryMs = 50;
    // HTTP, handshake eras: the Mcp-Session-Id initialize hands out, byte for byte, instead of
    // "session-N".
    QByteArray sessionIdOverride;
    // HTTP, with eventStreamAnswers: the event stream of a tools/call ends after a priming
    // event (id "<stream>-0", retry: retryMs); the rest of it is served on a GET with
    // Last-Event-ID "<stream>-<n>", each event with id "<stream>-<n>".
    bool toolCallStreamsEndAfterPriming = false;
    // ... and such a GET ends at once, without an event.
    bool resumptionsEndAtOnce = false;
    // HTTP: a GET stream sends one notifications/message and ends at once.
    bool getStreamsEndAtOnce = false;
    // HTTP: the status of a plain JSON answer that is a JSON-RPC error (many servers say 400).
    int errorStatus = 200;
    // HTTP: requests with one of these methods get these bytes as the whole HTTP response (a
    // login page, a 202, an answer to another id...) and the connection closes.
    QHash<QString, QByteArray> rawAnswers;
};

// One HTTP request as the server received it.
struct McpHttpRequest
{
    QByteArray method;
    QByteArray target; // the path and query of the request line
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const; // case-insensitive, empty when absent
    bool hasHeader(const QByteArray& name) const;
    QJsonObject json() const;
    // Reads one whole request from the start of buffer; false while its head or body is still
    // incomplete.
    static bool read(const QByteArray& buffer, McpHttpRequest* request);
};

// The reason phrase of an HTTP status.
QByteArray mcpTestReason(int status);

// What a test answers in place of the server (see McpTestServer::setHttpFilter()); a status
// of 0 leaves the request to the server.
struct McpHttpAnswer
{
    int status = 0;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
};

// A small MCP server of our own, for tests. It serves a fixed set of tools (see toolsJson()):
//   echo {text}          text content, read-only
//   add {a, b}           "a+b" as text and {"sum"} as structuredContent
//   fail                 isError with "it broke"
//   slow {steps, delayMs} one progress notification per step, then "done"
//   hang                 never answers (records the cancellation)
//   crash                writes "fatal: crashed on purpose" to stderr and exits with code 3
//                        (over HTTP: drops the connection)
//   mixed                text, image, audio, resource_link and embedded resource parts
//   needs_input          resultType "input_required" (stateless era)
//   ask_client           sends the client a ping and a sampling/createMessage request and
//                        answers with what came back
//   change               adds the tool "extra" and sends notifications/tools/list_changed
//   garbage              a malformed line and an answer to an unknown id before the answer
//   huge                 one 17 MiB line (stdio only)
//   environment          the names of its environment variables, sorted, comma-separated
//   leak {how}           the secrets it was given, as "NAME=value" and alone (stdio: its
//                        variables but PATH and HOME; HTTP: the Authorization and X-*
//                        headers and the request's query), in the way how says: "text",
//                        "isError", "error" (JSON-RPC), "progress" or "exit" (stdio: on
//                        stderr, exit code 4)
//   flood_requests {count, idBytes}  (stdio) stops reading stdin, then sends count pings with
//                        ids of idBytes characters, whose answers then wait unsent
//   ask_roots            sends the client roots/list and answers with the result (or the
//                        error's code) as compact JSON
//   ask {method, params, withdraw?}  sends the client that request and answers with the
//                        result (or the error's code) as compact JSON; with withdraw, sends
//                        notifications/cancelled for it at once and answers "withdrawn"
//   log {level, data}    notifications/message with that level and data, logger "test-logger"
//   touch {uri}          notifications/resources/updated for uri when it is subscribed
//   change_resources     adds the resource "test://static/new" and sends
//                        notifications/resources/list_changed
//   change_prompts       adds the prompt "extra" and sends notifications/prompts/list_changed
//   flood {count}        count progress notifications as fast as the client takes them, then
//                        "flooded"
// Its resources (see resourcesJson()) read as:
//   test://static/readme    "hello world" (text/plain)
//   test://static/logo      the bytes of logoBytes() (image/png, base64)
//   file:///tmp/a%20b.txt   "spaced", found only under the URI exactly as listed
//   test://items/{id}       "item <id>", from the one template
//   test://static/broken    (not listed) a blob that is not base64
//   test://static/pair      (not listed) two parts, a text and a blob
//   test://static/hang      (not listed) never answered
// Its prompts (see promptsJson()):
//   greet {name, style?}    a user message "Greet <name>[ in a <style> way]." and an
//                           assistant message "Hello, <name>!"; without name an error
//   show_image              an image, a resource and a message with a "system" role
// completion/complete offers "Alice", "Alan", "Bob" for greet's name and "1", "12", "42" for
// the template's id, those that start with the value typed.
// Over stdio (runStdio) each message is one line; over HTTP (listen) it is Streamable HTTP on
// 127.0.0.1 with sessions, a GET event stream with ids and retry:, and resumption.
class McpTestServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpTestServer)

public:
    explicit McpTestServer(const McpTestScript& script, QObject* parent = nullptr);
    ~McpTestServer() override;

    // Serves stdin/stdout of this process until stdin closes; then quits the application.
    // Every received message is appended as one line to recordPath when it is not empty.
    void runStdio(const QString& recordPath);

    bool listen();
    QUrl url() const; // http://127.0.0.1:<port>/mcp

    QVector<QJsonObject> received() const;
    // The received messages with that method, in order.
    QVector<QJsonObject> receivedWithMethod(const QString& method) const;
    QVector<McpHttpRequest> httpRequests() const;
    QString sessionId() const;
    int openEventStreams() const;

    // The current session becomes unknown: its next request gets 404.
    void expireSession();
    // Drops the GET event streams, as a proxy timing out would.
    void dropEventStreams();
    // Sends notifications/tools/list_changed (to the GET stream over HTTP, stored for replay).
    void announceListChanged();
    void addTool(const QJsonObject& tool);
    // HTTP: every request passes filter first (an authorization server guarding /mcp and
    // serving well-known documents at this origin, say).
    void setHttpFilter(const std::function<McpHttpAnswer(const McpHttpRequest&)>& filter);

    // The tools as tools/list lists them.
    static QJsonArray toolsJson();
    static QJsonArray resourcesJson();
    static QJsonArray promptsJson();
    static QByteArray logoBytes();
    // The variables of this process that a client listed: all but PATH and HOME, by name.
    static QList<QPair<QString, QString>> environmentSecrets();
    // What leak says for the secrets given: "NAME=value" pairs and the values alone.
    static QString leakText(const QList<QPair<QString, QString>>& secrets,
                            const QString& separator);

signals:
    void messageReceived(const QJsonObject& message);
    void httpRequestReceived(int index);

private:
    class HttpConnection;
    struct Exchange
    {
        std::function<void(const QJsonObject&)> notify;
        std::function<void(const QJsonObject&)> respond;
        std::function<void()> drop; // crash: the answer never comes
        // notify() of the same message that many times, at the speed of the channel.
        std::function<void(const QJsonObject&, int)> notifyRepeated;
        // Bytes written but not yet sent; -1 once the client has gone. Empty: none ever wait.
        std::function<qint64()> backlog;
    };

    void handleMessage(const QJsonObject& message, const Exchange& exchange);
    void handleRequest(const QJsonObject& request, const Exchange& exchange);
    void callTool(const QJsonObject& request, const Exchange& exchange);
    QJsonObject listTools(const QJsonObject& params) const;
    QJsonObject page(const QJsonArray& all, const QString& key, const QJsonObject& params) const;
    void readResource(const QJsonObject& request, const Exchange& exchange);
    void getPrompt(const QJsonObject& request, const Exchange& exchange);
    void complete(const QJsonObject& request, const Exchange& exchange);
    bool versionAccepted(const QJsonObject& params, QJsonObject* error) const;
    QJsonObject withResultType(QJsonObject result) const;
    QStringList versions() const;
    void broadcast(const QJsonObject& message);
    void writeLine(const QByteArray& line);
    void readStdin();

    void acceptConnection();
    void handleHttp(HttpConnection* connection, const McpHttpRequest& request);
    void sendEvent(QTcpSocket* socket, int eventId);

    McpTestScript m_script;
    QJsonArray m_extraTools;
    QJsonArray m_extraResources;
    QJsonArray m_extraPrompts;
    QSet<QString> m_subscriptions;
    QVector<QJsonObject> m_received;
    QString m_recordPath;
    QByteArray m_stdinBuffer;
    QPointer<QObject> m_stdinNotifier;
    bool m_stdio = false;
    // Answers the client owes to our own requests (ask_client), by id.
    QHash<QString, std::function<void(const QJsonObject&)>> m_awaiting;
    int m_nextOwnId = 1;
    bool m_initialized = false;       // a handshake happened: requests need no envelope
    QHash<QString, bool> m_cancelled; // request ids (as compact JSON) the client gave up

    QTcpServer m_server;
    std::function<McpHttpAnswer(const McpHttpRequest&)> m_httpFilter;
    // The events of tools/call streams that ended after priming, by stream number, and the
    // GET that serves each now.
    struct PostStream
    {
        QVector<QByteArray> events;
        QPointer<QTcpSocket> socket;
        bool answered = false;
    };
    void appendStreamEvent(int stream, const QJsonObject& message, bool answer);
    bool resumeStream(QTcpSocket* socket, const QByteArray& lastEventId);
    QHash<int, PostStream> m_postStreams;
    int m_nextPostStream = 1;

    QVector<McpHttpRequest> m_httpRequests;
    McpHttpRequest m_currentRequest; // the one being handled
    QString m_sessionId;
    int m_sessionCount = 0;
    QList<QPointer<QTcpSocket>> m_eventStreams;
    // Events of the GET stream, in order; the id of each is its index + 1.
    QVector<QJsonObject> m_events;
};

} // namespace QtAgentTestSupport
