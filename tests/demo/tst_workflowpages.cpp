/*
 * Checks the list of workflow pages and then runs single pages through their editors and buttons.
 * The graph pages take a JSON state, finish inside the click and are compared by final state and
 * step table, while the model page answers through the event loop and has to be waited for. Models
 * and registries reach the pages as functions that are called when a page runs, so a test can
 * count those calls or supply scripted replies. They are declared before the page in each test, so
 * they outlive it.
 */
#include "DemoPages.h"
#include "Glossary.h"
#include "ScriptedChatModel.h"
#include "WorkflowPages.h"

#include <QtAgent/MockChatModel.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;

using PageFactory = std::function<QWidget*()>;
// Lets a page factory be stored as a test data column and fetched again with QFETCH. It has to
// stand at global scope, outside the unnamed namespace, and before the first use of the type in a
// column.
Q_DECLARE_METATYPE(PageFactory)

namespace {

// The space at the end is part of the expected text, because the streamed answer is compared
// exactly.
const QString mockAnswer =
    QStringLiteral("Corvane 模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，"
                   "因此可以离线测试演示程序。 ");

// Expected states are written by hand and pass through this and toIndentedJson, so their spacing
// and line breaks do not matter. Text that is not a JSON object gives an empty object.
QJsonObject parse(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

QStringList column(QTableWidget* table, int col)
{
    QStringList cells;
    for (int row = 0; row < table->rowCount(); ++row)
        cells << table->item(row, col)->text();
    return cells;
}

// A null stateJson, the default, keeps the state already in the editor, which is how the presets
// are run. An empty but non-null string would be typed in. The result is read right after the
// click, so this suits only pages that finish within it.
QString runWorkflow(QWidget* page, const QString& stateJson = QString())
{
    if (!stateJson.isNull())
        page->findChild<QPlainTextEdit*>(QStringLiteral("workflowState"))->setPlainText(stateJson);
    page->findChild<QPushButton*>(QStringLiteral("workflowRun"))->click();
    return page->findChild<QPlainTextEdit*>(QStringLiteral("workflowResult"))->toPlainText();
}

// Also reads the pane at once, which works for the tool page. The model page tests click for
// themselves and wait, since its answer arrives later.
QString runCapability(QWidget* page, const QString& input)
{
    page->findChild<QPlainTextEdit*>(QStringLiteral("capabilityInput"))->setPlainText(input);
    page->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();
    return page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"))->toPlainText();
}

} // namespace

// The tests come in pairs of a slot and its _data slot where there are several cases. initTestCase
// runs once before them.
class tst_WorkflowPages : public QObject
{
    Q_OBJECT

private slots:
    // The memory checkpoint page saves into the data folder; keep the user's out of it.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void pageListOrderAndProviders();
    void defaultRuns_data();
    void defaultRuns();
    void editedStates_data();
    void editedStates();
    void modelNodeSendsTheNodePrompt();
    void modelNodeStreamsTheMockAnswer();
    void modelNodeRunAgainCancelsTheStreamingReply();
    void modelNodeFailureReplacesTheAnswer();
    void toolNode_data();
    void toolNode();
    void toolNodeRegistersItsToolOnce();
};

// Listing the pages must be cheap: ten entries appear in a fixed order, and neither a model nor a
// registry is asked for until a page runs.
void tst_WorkflowPages::pageListOrderAndProviders()
{
    MockChatModel model;
    ToolRegistry registry;
    int modelCalls = 0;
    int registryCalls = 0;
    QTreeWidget tree;
    auto* parent = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("流程能力")});
    DemoPageStack stack;
    buildWorkflowPages(
        parent, &stack,
        [&] {
            // The counters turn each request for the model or the registry into something the test
            // can check.
            ++modelCalls;
            return &model;
        },
        [&] {
            ++registryCalls;
            return &registry;
        });

    QStringList titles;
    for (int i = 0; i < parent->childCount(); ++i) {
        titles << parent->child(i)->text(0);
        // Each tree item carries the index of its page in the stack, so the order of the items and
        // the order of the pages must stay the same.
        QCOMPARE(parent->child(i)->data(0, Qt::UserRole).toInt(), i);
    }
    QCOMPARE(titles, (QStringList{QStringLiteral("状态流程"), QStringLiteral("多步骤流程"),
                                  QStringLiteral("条件路由"), QStringLiteral("循环直到完成"),
                                  QStringLiteral("模型节点"), QStringLiteral("工具节点"),
                                  QStringLiteral("记忆检查点"), QStringLiteral("人工审核"),
                                  QStringLiteral("并行分支"), QStringLiteral("智能体流程")}));
    QCOMPARE(stack.count(), 10);
    // Only the first page, current as soon as it is in, is built by listing them.
    for (int i = 1; i < stack.count(); ++i)
        QVERIFY(!stack.isBuilt(i));
    // Building asks for nothing; the pages ask when they run.
    QCOMPARE(modelCalls, 0);
    // The tool page has not run either, so its tool is not in the registry yet.
    QCOMPARE(registryCalls, 0);
    QVERIFY(!registry.tool(QStringLiteral("lookup_term")));

    // The group box carries each page's title.
    const auto title = [&](int index) {
        return stack.page(index)->findChild<QGroupBox*>()->title();
    };
    QCOMPARE(title(0), QStringLiteral("状态流程"));
    // Page 5 was not built by the listing, as checked above, so asking the stack for it has to
    // build it first.
    QCOMPARE(title(5), QStringLiteral("工具节点"));
}

