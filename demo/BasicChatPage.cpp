#include "BasicChatPage.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ModelConfigWidget.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

BasicChatPage::BasicChatPage(ModelProvider modelProvider, QWidget* parent)
    : QWidget(parent)
    , m_modelProvider(std::move(modelProvider))
{
    setObjectName(QStringLiteral("basicChatPage"));
    auto* layout = createPageFrame<QHBoxLayout>(this, 14);

    auto* configBox = new QGroupBox(QStringLiteral("模型配置"), this);
    configBox->setMinimumWidth(320);
    auto* configLayout = new QVBoxLayout(configBox);
    m_modelConfigWidget = new ModelConfigWidget(configBox);
    m_modelConfigWidget->setObjectName(QStringLiteral("modelConfigWidget"));
    configLayout->addWidget(m_modelConfigWidget);
    configLayout->addStretch();

    m_chatPanel = new AgentChatPanel(this);
    m_chatPanel->setObjectName(QStringLiteral("basicChatPanel"));
    m_chatPanel->appendSystemMessage(QStringLiteral(
        "Corvane 可以使用模拟模型离线运行。将 corvane.local.json 放到 HalvernCorvane 目录，或设置 "
        "OPENAI_* / DEEPSEEK_* 环境变量后，可测试真实模型接口。"));

    connect(m_chatPanel, &AgentChatPanel::sendRequested, this, &BasicChatPage::send);
    connect(m_chatPanel, &AgentChatPanel::stopRequested, this, &BasicChatPage::stop);

    layout->addWidget(configBox, 0);
    layout->addWidget(m_chatPanel, 1);
}

BasicChatPage::~BasicChatPage()
{
    // The reply is a child and dies with the page; cancelling first stops its transfer.
    if (m_reply)
        m_reply->cancel();
}

ModelConfigWidget* BasicChatPage::modelConfigWidget() const
{
    return m_modelConfigWidget;
}

AgentChatPanel* BasicChatPage::chatPanel() const
{
    return m_chatPanel;
}

void BasicChatPage::send(const QString& text)
{
    // Edits in the profile editor that emitted no change signal (the spin boxes) count too.
    ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
    // Two answers streaming into one transcript would interleave.
    if (m_reply)
        m_reply->cancel();

    m_chatPanel->appendUserMessage(text);
    m_chatPanel->beginAssistantMessage();
    m_chatPanel->setBusy(true);

    QVector<ChatMessage> messages;
    addSystemMessage(messages,
                     QStringLiteral("你是 Qt Corvane，一个嵌入 Qt Widgets 演示程序的简洁助手。"));
    addUserMessage(messages, text);

    if (!model) {
        m_chatPanel->appendSystemMessage(QStringLiteral("No chat model."));
        endAnswer();
        return;
    }
    ChatReply* reply = model->chat(messages, {}, this);
    m_reply = reply;
    connect(reply, &ChatReply::deltaReceived, m_chatPanel, &AgentChatPanel::appendAssistantDelta);
    connect(reply, &ChatReply::finished, this, [this] { endAnswer(); });
    connect(reply, &ChatReply::failed, this, [this](const QString& error) {
        m_chatPanel->appendSystemMessage(error);
        endAnswer();
    });
    connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}

void BasicChatPage::stop()
{
    if (m_reply)
        m_reply->cancel();
    endAnswer();
}

void BasicChatPage::endAnswer()
{
    m_chatPanel->finishAssistantMessage();
    m_chatPanel->setBusy(false);
}
