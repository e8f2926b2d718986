#pragma once

#include <QtAgent/Tools.h>

#include <QJsonObject>
#include <QString>

namespace HalvernQtLib::QtAgent {
class ToolRegistry;
} // namespace HalvernQtLib::QtAgent

// The demo's local glossary behind every "lookup_term" tool: the member "term" looked up by
// exact key. A term that is not in the glossary is still a success, with a not-found text,
// so the model learns that there is nothing to find.
HalvernQtLib::QtAgent::ToolResult lookupTerm(const QJsonObject& arguments);

// The name of every glossary tool, "lookup_term".
QString lookupTermToolName();

// Registers the tool-calling page's "lookup_term" tool in registry (child of it) unless the
// registry already holds a live tool of that name. A null registry is left alone.
void ensureLookupTermTool(HalvernQtLib::QtAgent::ToolRegistry* registry);
// The workflow pages' form of the same tool, with a shorter description and schema; also
// registered only when the registry holds no live tool of that name, whoever registered it.
void ensureWorkflowLookupTermTool(HalvernQtLib::QtAgent::ToolRegistry* registry);
