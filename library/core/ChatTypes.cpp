/*
 * Builds chat messages and tool calls and turns them into JSON in two separate ways. The wire form
 * is delegated to OpenAIProtocol, while the storage form is written by messageToJson() and read
 * back by messageFromJson() through one set of key constants. The free functions that append
 * messages fill in the role texts, and ChatMemory forwards to them with its own list. The rest is
 * permission rules and the providers' fixed ids, URLs and model names.
 */
#include "ChatTypes.h"

#include "network/OpenAIProtocol_p.h"

#include <QJsonDocument>

namespace HalvernQtLib::QtAgent {

// The JSON forms are the wire format's, written once in the protocol unit.
QJsonObject ChatMessage::toJson() const
{
    return OpenAIProtocol::messageJson(*this);
}

QString permissionName(ToolPermission permission)
{
    // Without a default case, a compiler that warns about unhandled enumerators can point out a
    // level added later. A value outside the list, such as one cast from 9, falls through to
    // "Unknown".
    switch (permission) {
    case ToolPermission::ReadOnly:
        return QStringLiteral("ReadOnly");
    case ToolPermission::Write:
        return QStringLiteral("Write");
    case ToolPermission::Destructive:
        return QStringLiteral("Destructive");
    case ToolPermission::ExternalNetwork:
        return QStringLiteral("ExternalNetwork");
    case ToolPermission::FileSystem:
        return QStringLiteral("FileSystem");
    case ToolPermission::SystemCommand:
        return QStringLiteral("SystemCommand");
    }
    return QStringLiteral("Unknown");
}

bool requiresApproval(ToolPermission permission)
{
    // Compares against the one exempt level instead of listing the risky ones, so a new or
    // out-of-range value asks for consent by default.
    return permission != ToolPermission::ReadOnly;
}

void ChatMemory::addSystem(const QString& content)
{
    addSystemMessage(m_messages, content);
}

void ChatMemory::addUser(const QString& content)
{
    addUserMessage(m_messages, content);
}

void ChatMemory::addAssistant(const QString& content)
{
    addAssistantMessage(m_messages, content);
}

QVector<ChatMessage> ChatMemory::messages() const
{
    // QVector shares its data until one side changes, so this copy is cheap, and later additions
    // do not show up in a list already handed out.
    return m_messages;
}

void addSystemMessage(QVector<ChatMessage>& messages, const QString& content)
{
    ChatMessage message;
    message.role = QStringLiteral("system");
    message.content = content;
    messages.append(message);
}

void addUserMessage(QVector<ChatMessage>& messages, const QString& content)
{
    ChatMessage message;
    message.role = QStringLiteral("user");
    message.content = content;
    messages.append(message);
}

void addAssistantMessage(QVector<ChatMessage>& messages, const QString& content,
                         const QJsonArray& toolCalls)
{
    ChatMessage message;
    message.role = QStringLiteral("assistant");
    message.content = content;
    message.toolCalls = toolCalls;
    messages.append(message);
}

void addToolMessage(QVector<ChatMessage>& messages, const QString& toolCallId, const QString& name,
                    const QString& content)
{
    ChatMessage message;
    message.role = QStringLiteral("tool");
    message.content = content;
    message.name = name;
    // Has to equal the id in the assistant's tool call, which is what ties this result to its
    // request. toolError keeps its default of false here.
    message.toolCallId = toolCallId;
    messages.append(message);
}

QJsonObject toolSpecToJson(const ToolSpec& toolSpec)
{
    return OpenAIProtocol::toolSpecJson(toolSpec);
}

QJsonObject toolCallJson(const QString& id, const QString& name, const QJsonObject& arguments)
{
    // The arguments travel as a JSON text inside the JSON, not as a nested object: an empty object
    // becomes the text "{}". checkToolCalls() relies on this and rejects arguments that are not a
    // text.
    return OpenAIProtocol::toolCallJson(
        id, name, QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)));
}

QJsonArray toolCallsToJson(const QVector<ToolCall>& calls)
{
    return OpenAIProtocol::toolCallsJson(calls);
}

QJsonObject chatCompletionJson(const QJsonArray& toolCalls, const QString& content)
{
    return OpenAIProtocol::toolCallCompletionJson(toolCalls, content);
}

QString mockProviderId()
{
    // ModelConfig::provider spells out the same text as its default, so the two have to change
    // together.
    return QStringLiteral("mock");
}

QString openAiProviderId()
{
    return QStringLiteral("openai");
}

QString deepSeekProviderId()
{
    return QStringLiteral("deepseek");
}

QString defaultOpenAiBaseUrl()
{
    return QStringLiteral("https://api.openai.com/v1");
}

QString defaultDeepSeekBaseUrl()
{
    return QStringLiteral("https://api.deepseek.com");
}

QString defaultOpenAiModel()
{
    return QStringLiteral("gpt-4.1-mini");
}

