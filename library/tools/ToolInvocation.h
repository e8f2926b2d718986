#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/ToolResult.h>

#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief One running tool call.
///
/// The tool hands it out from AgentTool::start() before any outcome is emitted, so the caller
/// can always connect first. It then emits progress reports, and exactly one of finished or
/// (after cancel()) canceled, followed by ended() exactly once whatever happened; a finish()
/// after cancel() is dropped. The consumer owns it: connecting ended to deleteLater is enough.
///
/// An invocation finished with a failed ToolResult has failed: hasFailed() is true and
/// errorString() is the result's error text.
class QTAGENT_CORE_EXPORT ToolInvocation : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(ToolInvocation)

public:
    /// A running invocation; tools create it and hand it out from AgentTool::start().
    explicit ToolInvocation(QObject* parent = nullptr);
    /// Deleting a running invocation drops the call.
    ~ToolInvocation() override;

    /// What finish() delivered; a default (failed, empty) result before that or after cancel().
    ToolResult result() const;

    /// Producer side: ends the invocation with result; emits finished(), then ended().
    /// Ignored once the invocation has ended.
    void finish(const ToolResult& result);
    /// Producer side: finish() on the next event-loop pass, for a call that is done before
    /// start() returns. Dropped when the invocation is deleted or has ended by then.
    void finishLater(const ToolResult& result);
    /// Producer side: emits progress() (total 0 when unknown). Ignored once the invocation has
    /// ended.
    void reportProgress(double progress, double total, const QString& message);

signals:
    /// The running call reports how far it got; total is 0 when unknown.
    void progress(double progress, double total, const QString& message);
    /// The call is done, successfully or not (see ToolResult::success); ended() follows.
    void finished(const HalvernQtLib::QtAgent::ToolResult& result);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
