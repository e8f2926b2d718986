/*
 * Holds the state of one chat answer and turns producer calls into signals, leaving the end of the
 * reply to AgentJob. The answer arrives either as a JSON object, which is decoded into typed
 * fields, or as the fields alone, from which the object is built when needed. Text pieces and
 * outcomes are dropped once the reply has ended, while the setters still store. ChatModel itself
 * only keeps the profile.
 */
#include "ChatModel.h"

#include "network/OpenAIProtocol_p.h"

#include <QMetaMethod>

namespace HalvernQtLib::QtAgent {

class ChatReply::Private
{
public:
    // The chat-completion object, built from the typed fields on first read when the
    // producer handed those instead (a streamed answer has no object of its own).
    const QJsonObject& builtResponse()
    {
        // An empty object means not built yet, or dropped by fieldsChanged(); a built one is
        // reused on later reads.
        if (responseFromFields && response.isEmpty()) {
            OpenAIProtocol::Answer answer;
            answer.text = text;
            answer.reasoning = reasoning;
            answer.toolCalls = toolCalls;
            answer.finishReason = finishReason;
            answer.usage = usage;
            response = OpenAIProtocol::completionJson(answer);
        }
        return response;
    }
    // A field the built object was made from changed.
    void fieldsChanged()
    {
        // An object the producer supplied is left as it was received; only a built one is thrown
        // away.
        if (responseFromFields)
            response = QJsonObject();
    }

    QString text;
    QJsonObject response;
    bool responseFromFields = false;
    QVector<ToolCall> toolCalls;
    QString finishReason;
    QString reasoning;
    QJsonObject usage;
    QJsonArray providerBlocks;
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
    return d->builtResponse();
}

QString ChatReply::responseContent() const
{
    // An empty text becomes a null string here.
    if (d->responseFromFields)
        return d->text.isEmpty() ? QString() : d->text;
    return OpenAIProtocol::messageContent(d->response);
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

QJsonArray ChatReply::providerBlocks() const
{
    return d->providerBlocks;
}

void ChatReply::setProviderBlocks(const QJsonArray& blocks)
{
    d->providerBlocks = blocks;
}

void ChatReply::appendDelta(const QString& delta)
{
    if (isFinished())
        return;
    d->text += delta;
    d->fieldsChanged();
    emit deltaReceived(delta);
}

void ChatReply::appendReasoning(const QString& delta)
{
    if (isFinished())
        return;
    d->reasoning += delta;
    d->fieldsChanged();
    emit reasoningDelta(delta);
}

void ChatReply::setResponse(const QJsonObject& response)
{
    d->response = response;
    // From here on response() returns the given object itself, and later setters no longer show up
    // in it.
    d->responseFromFields = false;
    const OpenAIProtocol::Answer answer = OpenAIProtocol::decodeCompletion(response);
    d->toolCalls = answer.toolCalls;
    d->finishReason = answer.finishReason;
    // An object without usage keeps what setUsage() stored before; tool calls and finish reason
    // are replaced even by empty values.
    if (!answer.usage.isEmpty())
        d->usage = answer.usage;
    emit responseReceived(response);
}

void ChatReply::setAnswer(const QVector<ToolCall>& toolCalls, const QString& finishReason,
                          const QJsonObject& usage, const QJsonObject& response)
{
    d->toolCalls = toolCalls;
    d->finishReason = finishReason;
    d->usage = usage;
    d->response = response;
    // An empty object switches to building from the fields, so a piece appended later still gets
    // into response().
    d->responseFromFields = response.isEmpty();
    // Building the object costs a copy of every tool call's arguments; only a listener or a
    // later response() asks for it.
    if (!d->responseFromFields ||
        isSignalConnected(QMetaMethod::fromSignal(&ChatReply::responseReceived)))
        emit responseReceived(d->builtResponse());
}

void ChatReply::setUsage(const QJsonObject& usage)
{
    d->usage = usage;
    d->fieldsChanged();
}

void ChatReply::setToolCalls(const QVector<ToolCall>& toolCalls)
{
    d->toolCalls = toolCalls;
    d->fieldsChanged();
}

void ChatReply::setFinishReason(const QString& finishReason)
{
    d->finishReason = finishReason;
    d->fieldsChanged();
}

void ChatReply::finish(const QString& text)
{
    // finishJob() makes the same check, but only after the text is stored; without this one a late
    // finish() would overwrite the pieces a canceled reply had received.
    if (isFinished())
        return;
    d->text = text;
    finishJob([this, text] { emit finished(text); });
}

void ChatReply::fail(const QString& error)
{
    // Nothing is stored before failJob(), so its own check for an ended reply is enough.
    failJob(error, [this, error] { emit failed(error); });
}

void ChatReply::finishLater(const QString& text)
{
    // The text is stored inside the emission, which is skipped if the reply has ended by then:
    // text() stays unchanged until the next pass, and a cancel in between leaves it alone.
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
