#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// One message of a conversation. Roles are the plain texts "system", "user", "assistant"
/// and "tool". A null content is not the same as an empty one: it leaves "content" off the wire.
struct QTAGENT_CORE_EXPORT ChatMessage
{
    /// "system", "user", "assistant" or "tool"; sent as given.
    QString role;
    /// The text; null leaves "content" off the wire (an assistant message with tool calls only).
    QString content;
    /// The tool's name on a "tool" message; sent only when not empty.
    QString name;
    /// The tool calls an assistant message asked for, in the chat-completions form
    /// (see toolCallJson()).
    QJsonArray toolCalls;
    /// On a "tool" message, the id of the call it answers.
    QString toolCallId;
    /// What a thinking model reasoned before this assistant message, sent back as
    /// "reasoning_content" exactly as received (some services require it next to tool calls).
    QString reasoningContent;
    /// For a "tool" message: the tool failed, and its content says why. The Anthropic model
    /// sends such a result marked as an error; the chat-completions form has no place for it.
    bool toolError = false;
    /// For an assistant message of the Anthropic model: its thinking and redacted_thinking
    /// blocks with their signatures, exactly as received. The model sends them back unchanged
    /// before the message's tool calls, as the service requires; nothing else writes them.
    QJsonArray providerBlocks;

    /// The message as a chat-completions request sends it: "role", and each of "content",
    /// "name", "tool_call_id", "tool_calls" and "reasoning_content" only when set.
    QJsonObject toJson() const;
};

/// The risk level of a tool. Stored as a plain integer, so values outside the list can occur.
enum class ToolPermission : int
{
    ReadOnly = 0,        ///< Only reads; the one level that runs without asking.
    Write = 1,           ///< Changes data of the program or the user.
    Destructive = 2,     ///< May delete or overwrite what cannot be restored.
    ExternalNetwork = 3, ///< Reaches hosts outside this machine.
    FileSystem = 4,      ///< Reads or writes files.
    SystemCommand = 5    ///< Runs programs or commands.
};

/// "ReadOnly", "Write", ... or "Unknown" for a value outside the enumeration.
QTAGENT_CORE_EXPORT QString permissionName(ToolPermission permission);
/// Everything but ReadOnly needs the user's consent, unknown levels included.
QTAGENT_CORE_EXPORT bool requiresApproval(ToolPermission permission);

/// A tool as offered to a model. The permission stays on our side and is never sent.
struct QTAGENT_CORE_EXPORT ToolSpec
{
    /// The name the model calls the tool by.
    QString name;
    /// What the tool does, for the model to decide when to call it.
    QString description;
    /// JSON Schema of the arguments object.
    QJsonObject parameters;
    /// How risky a call is; decides whether the user is asked first.
    ToolPermission permission = ToolPermission::ReadOnly;
};

/// One tool call of a model answer, after parsing.
struct QTAGENT_CORE_EXPORT ToolCall
{
    /// The call's id, which the tool message answering it repeats.
    QString id;
    /// The name of the tool to run.
    QString name;
    /// The arguments parsed from argumentsText; empty when that is not a JSON object.
    QJsonObject arguments;
    /// The arguments exactly as the model sent them.
    QString argumentsText;
};

/// A model profile: which chat service a model talks to, and how.
struct QTAGENT_CORE_EXPORT ModelConfig
{
    /// The profile's display name.
    QString name;
    /// Which kind of service: mockProviderId(), openAiProviderId() or deepSeekProviderId().
    QString provider = QStringLiteral("mock");
    /// The service's base URL, such as defaultOpenAiBaseUrl(). OpenAICompatibleModel fails a
    /// request without one; DeepSeekModel fills in its default.
    QString baseUrl;
    /// Sent as a bearer token when not empty; never shown in error texts.
    QString apiKey;
    /// The model name sent with each request; empty is treated as baseUrl is.
    QString model;
    /// Sampling temperature sent with each request.
    double temperature = 0.2;
    /// The most tokens an answer may have.
    qint32 maxTokens = 1024;
    /// The model's context window in tokens, prompt and answer together; 0 when not known.
    /// Nothing reads it by itself: an owner hands it to AgentExecutor::setContextBudget().
    qint32 contextTokens = 0;
    /// How long a request may go without receiving anything, counted from when it is sent.
    qint32 timeoutMs = 60000;
    /// Stream answers piece by piece (requests that offer tools only with streamToolCalls).
    bool stream = true;
    /// Further attempts after a failure that is worth retrying (a connection error before any
    /// answer byte, 408, 409, 429, 500, 502, 503, 504). 0 sends each request once.
    qint32 maxRetries = 0;
    /// Stream requests that offer tools too (with stream on); some servers cannot.
    bool streamToolCalls = false;
    /// Ask a stream for a last chunk with the token usage; some servers reject the option.
    bool includeUsage = false;
    /// Tokens the Anthropic model may spend thinking before it answers; 0 turns thinking off.
    /// A budget below the service's minimum of 1024 is raised to it, and max_tokens is then sent
    /// as the budget plus maxTokens, so the answer keeps its room. Profile key "thinkingBudget".
    qint32 thinkingBudget = 0;
    /// Let the Anthropic service cache the system prompt and the offered tools between calls
    /// (cache_control "ephemeral" on both). Profile key "promptCaching".
    bool promptCaching = false;
};

