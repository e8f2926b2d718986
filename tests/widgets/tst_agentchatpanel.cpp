#include <QtAgent/AgentChatPanel.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

using namespace HalvernQtLib::QtAgent;

namespace {

// The transcript as the user reads it: line breaks and paragraph ends both as line feeds.
QString transcript(AgentChatPanel& panel)
{
    auto* history = panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
    return history ? history->toPlainText() : QStringLiteral("<no history>");
}

QTextDocument* document(AgentChatPanel& panel)
{
    return panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"))->document();
}

} // namespace

class tst_AgentChatPanel : public QObject
{
    Q_OBJECT

private slots:
    void childrenCarryTheirNamesAndTexts();
    void newPanelIsIdle();
    void setBusySwapsSendAndStop();
    void sendEmitsTrimmedInput_data();
    void sendEmitsTrimmedInput();
    void stopEmitsOnlyStopRequested();
    void clearEmptiesTranscriptAndKeepsBusyState();
    void userTextIsShownLiterally();
    void percentSequencesInTextStayLiteral();
    void messagesHaveLabelAndColour_data();
    void messagesHaveLabelAndColour();
    void deltasWithoutBeginShareOneHeader();
    void beginTwiceAppendsOneHeader();
    void deltaAfterFinishStartsNewBlock();
    void unfinishedBlockContinuesNextTurn();
    void deltaIsPlainTextWithLineBreaks();
    void streamKeepsEndInView();
};

void tst_AgentChatPanel::childrenCarryTheirNamesAndTexts()
{
    AgentChatPanel panel;
    auto* history = panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
    auto* input = panel.findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
    auto* send = panel.findChild<QPushButton*>(QStringLiteral("agentChatSend"));
    auto* stop = panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"));
    auto* clear = panel.findChild<QPushButton*>(QStringLiteral("agentChatClear"));
    QVERIFY(history && input && send && stop && clear);
    QVERIFY(history->openExternalLinks());
    QCOMPARE(input->placeholderText(), QStringLiteral("请输入 Corvane 问题..."));
    QCOMPARE(input->minimumHeight(), 82);
    QCOMPARE(input->maximumHeight(), 82);
    QCOMPARE(send->text(), QStringLiteral("发送"));
    QCOMPARE(stop->text(), QStringLiteral("停止"));
    QCOMPARE(clear->text(), QStringLiteral("清空"));

    // Clear alone at the left edge, Send rightmost.
    panel.resize(600, 400);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QVERIFY(clear->x() < stop->x());
    QVERIFY(stop->x() < send->x());
    QVERIFY(stop->x() - clear->geometry().right() > send->x() - stop->geometry().right());
    QVERIFY(history->y() < input->y());
    QVERIFY(input->y() < send->y());
}

void tst_AgentChatPanel::newPanelIsIdle()
{
    AgentChatPanel panel;
    QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("agentChatSend"))->isEnabled());
    QVERIFY(!panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"))->isEnabled());
    QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("agentChatClear"))->isEnabled());
    QVERIFY(transcript(panel).isEmpty());
}

void tst_AgentChatPanel::setBusySwapsSendAndStop()
{
    AgentChatPanel panel;
    auto* send = panel.findChild<QPushButton*>(QStringLiteral("agentChatSend"));
    auto* stop = panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"));
    auto* clear = panel.findChild<QPushButton*>(QStringLiteral("agentChatClear"));
    auto* input = panel.findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
    panel.setBusy(true);
    QVERIFY(!send->isEnabled());
    QVERIFY(stop->isEnabled());
    // The next question can be typed while an answer streams.
    QVERIFY(input->isEnabled());
    QVERIFY(clear->isEnabled());
    panel.setBusy(false);
    QVERIFY(send->isEnabled());
    QVERIFY(!stop->isEnabled());
}

void tst_AgentChatPanel::sendEmitsTrimmedInput_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QString>("inputAfter");

    QTest::newRow("white space only")
        << QStringLiteral("   \n \n") << QStringList() << QStringLiteral("   \n \n");
    QTest::newRow("empty") << QString() << QStringList() << QString();
    QTest::newRow("padded word") << QStringLiteral("  hello \n")
                                 << QStringList{QStringLiteral("hello")} << QString();
    QTest::newRow("inner line feed kept")
        << QStringLiteral("\tfirst\nsecond  ") << QStringList{QStringLiteral("first\nsecond")}
        << QString();
}

