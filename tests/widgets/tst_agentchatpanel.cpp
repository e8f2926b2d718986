/*
 * Drives a real AgentChatPanel through its public calls and through simulated mouse and keyboard
 * input, then checks the transcript, signals, colours and clipboard that result. Tests build their
 * own panels, feed them whole messages or small streamed deltas, and reach the child widgets by
 * object name. Functions with a _data partner run once per row and fetch the columns by name.
 * Steps that depend on geometry, such as clicking a link or reading a scroll bar, need the panel
 * shown first. Clipboard, current directory and URL handlers belong to the whole process, so tests
 * that use them set them up themselves.
 */
#include <QtAgent/AgentChatPanel.h>

#include "ContrastRatio.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QTimer>
#include <QUrl>

#include <cmath>

using namespace HalvernQtLib::QtAgent;

namespace {

// The transcript as the user reads it: line breaks and paragraph ends both as line feeds.
QString transcript(AgentChatPanel& panel)
{
    // toPlainText() turns line separators and paragraph separators alike into line feeds. The
    // marker text for a missing child makes a comparison fail readably instead of crashing on a
    // null pointer.
    auto* history = panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
    return history ? history->toPlainText() : QStringLiteral("<no history>");
}

// Expects the history child to exist; there is no null check. The document belongs to the browser,
// so the pointer must not outlive the panel.
QTextDocument* document(AgentChatPanel& panel)
{
    return panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"))->document();
}

QTextBrowser* historyOf(AgentChatPanel& panel)
{
    return panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
}

QPlainTextEdit* inputOf(AgentChatPanel& panel)
{
    return panel.findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
}

// Needed before tests that ask for keyboard focus, since a widget has focus only in the active
// window. The function has to stay void because QVERIFY returns without a value, and a failure
// there leaves this helper, not the calling test.
void showActive(AgentChatPanel& panel)
{
    panel.resize(500, 400);
    panel.show();
    QApplication::setActiveWindow(&panel);
    QVERIFY(QTest::qWaitForWindowActive(&panel));
}

// Streams text in small deltas, one event-loop pass each, as a reply delivers them.
void stream(AgentChatPanel& panel, const QString& text, int deltaSize = 3)
{
    // mid() clips at the end, so "Hello" arrives as "Hel" and "lo". Cuts fall anywhere, also
    // inside Markdown markers: "**bold**" comes as "**b", "old", "**". Processing events after
    // each delta lets timers that are due run in between. deltaSize must be positive, or the loop
    // does not advance.
    for (int i = 0; i < text.size(); i += deltaSize) {
        panel.appendAssistantDelta(text.mid(i, deltaSize));
        QCoreApplication::processEvents();
    }
}

// What the structure of a rendered transcript looks like, block by block.
QStringList blockShapes(QTextDocument* document)
{
    // Prefixes are prepended in a fixed order, so the one tested last stands first: a fenced line
    // inside a list item reads "code:list:cmake ..". Two documents with equal lists agree in block
    // order, text and these structural marks, but may still differ in fonts or colours.
    QStringList shapes;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QString shape = block.text();
        if (block.textList())
            shape.prepend(QStringLiteral("list:"));
        if (QTextCursor(block).currentTable())
            shape.prepend(QStringLiteral("table:"));
        if (block.blockFormat().headingLevel() > 0)
            shape.prepend(QStringLiteral("h%1:").arg(block.blockFormat().headingLevel()));
        if (block.blockFormat().hasProperty(QTextFormat::BlockCodeFence))
            shape.prepend(QStringLiteral("code:"));
        shapes << shape;
    }
    return shapes;
}

// setColor() without a colour group sets the role for active, inactive and disabled widgets, so
// the result does not depend on whether the test window is active.
QPalette transcriptPalette(const QString& base, const QString& text, const QString& link)
{
    QPalette palette;
    palette.setColor(QPalette::Base, QColor(base));
    palette.setColor(QPalette::Text, QColor(text));
    palette.setColor(QPalette::Link, QColor(link));
    return palette;
}

// The colours of the message links in the transcript, one per link fragment.
QList<QColor> linkColours(QTextDocument* document)
{
    // Links starting with "qtagent:" are the panel's own action links and are left out. Counting
    // goes by fragment, so a link whose text carries two formats would give two entries.
    QList<QColor> colours;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isAnchor() && !format.anchorHref().startsWith(QLatin1String("qtagent:")))
                colours << format.foreground().color();
        }
    }
    return colours;
}

// Holds a heading, inline styles, a link, both kinds of list, a table and a fenced block.
// markdownRendersTableAndCodeBlock looks for single texts and the table size in it, so a change
// here has to be carried over there.
const QString sampleMarkdown = QStringLiteral(
    "# 巡检结果\n\n"
    "The pump is **fine**, the valve *needs* a look; see [the manual](https://example.com/m).\n\n"
    "- pressure 4.2 bar\n- 温度 61 °C\n- vibration low\n\n"
    "1. stop the pump\n2. open the valve\n\n"
    "| device | state |\n|---|---|\n| pump-3 | ok |\n| valve-1 | check |\n\n"
    "```cpp\nint main()\n{\n    return 0;\n}\n```\n\n"
    "## 结论\n\nDone.\n");

// The transcript's link whose target starts with href, as a cursor on its text; null when
// there is none.
QTextCursor findLink(AgentChatPanel& panel, const QString& href)
{
    // Matches by prefix and returns the first hit in document order. "qtagent:fold/" therefore
    // finds a link whatever follows the slash, while "qtagent:copy/1" would also match
    // "qtagent:copy/10". The cursor selects the link's text, so selectionStart() is its first
    // character.
    QTextDocument* doc = document(panel);
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isAnchor() &&
                fragment.charFormat().anchorHref().startsWith(href)) {
                QTextCursor cursor(doc);
                cursor.setPosition(fragment.position());
                cursor.setPosition(fragment.position() + fragment.length(),
                                   QTextCursor::KeepAnchor);
                return cursor;
            }
        }
    }
    return QTextCursor();
}

int linkCount(AgentChatPanel& panel, const QString& href)
{
    // Counts fragments rather than links. Fragments that are no link have an empty target, which
    // no non-empty href matches; an empty href would match every fragment.
    int count = 0;
    QTextDocument* doc = document(panel);
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            count += it.fragment().charFormat().anchorHref().startsWith(href) ? 1 : 0;
    }
    return count;
}

// Clicks the link as the reader does: scrolled into view, then a mouse click on its text.
bool clickLink(AgentChatPanel& panel, const QString& href)
{
    // One position past the start puts the cursor between the first two characters, so the click
    // lands inside the text and not on its edge. cursorRect() is in viewport coordinates and has
    // to be read after scrolling. True means that the click was delivered, not that the link did
    // something. The browser's own text cursor is moved along the way.
    QTextCursor link = findLink(panel, href);
    if (link.isNull())
        return false;
    QTextBrowser* history = historyOf(panel);
    QTextCursor inside(link);
    inside.setPosition(link.selectionStart() + 1);
    history->setTextCursor(inside);
    history->ensureCursorVisible();
    QCoreApplication::processEvents();
    const QPoint at = history->cursorRect(inside).center();
    QTest::mouseClick(history->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    return true;
}

// A finished turn: the question, the streamed answer, the panel idle again.
void answerTurn(AgentChatPanel& panel, const QString& question, const QString& answer)
{
    // Follows the order an owner uses: question, open answer, busy, deltas, finish, idle. Action
    // links such as regenerate appear once the answer is closed and the panel is idle, so both
    // final calls matter to the tests that look for them.
    panel.appendUserMessage(question);
    panel.beginAssistantMessage();
    panel.setBusy(true);
    stream(panel, answer);
    panel.finishAssistantMessage();
    panel.setBusy(false);
}

// Fills in role and content; a caller that needs reasoning or tool calls sets those fields on the
// result.
ChatMessage stored(const QString& role, const QString& content)
{
    ChatMessage message;
    message.role = role;
    message.content = content;
    return message;
}

// Records which URLs reached the desktop services.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // In order of arrival, so a comparison with a list also catches a URL opened twice.
    QList<QUrl> opened;

public slots:
    // QDesktopServices::setUrlHandler() calls this by the name "open", so the name, the QUrl
    // parameter and its being a slot have to match that string. The recorder must stay alive until
    // the handler is unset.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// Qt Test finds the test functions through the meta-object: private slots are run, and a slot
// ending in _data supplies rows for the one with the same name before it. A test that is not
// declared here as a slot does not run.
class tst_AgentChatPanel : public QObject
{
    Q_OBJECT

private slots:
    void reasoningComesBeforeItsAnswer_data();
    void reasoningComesBeforeItsAnswer();
    void reasoningIsMuted();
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
    void enterSendsAndShiftEnterBreaksTheLine_data();
    void enterSendsAndShiftEnterBreaksTheLine();
    void enterWhileBusySendsNothing();
    void tabMovesTheFocus();
    void escapeStopsOnlyWhileBusy_data();
    void escapeStopsOnlyWhileBusy();
    void stoppedAnswerEndsWithMutedLine();
    void clearWhileStreamingDropsTheOpenAnswer_data();
    void clearWhileStreamingDropsTheOpenAnswer();
    void messageColoursCanBeSet();
    void markdownIsOffByDefault();
    void markdownRendersTableAndCodeBlock();
    void linksReachReadableContrast_data();
    void linksReachReadableContrast();
    void codeBlocksHaveABackground_data();
    void codeBlocksHaveABackground();
    void blockQuoteStaysOutOfTheNextLabel_data();
    void blockQuoteStaysOutOfTheNextLabel();
    void streamedMarkdownEndsAsWholeRendering_data();
    void streamedMarkdownEndsAsWholeRendering();
    void transcriptHoldsEachDeltaAtOnce_data();
    void transcriptHoldsEachDeltaAtOnce();
    void longLineEndsAsOneParagraph_data();
    void longLineEndsAsOneParagraph();
    void imagesAndFilesInModelTextAreNotLoaded();
    void linksOpenOnlyOnTheWeb_data();
    void linksOpenOnlyOnTheWeb();
    void clickOnLinkOpensIt();
    void readerScrolledUpStays_data();
    void readerScrolledUpStays();
    void selectionSurvivesDeltas_data();
    void selectionSurvivesDeltas();
    void contextMenuCopiesSourceText();

    void setTranscriptShowsAStoredConversation_data();
    void setTranscriptShowsAStoredConversation();
    void setTranscriptReplacesWhatWasShown();
    void messageActionsAreOffByDefault();
    void regenerateFollowsTheLastAnswerWhileIdle();
    void regenerateIsOfferedForAFailedTurn_data();
    void regenerateIsOfferedForAFailedTurn();
    void editPutsTheLastQuestionBackAndResends();
    void editIsDroppedByEscapeClearAndTranscript_data();
    void editIsDroppedByEscapeClearAndTranscript();
    void actionLinksLeaveTheMessagesAlone();
    void linksAreReachedWithTheKeyboard();
    void copyCodeCopiesExactlyTheBlocksSource_data();
    void copyCodeCopiesExactlyTheBlocksSource();
    void reasoningFoldsAndUnfolds();
    void reasoningStreamedWhileFoldedStaysFolded();
    void truncatedAnswerEndsWithMutedLine_data();
    void truncatedAnswerEndsWithMutedLine();
    void placeholderTextCanBeSet();
};

void tst_AgentChatPanel::reasoningComesBeforeItsAnswer_data()
{
    // The script also takes "s:x", which shows x as a system message.
    QTest::addColumn<QStringList>("steps"); // "b" begin, "r:x" reasoning, "a:x" answer, "f" finish
    QTest::addColumn<QString>("expected");

    // The literals hold Chinese text in UTF-8, so they are converted explicitly.
    const auto steps = [](std::initializer_list<const char*> texts) {
        QStringList list;
        for (const char* text : texts)
            list.append(QString::fromUtf8(text));
        return list;
    };
    QTest::newRow("reasoning, then the answer") << steps({"r:先想", "r:一想", "a:答案", "f"})
                                                << QStringLiteral("思考\n先想一想\n智能体\n答案");
    // Here the answer is opened before the reasoning arrives. The expected text has one answer
    // label, placed after the reasoning: an opened answer without text must not leave a label
    // ahead of it.
    QTest::newRow("answer opened before its reasoning")
        << steps({"b", "r:先想", "a:答案", "f"}) << QStringLiteral("思考\n先想\n智能体\n答案");
    // A notice shown while the answer waits for its text stays where it is.
    QTest::newRow("system message while the answer waits")
        << steps({"b", "s:注意", "r:先想", "a:答案", "f"})
        << QStringLiteral("系统\n注意\n思考\n先想\n智能体\n答案");
    // Reasoning that arrives after answer text does not move in front of that text. It closes the
    // first stretch, and the following delta gets a second answer label.
    QTest::newRow("reasoning of a later step")
        << steps({"a:查一下", "r:工具说正常", "a:都正常", "f"})
        << QStringLiteral("智能体\n查一下\n思考\n工具说正常\n智能体\n都正常");
}

void tst_AgentChatPanel::reasoningComesBeforeItsAnswer()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, expected);

    // Each script runs once in an empty transcript and once after a question, because the first
    // block of a document and a block appended to existing text are different cases.
    for (const bool afterUser : {false, true}) {
        AgentChatPanel panel;
        QString wanted = expected;
        if (afterUser) {
            panel.appendUserMessage(QStringLiteral("问"));
            wanted.prepend(QStringLiteral("用户\n问\n"));
        }
        for (const QString& step : steps) {
            if (step == QLatin1String("b"))
                panel.beginAssistantMessage();
            else if (step == QLatin1String("f"))
                panel.finishAssistantMessage();
            else if (step.startsWith(QLatin1String("r:")))
                panel.appendReasoningDelta(step.mid(2));
            else if (step.startsWith(QLatin1String("s:")))
                panel.appendSystemMessage(step.mid(2));
            else
                panel.appendAssistantDelta(step.mid(2));
        }
        // Blank lines are dropped before comparing, so the rows fix the order of labels and texts
        // but not the spacing between them.
        QStringList lines = transcript(panel).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.join(QLatin1Char('\n')), wanted);
    }
}

