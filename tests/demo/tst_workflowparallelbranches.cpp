/*
 * Drives the parallel-branches demo page through its own buttons and panes, and checks both the
 * text it shows and the requests it sends to the chat model. A click on run sends one request per
 * branch; once all three have ended, a fourth request merges their outputs. In a first run the
 * call log therefore holds the branches at indexes 0 to 2 and the merge at 3. MockChatModel gives
 * a complete streamed run, while ScriptedChatModel lets a test hold, finish or fail single
 * requests. A model is declared before its Page, because the page uses it until destroyed.
 */
#include "ParallelBranchesPage.h"
#include "ScriptedChatModel.h"

#include <QtAgent/MockChatModel.h>

#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// The trailing space is part of the expected text: the merge pane shows it as streamed, while the
// branch blocks show the trimmed answer.
const QString mockAnswer =
    QStringLiteral("Corvane 模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，"
                   "因此可以离线测试演示程序。 ");
// Written during the click itself, before any answer. It ends in a blank line and block() starts
// with another newline, so two empty lines precede the first block.
const QString startLine = QStringLiteral("正在并行启动 3 个 AI 分支...\n\n");
const QString mergeLine = QStringLiteral("汇总节点正在合并分支结果...\n\n");
// The titles serve twice: as headings in the branch pane and as the sort key for the merge prompt.
const QString risk = QStringLiteral("风险分析 AI");
const QString product = QStringLiteral("产品体验 AI");
const QString engineering = QStringLiteral("工程执行 AI");

// Also expected verbatim inside the merge prompt, so line breaks and indentation count. It has no
// outer white space, so trimming the input leaves it as it is.
const QString defaultInput =
    QStringLiteral("{\n"
                   "  \"topic\": \"Corvane 设备巡检助手\",\n"
                   "  \"signals\": [\"设备 A 温度偏高\", \"设备 B 网络抖动\", "
                   "\"设备 C 正常\"],\n"
                   "  \"goal\": \"判断风险、给出产品交互和工程处理建议\"\n"
                   "}");

// One block of the branch pane, appended as a paragraph of its own.
QString block(const QString& title, const QString& text)
{
    // The two-argument arg() fills both places in one pass, so a "%1" or "%2" inside the title or
    // text stays literal.
    return QStringLiteral("\n[%1]\n%2\n").arg(title, text);
}

// Owns the page widget but not the model. The accessors look widgets up by object name and use the
// result unchecked, so a renamed widget crashes the test instead of failing a comparison.
struct Page
{
    // The factory hands out the same model on each call, so branch and merge requests land in one
    // call log. A null model is allowed and tests the unconfigured case.
    explicit Page(ChatModel* model)
        : page(createParallelBranchesPage([model] { return model; }))
    {}

    std::unique_ptr<QWidget> page;

    QPlainTextEdit* pane(const char* name) const
    {
        return page->findChild<QPlainTextEdit*>(QLatin1String(name));
    }
    QString branches() const { return pane("parallelBranchOutput")->toPlainText(); }
    QString merge() const { return pane("parallelMergeOutput")->toPlainText(); }
    QPushButton* runButton() const
    {
        return page->findChild<QPushButton*>(QStringLiteral("parallelRun"));
    }
    QPushButton* stopButton() const
    {
        return page->findChild<QPushButton*>(QStringLiteral("parallelStop"));
    }
    // Both buttons must agree: with run and stop both enabled, or both disabled, the page counts
    // as not idle.
    bool idle() const { return runButton()->isEnabled() && !stopButton()->isEnabled(); }
    // Works because the page is the parent of its replies. They are deleted later from the event
    // loop, so callers poll this count instead of reading it once.
    int liveReplies() const { return page->findChildren<ChatReply*>().size(); }
};

} // namespace

class tst_WorkflowParallelBranches : public QObject
{
    Q_OBJECT

private slots:
    void pageAtStart();
    void mockRunListsThreeBlocksAndStreamsTheMerge();
    void branchPromptsCarryTheTrimmedInput();
    void mergePromptOrdersOutputsByTitle();
    void failingBranchStillMerges();
    void mergeFailureIsAppended();
    void stopDuringBranchesStartsNoMerge();
    void stopDuringMergeKeepsTheStreamedText();
    void blankInputStartsNothing();
    void destroyingARunningPageCancelsItsReplies();
    void missingModelEndsTheRunAsFailures();
};

