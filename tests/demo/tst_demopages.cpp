/*
 * Drives the demo's capability and workflow pages through their real widgets, found by object
 * name, and checks what the user would read. Capability pages hand their input to a handler, which
 * binds a ChatReply to the output pane; workflow pages parse the state editor, build a graph
 * through a factory, run it and render result text and step table. Replies end, get deleted or are
 * cancelled through the event loop, so those tests wait, while the workflow tests read the result
 * right after the click. The last test lists the model pages in a lazy page stack without building
 * them.
 */
#include "DemoPages.h"
#include "ModelCapabilityPages.h"
#include "ObjectSchema.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/StateGraph.h>
#include <QtAgent/ToolRegistry.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextCursor>
#include <QTreeWidget>

#include <memory>

using HalvernQtLib::QtAgent::ChatMessage;
using HalvernQtLib::QtAgent::ChatReply;
using HalvernQtLib::QtAgent::GraphRunResult;
using HalvernQtLib::QtAgent::GraphStep;
using HalvernQtLib::QtAgent::MockChatModel;
using HalvernQtLib::QtAgent::StateGraph;
using HalvernQtLib::QtAgent::ToolRegistry;
using HalvernQtLib::QtAgent::ToolSpec;

namespace {

// The text that MockChatModel streams. The pane ends up with one extra blank after it, which is
// why the comparisons below append a space.
const QString kMockAnswer = QStringLiteral(
    "Corvane "
    "模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，因此可以离线测试演示程序。");

// Aborts the whole run when the widget is missing. QVERIFY cannot be used here because it returns
// without a value, and a null pointer would only crash later with no hint of the name.
template <typename T>
T* child(QWidget* page, const char* name)
{
    T* widget = page->findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("missing child %s", name);
    return widget;
}

// a -> b -> end, each node writing one key.
StateGraph twoNodeGraph()
{
    StateGraph graph;
    graph.addNode(QStringLiteral("a"), [](const QJsonObject&) {
        return QJsonObject{{QStringLiteral("a"), 1}};
    });
    // An empty update still counts as a step: a full run gives two rows in the step table although
    // b changes nothing in the state.
    graph.addNode(QStringLiteral("b"), [](const QJsonObject&) { return QJsonObject(); });
    graph.addEdge(StateGraph::START(), QStringLiteral("a"));
    graph.addEdge(QStringLiteral("a"), QStringLiteral("b"));
    graph.addEdge(QStringLiteral("b"), StateGraph::END());
    return graph;
}

} // namespace

class DemoPagesTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilityPageHandsTrimmedInputToHandler_data();
    void capabilityPageHandsTrimmedInputToHandler();
    void streamedPiecesAppendInArrivalOrderAtTheEnd();
    void failureAfterPiecesLeavesOnlyTheError();
    void endedRepliesAreDeleted();
    void runningAgainCancelsTheStreamingReply();
    void workflowResultText_data();
    void workflowResultText();
    void invalidStateKeepsThePreviousStepTable_data();
    void invalidStateKeepsThePreviousStepTable();
    void factoryReceivesTheApprovalBox();
    void stepCellsShowJsonOnOneLine();
    void runStoppingBeforeFirstNodeEmptiesTable();
    void stepTableAndOutputPaneSettings();
    void indentedJsonAndObjectSchema();
    void capabilityPagesAreListedInOrder();
};

// The blank row trims down to nothing and has to compare equal to QString(). QString treats a null
// and an empty string as equal, so either result passes.
void DemoPagesTest::capabilityPageHandsTrimmedInputToHandler_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("padded") << QStringLiteral("  你好 world \n") << QStringLiteral("你好 world");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("blank") << QStringLiteral(" \n\t ") << QString();
}