void tst_AgentChatPanel::reasoningIsMuted()
{
    AgentChatPanel panel;
    // Gray goes to reasoning and notices, blue and dark green to user and answer labels. With
    // three distinct colours a mix-up shows.
    panel.setMessageColors(Qt::blue, Qt::darkGreen, Qt::gray);
    panel.appendReasoningDelta(QStringLiteral("先想"));
    panel.appendReasoningDelta(QStringLiteral("一想"));
    panel.appendAssistantDelta(QStringLiteral("答案"));
    panel.finishAssistantMessage();
    QTextDocument* doc = document(panel);
    const QString text = doc->toPlainText();
    for (const QString& piece : {QStringLiteral("先想"), QStringLiteral("一想")}) {
        QTextCursor cursor(doc);
        // charFormat() describes the character before the cursor, hence the step of one into the
        // text. Indexes into the plain text can serve as document positions because toPlainText()
        // replaces characters one for one. Both pieces are checked since the second delta is added
        // to an existing reasoning block.
        cursor.setPosition(int(text.indexOf(piece)) + 1);
        QCOMPARE(cursor.charFormat().foreground().color(), QColor(Qt::gray));
    }
    QTextCursor answer(doc);
    answer.setPosition(int(text.indexOf(QStringLiteral("答案"))) + 1);
    QVERIFY(answer.charFormat().foreground().color() != QColor(Qt::gray));
    QVERIFY(panel.transcriptText().startsWith(QStringLiteral("思考\n先想一想")));
}

void tst_AgentChatPanel::childrenCarryTheirNamesAndTexts()
{
    AgentChatPanel panel;
    auto* history = panel.findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"));
    auto* input = panel.findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
    auto* send = panel.findChild<QPushButton*>(QStringLiteral("agentChatSend"));
    auto* stop = panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"));
    auto* clear = panel.findChild<QPushButton*>(QStringLiteral("agentChatClear"));
    // Stops here when a child is missing, so the lines below can use the pointers.
    QVERIFY(history && input && send && stop && clear);
    // Links are opened by the panel itself, on a click and for the web only.
    QVERIFY(!history->openLinks());
    QCOMPARE(input->placeholderText(), QStringLiteral("请输入 Corvane 问题..."));
    QCOMPARE(input->minimumHeight(), 82);
    QCOMPARE(input->maximumHeight(), 82);
    QCOMPARE(send->text(), QStringLiteral("发送"));
    QCOMPARE(stop->text(), QStringLiteral("停止"));
    QCOMPARE(clear->text(), QStringLiteral("清空"));

    // Clear alone at the left edge, Send rightmost.
    panel.resize(600, 400);
    // The positions compared below are meaningful only after the layout has run, which showing the
    // window brings about.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QVERIFY(clear->x() < stop->x());
    QVERIFY(stop->x() < send->x());
    // A wider gap between Clear and Stop than between Stop and Send shows that the free space lies
    // right of Clear.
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
    // Send and Stop swap with the busy state, while the input and Clear stay enabled in both.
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
    // emitted is a list so that one comparison covers both outcomes: an empty list means no signal
    // at all, one entry means exactly one signal with that text.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("emitted");
    QTest::addColumn<QString>("inputAfter");

    // Input that trims to nothing sends nothing and is left as typed; the field is emptied only
    // after a real send.
    QTest::newRow("white space only")
        << QStringLiteral("   \n \n") << QStringList() << QStringLiteral("   \n \n");
    QTest::newRow("empty") << QString() << QStringList() << QString();
    QTest::newRow("padded word") << QStringLiteral("  hello \n")
                                 << QStringList{QStringLiteral("hello")} << QString();
    // Trimming works on the two ends only: from "\tfirst\nsecond  " the tab and the two spaces go,
    // and the line feed in the middle stays.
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
    // The spy has to exist before the click, since it records only signals sent while it is
    // connected.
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
    // Stop is disabled on an idle panel and would ignore the click, so the panel is made busy
    // first.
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

    // The marker differs from an empty string, so the test also fails when the signal never
    // arrives.
    QString transcriptWhenSignalled = QStringLiteral("<not emitted>");
    QSignalSpy spy(&panel, &AgentChatPanel::clearRequested);
    // Reads the transcript at the moment of the signal. A receiver of clearRequested must already
    // find it empty, which a check after the click could not prove.
    connect(&panel, &AgentChatPanel::clearRequested, this,
            [&] { transcriptWhenSignalled = transcript(panel); });
    QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("agentChatClear")),
                      Qt::LeftButton);

    QCOMPARE(spy.count(), 1);
    QCOMPARE(transcriptWhenSignalled, QString());
    QCOMPARE(input->toPlainText(), QStringLiteral("draft"));
    QVERIFY(!panel.findChild<QPushButton*>(QStringLiteral("agentChatSend"))->isEnabled());
    QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"))->isEnabled());

    // Clear also dropped the open answer: late text of a stream that was not stopped in
    // time starts an answer of its own instead of landing unlabelled in the empty transcript.
    panel.appendAssistantDelta(QStringLiteral("more"));
    QCOMPARE(transcript(panel), QStringLiteral("智能体\nmore"));
}

void tst_AgentChatPanel::userTextIsShownLiterally()
{
    AgentChatPanel panel;
    // Mixes characters that HTML would interpret with a complete tag pair and an image tag, so
    // both missing escaping and real markup would change the transcript.
    panel.appendUserMessage(QStringLiteral("a < b & <b>bold</b> \"q\"\n<img src=x>next"));
    QCOMPARE(transcript(panel), QStringLiteral("用户\na < b & <b>bold</b> \"q\"\n<img src=x>next"));

    // No markup from the text took effect: nothing in the message body is bold, no image.
    QTextDocument* doc = document(panel);
    // The whole message is in the last block, because its line feed is stored as a line separator
    // inside one paragraph. With a paragraph per line this would see just the second line.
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
    // Chained QString::arg() calls would replace markers inside text that was put in earlier, so a
    // message containing %1 has to come out unchanged.
    panel.appendSystemMessage(QStringLiteral("错误：%1 %2 %3 100%"));
    QCOMPARE(transcript(panel), QStringLiteral("系统\n错误：%1 %2 %3 100%"));
}

void tst_AgentChatPanel::messagesHaveLabelAndColour_data()
{
    // kind selects the call that adds the message: 0 user, 1 system, any other value an assistant
    // delta. The colours are the panel's defaults, since this test sets none.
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
    // The label is one fragment in the first block and the body begins in the block after it, so
    // the two formats can be read separately.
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
    // A second begin while an answer is open has no effect; otherwise the label would appear
    // twice.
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
    // The finished answer is closed, so this delta opens a new one and brings its own label
    // without a call to begin.
    panel.appendAssistantDelta(QStringLiteral("two"));
    QCOMPARE(transcript(panel), QStringLiteral("智能体\none\n智能体\ntwo"));
}

void tst_AgentChatPanel::unfinishedBlockContinuesNextTurn()
{
    AgentChatPanel panel;
    panel.appendAssistantDelta(QStringLiteral("first"));
    panel.appendUserMessage(QStringLiteral("again"));
    // A user message does not close an open answer, so this begin changes nothing. "second" then
    // follows "again" directly, without even a line break.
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
    // Line feeds at both edges of a delta are the hard case: the first must break the line of the
    // previous delta, and the last must be kept so that "end" starts a new line. "&amp;" stays
    // five characters.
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
    QScrollBar* scrollBar = history->verticalScrollBar();
    // Waits until the text is taller than the view. Before that, value and maximum would both be 0
    // and the comparison below would pass without any scrolling. Layout may lag behind the deltas,
    // hence the retrying checks.
    QTRY_VERIFY(scrollBar->maximum() > 0);
    QTRY_COMPARE(scrollBar->value(), scrollBar->maximum());
}

