/*
 * Runs one client's JSON-RPC conversation with the tool server. receiveText() parses, receive()
 * checks the message, and handleRequest() settles which era the connection speaks and dispatches.
 * Messages leave through the outgoing signal, paired with the id of the request they belong to or
 * with null. A tools/call is kept in m_calls while its arguments are checked, approval is awaited
 * and the tool runs. Removing it from there ends it: finishCall() removes and answers it, while a
 * cancellation or shutDown() removes it without an answer.
 */
#include "McpServerSession_p.h"

#include <QtAgent/Tools.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

namespace HalvernQtLib::QtAgent {

namespace {

// Keys inside params._meta with which a stateless request names its revision and its client.
const QString envelopeVersionKey = QStringLiteral("io.modelcontextprotocol/protocolVersion");
const QString envelopeClientInfoKey = QStringLiteral("io.modelcontextprotocol/clientInfo");

// The prefix keeps string and number ids apart: "7" gives s:7 and 7 gives n:7. With 17 significant
// digits two different doubles never share a key. callTool() relies on the prefix being two
// characters long.
QString idKey(const QJsonValue& id)
{
    return id.isString() ? QStringLiteral("s:") + id.toString()
                         : QStringLiteral("n:") + QString::number(id.toDouble(), 'g', 17);
}

// Null, booleans, arrays and objects are no ids here, so callers that get false answer with a null
// id or not at all.
bool validId(const QJsonValue& id)
{
    return id.isString() || (id.isDouble() && std::isfinite(id.toDouble()));
}

// A tool's parameters as an object schema, which is what clients expect of inputSchema.
QJsonObject inputSchema(const QJsonObject& parameters)
{
    QJsonObject schema = parameters;
    if (schema.value(QLatin1String("type")).toString() != QLatin1String("object")) {
        // Rebuilt from scratch, keeping just properties and required. A schema that already has
        // the type "object" is passed on whole, with whatever other keywords it holds.
        schema = QJsonObject{{QStringLiteral("type"), QStringLiteral("object")}};
        if (parameters.value(QLatin1String("properties")).isObject())
            schema.insert(QStringLiteral("properties"),
                          parameters.value(QLatin1String("properties")));
        if (parameters.value(QLatin1String("required")).isArray())
            schema.insert(QStringLiteral("required"), parameters.value(QLatin1String("required")));
    }
    // Both paths come through here, so empty parameters end up as
    // {"type":"object","properties":{}}.
    if (!schema.value(QLatin1String("properties")).isObject())
        schema.insert(QStringLiteral("properties"), QJsonObject());
    return schema;
}

// Translates a permission into MCP's hints. destructiveHint and openWorldHint are written out even
// when false, because clients take a missing one as true; a read-only tool needs no
// destructiveHint.
QJsonObject annotations(ToolPermission permission)
{
    QJsonObject hints{{QStringLiteral("readOnlyHint"), permission == ToolPermission::ReadOnly}};
    if (permission != ToolPermission::ReadOnly)
        hints.insert(QStringLiteral("destructiveHint"),
                     permission == ToolPermission::Destructive ||
                         permission == ToolPermission::SystemCommand);
    hints.insert(QStringLiteral("openWorldHint"), permission == ToolPermission::ExternalNetwork);
    return hints;
}

bool hasType(const QJsonValue& value, const QString& type)
{
    if (type == QLatin1String("string"))
        return value.isString();
    if (type == QLatin1String("number"))
        return value.isDouble();
    // JSON has a single number type, so the value decides: 3.0 passes as an integer, 3.5 does not.
    if (type == QLatin1String("integer")) {
        const double number = value.toDouble();
        return value.isDouble() && std::isfinite(number) && std::floor(number) == number;
    }
    if (type == QLatin1String("boolean"))
        return value.isBool();
    if (type == QLatin1String("object"))
        return value.isObject();
    if (type == QLatin1String("array"))
        return value.isArray();
    if (type == QLatin1String("null"))
        return value.isNull();
    return true; // a type we do not check
}

// Required keys, primitive types and enums, one level deep: enough for a model to see which
// field it got wrong. Empty when the arguments fit.
QString checkArguments(const QJsonObject& schema, const QJsonObject& arguments)
{
    const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
    // Missing fields are reported before wrong ones, and the first problem ends the check. A key
    // whose value is null counts as present and is judged by its type below.
    for (const QJsonValue& required : schema.value(QLatin1String("required")).toArray()) {
        const QString key = required.toString();
        if (!key.isEmpty() && !arguments.contains(key))
            return QStringLiteral("missing required field '%1'").arg(key);
    }
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        // An argument the schema does not list gets an empty property here, with no types and no
        // enum, and so passes unchecked.
        const QJsonObject property = properties.value(it.key()).toObject();
        const QJsonValue type = property.value(QLatin1String("type"));
        QStringList types;
        if (type.isString())
            types.append(type.toString());
        // The type may be one string or an array of them; toArray() is empty for a string, so one
        // of the two sources fills the list. ["string","null"] accepts either and is reported as
        // "string or null".
        for (const QJsonValue& entry : type.toArray())
            types.append(entry.toString());
        if (!types.isEmpty() && std::none_of(types.cbegin(), types.cend(), [&](const QString& t) {
                return hasType(it.value(), t);
            }))
            return QStringLiteral("field '%1' must be of type %2")
                .arg(it.key(), types.join(QStringLiteral(" or ")));
        const QJsonValue choices = property.value(QLatin1String("enum"));
        // The comparison includes the JSON type: the string "1" does not match the number 1.
        if (choices.isArray() && !choices.toArray().contains(it.value())) {
            QStringList allowed;
            // Each choice is written as JSON by wrapping it in an array and cutting off the
            // brackets. A string keeps its quotes that way, so the message shows whether "1" or 1
            // is expected.
            for (const QJsonValue& choice : choices.toArray())
                allowed.append(QString::fromUtf8(QJsonDocument(QJsonArray{choice})
                                                     .toJson(QJsonDocument::Compact)
                                                     .mid(1)
                                                     .chopped(1)));
            return QStringLiteral("field '%1' must be one of %2")
                .arg(it.key(), allowed.join(QStringLiteral(", ")));
        }
    }
    return QString();
}

// A tool's failure is an ordinary result marked with isError, not a JSON-RPC error, so the client
// can hand the text to its model. On success the mark is left out.
QJsonObject textResult(const QString& text, bool isError)
{
    QJsonObject result{{QStringLiteral("content"),
                        QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                               {QStringLiteral("text"), text}}}}};
    if (isError)
        result.insert(QStringLiteral("isError"), true);
    return result;
}