// Fixes the look of the page before any click, then the branch table. The row order matters beyond
// this test, since others find a branch's request by its index here.
void tst_WorkflowParallelBranches::pageAtStart()
{
    MockChatModel model;
    Page page(&model);
    QCOMPARE(page.page->findChild<QGroupBox*>()->title(), QStringLiteral("多个 AI 并行处理"));
    QCOMPARE(page.pane("parallelInput")->toPlainText(), defaultInput);
    QCOMPARE(page.runButton()->text(), QStringLiteral("并行运行"));
    QCOMPARE(page.stopButton()->text(), QStringLiteral("停止"));
    QVERIFY(page.idle());
    QVERIFY(page.pane("parallelBranchOutput")->isReadOnly());
    QCOMPARE(page.pane("parallelBranchOutput")->placeholderText(),
             QStringLiteral("并行 AI 分支输出"));
    QCOMPARE(page.pane("parallelMergeOutput")->placeholderText(), QStringLiteral("汇总节点输出"));
    auto* splitter = page.page->findChild<QSplitter*>();
    QCOMPARE(splitter->orientation(), Qt::Vertical);
    QCOMPARE(splitter->widget(0), page.pane("parallelBranchOutput"));
    QCOMPARE(splitter->widget(1), page.pane("parallelMergeOutput"));

    const QVector<ParallelBranch> branches = parallelBranches();
    QCOMPARE(branches.size(), 3);
    const QStringList rows[] = {
        {QStringLiteral("risk"), risk,
         QStringLiteral("You are a risk analysis AI. Read the data and identify risk level, "
                        "evidence, and immediate actions. Answer in Chinese."),
         QStringLiteral("请从风险分析角度处理这份数据。")},
        {QStringLiteral("product"), product,
         QStringLiteral("You are a product UX AI. Read the data and propose UI states, user "
                        "guidance, and interaction priorities. Answer in Chinese."),
         QStringLiteral("请从产品交互和用户体验角度处理这份数据。")},
        {QStringLiteral("engineering"), engineering,
         QStringLiteral("You are an engineering AI. Read the data and propose implementation "
                        "steps, diagnostics, and fallback handling. Answer in Chinese."),
         QStringLiteral("请从工程实现和排障角度处理这份数据。")},
    };
    for (int i = 0; i < 3; ++i) {
        const ParallelBranch& branch = branches.at(i);
        // The extra parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        QCOMPARE((QStringList{branch.id, branch.title, branch.systemPrompt, branch.userPrompt}),
                 rows[i]);
    }
}

void tst_WorkflowParallelBranches::mockRunListsThreeBlocksAndStreamsTheMerge()
{
    MockChatModel model;
    Page page(&model);
    page.runButton()->click();
    // Checked before the event loop runs again, so the start line must come from the click and no
    // answer can have arrived yet.
    QCOMPARE(page.branches(), startLine);
    QVERIFY(!page.runButton()->isEnabled());
    QVERIFY(page.stopButton()->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    const QString answer = mockAnswer.trimmed();
    // Blocks are appended as replies end, so this order also relies on the mock's replies ending
    // in the order they were started.
    QCOMPARE(page.branches(),
             startLine + block(risk, answer) + block(product, answer) + block(engineering, answer));
    QCOMPARE(page.merge(), mergeLine + mockAnswer);
    // Every reply, branches and merge, was deleted after it ended.
    QTRY_COMPARE_WITH_TIMEOUT(page.liveReplies(), 0, 5000);
}

void tst_WorkflowParallelBranches::branchPromptsCarryTheTrimmedInput()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::never());
    Page page(&model);
    // The "%1 %2" would be swallowed if the prompt were built with chained arg() calls. The white
    // space around it must go, the inner text must stay.
    page.pane("parallelInput")->setPlainText(QStringLiteral("  \n数据 %1 %2\n "));
    page.runButton()->click();

    // All three requests are out before any answer could arrive.
    QCOMPARE(model.callCount(), 3);
    const QVector<ParallelBranch> branches = parallelBranches();
    for (int i = 0; i < 3; ++i) {
        const ScriptedChatModel::Call& call = model.calls().at(i);
        QVERIFY(call.tools.isEmpty());
        // This parent is what ties a running reply to the life of the page and lets liveReplies()
        // find it.
        QCOMPARE(call.reply->parent(), page.page.get());
        QCOMPARE(call.messages.size(), 2);
        QCOMPARE(call.messages.at(0).role, QStringLiteral("system"));
        QCOMPARE(call.messages.at(0).content, branches.at(i).systemPrompt);
        QCOMPARE(call.messages.at(1).role, QStringLiteral("user"));
        QCOMPARE(call.messages.at(1).content,
                 branches.at(i).userPrompt + QStringLiteral("\n\nInput data:\n数据 %1 %2"));
    }
    // Compared with a literal as well, because the loop above takes its expected text from
    // parallelBranches() and would follow a change there.
    QCOMPARE(model.calls().at(0).messages.at(0).content,
             QStringLiteral("You are a risk analysis AI. Read the data and identify risk level, "
                            "evidence, and immediate actions. Answer in Chinese."));
}

