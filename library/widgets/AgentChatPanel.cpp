#include "AgentChatPanel.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QVBoxLayout>

namespace HalvernQtLib::QtAgent {

namespace {

QString messageHtml(const QString& colour, const QString& label, const QString& text)
{
    const auto escaped = [](const QString& value) {
        return value.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    // One substitution for all three, so a "%1" typed by the user stays literal.
    return QStringLiteral("<p style='margin:10px 0 4px 0;color:%1;font-weight:600;'>%2</p>"
                          "<div style='white-space:pre-wrap;'>%3</div>")
        .arg(colour, escaped(label), escaped(text));
}

} // namespace

AgentChatPanel::AgentChatPanel(QWidget* parent)
    : QWidget(parent)
    , m_history(new QTextBrowser(this))
    , m_input(new QPlainTextEdit(this))
    , m_sendButton(new QPushButton(QStringLiteral("发送"), this))
    , m_stopButton(new QPushButton(QStringLiteral("停止"), this))
    , m_clearButton(new QPushButton(QStringLiteral("清空"), this))
{
    m_history->setObjectName(QStringLiteral("agentChatHistory"));
    m_history->setOpenExternalLinks(true);
    m_input->setObjectName(QStringLiteral("agentChatInput"));
    m_input->setPlaceholderText(QStringLiteral("请输入 Corvane 问题..."));
    m_input->setFixedHeight(82);
    m_sendButton->setObjectName(QStringLiteral("agentChatSend"));
    m_stopButton->setObjectName(QStringLiteral("agentChatStop"));
    m_stopButton->setEnabled(false);
    m_clearButton->setObjectName(QStringLiteral("agentChatClear"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(m_history, 1);
    layout->addWidget(m_input, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_clearButton);
    buttons->addStretch();
    buttons->addWidget(m_stopButton);
    buttons->addWidget(m_sendButton);
    layout->addLayout(buttons);

    connect(m_sendButton, &QPushButton::clicked, this, &AgentChatPanel::send);
    connect(m_stopButton, &QPushButton::clicked, this, &AgentChatPanel::stopRequested);
    connect(m_clearButton, &QPushButton::clicked, this, &AgentChatPanel::clear);
}

AgentChatPanel::~AgentChatPanel() = default;

void AgentChatPanel::appendUserMessage(const QString& text)
{
    appendMessage(QStringLiteral("#1d4ed8"), QStringLiteral("用户"), text);
}

void AgentChatPanel::appendSystemMessage(const QString& text)
{
    appendMessage(QStringLiteral("#64748b"), QStringLiteral("系统"), text);
}

void AgentChatPanel::beginAssistantMessage()
{
    if (m_assistantOpen)
        return;
    m_history->append(
        QStringLiteral("<p style='margin:10px 0 4px 0;color:#059669;font-weight:600;'>智能体</p>"
                       "<div style='white-space:pre-wrap;'>"));
    m_assistantOpen = true;
}

void AgentChatPanel::appendAssistantDelta(const QString& delta)
{
    beginAssistantMessage();
    m_history->moveCursor(QTextCursor::End);
    m_history->textCursor().insertText(delta);
    m_history->moveCursor(QTextCursor::End);
}

void AgentChatPanel::finishAssistantMessage()
{
    m_assistantOpen = false;
}

void AgentChatPanel::setBusy(bool busy)
{
    m_sendButton->setEnabled(!busy);
    m_stopButton->setEnabled(busy);
}

void AgentChatPanel::appendMessage(const QString& colour, const QString& label, const QString& text)
{
    m_history->append(messageHtml(colour, label, text));
}

void AgentChatPanel::send()
{
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    m_input->clear();
    emit sendRequested(text);
}

void AgentChatPanel::clear()
{
    m_history->clear();
    emit clearRequested();
}

} // namespace HalvernQtLib::QtAgent
