#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace HalvernQtLib::QtAgent {

/// The outcome of one tool invocation. A failed tool says why in error; metadata is the
/// handler's own business and is never read by the library.
struct QTAGENT_CORE_EXPORT ToolResult
{
    /// Whether the tool did what it was asked; false by default.
    bool success = false;
    /// Structured output; the model reads it as compact JSON when there is neither content nor
    /// error (see toolResultText()).
    QJsonObject data;
    /// The text the model reads as the tool's answer.
    QString content;
    /// Why the tool failed; the model reads it when there is no content.
    QString error;
    /// The handler's own data, never read by the library.
    QJsonObject metadata;
};

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolResult)