void tst_AgentChatPanel::enterSendsAndShiftEnterBreaksTheLine_data()
{
    // The main Return key and the keypad's Enter have different key codes, and both have to send.
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

void tst_AgentChatPanel::enterSendsAndShiftEnterBreaksTheLine()
{
    QFETCH(int, key);
    AgentChatPanel panel;
    QPlainTextEdit* input = inputOf(panel);
    QSignalSpy spy(&panel, &AgentChatPanel::sendRequested);
    // With Shift the key breaks the line and sends nothing. The plain key then sends both lines as
    // one text, which shows that the inner line feed survives.
    QTest::keyClicks(input, QStringLiteral("first"));
    QTest::keyClick(input, Qt::Key(key), Qt::ShiftModifier);
    QTest::keyClicks(input, QStringLiteral("second"));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(input->toPlainText(), QStringLiteral("first\nsecond"));

    QTest::keyClick(input, Qt::Key(key));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("first\nsecond"));
    QVERIFY(input->toPlainText().isEmpty());
}

void tst_AgentChatPanel::enterWhileBusySendsNothing()
{
    AgentChatPanel panel;
    QPlainTextEdit* input = inputOf(panel);
    panel.setBusy(true);
    QSignalSpy spy(&panel, &AgentChatPanel::sendRequested);
    // Typing still works while busy; only the sending is held back.
    QTest::keyClicks(input, QStringLiteral("next"));
    QTest::keyClick(input, Qt::Key_Return);
    // Like the disabled Send button: nothing is sent and the draft stays as typed.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(input->toPlainText(), QStringLiteral("next"));
}

void tst_AgentChatPanel::tabMovesTheFocus()
{
    AgentChatPanel panel;
    showActive(panel);
    QPlainTextEdit* input = inputOf(panel);
    input->setFocus();
    QTRY_VERIFY(input->hasFocus());
    QTest::keyClick(input, Qt::Key_Tab);
    QVERIFY(!input->hasFocus());
    QVERIFY(input->toPlainText().isEmpty());

    input->setFocus();
    QTRY_VERIFY(input->hasFocus());
    // Shift+Tab reaches a widget as Key_Backtab, so it is a case of its own. The empty input shows
    // that neither key typed a tab before the focus moved.
    QTest::keyClick(input, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(!input->hasFocus());
    QVERIFY(input->toPlainText().isEmpty());
}

void tst_AgentChatPanel::escapeStopsOnlyWhileBusy_data()
{
    QTest::addColumn<bool>("busy");
    // The key goes to the input or to the transcript, because Escape has to work wherever the
    // reader's focus is.
    QTest::addColumn<QString>("target");
    QTest::newRow("busy, in the input") << true << QStringLiteral("agentChatInput");
    QTest::newRow("busy, in the transcript") << true << QStringLiteral("agentChatHistory");
    QTest::newRow("idle, in the input") << false << QStringLiteral("agentChatInput");
}

void tst_AgentChatPanel::escapeStopsOnlyWhileBusy()
{
    QFETCH(bool, busy);
    QFETCH(QString, target);
    AgentChatPanel panel;
    panel.setBusy(busy);
    QSignalSpy stop(&panel, &AgentChatPanel::stopRequested);
    // Looked up as QWidget because the two targets are of different classes. keyClick() delivers
    // to the widget given, so no focus is needed.
    QTest::keyClick(panel.findChild<QWidget*>(target), Qt::Key_Escape);
    QCOMPARE(stop.count(), busy ? 1 : 0);
}

void tst_AgentChatPanel::stoppedAnswerEndsWithMutedLine()
{
    AgentChatPanel panel;
    panel.appendUserMessage(QStringLiteral("q"));
    panel.beginAssistantMessage();
    panel.appendAssistantDelta(QStringLiteral("half an"));
    // Closes the open answer and adds the notice on a line of its own, in the same default colour
    // as a system label.
    panel.markAssistantStopped();
    QCOMPARE(transcript(panel), QStringLiteral("用户\nq\n智能体\nhalf an\n（已停止）"));
    const QTextBlock notice = document(panel)->lastBlock();
    QCOMPARE(notice.begin().fragment().charFormat().foreground().color(), QColor("#64748b"));

    // The answer is over: nothing more to mark, and new text starts a new answer.
    panel.markAssistantStopped();
    panel.appendAssistantDelta(QStringLiteral("next"));
    QCOMPARE(transcript(panel),
             QStringLiteral("用户\nq\n智能体\nhalf an\n（已停止）\n智能体\nnext"));
    // transcriptText() puts a blank line between messages and around the notice, where the shown
    // transcript has a single line feed.
    QVERIFY(
        panel.transcriptText().endsWith(QStringLiteral("half an\n\n（已停止）\n\n智能体\nnext")));
}

void tst_AgentChatPanel::clearWhileStreamingDropsTheOpenAnswer_data()
{
    QTest::addColumn<bool>("markdown");
    QTest::newRow("plain") << false;
    QTest::newRow("markdown") << true;
}

void tst_AgentChatPanel::clearWhileStreamingDropsTheOpenAnswer()
{
    QFETCH(bool, markdown);
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    panel.appendUserMessage(QStringLiteral("q"));
    panel.beginAssistantMessage();
    panel.setBusy(true);
    // The text holds Markdown and the answer stays open, so with Markdown on a rendering may still
    // be due when Clear is clicked.
    stream(panel, QStringLiteral("**before** clear "));
    // Kept to compare the pointer afterwards: Clear has to empty the existing document. A new one
    // would lack the panel's handling of images and files.
    QTextDocument* before = document(panel);
    QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("agentChatClear")),
                      Qt::LeftButton);
    // Still the transcript's own document, the one that loads nothing.
    QCOMPARE(document(panel), before);
    QVERIFY(transcript(panel).isEmpty());
    QVERIFY(panel.transcriptText().isEmpty());
    // A render that was due when Clear came must not bring anything back.
    QTest::qWait(80);
    QVERIFY(transcript(panel).isEmpty());

    stream(panel, QStringLiteral("after"));
    panel.finishAssistantMessage();
    QCOMPARE(transcript(panel), QStringLiteral("智能体\nafter"));
    QCOMPARE(panel.transcriptText(), QStringLiteral("智能体\nafter"));
}

void tst_AgentChatPanel::messageColoursCanBeSet()
{
    AgentChatPanel panel;
    // The order is user, assistant, then the muted colour shared by system labels and notices; the
    // expected list below shows the same assignment.
    panel.setMessageColors(QColor("#93c5fd"), QColor("#6ee7b7"), QColor("#cbd5e1"));
    panel.appendUserMessage(QStringLiteral("u"));
    panel.appendSystemMessage(QStringLiteral("s"));
    panel.appendAssistantDelta(QStringLiteral("a"));
    panel.markAssistantStopped();

    QStringList headers;
    for (QTextBlock block = document(panel)->begin(); block.isValid(); block = block.next()) {
        // Bodies carry no foreground brush, so the test on the brush style leaves just the labels
        // and the stop notice, each listed with its colour.
        const QTextCharFormat format = block.begin().fragment().charFormat();
        if (format.foreground().style() != Qt::NoBrush)
            headers << block.text() + QLatin1Char(' ') + format.foreground().color().name();
    }
    QCOMPARE(headers,
             (QStringList{QStringLiteral("用户 #93c5fd"), QStringLiteral("系统 #cbd5e1"),
                          QStringLiteral("智能体 #6ee7b7"), QStringLiteral("（已停止） #cbd5e1")}));
}

void tst_AgentChatPanel::markdownIsOffByDefault()
{
    AgentChatPanel panel;
    QVERIFY(!panel.isMarkdownEnabled());
    // With Markdown off the markers are ordinary characters and have to stay visible.
    panel.appendAssistantDelta(QStringLiteral("**bold** `code`"));
    panel.finishAssistantMessage();
    QCOMPARE(transcript(panel), QStringLiteral("智能体\n**bold** `code`"));
    panel.setMarkdownEnabled(true);
    QVERIFY(panel.isMarkdownEnabled());
}

void tst_AgentChatPanel::markdownRendersTableAndCodeBlock()
{
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    // The sample gets a line of raw HTML appended, set off by a blank line so that it forms a
    // paragraph of its own.
    panel.appendAssistantDelta(sampleMarkdown + QStringLiteral("\n<b>raw</b>\n"));
    panel.finishAssistantMessage();

    QTextDocument* doc = document(panel);
    QTextTable* table = nullptr;
    // A table is a child frame of the root frame. The cast fails for other frames, and the first
    // table found is kept.
    for (QTextFrame* frame : doc->rootFrame()->childFrames())
        table = table ? table : qobject_cast<QTextTable*>(frame);
    QVERIFY(table);
    QCOMPARE(table->columns(), 2);
    // The header row counts as a row and the dashed line does not: row 0 is device and state, row
    // 1 pump-3, row 2 valve-1.
    QCOMPARE(table->rows(), 3);
    QCOMPARE(table->cellAt(2, 0).firstCursorPosition().block().text(), QStringLiteral("valve-1"));

    const QStringList shapes = blockShapes(doc);
    QVERIFY2(shapes.contains(QStringLiteral("h1:巡检结果")),
             qPrintable(shapes.join(QLatin1Char('|'))));
    QVERIFY(shapes.contains(QStringLiteral("list:温度 61 °C")));
    QVERIFY(shapes.contains(QStringLiteral("list:open the valve")));
    // The four leading spaces belong to the code and must survive the rendering.
    QVERIFY(shapes.contains(QStringLiteral("code:    return 0;")));
    // Raw HTML from the model is text, not markup.
    QVERIFY(shapes.contains(QStringLiteral("<b>raw</b>")));

    QTextCursor code = doc->find(QStringLiteral("return 0;"));
    QVERIFY(!code.isNull());
    // What a fixed font resolves to depends on the fonts installed, so any of three signs is
    // accepted: the resolved font, the requested pitch, or the system's fixed family.
    const QFont codeFont = code.charFormat().font();
    QVERIFY(QFontInfo(codeFont).fixedPitch() || codeFont.fixedPitch() ||
            codeFont.family() == QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    QTextCursor bold = doc->find(QStringLiteral("fine"));
    QVERIFY(bold.charFormat().fontWeight() >= QFont::Bold);
    QTextCursor link = doc->find(QStringLiteral("the manual"));
    QCOMPARE(link.charFormat().anchorHref(), QStringLiteral("https://example.com/m"));
}

void tst_AgentChatPanel::linksReachReadableContrast_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QColor>("linkSet");
    QTest::addColumn<QColor>("expected");
    // An invalid colour has two uses in the rows. As linkSet it means that the owner sets nothing;
    // as expected it means that any readable colour will do.
    const QColor automatic;
    // By the WCAG formula this blue has about 8.6:1 on white, so the palette's link colour is to
    // be kept. On #202124 the same blue comes to about 1.9:1, which is why the next row cannot
    // expect it.
    QTest::newRow("light palette")
        << transcriptPalette(QStringLiteral("#ffffff"), QStringLiteral("#000000"),
                             QStringLiteral("#0000ff"))
        << automatic << QColor(QStringLiteral("#0000ff"));
    // The palette's own blue is unreadable on a dark base: the panel picks one that is.
    QTest::newRow("dark palette, dark link")
        << transcriptPalette(QStringLiteral("#202124"), QStringLiteral("#e8eaed"),
                             QStringLiteral("#0000ff"))
        << automatic << automatic;
    // A palette link that is already readable is kept as it is; the panel steps in only where it
    // is not.
    QTest::newRow("dark palette, readable link")
        << transcriptPalette(QStringLiteral("#202124"), QStringLiteral("#e8eaed"),
                             QStringLiteral("#8ab4f8"))
        << automatic << QColor(QStringLiteral("#8ab4f8"));
    QTest::newRow("light palette, light link")
        << transcriptPalette(QStringLiteral("#ffffff"), QStringLiteral("#000000"),
                             QStringLiteral("#9ecbff"))
        << automatic << automatic;
    // The owner's colour wins over the palette's link. It goes through the same contrast check
    // below, so a colour used here has to be readable on its base.
    QTest::newRow("set by the owner")
        << transcriptPalette(QStringLiteral("#252932"), QStringLiteral("#d7dae0"),
                             QStringLiteral("#0000ff"))
        << QColor(QStringLiteral("#61afef")) << QColor(QStringLiteral("#61afef"));
}

