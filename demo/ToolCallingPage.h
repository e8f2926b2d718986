#pragma once

#include "DemoPages.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace HalvernQtLib::QtAgent {
class AgentExecutor;
struct ToolCallTrace;
} // namespace HalvernQtLib::QtAgent

// The "工具调用" page: one agent turn per question with the glossary tool registered in the
// shared registry, the answer streamed above and every tool call listed below. Calls that
// need approval are confirmed through the approval dialog. Object names: "toolCallingQuestion",
// "toolCallingRun", "toolCallingStop", "toolCallingAnswer", "toolCallingTrace".
QWidget* createToolCallingPage(ModelProvider modelProvider, RegistryProvider registryProvider);

// The page itself. Each run has an executor of its own, a child of the page; a new run, Stop
// and the page's end cancel the one still going.
class ToolCallingPage : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ToolCallingPage)

public:
    ToolCallingPage(ModelProvider modelProvider, RegistryProvider registryProvider,
                    QWidget* parent = nullptr);
    ~ToolCallingPage() override;

private:
    void run();
    void stop();
    void finishRun(HalvernQtLib::QtAgent::AgentExecutor* executor);
    void dropExecutor();
    void setRunning(bool running);

    ModelProvider m_modelProvider;
    RegistryProvider m_registryProvider;
    QPlainTextEdit* m_question = nullptr;
    QPlainTextEdit* m_answer = nullptr;
    QPlainTextEdit* m_trace = nullptr;
    QPushButton* m_runButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPointer<HalvernQtLib::QtAgent::AgentExecutor> m_executor;
};

// One trace as the page lists it: tool, status, duration, input, then output and error when
// present.
QString formatTraceText(const HalvernQtLib::QtAgent::ToolCallTrace& trace);
