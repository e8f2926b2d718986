/*
 * Translates between the library's chat types and the JSON of the chat-completions protocol, in
 * both directions, and words failures for the user. requestBody() builds what is sent,
 * decodeCompletion() reads a whole answer, and StreamReader gathers a streamed one event by event,
 * trying the quick readCommonChunk() before a full JSON parse. Decoding is lenient: missing or
 * mistyped fields become empty values instead of errors, so service errors need their own check
 * with carriesServiceError(). Reports pass through redacted(), which replaces the API key.
 */
#include "OpenAIProtocol_p.h"

#include "ChunkScanner_p.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cstring>

namespace HalvernQtLib::QtAgent::OpenAIProtocol {

namespace {

QJsonObject firstChoice(const QJsonObject& object)
{
    // An index outside the array gives an undefined value, and that an empty object, so a body
    // without choices reads as an empty choice. StreamReader::take() relies on this to recognise a
    // usage chunk.
    return object.value(QLatin1String("choices")).toArray().at(0).toObject();
}

QString reasoningOf(const QJsonObject& message)
{
    // Services differ in the field's name; "reasoning_content" wins when both hold text.
    const QString reasoning = message.value(QLatin1String("reasoning_content")).toString();
    return reasoning.isEmpty() ? message.value(QLatin1String("reasoning")).toString() : reasoning;
}

// Only a text that starts like an object (after the blanks and the byte order mark the JSON
// parser skips) can parse into one; the others are spared a UTF-8 copy of the whole text.
QJsonObject parsedArguments(const QString& text)
{
    // A text like " {\"a\":1}" reaches the parser, while "[1]" or "none" is given up at its first
    // character. A cut-off object also comes back empty, so only the text itself tells broken
    // arguments from absent ones.
    for (const QChar c : text) {
        if (c == QLatin1Char('{'))
            return QJsonDocument::fromJson(text.toUtf8()).object();
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
            c != QLatin1Char('\r') && c != QChar(0xfeff))
            return QJsonObject();
    }
    return QJsonObject();
}

QString argumentsText(const QJsonValue& arguments)
{
    // Some local servers send the arguments as an object instead of its text.
    return arguments.isObject()
               ? QString::fromUtf8(
                     QJsonDocument(arguments.toObject()).toJson(QJsonDocument::Compact))
               : arguments.toString();
}

// {"choices": [{"index": 0, "message": message, "finish_reason": finishReason}]}
QJsonObject singleChoiceJson(const QJsonObject& message, const QJsonValue& finishReason)
{
    QJsonObject choice;
    choice.insert(QLatin1String("index"), 0);
    choice.insert(QLatin1String("message"), message);
    choice.insert(QLatin1String("finish_reason"), finishReason);
    QJsonObject completion;
    completion.insert(QLatin1String("choices"), QJsonArray{choice});
    return completion;
}

// Counts bytes for a body that is not JSON and characters for one that is. A message picked out of
// an error is not cut.
constexpr int ExtractLimit = 2000;
// Shorter keys are placeholders ("x", "1", "none"); replacing them everywhere would turn a
// report into noise.
constexpr int ShortKeyLength = 8;

template <int N>
bool isKey(const char* key, int size, const char (&name)[N])
{
    // N includes the terminating zero: for "index" it is 6, so the key must have 5 bytes. The size
    // is compared first, which keeps memcmp() from reading past a shorter key.
    return size == N - 1 && memcmp(key, name, N - 1) == 0;
}

// {"index": n, "function": {"arguments": "..."}}, each once, nothing else.
bool readArgumentsPiece(ChunkScanner& in, CommonChunk* chunk)
{
    if (!in.take('{'))
        return false;
    bool sawIndex = false;
    bool sawFunction = false;
    do {
        const char* name = nullptr;
        int size = 0;
        if (!in.key(&name, &size))
            return false;
        // The two keys may come in either order. A repeated one matches neither branch and ends in
        // the refusal below.
        if (isKey(name, size, "index") && !sawIndex) {
            if (!in.count(&chunk->callIndex))
                return false;
            sawIndex = true;
        } else if (isKey(name, size, "function") && !sawFunction) {
            // Nothing but "arguments" may stand here. The opening piece of a call, with its id and
            // name, is therefore refused and left to the full parse, which stores both.
            if (!in.take('{') || !in.key(&name, &size) || !isKey(name, size, "arguments") ||
                !in.string(&chunk->text) || !in.take('}'))
                return false;
            sawFunction = true;
        } else {
            return false;
        }
    } while (in.take(','));
    // Both must be present: a piece without an index needs the guess made in
    // StreamReader::takeToolCalls().
    return in.take('}') && sawIndex && sawFunction;
}

// {"content": "..."}, or {"tool_calls": [one arguments piece]}, and nothing else.
bool readCommonDelta(ChunkScanner& in, CommonChunk* chunk)
{
    const char* name = nullptr;
    int size = 0;
    if (!in.take('{') || !in.key(&name, &size))
        return false;
    // The delta must hold exactly one key. One that brings a role or reasoning beside its content
    // goes to the full parse, so nothing in it is lost.
    if (isKey(name, size, "content")) {
        chunk->kind = CommonChunk::Kind::Content;
        if (!in.string(&chunk->text))
            return false;
    } else if (isKey(name, size, "tool_calls")) {
        chunk->kind = CommonChunk::Kind::Arguments;
        if (!in.take('[') || !readArgumentsPiece(in, chunk) || !in.take(']'))
            return false;
    } else {
        return false;
    }
    return in.take('}');
}

// The first choice: a common delta, and a finish reason that is null or absent.
bool readCommonChoice(ChunkScanner& in, CommonChunk* chunk)
{
    if (!in.take('{'))
        return false;
    bool sawDelta = false;
    bool sawFinishReason = false;
    do {
        const char* name = nullptr;
        int size = 0;
        if (!in.key(&name, &size))
            return false;
        if (isKey(name, size, "delta")) {
            if (sawDelta || !readCommonDelta(in, chunk))
                return false;
            sawDelta = true;
        } else if (isKey(name, size, "finish_reason")) {
            // A real finish reason makes the chunk uncommon, so that the full parse records the
            // reason and the usage that may ride along.
            if (sawFinishReason || !in.null())
                return false;
            sawFinishReason = true;
        } else if (!in.skipValue(2)) {
            return false;
        }
    } while (in.take(','));
    return in.take('}') && sawDelta;
}

} // namespace