void DemoPagesTest::capabilityPageHandsTrimmedInputToHandler()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);

    // Declared before the page, so the variables the handler captures by reference outlive it.
    QStringList inputs;
    QString paneAtCall = QStringLiteral("unset");
    std::unique_ptr<QWidget> page(
        createCapabilityPage(QStringLiteral("标题"), QStringLiteral("标签"), QStringLiteral("默认"),
                             [&](const QString& input, QPlainTextEdit* output) {
                                 inputs << input;
                                 paneAtCall = output->toPlainText();
                                 // Leaves text behind so that the second click has something to
                                 // clear. paneAtCall keeps the view of the latest call, so it is
                                 // empty only if the page cleared "old" before calling the
                                 // handler.
                                 output->setPlainText(QStringLiteral("old"));
                             }));
    auto* input = child<QPlainTextEdit>(page.get(), "capabilityInput");
    QCOMPARE(input->toPlainText(), QStringLiteral("默认"));
    input->setPlainText(typed);
    auto* run = child<QPushButton>(page.get(), "capabilityRun");
    QCOMPARE(run->text(), QStringLiteral("运行"));
    // Two clicks without an event loop in between: each must reach the handler, and the button
    // must not stay disabled after a run.
    run->click();
    run->click();
    QCOMPARE(inputs, (QStringList{expected, expected}));
    QVERIFY2(paneAtCall.isEmpty(), "the pane is cleared before the handler runs");
    QVERIFY(run->isEnabled());
}

void DemoPagesTest::streamedPiecesAppendInArrivalOrderAtTheEnd()
{
    QPlainTextEdit pane;
    pane.setPlainText(QStringLiteral("before"));
    auto* reply = new ChatReply(&pane);
    // With true, binding empties the pane at once, before any piece has arrived. With false, as
    // further down, the text already there stays and the pieces follow it.
    bindReplyToOutput(reply, &pane, true);
    QVERIFY(pane.toPlainText().isEmpty());

    reply->appendDelta(QStringLiteral("一 "));
    // Moves the visible cursor to the start, as a user's click would. Inserting at that cursor
    // would put "two" in front of the first piece; the pieces must go to the end of the document
    // wherever the cursor stands.
    QTextCursor cursor = pane.textCursor();
    cursor.movePosition(QTextCursor::Start);
    pane.setTextCursor(cursor);
    reply->appendDelta(QStringLiteral("two\n"));
    reply->appendDelta(QStringLiteral("三"));
    QCOMPARE(pane.toPlainText(), QStringLiteral("一 two\n三"));

    // The pieces already make up the answer, so the final text must neither replace them nor be
    // added after them.
    reply->finish(QStringLiteral("ignored final text"));
    QCOMPARE(pane.toPlainText(), QStringLiteral("一 two\n三"));

    QPlainTextEdit kept;
    kept.setPlainText(QStringLiteral("heading\n"));
    auto* second = new ChatReply(&kept);
    bindReplyToOutput(second, &kept, false);
    second->appendDelta(QStringLiteral("answer"));
    QCOMPARE(kept.toPlainText(), QStringLiteral("heading\nanswer"));
}

// A failure replaces the whole pane, including the heading that was kept when the reply was bound
// and the piece already shown.
void DemoPagesTest::failureAfterPiecesLeavesOnlyTheError()
{
    QPlainTextEdit pane;
    pane.setPlainText(QStringLiteral("检索到的上下文：\n"));
    auto* reply = new ChatReply(&pane);
    bindReplyToOutput(reply, &pane, false);
    reply->appendDelta(QStringLiteral("partial "));
    // The "%1" checks that the error text is not used as a format itself: a further arg() on the
    // finished string would swallow it.
    reply->fail(QStringLiteral("HTTP 500 %1 kept"));
    QCOMPARE(pane.toPlainText(), QStringLiteral("错误：HTTP 500 %1 kept"));
}

void DemoPagesTest::endedRepliesAreDeleted()
{
    QPlainTextEdit pane;
    // QPointer turns null when its object is destroyed. The pane, parent of both replies, is still
    // alive during the wait, so only the end of the reply can have deleted them.
    QPointer<ChatReply> finished = new ChatReply(&pane);
    QPointer<ChatReply> failed = new ChatReply(&pane);
    bindReplyToOutput(finished, &pane, true);
    bindReplyToOutput(failed, &pane, false);
    finished->finish(QString());
    failed->fail(QStringLiteral("x"));
    // The wait runs the event loop, which a deferred deletion needs in order to take effect.
    QTRY_VERIFY_WITH_TIMEOUT(!finished && !failed, 5000);
}

