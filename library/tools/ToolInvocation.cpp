/*
 * Ends a tool call with its result, at once or through the event loop, on top of AgentJob. A
 * successful result goes through the job's finish path and a failed one through its fail path;
 * both are handed a closure that emits finished() with the result.
 */
#include "ToolInvocation.h"

namespace {

// Registered at load time so queued connections and QSignalSpy work without any set-up call.
void registerResultMetaType()
{
    using HalvernQtLib::QtAgent::ToolResult;
    qRegisterMetaType<ToolResult>("HalvernQtLib::QtAgent::ToolResult");
    qRegisterMetaType<ToolResult>("ToolResult");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerResultMetaType)

namespace HalvernQtLib::QtAgent {

class ToolInvocation::Private
{
public:
    ToolResult result;
};

ToolInvocation::ToolInvocation(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>())
{}

ToolInvocation::~ToolInvocation() = default;

ToolResult ToolInvocation::result() const
{
    return d->result;
}

void ToolInvocation::finish(const ToolResult& result)
{
    if (isFinished())
        return;
    // Stored before the job ends, so a slot on finished() already reads this result from result().
    d->result = result;
    const Emission emitFinished = [this, result] {
        emit finished(result);
    };
    if (result.success)
        finishJob(emitFinished);
    else
        failJob(result.error, emitFinished);
}

void ToolInvocation::finishLater(const ToolResult& result)
{
    const Emission emitFinished = [this, result] {
        // Stored on delivery, not when scheduled: until then result() still returns the default
        // one.
        d->result = result;
        emit finished(result);
    };
    if (result.success)
        finishJobLater(emitFinished);
    else
        failJobLater(result.error, emitFinished);
}

void ToolInvocation::reportProgress(double progress, double total, const QString& message)
{
    if (isFinished())
        return;
    emit this->progress(progress, total, message);
}

} // namespace HalvernQtLib::QtAgent
