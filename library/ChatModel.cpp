/*
 * Carries one model answer from its producer to its listeners and keeps the settings used for
 * requests. A producer appends deltas, may set the whole response, and then finishes or fails;
 * after cancel() these calls do nothing, except setResponse().
 */
#include "ChatModel.h"

namespace HalvernQtLib::QtAgent {

ChatReply::ChatReply(QObject* parent)
    : QObject(parent)
{}

ChatReply::~ChatReply() = default;

QString ChatReply::text() const
{
    return m_text;
}

QJsonObject ChatReply::response() const
{
    return m_response;
}

bool ChatReply::isCanceled() const
{
    return m_canceled;
}

void ChatReply::appendDelta(const QString& delta)
{
    if (m_canceled)
        return;
    m_text += delta;
    emit deltaReceived(delta);
}

void ChatReply::setResponse(const QJsonObject& response)
{
    m_response = response;
    emit responseReceived(response);
}

void ChatReply::finish(const QString& text)
{
    if (m_canceled)
        return;
    m_text = text;
    emit finished(text);
}

void ChatReply::fail(const QString& error)
{
    if (m_canceled)
        return;
    emit failed(error);
}

void ChatReply::cancel()
{
    if (m_canceled)
        return;
    // Set before the signal, so a producer that reacts to canceled can no longer emit text,
    // finished or failed.
    m_canceled = true;
    emit canceled();
}

ChatModel::ChatModel(QObject* parent)
    : QObject(parent)
{}

ChatModel::~ChatModel() = default;

ModelConfig ChatModel::config() const
{
    return m_config;
}

void ChatModel::setConfig(const ModelConfig& config)
{
    m_config = config;
}

} // namespace HalvernQtLib::QtAgent