QJsonObject messageJson(const ChatMessage& message)
{
    QJsonObject object;
    object.insert(QLatin1String("role"), message.role);
    // Null and empty differ here: null content leaves the key out, as for a message that only
    // carries tool calls, while an empty string is sent as "".
    if (!message.content.isNull())
        object.insert(QLatin1String("content"), message.content);
    if (!message.name.isEmpty())
        object.insert(QLatin1String("name"), message.name);
    if (!message.toolCallId.isEmpty())
        object.insert(QLatin1String("tool_call_id"), message.toolCallId);
    if (!message.toolCalls.isEmpty())
        object.insert(QLatin1String("tool_calls"), message.toolCalls);
    if (!message.reasoningContent.isEmpty())
        object.insert(QLatin1String("reasoning_content"), message.reasoningContent);
    return object;
}

QJsonObject toolSpecJson(const ToolSpec& tool)
{
    QJsonObject function;
    function.insert(QLatin1String("name"), tool.name);
    function.insert(QLatin1String("description"), tool.description);
    function.insert(QLatin1String("parameters"), tool.parameters);
    QJsonObject object;
    object.insert(QLatin1String("type"), QStringLiteral("function"));
    object.insert(QLatin1String("function"), function);
    return object;
}

QJsonObject toolCallJson(const QString& id, const QString& name, const QString& argumentsText)
{
    QJsonObject function;
    function.insert(QLatin1String("name"), name);
    // The protocol carries arguments as a string that holds JSON, not as a nested object, so the
    // text goes in unchanged.
    function.insert(QLatin1String("arguments"), argumentsText);
    QJsonObject call;
    call.insert(QLatin1String("id"), id);
    call.insert(QLatin1String("type"), QStringLiteral("function"));
    call.insert(QLatin1String("function"), function);
    return call;
}