void tst_AgentChatPanel::linksReachReadableContrast()
{
    QFETCH(QPalette, palette);
    QFETCH(QColor, linkSet);
    QFETCH(QColor, expected);
    AgentChatPanel panel;
    // Set on the browser before any text arrives, so the links are coloured with this palette in
    // force from the start.
    historyOf(panel)->setPalette(palette);
    if (linkSet.isValid())
        panel.setMarkdownColors(linkSet, QColor());
    panel.setMarkdownEnabled(true);
    // Inline, automatic, in a list, in a table, and a reference link resolved at the end.
    panel.beginAssistantMessage();
    // Five links: the manual, the bare address, the list item, the table cell and the guide. The
    // last one has no target until its definition arrives at the very end, so it is coloured late.
    stream(panel, QStringLiteral("See [the manual](https://example.com/m) and <https://qt.io>.\n\n"
                                 "- [item](https://example.com/i)\n\n"
                                 "| a |\n|---|\n| [cell](https://example.com/c) |\n\n"
                                 "Also [the guide][g].\n\n[g]: https://example.com/g\n"));
    panel.finishAssistantMessage();
    QList<QColor> colours = linkColours(document(panel));
    QCOMPARE(colours.size(), 5);
    // A stored answer is rendered the same way.
    panel.setTranscript({stored(QStringLiteral("assistant"),
                                QStringLiteral("Stored [link](https://example.com/s)."))});
    // setTranscript() replaced the streamed answer, so this adds just the one stored link: 5 + 1 =
    // 6.
    colours += linkColours(document(panel));
    QCOMPARE(colours.size(), 6);

    const QColor base = palette.color(QPalette::Base);
    for (const QColor& colour : colours) {
        QVERIFY2(QtAgentTestSupport::contrastRatio(colour, base) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(colour.name(), base.name())
                                .arg(QtAgentTestSupport::contrastRatio(colour, base), 0, 'f', 2)));
        if (expected.isValid())
            QCOMPARE(colour.name(), expected.name());
        // Streamed and stored links, wherever they stand, have to end in the same colour. This
        // also holds for the rows that expect no particular one.
        QCOMPARE(colour.name(), colours.first().name());
    }
}

void tst_AgentChatPanel::codeBlocksHaveABackground_data()
{
    QTest::addColumn<QString>("markdown");
    // Counts code lines with text in them, not blocks of code: the backtick row has one fence but
    // two lines.
    QTest::addColumn<int>("codeLines");
    QTest::newRow("backtick fence")
        << QStringLiteral("Before.\n\n```cpp\nint a;\nint b;\n```\n\nAfter.\n") << 2;
    QTest::newRow("tilde fence") << QStringLiteral("Before.\n\n~~~\nrm -rf build\n~~~\n\nAfter.\n")
                                 << 1;
    QTest::newRow("indented") << QStringLiteral("Before.\n\n    make\n    make install\n\nAfter.\n")
                              << 2;
    // The fence is indented to belong to the list item. Its line has to be recognised as code
    // although it is part of a list as well.
    QTest::newRow("fence in a list item")
        << QStringLiteral("Before.\n\n- step\n\n  ```\n  cmake ..\n  ```\n\nAfter.\n") << 1;
}

void tst_AgentChatPanel::codeBlocksHaveABackground()
{
    QFETCH(QString, markdown);
    QFETCH(int, codeLines);
    // The shade has to work in both directions, on a light and on a dark base, each with a text
    // colour that suits it.
    for (const QString& base : {QStringLiteral("#ffffff"), QStringLiteral("#202124")}) {
        AgentChatPanel panel;
        historyOf(panel)->setPalette(transcriptPalette(base,
                                                       base == QLatin1String("#ffffff")
                                                           ? QStringLiteral("#000000")
                                                           : QStringLiteral("#e8eaed"),
                                                       QStringLiteral("#0000ff")));
        panel.setMarkdownEnabled(true);
        panel.beginAssistantMessage();
        stream(panel, markdown);
        panel.finishAssistantMessage();

        int painted = 0;
        for (QTextBlock block = document(panel)->begin(); block.isValid(); block = block.next()) {
            const QTextBlockFormat format = block.blockFormat();
            // This property marks fenced and indented code alike, whereas a fence property would
            // not fit the indented row.
            const bool code = format.hasProperty(QTextFormat::BlockCodeLanguage);
            const QBrush background = format.background();
            if (!code) {
                // Text around the code stays on the transcript's own background.
                QVERIFY2(background.style() == Qt::NoBrush, qPrintable(block.text()));
                continue;
            }
            QVERIFY2(background.style() != Qt::NoBrush, qPrintable(block.text()));
            QVERIFY(background.color() != QColor(base));
            // A shade, not a colour of its own: the text colour stays readable on it.
            QVERIFY(QtAgentTestSupport::contrastRatio(background.color(), QColor(base)) < 1.5);
            // Blank code lines still need a background, as checked above, but are left out of the
            // count.
            painted += block.text().trimmed().isEmpty() ? 0 : 1;
        }
        QCOMPARE(painted, codeLines);
    }

    // A colour of the owner's choice.
    AgentChatPanel panel;
    // The link colour is passed as invalid because this part is about the code background alone.
    // The owner's colour must appear unchanged, not blended with the base.
    panel.setMarkdownColors(QColor(), QColor(QStringLiteral("#1e2127")));
    panel.setMarkdownEnabled(true);
    panel.appendAssistantDelta(markdown);
    panel.finishAssistantMessage();
    for (QTextBlock block = document(panel)->begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage))
            QCOMPARE(block.blockFormat().background().color().name(), QStringLiteral("#1e2127"));
    }
}

void tst_AgentChatPanel::blockQuoteStaysOutOfTheNextLabel_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("next");
    // A block inserted with QTextCursor::insertBlock() takes over the format of the block before
    // it. A quote, nested quote or nested list at the end of an answer could thus indent the next
    // label.
    const QString quote = QStringLiteral("他说：\n\n> 先关泵，\n> 再开阀。\n");
    const QString nested = QStringLiteral("> 外层\n>\n> > 内层引用\n");
    const QString list = QStringLiteral("步骤：\n\n- 关泵\n  - 再开阀\n");
    // Four kinds of following message times three answers give twelve rows.
    for (const QString& next : {QStringLiteral("user"), QStringLiteral("system"),
                                QStringLiteral("assistant"), QStringLiteral("stored")}) {
        QTest::newRow(qPrintable(QStringLiteral("quote, then %1").arg(next))) << quote << next;
        QTest::newRow(qPrintable(QStringLiteral("nested quote, then %1").arg(next)))
            << nested << next;
        QTest::newRow(qPrintable(QStringLiteral("nested list, then %1").arg(next))) << list << next;
    }
}

void tst_AgentChatPanel::blockQuoteStaysOutOfTheNextLabel()
{
    QFETCH(QString, answer);
    QFETCH(QString, next);
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    QString label;
    if (next == QLatin1String("stored")) {
        // The stored case builds both messages in one call, so it takes the setTranscript() path
        // instead of the streaming one.
        panel.setTranscript({stored(QStringLiteral("assistant"), answer),
                             stored(QStringLiteral("user"), QStringLiteral("下一个问题"))});
        label = QStringLiteral("用户");
    } else {
        panel.beginAssistantMessage();
        stream(panel, answer);
        panel.finishAssistantMessage();
        if (next == QLatin1String("user")) {
            panel.appendUserMessage(QStringLiteral("下一个问题"));
            label = QStringLiteral("用户");
        } else if (next == QLatin1String("system")) {
            panel.appendSystemMessage(QStringLiteral("通知"));
            label = QStringLiteral("系统");
        } else {
            // The new answer gets its label from the delta itself, as the first one is finished.
            panel.appendAssistantDelta(QStringLiteral("新的回答"));
            panel.finishAssistantMessage();
            label = QStringLiteral("智能体");
        }
    }
    // The answer did render as a quote or a list.
    QTextBlock last = document(panel)->begin();
    // Guards the premise: if the answer had not rendered as a quote or a list, there would be
    // nothing to inherit and the checks below would prove nothing.
    bool indentedAnswer = false;
    for (QTextBlock block = document(panel)->begin(); block.isValid(); block = block.next()) {
        indentedAnswer = indentedAnswer || block.textList() ||
                         block.blockFormat().hasProperty(QTextFormat::BlockQuoteLevel);
        // Keeps the last match, because in the assistant case the same label also stands above the
        // first answer. If none matches, last stays the first block.
        if (block.text() == label)
            last = block;
    }
    QVERIFY(indentedAnswer);
    QCOMPARE(last.text(), label);
    const QTextBlockFormat format = last.blockFormat();
    QVERIFY(!last.textList());
    QVERIFY(!format.hasProperty(QTextFormat::BlockQuoteLevel));
    QCOMPARE(format.indent(), 0);
    QCOMPARE(format.leftMargin(), 0.0);
    QCOMPARE(format.textIndent(), 0.0);
    // Its text, and the message's, start where a label after a plain answer does.
    AgentChatPanel plain;
    plain.appendAssistantDelta(QStringLiteral("plain"));
    plain.finishAssistantMessage();
    plain.appendUserMessage(QStringLiteral("下一个问题"));
    // A user message is a label block and a body block, so the block before the last one is the
    // label. It shows where a label starts when nothing indented came before.
    QTextBlock reference = document(plain)->lastBlock().previous();
    QCOMPARE(reference.text(), QStringLiteral("用户"));
    QCOMPARE(format.leftMargin(), reference.blockFormat().leftMargin());
    // The message body below the label has to be free of the indentation too, not just the label.
    for (QTextBlock after = last.next(); after.isValid(); after = after.next()) {
        QVERIFY2(!after.textList(), qPrintable(after.text()));
        QVERIFY2(!after.blockFormat().hasProperty(QTextFormat::BlockQuoteLevel),
                 qPrintable(after.text()));
        QCOMPARE(after.blockFormat().indent(), 0);
    }
}

