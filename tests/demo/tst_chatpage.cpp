/*
 * Checks what the chat panels of the three demo pages have in common: answers rendered in the
 * demo's colours, and a stopped answer closed by a fixed line. The tests run on rows that name a
 * panel; showChatPanel() brings up its page in a new window, and the mock model answers. Stopping
 * needs the moment when the first piece has arrived, and the source of that signal depends on the
 * page: a ChatReply on the basic page, an AgentExecutor on the others.
 */
#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"
#include "MessageColors.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ChatModel.h>

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;

namespace {

const QString StoppedLine = QStringLiteral("（已停止）");
const QString MockAnswerStart = QStringLiteral("Corvane 模拟模型正在本地运行。");

// Gives the rendered history as HTML, where colours appear as text such as "#rrggbb". Callers can
// therefore search for QColor::name(), ignoring case.
QString historyHtml(AgentChatPanel* panel)
{
    return panel->findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"))->toHtml();
}

// Returns once the answer of the question just sent has streamed its first piece.
bool waitForFirstPiece(CorvaneDemoWindow& window, AgentChatPanel* panel)
{
    // Anything but the device panel maps to the MCP executor. For the basic panel the name is
    // meaningless, and the branch below never uses it.
    const QString executorName = panel->objectName() == QStringLiteral("deviceAgentPanel")
                                     ? QStringLiteral("deviceAgentExecutor")
                                     : QStringLiteral("mcpAgentExecutor");
    if (panel->objectName() != QStringLiteral("basicChatPanel")) {
        // A spy records only what is emitted after it exists, so this function has to be called
        // straight after send(), before the event loop delivers the first piece.
        QSignalSpy deltas(window.findChild<AgentExecutor*>(executorName),
                          &AgentExecutor::assistantDelta);
        return deltas.wait(5000);
    }
    auto* reply = window.findChild<ChatReply*>();
    // Without a running reply there is nothing to spy on; returning false lets the caller's
    // QVERIFY report it.
    if (!reply)
        return false;
    QSignalSpy deltas(reply, &ChatReply::deltaReceived);
    return deltas.wait(5000);
}

void chatPanels()
{
    QTest::addColumn<QString>("panelName");
    QTest::newRow("basic chat") << QStringLiteral("basicChatPanel");
    QTest::newRow("device agent") << QStringLiteral("deviceAgentPanel");
    QTest::newRow("mcp tools") << QStringLiteral("mcpAgentPanel");
}

// How the user stops an answer: the Stop button, or Esc in the input.
enum class StopBy
{
    Button,
    Escape,
};

} // namespace

// Lets the enum travel through the QVariant-based test table, for addColumn<StopBy>() and QFETCH.
// The macro has to stand outside any namespace, hence its place after the unnamed one.
Q_DECLARE_METATYPE(StopBy)

class tst_ChatPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void panelsRenderMarkdownInTheDemoColours_data();
    void panelsRenderMarkdownInTheDemoColours();
    void stoppedAnswerEndsWithTheStoppedLine_data();
    void stoppedAnswerEndsWithTheStoppedLine();

private:
    QTemporaryDir m_workingDirectory;
};

void tst_ChatPage::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    // With no profile of the user's in reach, the window starts on the mock model, whose wording
    // the checks rely on.
    isolateFromUserProfiles(m_workingDirectory);
}

void tst_ChatPage::panelsRenderMarkdownInTheDemoColours_data()
{
    chatPanels();
}