QUrl requestUrl(const QString& baseUrl)
{
    QString base = baseUrl.trimmed();
    // A base ending in "/v1//" still gives "/v1/chat/completions".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QStringLiteral("/chat/completions"), QUrl::TolerantMode);
}

QJsonObject requestBody(const ModelConfig& profile, const QVector<ChatMessage>& messages,
                        const QVector<ToolSpec>& tools, bool streamed)
{
    QJsonArray messageArray;
    for (const ChatMessage& message : messages)
        messageArray.append(messageJson(message));
    QJsonObject body;
    body.insert(QLatin1String("model"), profile.model);
    body.insert(QLatin1String("messages"), messageArray);
    body.insert(QLatin1String("temperature"), profile.temperature);
    body.insert(QLatin1String("max_tokens"), profile.maxTokens);
    body.insert(QLatin1String("stream"), streamed);
    // The usage option belongs to streamed requests only; a whole answer carries its token counts
    // without being asked.
    if (streamed && profile.includeUsage)
        body.insert(QLatin1String("stream_options"),
                    QJsonObject{{QLatin1String("include_usage"), true}});
    // Without tools both keys are left out, rather than sending an empty array and a choice among
    // nothing.
    if (!tools.isEmpty()) {
        QJsonArray toolArray;
        for (const ToolSpec& tool : tools)
            toolArray.append(toolSpecJson(tool));
        body.insert(QLatin1String("tools"), toolArray);
        body.insert(QLatin1String("tool_choice"), QStringLiteral("auto"));
    }
    return body;
}

QVector<ToolCall> toolCallsFromJson(const QJsonArray& calls)
{
    QVector<ToolCall> parsed;
    parsed.reserve(calls.size());
    // Each entry gives one call, even one that is not an object and leaves every field empty, so
    // the result matches the input in size and order. The text is kept beside the parsed object
    // because malformed arguments survive only there.
    for (const QJsonValue& value : calls) {
        const QJsonObject call = value.toObject();
        const QJsonObject function = call.value(QLatin1String("function")).toObject();
        ToolCall toolCall;
        toolCall.id = call.value(QLatin1String("id")).toString();
        toolCall.name = function.value(QLatin1String("name")).toString();
        toolCall.argumentsText = argumentsText(function.value(QLatin1String("arguments")));
        toolCall.arguments = parsedArguments(toolCall.argumentsText);
        parsed.append(toolCall);
    }
    return parsed;
}

QJsonArray toolCallsJson(const QVector<ToolCall>& calls)
{
    QJsonArray array;
    // Written from the stored text rather than the parsed object, so arguments that did not parse
    // are still sent back as the model wrote them.
    for (const ToolCall& call : calls)
        array.append(toolCallJson(call.id, call.name, call.argumentsText));
    return array;
}

QString messageContent(const QJsonObject& completion)
{
    const QJsonValue content = firstChoice(completion)
                                   .value(QLatin1String("message"))
                                   .toObject()
                                   .value(QLatin1String("content"));
    // Content that is null or an array of parts gives a null string.
    return content.isString() ? content.toString() : QString();
}

Answer decodeCompletion(const QJsonObject& completion)
{
    // Only the first choice is read, and usage comes from the top level. An error body would
    // decode into an empty Answer without any sign of failure.
    const QJsonObject choice = firstChoice(completion);
    const QJsonObject message = choice.value(QLatin1String("message")).toObject();
    Answer answer;
    answer.text = message.value(QLatin1String("content")).toString();
    answer.reasoning = reasoningOf(message);
    answer.toolCalls = toolCallsFromJson(message.value(QLatin1String("tool_calls")).toArray());
    answer.finishReason = choice.value(QLatin1String("finish_reason")).toString();
    answer.usage = completion.value(QLatin1String("usage")).toObject();
    return answer;
}

