#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/ToolCallTrace.h>

#include <QTableWidget>

namespace HalvernQtLib::QtAgent {

// A read-only table of an agent run's tool calls, one row per trace, newest at the bottom.
// addTrace matches AgentExecutor::traceAdded, so the two connect directly.
class QTAGENT_WIDGETS_EXPORT ToolCallTraceView : public QTableWidget
{
    Q_OBJECT

public:
    explicit ToolCallTraceView(QWidget* parent = nullptr);
    ~ToolCallTraceView() override;

    void addTrace(const ToolCallTrace& trace);
    void clearTraces();

private:
    Q_DISABLE_COPY(ToolCallTraceView)
};

} // namespace HalvernQtLib::QtAgent
