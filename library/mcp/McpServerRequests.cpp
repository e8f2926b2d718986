/*
 * Answers the requests an MCP server sends to this client. answer() dispatches on the method: ping
 * and the roots list are answered on the spot, while elicitation and sampling get a callback from
 * responder() and are kept in unanswered until the host decides. That callback removes the entry,
 * checks that the transport is still the one the request came by, and sends a result or an error.
 * endAll() and withdraw() empty the same table when requests end before the host has decided.
 */
#include "McpServerRequests_p.h"

#include "McpClient_p.h"
#include "McpContent_p.h"

#include <QtAgent/ChatModel.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>

#include <memory>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int invalidParams = -32602;
constexpr int internalError = -32603;
// What MCP hosts answer a sampling request the user refused with.
constexpr int userRejected = -1;

// Builds the error object alone. responder() recognizes it by its "code" member and puts it under
// "error" instead of "result".
QJsonObject rpcError(int code, const QString& text)
{
    return QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), text}};
}

// A request id of the server, string or number, as a key.
QString requestKey(const QJsonValue& id)
{
    // The array is needed because QJsonDocument holds an array or an object, not a bare value. It
    // also keeps the types apart: the number 7 gives [7], the string "7" gives ["7"].
    return QString::fromUtf8(QJsonDocument(QJsonArray{id}).toJson(QJsonDocument::Compact));
}

} // namespace

McpServerRequests::McpServerRequests(McpClientPrivate& d)
    : d(d)
{}

// elicit() and sample() run inside the condition chain: when they return false, the request falls
// through to "Method not found".
void McpServerRequests::answer(const QJsonObject& request)
{
    QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                       {QStringLiteral("id"), request.value(QLatin1String("id"))}};
    const QString method = request.value(QLatin1String("method")).toString();
    if (method == QLatin1String("ping")) {
        answer.insert(QStringLiteral("result"), QJsonObject());
    } else if (method == QLatin1String("roots/list") && d.rootsSet) {
        // An empty list is still answered, with an empty array; the method counts as not found
        // while rootsSet is false.
        QJsonArray listed;
        for (const QUrl& root : std::as_const(d.roots))
            listed.append(QJsonObject{{QStringLiteral("uri"), root.toString(QUrl::FullyEncoded)}});
        answer.insert(QStringLiteral("result"), QJsonObject{{QStringLiteral("roots"), listed}});
    } else if (method == QLatin1String("elicitation/create") &&
               elicit(request, responder(request.value(QLatin1String("id"))))) {
        return; // answered by the host, later
    } else if (method == QLatin1String("sampling/createMessage") &&
               sample(request, responder(request.value(QLatin1String("id"))))) {
        return;
    } else {
        // What this client does not offer now.
        answer.insert(QStringLiteral("error"),
                      QJsonObject{{QStringLiteral("code"), McpClientPrivate::methodNotFound},
                                  {QStringLiteral("message"), QStringLiteral("Method not found")}});
    }
    if (d.transport)
        d.transport->send(answer);
}

// Remembers the transport of this moment, so that a decision made after a reconnect is not sent to
// a connection that never asked. The returned function uses this object, which has to be alive
// when it runs.
std::function<void(const QJsonObject&)> McpServerRequests::responder(const QJsonValue& id)
{
    const QPointer<McpTransport> via = d.transport;
    const QString key = requestKey(id);
    return [this, via, id, key](const QJsonObject& outcome) {
        // Done before the transport check, so the entry goes even when the answer can no longer be
        // sent.
        unanswered.remove(key);
        // An answer for a connection that has ended goes nowhere.
        if (!via || via != d.transport)
            return;
        QJsonObject answer{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                           {QStringLiteral("id"), id}};
        // The shape decides: an outcome with a "code" member, as rpcError() builds it, is an
        // error, and anything else is a result. A result must therefore not carry "code" at its
        // top level.
        if (outcome.contains(QLatin1String("code")))
            answer.insert(QStringLiteral("error"), outcome);
        else
            answer.insert(QStringLiteral("result"), outcome);
        d.transport->send(answer);
    };
}

// Returns false when nobody listens for elicitations. A request that is refused for its content
// returns true, because send has already answered it.
bool McpServerRequests::elicit(const QJsonObject& request,
                               const std::function<void(const QJsonObject&)>& send)
{
    if (!d.isSignalConnected(QMetaMethod::fromSignal(&McpClient::elicitationRequested)))
        return false;
    QJsonObject params = request.value(QLatin1String("params")).toObject();
    // Replaced before the elicitation is built from params, so the host gets the redacted message.
    // A missing message becomes an empty one.
    params.insert(QStringLiteral("message"),
                  d.redactor.redact(params.value(QLatin1String("message")).toString()));
    const QString mode = params.value(QLatin1String("mode")).toString(QStringLiteral("form"));
    QString refused;
    if (mode == QLatin1String("url")) {
        const QUrl url(params.value(QLatin1String("url")).toString(), QUrl::StrictMode);
        // Only a page the user's browser can show; never a local file or a custom scheme.
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
            refused = QStringLiteral("The URL to visit is not an http or https URL.");
    } else if (mode == QLatin1String("form")) {
        // An empty text lets the form through; any other text becomes the error message sent to
        // the server.
        refused =
            McpElicitation::unsupported(params.value(QLatin1String("requestedSchema")).toObject());
    } else {
        refused = QStringLiteral("Unknown elicitation mode.");
    }
    if (!refused.isEmpty()) {
        send(rpcError(invalidParams, refused));
        return true;
    }
    auto* elicitation = d.createElicitation(params, send);
    // Entered before the signal, because a directly connected slot may answer at once and
    // responder() then has to find the entry to remove it.
    unanswered.insert(requestKey(request.value(QLatin1String("id"))), elicitation);
    emit d.q->elicitationRequested(elicitation);
    return true;
}