QString approvalSentence(const QString& client, const QString& tool, ToolPermission permission)
{
    return QStringLiteral("MCP client '%1' wants to run %2, which needs the %3 permission.")
        .arg(client, tool, permissionName(permission));
}

} // namespace

// One tools/call that has not been answered. m_calls and the progress handler share ownership,
// while the approval callback holds a weak pointer, so waiting for a decision does not keep an
// ended call alive.
struct McpServerSession::Call
{
    QJsonValue id;
    QString tool;
    QJsonObject arguments;
    // Undefined when the client asked for no progress; runTool() then connects no handler.
    QJsonValue progressToken;
    // Null until runTool() has started the tool, and again once the invocation is deleted.
    QPointer<ToolInvocation> invocation;
    // Set when the call is removed without an answer. Callbacks that still reach the call test it
    // and do nothing.
    bool canceled = false;
};

// settings is stored as a pointer, not copied, so it has to outlive the session. label is the name
// of a client that gives none.
McpServerSession::McpServerSession(const McpServerSettings* settings, const QString& label,
                                   QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_label(label)
{}

// Cancels what still runs; after an earlier shutDown() this does nothing.
McpServerSession::~McpServerSession()
{
    shutDown();
}

// An undefined id is turned into null, because QJsonObject drops undefined members and a JSON-RPC
// error response needs its id member.
QJsonObject McpServerSession::errorMessage(const QJsonValue& id, int code, const QString& message,
                                           const QJsonValue& data)
{
    QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    if (!data.isUndefined() && !data.isNull())
        error.insert(QStringLiteral("data"), data);
    return QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), id.isUndefined() ? QJsonValue() : id},
                       {QStringLiteral("error"), error}};
}

