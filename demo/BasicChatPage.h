#pragma once

#include "ChatPage.h"
#include "DemoPages.h"

#include <QPointer>

namespace HalvernQtLib::QtAgent {
class AgentChatPanel;
class ChatReply;
class ModelConfigWidget;
} // namespace HalvernQtLib::QtAgent

// The window's first page, "基础对话": the profile editor that decides the current model,
// beside a chat panel that sends each question on its own to that model and streams the
// answer. The reply in progress is the page's run; Stop, Clear and the page's end cancel it.
//
// Object names: "basicChatPage", "basicChatPanel", "modelConfigWidget".
class BasicChatPage : public ChatPage
{
    Q_OBJECT
    Q_DISABLE_COPY(BasicChatPage)

public:
    // modelProvider applies the edited profile and returns the current model.
    explicit BasicChatPage(ModelProvider modelProvider, QWidget* parent = nullptr);
    ~BasicChatPage() override;

    HalvernQtLib::QtAgent::ModelConfigWidget* modelConfigWidget() const;

protected:
    void cancelRun() override;

private:
    void send(const QString& text);

    ModelProvider m_modelProvider;
    HalvernQtLib::QtAgent::ModelConfigWidget* m_modelConfigWidget = nullptr;
    QPointer<HalvernQtLib::QtAgent::ChatReply> m_reply;
};
