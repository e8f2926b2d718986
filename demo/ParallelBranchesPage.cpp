/*
 * Builds a page that sends one text to several chat requests side by side and then has one more
 * request combine their answers. run() creates a shared run state and starts a reply per branch;
 * branchDone() collects the outcomes and counts down, and the last one leads to startMerge(),
 * whose reply streams into the lower pane until mergeDone() frees the buttons. Handlers hold the
 * state by shared pointer, so they can still read its stopped flag after the page has moved on to
 * another run. abandon() sets that flag before it cancels, so a handler that fires during a cancel
 * already finds it set.
 */
#include "ParallelBranchesPage.h"

#include <QtAgent/ChatModel.h>

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Shared by the page and every reply handler of one run; a handler of a stopped or superseded
// run finds stopped set and only disposes of its reply.
struct ParallelRunState
{
    // Guarded pointers, because a reply deletes itself after it has ended and abandon() may walk
    // this list later.
    QVector<QPointer<ChatReply>> branchReplies;
    QPointer<ChatReply> mergeReply;
    // Sorted by title, which fixes the order of the merge prompt whatever order answers came in.
    QMap<QString, QString> outputs;
    // Branches still without an outcome. A failure counts as an outcome too, so one failing
    // request does not hold up the merge. With three branches it goes 3, 2, 1, 0, and the step to
    // 0 starts the merge.
    int pending = 0;
    // Set by abandon() and not cleared again; a new run gets a new state instead.
    bool stopped = false;
};

using RunState = std::shared_ptr<ParallelRunState>;

// The two adjacent literals of the "signals" entry are joined by the compiler, so the list has
// five elements and the text five lines.
QString defaultInput()
{
    return QStringList{
        QStringLiteral("{"), QStringLiteral("  \"topic\": \"Corvane 设备巡检助手\","),
        QStringLiteral("  \"signals\": [\"设备 A 温度偏高\", \"设备 B 网络抖动\", "
                       "\"设备 C 正常\"],"),
        QStringLiteral("  \"goal\": \"判断风险、给出产品交互和工程处理建议\""), QStringLiteral("}")}
        .join(QLatin1Char('\n'));
}

QString noModelError()
{
    return QStringLiteral("No chat model.");
}

// A plain widget that owns the run in progress, so its destruction can abandon that run
// before the replies, its children, go away.
class ParallelBranchesPage : public QWidget
{
public:
    explicit ParallelBranchesPage(ModelProvider modelProvider);
    ~ParallelBranchesPage() override;

private:
    void run();
    void stop();
    void branchDone(const RunState& state, const ParallelBranch& branch, const QString& output,
                    const QString& input);
    void startMerge(const RunState& state, const QString& input);
    void mergeDone(const RunState& state);
    void setRunning(bool running);

    // Cancels the run's replies; each deletes itself once it has ended.
    static void abandon(const RunState& state);

    ModelProvider m_modelProvider;
    QPlainTextEdit* m_input = nullptr;
    QPlainTextEdit* m_branchPane = nullptr;
    QPlainTextEdit* m_mergePane = nullptr;
    QPushButton* m_runButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    // Reset by mergeDone() and stop(). Handlers keep their own shares of the state, so a reset
    // here does not destroy a state they still read.
    RunState m_currentRun;
};

ParallelBranchesPage::ParallelBranchesPage(ModelProvider modelProvider)
    : m_modelProvider(std::move(modelProvider))
{
    auto* layout = createPageFrame<QHBoxLayout>(this);

    // The class has no Q_OBJECT, so tr() would look its strings up under the context of QWidget;
    // the context is therefore spelled out in each call.
    auto* group = new QGroupBox(
        QCoreApplication::translate("ParallelBranchesPage", "多个 AI 并行处理"), this);
    auto* groupLayout = new QVBoxLayout(group);
    m_input = new QPlainTextEdit(defaultInput(), group);
    m_input->setObjectName(QStringLiteral("parallelInput"));
    m_input->setAccessibleName(QCoreApplication::translate("ParallelBranchesPage", "输入数据"));
    m_input->setMinimumWidth(360);
    m_input->setMinimumHeight(220);
    m_runButton =
        new QPushButton(QCoreApplication::translate("ParallelBranchesPage", "并行运行"), group);
    m_stopButton =
        new QPushButton(QCoreApplication::translate("ParallelBranchesPage", "停止"), group);
    m_runButton->setObjectName(QStringLiteral("parallelRun"));
    m_stopButton->setObjectName(QStringLiteral("parallelStop"));
    m_stopButton->setEnabled(false);
    groupLayout->addWidget(
        new QLabel(QCoreApplication::translate("ParallelBranchesPage", "输入数据"), group), 0);
    groupLayout->addWidget(m_input, 1);
    groupLayout->addWidget(m_runButton, 0);
    groupLayout->addWidget(m_stopButton, 0);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_branchPane = createOutputPane(splitter);
    m_branchPane->setObjectName(QStringLiteral("parallelBranchOutput"));
    m_branchPane->setAccessibleName(
        QCoreApplication::translate("ParallelBranchesPage", "并行 AI 分支输出"));
    m_branchPane->setPlaceholderText(
        QCoreApplication::translate("ParallelBranchesPage", "并行 AI 分支输出"));
    m_mergePane = createOutputPane(splitter);
    m_mergePane->setObjectName(QStringLiteral("parallelMergeOutput"));
    m_mergePane->setAccessibleName(
        QCoreApplication::translate("ParallelBranchesPage", "汇总节点输出"));
    m_mergePane->setPlaceholderText(
        QCoreApplication::translate("ParallelBranchesPage", "汇总节点输出"));
    // The order of these two calls gives the panes the indices 0 and 1 that the stretch factors
    // refer to: two parts of the height for the branches, one for the merge.
    splitter->addWidget(m_branchPane);
    splitter->addWidget(m_mergePane);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);

    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    connect(m_runButton, &QPushButton::clicked, this, [this] { run(); });
    connect(m_stopButton, &QPushButton::clicked, this, [this] { stop(); });
}