// Checks colours in two ways: the sender colours by searching the HTML, the link and code colours
// by reading the formats in the text document.
void tst_ChatPage::panelsRenderMarkdownInTheDemoColours()
{
    QFETCH(QString, panelName);

    CorvaneDemoWindow window;
    auto* panel = showChatPanel(&window, panelName);
    QVERIFY(panel);
    QVERIFY(panel->isMarkdownEnabled());
    const MessageColors colors = demoMessageColors();
    // A page's hint is its first message, so the colours are set before anything is shown; the
    // basic chat page shows its hint above the transcript instead.
    if (panelName != QLatin1String("basicChatPanel"))
        QVERIFY(historyHtml(panel).contains(colors.system.name(), Qt::CaseInsensitive));

    send(panel, QStringLiteral("你好"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    const QString html = historyHtml(panel);
    QVERIFY(html.contains(colors.user.name(), Qt::CaseInsensitive));
    QVERIFY(html.contains(colors.assistant.name(), Qt::CaseInsensitive));
    QVERIFY(!html.contains(QStringLiteral("#1d4ed8"), Qt::CaseInsensitive));

    // Links and code blocks of an answer in the demo's colours too.
    panel->appendAssistantDelta(
        QStringLiteral("See [Qt](https://www.qt.io).\n\n```\ncmake --build .\n```\n"));
    panel->finishAssistantMessage();
    // The document is walked because it ties a colour to the exact block or fragment; a search in
    // the HTML would only show that the colour occurs somewhere.
    QTextDocument* document =
        panel->findChild<QTextBrowser*>(QStringLiteral("agentChatHistory"))->document();
    // The comparisons in the loop run only on a match. Without these flags a transcript lacking
    // the link or the code block would pass unnoticed.
    bool sawLink = false;
    bool sawCode = false;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage) &&
            block.text() == QLatin1String("cmake --build .")) {
            QCOMPARE(block.blockFormat().background().color(), colors.codeBackground);
            sawCode = true;
        }
        // Link formatting belongs to a fragment, a run of equally formatted characters, so each
        // block is searched fragment by fragment.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().anchorHref() == QLatin1String("https://www.qt.io")) {
                QCOMPARE(it.fragment().charFormat().foreground().color(), colors.link);
                sawLink = true;
            }
        }
    }
    QVERIFY(sawLink);
    QVERIFY(sawCode);
}

void tst_ChatPage::stoppedAnswerEndsWithTheStoppedLine_data()
{
    QTest::addColumn<QString>("panelName");
    QTest::addColumn<StopBy>("stopBy");
    // Three panels times two ways to stop give six rows, with names such as "basicChatPanel,
    // escape".
    for (const char* panel : {"basicChatPanel", "deviceAgentPanel", "mcpAgentPanel"}) {
        QTest::addRow("%s, stop button", panel) << QString::fromLatin1(panel) << StopBy::Button;
        QTest::addRow("%s, escape", panel) << QString::fromLatin1(panel) << StopBy::Escape;
    }
}

void tst_ChatPage::stoppedAnswerEndsWithTheStoppedLine()
{
    QFETCH(QString, panelName);
    QFETCH(StopBy, stopBy);

    CorvaneDemoWindow window;
    auto* panel = showChatPanel(&window, panelName);

    send(panel, QStringLiteral("请停下"));
    QVERIFY(waitForFirstPiece(window, panel));
    // Both ways must have the same result. The key goes directly to the input field, because that
    // is where a user's Esc would arrive.
    if (stopBy == StopBy::Button)
        button(panel, "agentChatStop")->click();
    else
        QTest::keyClick(panel->findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput")),
                        Qt::Key_Escape);
    QVERIFY(isIdle(panel));
    const QString stopped = transcript(panel);
    // The last message; the basic chat page follows it with its "重新生成" link.
    QVERIFY(panel->transcriptText().endsWith(StoppedLine));
    QVERIFY(stopped.contains(QStringLiteral("Corvane")));
    // "Corvane" present but the full first sentence absent means the stop fell between the mock's
    // two pieces.
    QVERIFY(!stopped.contains(MockAnswerStart));

    // A complete answer carries no such line.
    send(panel, QStringLiteral("再来一次"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    const QString text = transcript(panel);
    QCOMPARE(occurrences(text, StoppedLine), 1);
    // Cuts the text at the stopped line, so the complete answer must belong to the second
    // question.
    QVERIFY(text.mid(text.indexOf(StoppedLine)).contains(MockAnswerStart));
    QVERIFY(!text.trimmed().endsWith(StoppedLine));
}

QTEST_MAIN(tst_ChatPage)
#include "tst_chatpage.moc"