// Each row gives the preset state, the nodes in the order they run, the route taken after each,
// and the final state. An empty route means that the node leads on without a choice.
void tst_WorkflowPages::defaultRuns_data()
{
    QTest::addColumn<PageFactory>("factory");
    QTest::addColumn<QString>("initialState");
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<QStringList>("routes");
    QTest::addColumn<QString>("finalState");

    QTest::newRow("state flow")
        << PageFactory(createStateFlowPage) << QStringLiteral(R"({"answer": "", "topic": "状态"})")
        << QStringList{QStringLiteral("explain")} << QStringList{QString()}
        << QStringLiteral(R"({"answer": "状态 是在 Corvane 流程中流转的数据。", "topic": "状态"})");
    QTest::newRow("multi-step flow")
        << PageFactory(createMultiStepFlowPage)
        << QStringLiteral(R"({"answer": "", "draft": "", "topic": "Corvane"})")
        << QStringList{QStringLiteral("draft"), QStringLiteral("polish")}
        << QStringList{QString(), QString()}
        << QStringLiteral(R"({"answer": "Corvane 的草稿说明 -> 已整理为最终回答。",
                              "draft": "Corvane 的草稿说明", "topic": "Corvane"})");
    // The preset question says 流程 but not the word workflow, so classify picks chain. The choice
    // appears twice: as the route of the first step and as the route value in the state.
    QTest::newRow("conditional routing")
        << PageFactory(createConditionalRoutingPage)
        << QStringLiteral(R"({"answer": "", "question": "什么是流程路由？", "route": ""})")
        << QStringList{QStringLiteral("classify"), QStringLiteral("chain")}
        << QStringList{QStringLiteral("chain"), QString()}
        << QStringLiteral(R"({"answer": "模型链关注如何组合模型应用步骤。",
                              "question": "什么是流程路由？", "route": "chain"})");
    // Each step adds one to count and then decides: 1 and 2 go again, 3 is done. That gives three
    // steps and three log lines from a start at 0.
    QTest::newRow("loop until done")
        << PageFactory(createLoopUntilDonePage) << QStringLiteral(R"({"count": 0, "log": []})")
        << QStringList{QStringLiteral("step"), QStringLiteral("step"), QStringLiteral("step")}
        << QStringList{QStringLiteral("again"), QStringLiteral("again"), QStringLiteral("done")}
        << QStringLiteral(
               R"({"count": 3, "log": ["第 1 步已执行", "第 2 步已执行", "第 3 步已执行"]})");
}

