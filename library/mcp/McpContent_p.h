#pragma once

#include "McpRedactor_p.h"

#include <QtAgent/ChatTypes.h>
#include <QtAgent/McpClient.h>
#include <QtAgent/McpPrompt.h>
#include <QtAgent/McpResource.h>
#include <QtAgent/ToolResult.h>

#include <QJsonObject>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent::McpContent {

// What the server's messages hold, as the client's records. Every text of the server passes
// the redactor on the way.

// The text of one content part: its text, or "[image/png]" and the like for what a model
// cannot read as text.
QString partText(const QJsonObject& part);

ToolResult toolResult(const QJsonObject& result, const McpRedactor& redactor);
McpToolInfo toolInfo(const QJsonObject& tool, const McpRedactor& redactor);

McpResourceInfo resourceInfo(const QJsonObject& resource, const McpRedactor& redactor);
McpResourceTemplate resourceTemplate(const QJsonObject& resourceTemplate,
                                     const McpRedactor& redactor);
// The parts of a resources/read result; false with error when one is not what it claims.
bool resourceContents(const QJsonObject& result, const McpRedactor& redactor,
                      QVector<McpResourceContent>* contents, QString* error);

McpPromptInfo promptInfo(const QJsonObject& prompt, const McpRedactor& redactor);
QVector<ChatMessage> promptMessages(const QJsonObject& result, const McpRedactor& redactor);

} // namespace HalvernQtLib::QtAgent::McpContent