QJsonObject completionJson(const Answer& answer)
{
    QJsonObject message;
    message.insert(QLatin1String("role"), QStringLiteral("assistant"));
    // The reverse of decodeCompletion(): empty text and an empty finish reason become null, which
    // decoding turns back into empty strings. Reasoning goes out as "reasoning_content" whichever
    // of the two names it was read from.
    message.insert(QLatin1String("content"),
                   answer.text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(answer.text));
    if (!answer.reasoning.isEmpty())
        message.insert(QLatin1String("reasoning_content"), answer.reasoning);
    if (!answer.toolCalls.isEmpty())
        message.insert(QLatin1String("tool_calls"), toolCallsJson(answer.toolCalls));
    QJsonObject completion =
        singleChoiceJson(message, answer.finishReason.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                : QJsonValue(answer.finishReason));
    completion.insert(QLatin1String("object"), QStringLiteral("chat.completion"));
    if (!answer.usage.isEmpty())
        completion.insert(QLatin1String("usage"), answer.usage);
    return completion;
}

QJsonObject toolCallCompletionJson(const QJsonArray& toolCalls, const QString& content)
{
    QJsonObject message;
    message.insert(QLatin1String("role"), QStringLiteral("assistant"));
    // Written as a string even when empty, unlike completionJson(), which writes null.
    message.insert(QLatin1String("content"), content);
    message.insert(QLatin1String("tool_calls"), toolCalls);
    return singleChoiceJson(message, QStringLiteral("tool_calls"));
}

bool carriesServiceError(const QJsonObject& object)
{
    const QJsonValue error = object.value(QLatin1String("error"));
    // An "error" that is null, {} or "" does not count, so an answer that carries the field as a
    // mere blank still passes.
    return (error.isObject() && !error.toObject().isEmpty()) ||
           (error.isString() && !error.toString().isEmpty());
}

QString bodyExtract(const QByteArray& rawBody, const QString& apiKey)
{
    // Redacted before any cut: a cut through the middle of the key would leave a part that the
    // replacement no longer finds.
    const QByteArray trimmed = redacted(rawBody, apiKey).trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("(empty response body)");

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &parseError);
    // Text that is not JSON, such as a proxy's HTML page, is shown as it came, up to the limit.
    if (parseError.error != QJsonParseError::NoError)
        return QString::fromUtf8(trimmed.left(ExtractLimit));

    if (document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue error = object.value(QLatin1String("error"));
        // An error with message "Bad model", type "invalid" and code "m1" reads "Bad model;
        // type=invalid; code=m1". Only string values are used: a numeric code such as 404 gives an
        // empty string and is left out. With none of the three, the whole body is shown instead.
        if (error.isObject()) {
            const QJsonObject errorObject = error.toObject();
            QStringList parts;
            const QString message = errorObject.value(QLatin1String("message")).toString();
            const QString type = errorObject.value(QLatin1String("type")).toString();
            const QString code = errorObject.value(QLatin1String("code")).toString();
            if (!message.isEmpty())
                parts.append(message);
            if (!type.isEmpty())
                parts.append(QStringLiteral("type=%1").arg(type));
            if (!code.isEmpty())
                parts.append(QStringLiteral("code=%1").arg(code));
            if (!parts.isEmpty())
                return parts.join(QStringLiteral("; "));
        } else if (error.isString()) {
            return error.toString();
        } else {
            const QString message = object.value(QLatin1String("message")).toString();
            if (!message.isEmpty())
                return message;
        }
    }
    return redacted(QString::fromUtf8(document.toJson(QJsonDocument::Compact)), apiKey)
        .left(ExtractLimit);
}