void tst_AgentChatPanel::streamedMarkdownEndsAsWholeRendering_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::newRow("headings, lists, table, code") << sampleMarkdown;
    // Blank lines decide whether items are loose and whether a paragraph continues an item, which
    // cannot be told until later text has arrived.
    QTest::newRow("loose, nested and continued lists")
        << QStringLiteral("* loose\n\n* items\n\n1. one\n2. two\n\n3. three\n\n"
                          "- a\n  - nested\n\n  continued\n\n- b\nText then\n- list\n");
    // An unclosed fence runs to the end of the answer, so the "# not a heading" line has to stay
    // code.
    QTest::newRow("code with blank lines, unclosed fence")
        << QStringLiteral("```\ncode\n\nwith blank\n```\n\n~~~python\nx = 1\n\n~~~\n\n"
                          "Para.\n\n```\nnever closed\n\n# not a heading\n");
    // The targets come last, so links already shown as plain brackets have to be rendered again at
    // the end. The bracket line inside the fence is code and must not act as a definition.
    QTest::newRow("reference links defined at the end") << QStringLiteral(
        "See [the manual][m] and [docs][].\n\nMore text.\n\n- item with [docs]\n\n"
        "```\n[not]: a definition\n```\n\n"
        "[m]: https://example.com/m\n[docs]: https://example.com/d \"Docs\"\n");
    // Underlined headings are recognised only when the line after the title arrives, so text
    // already shown as a paragraph has to change. "2024 was a year." starts with digits but is no
    // list item.
    QTest::newRow("setext, indented code, soft breaks, quotes")
        << QStringLiteral("Title\n=====\n\n    indented\n\n    code\n\nsoft\nbreak\n\n"
                          "> quote\n> more\n\n> again\n\nSub\n---\n\n2024 was a year.\n");
}

void tst_AgentChatPanel::streamedMarkdownEndsAsWholeRendering()
{
    QFETCH(QString, markdown);
    // Qt's own rendering of the whole answer at once, in the panel's dialect.
    QTextDocument whole;
    // The features have to match those of the panel; with another dialect the two renderings could
    // differ for reasons unrelated to streaming.
    whole.setMarkdown(markdown,
                      QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                      QTextDocument::MarkdownNoHTML));

    AgentChatPanel streamed;
    streamed.setMarkdownEnabled(true);
    streamed.resize(500, 400);
    streamed.show();
    // Pauses long enough for the renderings while streaming to run part way through.
    const int third = int(markdown.size()) / 3;
    stream(streamed, markdown.left(third));
    QTest::qWait(80);
    stream(streamed, markdown.mid(third, third));
    QTest::qWait(80);
    stream(streamed, markdown.mid(2 * third));
    streamed.finishAssistantMessage();

    // Empty paragraphs aside (Qt puts one before a table), block by block the same.
    QStringList expected = blockShapes(&whole);
    QStringList shown = blockShapes(document(streamed));
    // The panel's label has no counterpart in the whole rendering, so it is checked and removed
    // before comparing.
    QCOMPARE(shown.takeFirst(), QStringLiteral("智能体"));
    for (QStringList* shapes : {&expected, &shown}) {
        // Both lists lose their empty entries, outside and inside tables, so the order and the
        // text of the rest is what counts.
        shapes->removeAll(QString());
        shapes->removeAll(QStringLiteral("table:"));
    }
    QCOMPARE(shown.join(QLatin1Char(0x7c)), expected.join(QLatin1Char(0x7c)));
    QCOMPARE(streamed.transcriptText(), QStringLiteral("智能体\n") + markdown);
    // Links resolved like that point where the whole rendering's do.
    for (QTextBlock block = whole.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (!it.fragment().charFormat().isAnchor())
                continue;
            // find() ignores case by default and returns the first hit, so a link text in these
            // rows should not occur earlier as ordinary text. Links that share a text, like the
            // two "docs", need the same target.
            const QTextCursor shown = document(streamed)->find(it.fragment().text());
            QVERIFY(!shown.isNull());
            QCOMPARE(shown.charFormat().anchorHref(), it.fragment().charFormat().anchorHref());
        }
    }
}

void tst_AgentChatPanel::transcriptHoldsEachDeltaAtOnce_data()
{
    QTest::addColumn<bool>("markdown");
    QTest::newRow("plain") << false;
    QTest::newRow("markdown") << true;
}

void tst_AgentChatPanel::transcriptHoldsEachDeltaAtOnce()
{
    QFETCH(bool, markdown);
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    QString sent;
    for (int i = 0; i < 40; ++i) {
        const QString delta = QStringLiteral("w%1 ").arg(i);
        sent += delta;
        panel.appendAssistantDelta(delta);
        // Checked before events are processed: the new word must be in the document as soon as the
        // call returns, even if its Markdown is rendered later. transcriptText() must hold the
        // exact source, with its trailing space.
        QVERIFY(transcript(panel).contains(QStringLiteral("w%1").arg(i)));
        QCOMPARE(panel.transcriptText(), QStringLiteral("智能体\n") + sent);
        // Pauses after words 0, 10, 20 and 30 give a delayed rendering a chance to run between
        // deltas, so text is also appended to an already rendered answer.
        if (i % 10 == 0)
            QTest::qWait(60);
    }
}

void tst_AgentChatPanel::longLineEndsAsOneParagraph_data()
{
    QTest::addColumn<bool>("markdown");
    // The lengths lie on both sides of the 4000 characters up to which the test expects a single
    // paragraph.
    QTest::addColumn<int>("length");
    QTest::newRow("plain") << false << 3500;
    QTest::newRow("markdown") << true << 3500;
    QTest::newRow("plain, very long") << false << 15000;
    QTest::newRow("markdown, very long") << true << 15000;
}

void tst_AgentChatPanel::longLineEndsAsOneParagraph()
{
    QFETCH(bool, markdown);
    QFETCH(int, length);
    QString line;
    // Every third piece is Chinese text without spaces, so the line offers few places to break.
    // The loop stops once length is reached, so the line may be a few characters longer.
    for (int i = 0; line.size() < length; ++i)
        line += i % 3 ? QStringLiteral("word%1 ").arg(i) : QStringLiteral("设备运行稳定");
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    panel.resize(500, 400);
    panel.show();
    stream(panel, line.left(length / 2), 7);
    // The pause falls in the middle of the line, so the second half continues a paragraph that may
    // have been rendered already.
    QTest::qWait(80);
    stream(panel, line.mid(length / 2), 7);
    panel.finishAssistantMessage();
    QCOMPARE(panel.transcriptText(), QStringLiteral("智能体\n") + line);

    QTextDocument* doc = document(panel);
    if (length <= 4000) {
        // Markdown drops blanks at the end of a paragraph, hence trimmed(); plain mode keeps them.
        // Two blocks are the label and one paragraph.
        QCOMPARE(transcript(panel),
                 QStringLiteral("智能体\n") + (markdown ? line.trimmed() : line));
        QCOMPARE(doc->blockCount(), 2);
        return;
    }
    // A line too long to lay out again in one go stays split into a few long paragraphs.
    QString shown;
    for (QTextBlock block = doc->firstBlock().next(); block.isValid(); block = block.next()) {
        // length() counts the block's separator as well. Pieces may pass 4000 somewhat, with 5000
        // as the bound.
        QVERIFY(block.length() <= 4000 + 1000);
        shown += block.text();
    }
    // For a length of 15000 this allows 2 + 5 = 7 blocks, so the line may be split but not into
    // many small pieces.
    QVERIFY(doc->blockCount() <= 2 + length / 3000);
    // Blanks may be lost where the line is split or rendered, so both sides are compared without
    // them. The other characters must be complete and in order.
    QCOMPARE(shown.remove(QLatin1Char(' ')), QString(line).remove(QLatin1Char(' ')));
}

void tst_AgentChatPanel::imagesAndFilesInModelTextAreNotLoaded()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // Large on purpose: a loaded picture would push the document's height past the limit checked
    // near the end.
    QImage picture(300, 300, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const QString path = directory.filePath(QStringLiteral("pic.png"));
    QVERIFY(picture.save(path));
    // A real local server, so a request for the web picture would show up as a connection. The
    // port is picked by the system.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString web = QStringLiteral("http://127.0.0.1:%1/pic.png").arg(server.serverPort());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QString inlined =
        QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());

    const QString previous = QDir::currentPath();
    // The relative name pic.png now points to a real file, so it stays unloaded because the panel
    // refuses and not because nothing is there. The directory belongs to the whole process and is
    // put back before the contents are checked.
    QDir::setCurrent(directory.path());
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    panel.resize(500, 400);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    // Four pictures cover a file URL, a relative name, a web address and inline data; a link and a
    // raw image tag name the file again. arg() with several arguments replaces in one pass, so
    // percent signs inside the inserted URLs are left alone.
    const QString text = QStringLiteral("![a](%1) ![b](pic.png) ![c](%2) ![d](%3)\n\n"
                                        "[file](%1) <img src=\"%1\">")
                             .arg(QUrl::fromLocalFile(path).toString(), web, inlined);
    stream(panel, text, 40);
    panel.finishAssistantMessage();
    QCoreApplication::processEvents();
    QDir::setCurrent(previous);

    QTextDocument* doc = document(panel);
    const QStringList names = {QUrl::fromLocalFile(path).toString(), QStringLiteral("pic.png"), web,
                               inlined};
    for (const QString& name : names) {
        // Asks the document for each name directly. A null result shows that the document itself
        // does not resolve it, which goes further than not finding a picture in the text.
        QVERIFY2(doc->resource(QTextDocument::ImageResource, QUrl(name)).isNull(),
                 qPrintable(name.left(60)));
    }
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it)
            QVERIFY(!it.fragment().charFormat().isImageFormat());
    }
    // Each picture is shown by its description instead.
    QVERIFY(transcript(panel).contains(QStringLiteral("[图片：a] [图片：b] [图片：c] [图片：d]")));
    // Had any of the 300 pixel pictures been loaded, the transcript would be that tall.
    QVERIFY(doc->size().height() < 200);
    // Waits a short while for a connection that must not come, since a request could be sent with
    // some delay.
    QVERIFY(!server.waitForNewConnection(100));
}

