#pragma once

#include <QtAgent/Tools.h>

#include <QJsonObject>

namespace HalvernQtLib::QtAgent {
class ToolRegistry;
} // namespace HalvernQtLib::QtAgent

// The demo's local glossary behind every "lookup_term" tool: the member "term" looked up by
// exact key. A term that is not in the glossary is still a success, with a not-found text,
// so the model learns that there is nothing to find.
HalvernQtLib::QtAgent::ToolResult lookupTerm(const QJsonObject& arguments);

// Registers the tool-calling page's "lookup_term" tool in registry (child of it) unless the
// registry already holds a live tool of that name. A null registry is left alone.
void ensureLookupTermTool(HalvernQtLib::QtAgent::ToolRegistry* registry);
