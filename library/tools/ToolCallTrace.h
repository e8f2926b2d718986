#pragma once

#include <QtAgent/ChatTypes.h>

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace HalvernQtLib::QtAgent {

/// One finished, failed or denied tool call, as the agent executor reports it.
struct QTAGENT_CORE_EXPORT ToolCallTrace
{
    /// The id of the model's tool call.
    QString callId;
    /// The tool the model called.
    QString toolName;
    /// "success", "failed" or "denied".
    QString status;
    /// The tool's permission when it was called.
    ToolPermission permission = ToolPermission::ReadOnly;
    /// The arguments the tool was called with.
    QJsonObject input;
    /// What the model was told: toolResultText() of the result.
    QString output;
    /// The result's error; for a denied call, the text the model was told instead.
    QString error;
    /// How long the tool ran; 0 when it was denied.
    qint64 durationMs = 0;
    /// When the call ended or was denied.
    QDateTime timestamp;
};

/// A request for the user's consent to run one tool call; approvalId is the call's id.
struct QTAGENT_CORE_EXPORT ApprovalRequest
{
    /// What AgentExecutor::resolveApproval() is answered with: the call's id.
    QString approvalId;
    /// The tool the model wants to run.
    QString toolName;
    /// The tool's permission, which is why it asks.
    ToolPermission permission = ToolPermission::ReadOnly;
    /// The arguments the tool would run with.
    QJsonObject arguments;
    /// A sentence for the user that names the permission.
    QString message;
    /// False when the tool comes from a source not marked as trusted (AgentTool::isTrusted()),
    /// such as an MCP server without "trusted": its permission then follows that rule, not
    /// what the tool says of itself.
    bool trustedSource = true;
};

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ToolCallTrace)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ApprovalRequest)
