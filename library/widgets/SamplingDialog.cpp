/*
 * Shows one pending request and turns the user's choice into a single answer to it. The
 * constructor builds the transcript and routes both buttons to the overridden accept() and
 * reject(). Approval, denial and destruction of the request share the done flag: whichever comes
 * first settles the dialog, and a later one returns without effect.
 */
#include "SamplingDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace HalvernQtLib::QtAgent {

class SamplingDialog::Private
{
public:
    // Not owned. It turns null when the request is destroyed, so accept() and reject() test it
    // before answering.
    QPointer<McpSamplingRequest> request;
    bool done = false;
};

SamplingDialog::SamplingDialog(McpSamplingRequest* request, QWidget* parent)
    : QDialog(parent)
    , d(std::make_unique<Private>())
{
    d->request = request;
    setWindowTitle(tr("MCP 服务器请求使用模型"));
    resize(520, 400);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(tr("服务器请求模型回答以下对话。是否允许？"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    // The server wrote all of it: plain text only.
    QString transcript;
    if (request) {
        if (!request->systemPrompt().isEmpty())
            transcript += tr("[系统] %1").arg(request->systemPrompt()) + QStringLiteral("\n\n");
        for (const ChatMessage& message : request->messages()) {
            // Any role other than "assistant" is labelled as the user.
            const QString role =
                message.role == QLatin1String("assistant") ? tr("[助手]") : tr("[用户]");
            transcript += role + QLatin1Char(' ') + message.content + QStringLiteral("\n\n");
        }
    }
    auto* messages = new QPlainTextEdit(this);
    messages->setObjectName(QStringLiteral("samplingMessages"));
    messages->setAccessibleName(tr("对话内容"));
    messages->setReadOnly(true);
    messages->setTabChangesFocus(true);
    messages->setPlainText(transcript.trimmed());
    layout->addWidget(messages);

    auto* limit = new QLabel(tr("最多 %1 个词元").arg(request ? request->maxTokens() : 0), this);
    limit->setObjectName(QStringLiteral("samplingMaxTokens"));
    layout->addWidget(limit);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* allow = buttons->addButton(tr("允许"), QDialogButtonBox::AcceptRole);
    allow->setObjectName(QStringLiteral("samplingApprove"));
    QPushButton* deny = buttons->addButton(tr("拒绝"), QDialogButtonBox::RejectRole);
    deny->setObjectName(QStringLiteral("samplingDeny"));
    allow->setAutoDefault(false);
    deny->setAutoDefault(false);
    // In a QDialog a focused auto-default button takes over Enter. With that switched off for
    // both, Enter goes to this default button even while the other has the focus.
    deny->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &SamplingDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SamplingDialog::reject);
    layout->addWidget(buttons);
    deny->setFocus();

    if (request) {
        // There is nobody left to deny here, so the base class closes the dialog directly.
        connect(request, &QObject::destroyed, this, [this] {
            if (!d->done) {
                d->done = true;
                QDialog::reject();
            }
        });
    }
}

SamplingDialog::~SamplingDialog() = default;

void SamplingDialog::accept()
{
    if (d->done)
        return;
    // Set before answering: should approve() destroy the request at once, the destroyed handler
    // must not reject a dialog that was accepted.
    d->done = true;
    if (d->request)
        d->request->approve();
    QDialog::accept();
}

void SamplingDialog::reject()
{
    if (d->done)
        return;
    d->done = true;
    if (d->request)
        d->request->deny();
    QDialog::reject();
}

} // namespace HalvernQtLib::QtAgent