void DemoPagesTest::runningAgainCancelsTheStreamingReply()
{
    // Outlives the page and the replies parented to its pane, because locals are destroyed in
    // reverse order.
    MockChatModel model;
    QVector<QPointer<ChatReply>> replies;
    std::unique_ptr<QWidget> page(createCapabilityPage(
        QStringLiteral("流式输出"), QStringLiteral("用户消息"), QStringLiteral("hi"),
        [&](const QString& input, QPlainTextEdit* output) {
            QVector<ChatMessage> messages;
            addUserMessage(messages, input);
            ChatReply* reply = model.chat(messages, {}, output);
            // Kept as QPointers so that the test can spy on each reply and later see it deleted,
            // without owning it.
            replies << reply;
            bindReplyToOutput(reply, output, true);
        }));
    auto* run = child<QPushButton>(page.get(), "capabilityRun");
    auto* pane = child<QPlainTextEdit>(page.get(), "outputPane");

    run->click();
    // Cancelling has a visible effect only once a piece is in the pane, so the second click waits
    // for the first text.
    QTRY_VERIFY_WITH_TIMEOUT(!pane->toPlainText().isEmpty(), 5000);
    QVERIFY2(pane->toPlainText() != kMockAnswer + QLatin1Char(' '),
             "the first answer is still streaming");
    // Attached before the second click because that click cancels the first reply synchronously:
    // the count is read right after it, with no event loop in between.
    QSignalSpy canceled(replies.at(0).data(), &ChatReply::canceled);
    QSignalSpy firstFinished(replies.at(0).data(), &ChatReply::finished);

    run->click();
    QCOMPARE(canceled.count(), 1);
    QSignalSpy secondFinished(replies.at(1).data(), &ChatReply::finished);
    QVERIFY(secondFinished.wait(5000));
    // An exact match shows that no piece of the first answer was left in the pane or arrived after
    // the restart.
    QCOMPARE(pane->toPlainText(), kMockAnswer + QLatin1Char(' '));
    QCOMPARE(firstFinished.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!replies.at(0) && !replies.at(1), 5000);
}

// The number selects how workflowResultText() alters the two-node graph: 0 leaves it alone, 1
// interrupts before b, and 2 limits the run to one step.
void DemoPagesTest::workflowResultText_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("success") << 0;
    QTest::newRow("interrupted") << 1;
    QTest::newRow("error") << 2;
}

// Runs the same graph twice, through the page and directly, and builds the expected text from the
// direct result. The page must show what the graph reports, with a heading only for an
// interruption or an error.
void DemoPagesTest::workflowResultText()
{
    QFETCH(int, kind);
    const auto factory = [kind](QCheckBox*) {
        StateGraph graph = twoNodeGraph();
        if (kind == 1)
            graph.addInterruptBefore(QStringLiteral("b"));
        // Two nodes need two steps, so a limit of one makes the run end with an error after a.
        if (kind == 2)
            graph.setMaxSteps(1);
        return graph;
    };
    const QJsonObject initial{{QStringLiteral("topic"), QStringLiteral("流程")}};
    std::unique_ptr<QWidget> page(createWorkflowPage(QStringLiteral("状态流程"), initial, factory));
    auto* editor = child<QPlainTextEdit>(page.get(), "workflowState");
    QCOMPARE(editor->toPlainText(), toIndentedJson(initial));
    auto* run = child<QPushButton>(page.get(), "workflowRun");
    QCOMPARE(run->text(), QStringLiteral("运行流程"));
    run->click();

    // A null box is fine here because this factory ignores its argument.
    const GraphRunResult expected = factory(nullptr).run(initial);
    // These two checks make sure that the row really reaches its case; otherwise an interruption
    // that did not happen would be compared with the wrong text.
    QCOMPARE(expected.interrupted, kind == 1);
    QCOMPARE(expected.error.isEmpty(), kind != 2);
    QString text;
    if (kind == 1)
        text = QStringLiteral("在节点前中断：b\n\n");
    if (kind == 2)
        text = QStringLiteral("错误：%1\n\n").arg(expected.error);
    // The state follows in each case, so an interrupted or failed run still shows how far it came.
    text += toIndentedJson(expected.state);
    QCOMPARE(child<QPlainTextEdit>(page.get(), "workflowResult")->toPlainText(), text);
    QCOMPARE(child<QTableWidget>(page.get(), "stepTable")->rowCount(), expected.steps.size());
}

void DemoPagesTest::invalidStateKeepsThePreviousStepTable_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    QJsonParseError broken;
    // Takes the message from Qt's own parser, so the expectation does not depend on the wording of
    // the Qt release in use.
    QJsonDocument::fromJson("{\"a\":", &broken);
    QTest::newRow("broken") << QStringLiteral("{\"a\":")
                            << QStringLiteral("状态 JSON 无效：%1").arg(broken.errorString());
    // An array is valid JSON, so the reader describes its no-error state.
    QTest::newRow("array")
        << QStringLiteral("[1, 2]")
        << QStringLiteral("状态 JSON 无效：%1").arg(QJsonParseError().errorString());
}

