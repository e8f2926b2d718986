// Shows a stored conversation of 2,000 messages with AgentChatPanel::setTranscript() and
// compares it with the floor of inserting the same text into a bare QTextDocument. Both are
// timed until their document is laid out to the end. Ratios only; no pass/fail.

#include <QtAgent/AgentChatPanel.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int messageCount = 2000;
constexpr int rounds = 7;

// A conversation as the demo keeps it: questions of a line, answers of a few paragraphs in
// Markdown with a list, now and then a code block or a table, every tenth answer with its
// reasoning; Chinese mixed in. Fixed, so every run shows the same text.
QVector<ChatMessage> makeConversation()
{
    QVector<ChatMessage> messages;
    for (int i = 0; messages.size() < messageCount; ++i) {
        const QString n = QString::number(i);
        ChatMessage question;
        question.role = QStringLiteral("user");
        question.content = QStringLiteral("第 %1 个问题：pump-%1 的压力为什么在 4.2 bar 左右波动？"
                                          "Please also check valve-%1.")
                               .arg(n);
        messages << question;

        ChatMessage answer;
        answer.role = QStringLiteral("assistant");
        QString text = QStringLiteral("## 分析 %1\n\n**pump-%1** 的读数在正常范围内，温度 61 °C，"
                                      "vibration *low*; the valve needs a look, see `valve-%1`."
                                      "\n\n- 压力 4.2 bar\n- 温度稳定\n- alarm cleared\n\n"
                                      "建议在下一次巡检时复查阀门的密封情况，并记录读数。")
                           .arg(n);
        if (i % 5 == 0)
            text += QStringLiteral("\n\n```cpp\nconst double pressure = readPressure(%1);\n"
                                   "if (pressure > 4.5)\n    raiseAlarm();\n```\n")
                        .arg(n);
        if (i % 7 == 0)
            text += QStringLiteral("\n\n| device | state |\n|---|---|\n| pump-%1 | ok |\n"
                                   "| valve-%1 | check |\n")
                        .arg(n);
        answer.content = text;
        if (i % 10 == 0)
            answer.reasoningContent =
                QStringLiteral("先看压力曲线，再对比温度和振动，最后判断阀门。");
        messages << answer;
    }
    return messages;
}

// What the panel shows, as plain text: the labels and the sources, one message after another.
QString plainText(const QVector<ChatMessage>& messages)
{
    QString text;
    for (const ChatMessage& message : messages) {
        if (!message.reasoningContent.isEmpty())
            text += QStringLiteral("思考\n") + message.reasoningContent + QLatin1Char('\n');
        text += (message.role == QLatin1String("user") ? QStringLiteral("用户\n")
                                                       : QStringLiteral("智能体\n")) +
                message.content + QLatin1Char('\n');
    }
    return text;
}

// Laid out to the end, as the view needs it to show the last message.
void layOut(QTextDocument* document)
{
    document->documentLayout()->blockBoundingRect(document->lastBlock());
}

double floorRun(const QString& text, qreal width)
{
    QElapsedTimer timer;
    timer.start();
    QTextDocument document;
    QTextCursor cursor(&document);
    cursor.insertText(text);
    document.setTextWidth(width);
    layOut(&document);
    return timer.nsecsElapsed() / 1e6;
}

double panelRun(const QVector<ChatMessage>& messages, bool markdown,
                AgentChatPanel::MessageActions actions, qreal* width)
{
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    panel.setMessageActions(actions);
    panel.resize(900, 700);
    panel.show();
    QCoreApplication::processEvents();
    auto* history = panel.findChild<QTextBrowser*>();
    *width = history->viewport()->width();

    QElapsedTimer timer;
    timer.start();
    panel.setTranscript(messages);
    layOut(history->document());
    QCoreApplication::processEvents();
    const double ms = timer.nsecsElapsed() / 1e6;
    // The view ended at the end: the layout above was the one it needed.
    if (history->verticalScrollBar()->value() != history->verticalScrollBar()->maximum())
        std::printf("warning: the transcript does not show its end\n");
    return ms;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    const QVector<ChatMessage> messages = makeConversation();
    const QString text = plainText(messages);
    std::printf("%d messages, %d characters shown; best of %d alternating rounds\n",
                int(messages.size()), int(text.size()), rounds);

    struct Contender
    {
        const char* name;
        bool markdown;
        AgentChatPanel::MessageActions actions;
        double best = 1e300;
    };
    QVector<Contender> panels = {
        {"setTranscript, plain text", false, AgentChatPanel::NoMessageActions},
        {"setTranscript, Markdown", true, AgentChatPanel::NoMessageActions},
        {"setTranscript, Markdown + every message action", true, AgentChatPanel::AllMessageActions},
    };
    double floor = 1e300;
    qreal width = 800;
    // Warm font and glyph caches so the first contender is not charged for them.
    panelRun(messages.mid(0, 200), true, AgentChatPanel::AllMessageActions, &width);
    for (int round = 0; round < rounds; ++round) {
        for (Contender& contender : panels)
            contender.best = std::min(
                contender.best, panelRun(messages, contender.markdown, contender.actions, &width));
        floor = std::min(floor, floorRun(text, width));
    }

    std::printf("%-48s %8.1f ms\n", "floor: QTextDocument insertText + layout", floor);
    for (const Contender& contender : panels)
        std::printf("%-48s %8.1f ms  %5.1fx the floor\n", contender.name, contender.best,
                    contender.best / floor);
    return 0;
}
