#pragma once

#include <QtAgent/ChatTypes.h>

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace HalvernQtLib::QtAgent {

// One finished, failed or denied tool call, as the agent executor reports it.
struct QTAGENT_CORE_EXPORT ToolCallTrace
{
    QString callId;
    QString toolName;
    QString status; // "success", "failed" or "denied"
    ToolPermission permission = ToolPermission::ReadOnly;
    QJsonObject input;
    QString output;
    QString error;
    qint64 durationMs = 0;
    QDateTime timestamp;
};

// A request for the user's consent to run one tool call; approvalId is the call's id.
struct QTAGENT_CORE_EXPORT ApprovalRequest
{
    QString approvalId;
    QString toolName;
    ToolPermission permission = ToolPermission::ReadOnly;
    QJsonObject arguments;
    QString message;
};

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolCallTrace)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ApprovalRequest)
