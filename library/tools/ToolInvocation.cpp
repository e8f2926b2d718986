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
    bool ended = false;
    bool canceled = false;
};

ToolInvocation::ToolInvocation(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{}

ToolInvocation::~ToolInvocation() = default;

ToolResult ToolInvocation::result() const
{
    return d->result;
}

bool ToolInvocation::isFinished() const
{
    return d->ended;
}

bool ToolInvocation::isCanceled() const
{
    return d->canceled;
}

void ToolInvocation::finish(const ToolResult& result)
{
    if (d->ended)
        return;
    // Marked before emitting, so a handler that cancels or finishes again changes nothing.
    d->ended = true;
    d->result = result;
    emit finished(result);
    emit ended();
}

void ToolInvocation::reportProgress(double progress, double total, const QString& message)
{
    if (d->ended)
        return;
    emit this->progress(progress, total, message);
}

void ToolInvocation::cancel()
{
    if (d->ended)
        return;
    d->ended = true;
    d->canceled = true;
    emit canceled();
    emit ended();
}

} // namespace HalvernQtLib::QtAgent