QString redacted(QString text, const QString& apiKey)
{
    // An empty search text would match at every position and fill the report with asterisks.
    if (apiKey.isEmpty())
        return text;
    if (apiKey.size() >= ShortKeyLength)
        return text.replace(apiKey, QStringLiteral("***"));
    // With the key "none", the words "none of the models" stay as they are, while "Bearer none"
    // becomes "Bearer ***".
    return text.replace(QStringLiteral("Bearer ") + apiKey, QStringLiteral("Bearer ***"));
}

QByteArray redacted(QByteArray bytes, const QString& apiKey)
{
    if (apiKey.isEmpty())
        return bytes;
    const QByteArray key = apiKey.toUtf8();
    // The length is taken from the string, not from its UTF-8 bytes, so both overloads choose the
    // same branch for a key with non-ASCII characters.
    if (apiKey.size() >= ShortKeyLength)
        return bytes.replace(key, "***");
    return bytes.replace(QByteArray("Bearer " + key), QByteArray("Bearer ***"));
}

bool isSameHostRedirect(const QUrl& from, const QUrl& to)
{
    // Host names do not depend on case. Another host, even a subdomain of the same one, is refused
    // whatever its scheme and port.
    if (!to.isValid() || to.host().compare(from.host(), Qt::CaseInsensitive) != 0)
        return false;
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    const auto defaultPort = [](const QString& scheme) {
        return scheme == QLatin1String("https") ? 443 : 80;
    };
    // A missing port counts as the scheme's default, so https without a port equals https with
    // port 443.
    if (fromScheme == toScheme)
        return from.port(defaultPort(fromScheme)) == to.port(defaultPort(toScheme));
    if (fromScheme == QLatin1String("http") && toScheme == QLatin1String("https")) {
        // An upgrade keeps an explicit port or moves from the default one to the other.
        const int fromPort = from.port(80);
        const int toPort = to.port(443);
        // From http, port 8080 may move to https on 8080, and port 80 to 443, but 8080 to 443 is
        // refused as a different service.
        return toPort == fromPort || (fromPort == 80 && toPort == 443);
    }
    // What is left is mainly the step from https down to http, which would send the key
    // unencrypted.
    return false;
}

QString failureReport(const Failure& failure, const QString& apiKey)
{
    // One fact per line, and a fact that is absent gets no line: a negative status means no HTTP
    // answer came, and attempts are named only from the second on. The response line is always
    // there, since bodyExtract() has a text for an empty body.
    QStringList lines;
    lines.append(failure.heading.isEmpty() ? QStringLiteral("OpenAI-compatible request failed.")
                                           : failure.heading);
    lines.append(QStringLiteral("URL: %1").arg(failure.url.toDisplayString()));
    if (failure.status >= 0)
        lines.append(QStringLiteral("HTTP status: %1%2")
                         .arg(QString::number(failure.status),
                              failure.reason.isEmpty()
                                  ? QString()
                                  : QStringLiteral(" %1").arg(failure.reason)));
    if (failure.networkError != 0)
        lines.append(QStringLiteral("Network error: %1 (%2)")
                         .arg(QString::number(failure.networkError), failure.networkErrorText));
    lines.append(failure.details);
    if (failure.attempts > 1)
        lines.append(QStringLiteral("Attempts: %1").arg(QString::number(failure.attempts)));
    lines.append(QStringLiteral("Response: %1").arg(bodyExtract(failure.body, apiKey)));
    // The whole report is redacted, not just the body, because the URL, the network error text or
    // the details may repeat the key.
    return redacted(lines.join(QLatin1Char('\n')), apiKey);
}