void tst_WorkflowPages::defaultRuns()
{
    QFETCH(PageFactory, factory);
    QFETCH(QString, initialState);
    QFETCH(QStringList, nodes);
    QFETCH(QStringList, routes);
    QFETCH(QString, finalState);

    std::unique_ptr<QWidget> page(factory());
    // Checks the preset before running, since the run below uses the editor as it stands.
    QCOMPARE(page->findChild<QPlainTextEdit*>(QStringLiteral("workflowState"))->toPlainText(),
             toIndentedJson(parse(initialState)));

    QCOMPARE(runWorkflow(page.get()), toIndentedJson(parse(finalState)));
    auto* table = page->findChild<QTableWidget*>(QStringLiteral("stepTable"));
    QCOMPARE(column(table, 0), nodes);
    QCOMPARE(column(table, 1), routes);
    // The last row's state cell is the final state on one line.
    QCOMPARE(table->item(table->rowCount() - 1, 3)->text(),
             toIndentedJson(parse(finalState)).simplified());
}

// States a user might type: odd case, values the graph overwrites, wrong types, absent keys, and a
// start that never reaches the end of the loop. prefix is what the pane shows above the state,
// empty unless the run fails.
void tst_WorkflowPages::editedStates_data()
{
    QTest::addColumn<PageFactory>("factory");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("finalState");
    QTest::addColumn<QStringList>("routes");

    // The word is matched without regard to case. answer and route are not in the edited state and
    // are added by the nodes.
    QTest::newRow("Workflow in any case routes to workflow")
        << PageFactory(createConditionalRoutingPage)
        << QStringLiteral(R"({"question": "What is a WorkFlow?"})") << QString()
        << QStringLiteral(R"({"answer": "流程关注有状态路由、循环和人工审核。",
                              "question": "What is a WorkFlow?", "route": "workflow"})")
        << QStringList{QStringLiteral("workflow"), QString()};
    QTest::newRow("an edited route is overwritten by classify")
        << PageFactory(createConditionalRoutingPage)
        << QStringLiteral(R"({"question": "什么是流程路由？", "route": "workflow"})") << QString()
        << QStringLiteral(R"({"answer": "模型链关注如何组合模型应用步骤。",
                              "question": "什么是流程路由？", "route": "chain"})")
        << QStringList{QStringLiteral("chain"), QString()};
    // The step runs before the check, so a count already past 3 still gets one pass: 5 becomes 6,
    // one line is logged, and the loop ends.
    QTest::newRow("loop from five runs once")
        << PageFactory(createLoopUntilDonePage) << QStringLiteral(R"({"count": 5, "log": []})")
        << QString() << QStringLiteral(R"({"count": 6, "log": ["第 6 步已执行"]})")
        << QStringList{QStringLiteral("done")};
    // A log that is not an array is dropped, not converted, so "old" leaves no trace. From 2 a
    // single step reaches 3 and ends the loop.
    QTest::newRow("log given as a string starts a new array")
        << PageFactory(createLoopUntilDonePage) << QStringLiteral(R"({"count": 2, "log": "old"})")
        << QString() << QStringLiteral(R"({"count": 3, "log": ["第 3 步已执行"]})")
        << QStringList{QStringLiteral("done")};
    // An absent topic counts as empty text, which leaves the space at the start of both sentences.
    // The key itself is not added to the final state.
    QTest::newRow("multi-step without topic")
        << PageFactory(createMultiStepFlowPage) << QStringLiteral("{}") << QString()
        << QStringLiteral(
               R"({"answer": " 的草稿说明 -> 已整理为最终回答。", "draft": " 的草稿说明"})")
        << QStringList{QString(), QString()};

    // Builds the expected log. From -40 the first step logs -39, and 32 steps end at -40 + 32 =
    // -8, so the loop covers 32 values. None of them reaches 3, so each step has the route again.
    QJsonArray log;
    for (int count = -39; count <= -8; ++count)
        log.append(QStringLiteral("第 %1 步已执行").arg(count));
    QStringList again;
    for (int i = 0; i < 32; ++i)
        again << QStringLiteral("again");
    // Hitting the limit is reported as an error, but the state reached so far and its steps are
    // still shown below it.
    QTest::newRow("loop from -40 hits the step limit")
        << PageFactory(createLoopUntilDonePage) << QStringLiteral(R"({"count": -40})")
        << QStringLiteral("错误：Graph exceeded max steps: 32\n\n")
        << QString::fromUtf8(
               QJsonDocument(QJsonObject{{QLatin1String("count"), -8}, {QLatin1String("log"), log}})
                   .toJson())
        << again;
}