QString defaultDeepSeekModel()
{
    return QStringLiteral("deepseek-v4-flash");
}

QString anthropicProviderId()
{
    return QStringLiteral("anthropic");
}

QString defaultAnthropicBaseUrl()
{
    return QStringLiteral("https://api.anthropic.com");
}

QString defaultAnthropicModel()
{
    return QStringLiteral("claude-sonnet-4-5");
}

namespace {

// The storage form keeps its own writer rather than ChatMessage::toJson(): what is sent may
// change with a service's needs, what is stored must read back the same.
const QLatin1String roleKey("role");
// Writer and reader both use these constants. Changing an optional key's text makes messages
// stored earlier lose that field, because messageFromJson() ignores keys it does not know.
const QLatin1String contentKey("content");
const QLatin1String nameKey("name");
const QLatin1String toolCallsKey("tool_calls");
const QLatin1String toolCallIdKey("tool_call_id");
const QLatin1String reasoningKey("reasoning_content");

// Empty when the value is absent or a text; otherwise what is wrong with it.
QString checkText(const QJsonObject& json, QLatin1String key)
{
    const QJsonValue value = json.value(key);
    // A JSON null is neither undefined nor a string, so "name": null is reported as a problem.
    // Only content may be null, and messageFromJson() skips this check for it.
    if (value.isUndefined() || value.isString())
        return QString();
    return QStringLiteral("\"%1\" is not a text").arg(key);
}

// Tool calls are kept in the form toolCallJson() writes and the services send.
QString checkToolCalls(const QJsonValue& value)
{
    if (value.isUndefined())
        return QString();
    if (!value.isArray())
        return QStringLiteral("\"tool_calls\" is not an array");
    const QJsonArray calls = value.toArray();
    for (int i = 0; i < calls.size(); ++i) {
        // toObject() gives an empty object for any other type, so these lookups are harmless on a
        // number and the condition can test all parts at once.
        const QJsonObject call = calls.at(i).toObject();
        const QJsonObject function = call.value(QLatin1String("function")).toObject();
        if (!calls.at(i).isObject() || !call.value(QLatin1String("id")).isString() ||
            !function.value(QLatin1String("name")).isString() ||
            !function.value(QLatin1String("arguments")).isString())
            return QStringLiteral("tool call %1 is not an object with an \"id\" and a "
                                  "\"function\" holding a \"name\" and \"arguments\" text")
                .arg(i);
    }
    return QString();
}

} // namespace

QJsonObject messageToJson(const ChatMessage& message)
{
    QJsonObject json;
    json.insert(roleKey, message.role);
    // Tests isNull() and not isEmpty(): a null content writes no key, while an empty one writes
    // "content": "", which lets the reader tell them apart.
    if (!message.content.isNull())
        json.insert(contentKey, message.content);
    if (!message.name.isEmpty())
        json.insert(nameKey, message.name);
    if (!message.toolCalls.isEmpty())
        json.insert(toolCallsKey, message.toolCalls);
    if (!message.toolCallId.isEmpty())
        json.insert(toolCallIdKey, message.toolCallId);
    if (!message.reasoningContent.isEmpty())
        json.insert(reasoningKey, message.reasoningContent);
    return json;
}

ChatMessage messageFromJson(const QJsonObject& json, QString* error)
{
    QString problem;
    if (!json.value(roleKey).isString() || json.value(roleKey).toString().isEmpty())
        problem = QStringLiteral("\"role\" is missing or empty");
    // A wire message says "content": null next to tool calls; it reads as a null content.
    if (problem.isEmpty() && !json.value(contentKey).isNull())
        problem = checkText(json, contentKey);
    // Each check runs only while no problem is recorded, so the error names the first fault in the
    // order role, content, these three keys, tool calls.
    for (QLatin1String key : {nameKey, toolCallIdKey, reasoningKey}) {
        if (problem.isEmpty())
            problem = checkText(json, key);
    }
    if (problem.isEmpty())
        problem = checkToolCalls(json.value(toolCallsKey));
    // Fields are copied only after the checks have passed, so a failure never hands out a
    // half-filled message. For {"role": "user", "content": 5} the error reads: Not a chat message:
    // "content" is not a text.
    if (!problem.isEmpty()) {
        if (error)
            *error = QStringLiteral("Not a chat message: %1.").arg(problem);
        return ChatMessage();
    }

    ChatMessage message;
    message.role = json.value(roleKey).toString();
    if (json.value(contentKey).isString()) {
        message.content = json.value(contentKey).toString();
        // JSON has one empty text; a present content must not come back null.
        if (message.content.isNull())
            message.content = QStringLiteral("");
    }
    message.name = json.value(nameKey).toString();
    message.toolCalls = json.value(toolCallsKey).toArray();
    message.toolCallId = json.value(toolCallIdKey).toString();
    message.reasoningContent = json.value(reasoningKey).toString();
    if (error)
        error->clear();
    return message;
}

} // namespace HalvernQtLib::QtAgent
