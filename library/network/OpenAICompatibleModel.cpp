/*
 * Turns chat calls and model-list queries into network transfers. chat() and listModels() each
 * copy the current profile, check it, build a request with the key as bearer token, start a
 * transfer and return the reply or job without waiting for the answer. Both kinds of transfer are
 * tracked in the model's connections, which also supply the network manager. The destructor
 * abandons them there, so that no running work outlives the model.
 */
#include "OpenAICompatibleModel.h"

#include "ChatTransfer_p.h"
#include "ModelConnections_p.h"
#include "ModelListJob.h"
#include "ModelListTransfer_p.h"
#include "OpenAIProtocol_p.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace HalvernQtLib::QtAgent {

using namespace OpenAIProtocol;

class OpenAICompatibleModel::Private
{
public:
    ModelConnections connections;
};

OpenAICompatibleModel::OpenAICompatibleModel(QObject* parent)
    : ChatModel(parent)
    , d(std::make_unique<Private>())
{}

OpenAICompatibleModel::~OpenAICompatibleModel()
{
    // Done here because the transfers, and replies without another parent, are children of this
    // object and still exist now; QObject's destructor deletes them later.
    d->connections.abandonAll();
}

void OpenAICompatibleModel::setNetworkAccessManager(QNetworkAccessManager* manager)
{
    d->connections.setShared(manager);
}

QNetworkAccessManager* OpenAICompatibleModel::networkAccessManager() const
{
    return d->connections.manager();
}

ChatReply* OpenAICompatibleModel::chat(const QVector<ChatMessage>& messages,
                                       const QVector<ToolSpec>& tools, QObject* parent)
{
    auto* reply = new ChatReply(parent ? parent : this);
    const ModelConfig profile = config();

    // The failure is delivered later, so the caller can connect to the returned reply first.
    if (profile.baseUrl.trimmed().isEmpty() || profile.model.trimmed().isEmpty()) {
        reply->failLater(QStringLiteral("Missing baseUrl or model."));
        return reply;
    }

    // Unless the profile asks for streamed tool calls, offering tools turns streaming off, so
    // the calls come in one complete response.
    const bool streamed = profile.stream && (tools.isEmpty() || profile.streamToolCalls);
    // A key pasted with a blank around it would be sent, and redacted, with that blank.
    const QString apiKey = profile.apiKey.trimmed();

    QNetworkRequest request(requestUrl(profile.baseUrl));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Without a key the header is left out altogether, instead of sending a bearer token with
    // nothing in it.
    if (!apiKey.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Bearer ") + apiKey.toUtf8());
    // Qt 6 would follow a redirect to any host by itself, key included.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    ChatTransfer::Setup setup;
    setup.manager = d->connections.manager();
    setup.request = request;
    setup.payload = QJsonDocument(requestBody(profile, messages, tools, streamed))
                        .toJson(QJsonDocument::Compact);
    setup.apiKey = apiKey;
    setup.timeoutMs = profile.timeoutMs;
    setup.maxRetries = profile.maxRetries;
    setup.streamed = streamed;

    // The transfer is a child of the model even when the reply has another parent, so its life is
    // tied to the model.
    d->connections.track(new ChatTransfer(reply, setup, this));
    return reply;
}

ModelListJob* OpenAICompatibleModel::listModels(QObject* parent)
{
    auto* job = new ModelListJob(parent ? parent : this);
    const ModelConfig profile = config();
    QString base = profile.baseUrl.trimmed();
    // A base ending in "/v1/" gives "/v1/models", without a double slash. A base made only of
    // slashes ends up empty and fails as missing.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty()) {
        job->failLater(QStringLiteral("Missing baseUrl."));
        return job;
    }
    const QString apiKey = profile.apiKey.trimmed();
    ModelListTransfer::Setup setup;
    setup.manager = d->connections.manager();
    setup.url = QUrl(base + QStringLiteral("/models"), QUrl::TolerantMode);
    if (!apiKey.isEmpty())
        setup.headers.append(
            {QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + apiKey.toUtf8()});
    setup.apiKey = apiKey;
    setup.timeoutMs = profile.timeoutMs;
    // One page: {"object": "list", "data": [{"id": ...}, ...]}.
    setup.readPage = [](const QJsonObject& page, const QUrl&, QStringList* ids, QUrl*) {
        // Without a "data" array the page is refused and the job fails, while an empty array is a
        // valid list with no models.
        const QJsonValue data = page.value(QLatin1String("data"));
        if (!data.isArray())
            return false;
        for (const QJsonValue& entry : data.toArray()) {
            const QString id = entry.toObject().value(QLatin1String("id")).toString();
            if (!id.isEmpty())
                ids->append(id);
        }
        // The next URL is left empty, so the first page is also the last one.
        return true;
    };
    d->connections.track(new ModelListTransfer(job, setup, this));
    return job;
}

} // namespace HalvernQtLib::QtAgent
