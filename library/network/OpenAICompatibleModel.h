#pragma once

#include <QtAgent/ChatModel.h>

#include <memory>

class QNetworkAccessManager;

namespace HalvernQtLib::QtAgent {

class ModelListJob;

/// \brief A chat model for any service that speaks the OpenAI chat-completions protocol.
///
/// Each chat() POSTs to `<baseUrl>/chat/completions` with the profile's key as a bearer token.
/// Without tools it streams the answer as server-sent events when the profile asks for it; with
/// tools it asks for one complete response (unless the profile's streamToolCalls says the
/// service can stream them), so tool calls are read from a whole object. Every failure is one
/// multi-line report meant for the user; the API key never appears in it.
///
/// The profile's timeoutMs limits inactivity, not the whole call: a transfer that receives no
/// bytes for that long fails; 0 or less means no limit. The limit starts once the request is
/// on its way, not while it waits for a free connection. maxRetries > 0 retries transient
/// failures with a growing delay (or the one the service asks for) as long as nothing of the
/// answer has been passed on.
///
/// Redirects are followed only to the same host, so the key never reaches another one.
/// Destroying the model fails every reply still running with "Chat model was destroyed.".
///
/// \code
/// auto* model = new OpenAICompatibleModel(this);
/// ModelConfig profile;
/// profile.provider = openAiProviderId();
/// profile.baseUrl = defaultOpenAiBaseUrl();
/// profile.model = defaultOpenAiModel();
/// profile.apiKey = key;
/// model->setConfig(profile);
///
/// QVector<ChatMessage> messages;
/// addUserMessage(messages, QStringLiteral("Which pumps run hot?"));
/// ChatReply* reply = model->chat(messages, {});
/// connect(reply, &ChatReply::deltaReceived, view, &ChatView::appendText);
/// connect(reply, &ChatReply::failed, view, &ChatView::showError);
/// connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT OpenAICompatibleModel : public ChatModel
{
    Q_OBJECT
    Q_DISABLE_COPY(OpenAICompatibleModel)

public:
    /// A model with the default profile (see ModelConfig), which fails every call until a
    /// base URL and a model are set.
    explicit OpenAICompatibleModel(QObject* parent = nullptr);
    /// Fails every reply still running with "Chat model was destroyed." and stops its
    /// transfer. Replies given no other parent are the model's children and go with it.
    ~OpenAICompatibleModel() override;

    /// The access manager of every later chat(): an application shares one for its proxy,
    /// cache and cookie settings. Not owned; null returns to the model's own manager. Replies
    /// already running keep theirs; one whose shared manager is destroyed fails.
    void setNetworkAccessManager(QNetworkAccessManager* manager);
    /// The shared manager when one is set, else the model's own, made on first use.
    QNetworkAccessManager* networkAccessManager() const;

    /// Sends \a messages, offering \a tools, with the current profile, and returns the reply
    /// at once; it is a child of \a parent, or of the model when \a parent is null.
    ///
    /// The reply emits the answer's text as deltaReceived() (the reasoning of a thinking
    /// model as reasoningDelta()), then finished() with the whole text, its toolCalls() and
    /// finishReason() set. A whole answer brings its response object; a streamed one has one
    /// only when it asks for tool calls. usage() holds the service's token counts when it sends
    /// them, in a stream only when the profile's includeUsage asks for them.
    ///
    /// A profile without base URL or model fails with "Missing baseUrl or model." on the next
    /// event-loop pass. A failed request, an error inside the stream and a stream cut before
    /// its end fail with the report, keeping the text received so far.
    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;

    /// Asks the service which models it offers: GET `<baseUrl>/models` with the current
    /// profile's base URL and key, reading the ids of "data". The job is a child of \a parent,
    /// or of the model when \a parent is null. A profile without base URL fails with
    /// "Missing baseUrl." on the next event-loop pass; a refused request fails with the
    /// report, the key redacted. Destroying the model fails the job as it fails replies.
    ModelListJob* listModels(QObject* parent = nullptr);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
