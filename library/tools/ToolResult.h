#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace HalvernQtLib::QtAgent {

// The outcome of one tool invocation. A failed tool says why in error; metadata is the
// handler's own business and is never read by the library.
struct QTAGENT_CORE_EXPORT ToolResult
{
    bool success = false;
    QJsonObject data;
    QString content;
    QString error;
    QJsonObject metadata;
};

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolResult)