void tst_WorkflowPages::editedStates()
{
    QFETCH(PageFactory, factory);
    QFETCH(QString, state);
    QFETCH(QString, prefix);
    QFETCH(QString, finalState);
    QFETCH(QStringList, routes);

    std::unique_ptr<QWidget> page(factory());
    QCOMPARE(runWorkflow(page.get(), state), prefix + toIndentedJson(parse(finalState)));
    QCOMPARE(column(page->findChild<QTableWidget*>(QStringLiteral("stepTable")), 1), routes);
}

// Looks at the request while the reply is still open, to check exactly what the node sends and who
// owns the reply.
void tst_WorkflowPages::modelNodeSendsTheNodePrompt()
{
    ScriptedChatModel model;
    // Still open when looked at below.
    model.enqueue(ScriptedChatModel::never());
    std::unique_ptr<QWidget> page(createModelNodePage([&] { return &model; }));
    QCOMPARE(page->findChild<QPlainTextEdit*>(QStringLiteral("capabilityInput"))->toPlainText(),
             QStringLiteral("Corvane 流程模型节点"));
    page->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();

    // The node asks the model from the graph run, on the next pass of the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 1, 5000);
    const ScriptedChatModel::Call call = model.calls().at(0);
    // The node asks for plain text: no tools are offered, and the messages are one system
    // instruction and one user message that wraps the input.
    QVERIFY(call.tools.isEmpty());
    QCOMPARE(call.messages.size(), 2);
    QCOMPARE(call.messages.at(0).role, QStringLiteral("system"));
    QCOMPARE(call.messages.at(0).content, QStringLiteral("你是一个流程节点，只输出简洁回答。"));
    QCOMPARE(call.messages.at(1).role, QStringLiteral("user"));
    QCOMPARE(call.messages.at(1).content, QStringLiteral("请解释：Corvane 流程模型节点"));
    // The reply belongs to the run the pane keeps, so it goes with the page.
    auto* output = page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"));
    QVERIFY(output->findChildren<ChatReply*>().contains(call.reply.data()));
}

// Runs against the mock model instead of a script, so the text arrives in pieces over several
// passes of the event loop. The waits keep that loop running.
void tst_WorkflowPages::modelNodeStreamsTheMockAnswer()
{
    MockChatModel model;
    std::unique_ptr<QWidget> page(createModelNodePage([&] { return &model; }));
    auto* output = page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"));
    page->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(output->toPlainText(), mockAnswer, 5000);
    // The finished reply deletes itself.
    QTRY_VERIFY_WITH_TIMEOUT(output->findChildren<ChatReply*>().isEmpty(), 5000);
}