bool readCommonChunk(const QByteArray& data, CommonChunk* chunk)
{
    ChunkScanner in(data.constData(), data.constData() + data.size());
    if (!in.take('{'))
        return false;
    // Filled on the side and copied out only at the end, so a refused event leaves the caller's
    // chunk untouched. False means "not common", not "broken": the caller then parses the event in
    // full.
    CommonChunk read;
    bool sawChoices = false;
    do {
        const char* name = nullptr;
        int size = 0;
        if (!in.key(&name, &size))
            return false;
        if (isKey(name, size, "choices")) {
            // An empty "choices" array, as in a closing usage chunk, fails here and goes to the
            // full parse.
            if (sawChoices || !in.take('[') || !readCommonChoice(in, &read))
                return false;
            // Further choices are only skipped, as the full parse looks at the first one alone.
            while (in.take(',')) {
                if (!in.skipValue(1))
                    return false;
            }
            if (!in.take(']'))
                return false;
            sawChoices = true;
        } else if (isKey(name, size, "error")) {
            // Even an empty one: which errors count is the full reading's call.
            return false;
        } else if (!in.skipValue(1)) {
            return false;
        }
    } while (in.take(','));
    // Anything after the closing brace refuses the event, so the quick path accepts only data it
    // has read to the end.
    if (!in.take('}') || !in.atEnd() || !sawChoices)
        return false;
    *chunk = read;
    return true;
}

StreamReader::StreamReader(int lineLimit)
    : ChatStreamReader(lineLimit)
{}

QString StreamReader::finishReason() const
{
    return m_finishReason;
}

bool StreamReader::hasToolCalls() const
{
    // Becomes true with the first piece, while the call may still be incomplete, and false again
    // once takeToolCalls() has moved the calls out.
    return !m_calls.isEmpty();
}

QVector<ToolCall> StreamReader::toolCalls() const
{
    QVector<ToolCall> calls;
    calls.reserve(m_calls.size());
    // The calls come in the order of their index, not of arrival. They are copied and their
    // arguments parsed anew each time; before the stream has ended, a half-received text gives an
    // empty object.
    for (const PartialCall& partial : m_calls) {
        ToolCall call;
        call.id = partial.id;
        call.name = partial.name;
        call.argumentsText = partial.arguments;
        call.arguments = parsedArguments(partial.arguments);
        calls.append(call);
    }
    return calls;
}

QVector<ToolCall> StreamReader::takeToolCalls()
{
    QVector<ToolCall> calls;
    calls.reserve(m_calls.size());
    for (PartialCall& partial : m_calls) {
        ToolCall call;
        call.id = partial.id;
        call.name = partial.name;
        // Growing by appends leaves up to half of the text's capacity unused.
        partial.arguments.squeeze();
        // The text is moved out, not copied, so it has to be parsed from its new place on the next
        // line.
        call.argumentsText = std::move(partial.arguments);
        call.arguments = parsedArguments(call.argumentsText);
        calls.append(call);
    }
    m_calls.clear();
    // Back to the starting state, so a later piece without an index begins at call 0 again.
    m_lastCall = -1;
    return calls;
}

QJsonObject StreamReader::usage() const
{
    return m_usage;
}

QByteArray StreamReader::errorData() const
{
    return m_errorData;
}

// Pieces of one call share an index; id and name come with the first piece, the arguments'
// text is spread over all of them. A server that leaves the index out sends one call at a
// time: a new id starts the next one.
void StreamReader::takeToolCalls(const QJsonArray& pieces)
{
    for (const QJsonValue& value : pieces) {
        const QJsonObject piece = value.toObject();
        const QJsonObject function = piece.value(QLatin1String("function")).toObject();
        const QString id = piece.value(QLatin1String("id")).toString();
        int index = piece.value(QLatin1String("index")).toInt(-1);
        if (index < 0) {
            // Without indexes, a first piece with id "a" goes to call 0, and pieces without an id
            // follow it there. A piece with id "b" then opens call 1. Counting from the highest
            // index, not the current one, keeps a new call from landing in an existing one.
            index = qMax(0, m_lastCall);
            if (!id.isEmpty() && m_calls.contains(index) && !m_calls.value(index).id.isEmpty() &&
                m_calls.value(index).id != id)
                index = m_calls.lastKey() + 1;
        }
        m_lastCall = index;
        PartialCall& call = m_calls[index];
        // The first id and name that are not empty stay: a server that repeats them in every piece
        // changes nothing. Only the arguments grow.
        if (call.id.isEmpty())
            call.id = id;
        const QString name = function.value(QLatin1String("name")).toString();
        if (call.name.isEmpty())
            call.name = name;
        call.arguments += argumentsText(function.value(QLatin1String("arguments")));
    }
}

