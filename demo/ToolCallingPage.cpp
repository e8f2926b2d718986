/*
 * Runs one agent turn for each question and shows the streamed answer above the list of tool
 * calls. run() creates a new AgentExecutor, wires its signals to the two panes and starts it;
 * finishRun() disposes of it after an answer or an error, while dropExecutor() cancels it when the
 * user stops or asks again. m_executor is the only record of the turn in progress and is null
 * between turns.
 */
#include "ToolCallingPage.h"

#include "Glossary.h"

#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/ToolRegistry.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

using HalvernQtLib::QtAgent::AgentExecutor;
using HalvernQtLib::QtAgent::ApprovalDialog;
using HalvernQtLib::QtAgent::ApprovalRequest;
using HalvernQtLib::QtAgent::ToolCallTrace;
using HalvernQtLib::QtAgent::ToolRegistry;

namespace {

const QString kSystemPrompt = QStringLiteral(
    "You are an Corvane demo assistant. Use the lookup_term tool when the question needs local "
    "glossary knowledge. After tools return, answer in Chinese and mention which terms were "
    "looked up.");

} // namespace

// An empty output or error leaves out its whole section, so a call that produced neither ends
// after the input JSON.
QString formatTraceText(const ToolCallTrace& trace)
{
    QString text = QStringLiteral("Tool: %1\n").arg(trace.toolName);
    text += QStringLiteral("Status: %1\n").arg(trace.status);
    text += QStringLiteral("Duration: %1 ms\n").arg(trace.durationMs);
    text += QStringLiteral("Input:\n%1\n").arg(toIndentedJson(trace.input));
    if (!trace.output.isEmpty())
        text += QStringLiteral("Output:\n%1\n").arg(trace.output);
    if (!trace.error.isEmpty())
        text += QStringLiteral("Error:\n%1\n").arg(trace.error);
    return text;
}

ToolCallingPage::ToolCallingPage(ModelProvider modelProvider, RegistryProvider registryProvider,
                                 QWidget* parent)
    : QWidget(parent)
    , m_modelProvider(std::move(modelProvider))
    , m_registryProvider(std::move(registryProvider))
{
    auto* layout = createPageFrame<QHBoxLayout>(this);

    auto* group = new QGroupBox(tr("AI 工具调用"), this);
    auto* groupLayout = new QVBoxLayout(group);
    auto* label = new QLabel(tr("用户问题"), group);
    m_question = new QPlainTextEdit(group);
    m_question->setObjectName(QStringLiteral("toolCallingQuestion"));
    m_question->setAccessibleName(tr("用户问题"));
    m_question->setPlainText(
        tr("请解释 Corvane Workflow 和 Chain 的区别，并说明什么时候需要工具调用。"));
    m_question->setMinimumWidth(340);
    m_question->setMinimumHeight(180);
    m_runButton = new QPushButton(tr("让 AI 调用工具"), group);
    m_runButton->setObjectName(QStringLiteral("toolCallingRun"));
    m_stopButton = new QPushButton(tr("停止"), group);
    m_stopButton->setObjectName(QStringLiteral("toolCallingStop"));
    // Nothing can be stopped before the first run; from then on setRunning() keeps exactly one of
    // the two buttons enabled.
    m_stopButton->setEnabled(false);
    groupLayout->addWidget(label, 0);
    groupLayout->addWidget(m_question, 1);
    groupLayout->addWidget(m_runButton, 0);
    groupLayout->addWidget(m_stopButton, 0);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_answer = createOutputPane(splitter);
    m_answer->setObjectName(QStringLiteral("toolCallingAnswer"));
    m_answer->setAccessibleName(tr("AI 最终回答"));
    m_answer->setPlaceholderText(tr("AI 最终回答"));
    m_trace = createOutputPane(splitter);
    m_trace->setObjectName(QStringLiteral("toolCallingTrace"));
    m_trace->setAccessibleName(tr("工具调用轨迹"));
    m_trace->setPlaceholderText(tr("工具调用轨迹"));
    splitter->addWidget(m_answer);
    splitter->addWidget(m_trace);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);

    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    connect(m_runButton, &QPushButton::clicked, this, &ToolCallingPage::run);
    connect(m_stopButton, &QPushButton::clicked, this, &ToolCallingPage::stop);
}