ParallelBranchesPage::~ParallelBranchesPage()
{
    // The replies are children and die with the page; cancelling first keeps them silent.
    abandon(m_currentRun);
    m_currentRun.reset();
}

void ParallelBranchesPage::abandon(const RunState& state)
{
    // Null before the first run and after one that finished or was stopped.
    if (!state)
        return;
    state->stopped = true;
    // A copy lets one loop cover the branches and the merge without altering the state. The merge
    // reply is null while branches are still running, and replies that are already gone are null
    // too; the check in the loop skips both.
    QVector<QPointer<ChatReply>> replies = state->branchReplies;
    replies.append(state->mergeReply);
    for (const QPointer<ChatReply>& reply : qAsConst(replies)) {
        if (!reply)
            continue;
        reply->cancel();
    }
}

void ParallelBranchesPage::setRunning(bool running)
{
    m_runButton->setEnabled(!running);
    m_stopButton->setEnabled(running);
}

void ParallelBranchesPage::run()
{
    abandon(m_currentRun);

    // Input of nothing but whitespace counts as empty and sends no request.
    const QString input = m_input->toPlainText().trimmed();
    if (input.isEmpty())
        return;
    const QVector<ParallelBranch> branches = parallelBranches();

    const RunState state = std::make_shared<ParallelRunState>();
    // The full count must be in place before the loop, because a branch without a model calls
    // branchDone() from inside it. Counting up per request instead would reach 0 again after the
    // first such branch and start the merge with a single answer.
    state->pending = branches.size();
    m_currentRun = state;

    m_branchPane->clear();
    m_mergePane->clear();
    m_branchPane->setPlainText(
        QCoreApplication::translate("ParallelBranchesPage", "正在并行启动 %1 个 AI 分支...\n\n")
            .arg(branches.size()));
    setRunning(true);

    for (const ParallelBranch& branch : branches) {
        ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
        if (!model) {
            // A branch without a model is finished on the spot with the error as its output. If
            // that happens to all three, the third call enters startMerge() from within this loop,
            // and if there is still no model that ends the run before run() returns.
            branchDone(state, branch,
                       QCoreApplication::translate("ParallelBranchesPage", "分支失败：%1")
                           .arg(noModelError()),
                       input);
            continue;
        }
        QVector<ChatMessage> messages;
        addSystemMessage(messages, branch.systemPrompt);
        // Both values go into one arg() call, which replaces the markers in a single pass. With
        // chained calls a "%2" typed into the input could be taken for a marker.
        addUserMessage(messages,
                       QStringLiteral("%1\n\nInput data:\n%2").arg(branch.userPrompt, input));
        ChatReply* reply = model->chat(messages, {}, this);
        state->branchReplies.append(reply);
        // state, branch and input are captured by copy, since the loop variable and the locals of
        // run() are gone by the time an answer arrives.
        connect(reply, &ChatReply::finished, this,
                [this, state, branch, input](const QString& text) {
                    branchDone(state, branch, text, input);
                });
        connect(
            reply, &ChatReply::failed, this, [this, state, branch, input](const QString& error) {
                branchDone(
                    state, branch,
                    QCoreApplication::translate("ParallelBranchesPage", "分支失败：%1").arg(error),
                    input);
            });
        // The reply is its own context here and no stopped check is involved, so replies of a
        // stopped run are disposed of as well.
        connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
    }
}

