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
#include <QTextCursor>
#include <QVBoxLayout>

#include <memory>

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

// Shared by the page's handlers; the pointer reads null once the run's executor is gone.
struct ExecutorGuard
{
    QPointer<AgentExecutor> executor;
};

} // namespace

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

QWidget* createToolCallingPage(ModelProvider modelProvider, RegistryProvider registryProvider)
{
    auto* root = new QWidget;
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);

    auto* group = new QGroupBox(QStringLiteral("AI 工具调用"), root);
    auto* groupLayout = new QVBoxLayout(group);
    auto* label = new QLabel(QStringLiteral("用户问题"), group);
    auto* question = new QPlainTextEdit(group);
    question->setObjectName(QStringLiteral("toolCallingQuestion"));
    question->setPlainText(
        QStringLiteral("请解释 Corvane Workflow 和 Chain 的区别，并说明什么时候需要工具调用。"));
    question->setMinimumWidth(340);
    question->setMinimumHeight(180);
    auto* run = new QPushButton(QStringLiteral("让 AI 调用工具"), group);
    run->setObjectName(QStringLiteral("toolCallingRun"));
    auto* stop = new QPushButton(QStringLiteral("停止"), group);
    stop->setObjectName(QStringLiteral("toolCallingStop"));
    stop->setEnabled(false);
    groupLayout->addWidget(label, 0);
    groupLayout->addWidget(question, 1);
    groupLayout->addWidget(run, 0);
    groupLayout->addWidget(stop, 0);

    auto* splitter = new QSplitter(Qt::Vertical, root);
    QPlainTextEdit* answer = createOutputPane(splitter);
    answer->setObjectName(QStringLiteral("toolCallingAnswer"));
    answer->setPlaceholderText(QStringLiteral("AI 最终回答"));
    QPlainTextEdit* trace = createOutputPane(splitter);
    trace->setObjectName(QStringLiteral("toolCallingTrace"));
    trace->setPlaceholderText(QStringLiteral("工具调用轨迹"));
    splitter->addWidget(answer);
    splitter->addWidget(trace);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);

    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    auto guard = std::make_shared<ExecutorGuard>();

    auto finishRun = [guard, run, stop](AgentExecutor* executor) {
        run->setEnabled(true);
        stop->setEnabled(false);
        executor->deleteLater();
        if (guard->executor == executor)
            guard->executor.clear();
    };

    QObject::connect(run, &QPushButton::clicked, root, [=]() {
        const QString text = question->toPlainText().trimmed();
        if (text.isEmpty())
            return;
        if (guard->executor) {
            guard->executor->cancel();
            guard->executor->deleteLater();
            guard->executor.clear();
        }

        ToolRegistry* registry = registryProvider ? registryProvider() : nullptr;
        ensureLookupTermTool(registry);

        auto* executor = new AgentExecutor(root);
        guard->executor = executor;
        executor->setModel(modelProvider ? modelProvider() : nullptr);
        executor->setToolRegistry(registry);
        executor->setMaxIterations(4);
        executor->setSystemPrompt(kSystemPrompt);

        answer->clear();
        trace->clear();
        run->setEnabled(false);
        stop->setEnabled(true);
        answer->appendPlainText(QStringLiteral("AI 正在思考...\n\n"));

        QObject::connect(executor, &AgentExecutor::assistantDelta, answer,
                         [answer](const QString& delta) {
                             QTextCursor cursor = answer->textCursor();
                             cursor.movePosition(QTextCursor::End);
                             answer->setTextCursor(cursor);
                             answer->insertPlainText(delta);
                         });
        QObject::connect(executor, &AgentExecutor::traceAdded, trace,
                         [trace](const ToolCallTrace& entry) {
                             if (!trace->toPlainText().isEmpty())
                                 trace->appendPlainText(QStringLiteral("\n---\n"));
                             trace->appendPlainText(formatTraceText(entry));
                         });
        QObject::connect(executor, &AgentExecutor::assistantFinished, root,
                         [finishRun, executor]() { finishRun(executor); });
        QObject::connect(executor, &AgentExecutor::failed, root,
                         [finishRun, executor, answer](const QString& error) {
                             answer->appendPlainText(QStringLiteral("\n错误：%1").arg(error));
                             finishRun(executor);
                         });
        // The shared registry also holds the device tools; without an answer
        // here a call of the report export would stall the turn until Stop.
        QObject::connect(executor, &AgentExecutor::approvalRequired, root,
                         [root, executor](const ApprovalRequest& request) {
                             const QPointer<AgentExecutor> alive(executor);
                             const bool allowed = ApprovalDialog::askApproval(request, root);
                             if (alive)
                                 alive->resolveApproval(request.approvalId, allowed);
                         });

        executor->run(text);
    });

    QObject::connect(stop, &QPushButton::clicked, root, [guard, run, stop]() {
        if (guard->executor) {
            guard->executor->cancel();
            guard->executor->deleteLater();
            guard->executor.clear();
        }
        run->setEnabled(true);
        stop->setEnabled(false);
    });

    // The executor is a child of the page and dies with it, but a reply it started may live
    // elsewhere; canceling first stops that reply's transfer or timers.
    QObject::connect(root, &QObject::destroyed, root, [guard]() mutable {
        if (guard->executor)
            guard->executor->cancel();
        guard.reset();
    });
    return root;
}
