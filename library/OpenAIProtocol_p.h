#pragma once

#include <QtAgent/ChatTypes.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

// The OpenAI chat-completions wire format: what a request carries and what its answers mean.
// Kept apart from the transfer so that the reply, the model and the fuzzer share one reading.
namespace HalvernQtLib::QtAgent::OpenAIProtocol {

// What one whole completion, or one streamed chunk, says.
struct Answer
{
    QString text;
    QVector<ToolCall> toolCalls;
    QString finishReason;
};

// The tool calls of "tool_calls" as sent; the arguments are parsed when they are a JSON object.
QTAGENT_CORE_EXPORT QVector<ToolCall> toolCallsFromJson(const QJsonArray& calls);
// The tool calls in the form the service expects them back in an assistant message.
QTAGENT_CORE_EXPORT QJsonArray toolCallsToJson(const QVector<ToolCall>& calls);
// choices[0] of a whole completion: message content, tool calls and finish reason.
QTAGENT_CORE_EXPORT Answer decodeCompletion(const QJsonObject& completion);

} // namespace HalvernQtLib::QtAgent::OpenAIProtocol
