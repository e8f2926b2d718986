/*
 * Builds two demo pages that run StateGraph flows. The memory page is a form over one thread id: a
 * run builds a fresh graph, hands it the message, the thread id and the page's checkpoint saver,
 * then shows the resulting state, the steps and the checkpoints read back from the saver. What one
 * turn leaves for the next is the "history" text in the saved state, which the chat node both
 * searches and extends. The review page has no class of its own: it hands an initial state and a
 * graph factory to createWorkflowPage, and the graph branches on the state's "approved" value.
 */
#include "CheckpointReviewPages.h"

#include "DemoPages.h"

#include <QtAgent/SqliteCheckpointSaver.h>
#include <QtAgent/StateGraph.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableWidget>
#include <QWidget>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// A plain substring test, so "Whatever" counts as a question too. It judges the new input and the
// remembered user lines alike, which keeps a question from ever being taken for a statement of the
// name.
bool asksWhat(const QString& input)
{
    return input.contains(QStringLiteral("什么")) ||
           input.contains(QStringLiteral("what"), Qt::CaseInsensitive);
}

// The project name the user gave in the thread's earlier turns, the latest one; empty when none
// did. Questions name nothing, or "我的项目名称是什么？" would make "什么" the name.
QString rememberedProject(const QString& history)
{
    // The name runs up to the first space or punctuation mark, so "项目名称是 TARVO。" gives "TARVO" and
    // "project name is v1.2" gives "v1". The static keeps the pattern compiled between calls.
    static const QRegularExpression told(
        QStringLiteral("(?:项目名称是|project name is)\\s*([^\\s。，,.!！?？]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString name;
    const QStringList lines = history.split(QLatin1Char('\n'));
    // Only lines with the user's prefix count, so the assistant's own replies are never searched.
    // A later match overwrites an earlier one, which is how the latest name wins.
    for (const QString& line : lines) {
        if (!line.startsWith(QStringLiteral("用户：")) || asksWhat(line))
            continue;
        const QRegularExpressionMatch match = told.match(line);
        if (match.hasMatch())
            name = match.captured(1);
    }
    return name;
}

// A question is answered from the thread's memory, anything else is remembered.
StateGraph buildMemoryGraph()
{
    // One node does all the work. On a thread's first run "history" is missing from the state and
    // reads as an empty string, so the text begins with a line break and its first line is empty,
    // which rememberedProject skips.
    StateGraph graph;
    graph.addNode(QStringLiteral("chat"), [](const QJsonObject& state) {
        const QString input = state.value(QLatin1String("input")).toString();
        const QString earlier = state.value(QLatin1String("history")).toString();
        QString reply = QStringLiteral("助手：我已经保存这条记忆。");
        // The search sees only the earlier turns, as the current input is not yet part of them.
        // After "请记住：项目名称是 TARVO。" the question "我的项目叫什么？" contains "什么", finds that line and is
        // answered with "助手：你的项目是 TARVO。".
        if (asksWhat(input)) {
            const QString project = rememberedProject(earlier);
            reply = project.isEmpty() ? QStringLiteral("助手：我还不知道你的项目叫什么。")
                                      : QStringLiteral("助手：你的项目是 %1。").arg(project);
        }
        // Each turn adds a user line and a reply line. The "用户：" prefix has to stay the same as
        // the one rememberedProject looks for, or nothing would be remembered.
        const QString history =
            earlier + QStringLiteral("\n用户：") + input + QStringLiteral("\n") + reply;
        return QJsonObject{{QLatin1String("history"), history}};
    });
    graph.addEdge(StateGraph::START(), QStringLiteral("chat"));
    graph.addEdge(QStringLiteral("chat"), StateGraph::END());
    return graph;
}

// A missing key or a value that is not a string reads as an empty string.
QString textOf(const QJsonObject& state, const char* key)
{
    return state.value(QLatin1String(key)).toString();
}

// Returns just the "result" key, holding the old text with suffix behind it. The explicit QString
// keeps this compiling when string concatenation yields a QStringBuilder expression instead of a
// QString.
QJsonObject appendToResult(const QJsonObject& state, const QString& suffix)
{
    return QJsonObject{{QLatin1String("result"), QString(textOf(state, "result") + suffix)}};
}

// Keeps the threads' checkpoints in a database file, so each click continues the thread's
// history, also after the program was closed and started again.
class MemoryCheckpointPage : public QWidget
{
public:
    MemoryCheckpointPage(const QString& databaseFile, ConfirmFunction confirm);

private:
    void run(const QString& message);
    void clearMemory();
    void showHistory();

    // Owned by the page and lent to each graph run as a plain pointer.
    std::unique_ptr<SqliteCheckpointSaver> m_saver;
    // Called without a test for empty, so the page must be constructed with a callable function.
    ConfirmFunction m_confirm;
    QLineEdit* m_threadEdit = nullptr;
    // Shared by the file path, errors and the outcome of clearing. showHistory overwrites it, so a
    // method that wants its own message to stay must set it after that call.
    QLabel* m_status = nullptr;
    QPlainTextEdit* m_resultPane = nullptr;
    QTableWidget* m_stepTable = nullptr;
    QTableWidget* m_historyTable = nullptr;
};

// Creates the saver first, then the widgets, and lists the history last, when the thread field,
// status label and table that showHistory uses all exist.
MemoryCheckpointPage::MemoryCheckpointPage(const QString& databaseFile, ConfirmFunction confirm)
    : m_saver(std::make_unique<SqliteCheckpointSaver>(databaseFile))
    , m_confirm(std::move(confirm))
{
    auto* layout = createPageFrame<QHBoxLayout>(this);

    auto* group =
        new QGroupBox(QCoreApplication::translate("CheckpointReviewPages", "记忆检查点"), this);
    group->setMinimumWidth(360);
    auto* form = new QFormLayout(group);
    m_threadEdit = new QLineEdit(QStringLiteral("demo-thread"), group);
    auto* messageEdit = new QLineEdit(QStringLiteral("请记住：项目名称是 TARVO。"), group);
    auto* firstButton =
        new QPushButton(QCoreApplication::translate("CheckpointReviewPages", "运行第一轮"), group);
    auto* secondButton =
        new QPushButton(QCoreApplication::translate("CheckpointReviewPages", "运行第二轮"), group);
    m_threadEdit->setObjectName(QStringLiteral("checkpointThread"));
    m_threadEdit->setAccessibleName(
        QCoreApplication::translate("CheckpointReviewPages", "线程 ID"));
    messageEdit->setObjectName(QStringLiteral("checkpointMessage"));
    messageEdit->setAccessibleName(QCoreApplication::translate("CheckpointReviewPages", "消息"));
    firstButton->setObjectName(QStringLiteral("checkpointFirstRun"));
    secondButton->setObjectName(QStringLiteral("checkpointSecondRun"));
    form->addRow(QCoreApplication::translate("CheckpointReviewPages", "线程 ID"), m_threadEdit);
    form->addRow(QCoreApplication::translate("CheckpointReviewPages", "消息"), messageEdit);
    auto* clearButton =
        new QPushButton(QCoreApplication::translate("CheckpointReviewPages", "清除记忆"), group);
    clearButton->setObjectName(QStringLiteral("checkpointClear"));
    m_status = new QLabel(group);
    m_status->setObjectName(QStringLiteral("checkpointStatus"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setText(QCoreApplication::translate("CheckpointReviewPages", "记忆文件：%1")
                          .arg(QDir::toNativeSeparators(databaseFile)));
    form->addRow(firstButton);
    form->addRow(secondButton);
    form->addRow(clearButton);
    form->addRow(m_status);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_resultPane = createOutputPane(splitter);
    m_resultPane->setObjectName(QStringLiteral("checkpointResult"));
    m_resultPane->setAccessibleName(
        QCoreApplication::translate("CheckpointReviewPages", "流程结果"));
    m_stepTable = createStepTable(splitter);
    m_historyTable = new QTableWidget(splitter);
    m_historyTable->setObjectName(QStringLiteral("checkpointHistory"));
    m_historyTable->setAccessibleName(
        QCoreApplication::translate("CheckpointReviewPages", "检查点历史"));
    m_historyTable->setColumnCount(3);
    m_historyTable->setHorizontalHeaderLabels(
        {QCoreApplication::translate("CheckpointReviewPages", "检查点 ID"),
         QCoreApplication::translate("CheckpointReviewPages", "时间"),
         QCoreApplication::translate("CheckpointReviewPages", "下一节点")});
    m_historyTable->horizontalHeader()->setStretchLastSection(true);
    m_historyTable->setAlternatingRowColors(true);
    m_historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The three panes are already children of the splitter; adding them again in turn fixes their
    // order from top to bottom.
    splitter->addWidget(m_resultPane);
    splitter->addWidget(m_stepTable);
    splitter->addWidget(m_historyTable);

    // Only the splitter stretches, so a wider window gives its extra room to the results and not
    // to the form.
    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    // The message is read at the click, not when the connection is made. The field is no member,
    // so the lambda carries its pointer.
    connect(firstButton, &QPushButton::clicked, this,
            [this, messageEdit] { run(messageEdit->text().trimmed()); });
    // The second round ignores the message field. Its fixed question contains "什么", so it takes
    // the node's answering branch and shows whether the thread remembers.
    connect(secondButton, &QPushButton::clicked, this,
            [this] { run(QStringLiteral("我的项目叫什么？")); });
    connect(clearButton, &QPushButton::clicked, this, &MemoryCheckpointPage::clearMemory);
    // Every edit of the thread id reads that thread's checkpoints again, so the table follows the
    // typing.
    connect(m_threadEdit, &QLineEdit::textChanged, this, &MemoryCheckpointPage::showHistory);
    // Shows what an earlier session left on the default thread before anything is clicked.
    showHistory();
}

void MemoryCheckpointPage::run(const QString& message)
{
    // The graph is rebuilt for each click and holds no memory; the trimmed thread id and the saver
    // are what link one run to the next.
    const GraphRunResult result =
        buildMemoryGraph().run(QJsonObject{{QLatin1String("input"), message}},
                               m_threadEdit->text().trimmed(), m_saver.get());
    m_resultPane->setPlainText(toIndentedJson(result.state));
    renderSteps(m_stepTable, result.steps);
    // Must come before the error check below, because it resets the status label and would wipe
    // the message.
    showHistory();
    // The pane keeps showing the state alone; a store that failed says so below the buttons.
    if (!result.error.isEmpty())
        m_status->setText(
            QCoreApplication::translate("CheckpointReviewPages", "错误：%1").arg(result.error));
}

// Forgetting cannot be undone, so it asks first, and it says what went.
void MemoryCheckpointPage::clearMemory()
{
    // Trimmed just as in run and showHistory, so " demo-thread " names the same thread in all
    // three.
    const QString thread = m_threadEdit->text().trimmed();
    if (thread.isEmpty()) {
        m_status->setText(QCoreApplication::translate("CheckpointReviewPages",
                                                      "线程 ID 为空，没有可清除的记忆。"));
        return;
    }
    // Counted before the removal, since both the question and the closing message need the number
    // and the history is gone afterwards.
    const int count = int(m_saver->history(thread).size());
    if (count == 0) {
        // Refreshes the table first; the status text it sets is then replaced by the one below.
        showHistory();
        m_status->setText(
            QCoreApplication::translate("CheckpointReviewPages", "线程“%1”没有检查点，无需清除。")
                .arg(thread));
        return;
    }
    const QString question =
        QCoreApplication::translate("CheckpointReviewPages",
                                    "清除线程“%1”的 %2 个检查点？清除后无法恢复。")
            .arg(thread)
            .arg(count);
    if (!m_confirm(this, question)) {
        m_status->setText(QCoreApplication::translate("CheckpointReviewPages", "未清除记忆。"));
        return;
    }
    // A failed removal returns before the panes are cleared, so the last run stays visible beside
    // the error.
    QString error;
    if (!m_saver->removeThread(thread, &error)) {
        m_status->setText(
            QCoreApplication::translate("CheckpointReviewPages", "错误：%1").arg(error));
        return;
    }
    // The state and steps on show came from the forgotten history, so they go too. The closing
    // message is set after showHistory, which would otherwise replace it with the file path.
    m_resultPane->clear();
    renderSteps(m_stepTable, {});
    showHistory();
    m_status->setText(
        QCoreApplication::translate("CheckpointReviewPages", "已清除线程“%1”的 %2 个检查点。")
            .arg(thread)
            .arg(count));
}

// The thread's checkpoints, oldest first: id, local time and where a resume would go on.
void MemoryCheckpointPage::showHistory()
{
    // An empty id does not reach the saver; the table is simply emptied.
    const QString thread = m_threadEdit->text().trimmed();
    const QVector<Checkpoint> history =
        thread.isEmpty() ? QVector<Checkpoint>() : m_saver->history(thread);
    // Read after the history call, so that an error from that very read is shown in place of the
    // file path.
    m_status->setText(m_saver->lastError().isEmpty()
                          ? QCoreApplication::translate("CheckpointReviewPages", "记忆文件：%1")
                                .arg(QDir::toNativeSeparators(m_saver->databaseFile()))
                          : QCoreApplication::translate("CheckpointReviewPages", "错误：%1")
                                .arg(m_saver->lastError()));
    // Dropping all rows deletes their items but leaves the column headers, so the table can be
    // filled afresh each time.
    m_historyTable->setRowCount(0);
    for (const Checkpoint& checkpoint : history) {
        const int row = m_historyTable->rowCount();
        m_historyTable->insertRow(row);
        m_historyTable->setItem(row, 0, new QTableWidgetItem(checkpoint.id));
        m_historyTable->setItem(row, 1,
                                new QTableWidgetItem(checkpoint.createdAt.toLocalTime().toString(
                                    QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
        // An empty next node is shown as the graph's END name, so a finished run does not leave a
        // blank cell.
        m_historyTable->setItem(row, 2,
                                new QTableWidgetItem(checkpoint.nextNode.isEmpty()
                                                         ? StateGraph::END()
                                                         : checkpoint.nextNode));
    }
}

} // namespace

// The folder depends on the application's name and organization, so these must be set before the
// call. Nothing is created here.
QString defaultMemoryDatabaseFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("memory-checkpoints.db"));
}

// Blocks until the box is closed. Anything but Yes counts as a refusal.
bool askToConfirm(QWidget* parent, const QString& question)
{
    return QMessageBox::question(
               parent, QCoreApplication::translate("CheckpointReviewPages", "清除记忆"), question,
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

// The page is returned without a parent, so the caller has to give it one or delete it. An empty
// confirm is replaced here because calling an empty std::function throws, and clearMemory calls it
// untested.
QWidget* createMemoryCheckpointPage(const QString& databaseFile, ConfirmFunction confirm)
{
    const QString file = databaseFile.isEmpty() ? defaultMemoryDatabaseFile() : databaseFile;
    // SQLite creates the file, not the folders above it.
    QDir().mkpath(QFileInfo(file).absolutePath());
    return new MemoryCheckpointPage(file, confirm ? std::move(confirm) : askToConfirm);
}

QWidget* createHumanReviewPage()
{
    // "approved" starts as a real JSON true, the one value the condition after the review accepts.
    const QJsonObject initial{{QLatin1String("task"), QStringLiteral("导出报告")},
                              {QLatin1String("approved"), true},
                              {QLatin1String("result"), QString()}};
    return createWorkflowPage(
        QCoreApplication::translate("CheckpointReviewPages", "人工审核"), initial,
        [](QCheckBox* approvalBox) {
            // The box is read while the graph is built, so ticking it later does not change a
            // graph that already exists.
            StateGraph graph;
            // The draft replaces "result" while the later nodes append to it, so text from a
            // previous run does not pile up. An approved run ends with
            // "动作草稿：导出报告；已进入人工审核；审核通过并已执行".
            graph.addNode(QStringLiteral("draft"), [](const QJsonObject& state) {
                return QJsonObject{{QLatin1String("result"),
                                    QStringLiteral("动作草稿：%1").arg(textOf(state, "task"))}};
            });
            graph.addNode(QStringLiteral("review"), [](const QJsonObject& state) {
                return appendToResult(state, QStringLiteral("；已进入人工审核"));
            });
            graph.addNode(QStringLiteral("execute"), [](const QJsonObject& state) {
                return appendToResult(state, QStringLiteral("；审核通过并已执行"));
            });
            graph.addNode(QStringLiteral("reject"), [](const QJsonObject& state) {
                return appendToResult(state, QStringLiteral("；审核拒绝并已停止"));
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("draft"));
            graph.addEdge(QStringLiteral("draft"), QStringLiteral("review"));
            // Only a JSON true approves; "true" as a string or the number 1 is a rejection.
            graph.addConditionalEdges(
                QStringLiteral("review"),
                [](const QJsonObject& state) {
                    // A missing key is a rejection as well, as the default is false. The names
                    // returned here must be keys of the map below, which leads to the nodes.
                    return state.value(QLatin1String("approved")).toBool(false)
                               ? QStringLiteral("execute")
                               : QStringLiteral("reject");
                },
                {{QStringLiteral("execute"), QStringLiteral("execute")},
                 {QStringLiteral("reject"), QStringLiteral("reject")}});
            graph.addEdge(QStringLiteral("execute"), StateGraph::END());
            graph.addEdge(QStringLiteral("reject"), StateGraph::END());
            // Without a box the graph stops too. At the stop the review node has not run, so
            // "result" still holds the draft alone.
            if (!approvalBox || !approvalBox->isChecked())
                graph.addInterruptBefore(QStringLiteral("review"));
            return graph;
        },
        WorkflowResume::ApproveOrReject);
}