// Shows two different orders: the branch pane follows the order of finishing, the merge prompt the
// order of titles, so the prompt does not depend on timing.
void tst_WorkflowParallelBranches::mergePromptOrdersOutputsByTitle()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::never());
    Page page(&model);
    page.runButton()->click();
    QCOMPARE(model.callCount(), 3);

    // Finishing order risk, engineering, product; the texts are stored untrimmed.
    model.calls().at(0).reply->finish(QStringLiteral(" 风险高 \n"));
    model.calls().at(2).reply->finish(QStringLiteral("先排障"));
    QCOMPARE(model.callCount(), 3);
    // The last open branch starts the merge within this call, so the fourth request can be checked
    // without waiting.
    model.calls().at(1).reply->finish(QStringLiteral("提示用户"));

    QCOMPARE(page.branches(), startLine + block(risk, QStringLiteral("风险高")) +
                                  block(engineering, QStringLiteral("先排障")) +
                                  block(product, QStringLiteral("提示用户")));
    QCOMPARE(model.callCount(), 4);
    QCOMPARE(page.merge(), mergeLine);
    const ScriptedChatModel::Call& merge = model.calls().at(3);
    QVERIFY(merge.tools.isEmpty());
    QCOMPARE(merge.messages.size(), 2);
    QCOMPARE(
        merge.messages.at(0).content,
        QStringLiteral("You are the merge node in an Corvane parallel workflow. Merge multiple "
                       "AI branch outputs into one concise Chinese decision report. Keep "
                       "conflicts visible, then provide a final recommendation."));
    // The titles sort by their first characters: 产 (U+4EA7), 工 (U+5DE5), 风 (U+98CE). The risk text
    // keeps the spaces and newline that its block in the pane has lost.
    QCOMPARE(merge.messages.at(1).content,
             QStringLiteral("Original data:\n") + defaultInput +
                 QStringLiteral("\n\nParallel branch outputs:\n[产品体验 AI]\n提示用户\n\n"
                                "[工程执行 AI]\n先排障\n\n[风险分析 AI]\n 风险高 \n"));
    QVERIFY(!page.idle());

    merge.reply->appendDelta(QStringLiteral("汇总"));
    merge.reply->appendDelta(QStringLiteral("结论"));
    // The final text repeats what the deltas delivered. The pane must not add it again, or it
    // would read 汇总结论汇总结论.
    merge.reply->finish(QStringLiteral("汇总结论"));
    QCOMPARE(page.merge(), mergeLine + QStringLiteral("汇总结论"));
    QVERIFY(page.idle());
    QTRY_COMPARE_WITH_TIMEOUT(page.liveReplies(), 0, 5000);
}

void tst_WorkflowParallelBranches::failingBranchStillMerges()
{
    ScriptedChatModel model;
    // Scripted answers are taken in request order: risk, product, engineering, then the merge. The
    // failure therefore hits the product branch.
    model.enqueue(ScriptedChatModel::text(QStringLiteral("风险")));
    model.enqueue(ScriptedChatModel::failure(QStringLiteral("HTTP 503")));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("工程")));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("报告")));
    Page page(&model);
    page.runButton()->click();

    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    QCOMPARE(model.callCount(), 4);
    QVERIFY(page.branches().contains(block(product, QStringLiteral("分支失败：HTTP 503"))));
    // The failure text stands in for the missing output, so the merge model learns which branch
    // gave nothing.
    QVERIFY(model.calls().at(3).messages.at(1).content.contains(QStringLiteral(
        "[产品体验 AI]\n分支失败：HTTP 503\n\n[工程执行 AI]\n工程\n\n[风险分析 AI]\n风险")));
    // A plain answer arrives without deltas, so the merge pane keeps only its start line.
    QCOMPARE(page.merge(), mergeLine);
    QTRY_COMPARE_WITH_TIMEOUT(page.liveReplies(), 0, 5000);
}

