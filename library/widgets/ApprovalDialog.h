#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/ToolCallTrace.h>

#include <QDialog>

namespace HalvernQtLib::QtAgent {

// Asks the user whether one tool call may run. "允许一次" allows only this call; nothing is
// remembered, so the next call of the same tool asks again.
class QTAGENT_WIDGETS_EXPORT ApprovalDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ApprovalDialog(const ApprovalRequest& request, QWidget* parent = nullptr);
    ~ApprovalDialog() override;

    // Runs the dialog modally; true only when the user allowed the call. Closing the window,
    // Escape, or the parent going away while the dialog is open all count as denial.
    static bool askApproval(const ApprovalRequest& request, QWidget* parent);

private:
    Q_DISABLE_COPY(ApprovalDialog)
};

} // namespace HalvernQtLib::QtAgent
