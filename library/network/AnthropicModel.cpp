#include "AnthropicModel.h"

#include "AnthropicProtocol_p.h"
#include "ChatTransfer_p.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>

namespace HalvernQtLib::QtAgent {

class AnthropicModel::Private
{
public:
    QNetworkAccessManager* manager()
    {
        if (shared)
            return shared;
        if (!own)
            own = std::make_unique<QNetworkAccessManager>();
        return own.get();
    }

    QPointer<QNetworkAccessManager> shared;
    std::unique_ptr<QNetworkAccessManager> own;
    QList<QPointer<ChatTransfer>> transfers;
};

AnthropicModel::AnthropicModel(QObject* parent)
    : ChatModel(parent)
    , d(std::make_unique<Private>())
{}

AnthropicModel::~AnthropicModel()
{
    const QList<QPointer<ChatTransfer>> transfers = d->transfers;
    d->transfers.clear();
    for (const QPointer<ChatTransfer>& transfer : transfers) {
        if (transfer)
            transfer->abandon();
    }
}

void AnthropicModel::setNetworkAccessManager(QNetworkAccessManager* manager)
{
    d->shared = manager;
}

QNetworkAccessManager* AnthropicModel::networkAccessManager() const
{
    return d->manager();
}

ChatReply* AnthropicModel::chat(const QVector<ChatMessage>& messages,
                                const QVector<ToolSpec>& tools, QObject* parent)
{
    auto* reply = new ChatReply(parent ? parent : this);
    const ModelConfig profile = config();

    if (profile.baseUrl.trimmed().isEmpty() || profile.model.trimmed().isEmpty()) {
        reply->failLater(QStringLiteral("Missing baseUrl or model."));
        return reply;
    }

    // The Messages stream carries tool calls as well, so offering tools keeps it on.
    const bool streamed = profile.stream;
    const QString apiKey = profile.apiKey.trimmed();

    QNetworkRequest request(AnthropicProtocol::requestUrl(profile.baseUrl));
    for (const auto& header : AnthropicProtocol::requestHeaders(apiKey))
        request.setRawHeader(header.first, header.second);
    // Qt 6 would follow a redirect to any host by itself, key included.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    ChatTransfer::Setup setup;
    setup.manager = d->manager();
    setup.request = request;
    setup.payload =
        QJsonDocument(AnthropicProtocol::requestBody(profile, messages, tools, streamed))
            .toJson(QJsonDocument::Compact);
    setup.apiKey = apiKey;
    setup.timeoutMs = profile.timeoutMs;
    setup.maxRetries = profile.maxRetries;
    setup.streamed = streamed;
    setup.protocol = &ChatTransferProtocol::anthropic();

    d->transfers.removeAll(QPointer<ChatTransfer>());
    d->transfers.append(new ChatTransfer(reply, setup, this));
    return reply;
}

} // namespace HalvernQtLib::QtAgent