void tst_AgentChatPanel::linksOpenOnlyOnTheWeb_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << QUrl(QStringLiteral("https://example.com/a")) << true;
    QTest::newRow("http") << QUrl(QStringLiteral("http://example.com/a")) << true;
    QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/passwd")) << false;
    QTest::newRow("relative") << QUrl(QStringLiteral("notes.txt")) << false;
    QTest::newRow("mailto") << QUrl(QStringLiteral("mailto:a@example.com")) << false;
    QTest::newRow("qrc") << QUrl(QStringLiteral("qrc:/secret")) << false;
}

void tst_AgentChatPanel::linksOpenOnlyOnTheWeb()
{
    QFETCH(QUrl, url);
    QFETCH(bool, opened);
    UrlRecorder recorder;
    const QStringList schemes = {QStringLiteral("http"), QStringLiteral("https"),
                                 QStringLiteral("file"), QStringLiteral("mailto"),
                                 QStringLiteral("qrc")};
    // Handlers are installed for the refused schemes as well, so a wrongly opened URL is recorded
    // instead of reaching the desktop.
    for (const QString& scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    AgentChatPanel panel;
    // Sent straight from the browser's signal, so no link has to be rendered first and URLs that
    // Markdown might not turn into links can be tested.
    emit historyOf(panel)->anchorClicked(url);
    // Unset before the comparison, because a failing check returns at once and the handlers would
    // keep pointing to a destroyed recorder.
    for (const QString& scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
    QCOMPARE(recorder.opened, opened ? QList<QUrl>{url} : QList<QUrl>());
}

void tst_AgentChatPanel::clickOnLinkOpensIt()
{
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    showActive(panel);
    panel.appendAssistantDelta(QStringLiteral("see [the manual](https://example.com/m) now"));
    panel.finishAssistantMessage();
    QCoreApplication::processEvents();
    // Showing the link must not open it; that is left to the click.
    QVERIFY(recorder.opened.isEmpty());

    QTextBrowser* history = historyOf(panel);
    QTextCursor link = document(panel)->find(QStringLiteral("manual"));
    // Setting the position drops the selection and puts the cursor inside the word, so the click
    // hits the link's text.
    link.setPosition(link.selectionStart() + 2);
    const QPoint at = history->cursorRect(link).center();
    QTest::mouseClick(history->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(recorder.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/m"))});
}

void tst_AgentChatPanel::readerScrolledUpStays_data()
{
    QTest::addColumn<bool>("markdown");
    QTest::addColumn<bool>("atBottom");
    QTest::newRow("plain, scrolled up") << false << false;
    QTest::newRow("markdown, scrolled up") << true << false;
    QTest::newRow("plain, at the bottom") << false << true;
    QTest::newRow("markdown, at the bottom") << true << true;
}

void tst_AgentChatPanel::readerScrolledUpStays()
{
    QFETCH(bool, markdown);
    QFETCH(bool, atBottom);
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    panel.resize(400, 300);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    for (int i = 0; i < 40; ++i)
        panel.appendSystemMessage(QStringLiteral("line %1").arg(i));
    QScrollBar* scrollBar = historyOf(panel)->verticalScrollBar();
    QTRY_VERIFY(scrollBar->maximum() > 0);
    QTRY_COMPARE(scrollBar->value(), scrollBar->maximum());
    // A third of the way down is far from both ends, so following the stream and jumping to the
    // top would both be noticed.
    const int reading = atBottom ? scrollBar->maximum() : scrollBar->maximum() / 3;
    scrollBar->setValue(reading);

    panel.beginAssistantMessage();
    for (int i = 0; i < 30; ++i)
        stream(panel, QStringLiteral("delta %1\n\n").arg(i), 4);
    // The end has to lie clearly beyond the reading position; otherwise staying and following
    // would look the same.
    QTRY_VERIFY(scrollBar->maximum() > reading + 100);
    if (atBottom) {
        QTRY_COMPARE(scrollBar->value(), scrollBar->maximum());
    } else {
        // A rendering that is still due could move the view, so it gets time to run before the
        // position is checked.
        QTest::qWait(80);
        QCOMPARE(scrollBar->value(), reading);
    }
}

void tst_AgentChatPanel::selectionSurvivesDeltas_data()
{
    QTest::addColumn<bool>("markdown");
    QTest::newRow("plain") << false;
    QTest::newRow("markdown") << true;
}

void tst_AgentChatPanel::selectionSurvivesDeltas()
{
    QFETCH(bool, markdown);
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    panel.resize(400, 300);
    panel.show();
    panel.appendUserMessage(QStringLiteral("select these words"));
    panel.beginAssistantMessage();
    stream(panel, QStringLiteral("first part of the answer\n\n"));

    QTextBrowser* history = historyOf(panel);
    // The selection is in the question, outside the open answer, whose blocks may be replaced as
    // more text arrives.
    QTextCursor selection = document(panel)->find(QStringLiteral("these words"));
    QVERIFY(!selection.isNull());
    history->setTextCursor(selection);
    stream(panel, QStringLiteral("more **text** arrives\n\nand more"));
    QTest::qWait(80);
    QCOMPARE(history->textCursor().selectedText(), QStringLiteral("these words"));
    // Finishing can render the answer once more, so the selection is checked again afterwards.
    panel.finishAssistantMessage();
    QCOMPARE(history->textCursor().selectedText(), QStringLiteral("these words"));
}

void tst_AgentChatPanel::contextMenuCopiesSourceText()
{
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    showActive(panel);
    panel.appendUserMessage(QStringLiteral("问题"));
    panel.appendAssistantDelta(QStringLiteral("**粗体** and `code`"));
    panel.finishAssistantMessage();
    QCoreApplication::processEvents();

    QTextBrowser* history = historyOf(panel);
    // Opens the context menu over the text found and triggers the action with the given object
    // name. This relies on the menu being shown without blocking, as the code after sendEvent()
    // has to run while it is open. A failing QVERIFY leaves the lambda, not the test.
    const auto trigger = [&](const QString& find, const char* action) {
        QTextCursor at = document(panel)->find(find);
        const QPoint position = history->cursorRect(at).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, position,
                                history->viewport()->mapToGlobal(position));
        QCoreApplication::sendEvent(history->viewport(), &event);
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Fallback for when the menu is not reported as the active popup: it is then looked up as
        // a child of the browser.
        if (!menu)
            menu = history->findChild<QMenu*>();
        QVERIFY(menu);
        auto* item = menu->findChild<QAction*>(QString::fromLatin1(action));
        QVERIFY(item);
        QVERIFY(item->isEnabled());
        item->trigger();
        menu->close();
    };

    // Emptied first so that text left from earlier cannot satisfy the comparison.
    QGuiApplication::clipboard()->clear();
    // The search uses the rendered word, while the copy must bring back the source with its
    // asterisks and backticks.
    trigger(QStringLiteral("粗体"), "agentChatCopyMessage");
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("**粗体** and `code`"));
    trigger(QStringLiteral("问题"), "agentChatCopyMessage");
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("问题"));
    // Copy all does not depend on the place clicked; any text that can be found will do.
    trigger(QStringLiteral("code"), "agentChatCopyAll");
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("用户\n问题\n\n智能体\n**粗体** and `code`"));
}

void tst_AgentChatPanel::setTranscriptShowsAStoredConversation_data()
{
    QTest::addColumn<bool>("markdown");
    QTest::newRow("plain") << false;
    QTest::newRow("markdown") << true;
}

void tst_AgentChatPanel::setTranscriptShowsAStoredConversation()
{
    QFETCH(bool, markdown);
    AgentChatPanel panel;
    panel.setMarkdownEnabled(markdown);
    showActive(panel);

    // An assistant message without content, just reasoning and a tool call. It must not produce an
    // empty answer block.
    ChatMessage call = stored(QStringLiteral("assistant"), QString());
    call.reasoningContent = QStringLiteral("先查设备");
    call.toolCalls.append(toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"),
                                       QJsonObject{{QStringLiteral("id"), 7}}));
    // The result names its call by the id c1. Its content has a line feed and repeated spaces, to
    // see it put on one line.
    ChatMessage result = stored(QStringLiteral("tool"), QStringLiteral("pump\nok   fine"));
    result.toolCallId = QStringLiteral("c1");
    result.name = QStringLiteral("lookup");
    const QVector<ChatMessage> conversation = {
        stored(QStringLiteral("user"), QStringLiteral("查一下 7 号")),
        call,
        result,
        stored(QStringLiteral("assistant"), QStringLiteral("**7 号**正常")),
        stored(QStringLiteral("user"), QStringLiteral("谢谢")),
        stored(QStringLiteral("assistant"), QStringLiteral("不客气")),
    };
    // Set before the transcript is replaced, so the check further down can show that the busy
    // state is left alone.
    panel.setBusy(true);
    panel.setTranscript(conversation);

    const QStringList lines = transcript(panel).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString answer = markdown ? QStringLiteral("7 号正常") : QStringLiteral("**7 号**正常");
    // The first assistant message gives no answer label because its content is empty. "pump\nok
    // fine" is shown as "pump ok fine". The reasoning has its unfold link although no message
    // actions were enabled.
    QCOMPARE(lines,
             (QStringList{QStringLiteral("用户"), QStringLiteral("查一下 7 号"),
                          QStringLiteral("思考 展开"), QStringLiteral("先查设备"),
                          QStringLiteral("调用工具 lookup {\"id\":7}"),
                          QStringLiteral("工具结果 lookup：pump ok fine"), QStringLiteral("智能体"),
                          answer, QStringLiteral("用户"), QStringLiteral("谢谢"),
                          QStringLiteral("智能体"), QStringLiteral("不客气")}));
    // The reasoning is folded: its text is there, but hidden.
    const QTextBlock reasoning = document(panel)->find(QStringLiteral("先查设备")).block();
    QVERIFY(!reasoning.isVisible());
    QVERIFY(document(panel)->find(QStringLiteral("不客气")).block().isVisible());
    if (markdown) {
        // The question contains the same words, so the search starts from the first answer label
        // and hits the bold text in the answer.
        const QTextCursor bold = document(panel)->find(
            QStringLiteral("7 号"), document(panel)->find(QStringLiteral("智能体")));
        QVERIFY(bold.charFormat().fontWeight() > QFont::Normal);
    }
    // Copy all has every message's source.
    QVERIFY(panel.transcriptText().contains(QStringLiteral("智能体\n**7 号**正常")));
    QVERIFY(
        panel.transcriptText().startsWith(QStringLiteral("用户\n查一下 7 号\n\n思考\n先查设备")));

    // The busy state stays, no answer is open: the next delta starts a block of its own.
    QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("agentChatStop"))->isEnabled());
    panel.appendAssistantDelta(QStringLiteral("新的"));
    QVERIFY(transcript(panel).endsWith(QStringLiteral("不客气\n智能体\n新的")));
    // The end is in view.
    QScrollBar* bar = historyOf(panel)->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
}