// The state is checked before anything is built: bad input must replace the result text, yet leave
// the graph factory uncalled and the table of the last good run in place.
void DemoPagesTest::invalidStateKeepsThePreviousStepTable()
{
    QFETCH(QString, state);
    QFETCH(QString, message);
    int builds = 0;
    std::unique_ptr<QWidget> page(
        createWorkflowPage(QStringLiteral("状态流程"), QJsonObject(), [&builds](QCheckBox*) {
            ++builds;
            return twoNodeGraph();
        }));
    auto* run = child<QPushButton>(page.get(), "workflowRun");
    auto* table = child<QTableWidget>(page.get(), "stepTable");
    run->click();
    QCOMPARE(table->rowCount(), 2);

    child<QPlainTextEdit>(page.get(), "workflowState")->setPlainText(state);
    run->click();
    // Still 1, from the valid run: the click with the bad state did not reach the factory.
    QCOMPARE(builds, 1);
    QCOMPARE(child<QPlainTextEdit>(page.get(), "workflowResult")->toPlainText(), message);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("a"));
}

// The factory is called anew for each run and reads the box at that moment. The first run sees
// true without a click, so the box starts out checked.
void DemoPagesTest::factoryReceivesTheApprovalBox()
{
    QVector<bool> seen;
    std::unique_ptr<QWidget> page(
        createWorkflowPage(QStringLiteral("人工审核"), QJsonObject(), [&seen](QCheckBox* box) {
            seen << box->isChecked();
            return twoNodeGraph();
        }));
    auto* box = child<QCheckBox>(page.get(), "workflowApproval");
    QCOMPARE(box->text(), QStringLiteral("已审批 / 继续执行路径"));
    auto* run = child<QPushButton>(page.get(), "workflowRun");
    run->click();
    box->setChecked(false);
    run->click();
    QCOMPARE(seen, (QVector<bool>{true, false}));
}

void DemoPagesTest::stepCellsShowJsonOnOneLine()
{
    QTableWidget* table = createStepTable(nullptr);
    // The table was created without a parent, so the test has to delete it.
    std::unique_ptr<QTableWidget> owner(table);
    GraphStep first;
    first.node = QStringLiteral("route");
    first.route = QStringLiteral("yes");
    // The state before a step has no column; the cells show node, route, update and the state
    // after it.
    first.before = QJsonObject{{QStringLiteral("hidden"), true}};
    // QJsonObject orders its keys, so "n" comes before "text" in the cell although it is inserted
    // second.
    first.update =
        QJsonObject{{QStringLiteral("text"), QStringLiteral("a  b\nc")}, {QStringLiteral("n"), 2}};
    first.after = QJsonObject{{QStringLiteral("nested"), QJsonObject{{QStringLiteral("x"), 1}}}};
    GraphStep second;
    second.node = QStringLiteral("empty");
    renderSteps(table, {first, second});

    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("route"));
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("yes"));
    // Simplification also folds the blanks inside string values; that is how the cell reads.
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("{ \"n\": 2, \"text\": \"a b\\nc\" }"));
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("{ \"nested\": { \"x\": 1 } }"));
    QCOMPARE(table->item(1, 1)->text(), QString());
    // An update without keys still shows as an empty object, whereas a missing route leaves its
    // cell blank.
    QCOMPARE(table->item(1, 2)->text(), QStringLiteral("{ }"));

    // Rendering again replaces the rows: going from two steps to one must not leave the old second
    // row behind.
    renderSteps(table, {second});
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("empty"));
}

void DemoPagesTest::runStoppingBeforeFirstNodeEmptiesTable()
{
    // Captured by reference and read on each build, so flipping it changes the graph of the next
    // run on the same page.
    bool interruptFirst = false;
    std::unique_ptr<QWidget> page(createWorkflowPage(
        QStringLiteral("状态流程"), QJsonObject(), [&interruptFirst](QCheckBox*) {
            StateGraph graph = twoNodeGraph();
            if (interruptFirst)
                graph.addInterruptBefore(QStringLiteral("a"));
            return graph;
        }));
    auto* run = child<QPushButton>(page.get(), "workflowRun");
    auto* table = child<QTableWidget>(page.get(), "stepTable");
    run->click();
    QCOMPARE(table->rowCount(), 2);
    interruptFirst = true;
    run->click();
    // This run is valid but has no steps, so it empties the table, unlike a state that cannot be
    // parsed.
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(child<QPlainTextEdit>(page.get(), "workflowResult")
                ->toPlainText()
                .startsWith(QStringLiteral("在节点前中断：a\n\n{")));
}

