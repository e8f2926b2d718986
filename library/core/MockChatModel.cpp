/*
 * Plays the part of a chat model offline, deciding from the messages and the offered tools alone.
 * chat() looks only at the turn under way: tool results there are summarised, a device keyword
 * leads to tool calls, and otherwise a fixed text is streamed. A turn with tools therefore takes
 * two calls, the first asking for them and the second, with the results appended, reporting them.
 * Text goes out piece by piece through a chain of single-shot timers.
 */
#include "MockChatModel.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int StreamIntervalMs = 45;

// Where the turn under way starts: its user message, or the start without one. A conversation
// kept across turns holds earlier turns' tool results, which are not this turn's.
int turnStart(const QVector<ChatMessage>& messages)
{
    // For the roles system, user, assistant, tool, user this gives 4, so hasToolMessage() does not
    // see the older tool result at 3.
    for (int i = int(messages.size()) - 1; i >= 0; --i) {
        if (messages.at(i).role == QLatin1String("user"))
            return i;
    }
    return 0;
}

QString latestUserText(const QVector<ChatMessage>& messages)
{
    const int start = turnStart(messages);
    // turnStart() also returns 0 when there is no user message, so the index is checked for an
    // empty list and the role for a leading system message.
    return start < messages.size() && messages.at(start).role == QLatin1String("user")
               ? messages.at(start).content
               : QString();
}

bool hasToolMessage(const QVector<ChatMessage>& messages)
{
    for (int i = turnStart(messages); i < messages.size(); ++i) {
        if (messages.at(i).role == QLatin1String("tool"))
            return true;
    }
    return false;
}

QString toolResultSummary(const QVector<ChatMessage>& messages)
{
    QStringList results;
    for (int i = turnStart(messages); i < messages.size(); ++i) {
        const ChatMessage& message = messages.at(i);
        if (message.role == QLatin1String("tool") && !message.content.isEmpty())
            results.append(QStringLiteral("%1: %2").arg(message.name, message.content));
    }
    return QStringLiteral("工具调用已完成，结果如下：\n- %1")
        .arg(results.join(QStringLiteral("\n- ")));
}

bool mentionsToolKeyword(const QString& lowerText)
{
    static const char* const keywords[] = {"abnormal", "device", "report", "export",
                                           "设备",     "异常",   "报告",   "导出"};
    for (const char* keyword : keywords) {
        // A plain substring test on text the caller has lowered, so the keywords must be lower
        // case; "Exported" matches through "export".
        if (lowerText.contains(QString::fromUtf8(keyword)))
            return true;
    }
    return false;
}

bool offers(const QVector<ToolSpec>& tools, const QString& name)
{
    for (const ToolSpec& toolSpec : tools) {
        if (toolSpec.name == name)
            return true;
    }
    return false;
}

QJsonArray deviceToolCalls(const QVector<ToolSpec>& tools)
{
    // The calls follow this fixed order, not the order of tools. An empty array tells chat() to
    // answer with a text instead.
    QJsonArray calls;
    if (offers(tools, QStringLiteral("find_abnormal_devices")))
        calls.append(toolCallJson(QStringLiteral("mock_find_abnormal_devices"),
                                  QStringLiteral("find_abnormal_devices"), QJsonObject()));
    if (offers(tools, QStringLiteral("generate_alarm_summary")))
        calls.append(toolCallJson(QStringLiteral("mock_generate_alarm_summary"),
                                  QStringLiteral("generate_alarm_summary"), QJsonObject()));
    if (offers(tools, QStringLiteral("export_report"))) {
        QJsonObject arguments;
        arguments.insert(QLatin1String("fileName"), QStringLiteral("corvane-demo-report.txt"));
        calls.append(toolCallJson(QStringLiteral("mock_export_report"),
                                  QStringLiteral("export_report"), arguments));
    }
    return calls;
}

// Each step is its own timer event with the reply as context: deleting the reply drops
// the rest of the stream, canceling it stops the stream at the next step.
void streamStep(ChatReply* reply, const QStringList& pieces, int index)
{
    if (reply->isCanceled())
        return;
    // With three pieces the deltas go out at about 0, 45 and 90 ms and finish() follows at about
    // 135 ms; an empty list finishes on the first step.
    if (index >= pieces.size()) {
        reply->finish(reply->text());
        return;
    }
    // A delta handler may delete the reply.
    const QPointer<ChatReply> alive(reply);
    reply->appendDelta(pieces.at(index));
    if (!alive)
        return;
    QTimer::singleShot(StreamIntervalMs, reply,
                       [reply, pieces, index] { streamStep(reply, pieces, index + 1); });
}

void streamText(ChatReply* reply, const QString& text)
{
    QStringList pieces;
    // Splits at spaces only, so line breaks stay inside a piece, and a run of several spaces
    // shrinks to the single one appended below.
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    pieces.reserve(parts.size());
    for (const QString& part : parts)
        pieces.append(part + QLatin1Char(' '));
    QTimer::singleShot(0, reply, [reply, pieces] { streamStep(reply, pieces, 0); });
}

} // namespace

MockChatModel::MockChatModel(QObject* parent)
    : ChatModel(parent)
{}

MockChatModel::~MockChatModel() = default;

ChatReply* MockChatModel::chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                               QObject* parent)
{
    auto* reply = new ChatReply(parent ? parent : this);

    // Has to come before the keyword test: the user text still holds its keyword when the results
    // arrive, and testing that first would request the same tools again without end.
    if (hasToolMessage(messages)) {
        streamText(reply, toolResultSummary(messages));
        return reply;
    }

    if (!tools.isEmpty() && mentionsToolKeyword(latestUserText(messages).toLower())) {
        const QJsonArray calls = deviceToolCalls(tools);
        if (calls.isEmpty()) {
            streamText(reply, QStringLiteral("当前没有可用的设备分析工具。"));
            return reply;
        }
        // Deferred so that the caller can connect to the returned reply first. With reply as the
        // context, the call is dropped if the reply is deleted before it runs.
        QTimer::singleShot(0, reply, [reply, calls] {
            const QPointer<ChatReply> alive(reply);
            reply->setResponse(
                chatCompletionJson(calls, QStringLiteral("我将调用工具完成设备分析。")));
            // A response handler may delete the reply.
            if (alive)
                reply->finish(QString());
        });
        return reply;
    }

    // Also reached when a keyword matches but no tools were offered.
    streamText(reply,
               QStringLiteral("Corvane 模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，"
                              "因此可以离线测试演示程序。"));
    return reply;
}

} // namespace HalvernQtLib::QtAgent
