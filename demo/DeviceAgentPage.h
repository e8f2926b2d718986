#pragma once

#include "ChatPage.h"
#include "DemoDevices.h"

#include <QPointer>
#include <QVector>

class ConversationSidebar;
class QTableWidget;

namespace HalvernQtLib::QtAgent {
class AgentChatPanel;
class AgentExecutor;
class ToolCallTraceView;
} // namespace HalvernQtLib::QtAgent

// The window's "数据分析" page: the stored conversations, the demo devices, a chat panel driving
// the window's agent executor with the device tools, and the trace of the tool calls it makes.
// The executor continues the conversation shown, tool calls and results included. Calls that
// need approval are confirmed through the approval dialog. The executor's turn is the page's
// run; Stop, Clear, another conversation and the page's end cancel it.
//
// Object names: "deviceAgentPage", "deviceAgentPanel", "deviceTable", "toolCallTrace",
// "agentPageTitle", and those of ConversationSidebar.
class DeviceAgentPage : public ChatPage
{
    Q_OBJECT
    Q_DISABLE_COPY(DeviceAgentPage)

public:
    // The executor is not owned; the page answers its signals for as long as both live, and
    // sets it to keep its conversation. The conversations are kept in conversationFile, an
    // SQLite file; without one only while the page lives.
    DeviceAgentPage(const QVector<DemoDevice>& devices,
                    HalvernQtLib::QtAgent::AgentExecutor* executor,
                    const QString& conversationFile = QString(), QWidget* parent = nullptr);
    ~DeviceAgentPage() override;

protected:
    void cancelRun() override;

private:
    void refreshDeviceTable();
    void run(const QString& text);

    QVector<DemoDevice> m_devices;
    QPointer<HalvernQtLib::QtAgent::AgentExecutor> m_executor;
    QTableWidget* m_deviceTable = nullptr;
    HalvernQtLib::QtAgent::ToolCallTraceView* m_traceView = nullptr;
    ConversationSidebar* m_sidebar = nullptr;
};
