#include "BasicChatPage.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ModelConfigWidget.h>

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

BasicChatPage::BasicChatPage(ModelProvider modelProvider, QWidget* parent)
    : ChatPage(parent)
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

    auto* panel = new AgentChatPanel(this);
    panel->setObjectName(QStringLiteral("basicChatPanel"));
    setChatPanel(panel);
    panel->appendSystemMessage(QStringLiteral(
        "Corvane 可以使用模拟模型离线运行。将 corvane.local.json 放到 HalvernCorvane 目录，或设置 "
        "OPENAI_* / DEEPSEEK_* 环境变量后，可测试真实模型接口。"));
    connect(panel, &AgentChatPanel::sendRequested, this, &BasicChatPage::send);

    layout->addWidget(configBox, 0);
    layout->addWidget(panel, 1);
}

BasicChatPage::~BasicChatPage()
{
    // The reply is a child and dies with the page; cancelling first stops its transfer.
    cancelRun();
}

ModelConfigWidget* BasicChatPage::modelConfigWidget() const
{
    return m_modelConfigWidget;
}

void BasicChatPage::cancelRun()
{
    if (m_reply)
        m_reply->cancel();
}

void BasicChatPage::send(const QString& text)
{
    // Edits in the profile editor that emitted no change signal (the spin boxes) count too.
    ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
    // Two answers streaming into one transcript would interleave.
    cancelRun();
    beginAnswer(text);

    QVector<ChatMessage> messages;
    addSystemMessage(messages,
                     QStringLiteral("你是 Qt Corvane，一个嵌入 Qt Widgets 演示程序的简洁助手。"));
    addUserMessage(messages, text);

    if (!model) {
        failAnswer(QStringLiteral("No chat model."));
        return;
    }
    ChatReply* reply = model->chat(messages, {}, this);
    m_reply = reply;
    connect(reply, &ChatReply::reasoningDelta, chatPanel(), &AgentChatPanel::appendReasoningDelta);
    connect(reply, &ChatReply::deltaReceived, chatPanel(), &AgentChatPanel::appendAssistantDelta);
    connect(reply, &ChatReply::finished, this,
            [this, reply] { finishAnswer(reply->usage(), reply->finishReason()); });
    connect(reply, &ChatReply::failed, this, &BasicChatPage::failAnswer);
    connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}
