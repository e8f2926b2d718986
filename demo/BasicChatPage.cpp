// The window's basic chat page: the profile editor beside a chat panel that talks to the
// current model.
#include "CorvaneDemoWindow.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ModelConfigWidget.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

QWidget* CorvaneDemoWindow::buildBasicChatPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("basicChatPage"));
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(14);

    auto* configBox = new QGroupBox(QStringLiteral("模型配置"), page);
    configBox->setMinimumWidth(320);
    auto* configLayout = new QVBoxLayout(configBox);
    m_modelConfigWidget = new ModelConfigWidget(configBox);
    m_modelConfigWidget->setObjectName(QStringLiteral("modelConfigWidget"));
    configLayout->addWidget(m_modelConfigWidget);
    configLayout->addStretch();

    m_chatPanel = new AgentChatPanel(page);
    m_chatPanel->setObjectName(QStringLiteral("basicChatPanel"));
    m_chatPanel->appendSystemMessage(QStringLiteral(
        "Corvane 可以使用模拟模型离线运行。将 corvane.local.json 放到 HalvernCorvane 目录，或设置 "
        "OPENAI_* / DEEPSEEK_* 环境变量后，可测试真实模型接口。"));

    connect(m_chatPanel, &AgentChatPanel::sendRequested, this, &CorvaneDemoWindow::sendBasicChat);
    connect(m_chatPanel, &AgentChatPanel::stopRequested, this, [this] {
        m_chatPanel->finishAssistantMessage();
        m_chatPanel->setBusy(false);
    });

    layout->addWidget(configBox, 0);
    layout->addWidget(m_chatPanel, 1);
    return page;
}

void CorvaneDemoWindow::sendBasicChat(const QString& text)
{
    // Edits in the profile editor that emitted no change signal (the spin boxes) count too.
    applyCurrentProfile();

    m_chatPanel->appendUserMessage(text);
    m_chatPanel->beginAssistantMessage();
    m_chatPanel->setBusy(true);

    QVector<ChatMessage> messages;
    addSystemMessage(messages,
                     QStringLiteral("你是 Qt Corvane，一个嵌入 Qt Widgets 演示程序的简洁助手。"));
    addUserMessage(messages, text);

    ChatReply* reply = currentModel()->chat(messages, {}, this);
    connect(reply, &ChatReply::deltaReceived, m_chatPanel, &AgentChatPanel::appendAssistantDelta);
    connect(reply, &ChatReply::finished, this, [this] {
        m_chatPanel->finishAssistantMessage();
        m_chatPanel->setBusy(false);
    });
    connect(reply, &ChatReply::failed, this, [this](const QString& error) {
        m_chatPanel->appendSystemMessage(error);
        m_chatPanel->finishAssistantMessage();
        m_chatPanel->setBusy(false);
    });
    connect(m_chatPanel, &AgentChatPanel::stopRequested, reply, &ChatReply::cancel);
    connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}
