#pragma once

#include <QtAgent/ChatModel.h>

#include <memory>

class QNetworkAccessManager;

namespace HalvernQtLib::QtAgent {

class ModelListJob;

/// \brief A chat model for Anthropic's Messages API, provider id anthropicProviderId().
///
/// Each chat() POSTs to `<baseUrl>/v1/messages` with the profile's key as `x-api-key` and
/// `anthropic-version: 2023-06-01`. System messages become the top-level "system", messages
/// of one role in a row are merged, tool results go back as `tool_result` blocks (with
/// `is_error` where ChatMessage::toolError is set) and offered tools as
/// `{name, description, input_schema}`. `max_tokens`, which the service requires, comes from
/// ModelConfig::maxTokens.
///
/// With ModelConfig::thinkingBudget above 0 the model thinks first: the thinking arrives as
/// reasoningDelta(), and its signed blocks are kept in ChatReply::providerBlocks(), which the
/// AgentExecutor copies onto the echoed assistant message so that they are sent back unchanged
/// before its tool calls, as the service requires. ModelConfig::promptCaching marks the system
/// prompt and the last tool for the service's prompt cache.
///
/// The reply's usage() holds the service's counts under their own names (input_tokens,
/// output_tokens, cache_creation_input_tokens, cache_read_input_tokens) and beside them
/// prompt_tokens, completion_tokens and total_tokens. Stop reasons are mapped to
/// finishReason() values: "stop", "length", "tool_calls", "content_filter".
///
/// Timeouts, retries (429, 500, 529 and an overloaded_error event before any text, honouring
/// retry-after), same-host redirects and the failure report are those of
/// OpenAICompatibleModel; the key never appears in a report. Destroying the model fails every
/// reply still running with "Chat model was destroyed.".
///
/// \code
/// auto* model = new AnthropicModel(this);
/// ModelConfig profile;
/// profile.provider = anthropicProviderId();
/// profile.baseUrl = defaultAnthropicBaseUrl();
/// profile.model = defaultAnthropicModel();
/// profile.apiKey = key;
/// profile.thinkingBudget = 2048;
/// model->setConfig(profile);
///
/// AgentExecutor executor(model, &registry);
/// executor.run(QStringLiteral("Which pumps run hot?"));
/// \endcode
class QTAGENT_CORE_EXPORT AnthropicModel : public ChatModel
{
    Q_OBJECT
    Q_DISABLE_COPY(AnthropicModel)

public:
    /// A model with the default profile, which fails every call until a base URL and a model
    /// are set.
    explicit AnthropicModel(QObject* parent = nullptr);
    /// Fails every reply still running with "Chat model was destroyed." and stops its
    /// transfer. Replies given no other parent are the model's children and go with it.
    ~AnthropicModel() override;

    /// The access manager of every later chat(); not owned; null returns to the model's own.
    /// Replies already running keep theirs; one whose shared manager is destroyed fails.
    void setNetworkAccessManager(QNetworkAccessManager* manager);
    /// The shared manager when one is set, else the model's own, made on first use.
    QNetworkAccessManager* networkAccessManager() const;

    /// Sends \a messages, offering \a tools, with the current profile, and returns the reply
    /// at once; it is a child of \a parent, or of the model when \a parent is null.
    ///
    /// Streams when the profile's stream is set (tool calls included: the Messages stream
    /// carries them), else asks for one whole message; either way the reply ends with the same
    /// text, toolCalls(), finishReason(), usage() and providerBlocks(). A profile without
    /// base URL or model fails with "Missing baseUrl or model." on the next event-loop pass.
    /// A refused request, an error event and a stream cut before message_stop fail with the
    /// report, keeping the text received so far.
    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;

    /// Asks the service which models it offers: GET `<baseUrl>/v1/models` with the current
    /// profile's base URL and key, following the pages ("has_more", "last_id") to the end.
    /// The job is a child of \a parent, or of the model when \a parent is null. A profile
    /// without base URL fails with "Missing baseUrl." on the next event-loop pass; a refused
    /// request fails with the report, the key redacted. Destroying the model fails the job as
    /// it fails replies.
    ModelListJob* listModels(QObject* parent = nullptr);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