void tst_AgentChatPanel::setTranscriptReplacesWhatWasShown()
{
    AgentChatPanel panel;
    panel.appendUserMessage(QStringLiteral("旧问题"));
    // Left open on purpose: the new transcript has to close it, or the later delta would continue
    // without a label.
    panel.appendAssistantDelta(QStringLiteral("旧回答还开着"));
    panel.setTranscript({stored(QStringLiteral("user"), QStringLiteral("新问题")),
                         stored(QStringLiteral("system"), QStringLiteral("提示"))});
    QCOMPARE(transcript(panel), QStringLiteral("用户\n新问题\n系统\n提示"));
    // The old answer is closed for good.
    panel.appendAssistantDelta(QStringLiteral("答"));
    QCOMPARE(transcript(panel), QStringLiteral("用户\n新问题\n系统\n提示\n智能体\n答"));
    // An empty list is valid and leaves an empty panel.
    panel.setTranscript({});
    QVERIFY(transcript(panel).isEmpty());
    QVERIFY(panel.transcriptText().isEmpty());
}

void tst_AgentChatPanel::messageActionsAreOffByDefault()
{
    AgentChatPanel panel;
    QCOMPARE(panel.messageActions(), AgentChatPanel::NoMessageActions);
    panel.setMarkdownEnabled(true);
    // Together with the turn below this offers a place for reasoning folding, editing,
    // regenerating and copying code, so a link that appears by mistake is caught whichever kind it
    // is.
    panel.appendReasoningDelta(QStringLiteral("想"));
    answerTurn(panel, QStringLiteral("问"), QStringLiteral("```\ncode\n```\n"));
    QCOMPARE(linkCount(panel, QStringLiteral("qtagent:")), 0);
    QVERIFY(!transcript(panel).contains(QStringLiteral("重新生成")));
    QVERIFY(!transcript(panel).contains(QStringLiteral("编辑")));
    QVERIFY(!transcript(panel).contains(QStringLiteral("复制代码")));
}

void tst_AgentChatPanel::regenerateFollowsTheLastAnswerWhileIdle()
{
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::RegenerateAction);
    showActive(panel);
    QSignalSpy regenerate(&panel, &AgentChatPanel::regenerateRequested);
    QSignalSpy sent(&panel, &AgentChatPanel::sendRequested);

    // The link needs an idle panel and no open answer. The steps below take away one condition
    // after the other.
    answerTurn(panel, QStringLiteral("第一问"), QStringLiteral("第一答"));
    QVERIFY(transcript(panel).endsWith(QStringLiteral("第一答\n重新生成")));

    // Busy, or with an answer open, nothing is offered.
    panel.setBusy(true);
    QCOMPARE(linkCount(panel, QStringLiteral("qtagent:regenerate")), 0);
    panel.appendUserMessage(QStringLiteral("第二问"));
    panel.appendAssistantDelta(QStringLiteral("第二"));
    // Idle again, but the second answer is still open, so there is still no link until it is
    // finished.
    panel.setBusy(false);
    QCOMPARE(linkCount(panel, QStringLiteral("qtagent:regenerate")), 0);
    panel.finishAssistantMessage();

    // Only the last answer offers it.
    QCOMPARE(linkCount(panel, QStringLiteral("qtagent:regenerate")), 1);
    QCOMPARE(transcript(panel),
             QStringLiteral("用户\n第一问\n智能体\n第一答\n用户\n第二问\n智能体\n第二\n重新生成"));
    QVERIFY(clickLink(panel, QStringLiteral("qtagent:regenerate")));
    QCOMPARE(regenerate.count(), 1);
    QCOMPARE(sent.count(), 0);
    // The owner decides what happens; the panel changed nothing.
    QVERIFY(transcript(panel).endsWith(QStringLiteral("第二\n重新生成")));

    // A question without an answer yet has nothing to regenerate.
    panel.appendUserMessage(QStringLiteral("第三问"));
    QCOMPARE(linkCount(panel, QStringLiteral("qtagent:regenerate")), 0);
}

void tst_AgentChatPanel::regenerateIsOfferedForAFailedTurn_data()
{
    // A turn can fail before or after the answer was opened. In both cases no answer text exists,
    // and the link still has to be offered.
    QTest::addColumn<bool>("answerOpened");
    QTest::newRow("after an empty answer") << true;
    QTest::newRow("with no answer at all") << false;
}

void tst_AgentChatPanel::regenerateIsOfferedForAFailedTurn()
{
    QFETCH(bool, answerOpened);
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::RegenerateAction);
    panel.appendUserMessage(QStringLiteral("问"));
    if (answerOpened)
        panel.beginAssistantMessage();
    panel.setBusy(true);
    panel.appendSystemMessage(QStringLiteral("连接失败"));
    // Called in the second row without an opened answer as well. The expected end has no answer
    // label between the failure and the link, so an empty answer leaves no trace.
    panel.finishAssistantMessage();
    panel.setBusy(false);
    // After the failure, at the end of the turn.
    QVERIFY(transcript(panel).endsWith(QStringLiteral("连接失败\n重新生成")));
}

void tst_AgentChatPanel::editPutsTheLastQuestionBackAndResends()
{
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::EditAction);
    showActive(panel);
    QSignalSpy edited(&panel, &AgentChatPanel::editResent);
    QSignalSpy sent(&panel, &AgentChatPanel::sendRequested);
    auto* hint = panel.findChild<QLabel*>(QStringLiteral("agentChatEditHint"));
    QVERIFY(hint);
    // isHidden() tells whether the label itself was hidden, whereas isVisible() further down also
    // requires its parents to be shown.
    QVERIFY(hint->isHidden());

    answerTurn(panel, QStringLiteral("第一问"), QStringLiteral("第一答"));
    // Two lines, to see that the question returns to the input with its line break.
    answerTurn(panel, QStringLiteral("第二问\n两行"), QStringLiteral("第二答"));
    // Only under the last question.
    QCOMPARE(linkCount(panel, QStringLiteral("qtagent:edit")), 1);
    QCOMPARE(transcript(panel), QStringLiteral("用户\n第一问\n智能体\n第一答\n用户\n第二问\n两行\n"
                                               "编辑\n智能体\n第二答"));

    // A draft is present when editing starts, so putting the question back has to replace it and
    // not append to it.
    inputOf(panel)->setPlainText(QStringLiteral("草稿"));
    QVERIFY(clickLink(panel, QStringLiteral("qtagent:edit")));
    QVERIFY(panel.isEditing());
    QCOMPARE(inputOf(panel)->toPlainText(), QStringLiteral("第二问\n两行"));
    QVERIFY(hint->isVisible());
    QTRY_VERIFY(inputOf(panel)->hasFocus());

    // The edited text is trimmed like a normal send, but goes out through editResent and not
    // through sendRequested.
    inputOf(panel)->setPlainText(QStringLiteral("  改过的第二问 "));
    QTest::keyClick(inputOf(panel), Qt::Key_Return);
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toString(), QStringLiteral("改过的第二问"));
    QCOMPARE(sent.count(), 0);
    QVERIFY(!panel.isEditing());
    QVERIFY(hint->isHidden());
    // After a resend the input is empty: the draft typed before is not put back, unlike when the
    // edit is dropped.
    QVERIFY(inputOf(panel)->toPlainText().isEmpty());

    // The next send is a plain one again.
    inputOf(panel)->setPlainText(QStringLiteral("第三问"));
    // Sending the edit has ended the edit mode, so this goes out as sendRequested and the count of
    // editResent stays at one.
    QTest::keyClick(inputOf(panel), Qt::Key_Return);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(edited.count(), 1);
}

void tst_AgentChatPanel::editIsDroppedByEscapeClearAndTranscript_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("escape") << "escape";
    QTest::newRow("clear") << "clear";
    QTest::newRow("transcript") << "transcript";
}

void tst_AgentChatPanel::editIsDroppedByEscapeClearAndTranscript()
{
    QFETCH(QString, how);
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::EditAction);
    showActive(panel);
    QSignalSpy edited(&panel, &AgentChatPanel::editResent);
    QSignalSpy sent(&panel, &AgentChatPanel::sendRequested);
    answerTurn(panel, QStringLiteral("问"), QStringLiteral("答"));
    inputOf(panel)->setPlainText(QStringLiteral("草稿"));
    QVERIFY(clickLink(panel, QStringLiteral("qtagent:edit")));
    QVERIFY(panel.isEditing());

    // Three ways out of an edit: the key, the Clear button and a new conversation, which removes
    // the question being edited.
    if (how == QLatin1String("escape"))
        QTest::keyClick(inputOf(panel), Qt::Key_Escape);
    else if (how == QLatin1String("clear"))
        panel.findChild<QPushButton*>(QStringLiteral("agentChatClear"))->click();
    else
        panel.setTranscript({stored(QStringLiteral("user"), QStringLiteral("别的"))});
    QVERIFY(!panel.isEditing());
    // The draft that editing had replaced is back in the input, whichever way the edit ended.
    QCOMPARE(inputOf(panel)->toPlainText(), QStringLiteral("草稿"));
    QVERIFY(panel.findChild<QLabel*>(QStringLiteral("agentChatEditHint"))->isHidden());
    // Sends the restored draft as an ordinary question, which proves that the edit mode is really
    // over and not just hidden.
    QTest::keyClick(inputOf(panel), Qt::Key_Return);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(edited.count(), 0);
}

void tst_AgentChatPanel::actionLinksLeaveTheMessagesAlone()
{
    AgentChatPanel panel;
    panel.setMarkdownEnabled(true);
    panel.setMessageActions(AgentChatPanel::AllMessageActions);
    showActive(panel);
    // Two turns, so that links have to move from the first to the second and any remains at the
    // old place would show.
    answerTurn(panel, QStringLiteral("问一"), QStringLiteral("答一"));
    answerTurn(panel, QStringLiteral("问二"), QStringLiteral("**答二**"));
    QVERIFY(transcript(panel).contains(QStringLiteral("编辑")));
    // Copy all and copy one message know nothing of the links.
    QCOMPARE(panel.transcriptText(),
             QStringLiteral("用户\n问一\n\n智能体\n答一\n\n用户\n问二\n\n智能体\n**答二**"));
    QTextBrowser* history = historyOf(panel);
    const QPoint position =
        history->cursorRect(document(panel)->find(QStringLiteral("答二"))).center();
    // Copying is tried on the last answer, since its regenerate link stands right below and could
    // slip into the copied text.
    QContextMenuEvent event(QContextMenuEvent::Mouse, position,
                            history->viewport()->mapToGlobal(position));
    QCoreApplication::sendEvent(history->viewport(), &event);
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu)
        menu = history->findChild<QMenu*>();
    QVERIFY(menu);
    menu->findChild<QAction*>(QStringLiteral("agentChatCopyMessage"))->trigger();
    menu->close();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("**答二**"));

    // Taking the links away and back, turn after turn, leaves exactly the messages.
    panel.setMessageActions(AgentChatPanel::NoMessageActions);
    QCOMPARE(transcript(panel),
             QStringLiteral("用户\n问一\n智能体\n答一\n用户\n问二\n智能体\n答二"));
}