// Also true while a call waits for approval, since callTool() registers it before asking.
bool McpServerSession::isRunning(const QJsonValue& requestId) const
{
    return validId(requestId) && m_calls.contains(idKey(requestId));
}

// Problems found here are answered with a null id, because no id could be read from the text.
void McpServerSession::receiveText(const QByteArray& text)
{
    if (m_down)
        return;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        emit outgoing(errorMessage(QJsonValue(), ParseError,
                                   QStringLiteral("Parse error: %1 at offset %2")
                                       .arg(parseError.errorString())
                                       .arg(parseError.offset)),
                      QJsonValue());
        return;
    }
    if (!document.isObject()) {
        // Batches left the protocol with 2025-06-18; one message per line or body.
        emit outgoing(
            errorMessage(QJsonValue(), InvalidRequest,
                         QStringLiteral("Invalid request: a message is one JSON object.")),
            QJsonValue());
        return;
    }
    receive(document.object());
}

// Checks the message from the outside in: version, kind, params, then id. An error repeats the
// sender's id where it is usable and carries null otherwise.
void McpServerSession::receive(const QJsonObject& message)
{
    if (m_down)
        return;
    const QJsonValue id = message.value(QLatin1String("id"));
    const QJsonValue method = message.value(QLatin1String("method"));
    if (message.value(QLatin1String("jsonrpc")).toString() != QLatin1String("2.0")) {
        fail(validId(id) ? id : QJsonValue(), InvalidRequest,
             QStringLiteral("Invalid request: jsonrpc must be \"2.0\"."));
        return;
    }
    if (!method.isString()) {
        // An answer to a request: the server sends none, so there is nothing to match.
        if (message.contains(QLatin1String("result")) || message.contains(QLatin1String("error")))
            return;
        fail(validId(id) ? id : QJsonValue(), InvalidRequest,
             QStringLiteral("Invalid request: no method."));
        return;
    }
    const QJsonValue params = message.value(QLatin1String("params"));
    if (!params.isUndefined() && !params.isObject()) {
        // Without an id this is a notification, which is never answered, so bad params are dropped
        // silently.
        if (message.contains(QLatin1String("id")))
            fail(validId(id) ? id : QJsonValue(), InvalidParams,
                 QStringLiteral("Invalid params: params must be an object."));
        return;
    }
    // Tests for the key and not its value: a message with "id": null is a malformed request,
    // refused below, and not a notification.
    if (!message.contains(QLatin1String("id"))) {
        handleNotification(method.toString(), params.toObject());
        return;
    }
    if (!validId(id)) {
        fail(QJsonValue(), InvalidRequest,
             QStringLiteral("Invalid request: id must be a string or a number."));
        return;
    }
    // A second call under the same id would replace the first in m_calls. The id is free again as
    // soon as its call has been answered or canceled. The check covers every method, not just
    // tools/call.
    if (m_calls.contains(idKey(id))) {
        fail(id, InvalidRequest,
             QStringLiteral("Invalid request: id %1 is still in use by a running call.")
                 .arg(id.isString() ? id.toString() : QString::number(id.toDouble())));
        return;
    }
    handleRequest(id, method.toString(), params.toObject());
}

// Says nothing while the era is open, because a client that has not initialized yet cannot expect
// notifications. The null id marks the message as belonging to no request.
void McpServerSession::toolsChanged()
{
    if (m_down || m_era == Era::Undecided)
        return;
    if (m_era == Era::Handshake && !m_initializeAnswered)
        return;
    emit outgoing(
        QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                    {QStringLiteral("method"), QStringLiteral("notifications/tools/list_changed")}},
        QJsonValue());
}

