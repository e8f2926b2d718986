#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/ToolCallTrace.h>

#include <QDialog>

#include <memory>

namespace HalvernQtLib::QtAgent {

class AgentExecutor;

/// Asks the user whether one tool call may run.
///
/// It shows the tool's name, its permission, the request's message and the call's arguments,
/// all as plain text, since the model and the tool chose them. "允许一次" allows only this
/// call; nothing is remembered, so the next call of the same tool asks again. Enter always
/// means "拒绝": allowing takes a click, or Tab to the button and Space.
///
/// For a tool of a source not marked as trusted (ApprovalRequest::trustedSource false, as for
/// an MCP server without "trusted") it says why it asks, "服务器未标记为可信，按写入权限确认",
/// and also offers "本次会话始终允许": decision() is then AllowedForSession, which the caller
/// honours by not asking again for that tool, as answer() does with
/// AgentExecutor::resolveApprovalForSession().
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
    /// What the user decided.
    enum Decision
    {
        Denied,           ///< "拒绝", Escape, closing the window: the call must not run.
        AllowedOnce,      ///< "允许一次": this call runs; the next one asks again.
        AllowedForSession ///< "本次会话始终允许": this call and later ones of the tool run.
    };
    Q_ENUM(Decision)

    /// A dialog for request, not yet shown. Accepted means allowed, once or for the session.
    explicit ApprovalDialog(const ApprovalRequest& request, QWidget* parent = nullptr);
    ~ApprovalDialog() override;

    /// What the user decided; Denied until the dialog was accepted.
    Decision decision() const;

    /// Runs the dialog modally; true only when the user allowed the call. Closing the window,
    /// Escape, or the parent going away while the dialog is open all count as denial. It does
    /// not offer "本次会话始终允许", since a bool cannot carry that choice on.
    static bool askApproval(const ApprovalRequest& request, QWidget* parent);
    /// Runs the dialog modally, "本次会话始终允许" offered as described above, and returns the
    /// decision; the parent going away while it is open counts as Denied.
    static Decision askDecision(const ApprovalRequest& request, QWidget* parent);
    /// Asks with askDecision() and answers executor's request with what the user decided:
    /// resolveApproval(), or resolveApprovalForSession() for AllowedForSession. Nothing is
    /// answered when the executor went away meanwhile.
    static void answer(AgentExecutor* executor, const ApprovalRequest& request, QWidget* parent);

private:
    ApprovalDialog(const ApprovalRequest& request, bool offerSession, QWidget* parent);

    class Private;
    std::unique_ptr<Private> d;

    Q_DISABLE_COPY(ApprovalDialog)
};

} // namespace HalvernQtLib::QtAgent
