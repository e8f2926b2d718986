/*
 * Turns the current profile into an HTTP request and hands it to a transfer object that works on
 * after the call has returned. chat() and listModels() share one pattern: create the reply or job,
 * fail it later if the profile lacks what the request needs, else fill a Setup and give the new
 * transfer to the shared connections. Those connections also supply the access manager, so a
 * manager must be set before the calls that should use it.
 */
#include "AnthropicModel.h"

#include "AnthropicProtocol_p.h"
#include "ChatTransfer_p.h"
#include "ModelConnections_p.h"
#include "ModelListJob.h"
#include "ModelListTransfer_p.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

#include <memory>

namespace HalvernQtLib::QtAgent {

class AnthropicModel::Private
{
public:
    ModelConnections connections;
};

AnthropicModel::AnthropicModel(QObject* parent)
    : ChatModel(parent)
    , d(std::make_unique<Private>())
{}

// The body runs before the members and the child objects are destroyed, so the replies can still
// be failed while they and the connections exist.
AnthropicModel::~AnthropicModel()
{
    d->connections.abandonAll();
}

void AnthropicModel::setNetworkAccessManager(QNetworkAccessManager* manager)
{
    d->connections.setShared(manager);
}

QNetworkAccessManager* AnthropicModel::networkAccessManager() const
{
    return d->connections.manager();
}

ChatReply* AnthropicModel::chat(const QVector<ChatMessage>& messages,
                                const QVector<ToolSpec>& tools, QObject* parent)
{
    auto* reply = new ChatReply(parent ? parent : this);
    const ModelConfig profile = config();

    // Fails later rather than here, so the caller has the reply in hand and can connect to it
    // before the failure is reported.
    if (profile.baseUrl.trimmed().isEmpty() || profile.model.trimmed().isEmpty()) {
        reply->failLater(QStringLiteral("Missing baseUrl or model."));
        return reply;
    }

    // The Messages stream carries tool calls as well, so offering tools keeps it on.
    const bool streamed = profile.stream;
    // The trimmed key goes both into the header and into the setup, so the two hold the same text.
    const QString apiKey = profile.apiKey.trimmed();

    QNetworkRequest request(AnthropicProtocol::requestUrl(profile.baseUrl));
    for (const auto& header : AnthropicProtocol::requestHeaders(apiKey))
        request.setRawHeader(header.first, header.second);
    // Qt 6 would follow a redirect to any host by itself, key included.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    ChatTransfer::Setup setup;
    setup.manager = d->connections.manager();
    setup.request = request;
    setup.payload =
        QJsonDocument(AnthropicProtocol::requestBody(profile, messages, tools, streamed))
            .toJson(QJsonDocument::Compact);
    setup.apiKey = apiKey;
    setup.timeoutMs = profile.timeoutMs;
    setup.maxRetries = profile.maxRetries;
    setup.streamed = streamed;
    setup.protocol = &ChatTransferProtocol::anthropic();

    d->connections.track(new ChatTransfer(reply, setup, this));
    return reply;
}

ModelListJob* AnthropicModel::listModels(QObject* parent)
{
    auto* job = new ModelListJob(parent ? parent : this);
    const ModelConfig profile = config();
    if (profile.baseUrl.trimmed().isEmpty()) {
        job->failLater(QStringLiteral("Missing baseUrl."));
        return job;
    }
    const QString apiKey = profile.apiKey.trimmed();
    // <baseUrl>/v1/models, with the same reading of the base as the messages URL.
    QUrl url = AnthropicProtocol::requestUrl(profile.baseUrl);
    QString path = url.path();
    // Dropping the 8 letters of "messages" turns /v1/messages into /v1/, to which "models" is
    // added. This relies on requestUrl() ending the path in that word.
    path.chop(int(qstrlen("messages")));
    url.setPath(path + QStringLiteral("models"));
    url.setQuery(QStringLiteral("limit=1000"));

    ModelListTransfer::Setup setup;
    setup.manager = d->connections.manager();
    setup.url = url;
    for (const auto& header : AnthropicProtocol::requestHeaders(apiKey))
        setup.headers.append(header);
    setup.apiKey = apiKey;
    setup.timeoutMs = profile.timeoutMs;
    // {"data": [{"id", "display_name", ...}], "has_more", "first_id", "last_id"}; the next
    // page starts after the last id of this one.
    setup.readPage = [](const QJsonObject& page, const QUrl& current, QStringList* ids,
                        QUrl* next) {
        const QJsonValue data = page.value(QLatin1String("data"));
        // An empty array is a valid page without models; a missing or differently typed "data"
        // means the answer is no model list.
        if (!data.isArray())
            return false;
        for (const QJsonValue& entry : data.toArray()) {
            const QString id = entry.toObject().value(QLatin1String("id")).toString();
            if (!id.isEmpty())
                ids->append(id);
        }
        const QString lastId = page.value(QLatin1String("last_id")).toString();
        if (page.value(QLatin1String("has_more")).toBool() && !lastId.isEmpty()) {
            QUrl following = current;
            QUrlQuery query(following);
            // The current URL already carries a cursor from the second page on. Without the
            // removal the third request would hold two; with it limit=1000&after_id=a becomes
            // limit=1000&after_id=b.
            query.removeAllQueryItems(QStringLiteral("after_id"));
            query.addQueryItem(QStringLiteral("after_id"), lastId);
            following.setQuery(query);
            *next = following;
        }
        return true;
    };
    d->connections.track(new ModelListTransfer(job, setup, this));
    return job;
}

} // namespace HalvernQtLib::QtAgent
