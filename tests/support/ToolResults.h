#pragma once

#include "JobWatcher.h"

#include <QtAgent/ToolInvocation.h>
#include <QtAgent/ToolResult.h>

#include <QString>

namespace QtAgentTestSupport {

// A successful result with content, and a failed one with error.
HalvernQtLib::QtAgent::ToolResult okResult(const QString& content);
HalvernQtLib::QtAgent::ToolResult failedResult(const QString& error);

// Runs one invocation to its end, deletes it and returns its result; a default (failed,
// empty) result when it did not end within the bound.
//
//     const ToolResult result = resultOf(client->callTool(QStringLiteral("echo"), arguments));
HalvernQtLib::QtAgent::ToolResult resultOf(HalvernQtLib::QtAgent::ToolInvocation* invocation,
                                           int timeoutMs = JobWaitMs);

} // namespace QtAgentTestSupport