void StreamReader::take(const QVector<ServerSentEvent>& events, QVector<Piece>* pieces)
{
    // An error or the end marker sets the state and returns at once, leaving later events of the
    // same batch unread.
    for (const ServerSentEvent& event : events) {
        m_sawEvent = true;
        if (event.type == QLatin1String("error")) {
            m_state = State::ServiceError;
            m_errorData = event.data;
            return;
        }
        // The length test comes first so that only very short events pay for the trimmed copy.
        if (event.data.size() < 16 && event.data.trimmed() == "[DONE]") {
            m_state = State::Done;
            return;
        }
        CommonChunk common;
        if (readCommonChunk(event.data, &common)) {
            if (common.kind == CommonChunk::Kind::Arguments) {
                // Recorded on the quick path too, so that a following piece without an index
                // continues the right call.
                m_lastCall = common.callIndex;
                m_calls[common.callIndex].arguments += common.text;
            } else if (!common.text.isEmpty()) {
                pieces->append(Piece{Piece::Kind::Text, common.text});
            }
            continue;
        }
        // Data that does not parse into an object becomes an empty chunk: it adds no piece and
        // does not end the stream.
        const QJsonObject chunk = QJsonDocument::fromJson(event.data).object();
        if (carriesServiceError(chunk)) {
            m_state = State::ServiceError;
            m_errorData = event.data;
            return;
        }
        const QJsonObject choice = firstChoice(chunk);
        const QJsonObject delta = choice.value(QLatin1String("delta")).toObject();
        const QString text = delta.value(QLatin1String("content")).toString();
        // A delta whose only key is its content cannot hold tool calls, so the lookup is spared.
        const QJsonArray calls = text.isEmpty() || delta.size() > 1
                                     ? delta.value(QLatin1String("tool_calls")).toArray()
                                     : QJsonArray();
        // Nearly every chunk carries its content or one tool-call piece alone; only the others
        // need the look for reasoning.
        const int known = (text.isEmpty() ? 0 : 1) + (calls.isEmpty() ? 0 : 1);
        // {"content": "a"} has one key, and it is known, so no lookup follows. {"role": ...,
        // "content": "a"} has two against one and is searched, as is a delta with reasoning alone,
        // one against none.
        const QString reasoning = delta.size() > known ? reasoningOf(delta) : QString();
        // Reasoning goes before text, so a chunk with both is passed on in the order the model
        // thinks and answers.
        if (!reasoning.isEmpty())
            pieces->append(Piece{Piece::Kind::Reasoning, reasoning});
        if (!text.isEmpty())
            pieces->append(Piece{Piece::Kind::Text, text});
        const QString finishReason = choice.value(QLatin1String("finish_reason")).toString();
        // A null reason reads as empty and does not wipe out one received earlier.
        if (!finishReason.isEmpty())
            m_finishReason = finishReason;
        // A usage chunk comes last with "choices": [], or rides on the chunk with the finish
        // reason; looking for it in every other chunk would cost a scan of all their keys.
        if (choice.isEmpty() || !finishReason.isEmpty()) {
            const QJsonObject usage = chunk.value(QLatin1String("usage")).toObject();
            if (!usage.isEmpty())
                m_usage = usage;
        }
        if (!calls.isEmpty())
            takeToolCalls(calls);
    }
    // Reached only when none of the events ended the stream, so a service error or the end marker
    // found above keeps its state.
    noteDecoderFailure();
}

} // namespace HalvernQtLib::QtAgent::OpenAIProtocol
