#include "ApprovalDialog.h"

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

ApprovalDialog::ApprovalDialog(const ApprovalRequest& request, QWidget* parent)
    : QDialog(parent)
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
    // A reflexive Enter must never allow a call: Enter always means "拒绝", even while
    // "允许一次" has the focus. Allowing takes a click, or Tab to the button and Space.
    allow->setAutoDefault(false);
    deny->setAutoDefault(false);
    deny->setDefault(true);
    arguments->setTabChangesFocus(true);
    setTabOrder(arguments, deny);
    setTabOrder(deny, allow);
    deny->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

ApprovalDialog::~ApprovalDialog() = default;

bool ApprovalDialog::askApproval(const ApprovalRequest& request, QWidget* parent)
{
    // Not on the stack: the nested event loop may destroy the parent, and with it the
    // dialog, before exec() returns.
    QPointer<ApprovalDialog> dialog = new ApprovalDialog(request, parent);
    const int result = dialog->exec();
    if (!dialog)
        return false;
    delete dialog.data();
    return result == QDialog::Accepted;
}

} // namespace HalvernQtLib::QtAgent