void tst_AgentChatPanel::sendEmitsTrimmedInput()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, emitted);
    QFETCH(QString, inputAfter);

    AgentChatPanel panel;
    auto* input = panel.findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
    input->setPlainText(typed);
    QSignalSpy spy(&panel, &AgentChatPanel::sendRequested);
    QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("agentChatSend")),
                      Qt::LeftButton);

    QStringList texts;
    for (const QList<QVariant>& arguments : qAsConst(spy))
        texts << arguments.at(0).toString();
    QCOMPARE(texts, emitted);
    QCOMPARE(input->toPlainText(), inputAfter);
    // The receiver shows the question, not the panel.
    QVERIFY(transcript(panel).isEmpty());
}

void tst_AgentChatPanel::stopEmitsOnlyStopRequested()
{
    AgentChatPanel panel;
    panel.setBusy(true);
    QSignalSpy stop(&panel, &AgentChatPanel::stopRequested);
    QSignalSpy send(&panel, &AgentChatPanel::sendRequested);
    QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("agentChatStop")),
                      Qt::LeftButton);
    QCOMPARE(stop.count(), 1);
    QCOMPARE(send.count(), 0);
    // Leaving busy is the owner's call.
    QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"))->isEnabled());
}

void tst_AgentChatPanel::clearEmptiesTranscriptAndKeepsBusyState()
{
    AgentChatPanel panel;
    panel.appendUserMessage(QStringLiteral("question"));
    panel.appendAssistantDelta(QStringLiteral("answer"));
    panel.setBusy(true);
    auto* input = panel.findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
    input->setPlainText(QStringLiteral("draft"));

    QString transcriptWhenSignalled = QStringLiteral("<not emitted>");
    QSignalSpy spy(&panel, &AgentChatPanel::clearRequested);
    connect(&panel, &AgentChatPanel::clearRequested, this,
            [&] { transcriptWhenSignalled = transcript(panel); });
    QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("agentChatClear")),
                      Qt::LeftButton);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(transcriptWhenSignalled, QString());
    QCOMPARE(input->toPlainText(), QStringLiteral("draft"));
    QVERIFY(!panel.findChild<QPushButton*>(QStringLiteral("agentChatSend"))->isEnabled());
    QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"))->isEnabled());

    // The block stayed open through Clear, so the answer goes on without a new header.
    panel.appendAssistantDelta(QStringLiteral("more"));
    QCOMPARE(transcript(panel), QStringLiteral("more"));
}

void tst_AgentChatPanel::userTextIsShownLiterally()
{
    AgentChatPanel panel;
    panel.appendUserMessage(QStringLiteral("a < b & <b>bold</b> \"q\"\n<img src=x>next"));
    QCOMPARE(transcript(panel), QStringLiteral("用户\na < b & <b>bold</b> \"q\"\n<img src=x>next"));

    // No markup from the text took effect: nothing in the message body is bold, no image.
    QTextDocument* doc = document(panel);
    const QTextBlock body = doc->lastBlock();
    for (auto it = body.begin(); !it.atEnd(); ++it) {
        QVERIFY(!it.fragment().charFormat().isImageFormat());
        QVERIFY(!it.fragment().text().contains(QStringLiteral("bold")) ||
                it.fragment().charFormat().fontWeight() < QFont::DemiBold);
    }
    // The line feed became a line break inside the message, not a new paragraph.
    QVERIFY(body.text().contains(QChar::LineSeparator));
}

void tst_AgentChatPanel::percentSequencesInTextStayLiteral()
{
    AgentChatPanel panel;
    panel.appendSystemMessage(QStringLiteral("错误：%1 %2 %3 100%"));
    QCOMPARE(transcript(panel), QStringLiteral("系统\n错误：%1 %2 %3 100%"));
}

void tst_AgentChatPanel::messagesHaveLabelAndColour_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("colour");
    QTest::newRow("user") << 0 << QStringLiteral("用户") << QStringLiteral("#1d4ed8");
    QTest::newRow("system") << 1 << QStringLiteral("系统") << QStringLiteral("#64748b");
    QTest::newRow("assistant") << 2 << QStringLiteral("智能体") << QStringLiteral("#059669");
}

