/*
 * Builds the demo's pages from shared widgets and ties graph runs and model replies to them. A
 * workflow page parses the JSON in its editor, asks its factory for a fresh graph, runs it inside
 * the click and passes the result to one display step, which fills the text pane, the step table
 * and the resume buttons. Streaming objects take another path: the bind functions connect their
 * signals to an output pane, append each piece at its end and delete the object after its end
 * signal. Both paths share the JSON formatting, and pages reach the navigation through a tree item
 * that carries their stack index.
 */
#include "DemoPages.h"

#include "OutputPane.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/GraphRun.h>
#include <QtAgent/MemoryCheckpointSaver.h>
#include <QtAgent/StateGraph.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTextCursor>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <memory>

using HalvernQtLib::QtAgent::ChatReply;
using HalvernQtLib::QtAgent::GraphRun;
using HalvernQtLib::QtAgent::GraphRunResult;
using HalvernQtLib::QtAgent::GraphStep;
using HalvernQtLib::QtAgent::MemoryCheckpointSaver;
using HalvernQtLib::QtAgent::StateGraph;

namespace {

QString oneLineJson(const QJsonObject& object)
{
    // Collapses every run of blanks, including runs inside string values, so a cell is for reading
    // and not for parsing back: {"a": 1} comes out as { "a": 1 }.
    return toIndentedJson(object).simplified();
}

} // namespace

template <typename BoxLayout>
BoxLayout* createPageFrame(QWidget* page, int spacing)
{
    // Constructing the layout on page installs it there, so page must not have a layout yet.
    auto* layout = new BoxLayout(page);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(spacing);
    return layout;
}

// The template's body is in this .cpp while the header only declares it, so other sources link
// against these two instantiations. Another layout type needs its own line here.
template QHBoxLayout* createPageFrame<QHBoxLayout>(QWidget* page, int spacing);
template QVBoxLayout* createPageFrame<QVBoxLayout>(QWidget* page, int spacing);

namespace {

// Hands index back unchanged, so both addDemoPage overloads can add to the stack, label the item
// and return in one expression. The item belongs to parent.
int addPageItem(QTreeWidgetItem* parent, const QString& title, int index)
{
    auto* item = new QTreeWidgetItem(parent, QStringList{title});
    item->setData(0, Qt::UserRole, index);
    return index;
}

} // namespace

int addDemoPage(QTreeWidgetItem* parent, DemoPageStack* stack, const QString& title, QWidget* page)
{
    return addPageItem(parent, title, stack->addPage(page));
}

int addDemoPage(QTreeWidgetItem* parent, DemoPageStack* stack, const QString& title,
                DemoPageStack::PageFactory factory)
{
    // In an empty stack the new slot becomes current at once, so the factory then runs inside
    // addPage(), before the tree item exists. A factory must not count on finding its own item.
    return addPageItem(parent, title, stack->addPage(std::move(factory)));
}

QPlainTextEdit* createOutputPane(QWidget* parent)
{
    // Returned as the base type; the bind functions cast it back to OutputPane when they want it
    // to remember a reply or run.
    return new OutputPane(parent);
}