ToolCallingPage::~ToolCallingPage()
{
    // The executor is a child of the page and dies with it, but a reply it started may live
    // elsewhere; canceling first stops that reply's transfer or timers.
    if (m_executor)
        m_executor->cancel();
}

void ToolCallingPage::run()
{
    // An empty question returns before anything is dropped or cleared, so the previous answer and
    // trace stay visible.
    const QString text = m_question->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    dropExecutor();

    ToolRegistry* registry = m_registryProvider ? m_registryProvider() : nullptr;
    // Has to come before the run starts, since the system prompt tells the model to use
    // lookup_term.
    ensureLookupTermTool(registry);

    auto* executor = new AgentExecutor(this);
    m_executor = executor;
    executor->setModel(m_modelProvider ? m_modelProvider() : nullptr);
    executor->setToolRegistry(registry);
    // Bounds the turn, so a model that keeps asking for tools cannot go on without end.
    executor->setMaxIterations(4);
    executor->setSystemPrompt(kSystemPrompt);

    m_answer->clear();
    m_trace->clear();
    // Set before the executor starts: should it finish or fail inside its run() call, finishRun()
    // has the last word on the buttons.
    setRunning(true);
    m_answer->appendPlainText(tr("AI 正在思考...\n\n"));

    QPlainTextEdit* answer = m_answer;
    connect(executor, &AgentExecutor::assistantDelta, answer,
            [answer](const QString& delta) { appendAtEnd(answer, delta); });
    QPlainTextEdit* trace = m_trace;
    connect(executor, &AgentExecutor::traceAdded, trace, [trace](const ToolCallTrace& entry) {
        // The pane was cleared for this run, so it is empty only for the first entry. Two calls
        // therefore give entry, separator, entry, with no separator at the top.
        if (!trace->toPlainText().isEmpty())
            trace->appendPlainText(QStringLiteral("\n---\n"));
        trace->appendPlainText(formatTraceText(entry));
    });
    // The executor is captured by pointer, so finishRun() disposes of the one that sent the
    // signal, whichever one m_executor names by then.
    connect(executor, &AgentExecutor::assistantFinished, this,
            [this, executor] { finishRun(executor); });
    connect(executor, &AgentExecutor::failed, this, [this, executor](const QString& error) {
        m_answer->appendPlainText(tr("\n错误：%1").arg(error));
        finishRun(executor);
    });
    // The shared registry also holds the device tools; without an answer here a call of the
    // report export would stall the turn until Stop.
    connect(executor, &AgentExecutor::approvalRequired, this,
            [this, executor](const ApprovalRequest& request) {
                // askApproval() returns only once there is an answer, and the executor may be
                // destroyed in the meantime. The guarded pointer turns null in that case and the
                // answer is dropped; the raw pointer would dangle.
                const QPointer<AgentExecutor> alive(executor);
                const bool allowed = ApprovalDialog::askApproval(request, this);
                if (alive)
                    alive->resolveApproval(request.approvalId, allowed);
            });

    // Started last, so signals sent from within this call already find their handlers connected.
    executor->run(text);
}

void ToolCallingPage::stop()
{
    dropExecutor();
    setRunning(false);
}

// Called from a signal of the executor, which is why it is deleted later and not at once: control
// still returns into the executor's code. The comparison keeps a late signal of an old executor
// from clearing the pointer to a newer one.
void ToolCallingPage::finishRun(AgentExecutor* executor)
{
    setRunning(false);
    executor->deleteLater();
    if (m_executor == executor)
        m_executor.clear();
}

// Does nothing between turns, so run() can call it without checking. Deletion waits for the event
// loop, but m_executor is cleared at once and is free for the next executor.
void ToolCallingPage::dropExecutor()
{
    if (!m_executor)
        return;
    m_executor->cancel();
    m_executor->deleteLater();
    m_executor.clear();
}

void ToolCallingPage::setRunning(bool running)
{
    m_runButton->setEnabled(!running);
    m_stopButton->setEnabled(running);
}

QWidget* createToolCallingPage(ModelProvider modelProvider, RegistryProvider registryProvider)
{
    return new ToolCallingPage(std::move(modelProvider), std::move(registryProvider));
}
