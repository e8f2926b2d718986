/*
 * Exercises the device analysis page of a real CorvaneDemoWindow through its widgets: the layout,
 * the table contents, and what stopping, failing, clearing and asking again do to the chat
 * transcript and the trace table. A test that runs a turn builds its own window, wraps it in
 * DevicePage, attaches signal spies to the executor, sends a question and waits for a signal
 * before it checks results. initTestCase isolates the user profiles first, and its working
 * directory is the one piece of state the tests share.
 */
#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"
#include "LoopbackChatServer.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/ToolCallTraceView.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;

namespace {

// Opening of the mock's streamed answer; counting it in a transcript tells how many mock answers
// got at least this far.
const QString MockAnswerStart = QStringLiteral("Corvane 模拟模型正在本地运行。");
const QString DeviceQuestion = QStringLiteral("查找异常设备并导出报告");

// Looks up the page's widgets by object name. The pointers belong to the window's object tree, so
// they are valid only while that window lives, and findChild gives null for a name it cannot find.
struct DevicePage
{
    explicit DevicePage(CorvaneDemoWindow& window)
        : page(showPage(&window, QStringLiteral("数据分析")))
        , panel(window.findChild<AgentChatPanel*>(QStringLiteral("deviceAgentPanel")))
        , traces(window.findChild<ToolCallTraceView*>(QStringLiteral("toolCallTrace")))
        , devices(window.findChild<QTableWidget*>(QStringLiteral("deviceTable")))
        , executor(window.findChild<AgentExecutor*>(QStringLiteral("deviceAgentExecutor")))
    {}

    QWidget* page;
    AgentChatPanel* panel;
    ToolCallTraceView* traces;
    QTableWidget* devices;
    AgentExecutor* executor;
};

// Reads one row as text. A cell without an item becomes an empty string, so a missing item and a
// blank one compare equal, as in the alarm column of row 0.
QStringList tableRow(QTableWidget* table, int row)
{
    QStringList cells;
    for (int column = 0; column < table->columnCount(); ++column)
        cells << (table->item(row, column) ? table->item(row, column)->text() : QString());
    return cells;
}

} // namespace

class tst_DeviceAgentPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pageLayout();
    void deviceTableShowsTheInitialReadings();
    void stopWhileStreamingKeepsTheTextAndNextQuestionGetsItsOwnHeader();
    void failureThenNextQuestion();
    void secondQuestionClearsTheTraces();
    void clearWhileBusyCancelsTheTurn();

private:
    QTemporaryDir m_workingDirectory;
};

void tst_DeviceAgentPage::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    // QtTest calls initTestCase once before the other test functions, so the isolation is in place
    // before any window is built.
    isolateFromUserProfiles(m_workingDirectory);
}

void tst_DeviceAgentPage::pageLayout()
{
    CorvaneDemoWindow window;
    DevicePage device(window);
    QVERIFY(device.page);
    QCOMPARE(
        window.findChild<DemoPageStack*>(QStringLiteral("pageStack"))->indexOfPage(device.page), 1);

    auto* title = device.page->findChild<QLabel*>(QStringLiteral("agentPageTitle"));
    QVERIFY(title);
    QCOMPARE(title->text(), QStringLiteral("设备监控分析"));

    auto* splitter = device.page->findChild<QSplitter*>();
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->widget(0), device.devices);
    QCOMPARE(splitter->widget(1), device.panel);
    QCOMPARE(device.traces->minimumHeight(), 190);
    QCOMPARE(device.traces->parentWidget(), device.page);

    QVERIFY(
        transcript(device.panel).contains(QStringLiteral("可以尝试：查找异常设备并导出报告。")));
    QVERIFY(isIdle(device.panel));
    QCOMPARE(device.traces->rowCount(), 0);
    QCOMPARE(device.executor->maxIterations(), 6);
}

void tst_DeviceAgentPage::deviceTableShowsTheInitialReadings()
{
    CorvaneDemoWindow window;
    // The DevicePage temporary is gone after this statement, but the table is a descendant of the
    // window and stays valid until the window is destroyed.
    QTableWidget* table = DevicePage(window).devices;
    QStringList headers;
    for (int column = 0; column < table->columnCount(); ++column)
        headers << table->horizontalHeaderItem(column)->text();
    QCOMPARE(headers,
             (QStringList{QStringLiteral("设备"), QStringLiteral("状态"), QStringLiteral("温度"),
                          QStringLiteral("振动"), QStringLiteral("告警")}));
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    QVERIFY(table->alternatingRowColors());
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->rowCount(), 5);
    QCOMPARE(tableRow(table, 0),
             (QStringList{QStringLiteral("Pump-001 - 主冷却泵"), QStringLiteral("正常"),
                          QStringLiteral("53.2"), QStringLiteral("0.18"), QString()}));
    QCOMPARE(tableRow(table, 2), (QStringList{QStringLiteral("Valve-014 - 蒸汽阀门"),
                                              QStringLiteral("严重"), QStringLiteral("88.1"),
                                              QStringLiteral("0.66"), QStringLiteral("压力波动")}));
    // Cells are compared as text, so the trailing zero matters: "42" would fail.
    QCOMPARE(tableRow(table, 3).at(2), QStringLiteral("42.0"));
}