void tst_AgentChatPanel::messagesHaveLabelAndColour()
{
    QFETCH(int, kind);
    QFETCH(QString, label);
    QFETCH(QString, colour);

    AgentChatPanel panel;
    if (kind == 0)
        panel.appendUserMessage(QStringLiteral("body"));
    else if (kind == 1)
        panel.appendSystemMessage(QStringLiteral("body"));
    else
        panel.appendAssistantDelta(QStringLiteral("body"));

    QCOMPARE(transcript(panel), label + QStringLiteral("\nbody"));
    const QTextBlock header = document(panel)->firstBlock();
    QCOMPARE(header.text(), label);
    const QTextCharFormat format = header.begin().fragment().charFormat();
    QCOMPARE(format.foreground().color(), QColor(colour));
    QVERIFY(format.fontWeight() > int(QFont::Normal));
    // The body is ordinary text in the default colour.
    const QTextCharFormat body = header.next().begin().fragment().charFormat();
    QVERIFY(body.foreground().color() != QColor(colour));
}

void tst_AgentChatPanel::deltasWithoutBeginShareOneHeader()
{
    AgentChatPanel panel;
    panel.appendUserMessage(QStringLiteral("q"));
    panel.appendAssistantDelta(QStringLiteral("Hel"));
    panel.appendAssistantDelta(QStringLiteral("lo"));
    QCOMPARE(transcript(panel), QStringLiteral("用户\nq\n智能体\nHello"));
}

void tst_AgentChatPanel::beginTwiceAppendsOneHeader()
{
    AgentChatPanel panel;
    panel.beginAssistantMessage();
    panel.beginAssistantMessage();
    panel.appendAssistantDelta(QStringLiteral("x"));
    QCOMPARE(transcript(panel).count(QStringLiteral("智能体")), 1);
    QCOMPARE(transcript(panel), QStringLiteral("智能体\nx"));
}

void tst_AgentChatPanel::deltaAfterFinishStartsNewBlock()
{
    AgentChatPanel panel;
    panel.beginAssistantMessage();
    panel.appendAssistantDelta(QStringLiteral("one"));
    panel.finishAssistantMessage();
    // Finishing leaves the transcript alone.
    QCOMPARE(transcript(panel), QStringLiteral("智能体\none"));
    panel.appendAssistantDelta(QStringLiteral("two"));
    QCOMPARE(transcript(panel), QStringLiteral("智能体\none\n智能体\ntwo"));
}

void tst_AgentChatPanel::unfinishedBlockContinuesNextTurn()
{
    AgentChatPanel panel;
    panel.appendAssistantDelta(QStringLiteral("first"));
    panel.appendUserMessage(QStringLiteral("again"));
    panel.beginAssistantMessage();
    panel.appendAssistantDelta(QStringLiteral("second"));
    // The owner never finished the first answer, so the second one has no header of its own
    // and simply goes on at the end of the transcript.
    QCOMPARE(transcript(panel), QStringLiteral("智能体\nfirst\n用户\nagainsecond"));
}

void tst_AgentChatPanel::deltaIsPlainTextWithLineBreaks()
{
    AgentChatPanel panel;
    panel.appendAssistantDelta(QStringLiteral("<b>x</b> &amp;"));
    panel.appendAssistantDelta(QStringLiteral("\n温度 %1\n"));
    panel.appendAssistantDelta(QStringLiteral("end"));
    QCOMPARE(transcript(panel), QStringLiteral("智能体\n<b>x</b> &amp;\n温度 %1\nend"));
}

void tst_AgentChatPanel::streamKeepsEndInView()
{
    AgentChatPanel panel;
    panel.resize(400, 300);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto* history = panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
    panel.beginAssistantMessage();
    for (int i = 0; i < 200; ++i)
        panel.appendAssistantDelta(QStringLiteral("line %1\n").arg(i));
    QCoreApplication::processEvents();
    QVERIFY(history->verticalScrollBar()->maximum() > 0);
    QVERIFY(history->textCursor().atEnd());
    QVERIFY(history->viewport()->rect().contains(history->cursorRect()));
}

QTEST_MAIN(tst_AgentChatPanel)
#include "tst_agentchatpanel.moc"
