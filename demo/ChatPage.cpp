#include "ChatPage.h"

#include "MessageColors.h"

#include <QtAgent/AgentChatPanel.h>

using HalvernQtLib::QtAgent::AgentChatPanel;

ChatPage::ChatPage(QWidget* parent)
    : QWidget(parent)
{}

ChatPage::~ChatPage() = default;

void ChatPage::setChatPanel(AgentChatPanel* panel)
{
    m_panel = panel;
    const MessageColors colors = demoMessageColors();
    panel->setMessageColors(colors.user, colors.assistant, colors.system);
    panel->setMarkdownColors(colors.link, colors.codeBackground);
    panel->setMarkdownEnabled(true);
    panel->setMessageActions(AgentChatPanel::CopyCodeAction | AgentChatPanel::FoldReasoningAction);
    connect(panel, &AgentChatPanel::stopRequested, this, &ChatPage::stop);
    connect(panel, &AgentChatPanel::clearRequested, this, &ChatPage::clear);
}

AgentChatPanel* ChatPage::chatPanel() const
{
    return m_panel;
}

void ChatPage::beginAnswer(const QString& question)
{
    m_panel->appendUserMessage(question);
    m_panel->setBusy(true);
    m_running = true;
    emit requestStarted();
}

void ChatPage::finishAnswer(const QJsonObject& usage, const QString& finishReason)
{
    endAnswer();
    emit requestFinished(usage, finishReason);
}

void ChatPage::failAnswer(const QString& report)
{
    m_panel->appendSystemMessage(report);
    endAnswer();
    emit requestFailed(report);
}

void ChatPage::stop()
{
    const bool wasRunning = m_running;
    cancelRun();
    // A partial answer must not pass for a complete one, and one stopped before its first
    // text still shows where it stopped.
    if (wasRunning) {
        m_panel->beginAssistantMessage();
        m_panel->markAssistantStopped();
    }
    endAnswer();
    if (wasRunning)
        emit requestStopped();
}

void ChatPage::clear()
{
    // The panel has emptied its transcript already; what is still streaming would land there
    // without a header.
    abandonAnswer();
    emit transcriptCleared();
}

void ChatPage::abandonAnswer()
{
    if (!m_running)
        return;
    cancelRun();
    endAnswer();
    emit requestStopped();
}

void ChatPage::endAnswer()
{
    m_panel->finishAssistantMessage();
    m_panel->setBusy(false);
    m_running = false;
}
