#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/ToolCallTrace.h>

#include <QDialog>

namespace HalvernQtLib::QtAgent {

/// Asks the user whether one tool call may run.
///
/// It shows the tool's name, its permission, the request's message and the call's arguments,
/// all as plain text, since the model and the tool chose them. "允许一次" allows only this
/// call; nothing is remembered, so the next call of the same tool asks again. Enter always
/// means "拒绝": allowing takes a click, or Tab to the button and Space.
///
/// Most callers only need askApproval(), as an answer to AgentExecutor::approvalRequired:
/// \code
/// connect(executor, &AgentExecutor::approvalRequired, this,
///         [this, executor](const ApprovalRequest& request) {
///             const bool allowed = ApprovalDialog::askApproval(request, this);
///             executor->resolveApproval(request.approvalId, allowed);
///         });
/// \endcode
class QTAGENT_WIDGETS_EXPORT ApprovalDialog : public QDialog
{
    Q_OBJECT

public:
    /// A dialog for request, not yet shown. Accepted means allowed.
    explicit ApprovalDialog(const ApprovalRequest& request, QWidget* parent = nullptr);
    ~ApprovalDialog() override;

    /// Runs the dialog modally; true only when the user allowed the call. Closing the window,
    /// Escape, or the parent going away while the dialog is open all count as denial.
    static bool askApproval(const ApprovalRequest& request, QWidget* parent);

private:
    Q_DISABLE_COPY(ApprovalDialog)
};

} // namespace HalvernQtLib::QtAgent