void McpServerSession::shutDown()
{
    if (m_down)
        return;
    // Set before anything is canceled: cancel() may bring progress or finished signals straight
    // back, and their handlers stop at this flag.
    m_down = true;
    // The loop walks a copy, so a callback that touches m_calls cannot disturb it, and the calls
    // stay alive until the loop is done.
    const auto calls = m_calls;
    m_calls.clear();
    for (const auto& call : calls) {
        call->canceled = true;
        if (call->invocation)
            call->invocation->cancel();
    }
}

// Keeps the order of the configured versions, which initialize() relies on when it offers the
// first one as the newest.
QStringList McpServerSession::handshakeVersions() const
{
    QStringList found;
    for (const QString& version : m_settings->versions)
        if (version != McpServer::statelessProtocolVersion())
            found.append(version);
    return found;
}

QStringList McpServerSession::statelessVersions() const
{
    return m_settings->versions.contains(McpServer::statelessProtocolVersion())
               ? QStringList{McpServer::statelessProtocolVersion()}
               : QStringList();
}

// Every stateless request may carry client info, so once a name is set later calls change and emit
// nothing. A missing or blank name falls back to the label, and a long one is cut to 200
// characters.
void McpServerSession::identify(const QJsonObject& clientInfo)
{
    if (!m_client.isEmpty())
        return;
    const QString name = clientInfo.value(QLatin1String("name")).toString().trimmed();
    m_client = name.isEmpty() ? m_label : name.left(200);
    emit identified(m_client);
}

// Reads m_era to decide on resultType, so the era has to be settled before a result is sent: a
// handshake result goes out unchanged.
void McpServerSession::answer(const QJsonValue& id, const QJsonObject& result)
{
    QJsonObject body = result;
    if (m_era == Era::Stateless)
        body.insert(QStringLiteral("resultType"), QStringLiteral("complete"));
    emit outgoing(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                              {QStringLiteral("id"), id},
                              {QStringLiteral("result"), body}},
                  id);
}

// The id goes out twice, inside the message and as the signal's second argument, which tells the
// receiver what request the message answers.
void McpServerSession::fail(const QJsonValue& id, int code, const QString& message,
                            const QJsonValue& data)
{
    emit outgoing(errorMessage(id, code, message, data), id);
}

// Shared by discover() and initialize(), so both eras announce the same. listChanged is what
// toolsChanged() delivers on.
QJsonObject McpServerSession::capabilities() const
{
    return QJsonObject{
        {QStringLiteral("tools"), QJsonObject{{QStringLiteral("listChanged"), true}}},
        {QStringLiteral("logging"), QJsonObject()}};
}

// Lists the handshake revisions too, so a client that probes with this can still choose either
// era.
QJsonObject McpServerSession::discover() const
{
    QJsonObject result{
        {QStringLiteral("supportedVersions"), QJsonArray::fromStringList(m_settings->versions)},
        {QStringLiteral("capabilities"), capabilities()},
        {QStringLiteral("serverInfo"),
         QJsonObject{{QStringLiteral("name"), m_settings->name},
                     {QStringLiteral("version"), m_settings->version}}}};
    if (!m_settings->instructions.isEmpty())
        result.insert(QStringLiteral("instructions"), m_settings->instructions);
    return result;
}

