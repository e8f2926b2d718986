#pragma once

#include "DemoPages.h"

#include <QString>

class QWidget;

namespace HalvernQtLib::QtAgent {
struct ToolCallTrace;
} // namespace HalvernQtLib::QtAgent

// The "工具调用" page: one agent turn per question with the glossary tool registered in the
// shared registry, the answer streamed above and every tool call listed below. Calls that
// need approval are confirmed through the approval dialog. Object names: "toolCallingQuestion",
// "toolCallingRun", "toolCallingStop", "toolCallingAnswer", "toolCallingTrace".
QWidget* createToolCallingPage(ModelProvider modelProvider, RegistryProvider registryProvider);

// One trace as the page lists it: tool, status, duration, input, then output and error when
// present.
QString formatTraceText(const HalvernQtLib::QtAgent::ToolCallTrace& trace);
