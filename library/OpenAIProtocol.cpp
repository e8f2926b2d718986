/*
 * Translates between chat-completions JSON and the library's tool calls and answers. Decoding goes
 * from the first choice to its message and its tool calls; toolCallsToJson() builds the reverse
 * form. The functions share no state and report no errors: a missing or wrongly typed field
 * becomes an empty value, which the caller has to interpret.
 */
#include "OpenAIProtocol_p.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace HalvernQtLib::QtAgent::OpenAIProtocol {

namespace {

// QJsonArray::at() yields an undefined value for an index out of range, so an absent or empty
// choices array ends as an empty object.
QJsonObject firstChoice(const QJsonObject& object)
{
    return object.value(QLatin1String("choices")).toArray().at(0).toObject();
}

} // namespace

QVector<ToolCall> toolCallsFromJson(const QJsonArray& calls)
{
    QVector<ToolCall> parsed;
    parsed.reserve(calls.size());
    for (const QJsonValue& value : calls) {
        const QJsonObject call = value.toObject();
        const QJsonObject function = call.value(QLatin1String("function")).toObject();
        ToolCall toolCall;
        toolCall.id = call.value(QLatin1String("id")).toString();
        toolCall.name = function.value(QLatin1String("name")).toString();
        const QJsonValue arguments = function.value(QLatin1String("arguments"));
        // Some local servers send the arguments as an object instead of its text.
        toolCall.argumentsText =
            arguments.isObject()
                ? QString::fromUtf8(
                      QJsonDocument(arguments.toObject()).toJson(QJsonDocument::Compact))
                : arguments.toString();
        // Text that is no JSON object, such as [1] or a cut-off {, leaves arguments empty;
        // argumentsText keeps it, so AgentExecutor can parse it again and report why.
        toolCall.arguments = QJsonDocument::fromJson(toolCall.argumentsText.toUtf8()).object();
        parsed.append(toolCall);
    }
    return parsed;
}

QJsonArray toolCallsToJson(const QVector<ToolCall>& calls)
{
    QJsonArray array;
    for (const ToolCall& call : calls) {
        QJsonObject function;
        function.insert(QLatin1String("name"), call.name);
        // The argument text goes back as it is held, not rebuilt from the parsed object.
        function.insert(QLatin1String("arguments"), call.argumentsText);
        QJsonObject object;
        object.insert(QLatin1String("id"), call.id);
        object.insert(QLatin1String("type"), QStringLiteral("function"));
        object.insert(QLatin1String("function"), function);
        array.append(object);
    }
    return array;
}

Answer decodeCompletion(const QJsonObject& completion)
{
    const QJsonObject choice = firstChoice(completion);
    const QJsonObject message = choice.value(QLatin1String("message")).toObject();
    Answer answer;
    answer.text = message.value(QLatin1String("content")).toString();
    answer.toolCalls = toolCallsFromJson(message.value(QLatin1String("tool_calls")).toArray());
    answer.finishReason = choice.value(QLatin1String("finish_reason")).toString();
    return answer;
}

} // namespace HalvernQtLib::QtAgent::OpenAIProtocol