// The order of the steps keeps the eras apart. The envelope comes first because it can settle the
// stateless era; discover, initialize and ping can be served before an era is chosen; the check
// after them holds back everything else until one is.
void McpServerSession::handleRequest(const QJsonValue& id, const QString& method,
                                     const QJsonObject& params)
{
    const QJsonObject meta = params.value(QLatin1String("_meta")).toObject();
    const QJsonValue enveloped = meta.value(envelopeVersionKey);
    const QString unsupported = QStringLiteral("Unsupported protocol version");

    // Once a handshake has settled the connection, a revision in _meta is ignored.
    if (!enveloped.isUndefined() && m_era != Era::Handshake) {
        // The stateless era: every request says its revision.
        const QString requested = enveloped.toString();
        // Applies to every enveloped request, not just the first. A value that is no string reads
        // as empty and is shown as "(none)", while the error data returns it as it came. A refusal
        // leaves an open era open, so the client may try another revision.
        if (!statelessVersions().contains(requested)) {
            fail(id, UnsupportedVersion,
                 QStringLiteral("%1: %2; this server speaks %3.")
                     .arg(unsupported, requested.isEmpty() ? QStringLiteral("(none)") : requested,
                          m_settings->versions.join(QStringLiteral(", "))),
                 QJsonObject{{QStringLiteral("supported"),
                              QJsonArray::fromStringList(m_settings->versions)},
                             {QStringLiteral("requested"), enveloped}});
            return;
        }
        if (m_era == Era::Undecided) {
            m_era = Era::Stateless;
            m_version = requested;
        }
        identify(meta.value(envelopeClientInfoKey).toObject());
    }

    if (method == QLatin1String("server/discover")) {
        // A server that does not serve the stateless era is a handshake-era server to a probe.
        if (statelessVersions().isEmpty() || m_era == Era::Handshake) {
            fail(id, MethodNotFound, QStringLiteral("Method not found: %1").arg(method));
            return;
        }
        // Without an envelope this answers and leaves the era open, so initialize may still
        // follow.
        answer(id, discover());
        return;
    }
    if (method == QLatin1String("initialize")) {
        if (m_era == Era::Stateless) {
            fail(id, InvalidRequest,
                 QStringLiteral("Invalid request: this connection speaks %1, which has no "
                                "initialize.")
                     .arg(m_version));
            return;
        }
        // A second handshake could change m_version in the middle of the conversation, so the
        // first one stands.
        if (m_initializeAnswered) {
            fail(id, InvalidRequest, QStringLiteral("Invalid request: already initialized."));
            return;
        }
        bool ok = false;
        // When ok stays false, initialize() has already sent the error, and a second message for
        // the same id must not follow.
        const QJsonObject result = initialize(id, params, &ok);
        if (ok)
            answer(id, result);
        return;
    }
    // Allowed before initialize as well. In the stateless era it drops through to "Method not
    // found".
    if (method == QLatin1String("ping") && m_era != Era::Stateless) {
        answer(id, QJsonObject());
        return;
    }
    if (m_era == Era::Undecided || (m_era == Era::Handshake && !m_initializeAnswered)) {
        fail(id, InvalidRequest,
             QStringLiteral("Invalid request: %1 before initialize. Send initialize first, or "
                            "give the revision in _meta (%2).")
                 .arg(method, m_settings->versions.join(QStringLiteral(", "))));
        return;
    }
    if (method == QLatin1String("tools/list")) {
        listTools(id, params);
    } else if (method == QLatin1String("tools/call")) {
        callTool(id, params);
    } else if (method == QLatin1String("logging/setLevel")) {
        static const QStringList levels{QStringLiteral("debug"),  QStringLiteral("info"),
                                        QStringLiteral("notice"), QStringLiteral("warning"),
                                        QStringLiteral("error"),  QStringLiteral("critical"),
                                        QStringLiteral("alert"),  QStringLiteral("emergency")};
        if (!levels.contains(params.value(QLatin1String("level")).toString())) {
            fail(id, InvalidParams,
                 QStringLiteral("Invalid params: level must be one of %1.")
                     .arg(levels.join(QStringLiteral(", "))));
            return;
        }
        answer(id, QJsonObject());
    } else {
        fail(id, MethodNotFound, QStringLiteral("Method not found: %1").arg(method));
    }
}

