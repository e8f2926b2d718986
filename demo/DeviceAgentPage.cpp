// The window's device agent page: the demo devices, a chat panel driving the agent executor
// with the device tools, and the trace of the tool calls it makes.
#include "CorvaneDemoWindow.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ToolCallTraceView.h>

#include <QAbstractItemView>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

QWidget* CorvaneDemoWindow::createDeviceAgentPage()
{
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("deviceAgentPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("设备监控分析"), page);
    title->setObjectName(QStringLiteral("agentPageTitle"));

    auto* splitter = new QSplitter(Qt::Horizontal, page);
    m_deviceTable = new QTableWidget(0, 5, splitter);
    m_deviceTable->setObjectName(QStringLiteral("deviceTable"));
    m_deviceTable->setHorizontalHeaderLabels({QStringLiteral("设备"), QStringLiteral("状态"),
                                              QStringLiteral("温度"), QStringLiteral("振动"),
                                              QStringLiteral("告警")});
    m_deviceTable->horizontalHeader()->setStretchLastSection(true);
    m_deviceTable->setAlternatingRowColors(true);
    m_deviceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);

    m_agentPanel = new AgentChatPanel(splitter);
    m_agentPanel->setObjectName(QStringLiteral("deviceAgentPanel"));
    m_agentPanel->appendSystemMessage(QStringLiteral("可以尝试：查找异常设备并导出报告。"));

    splitter->addWidget(m_deviceTable);
    splitter->addWidget(m_agentPanel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    m_traceView = new ToolCallTraceView(page);
    m_traceView->setObjectName(QStringLiteral("toolCallTrace"));
    m_traceView->setMinimumHeight(190);

    layout->addWidget(title, 0);
    layout->addWidget(splitter, 1);
    layout->addWidget(m_traceView, 0);

    refreshDeviceTable();

    connect(m_agentPanel, &AgentChatPanel::sendRequested, this, &CorvaneDemoWindow::runDeviceAgent);
    connect(m_agentPanel, &AgentChatPanel::stopRequested, this, [this] {
        m_agentExecutor->cancel();
        m_agentPanel->finishAssistantMessage();
        m_agentPanel->setBusy(false);
    });
    return page;
}

void CorvaneDemoWindow::refreshDeviceTable()
{
    m_deviceTable->setRowCount(m_devices.size());
    for (int row = 0; row < m_devices.size(); ++row) {
        const DemoDevice& device = m_devices.at(row);
        const QStringList cells = {
            QStringLiteral("%1 - %2").arg(device.id, device.name),
            device.status,
            QString::number(device.temperature, 'f', 1),
            QString::number(device.vibration, 'f', 2),
            device.alarm,
        };
        for (int column = 0; column < cells.size(); ++column)
            m_deviceTable->setItem(row, column, new QTableWidgetItem(cells.at(column)));
    }
}

void CorvaneDemoWindow::runDeviceAgent(const QString& text)
{
    m_traceView->clearTraces();
    m_agentPanel->appendUserMessage(text);
    m_agentPanel->beginAssistantMessage();
    m_agentPanel->setBusy(true);
    m_agentExecutor->run(text);
}

void CorvaneDemoWindow::connectDeviceAgent()
{
    connect(m_agentExecutor, &AgentExecutor::assistantDelta, m_agentPanel,
            &AgentChatPanel::appendAssistantDelta);
    connect(m_agentExecutor, &AgentExecutor::assistantFinished, m_agentPanel, [this] {
        m_agentPanel->finishAssistantMessage();
        m_agentPanel->setBusy(false);
    });
    connect(m_agentExecutor, &AgentExecutor::failed, m_agentPanel, [this](const QString& error) {
        m_agentPanel->appendSystemMessage(error);
        m_agentPanel->finishAssistantMessage();
        m_agentPanel->setBusy(false);
    });
    connect(m_agentExecutor, &AgentExecutor::traceAdded, m_traceView, &ToolCallTraceView::addTrace);
    connect(m_agentExecutor, &AgentExecutor::approvalRequired, this,
            [this](const ApprovalRequest& request) {
                const bool allowed = ApprovalDialog::askApproval(request, this);
                m_agentExecutor->resolveApproval(request.approvalId, allowed);
            });
}
