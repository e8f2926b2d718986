#include "ChatModel.h"

#include "network/OpenAIProtocol_p.h"

namespace HalvernQtLib::QtAgent {

class ChatReply::Private
{
public:
    QString text;
    QJsonObject response;
    QVector<ToolCall> toolCalls;
    QString finishReason;
    QString reasoning;
    QJsonObject usage;
};

ChatReply::ChatReply(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

ChatReply::~ChatReply() = default;

QString ChatReply::text() const
{
    return d->text;
}

QJsonObject ChatReply::response() const
{
    return d->response;
}

QVector<ToolCall> ChatReply::toolCalls() const
{
    return d->toolCalls;
}

QString ChatReply::finishReason() const
{
    return d->finishReason;
}

QString ChatReply::reasoning() const
{
    return d->reasoning;
}

QJsonObject ChatReply::usage() const
{
    return d->usage;
}

void ChatReply::appendDelta(const QString& delta)
{
    if (isFinished())
        return;
    d->text += delta;
    emit deltaReceived(delta);
}

void ChatReply::appendReasoning(const QString& delta)
{
    if (isFinished())
        return;
    d->reasoning += delta;
    emit reasoningDelta(delta);
}

void ChatReply::setResponse(const QJsonObject& response)
{
    d->response = response;
    const OpenAIProtocol::Answer answer = OpenAIProtocol::decodeCompletion(response);
    d->toolCalls = answer.toolCalls;
    d->finishReason = answer.finishReason;
    if (!answer.usage.isEmpty())
        d->usage = answer.usage;
    emit responseReceived(response);
}

void ChatReply::setUsage(const QJsonObject& usage)
{
    d->usage = usage;
}

void ChatReply::setToolCalls(const QVector<ToolCall>& toolCalls)
{
    d->toolCalls = toolCalls;
}

void ChatReply::setFinishReason(const QString& finishReason)
{
    d->finishReason = finishReason;
}

void ChatReply::finish(const QString& text)
{
    if (isFinished())
        return;
    d->text = text;
    finishJob([this, text] { emit finished(text); });
}

void ChatReply::fail(const QString& error)
{
    failJob(error, [this, error] { emit failed(error); });
}

void ChatReply::finishLater(const QString& text)
{
    finishJobLater([this, text] {
        d->text = text;
        emit finished(text);
    });
}

void ChatReply::failLater(const QString& error)
{
    failJobLater(error, [this, error] { emit failed(error); });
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
