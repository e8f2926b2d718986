#pragma once

#include "ChatPage.h"
#include "DemoPages.h"

#include <QPointer>

namespace HalvernQtLib::QtAgent {
class AgentChatPanel;
class AgentExecutor;
class ModelConfigWidget;
} // namespace HalvernQtLib::QtAgent

class ConversationSidebar;
class QAbstractScrollArea;
class QGroupBox;
class QLabel;
class QPushButton;

// The window's first page, "基础对话": the stored conversations, the profile editor that
// decides the current model, and a chat panel that continues the conversation shown with that
// model, streaming each answer. An executor of the page's own, without tools, keeps the
// conversation and fits it to the profile's context window ("contextTokens"); the last answer
// can be regenerated and the last question edited and asked again. The executor's turn is the
// page's run; Stop, Clear, another conversation and the page's end cancel it.
//
// Above the chat, a hint says how to reach a real model; it shows only while the mock model is
// current.
//
// Where the window is too narrow for the conversations, the profile editor and the chat side by
// side, the editor hides and a "模型配置" button above the chat shows it again; narrower still,
// the conversations hide the same way behind "对话列表".
//
// Object names: "basicChatPage", "basicChatPanel", "basicChatExecutor", "modelConfigWidget",
// "basicChatOfflineHint", "basicChatSidebarToggle", "basicChatConfigToggle", and those of
// ConversationSidebar.
class BasicChatPage : public ChatPage
{
    Q_OBJECT
    Q_DISABLE_COPY(BasicChatPage)

public:
    // modelProvider applies the edited profile and returns the current model. The
    // conversations are kept in conversationFile, an SQLite file; without one only while the
    // page lives.
    explicit BasicChatPage(ModelProvider modelProvider, const QString& conversationFile = QString(),
                           QWidget* parent = nullptr);
    ~BasicChatPage() override;

    HalvernQtLib::QtAgent::ModelConfigWidget* modelConfigWidget() const;
    ConversationSidebar* conversationSidebar() const;

protected:
    void cancelRun() override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void send(const QString& text);
    void rerun(const QString& replacement);
    void start(const QString& question);
    // Hides the side columns behind their buttons where they do not fit beside the chat.
    void fitColumns();

    ModelProvider m_modelProvider;
    HalvernQtLib::QtAgent::ModelConfigWidget* m_modelConfigWidget = nullptr;
    HalvernQtLib::QtAgent::AgentExecutor* m_executor = nullptr;
    ConversationSidebar* m_sidebar = nullptr;
    QLabel* m_offlineHint = nullptr;
    QGroupBox* m_configBox = nullptr;
    QPushButton* m_sidebarToggle = nullptr;
    QPushButton* m_configToggle = nullptr;
    // The scroll area the page is shown in, whose view's width is the page's room.
    QPointer<QAbstractScrollArea> m_view;
};
