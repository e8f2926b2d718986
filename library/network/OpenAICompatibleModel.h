#pragma once

#include <QtAgent/ChatModel.h>

#include <memory>

class QNetworkAccessManager;

namespace HalvernQtLib::QtAgent {

/// A chat model for any service that speaks the OpenAI chat-completions protocol: POST to
/// `baseUrl`/chat/completions with a bearer key. Without tools it streams the answer as
/// server-sent events when the profile asks for it; with tools it always asks for one complete
/// response, so tool calls are read from a whole object. Every failure is one multi-line report
/// meant for the user; the API key never appears in it.
///
/// The profile's timeoutMs limits inactivity, not the whole call: a transfer that receives no
/// bytes for that long fails; 0 or less means no limit. The limit starts once the request is
/// on its way, not while it waits for a free connection. maxRetries > 0 retries transient
/// failures with a growing delay (or the one the service asks for) as long as nothing of the
/// answer has been passed on.
///
/// Redirects are followed only to the same host, so the key never reaches another one.
/// Destroying the model fails every reply still running with "Chat model was destroyed.".
class QTAGENT_CORE_EXPORT OpenAICompatibleModel : public ChatModel
{
    Q_OBJECT
    Q_DISABLE_COPY(OpenAICompatibleModel)

public:
    /// A model with the default profile, using a network manager of its own.
    explicit OpenAICompatibleModel(QObject* parent = nullptr);
    ~OpenAICompatibleModel() override;

    /// Not owned; null returns to the model's own manager. An application shares one manager
    /// for its proxy, cache and cookie settings. Applies from the next chat() on.
    void setNetworkAccessManager(QNetworkAccessManager* manager);
    /// The manager the next chat() uses.
    QNetworkAccessManager* networkAccessManager() const;

    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