// Prepares the request and leaves the model alone until the host approves. As in elicit(), false
// means not offered and true means answered now or later.
bool McpServerRequests::sample(const QJsonObject& request,
                               const std::function<void(const QJsonObject&)>& send)
{
    if (!d.samplingModel)
        return false;
    const QJsonObject params = request.value(QLatin1String("params")).toObject();
    if (!params.value(QLatin1String("messages")).isArray()) {
        send(rpcError(invalidParams, QStringLiteral("The request holds no messages.")));
        return true;
    }
    const QString key = requestKey(request.value(QLatin1String("id")));
    // Starts out empty because each side needs the other: the request takes a callback when it is
    // created, and the callback needs a pointer to the request. It is filled before
    // samplingRequested is emitted, so it is ready when a slot answers.
    auto decision = std::make_shared<std::function<void(bool)>>();
    auto* sampling = d.createSamplingRequest(params, McpContent::promptMessages(params, d.redactor),
                                             [decision](bool approved) { (*decision)(approved); });
    const QPointer<McpSamplingRequest> guard(sampling);
    const QPointer<McpClient> client(d.q);
    *decision = [this, client, guard, send](bool approved) {
        if (!client || !guard)
            return;
        // The common exit for every outcome. Deletion is deferred so that the request outlives the
        // code delivering the outcome.
        const auto done = [guard, send](const QJsonObject& outcome) {
            send(outcome);
            if (guard)
                guard->deleteLater();
        };
        if (!approved) {
            done(rpcError(userRejected, QStringLiteral("The user declined the request.")));
            return;
        }
        // Read again here, since the model may have gone between the request and the approval.
        ChatModel* model = d.samplingModel;
        if (!model) {
            done(rpcError(internalError, QStringLiteral("No model is available.")));
            return;
        }
        QVector<ChatMessage> messages;
        if (!guard->systemPrompt().isEmpty()) {
            ChatMessage system;
            system.role = QStringLiteral("system");
            system.content = d.redactor.redact(guard->systemPrompt());
            messages.append(system);
        }
        messages += guard->messages();
        // The server's bound on the answer, for this reply only: a running reply keeps the
        // config it started with.
        const ModelConfig saved = model->config();
        // When the server asks for 500 tokens, chat() starts with 500 and the saved value is back
        // right after it. A maxTokens of 0 leaves the configured value in place.
        ModelConfig bounded = saved;
        if (guard->maxTokens() > 0)
            bounded.maxTokens = guard->maxTokens();
        model->setConfig(bounded);
        ChatReply* reply = model->chat(messages, {}, guard);
        model->setConfig(saved);
        const QString modelName = saved.model.isEmpty() ? saved.provider : saved.model;
        QObject::connect(
            reply, &ChatReply::finished, guard, [reply, done, modelName](const QString& text) {
                // "length" becomes maxTokens, an empty reason or "stop" becomes endTurn, and other
                // reasons pass through as they are.
                const QString reason = reply->finishReason();
                QString stopReason = QStringLiteral("endTurn");
                if (reason == QLatin1String("length"))
                    stopReason = QStringLiteral("maxTokens");
                else if (!reason.isEmpty() && reason != QLatin1String("stop"))
                    stopReason = reason;
                done(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                 {QStringLiteral("content"),
                                  QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                              {QStringLiteral("text"), text}}},
                                 {QStringLiteral("model"), modelName},
                                 {QStringLiteral("stopReason"), stopReason}});
            });
        QObject::connect(reply, &ChatReply::failed, guard,
                         [done](const QString& error) { done(rpcError(internalError, error)); });
    };
    unanswered.insert(key, sampling);
    // A slot may answer or delete the request during this emit, which is why guard is tested
    // afterwards instead of using sampling.
    emit d.q->samplingRequested(sampling);
    // Nobody to approve it: a server does not get the model unseen.
    if (guard && !d.isSignalConnected(QMetaMethod::fromSignal(&McpClient::samplingRequested)))
        guard->deny();
    return true;
}

// Empties the table before touching the requests, because cancel() and deny() can lead back into
// responder(), which removes entries from it. Entries whose object is already gone fail both casts
// and are skipped.
void McpServerRequests::endAll(bool answer)
{
    const QList<QPointer<QObject>> open = unanswered.values();
    unanswered.clear();
    for (const QPointer<QObject>& request : open) {
        if (auto* elicitation = qobject_cast<McpElicitation*>(request.data())) {
            if (answer)
                elicitation->cancel();
            else
                d.withdraw(elicitation);
            delete elicitation;
        } else if (auto* sampling = qobject_cast<McpSamplingRequest*>(request.data())) {
            // An approved request may still be waiting for the model, so it is not denied on top.
            // Deleting it cuts the connections to the reply, whose context it is, and no late
            // answer follows.
            if (answer && !sampling->isAnswered())
                sampling->deny();
            d.withdraw(sampling);
            delete sampling;
        }
    }
}

// An id that is not in the table yields a null pointer and nothing happens. No answer is sent,
// since the server no longer waits for one.
void McpServerRequests::withdraw(const QJsonValue& id)
{
    const QPointer<QObject> request = unanswered.take(requestKey(id));
    if (auto* elicitation = qobject_cast<McpElicitation*>(request.data()))
        d.withdraw(elicitation);
    else if (auto* sampling = qobject_cast<McpSamplingRequest*>(request.data()))
        d.withdraw(sampling);
}

} // namespace HalvernQtLib::QtAgent