// Touches the session only after both refusals are past, so a failed attempt leaves the era open
// and the client can send initialize again. The caller sends the returned result.
QJsonObject McpServerSession::initialize(const QJsonValue& id, const QJsonObject& params, bool* ok)
{
    *ok = false;
    const QJsonValue requested = params.value(QLatin1String("protocolVersion"));
    if (!requested.isString()) {
        fail(id, InvalidParams,
             QStringLiteral("Invalid params: protocolVersion must be a string."));
        return QJsonObject();
    }
    // Empty when just the stateless revision is served. With all revisions served, a client asking
    // for an unknown one is offered 2025-11-25, the first in the list.
    const QStringList ours = handshakeVersions();
    if (ours.isEmpty()) {
        fail(id, UnsupportedVersion,
             QStringLiteral("Unsupported protocol version: %1; this server speaks %2.")
                 .arg(requested.toString(), m_settings->versions.join(QStringLiteral(", "))),
             QJsonObject{
                 {QStringLiteral("supported"), QJsonArray::fromStringList(m_settings->versions)},
                 {QStringLiteral("requested"), requested}});
        return QJsonObject();
    }
    // The client's revision when we speak it, else our newest: the client decides whether
    // that will do.
    m_version = ours.contains(requested.toString()) ? requested.toString() : ours.constFirst();
    // Set before identify() and before the caller's answer(), because slots and answer() should
    // already see the settled era.
    m_era = Era::Handshake;
    m_initializeAnswered = true;
    identify(params.value(QLatin1String("clientInfo")).toObject());
    QJsonObject result{{QStringLiteral("protocolVersion"), m_version},
                       {QStringLiteral("capabilities"), capabilities()},
                       {QStringLiteral("serverInfo"),
                        QJsonObject{{QStringLiteral("name"), m_settings->name},
                                    {QStringLiteral("version"), m_settings->version}}}};
    if (!m_settings->instructions.isEmpty())
        result.insert(QStringLiteral("instructions"), m_settings->instructions);
    *ok = true;
    return result;
}