// The scripted answers are used in order: the first run gets a reply that never ends, the second
// one that streams two pieces. The second click must end the first reply and start with an empty
// pane.
void tst_WorkflowPages::modelNodeRunAgainCancelsTheStreamingReply()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::never());
    model.enqueue(ScriptedChatModel::streamed({QStringLiteral("第二"), QStringLiteral("回答")}));
    std::unique_ptr<QWidget> page(createModelNodePage([&] { return &model; }));
    auto* output = page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"));
    auto* run = page->findChild<QPushButton*>(QStringLiteral("capabilityRun"));

    run->click();
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 1, 5000);
    // A QPointer, because the reply is deleted during the test and the pointer must then turn
    // null.
    QPointer<ChatReply> first = model.calls().at(0).reply;
    // The test itself delivers a piece of the open reply, so there is old text in the pane that
    // the next run has to remove.
    first->appendDelta(QStringLiteral("第一"));
    QCOMPARE(output->toPlainText(), QStringLiteral("第一"));

    run->click();
    // Right after the click the first reply is canceled but still exists. It is deleted later by
    // the event loop, so this check has to come before any wait.
    QVERIFY(first);
    QVERIFY(first->isCanceled());
    QTRY_VERIFY_WITH_TIMEOUT(!first, 5000);
    // The pane must hold the second answer alone, with no 第一 in front of it.
    QTRY_COMPARE_WITH_TIMEOUT(output->toPlainText(), QStringLiteral("第二回答"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(output->findChildren<ChatReply*>().isEmpty(), 5000);
}

// A failed reply ends with just the error line in the pane, made of the prefix 错误： and the message
// from the model.
void tst_WorkflowPages::modelNodeFailureReplacesTheAnswer()
{
    ScriptedChatModel model;
    ScriptedChatModel::Answer answer = ScriptedChatModel::failure(QStringLiteral("HTTP 500"));
    model.enqueue(answer);
    std::unique_ptr<QWidget> page(createModelNodePage([&] { return &model; }));
    auto* output = page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"));
    page->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(output->toPlainText(), QStringLiteral("错误：HTTP 500"), 5000);
}

// Spaces and line breaks around the input are trimmed before the lookup, but case counts: RAG is
// found and rag is not, which then gives a fixed sentence and no error.
void tst_WorkflowPages::toolNode_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("toolOutput");

    QTest::newRow("default term") << QStringLiteral("RAG")
                                  << QStringLiteral(
                                         "RAG 会先检索相关知识，再把知识作为上下文交给模型回答。");
    QTest::newRow("trimmed input")
        << QStringLiteral("  流程\n")
        << QStringLiteral("Corvane Workflow 用于构建有状态、多步骤、可循环、可恢复的智能体流程。");
    QTest::newRow("no glossary term")
        << QStringLiteral("rag") << QStringLiteral("没有找到本地术语说明。");
}

// The pane shows an object with the single key toolOutput, so the input is not repeated there. The
// registry starts empty, so the page has to register the tool by itself before using it.
void tst_WorkflowPages::toolNode()
{
    QFETCH(QString, input);
    QFETCH(QString, toolOutput);

    ToolRegistry registry;
    std::unique_ptr<QWidget> page(createToolNodePage([&] { return &registry; }));
    QCOMPARE(page->findChild<QPlainTextEdit*>(QStringLiteral("capabilityInput"))->toPlainText(),
             QStringLiteral("RAG"));
    QCOMPARE(runCapability(page.get(), input),
             toIndentedJson(QJsonObject{{QLatin1String("toolOutput"), toolOutput}}));
}

// The first run adds the tool to the registry. The second has to find and reuse it: the pointer is
// the same and the list still has one entry.
void tst_WorkflowPages::toolNodeRegistersItsToolOnce()
{
    ToolRegistry registry;
    std::unique_ptr<QWidget> page(createToolNodePage([&] { return &registry; }));
    runCapability(page.get(), QStringLiteral("RAG"));
    AgentTool* tool = registry.tool(QStringLiteral("lookup_term"));
    QVERIFY(tool);
    runCapability(page.get(), QStringLiteral("Chain"));
    QCOMPARE(registry.tool(QStringLiteral("lookup_term")), tool);
    QCOMPARE(registry.toolSpecs().size(), 1);

    // The registry owns the tool, not the page, so it stays usable after the page that registered
    // it is gone.
    QCOMPARE(tool->parent(), &registry);
    QCOMPARE(tool->description(), QStringLiteral("查询本地 AI 框架术语。"));
    QCOMPARE(tool->permission(), ToolPermission::ReadOnly);
    // Compared as parsed objects, so key order and spacing do not matter. term is the one required
    // argument.
    QCOMPARE(tool->parameters(),
             parse(QStringLiteral(R"({"type": "object", "properties": {"term": {"type": "string"}},
                                      "required": ["term"]})")));
}

// As these tests build widgets too, main() needs a QApplication, and the .moc file is included
// because the test class is declared in this .cpp file.
QTEST_MAIN(tst_WorkflowPages)
#include "tst_workflowpages.moc"
