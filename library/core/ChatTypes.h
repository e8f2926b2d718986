#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// One message of a conversation. Roles are the plain texts "system", "user", "assistant"
// and "tool". A null content is not the same as an empty one: it leaves "content" off the wire.
struct QTAGENT_CORE_EXPORT ChatMessage
{
    QString role;
    QString content;
    QString name;
    QJsonArray toolCalls;
    QString toolCallId;
    // What a thinking model reasoned before this assistant message, sent back as
    // "reasoning_content" exactly as received (some services require it next to tool calls).
    QString reasoningContent;

    QJsonObject toJson() const;
};

// The risk level of a tool. Stored as a plain integer, so values outside the list can occur.
enum class ToolPermission : int
{
    ReadOnly = 0,
    Write = 1,
    Destructive = 2,
    ExternalNetwork = 3,
    FileSystem = 4,
    SystemCommand = 5
};

// "ReadOnly", "Write", ... or "Unknown" for a value outside the enumeration.
QTAGENT_CORE_EXPORT QString permissionName(ToolPermission permission);
// Everything but ReadOnly needs the user's consent, unknown levels included.
QTAGENT_CORE_EXPORT bool requiresApproval(ToolPermission permission);

// A tool as offered to a model. The permission stays on our side and is never sent.
struct QTAGENT_CORE_EXPORT ToolSpec
{
    QString name;
    QString description;
    QJsonObject parameters;
    ToolPermission permission = ToolPermission::ReadOnly;
};

// One tool call of a model answer, after parsing.
struct QTAGENT_CORE_EXPORT ToolCall
{
    QString id;
    QString name;
    QJsonObject arguments;
    QString argumentsText;
};

// A model profile: which chat service a model talks to, and how.
struct QTAGENT_CORE_EXPORT ModelConfig
{
    QString name;
    QString provider = QStringLiteral("mock");
    QString baseUrl;
    QString apiKey;
    QString model;
    double temperature = 0.2;
    qint32 maxTokens = 1024;
    qint32 timeoutMs = 60000;
    bool stream = true;
    // Further attempts after a failure that is worth retrying (a connection error before any
    // answer byte, 408, 409, 429, 500, 502, 503, 504). 0 sends each request once.
    qint32 maxRetries = 0;
    // Stream requests that offer tools too (with stream on); some servers cannot.
    bool streamToolCalls = false;
    // Ask a stream for a last chunk with the token usage; some servers reject the option.
    bool includeUsage = false;
};

// A conversation that only grows.
class QTAGENT_CORE_EXPORT ChatMemory
{
public:
    void addSystem(const QString& content);
    void addUser(const QString& content);
    void addAssistant(const QString& content);
    QVector<ChatMessage> messages() const;

private:
    QVector<ChatMessage> m_messages;
};

QTAGENT_CORE_EXPORT void addSystemMessage(QVector<ChatMessage>& messages, const QString& content);
QTAGENT_CORE_EXPORT void addUserMessage(QVector<ChatMessage>& messages, const QString& content);
QTAGENT_CORE_EXPORT void addAssistantMessage(QVector<ChatMessage>& messages, const QString& content,
                                             const QJsonArray& toolCalls = {});
QTAGENT_CORE_EXPORT void addToolMessage(QVector<ChatMessage>& messages, const QString& toolCallId,
                                        const QString& name, const QString& content);

// {"type": "function", "function": {name, description, parameters}}
QTAGENT_CORE_EXPORT QJsonObject toolSpecToJson(const ToolSpec& toolSpec);
// {"id", "type": "function", "function": {name, arguments as compact JSON text}}
QTAGENT_CORE_EXPORT QJsonObject toolCallJson(const QString& id, const QString& name,
                                             const QJsonObject& arguments);
/// The tool calls in the form an assistant message carries them back to the service, each as
/// toolCallJson() writes it but with the arguments' text as received.
QTAGENT_CORE_EXPORT QJsonArray toolCallsToJson(const QVector<ToolCall>& calls);
// A chat-completion response whose single choice asks for the given tool calls.
QTAGENT_CORE_EXPORT QJsonObject chatCompletionJson(const QJsonArray& toolCalls,
                                                   const QString& content);

// Provider identifiers and their defaults. Profile loading, the profile editor and the
// DeepSeek preset all read these, so the three always agree.
QTAGENT_CORE_EXPORT QString mockProviderId();         // "mock"
QTAGENT_CORE_EXPORT QString openAiProviderId();       // "openai"
QTAGENT_CORE_EXPORT QString deepSeekProviderId();     // "deepseek"
QTAGENT_CORE_EXPORT QString defaultOpenAiBaseUrl();   // "https://api.openai.com/v1"
QTAGENT_CORE_EXPORT QString defaultDeepSeekBaseUrl(); // "https://api.deepseek.com"
QTAGENT_CORE_EXPORT QString defaultOpenAiModel();     // "gpt-4.1-mini"
QTAGENT_CORE_EXPORT QString defaultDeepSeekModel();   // "deepseek-v4-flash"

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ChatMessage)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolSpec)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolCall)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ModelConfig)
