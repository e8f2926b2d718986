/*
 * Carries a server's sampling request to the host and its decision back through the decide
 * callback. approve() and deny() share one path: the first call marks the request answered, emits
 * answered() and runs decide once; later calls do nothing. withdraw() ends the request without
 * either.
 */
#include "McpSamplingRequest.h"

namespace HalvernQtLib::QtAgent {

class McpSamplingRequest::Private
{
public:
    QJsonObject params;
    QVector<ChatMessage> messages;
    std::function<void(bool)> decide;
    bool answered = false;
};

McpSamplingRequest::McpSamplingRequest(const QJsonObject& params,
                                       const QVector<ChatMessage>& messages,
                                       std::function<void(bool)> decide, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->params = params;
    d->messages = messages;
    d->decide = std::move(decide);
}

McpSamplingRequest::~McpSamplingRequest() = default;

QVector<ChatMessage> McpSamplingRequest::messages() const
{
    return d->messages;
}

QString McpSamplingRequest::systemPrompt() const
{
    return d->params.value(QLatin1String("systemPrompt")).toString();
}

int McpSamplingRequest::maxTokens() const
{
    // Reads as 0 when the server sent no number.
    return d->params.value(QLatin1String("maxTokens")).toInt();
}

QJsonObject McpSamplingRequest::params() const
{
    return d->params;
}

bool McpSamplingRequest::isAnswered() const
{
    return d->answered;
}

void McpSamplingRequest::approve()
{
    if (d->answered)
        return;
    d->answered = true;
    // Moved to a local before the signal, so nothing of the request is touched after answered()
    // returns, whatever its slots do.
    const auto decide = std::move(d->decide);
    d->decide = nullptr;
    emit answered(true);
    // The client deletes the request once the model's answer went back.
    if (decide)
        decide(true);
}

void McpSamplingRequest::deny()
{
    if (d->answered)
        return;
    d->answered = true;
    const auto decide = std::move(d->decide);
    d->decide = nullptr;
    emit answered(false);
    if (decide)
        decide(false);
}

void McpSamplingRequest::withdraw()
{
    // Marks the request as answered, so a later approve() or deny() before the deletion has no
    // effect.
    d->answered = true;
    d->decide = nullptr;
    deleteLater();
}

} // namespace HalvernQtLib::QtAgent