QTableWidget* createStepTable(QWidget* parent)
{
    auto* table = new QTableWidget(parent);
    table->setObjectName(QStringLiteral("stepTable"));
    table->setAccessibleName(QCoreApplication::translate("DemoPages", "流程步骤"));
    // The column count and label order must match the cells renderSteps() fills: node, route,
    // update, after.
    table->setColumnCount(4);
    table->setHorizontalHeaderLabels({QCoreApplication::translate("DemoPages", "节点"),
                                      QCoreApplication::translate("DemoPages", "路由"),
                                      QCoreApplication::translate("DemoPages", "输出"),
                                      QCoreApplication::translate("DemoPages", "状态")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

void renderSteps(QTableWidget* table, const QVector<GraphStep>& steps)
{
    // Dropping the rows also deletes their items, so an empty steps list simply clears the table.
    table->setRowCount(0);
    for (const GraphStep& step : steps) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(step.node));
        table->setItem(row, 1, new QTableWidgetItem(step.route));
        table->setItem(row, 2, new QTableWidgetItem(oneLineJson(step.update)));
        table->setItem(row, 3, new QTableWidgetItem(oneLineJson(step.after)));
    }
}

namespace {

// The workflow page kind (createWorkflowPage). A page that offers approval runs each click on
// a thread of its own saver, so an interrupted run can be resumed where it stopped.
class WorkflowPage : public QWidget
{
public:
    WorkflowPage(const QString& title, const QJsonObject& initialState, GraphFactory factory,
                 WorkflowResume resume);

private:
    void run();
    void continueRun(bool approved);
    void display(const GraphRunResult& outcome);

    // May be empty; run() and continueRun() both check before calling it.
    GraphFactory m_factory;
    QPlainTextEdit* m_stateEditor = nullptr;
    QCheckBox* m_approval = nullptr;
    // Null on a page without approval, which makes it the mode switch that run() and display()
    // test. m_reject is set together with it, so testing one is enough.
    QPushButton* m_approve = nullptr;
    QPushButton* m_reject = nullptr;
    QPlainTextEdit* m_result = nullptr;
    QTableWidget* m_steps = nullptr;
    // Shared by run() and continueRun(): a resume finds its interrupted run only in the saver that
    // run was given.
    MemoryCheckpointSaver m_saver;
    // Empty until the first run on an approval page; afterwards the thread of the newest run, the
    // one the resume buttons act on.
    QString m_thread;
    int m_runs = 0;
};

WorkflowPage::WorkflowPage(const QString& title, const QJsonObject& initialState,
                           GraphFactory factory, WorkflowResume resume)
    : m_factory(std::move(factory))
{
    auto* layout = createPageFrame<QHBoxLayout>(this);

    auto* group = new QGroupBox(title, this);
    group->setObjectName(QStringLiteral("workflowGroup"));
    group->setMinimumWidth(360);
    auto* groupLayout = new QVBoxLayout(group);
    auto* label = new QLabel(QCoreApplication::translate("DemoPages", "初始状态"), group);
    m_stateEditor = new QPlainTextEdit(group);
    m_stateEditor->setObjectName(QStringLiteral("workflowState"));
    m_stateEditor->setAccessibleName(QCoreApplication::translate("DemoPages", "初始状态"));
    m_stateEditor->setAccessibleDescription(
        QCoreApplication::translate("DemoPages", "流程开始时的状态，一个 JSON 对象"));
    m_stateEditor->setPlainText(toIndentedJson(initialState));
    m_approval =
        new QCheckBox(QCoreApplication::translate("DemoPages", "已审批 / 继续执行路径"), group);
    m_approval->setObjectName(QStringLiteral("workflowApproval"));
    // A page that offers approval shows its point only when the first run stops for it.
    m_approval->setChecked(resume != WorkflowResume::ApproveOrReject);
    auto* runButton = new QPushButton(QCoreApplication::translate("DemoPages", "运行流程"), group);
    runButton->setObjectName(QStringLiteral("workflowRun"));
    groupLayout->addWidget(label, 0);
    groupLayout->addWidget(m_stateEditor, 1);
    groupLayout->addWidget(m_approval, 0);
    groupLayout->addWidget(runButton, 0);
    if (resume == WorkflowResume::ApproveOrReject) {
        m_approve = new QPushButton(QCoreApplication::translate("DemoPages", "批准并继续"), group);
        m_approve->setObjectName(QStringLiteral("workflowApproveContinue"));
        m_reject = new QPushButton(QCoreApplication::translate("DemoPages", "拒绝并继续"), group);
        m_reject->setObjectName(QStringLiteral("workflowRejectContinue"));
        // Both stay off until display() sees an interrupted result, as there is nothing to resume
        // before that.
        for (QPushButton* button : {m_approve, m_reject}) {
            button->setEnabled(false);
            groupLayout->addWidget(button, 0);
        }
        connect(m_approve, &QPushButton::clicked, this, [this] { continueRun(true); });
        connect(m_reject, &QPushButton::clicked, this, [this] { continueRun(false); });
    }

    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_result = createOutputPane(splitter);
    m_result->setObjectName(QStringLiteral("workflowResult"));
    m_result->setAccessibleName(QCoreApplication::translate("DemoPages", "流程结果"));
    m_steps = createStepTable(splitter);
    splitter->addWidget(m_result);
    splitter->addWidget(m_steps);

    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    connect(runButton, &QPushButton::clicked, this, &WorkflowPage::run);
}

// Runs the edited state from the start. Input that is not a JSON object ends early and leaves the
// step table, m_thread and the resume buttons alone, so an earlier interrupted run can still be
// continued.
void WorkflowPage::run()
{
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(m_stateEditor->toPlainText().toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        m_result->setPlainText(QCoreApplication::translate("DemoPages", "状态 JSON 无效：%1")
                                   .arg(parseError.errorString()));
        return;
    }
    if (!m_factory) {
        renderSteps(m_steps, {});
        return;
    }
    // The graph is built per click and lives only for this call, which is enough because run()
    // returns its complete result.
    const StateGraph graph = m_factory(m_approval);
    if (!m_approve) {
        // Without approval buttons nothing could resume the run, so it gets no thread name and no
        // saver.
        display(graph.run(document.object(), QString(), nullptr));
        return;
    }
    // Every click starts a thread of its own; only its interrupt can be continued.
    m_thread = QStringLiteral("run-%1").arg(++m_runs);
    // The first click uses run-1, the second run-2. As m_thread holds just the newest name,
    // starting run-2 gives up continuing an interrupted run-1 from this page.
    display(graph.run(document.object(), m_thread, &m_saver));
}

// Resumes on a newly built graph: only m_thread and m_saver link it to the interrupted run, so the
// factory must again supply the node it stopped at. If the run is interrupted once more, display()
// enables the buttons again and the same thread can be continued.
void WorkflowPage::continueRun(bool approved)
{
    if (!m_factory || m_thread.isEmpty())
        return;
    // The interrupted node runs now, exactly once, with the decision merged into the state.
    display(m_factory(m_approval)
                .resume(m_thread, &m_saver, QJsonObject{{QLatin1String("approved"), approved}}));
}

// Shows any interrupt first, then any error, then the state, which is printed even for a failed
// run. Setting the buttons from the outcome both ways also turns them off after a finished run, so
// it cannot be resumed twice.
void WorkflowPage::display(const GraphRunResult& outcome)
{
    QString text;
    if (outcome.interrupted)
        text += QCoreApplication::translate("DemoPages", "在节点前中断：%1\n\n")
                    .arg(outcome.interruptedBefore);
    if (!outcome.error.isEmpty())
        text += QCoreApplication::translate("DemoPages", "错误：%1\n\n").arg(outcome.error);
    text += toIndentedJson(outcome.state);
    m_result->setPlainText(text);
    renderSteps(m_steps, outcome.steps);
    if (m_approve) {
        m_approve->setEnabled(outcome.interrupted);
        m_reject->setEnabled(outcome.interrupted);
    }
}

} // namespace

QWidget* createWorkflowPage(const QString& title, const QJsonObject& initialState,
                            GraphFactory factory, WorkflowResume resume)
{
    // The page has no parent yet; adding it to a stack or layout gives it an owner.
    return new WorkflowPage(title, initialState, std::move(factory), resume);
}

// Bind before the reply starts to emit, or early pieces are missed. With a null argument nothing
// is connected, so the reply's deletion stays with the caller.
void bindReplyToOutput(ChatReply* reply, QPlainTextEdit* output, bool clearFirst)
{
    if (!reply || !output)
        return;
    if (clearFirst)
        output->clear();

    // Any other plain-text pane still receives the text; it just does not remember the reply.
    if (auto* pane = qobject_cast<OutputPane*>(output))
        pane->keepReply(reply);

    // The user may have clicked elsewhere in the pane; pieces still go to the end.
    QObject::connect(reply, &ChatReply::deltaReceived, output,
                     [output](const QString& delta) { appendAtEnd(output, delta); });
    // With output as the context object, the connection ends when the pane is destroyed, so the
    // captured pointer is not used afterwards.
    QObject::connect(reply, &ChatReply::failed, output, [output](const QString& error) {
        output->setPlainText(QCoreApplication::translate("DemoPages", "错误：%1").arg(error));
    });
    // The reply is its own context here, so it is deleted even if the pane went first. Deletion is
    // deferred because the signal may still be running inside the reply.
    QObject::connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}

// Unlike bindReplyToOutput(), this never clears the pane first. Pieces of different nodes are
// joined in order of arrival, with no mark between them.
void bindRunToOutput(GraphRun* run, QPlainTextEdit* output)
{
    if (!run || !output)
        return;
    if (auto* pane = qobject_cast<OutputPane*>(output))
        pane->keepRun(run);
    QObject::connect(
        run, &GraphRun::nodeDelta, output,
        [output](const QString&, const QString& delta) { appendAtEnd(output, delta); });
    // A failed model node shows the reply's own error, as a bound reply does; other faults
    // of the run show the run's error.
    auto nodeFailed = std::make_shared<bool>(false);
    // Both lambdas hold the shared flag, so it lives as long as their connections. If a node fails
    // with "timeout" and the run then finishes with its own error, the pane keeps "timeout".
    QObject::connect(run, &GraphRun::nodeFailed, output,
                     [output, nodeFailed](const QString&, const QString& error) {
                         *nodeFailed = true;
                         output->setPlainText(
                             QCoreApplication::translate("DemoPages", "错误：%1").arg(error));
                     });
    QObject::connect(
        run, &GraphRun::finished, output, [output, nodeFailed](const GraphRunResult& result) {
            if (!result.error.isEmpty() && !*nodeFailed)
                output->setPlainText(
                    QCoreApplication::translate("DemoPages", "错误：%1").arg(result.error));
        });
    QObject::connect(run, &GraphRun::ended, run, &QObject::deleteLater);
}

// Moving the cursor also drops the user's selection, which insertPlainText() would otherwise
// overwrite. appendPlainText() would not do, as it starts a new paragraph: "Hel" and "lo" must
// join into "Hello".
void appendAtEnd(QPlainTextEdit* pane, const QString& text)
{
    QTextCursor cursor = pane->textCursor();
    cursor.movePosition(QTextCursor::End);
    pane->setTextCursor(cursor);
    pane->insertPlainText(text);
}

// QJsonObject keeps its keys sorted, so the text lists them in that order and not in the order
// they were inserted.
QString toIndentedJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}