/// A conversation that only grows.
class QTAGENT_CORE_EXPORT ChatMemory
{
public:
    /// Appends a "system" message.
    void addSystem(const QString& content);
    /// Appends a "user" message.
    void addUser(const QString& content);
    /// Appends an "assistant" message without tool calls.
    void addAssistant(const QString& content);
    /// Every message so far, oldest first.
    QVector<ChatMessage> messages() const;

private:
    QVector<ChatMessage> m_messages;
};

/// Appends a "system" message with content to messages.
QTAGENT_CORE_EXPORT void addSystemMessage(QVector<ChatMessage>& messages, const QString& content);
/// Appends a "user" message with content to messages.
QTAGENT_CORE_EXPORT void addUserMessage(QVector<ChatMessage>& messages, const QString& content);
/// Appends an "assistant" message with content and the tool calls it asked for (in the form
/// toolCallJson() makes).
QTAGENT_CORE_EXPORT void addAssistantMessage(QVector<ChatMessage>& messages, const QString& content,
                                             const QJsonArray& toolCalls = {});
/// Appends the "tool" message that answers the call toolCallId of the tool name.
QTAGENT_CORE_EXPORT void addToolMessage(QVector<ChatMessage>& messages, const QString& toolCallId,
                                        const QString& name, const QString& content);

/// {"type": "function", "function": {name, description, parameters}}
QTAGENT_CORE_EXPORT QJsonObject toolSpecToJson(const ToolSpec& toolSpec);
/// {"id", "type": "function", "function": {name, arguments as compact JSON text}}
QTAGENT_CORE_EXPORT QJsonObject toolCallJson(const QString& id, const QString& name,
                                             const QJsonObject& arguments);
/// The tool calls in the form an assistant message carries them back to the service, each as
/// toolCallJson() writes it but with the arguments' text as received.
QTAGENT_CORE_EXPORT QJsonArray toolCallsToJson(const QVector<ToolCall>& calls);
/// A chat-completion response whose single choice asks for the given tool calls.
QTAGENT_CORE_EXPORT QJsonObject chatCompletionJson(const QJsonArray& toolCalls,
                                                   const QString& content);

// Provider identifiers and their defaults. Profile loading, the profile editor and the
// DeepSeek preset all read these, so the three always agree.
/// The mock provider's id, "mock".
QTAGENT_CORE_EXPORT QString mockProviderId();
/// The id of OpenAI and compatible services, "openai".
QTAGENT_CORE_EXPORT QString openAiProviderId();
/// DeepSeek's provider id, "deepseek".
QTAGENT_CORE_EXPORT QString deepSeekProviderId();
/// Anthropic's provider id, "anthropic" (see AnthropicModel).
QTAGENT_CORE_EXPORT QString anthropicProviderId();
/// The OpenAI provider's default base URL, "https://api.openai.com/v1".
QTAGENT_CORE_EXPORT QString defaultOpenAiBaseUrl();
/// DeepSeek's default base URL, "https://api.deepseek.com".
QTAGENT_CORE_EXPORT QString defaultDeepSeekBaseUrl();
/// Anthropic's default base URL, "https://api.anthropic.com".
QTAGENT_CORE_EXPORT QString defaultAnthropicBaseUrl();
/// The OpenAI provider's default model, "gpt-4.1-mini".
QTAGENT_CORE_EXPORT QString defaultOpenAiModel();
/// DeepSeek's default model, "deepseek-v4-flash".
QTAGENT_CORE_EXPORT QString defaultDeepSeekModel();
/// Anthropic's default model, "claude-sonnet-4-5".
QTAGENT_CORE_EXPORT QString defaultAnthropicModel();

/// \name Messages as data
/// A message in the form a conversation is stored in: the keys of the chat-completions wire
/// format ("role", "content", "name", "tool_calls", "tool_call_id", "reasoning_content"), so a
/// stored message reads like one that was sent. Unlike the wire form it is meant to read back
/// exactly: a null content stays null and an empty one stays empty.
/// \{

/// Every field of \a message as a JSON object; fields that are empty are left out, except an
/// empty (not null) content.
QTAGENT_CORE_EXPORT QJsonObject messageToJson(const ChatMessage& message);

/// The message that messageToJson() wrote, or a message in the wire form ("content": null
/// reads as a null content). Keys it does not know are ignored. A missing or
/// empty role, a field of the wrong type, or a tool call that is not an object with an "id"
/// and a "function" holding a "name" and "arguments" text gives a default ChatMessage and, in
/// \a error, what is wrong; \a error is cleared on success.
QTAGENT_CORE_EXPORT ChatMessage messageFromJson(const QJsonObject& json, QString* error = nullptr);

/// \}

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ChatMessage)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolSpec)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolCall)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ModelConfig)