void tst_WorkflowParallelBranches::mergeFailureIsAppended()
{
    ScriptedChatModel model;
    for (int i = 0; i < 3; ++i)
        model.enqueue(ScriptedChatModel::text(QStringLiteral("好")));
    model.enqueue(ScriptedChatModel::failure(QStringLiteral("timeout")));
    Page page(&model);
    page.runButton()->click();

    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    QCOMPARE(page.merge(), mergeLine + QStringLiteral("\n\n汇总节点错误：timeout"));
    QTRY_COMPARE_WITH_TIMEOUT(page.liveReplies(), 0, 5000);

    // The page is idle again and runs anew.
    page.runButton()->click();
    // Four requests from the first run plus three branches sent at once by the second click.
    QCOMPARE(model.callCount(), 7);
}

void tst_WorkflowParallelBranches::stopDuringBranchesStartsNoMerge()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::never());
    Page page(&model);
    page.runButton()->click();
    model.calls().at(1).reply->finish(QStringLiteral("产品"));
    // Taken before the stop, so the test can still follow these two replies after the page has let
    // go of them.
    QList<QPointer<ChatReply>> open{model.calls().at(0).reply, model.calls().at(2).reply};

    page.stopButton()->click();
    QVERIFY(page.idle());
    // What had already finished stays in the pane, and the stop note follows after a blank line.
    QCOMPARE(page.branches(),
             startLine + block(product, QStringLiteral("产品")) + QStringLiteral("\n\n已停止。"));
    for (const QPointer<ChatReply>& reply : open)
        QVERIFY(reply->isCanceled());
    // Canceled replies end nowhere else, so the page deletes them instead of keeping them.
    QTRY_COMPARE_WITH_TIMEOUT(page.liveReplies(), 0, 5000);
    QCOMPARE(model.callCount(), 3);
}

void tst_WorkflowParallelBranches::stopDuringMergeKeepsTheStreamedText()
{
    ScriptedChatModel model;
    for (int i = 0; i < 3; ++i)
        model.enqueue(ScriptedChatModel::text(QStringLiteral("好")));
    model.setFallback(ScriptedChatModel::never());
    Page page(&model);
    page.runButton()->click();
    // The three queued answers are used up by the branches, so the merge gets the fallback and
    // stays open until stopped.
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 4, 5000);
    QPointer<ChatReply> merge = model.calls().at(3).reply;
    merge->appendDelta(QStringLiteral("部分结论"));

    page.stopButton()->click();
    QVERIFY(page.idle());
    QVERIFY(merge->isCanceled());
    // The streamed part stays as it was; the stop note goes to the branch pane only.
    QCOMPARE(page.merge(), mergeLine + QStringLiteral("部分结论"));
    QVERIFY(page.branches().endsWith(QStringLiteral("\n\n已停止。")));
    QTRY_VERIFY_WITH_TIMEOUT(!merge, 5000);
}

void tst_WorkflowParallelBranches::blankInputStartsNothing()
{
    ScriptedChatModel model;
    Page page(&model);
    page.pane("parallelInput")->setPlainText(QStringLiteral("  \n\t "));
    // White space alone counts as no input, so not even the start line is written.
    page.runButton()->click();
    QCOMPARE(model.callCount(), 0);
    QVERIFY(page.idle());
    QVERIFY(page.branches().isEmpty());
    QVERIFY(page.merge().isEmpty());
}

void tst_WorkflowParallelBranches::destroyingARunningPageCancelsItsReplies()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::never());
    // Held by pointer so that the page can be destroyed in the middle of a run while the model
    // lives on.
    auto page = std::make_unique<Page>(&model);
    page->runButton()->click();
    QPointer<ChatReply> first = model.calls().at(0).reply;
    QVERIFY(first);
    page.reset();
    // The reply is a child of the page and must be gone as soon as the page is, without a turn of
    // the event loop.
    QVERIFY(!first);
    // Runs what is still queued, so that an event reaching into the destroyed page shows up in
    // this test.
    QCoreApplication::processEvents();
}

// Without a model each branch fails during the click, in table order, and the merge is still tried
// and fails too. No waiting is needed.
void tst_WorkflowParallelBranches::missingModelEndsTheRunAsFailures()
{
    Page page(nullptr);
    page.runButton()->click();
    const QString failure = QStringLiteral("分支失败：No chat model.");
    QCOMPARE(page.branches(), startLine + block(risk, failure) + block(product, failure) +
                                  block(engineering, failure));
    QCOMPARE(page.merge(), mergeLine + QStringLiteral("\n\n汇总节点错误：No chat model."));
    QVERIFY(page.idle());
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(tst_WorkflowParallelBranches)
#include "tst_workflowparallelbranches.moc"