void DemoPagesTest::stepTableAndOutputPaneSettings()
{
    QWidget parent;
    QTableWidget* table = createStepTable(&parent);
    QCOMPARE(table->parent(), &parent);
    QCOMPARE(table->columnCount(), 4);
    const QStringList headers{QStringLiteral("节点"), QStringLiteral("路由"),
                              QStringLiteral("输出"), QStringLiteral("状态")};
    for (int column = 0; column < 4; ++column)
        QCOMPARE(table->horizontalHeaderItem(column)->text(), headers.at(column));
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    QVERIFY(table->alternatingRowColors());
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);

    QPlainTextEdit* pane = createOutputPane(&parent);
    QCOMPARE(pane->parent(), &parent);
    QVERIFY(pane->isReadOnly());
    QCOMPARE(pane->minimumHeight(), 220);
}

void DemoPagesTest::indentedJsonAndObjectSchema()
{
    QCOMPARE(toIndentedJson(QJsonObject{{QStringLiteral("名"), 1}}),
             QStringLiteral("{\n    \"名\": 1\n}\n"));
    // An empty object keeps its line break between the braces, as Qt's indented format writes it.
    QCOMPARE(toIndentedJson(QJsonObject()), QStringLiteral("{\n}\n"));

    const QJsonObject properties{
        {QStringLiteral("term"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}};
    const QJsonObject withRequired = objectSchema(properties, QJsonArray{QStringLiteral("term")});
    QCOMPARE(withRequired.value(QStringLiteral("type")).toString(), QStringLiteral("object"));
    QCOMPARE(withRequired.value(QStringLiteral("properties")).toObject(), properties);
    QCOMPARE(withRequired.value(QStringLiteral("required")).toArray(),
             QJsonArray{QStringLiteral("term")});
    const QJsonObject without = objectSchema(QJsonObject(), QJsonArray());
    // With nothing required, the "required" key is left out altogether instead of holding an empty
    // array. keys() is sorted, which fixes the order compared here.
    QCOMPARE(without.keys(), (QStringList{QStringLiteral("properties"), QStringLiteral("type")}));
}

void DemoPagesTest::capabilityPagesAreListedInOrder()
{
    MockChatModel model;
    ToolRegistry registry;
    int modelCalls = 0;
    int registryCalls = 0;
    QTreeWidget tree;
    auto* parent = new QTreeWidgetItem(&tree, QStringList{QStringLiteral("模型能力")});
    DemoPageStack stack;
    // Takes index 0, so the first listed page gets index 1, and each tree item must carry its
    // stack index rather than its position under the parent.
    stack.addPage(new QWidget);
    buildModelCapabilityPages(
        parent, &stack,
        [&]() {
            ++modelCalls;
            return &model;
        },
        [&]() {
            ++registryCalls;
            return &registry;
        });

    const QStringList titles{
        QStringLiteral("基础聊天模型"), QStringLiteral("提示词模板"),  QStringLiteral("可运行链"),
        QStringLiteral("输出解析器"),   QStringLiteral("流式输出"),    QStringLiteral("对话历史"),
        QStringLiteral("工具调用"),     QStringLiteral("结构化输出"),  QStringLiteral("并行运行"),
        QStringLiteral("简单 RAG"),     QStringLiteral("本地文档问答")};
    QCOMPARE(parent->childCount(), titles.size());
    QCOMPARE(stack.count(), titles.size() + 1);
    for (int i = 0; i < titles.size(); ++i) {
        QCOMPARE(parent->child(i)->text(0), titles.at(i));
        QCOMPARE(parent->child(i)->data(0, Qt::UserRole).toInt(), i + 1);
    }
    // Listing the pages builds none of them.
    for (int i = 1; i < stack.count(); ++i)
        QVERIFY(!stack.isBuilt(i));
    // The model and the registry are asked for through callbacks so that listing the pages touches
    // neither; calling them here would fix the model before the user has chosen a profile.
    QCOMPARE(modelCalls, 0);
    QCOMPARE(registryCalls, 0);
}

// The pages are widgets, so the tests need the QApplication that this main creates.
QTEST_MAIN(DemoPagesTest)
#include "tst_demopages.moc"