void McpServerSession::listTools(const QJsonValue& id, const QJsonObject& params)
{
    QVector<ToolSpec> specs =
        m_settings->registry ? m_settings->registry->toolSpecs() : QVector<ToolSpec>();
    // The cursor depends on this order: upper_bound() below needs names sorted the same way on
    // every page.
    std::sort(specs.begin(), specs.end(),
              [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
    // The cursor is the last name listed, so a registry that changes between pages neither
    // repeats nor skips the tools that stayed.
    const QJsonValue cursor = params.value(QLatin1String("cursor"));
    auto from = specs.cbegin();
    if (!cursor.isUndefined() && !cursor.isNull()) {
        // Broken Base64 decodes to an empty array, so it fails the "after:" test together with
        // cursors this server did not make.
        const QByteArray decoded = QByteArray::fromBase64(
            cursor.toString().toLatin1(),
            QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!cursor.isString() || !decoded.startsWith("after:")) {
            fail(id, InvalidParams, QStringLiteral("Invalid params: unknown cursor."));
            return;
        }
        const QString after = QString::fromUtf8(decoded.mid(6));
        // Looks for the first greater name, not for the named tool itself, which may be gone by
        // now. After "b", a list of a, c, d continues at c.
        from = std::upper_bound(
            specs.cbegin(), specs.cend(), after,
            [](const QString& name, const ToolSpec& tool) { return name < tool.name; });
    }
    QJsonArray tools;
    // With a size of 0 no page would make progress, and the nextCursor step needs at least one
    // listed tool before it.
    const int pageSize = std::max(1, m_settings->pageSize);
    auto it = from;
    for (; it != specs.cend() && tools.size() < pageSize; ++it) {
        QJsonObject tool{{QStringLiteral("name"), it->name},
                         {QStringLiteral("inputSchema"), inputSchema(it->parameters)},
                         {QStringLiteral("annotations"), annotations(it->permission)}};
        if (!it->description.isEmpty())
            tool.insert(QStringLiteral("description"), it->description);
        tools.append(tool);
    }
    QJsonObject result{{QStringLiteral("tools"), tools}};
    // A cursor is sent just when tools remain. With 250 tools and a page size of 100 the pages
    // hold 100, 100 and 50, and the third has no nextCursor.
    if (it != specs.cend())
        result.insert(QStringLiteral("nextCursor"),
                      QString::fromLatin1(QByteArray(QByteArray("after:") + (it - 1)->name.toUtf8())
                                              .toBase64(QByteArray::Base64UrlEncoding)));
    answer(id, result);
}

// Separates two kinds of failure: a malformed request or unknown tool gets a JSON-RPC error, while
// bad arguments or a missing approval come back as a tool result the model can read and react to.
void McpServerSession::callTool(const QJsonValue& id, const QJsonObject& params)
{
    const QJsonValue name = params.value(QLatin1String("name"));
    if (!name.isString()) {
        fail(id, InvalidParams, QStringLiteral("Invalid params: name must be a string."));
        return;
    }
    const QJsonValue arguments = params.value(QLatin1String("arguments"));
    if (!arguments.isUndefined() && !arguments.isNull() && !arguments.isObject()) {
        fail(id, InvalidParams, QStringLiteral("Invalid params: arguments must be an object."));
        return;
    }
    AgentTool* tool = m_settings->registry ? m_settings->registry->tool(name.toString()) : nullptr;
    if (!tool) {
        fail(id, InvalidParams, QStringLiteral("Unknown tool: %1").arg(name.toString()));
        return;
    }
    auto call = std::make_shared<Call>();
    call->id = id;
    call->tool = name.toString();
    // Missing or null arguments become an empty object, so a tool without parameters can be called
    // without them.
    call->arguments = arguments.toObject();
    call->progressToken =
        params.value(QLatin1String("_meta")).toObject().value(QLatin1String("progressToken"));
    const QString key = idKey(id);
    // Registered before the checks that follow, because finishCall() and runTool() find the call
    // by its key. It also lets the client cancel a call that still waits for approval.
    m_calls.insert(key, call);

    // Uses the same schema that tools/list publishes, and runs before approval so that nobody is
    // asked about a call that would be refused anyway.
    const QString problem = checkArguments(inputSchema(tool->parameters()), call->arguments);
    if (!problem.isEmpty()) {
        ToolResult refused;
        refused.error = QStringLiteral("Invalid arguments for %1: %2.").arg(call->tool, problem);
        finishCall(key, refused);
        return;
    }
    const ToolPermission permission = tool->permission();
    if (!requiresApproval(permission)) {
        runTool(key);
        return;
    }
    if (!m_settings->approve) {
        ToolResult refused;
        refused.error = QStringLiteral("Refused: %1 needs the %2 permission, and no one here can "
                                       "approve it.")
                            .arg(call->tool, permissionName(permission));
        finishCall(key, refused);
        return;
    }
    ApprovalRequest request;
    // Drops the type prefix of the key: client "editor" with request id 7 gives "editor:7".
    request.approvalId = m_client + QLatin1Char(':') + key.mid(2);
    request.toolName = call->tool;
    request.permission = permission;
    request.arguments = call->arguments;
    request.message = approvalSentence(m_client, call->tool, permission);
    const QPointer<McpServerSession> self(this);
    // The decision may come late, after the call was canceled and its id used again. Tied to this
    // call and not just to the key, it cannot approve the newer one.
    const std::weak_ptr<Call> weak = call;
    // Shared by all copies of the callback, so the first answer counts whichever copy gives it.
    auto decided = std::make_shared<bool>(false);
    m_settings->approve(request, [self, weak, key, decided](bool approved) {
        const std::shared_ptr<Call> pending = weak.lock();
        if (*decided || !self || !pending || pending->canceled)
            return;
        *decided = true;
        if (approved) {
            self->runTool(key);
            return;
        }
        ToolResult refused;
        refused.error = QStringLiteral("Refused: the user did not approve %1.").arg(pending->tool);
        self->finishCall(key, refused);
    });
}

// Entered straight from callTool() or later from the approval callback, so the call is looked up
// and tested afresh.
void McpServerSession::runTool(const QString& key)
{
    const std::shared_ptr<Call> call = m_calls.value(key);
    if (!call || call->canceled || m_down)
        return;
    // Fetched again instead of kept from callTool(), since the tool may have been removed while
    // approval was pending.
    AgentTool* tool = m_settings->registry ? m_settings->registry->tool(call->tool) : nullptr;
    ToolInvocation* invocation = tool ? tool->start(call->arguments, this) : nullptr;
    if (!invocation) {
        ToolResult gone;
        gone.error = QStringLiteral("Tool %1 no longer exists.").arg(call->tool);
        finishCall(key, gone);
        return;
    }
    // From here on a cancellation or shutDown() can reach the running tool.
    call->invocation = invocation;
    // Deferred, because the signal comes from the invocation itself, which must survive its own
    // emit.
    connect(invocation, &AgentJob::ended, invocation, &QObject::deleteLater);
    const bool wantsProgress = call->progressToken.isString() || call->progressToken.isDouble();
    if (wantsProgress) {
        // Progress must grow; a tool that reports the same figure twice still says something.
        auto last = std::make_shared<double>(-1);
        connect(invocation, &ToolInvocation::progress, this,
                [this, call, last](double progress, double total, const QString& message) {
                    if (call->canceled || m_down)
                        return;
                    // Reports of 0.5, 0.5 and 0.2 go out as 0.5, 0.500000001 and 0.500000002. A
                    // first report of 0 passes unchanged, because last starts at -1.
                    const double reported = std::max(progress, *last + 1e-9);
                    *last = reported;
                    QJsonObject params{{QStringLiteral("progressToken"), call->progressToken},
                                       {QStringLiteral("progress"), reported}};
                    // A total of 0 or less is treated as unknown and left out.
                    if (total > 0)
                        params.insert(QStringLiteral("total"), total);
                    if (!message.isEmpty())
                        params.insert(QStringLiteral("message"), message);
                    emit outgoing(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                              {QStringLiteral("method"),
                                               QStringLiteral("notifications/progress")},
                                              {QStringLiteral("params"), params}},
                                  call->id);
                });
    }
    connect(invocation, &ToolInvocation::finished, this,
            [this, key](const ToolResult& result) { finishCall(key, result); });
}

// The common end of calls that ran, failed or were refused. The entry is taken out first, so the
// id is free by the time the client sees the answer and may use it again.
void McpServerSession::finishCall(const QString& key, const ToolResult& result)
{
    const std::shared_ptr<Call> call = m_calls.take(key);
    if (!call || call->canceled || m_down)
        return;
    answer(call->id, textResult(toolResultText(result), !result.success));
    // Emitted last, so a slot that reacts to the call finds the answer already sent.
    emit toolCalled(m_client, call->tool, result);
}

void McpServerSession::handleNotification(const QString& method, const QJsonObject& params)
{
    if (method == QLatin1String("notifications/cancelled")) {
        const QJsonValue requestId = params.value(QLatin1String("requestId"));
        if (!validId(requestId))
            return;
        // When the answer went out first, nothing is found and the notification has no effect.
        // Otherwise finishCall() finds no entry later and stays silent. A call still waiting for
        // approval has no invocation; marking it canceled is enough to void the decision.
        const std::shared_ptr<Call> call = m_calls.take(idKey(requestId));
        if (!call)
            return;
        // The client ignores a late answer, so none is sent.
        call->canceled = true;
        if (call->invocation)
            call->invocation->cancel();
    } else if (method == QLatin1String("notifications/initialized")) {
        // initialize was answered already; nothing more to set up.
    }
    // Other notifications carry nothing this server acts on.
}

} // namespace HalvernQtLib::QtAgent