// Stops one answer mid-stream and asks again. The stopped text must stay as an unchanged prefix of
// the transcript, and the next answer must open a second header instead of continuing the first.
void tst_DeviceAgentPage::stopWhileStreamingKeepsTheTextAndNextQuestionGetsItsOwnHeader()
{
    CorvaneDemoWindow window;
    DevicePage device(window);
    QSignalSpy deltas(device.executor, &AgentExecutor::assistantDelta);
    QSignalSpy finished(device.executor, &AgentExecutor::assistantFinished);

    // No device keyword: the mock answers with its streamed text instead of tool calls.
    send(device.panel, QStringLiteral("你好"));
    QVERIFY(!isIdle(device.panel));
    // Waiting for the first delta guarantees that some answer text has arrived, so Stop interrupts
    // a streaming answer and not a pending request.
    QVERIFY(deltas.wait(5000));
    button(device.panel, "agentChatStop")->click();
    // No event loop runs between the click and this check, so stopping has to return the panel to
    // idle synchronously.
    QVERIFY(isIdle(device.panel));
    const QString stopped = transcript(device.panel);
    QVERIFY(stopped.contains(QStringLiteral("智能体\nCorvane")));
    QVERIFY(stopped.trimmed().endsWith(QStringLiteral("（已停止）")));

    send(device.panel, QStringLiteral("还在吗"));
    QVERIFY(finished.wait(5000));
    QVERIFY(isIdle(device.panel));
    const QString text = transcript(device.panel);
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 2);
    // Two headers but one full opening sentence: the first answer was cut before its opening was
    // complete. The single assistantFinished below shows that the stopped turn never emitted one.
    QCOMPARE(occurrences(text, MockAnswerStart), 1);
    QVERIFY(text.startsWith(stopped));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(device.traces->rowCount(), 0);
}

void tst_DeviceAgentPage::failureThenNextQuestion()
{
    CorvaneDemoWindow window;
    DevicePage device(window);
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    ModelConfig broken;
    broken.name = QStringLiteral("坏的");
    broken.provider = QStringLiteral("openai");
    broken.baseUrl = QtAgentTestSupport::LoopbackChatServer::refusingBaseUrl();
    broken.model = QStringLiteral("m");
    broken.apiKey = QStringLiteral("sk-never-shown");
    ModelConfig mock;
    mock.name = QStringLiteral("模拟");
    mock.provider = QStringLiteral("mock");
    // Index 0 selects the broken profile for the first question. The list order is also the combo
    // box order, which is why index 1 picks the mock later.
    editor->setProfiles({broken, mock}, 0);

    QSignalSpy failed(device.executor, &AgentExecutor::failed);
    send(device.panel, DeviceQuestion);
    QVERIFY(failed.wait(10000));
    QVERIFY(isIdle(device.panel));
    const QString error = failed.first().first().toString();
    QVERIFY(!error.isEmpty());
    QVERIFY(!error.contains(QStringLiteral("sk-never-shown")));
    // Only the first line of the error is looked up, so the check does not depend on how the
    // transcript lays out further lines.
    QVERIFY(transcript(device.panel).contains(error.section(QLatin1Char('\n'), 0, 0)));
    // The failure left no empty answer header behind.
    QCOMPARE(occurrences(transcript(device.panel), QStringLiteral("智能体")), 0);
    QCOMPARE(device.traces->rowCount(), 0);

    editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"))->setCurrentIndex(1);
    QSignalSpy finished(device.executor, &AgentExecutor::assistantFinished);
    send(device.panel, QStringLiteral("你好"));
    QVERIFY(finished.wait(5000));
    const QString text = transcript(device.panel);
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 1);
    // Searching from the last header onwards proves that the mock's text stands under its own
    // header and not beside the earlier error.
    QVERIFY(text.mid(text.lastIndexOf(QStringLiteral("智能体"))).contains(MockAnswerStart));
}

void tst_DeviceAgentPage::secondQuestionClearsTheTraces()
{
    CorvaneDemoWindow window;
    DevicePage device(window);
    // Must exist before the question is sent, because the export step asks for approval in the
    // middle of the turn; true means approve.
    ApprovalAnswerer answerer(true);
    QSignalSpy finished(device.executor, &AgentExecutor::assistantFinished);

    send(device.panel, DeviceQuestion);
    QVERIFY(finished.wait(10000));
    QCOMPARE(device.traces->rowCount(), 3);

    send(device.panel, QStringLiteral("谢谢"));
    // Checked before the event loop runs again: the three old rows disappear when the question is
    // sent, not when its answer arrives. The later check shows that this answer adds no rows of
    // its own.
    QCOMPARE(device.traces->rowCount(), 0);
    QVERIFY(finished.wait(10000));
    QCOMPARE(device.traces->rowCount(), 0);
    QCOMPARE(answerer.asked(), 1);
    QCOMPARE(tableRow(device.devices, 1).at(1), QStringLiteral("预警"));
}

// Clears the chat during streaming. Clearing must empty the transcript and end the turn at once,
// and the canceled turn must emit no assistantFinished, hence the final count of one.
void tst_DeviceAgentPage::clearWhileBusyCancelsTheTurn()
{
    CorvaneDemoWindow window;
    DevicePage device(window);
    QSignalSpy deltas(device.executor, &AgentExecutor::assistantDelta);
    QSignalSpy finished(device.executor, &AgentExecutor::assistantFinished);

    send(device.panel, QStringLiteral("你好"));
    QVERIFY(deltas.wait(5000));
    button(device.panel, "agentChatClear")->click();
    QVERIFY(transcript(device.panel).trimmed().isEmpty());
    QVERIFY(isIdle(device.panel));

    // The rest of the canceled answer never lands in the emptied transcript: the next
    // question's answer is the only one, under its own header.
    send(device.panel, QStringLiteral("还在吗"));
    QVERIFY(finished.wait(5000));
    const QString text = transcript(device.panel);
    QVERIFY(text.trimmed().startsWith(QStringLiteral("用户")));
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 1);
    QCOMPARE(occurrences(text, MockAnswerStart), 1);
    QCOMPARE(finished.size(), 1);
}

QTEST_MAIN(tst_DeviceAgentPage)
#include "tst_deviceagentpage.moc"
