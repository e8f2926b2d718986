#include "ApprovalDialog.h"

#include <QtAgent/AgentExecutor.h>

#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace HalvernQtLib::QtAgent {

namespace {

// The texts come from the model and the tool; rendering them as rich text would let a
// tool name or message dress itself up in the very dialog that asks for consent.
QLabel* plainLabel(const QString& text, const QString& objectName, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

class ApprovalDialog::Private
{
public:
    // What an accepted dialog means; accepted without a click (accept()), it allows once.
    Decision decision = AllowedOnce;
    // "本次会话始终允许", offered for a tool of an untrusted source; null otherwise.
    QPushButton* allowSession = nullptr;
};

ApprovalDialog::ApprovalDialog(const ApprovalRequest& request, QWidget* parent)
    : ApprovalDialog(request, true, parent)
{}

ApprovalDialog::ApprovalDialog(const ApprovalRequest& request, bool offerSession, QWidget* parent)
    : QDialog(parent)
    , d(std::make_unique<Private>())
{
    setWindowTitle(tr("需要工具调用确认"));
    resize(520, 360);

    auto* layout = new QVBoxLayout(this);

    QLabel* toolLabel = plainLabel(tr("允许调用工具：%1").arg(request.toolName),
                                   QStringLiteral("approvalToolLabel"), this);
    QFont font = toolLabel->font();
    font.setBold(true);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() + 1);
    else if (font.pixelSize() > 0)
        font.setPixelSize(font.pixelSize() + 1);
    toolLabel->setFont(font);
    layout->addWidget(toolLabel);

    layout->addWidget(plainLabel(tr("权限：%1").arg(permissionName(request.permission)),
                                 QStringLiteral("approvalPermissionLabel"), this));
    if (!request.trustedSource) {
        // The permission was not the tool's own say, so the dialog tells why it asks.
        QLabel* reason = plainLabel(tr("服务器未标记为可信，按写入权限确认"),
                                    QStringLiteral("approvalReasonLabel"), this);
        reason->setWordWrap(true);
        layout->addWidget(reason);
    }

    QLabel* messageLabel =
        plainLabel(request.message, QStringLiteral("approvalMessageLabel"), this);
    messageLabel->setWordWrap(true);
    layout->addWidget(messageLabel);

    auto* arguments = new QPlainTextEdit(this);
    arguments->setObjectName(QStringLiteral("approvalArguments"));
    arguments->setAccessibleName(tr("调用参数"));
    arguments->setReadOnly(true);
    arguments->setMinimumHeight(140);
    arguments->setPlainText(
        QString::fromUtf8(QJsonDocument(request.arguments).toJson(QJsonDocument::Indented)));
    layout->addWidget(arguments);

    auto* buttons = new QDialogButtonBox(this);
    buttons->setObjectName(QStringLiteral("approvalButtons"));
    QPushButton* allow = buttons->addButton(tr("允许一次"), QDialogButtonBox::AcceptRole);
    allow->setObjectName(QStringLiteral("approvalAllow"));
    QPushButton* deny = buttons->addButton(tr("拒绝"), QDialogButtonBox::RejectRole);
    deny->setObjectName(QStringLiteral("approvalDeny"));
    if (offerSession && !request.trustedSource) {
        d->allowSession = buttons->addButton(tr("本次会话始终允许"), QDialogButtonBox::AcceptRole);
        d->allowSession->setObjectName(QStringLiteral("approvalAllowSession"));
        d->allowSession->setAutoDefault(false);
    }
    // A reflexive Enter must never allow a call: Enter always means "拒绝", even while
    // "允许一次" has the focus. Allowing takes a click, or Tab to the button and Space.
    allow->setAutoDefault(false);
    deny->setAutoDefault(false);
    deny->setDefault(true);
    arguments->setTabChangesFocus(true);
    // After the last button is added: the box orders the focus by its layout when it changes.
    setTabOrder(arguments, deny);
    setTabOrder(deny, allow);
    if (d->allowSession)
        setTabOrder(allow, d->allowSession);
    deny->setFocus();
    // Which accepting button was clicked decides how far the consent goes.
    connect(buttons, &QDialogButtonBox::clicked, this, [this](QAbstractButton* button) {
        d->decision = button && button == d->allowSession ? AllowedForSession : AllowedOnce;
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

ApprovalDialog::~ApprovalDialog() = default;

ApprovalDialog::Decision ApprovalDialog::decision() const
{
    return result() == QDialog::Accepted ? d->decision : Denied;
}

namespace {

// Not on the stack: the nested event loop may destroy the parent, and with it the dialog,
// before exec() returns.
ApprovalDialog::Decision runModally(QPointer<ApprovalDialog> dialog)
{
    dialog->exec();
    if (!dialog)
        return ApprovalDialog::Denied;
    const ApprovalDialog::Decision decision = dialog->decision();
    delete dialog.data();
    return decision;
}

} // namespace

bool ApprovalDialog::askApproval(const ApprovalRequest& request, QWidget* parent)
{
    // The caller hears only yes or no, so nothing could honour a consent for the session.
    return runModally(new ApprovalDialog(request, false, parent)) != Denied;
}

ApprovalDialog::Decision ApprovalDialog::askDecision(const ApprovalRequest& request,
                                                     QWidget* parent)
{
    return runModally(new ApprovalDialog(request, parent));
}

void ApprovalDialog::answer(AgentExecutor* executor, const ApprovalRequest& request,
                            QWidget* parent)
{
    const QPointer<AgentExecutor> alive = executor;
    const Decision decision = askDecision(request, parent);
    if (!alive)
        return;
    if (decision == AllowedForSession)
        alive->resolveApprovalForSession(request.approvalId);
    else
        alive->resolveApproval(request.approvalId, decision == AllowedOnce);
}

} // namespace HalvernQtLib::QtAgent