void tst_AgentChatPanel::linksAreReachedWithTheKeyboard()
{
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::RegenerateAction | AgentChatPanel::EditAction);
    showActive(panel);
    QSignalSpy regenerate(&panel, &AgentChatPanel::regenerateRequested);
    answerTurn(panel, QStringLiteral("问"), QStringLiteral("答"));

    QTextBrowser* history = historyOf(panel);
    history->setFocus();
    QTRY_VERIFY(history->hasFocus());
    QStringList reached;
    // Two links, two Tab presses. They are reached in document order: edit under the question
    // first, then regenerate under the answer.
    for (int i = 0; i < 2; ++i) {
        QTest::keyClick(history, Qt::Key_Tab);
        reached << history->textCursor().selectedText();
    }
    QCOMPARE(reached, (QStringList{QStringLiteral("编辑"), QStringLiteral("重新生成")}));
    // Return follows the link reached last, which is why regenerate is counted here.
    QTest::keyClick(history, Qt::Key_Return);
    QCOMPARE(regenerate.count(), 1);
}

void tst_AgentChatPanel::copyCodeCopiesExactlyTheBlocksSource_data()
{
    QTest::addColumn<QString>("markdown");
    // One entry per code block in document order; the position in the list is the number in the
    // link's target. An empty list means that no link may appear.
    QTest::addColumn<QStringList>("copies");

    // The tab and the two blanks after "return 0;" must be copied as written, although they are
    // hard to see in the transcript. The line feed before the closing fence is not part of the
    // copy.
    QTest::newRow("fenced, tabs and trailing blanks")
        << QStringLiteral("Two blocks:\n\n```cpp\nint main()\n{\n\treturn 0;  \n}\n```\n\n"
                          "and\n\n~~~\n$ make\n~~~\n")
        << QStringList{QStringLiteral("int main()\n{\n\treturn 0;  \n}"), QStringLiteral("$ make")};
    // The four columns that make it code are not part of the copy: "    make" gives "make".
    QTest::newRow("indented code, from what is shown")
        << QStringLiteral("Run:\n\n    make\n    make install\n\nDone.")
        << QStringList{QStringLiteral("make\nmake install")};
    // The three blanks that tie the fence to the list item are removed from the copied line.
    QTest::newRow("in a list item")
        << QStringLiteral("1. build:\n\n   ```sh\n   cmake -B b\n   ```\n2. done\n")
        << QStringList{QStringLiteral("cmake -B b")};
    QTest::newRow("no code") << QStringLiteral("just `inline`") << QStringList();
}

void tst_AgentChatPanel::copyCodeCopiesExactlyTheBlocksSource()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, copies);

    // Stored answers are rendered in one go and streamed ones in steps; both have to yield the
    // same links and copies.
    for (const bool streamed : {true, false}) {
        AgentChatPanel panel;
        panel.setMarkdownEnabled(true);
        panel.setMessageActions(AgentChatPanel::CopyCodeAction);
        showActive(panel);
        if (streamed)
            answerTurn(panel, QStringLiteral("问"), markdown);
        else
            panel.setTranscript({stored(QStringLiteral("user"), QStringLiteral("问")),
                                 stored(QStringLiteral("assistant"), markdown)});
        QCOMPARE(linkCount(panel, QStringLiteral("qtagent:copy/")), copies.size());
        QCOMPARE(transcript(panel).count(QStringLiteral("复制代码")), copies.size());
        for (int i = 0; i < copies.size(); ++i) {
            // Cleared for each block, so a click that copies nothing cannot pass with the text of
            // the one before.
            QGuiApplication::clipboard()->clear();
            QVERIFY(clickLink(panel, QStringLiteral("qtagent:copy/%1").arg(i)));
            QCOMPARE(QGuiApplication::clipboard()->text(), copies.at(i));
        }
        // Each link sits right under its block.
        if (!copies.isEmpty()) {
            // The block before the link has to be code and the link's own block must not be, or
            // the link would look like a line of the code.
            const QTextBlock link = findLink(panel, QStringLiteral("qtagent:copy/0")).block();
            QVERIFY(link.previous().blockFormat().hasProperty(QTextFormat::BlockCodeLanguage));
            QVERIFY(!link.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage));
        }
        // The link texts are not part of the source, so a copied transcript holds just the
        // Markdown.
        QCOMPARE(panel.transcriptText(), QStringLiteral("用户\n问\n\n智能体\n") + markdown);
    }
}

void tst_AgentChatPanel::reasoningFoldsAndUnfolds()
{
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::FoldReasoningAction);
    showActive(panel);
    panel.appendUserMessage(QStringLiteral("问"));
    panel.appendReasoningDelta(QStringLiteral("第一行\n第二行"));
    panel.appendAssistantDelta(QStringLiteral("答"));
    panel.finishAssistantMessage();
    QCOMPARE(transcript(panel), QStringLiteral("用户\n问\n思考 收起\n第一行\n第二行\n智能体\n答"));

    QTextDocument* doc = document(panel);
    // Finds hidden text too and asks its block. The text must not occur earlier in the transcript,
    // as the first hit is used.
    const auto visible = [doc](const QString& text) {
        return doc->find(text).block().isVisible();
    };
    // Measured before folding, to show that hidden lines give up their space and later get it back
    // in full.
    const qreal unfolded = doc->documentLayout()->documentSize().height();
    QVERIFY(visible(QStringLiteral("第一行")));

    QVERIFY(clickLink(panel, QStringLiteral("qtagent:fold/")));
    QVERIFY(!visible(QStringLiteral("第一行")));
    QVERIFY(!visible(QStringLiteral("第二行")));
    QVERIFY(visible(QStringLiteral("思考")));
    QVERIFY(visible(QStringLiteral("答")));
    QVERIFY(transcript(panel).contains(QStringLiteral("思考 展开")));
    // The layout may follow the change of visibility with a delay, so the height is polled.
    QTRY_VERIFY(doc->documentLayout()->documentSize().height() < unfolded);

    QVERIFY(clickLink(panel, QStringLiteral("qtagent:fold/")));
    QVERIFY(visible(QStringLiteral("第一行")));
    QVERIFY(visible(QStringLiteral("第二行")));
    QVERIFY(transcript(panel).contains(QStringLiteral("思考 收起")));
    QTRY_COMPARE(doc->documentLayout()->documentSize().height(), unfolded);
    // The word for folding next to the label belongs to the link and does not appear in the source
    // text.
    QCOMPARE(panel.transcriptText(),
             QStringLiteral("用户\n问\n\n思考\n第一行\n第二行\n\n智能体\n答"));
}

void tst_AgentChatPanel::reasoningStreamedWhileFoldedStaysFolded()
{
    AgentChatPanel panel;
    panel.setMessageActions(AgentChatPanel::FoldReasoningAction);
    showActive(panel);
    panel.appendReasoningDelta(QStringLiteral("开始"));
    // Folds while the reasoning is still arriving, before its answer exists.
    QVERIFY(clickLink(panel, QStringLiteral("qtagent:fold/")));
    // The line feeds create new blocks after the folding. These have to be hidden when they are
    // made, since the click only reached those that existed.
    panel.appendReasoningDelta(QStringLiteral("\n更多\n再多"));
    QTextDocument* doc = document(panel);
    for (const QString& text :
         {QStringLiteral("开始"), QStringLiteral("更多"), QStringLiteral("再多")})
        QVERIFY2(!doc->find(text).block().isVisible(), qPrintable(text));
    panel.appendAssistantDelta(QStringLiteral("答案"));
    // The answer follows hidden blocks and must not take over their state.
    QVERIFY(doc->find(QStringLiteral("答案")).block().isVisible());
}

void tst_AgentChatPanel::truncatedAnswerEndsWithMutedLine_data()
{
    QTest::addColumn<bool>("open");
    QTest::newRow("answer still open") << true;
    QTest::newRow("answer finished") << false;
}

void tst_AgentChatPanel::truncatedAnswerEndsWithMutedLine()
{
    QFETCH(bool, open);
    AgentChatPanel panel;
    panel.setMessageColors(Qt::blue, Qt::darkGreen, Qt::gray);
    // With nothing in the transcript there is no answer to mark, so no notice may appear.
    panel.markAssistantTruncated();
    QVERIFY(transcript(panel).isEmpty());

    panel.appendUserMessage(QStringLiteral("写长文"));
    panel.appendAssistantDelta(QStringLiteral("很长的回答"));
    if (!open)
        panel.finishAssistantMessage();
    // Works for an open and for a finished answer, since the length limit may be reported after
    // the finish. markAssistantStopped() differs: without an open answer it adds nothing.
    panel.markAssistantTruncated();
    const QString line = QStringLiteral("（回答达到长度上限，已截断）");
    QCOMPARE(transcript(panel), QStringLiteral("用户\n写长文\n智能体\n很长的回答\n") + line);
    QTextCursor at = document(panel)->find(line);
    QCOMPARE(at.charFormat().foreground().color(), QColor(Qt::gray));
    // The answer is closed: what comes next is a new answer.
    panel.appendAssistantDelta(QStringLiteral("下一段"));
    QVERIFY(transcript(panel).endsWith(line + QStringLiteral("\n智能体\n下一段")));
}

void tst_AgentChatPanel::placeholderTextCanBeSet()
{
    AgentChatPanel panel;
    QCOMPARE(panel.placeholderText(), QStringLiteral("请输入 Corvane 问题..."));
    // The getter and the input widget are both checked, so the text cannot be stored without being
    // shown.
    panel.setPlaceholderText(QStringLiteral("问点别的"));
    QCOMPARE(panel.placeholderText(), QStringLiteral("问点别的"));
    QCOMPARE(inputOf(panel)->placeholderText(), QStringLiteral("问点别的"));
}

// Widgets, the clipboard and input events need a full QApplication, which this macro creates. The
// moc file is included because UrlRecorder and the test class declare Q_OBJECT in this source
// file.
QTEST_MAIN(tst_AgentChatPanel)
#include "tst_agentchatpanel.moc"
