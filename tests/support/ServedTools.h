#pragma once

#include <QtAgent/ToolRegistry.h>

#include <QString>

namespace QtAgentTestSupport {

// The tools McpServer is tested with: "echo" (read-only, text required, tone an enum),
// "set_value" (Write), "broken" (always fails), "slow" (counts to steps every 20 ms with
// progress), and "bulk-00"... tools of ExternalNetwork permission.
void registerServedTools(HalvernQtLib::QtAgent::ToolRegistry* registry, int bulk = 0);
// Where served tools and their server append what happened ("canceled slow", ...); empty
// records nothing.
void setServedToolsRecord(const QString& path);
void recordServed(const QString& line);

} // namespace QtAgentTestSupport