// Takes successes and failures alike: a failed branch passes its error text as output, so the
// merge prompt shows the model which view is missing and why.
void ParallelBranchesPage::branchDone(const RunState& state, const ParallelBranch& branch,
                                      const QString& output, const QString& input)
{
    if (state->stopped)
        return;
    state->outputs.insert(branch.title, output);
    m_branchPane->appendPlainText(QStringLiteral("[%1]\n%2\n").arg(branch.title, output.trimmed()));
    --state->pending;
    if (state->pending == 0)
        startMerge(state, input);
}

void ParallelBranchesPage::startMerge(const RunState& state, const QString& input)
{
    // Only the run the page currently shows may write to the merge pane or send another request.
    if (m_currentRun != state || state->stopped)
        return;
    m_mergePane->setPlainText(
        QCoreApplication::translate("ParallelBranchesPage", "汇总节点正在合并分支结果...\n\n"));

    QStringList blocks;
    for (auto it = state->outputs.cbegin(); it != state->outputs.cend(); ++it)
        blocks << QStringLiteral("[%1]\n%2").arg(it.key(), it.value());

    ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
    if (!model) {
        m_mergePane->appendPlainText(
            QCoreApplication::translate("ParallelBranchesPage", "\n汇总节点错误：%1")
                .arg(noModelError()));
        // No reply exists that could report an end, so the run is closed here; otherwise Run would
        // stay disabled.
        mergeDone(state);
        return;
    }
    QVector<ChatMessage> messages;
    addSystemMessage(messages,
                     QStringLiteral("You are the merge node in an Corvane parallel workflow. Merge "
                                    "multiple AI branch outputs into one concise Chinese decision "
                                    "report. Keep conflicts visible, then provide a final "
                                    "recommendation."));
    addUserMessage(messages, QStringLiteral("Original data:\n%1\n\nParallel branch outputs:\n%2")
                                 .arg(input, blocks.join(QStringLiteral("\n\n"))));
    ChatReply* reply = model->chat(messages, {}, this);
    state->mergeReply = reply;

    QPlainTextEdit* pane = m_mergePane;
    // With the pane as context the connection ends with the pane, so the captured pointer is not
    // used after its destruction.
    connect(reply, &ChatReply::deltaReceived, pane,
            [pane](const QString& delta) { appendAtEnd(pane, delta); });
    connect(reply, &ChatReply::finished, this, [this, state] { mergeDone(state); });
    connect(reply, &ChatReply::failed, this, [this, state](const QString& error) {
        m_mergePane->appendPlainText(
            QCoreApplication::translate("ParallelBranchesPage", "\n汇总节点错误：%1").arg(error));
        mergeDone(state);
    });
    connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}

// The common end of a merge that succeeded, failed or had no model. A stopped run returns early,
// because by then the buttons may belong to a newer run.
void ParallelBranchesPage::mergeDone(const RunState& state)
{
    if (state->stopped)
        return;
    setRunning(false);
    if (m_currentRun == state)
        m_currentRun.reset();
}

// The handlers of the abandoned run return early on its stopped flag, so none of them resets the
// buttons; that has to happen here.
void ParallelBranchesPage::stop()
{
    if (m_currentRun) {
        abandon(m_currentRun);
        m_currentRun.reset();
    }
    m_branchPane->appendPlainText(
        QCoreApplication::translate("ParallelBranchesPage", "\n已停止。"));
    setRunning(false);
}

} // namespace

// Titles must differ, as they are the keys of the collected outputs. Two branches with one title
// would both be listed and counted, but only the later answer would reach the merge prompt.
QVector<ParallelBranch> parallelBranches()
{
    return {
        {QStringLiteral("risk"), QStringLiteral("风险分析 AI"),
         QStringLiteral("You are a risk analysis AI. Read the data and identify risk level, "
                        "evidence, and immediate actions. Answer in Chinese."),
         QStringLiteral("请从风险分析角度处理这份数据。")},
        {QStringLiteral("product"), QStringLiteral("产品体验 AI"),
         QStringLiteral("You are a product UX AI. Read the data and propose UI states, user "
                        "guidance, and interaction priorities. Answer in Chinese."),
         QStringLiteral("请从产品交互和用户体验角度处理这份数据。")},
        {QStringLiteral("engineering"), QStringLiteral("工程执行 AI"),
         QStringLiteral("You are an engineering AI. Read the data and propose implementation "
                        "steps, diagnostics, and fallback handling. Answer in Chinese."),
         QStringLiteral("请从工程实现和排障角度处理这份数据。")},
    };
}

// The page is created without a parent, so the caller has to place it in one or delete it.
QWidget* createParallelBranchesPage(ModelProvider modelProvider)
{
    return new ParallelBranchesPage(std::move(modelProvider));
}
