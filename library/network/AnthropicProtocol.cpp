/*
 * Translates between the library's chat types and Anthropic's Messages format, in both directions.
 * On the way out, requestUrl(), requestHeaders() and requestBody() make the request. On the way
 * back, a whole message goes through decodeMessage(), while a stream goes event by event through
 * StreamReader::take(), which files the blocks by index, hands text and reasoning on as pieces and
 * keeps tool input and signatures until they are asked for. Both ways end in the same Answer, with
 * the stop reason and the token counts mapped by the same functions. A stream's m_state leaves
 * Reading once, at its end, an error or a limit, and nothing is read after that.
 */
#include "AnthropicProtocol_p.h"

#include "ChunkScanner_p.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <cstring>

namespace HalvernQtLib::QtAgent::AnthropicProtocol {

namespace {

// N counts the literal's closing zero, so "type" has N = 5 and 4 bytes are compared. The size is
// tested first, which keeps memcmp() inside a key that is shorter than the name.
template <int N>
bool isKey(const char* key, int size, const char (&name)[N])
{
    return size == N - 1 && std::memcmp(key, name, N - 1) == 0;
}

// What nearly every event of a long answer is: a content_block_delta whose delta holds one
// piece of text, input, thinking or signature.
struct CommonDelta
{
    int index = -1;
    QString deltaType;
    QString field; // the key of the piece: "text", "partial_json", "thinking", "signature"
    QString piece;
};

// {"type": "content_block_delta", "index": n, "delta": {"type": t, <field>: "..."}}, each key
// once and nothing else; anything the scanner does not vouch for goes to the JSON parser.
bool readDelta(ChunkScanner& in, CommonDelta* read)
{
    if (!in.take('{'))
        return false;
    bool sawType = false;
    bool sawPiece = false;
    do {
        const char* name = nullptr;
        int size = 0;
        if (!in.key(&name, &size))
            return false;
        // The keys may come in either order. A second "type" fails this test, matches no other
        // branch and so ends in the refusal below.
        if (isKey(name, size, "type") && !sawType) {
            sawType = true;
            if (!in.string(&read->deltaType))
                return false;
        } else if (!sawPiece && (isKey(name, size, "text") || isKey(name, size, "partial_json") ||
                                 isKey(name, size, "thinking") || isKey(name, size, "signature"))) {
            sawPiece = true;
            // Whether this key belongs to the delta's type is not checked here; takePiece()
            // compares the two later and ignores a pair that does not match.
            read->field = QString::fromLatin1(name, size);
            if (!in.string(&read->piece))
                return false;
        } else {
            return false;
        }
    } while (in.take(','));
    return in.take('}') && sawType && sawPiece;
}

// Reads the event in one pass without building JSON objects. False means only that the shape is
// not the common one, not that the data is bad: take() then parses the same bytes in full. By then
// *read may be partly filled, so its contents count only after true.
bool readCommonDelta(const QByteArray& data, CommonDelta* read)
{
    ChunkScanner in(data.constData(), data.constData() + data.size());
    if (!in.take('{'))
        return false;
    bool sawType = false;
    bool sawIndex = false;
    bool sawDelta = false;
    do {
        const char* name = nullptr;
        int size = 0;
        if (!in.key(&name, &size))
            return false;
        if (isKey(name, size, "type") && !sawType) {
            QString type;
            if (!in.string(&type) || type != QLatin1String("content_block_delta"))
                return false;
            sawType = true;
        } else if (isKey(name, size, "index") && !sawIndex) {
            if (!in.count(&read->index))
                return false;
            sawIndex = true;
        } else if (isKey(name, size, "delta") && !sawDelta) {
            if (!readDelta(in, read))
                return false;
            sawDelta = true;
        } else {
            return false;
        }
    } while (in.take(','));
    // Index and delta are required, while a missing "type" passes: take() has already matched the
    // event's name before it calls this. Text left over after the closing brace sends the event to
    // the full parser.
    return in.take('}') && in.atEnd() && sawIndex && sawDelta;
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject textBlock(const QString& text)
{
    return QJsonObject{{QLatin1String("type"), QStringLiteral("text")},
                       {QLatin1String("text"), text}};
}

QJsonObject ephemeral()
{
    return QJsonObject{{QLatin1String("type"), QStringLiteral("ephemeral")}};
}

// The content blocks one message contributes; empty for a message the service would refuse.
QJsonArray blocksOf(const ChatMessage& message)
{
    QJsonArray blocks;
    if (message.role == QLatin1String("tool")) {
        QJsonObject result{{QLatin1String("type"), QStringLiteral("tool_result")},
                           {QLatin1String("tool_use_id"), message.toolCallId}};
        // A tool that returned nothing still gets its tool_result block, just without content,
        // because the service expects a result for every tool_use of the turn before.
        if (!message.content.isEmpty())
            result.insert(QLatin1String("content"), message.content);
        if (message.toolError)
            result.insert(QLatin1String("is_error"), true);
        blocks.append(result);
        return blocks;
    }
    if (message.role == QLatin1String("assistant")) {
        // Signed thinking must come back first and unchanged, or the service refuses the turn.
        blocks = message.providerBlocks;
        if (!message.content.isEmpty())
            blocks.append(textBlock(message.content));
        // The calls are kept in the chat-completions form; their arguments are parsed there,
        // and text that is no JSON object is read as {} (the executor never ran such a call).
        for (const ToolCall& call : OpenAIProtocol::toolCallsFromJson(message.toolCalls))
            blocks.append(QJsonObject{{QLatin1String("type"), QStringLiteral("tool_use")},
                                      {QLatin1String("id"), call.id},
                                      {QLatin1String("name"), call.name},
                                      {QLatin1String("input"), call.arguments}});
        return blocks;
    }
    // The service knows no more roles; whatever else comes is the user's.
    if (!message.content.isEmpty())
        blocks.append(textBlock(message.content));
    // Still empty when the message had no text; requestBody() then leaves the message out.
    return blocks;
}

QJsonObject toolJson(const ToolSpec& tool)
{
    QJsonObject object;
    object.insert(QLatin1String("name"), tool.name);
    if (!tool.description.isEmpty())
        object.insert(QLatin1String("description"), tool.description);
    // The service refuses a schema without its type; a tool without parameters still needs one.
    object.insert(QLatin1String("input_schema"),
                  tool.parameters.isEmpty()
                      ? QJsonObject{{QLatin1String("type"), QStringLiteral("object")},
                                    {QLatin1String("properties"), QJsonObject()}}
                      : tool.parameters);
    return object;
}

// The floor for a budget that is switched on: a profile asking for 500 sends 1024, while 0 or less
// leaves thinking off altogether.
constexpr int MinThinkingBudget = 1024;

} // namespace

QByteArray apiVersion()
{
    return QByteArrayLiteral("2023-06-01");
}

// A base ending in /v1, /v1/ or neither gives the same /v1/messages path.
// AnthropicModel::listModels() cuts the last word off this URL's path to reach the model list, so
// a change to the ending must be made there too.
QUrl requestUrl(const QString& baseUrl)
{
    QString base = baseUrl.trimmed();
    // This must come before the /v1 test: with its slash left on, a base ending in /v1/ would not
    // match and would get a second /v1.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    // Profiles copied from the chat-completions habit often end in /v1 already.
    if (!base.endsWith(QLatin1String("/v1")))
        base += QStringLiteral("/v1");
    return QUrl(base + QStringLiteral("/messages"), QUrl::TolerantMode);
}

QVector<QPair<QByteArray, QByteArray>> requestHeaders(const QString& apiKey)
{
    QVector<QPair<QByteArray, QByteArray>> headers;
    // Without a key the header is left out, not sent empty.
    if (!apiKey.isEmpty())
        headers.append({QByteArrayLiteral("x-api-key"), apiKey.toUtf8()});
    headers.append({QByteArrayLiteral("anthropic-version"), apiVersion()});
    headers.append({QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json")});
    return headers;
}

// Walks the messages once, gathering system text on one side and runs of one role on the other.
// For example system, user, assistant with two calls, tool, tool, user becomes one "system" entry
// and three messages: user, assistant, and a user message that holds both tool results followed by
// the new text. The order of the blocks within a run is that of the messages.
QJsonObject requestBody(const ModelConfig& profile, const QVector<ChatMessage>& messages,
                        const QVector<ToolSpec>& tools, bool streamed)
{
    QStringList system;
    QJsonArray turns;
    QString lastRole;
    QJsonArray lastBlocks;
    // Writes out the run gathered so far and empties it. On the first change of role nothing is
    // gathered yet, so no empty message is written.
    const auto closeTurn = [&] {
        if (!lastBlocks.isEmpty())
            turns.append(QJsonObject{{QLatin1String("role"), lastRole},
                                     {QLatin1String("content"), lastBlocks}});
        lastBlocks = QJsonArray();
    };
    for (const ChatMessage& message : messages) {
        // System text is lifted out wherever it stands and does not end a run: user, system, user
        // still becomes one user message.
        if (message.role == QLatin1String("system")) {
            if (!message.content.isEmpty())
                system.append(message.content);
            continue;
        }
        const QJsonArray blocks = blocksOf(message);
        // Skipped before the roles are compared, so an empty message between two of the same role
        // does not split them.
        if (blocks.isEmpty())
            continue;
        // Tool results go back inside a user message, and the service wants the roles to
        // alternate: a run of one role is one message.
        const QString role = message.role == QLatin1String("assistant")
                                 ? QStringLiteral("assistant")
                                 : QStringLiteral("user");
        if (role != lastRole) {
            closeTurn();
            lastRole = role;
        }
        for (const QJsonValue& block : blocks)
            lastBlocks.append(block);
    }
    // No change of role follows the last run, so it has to be closed by hand or the newest message
    // would be lost.
    closeTurn();

    const bool thinking = profile.thinkingBudget > 0;
    // The sum below is made in 64 bits, so two large int settings cannot overflow it. With a
    // budget of 500 and maxTokens of 4096, the budget becomes 1024 and max_tokens 5120.
    const qint64 budget = qMax<qint64>(profile.thinkingBudget, MinThinkingBudget);
    // The service requires max_tokens, so a profile value of 0 or less falls back to the default
    // of a fresh ModelConfig.
    const qint64 answerTokens = profile.maxTokens > 0 ? profile.maxTokens : ModelConfig().maxTokens;

    QJsonObject body;
    body.insert(QLatin1String("model"), profile.model);
    // The budget counts against max_tokens, so the answer keeps its room beside it.
    body.insert(QLatin1String("max_tokens"), thinking ? budget + answerTokens : answerTokens);
    // With thinking on, the service accepts only its default temperature.
    if (thinking)
        body.insert(QLatin1String("thinking"),
                    QJsonObject{{QLatin1String("type"), QStringLiteral("enabled")},
                                {QLatin1String("budget_tokens"), budget}});
    else
        body.insert(QLatin1String("temperature"), profile.temperature);
    body.insert(QLatin1String("stream"), streamed);
    if (!system.isEmpty()) {
        const QString joined = system.join(QStringLiteral("\n\n"));
        // The cache mark needs a block to sit on, so the system prompt is sent as an array of one
        // text block here and as a plain string otherwise.
        if (profile.promptCaching) {
            QJsonObject block = textBlock(joined);
            block.insert(QLatin1String("cache_control"), ephemeral());
            body.insert(QLatin1String("system"), QJsonArray{block});
        } else {
            body.insert(QLatin1String("system"), joined);
        }
    }
    body.insert(QLatin1String("messages"), turns);
    if (!tools.isEmpty()) {
        QJsonArray toolArray;
        for (const ToolSpec& tool : tools)
            toolArray.append(toolJson(tool));
        // A breakpoint on the last tool caches all of them.
        if (profile.promptCaching) {
            // toObject() gives a copy, so the marked tool has to be put back with replace();
            // changing the copy alone would not reach the array.
            QJsonObject last = toolArray.last().toObject();
            last.insert(QLatin1String("cache_control"), ephemeral());
            toolArray.replace(toolArray.size() - 1, last);
        }
        body.insert(QLatin1String("tools"), toolArray);
    }
    return body;
}

// Several service reasons share one value here, so code that needs the exact one must read
// stopReason. A reason not listed, or an empty one, passes through unchanged.
QString mappedFinishReason(const QString& stopReason)
{
    if (stopReason == QLatin1String("end_turn") || stopReason == QLatin1String("stop_sequence"))
        return QStringLiteral("stop");
    if (stopReason == QLatin1String("max_tokens") ||
        stopReason == QLatin1String("model_context_window_exceeded"))
        return QStringLiteral("length");
    if (stopReason == QLatin1String("tool_use"))
        return QStringLiteral("tool_calls");
    if (stopReason == QLatin1String("refusal"))
        return QStringLiteral("content_filter");
    return stopReason;
}

// Adds the common names beside the service's own. With input_tokens 100,
// cache_creation_input_tokens 20, cache_read_input_tokens 880 and output_tokens 50, prompt_tokens
// is 1000, completion_tokens 50 and total_tokens 1050. A missing count adds 0, while an empty
// object stays empty, so "no usage reported" does not turn into a row of zeros.
QJsonObject mappedUsage(const QJsonObject& serviceUsage)
{
    if (serviceUsage.isEmpty())
        return serviceUsage;
    QJsonObject usage = serviceUsage;
    // Summed as JSON numbers are, in doubles: a service's number need not fit an integer.
    const auto tokens = [&](const char* key) {
        return serviceUsage.value(QLatin1String(key)).toDouble();
    };
    // Cached input is input all the same: without it a cached turn would look almost free.
    const double prompt = tokens("input_tokens") + tokens("cache_creation_input_tokens") +
                          tokens("cache_read_input_tokens");
    const double completion = tokens("output_tokens");
    usage.insert(QLatin1String("prompt_tokens"), prompt);
    usage.insert(QLatin1String("completion_tokens"), completion);
    usage.insert(QLatin1String("total_tokens"), prompt + completion);
    return usage;
}

// The counterpart of StreamReader::answer() for a reply that came in one piece. Blocks are read in
// order, text and reasoning being joined across blocks; a block of a type not handled here is left
// out of the fields but remains in answer.message.
Answer decodeMessage(const QJsonObject& message)
{
    Answer answer;
    for (const QJsonValue& value : message.value(QLatin1String("content")).toArray()) {
        const QJsonObject block = value.toObject();
        const QString type = block.value(QLatin1String("type")).toString();
        if (type == QLatin1String("text")) {
            answer.text += block.value(QLatin1String("text")).toString();
        } else if (type == QLatin1String("tool_use")) {
            ToolCall call;
            call.id = block.value(QLatin1String("id")).toString();
            call.name = block.value(QLatin1String("name")).toString();
            call.arguments = block.value(QLatin1String("input")).toObject();
            // The service sends the input as an object, so the text form is made from it. An input
            // that is missing or no object gives {}.
            call.argumentsText = compact(call.arguments);
            answer.toolCalls.append(call);
        } else if (type == QLatin1String("thinking")) {
            answer.reasoning += block.value(QLatin1String("thinking")).toString();
            // The thinking is kept twice: its text for display, and the whole block with its
            // signature for blocksOf() to send back.
            answer.providerBlocks.append(block);
        } else if (type == QLatin1String("redacted_thinking")) {
            // Holds no readable text, so reasoning gets nothing, but the block must still go back
            // with the next request.
            answer.providerBlocks.append(block);
        }
    }
    answer.stopReason = message.value(QLatin1String("stop_reason")).toString();
    answer.finishReason = mappedFinishReason(answer.stopReason);
    answer.usage = mappedUsage(message.value(QLatin1String("usage")).toObject());
    answer.message = message;
    return answer;
}

// Gives one message object for either kind of reply. A whole message keeps the content it came
// with; a streamed one has its content rebuilt as provider blocks, then text, then tool calls, the
// same order blocksOf() sends. The original order of interleaved blocks is therefore not restored
// for a stream.
QJsonObject messageJson(const Answer& answer)
{
    QJsonObject message = answer.message;
    // A stream's message_start comes with an empty content; the blocks arrive as events.
    if (message.value(QLatin1String("content")).toArray().isEmpty()) {
        QJsonArray content = answer.providerBlocks;
        if (!answer.text.isEmpty())
            content.append(textBlock(answer.text));
        for (const ToolCall& call : answer.toolCalls)
            content.append(QJsonObject{{QLatin1String("type"), QStringLiteral("tool_use")},
                                       {QLatin1String("id"), call.id},
                                       {QLatin1String("name"), call.name},
                                       {QLatin1String("input"), call.arguments}});
        message.insert(QLatin1String("content"), content);
    }
    // Type and role are filled in only where missing, as after a stream without message_start.
    if (!message.contains(QLatin1String("type")))
        message.insert(QLatin1String("type"), QStringLiteral("message"));
    if (!message.contains(QLatin1String("role")))
        message.insert(QLatin1String("role"), QStringLiteral("assistant"));
    if (!answer.stopReason.isEmpty())
        message.insert(QLatin1String("stop_reason"), answer.stopReason);
    // Replaces the message's own usage with the mapped one, which for a stream also holds the
    // final counts instead of those from its start.
    if (!answer.usage.isEmpty())
        message.insert(QLatin1String("usage"), answer.usage);
    return message;
}

// An "error" key alone is not enough: null, {} and an empty string do not count, so an answer that
// always carries the key is not taken for a failure.
bool carriesServiceError(const QJsonObject& object)
{
    if (object.value(QLatin1String("type")).toString() == QLatin1String("error"))
        return true;
    const QJsonValue error = object.value(QLatin1String("error"));
    return (error.isObject() && !error.toObject().isEmpty()) ||
           (error.isString() && !error.toString().isEmpty());
}

// Reads both {"error": {"type", "message"}} and {"error": "text"}. The second form has no type, so
// isRetryable() refuses it; with no error at all both fields are empty.
ServiceError serviceError(const QJsonObject& object)
{
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isString())
        return ServiceError{QString(), error.toString()};
    const QJsonObject details = error.toObject();
    return ServiceError{details.value(QLatin1String("type")).toString(),
                        details.value(QLatin1String("message")).toString()};
}

// Covers timeouts, rate limits and passing server trouble, with 529 being the service's own status
// for overload. Others, such as 400 or 401, are final because the same request would be refused
// again.
bool isRetryableStatus(int status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
        return true;
    default:
        return false;
    }
}

// Judges by the error's type because an error event arrives inside a stream whose HTTP status
// already said success.
bool isRetryable(const ServiceError& error)
{
    return error.type == QLatin1String("overloaded_error") ||
           error.type == QLatin1String("rate_limit_error") ||
           error.type == QLatin1String("api_error");
}

// The failure is taken by value, so setting the heading does not change the caller's copy.
QString failureReport(OpenAIProtocol::Failure failure, const QString& apiKey)
{
    failure.heading = QStringLiteral("Anthropic request failed.");
    return OpenAIProtocol::failureReport(failure, apiKey);
}

// One limit serves twice: the base class gets it for the stream's lines, and grow() uses it for
// what is assembled from many of them.
StreamReader::StreamReader(int lineLimit)
    : ChatStreamReader(lineLimit)
    , m_limit(lineLimit)
{}

bool StreamReader::sawDelta() const
{
    return m_sawDelta;
}

// message_start carries a null stop_reason, which reads as empty here until message_delta has put
// the real one into m_message.
QString StreamReader::stopReason() const
{
    return m_message.value(QLatin1String("stop_reason")).toString();
}

QString StreamReader::finishReason() const
{
    return mappedFinishReason(stopReason());
}

// Builds the calls anew from the blocks each time. Input pieces such as {"id": and 7} are joined
// before they are parsed. If the input is cut short or no JSON object, the arguments come out
// empty while argumentsText still holds what was received.
QVector<ToolCall> StreamReader::toolCalls() const
{
    QVector<ToolCall> calls;
    for (const Block& block : m_blocks) {
        if (block.kind != Block::Kind::ToolUse)
            continue;
        ToolCall call;
        call.id = block.start.value(QLatin1String("id")).toString();
        call.name = block.start.value(QLatin1String("name")).toString();
        if (!block.input.isEmpty()) {
            call.argumentsText = block.input;
            call.arguments = QJsonDocument::fromJson(block.input.toUtf8()).object();
        } else {
            // No delta at all for an empty input; a server may also send it whole at the start.
            call.arguments = block.start.value(QLatin1String("input")).toObject();
            call.argumentsText = compact(call.arguments);
        }
        calls.append(call);
    }
    return calls;
}

// Rebuilds the signed blocks as the service would have sent them whole, for the next request.
// Starting from the block's first event keeps any further keys it had.
QJsonArray StreamReader::providerBlocks() const
{
    QJsonArray blocks;
    for (const Block& block : m_blocks) {
        if (block.kind == Block::Kind::RedactedThinking) {
            blocks.append(block.start);
        } else if (block.kind == Block::Kind::Thinking) {
            QJsonObject thinking = block.start;
            thinking.insert(QLatin1String("thinking"), block.thinking);
            // The key is set only if a signature arrived or the start already had the key, so a
            // block from a server that does not sign is not given an empty one.
            if (!block.signature.isEmpty() || thinking.contains(QLatin1String("signature")))
                thinking.insert(QLatin1String("signature"), block.signature);
            blocks.append(thinking);
        }
    }
    return blocks;
}

QString StreamReader::reasoning() const
{
    QString reasoning;
    for (const Block& block : m_blocks) {
        if (block.kind == Block::Kind::Thinking)
            reasoning += block.thinking;
    }
    return reasoning;
}

// Mapped on reading, not on arrival: m_usage keeps the service's own counts, so a later
// message_delta cannot leave an outdated total behind.
QJsonObject StreamReader::usage() const
{
    return mappedUsage(m_usage);
}

ServiceError StreamReader::error() const
{
    return m_error;
}

QByteArray StreamReader::errorData() const
{
    return m_errorData;
}

// Only an error that came before any delta qualifies. Once a piece has been handed on, a second
// attempt would deliver the text again from its beginning.
bool StreamReader::errorIsRetryable() const
{
    return m_state == State::ServiceError && m_errorBeforeDelta && isRetryable(m_error);
}

// The text comes from the caller because the reader passes text pieces on without storing them;
// the rest is assembled from the blocks.
Answer StreamReader::answer(const QString& text) const
{
    Answer answer;
    answer.text = text;
    answer.reasoning = reasoning();
    answer.toolCalls = toolCalls();
    answer.providerBlocks = providerBlocks();
    answer.stopReason = stopReason();
    answer.finishReason = mappedFinishReason(answer.stopReason);
    answer.usage = usage();
    answer.message = m_message;
    return answer;
}

// Takes the events of one read and adds to pieces what can be shown at once; blocks, usage and
// state carry over to the next call. Each event goes by the quick path, or through the JSON parser
// to the handler for its type, and an unknown type is ignored. Pieces added before an event that
// ends the reading stay in the list.
void StreamReader::take(const QVector<ServerSentEvent>& events, QVector<Piece>* pieces)
{
    for (const ServerSentEvent& event : events) {
        // Set for a ping too: it shows that the server speaks the event format, even though it
        // carries nothing.
        m_sawEvent = true;
        if (event.type == QLatin1String("ping"))
            continue;
        // The cheap path for the common deltas: no JSON objects built for a piece of text.
        CommonDelta common;
        if (event.type == QLatin1String("content_block_delta") &&
            readCommonDelta(event.data, &common)) {
            // Set before the piece is looked at, so even an empty delta, or one for an unknown
            // block, rules out a retry.
            m_sawDelta = true;
            takePiece(common.index, common.deltaType, common.field, common.piece, pieces);
            // takePiece() can end the reading when a block outgrows the limit, so this path needs
            // the same check as the end of the loop.
            if (m_state != State::Reading)
                return;
            continue;
        }
        const QJsonObject object = QJsonDocument::fromJson(event.data).object();
        // The event's name and its data's "type" agree; a proxy may drop the name.
        const QString type =
            event.type.isEmpty() ? object.value(QLatin1String("type")).toString() : event.type;
        if (type == QLatin1String("content_block_delta")) {
            m_sawDelta = true;
            takeDelta(object, pieces);
        } else if (type == QLatin1String("content_block_start")) {
            startBlock(object, pieces);
        } else if (type == QLatin1String("message_delta")) {
            // The stop reason and the usage so far; output_tokens counts all of the message.
            const QJsonObject delta = object.value(QLatin1String("delta")).toObject();
            // Merged key by key, so stop_reason and its companions join the id and model that
            // message_start brought.
            for (auto it = delta.constBegin(); it != delta.constEnd(); ++it)
                m_message.insert(it.key(), it.value());
            const QJsonObject usage = object.value(QLatin1String("usage")).toObject();
            for (auto it = usage.constBegin(); it != usage.constEnd(); ++it) {
                // Counts replace the earlier ones and are not added: 1 output token at the start
                // and 42 here give 42. A null is passed over, so it cannot wipe out an input count
                // known from message_start.
                if (!it.value().isNull())
                    m_usage.insert(it.key(), it.value());
            }
        } else if (type == QLatin1String("message_start")) {
            // Replaces message and usage as a whole, so it has to come before message_delta, as it
            // does in the service's order; otherwise the stop reason would be lost.
            m_message = object.value(QLatin1String("message")).toObject();
            m_usage = m_message.value(QLatin1String("usage")).toObject();
        } else if (type == QLatin1String("message_stop")) {
            m_state = State::Done;
        } else if (type == QLatin1String("error")) {
            m_state = State::ServiceError;
            m_error = serviceError(object);
            m_errorData = event.data;
            // Recorded at the moment of the error, for errorIsRetryable() to read later.
            m_errorBeforeDelta = !m_sawDelta;
        }
        // Whatever follows the end, an error or a block beyond the limit is not read.
        if (m_state != State::Reading)
            return;
    }
    // Reached only while the state is still Reading, so an end or error found in these events is
    // not overwritten.
    noteDecoderFailure();
}

// Files a block under its index. This must happen before its deltas arrive, since takePiece()
// drops a delta whose index it does not find. An event without a usable index is ignored.
void StreamReader::startBlock(const QJsonObject& event, QVector<Piece>* pieces)
{
    const int index = event.value(QLatin1String("index")).toInt(-1);
    const QJsonObject start = event.value(QLatin1String("content_block")).toObject();
    const QString type = start.value(QLatin1String("type")).toString();
    if (index < 0)
        return;
    Block block;
    block.start = start;
    if (type == QLatin1String("text")) {
        block.kind = Block::Kind::Text;
        // Only the kind is kept: the text itself is the caller's to gather.
        block.start = QJsonObject();
        // The opening text is normally empty. If a server puts some here it is passed on like a
        // delta, and counts as one for the retry rule.
        const QString text = start.value(QLatin1String("text")).toString();
        if (!text.isEmpty()) {
            m_sawDelta = true;
            pieces->append(Piece{Piece::Kind::Text, text});
        }
    } else if (type == QLatin1String("tool_use")) {
        // The start object is kept whole: toolCalls() takes id and name from it, and the input too
        // when no delta brings any.
        block.kind = Block::Kind::ToolUse;
    } else if (type == QLatin1String("thinking")) {
        block.kind = Block::Kind::Thinking;
        block.thinking = start.value(QLatin1String("thinking")).toString();
        block.signature = start.value(QLatin1String("signature")).toString();
        if (!block.thinking.isEmpty()) {
            m_sawDelta = true;
            pieces->append(Piece{Piece::Kind::Reasoning, block.thinking});
        }
    } else if (type == QLatin1String("redacted_thinking")) {
        block.kind = Block::Kind::RedactedThinking;
    } else {
        // Not filed, so the deltas of a block type unknown here are dropped quietly and the rest
        // of the stream reads on.
        return;
    }
    m_blocks.insert(index, block);
}

// The slower way to takePiece(), for deltas the scanner turned down, such as one with an extra
// key. The field is derived from the type; an unknown type leaves it empty, which no branch of
// takePiece() accepts.
void StreamReader::takeDelta(const QJsonObject& event, QVector<Piece>* pieces)
{
    const QJsonObject delta = event.value(QLatin1String("delta")).toObject();
    const QString type = delta.value(QLatin1String("type")).toString();
    QString field;
    if (type == QLatin1String("text_delta"))
        field = QStringLiteral("text");
    else if (type == QLatin1String("input_json_delta"))
        field = QStringLiteral("partial_json");
    else if (type == QLatin1String("thinking_delta"))
        field = QStringLiteral("thinking");
    else if (type == QLatin1String("signature_delta"))
        field = QStringLiteral("signature");
    takePiece(event.value(QLatin1String("index")).toInt(-1), type, field,
              delta.value(field).toString(), pieces);
}

// Both ways of reading a delta meet here. The block's kind, the delta's type and the field must
// all agree, so a thinking_delta aimed at a text block changes nothing.
void StreamReader::takePiece(int index, const QString& type, const QString& field,
                             const QString& piece, QVector<Piece>* pieces)
{
    const auto found = m_blocks.find(index);
    if (found == m_blocks.end())
        return;
    Block& block = found.value();
    if (block.kind == Block::Kind::Text && type == QLatin1String("text_delta") &&
        field == QLatin1String("text")) {
        if (!piece.isEmpty())
            pieces->append(Piece{Piece::Kind::Text, piece});
    } else if (block.kind == Block::Kind::ToolUse && type == QLatin1String("input_json_delta") &&
               field == QLatin1String("partial_json")) {
        // No piece is handed on for tool input: half a JSON object is of no use, so it waits for
        // toolCalls().
        grow(block.input, piece);
    } else if (block.kind == Block::Kind::Thinking && type == QLatin1String("thinking_delta") &&
               field == QLatin1String("thinking")) {
        // Reasoning is both stored, for sending back, and handed on. A piece that would break the
        // limit is neither, because grow() refuses it whole.
        if (grow(block.thinking, piece) && !piece.isEmpty())
            pieces->append(Piece{Piece::Kind::Reasoning, piece});
    } else if (block.kind == Block::Kind::Thinking && type == QLatin1String("signature_delta") &&
               field == QLatin1String("signature")) {
        // Stored only; providerBlocks() returns it with its thinking, and it is not shown as text.
        grow(block.signature, piece);
    }
}

// What is assembled from many events is held to the limit of one line, so a stream that never
// stops one block cannot grow without bound either.
bool StreamReader::grow(QString& assembled, const QString& piece)
{
    // Added in 64 bits, so the sum cannot overflow before the comparison. With a limit of 100, a
    // text of 90 accepts a piece of 10 but not one of 11. The new state makes take() stop after
    // this event.
    if (qint64(assembled.size()) + piece.size() > m_limit) {
        m_state = State::LineTooLong;
        return false;
    }
    assembled += piece;
    return true;
}

} // namespace HalvernQtLib::QtAgent::AnthropicProtocol
