/*
 * Builds tool results for tests and waits for an invocation to end, so that a test can treat an
 * asynchronous call as a plain function.
 */
#include "ToolResults.h"

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

ToolResult okResult(const QString& content)
{
    ToolResult result;
    result.success = true;
    result.content = content;
    return result;
}

ToolResult failedResult(const QString& error)
{
    ToolResult result;
    result.error = error;
    return result;
}

ToolResult resultOf(ToolInvocation* invocation, int timeoutMs)
{
    // Takes ownership first, so the invocation is deleted on every return path, a timeout
    // included.
    std::unique_ptr<ToolInvocation> owned(invocation);
    if (!invocation || invocation->isFinished())
        return invocation ? invocation->result() : ToolResult();
    JobWatcher watcher(invocation);
    // The job is checked again because it may have been deleted while the event loop ran.
    if (!watcher.waitForEnded(timeoutMs) || !watcher.job())
        return ToolResult();
    return invocation->result();
}

} // namespace QtAgentTestSupport
