#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/ToolCallTrace.h>

#include <QTableWidget>

namespace HalvernQtLib::QtAgent {

/// A read-only table of an agent run's tool calls, one row per trace, newest at the bottom.
///
/// The columns are the tool, its status, its permission, the duration, the input as compact
/// JSON, the output (or the error, when there is one) and the time of day. addTrace() matches
/// AgentExecutor::traceAdded, so the two connect directly:
/// \code
/// auto* traces = new ToolCallTraceView(this);
/// connect(executor, &AgentExecutor::traceAdded, traces, &ToolCallTraceView::addTrace);
/// \endcode
class QTAGENT_WIDGETS_EXPORT ToolCallTraceView : public QTableWidget
{
    Q_OBJECT

public:
    /// An empty table with its column headers.
    explicit ToolCallTraceView(QWidget* parent = nullptr);
    ~ToolCallTraceView() override;

    /// Appends a row for trace and scrolls to it.
    void addTrace(const ToolCallTrace& trace);
    /// Removes every row; the headers stay.
    void clearTraces();

private:
    Q_DISABLE_COPY(ToolCallTraceView)
};

} // namespace HalvernQtLib::QtAgent
