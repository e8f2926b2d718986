/*
 * Connects a chat panel to an agent executor and shows the devices and the tool calls beside the
 * conversation. A prompt from the panel goes to run(), which clears the trace, opens the turn in
 * the sidebar and the answer in the page, and then starts the executor. The executor's signals
 * bring back text, traces and approval requests, and its end closes the answer through
 * finishAnswer() or failAnswer(). The executor is not owned and may vanish first, so it is held in
 * a QPointer and tested before each use.
 */
#include "DeviceAgentPage.h"

#include "ConversationSidebar.h"
#include "DemoPages.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ToolCallTraceView.h>

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

DeviceAgentPage::DeviceAgentPage(const QVector<DemoDevice>& devices, AgentExecutor* executor,
                                 const QString& conversationFile, QWidget* parent)
    : ChatPage(parent)
    , m_devices(devices)
    , m_executor(executor)
{
    setObjectName(QStringLiteral("deviceAgentPage"));
    auto* layout = createPageFrame<QVBoxLayout>(this, 10);

    auto* title = new QLabel(tr("设备监控分析"), this);
    title->setObjectName(QStringLiteral("agentPageTitle"));

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    m_deviceTable = new QTableWidget(0, 5, splitter);
    m_deviceTable->setObjectName(QStringLiteral("deviceTable"));
    m_deviceTable->setAccessibleName(tr("设备列表"));
    m_deviceTable->setHorizontalHeaderLabels(
        {tr("设备"), tr("状态"), tr("温度"), tr("振动"), tr("告警")});
    m_deviceTable->horizontalHeader()->setStretchLastSection(true);
    m_deviceTable->setAlternatingRowColors(true);
    m_deviceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);

    auto* panel = new AgentChatPanel(splitter);
    panel->setObjectName(QStringLiteral("deviceAgentPanel"));
    setChatPanel(panel);
    panel->appendSystemMessage(tr("可以尝试：查找异常设备并导出报告。"));

    splitter->addWidget(m_deviceTable);
    splitter->addWidget(panel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    m_traceView = new ToolCallTraceView(this);
    m_traceView->setObjectName(QStringLiteral("toolCallTrace"));
    m_traceView->setMinimumHeight(190);

    m_sidebar = new ConversationSidebar(QStringLiteral("deviceAgent"), conversationFile, panel,
                                        executor, this);
    // The running answer belongs to the conversation being left, so it is abandoned and its traces
    // are removed before another one is shown.
    connect(m_sidebar, &ConversationSidebar::switching, this, [this] {
        abandonAnswer();
        m_traceView->clearTraces();
    });
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(m_sidebar, 0);
    row->addWidget(splitter, 1);

    layout->addWidget(title, 0);
    layout->addLayout(row, 1);
    layout->addWidget(m_traceView, 0);

    refreshDeviceTable();

    // Connected ahead of the null check, so run() also receives prompts on a page without an
    // executor. Everything below needs the executor as its sender.
    connect(panel, &AgentChatPanel::sendRequested, this, &DeviceAgentPage::run);
    if (!m_executor)
        return;

    connect(executor, &AgentExecutor::assistantReasoningDelta, panel,
            &AgentChatPanel::appendReasoningDelta);
    connect(executor, &AgentExecutor::assistantDelta, panel, &AgentChatPanel::appendAssistantDelta);
    // The truncation mark is set before finishAnswer() closes the answer. The usage passed on is
    // that of the turn just ended.
    connect(executor, &AgentExecutor::assistantFinished, this, [this] {
        if (!m_executor)
            return;
        if (m_executor->lastFinishReason() == QLatin1String("length"))
            chatPanel()->markAssistantTruncated();
        finishAnswer(m_executor->lastTurnUsage());
    });
    connect(executor, &AgentExecutor::failed, this, &DeviceAgentPage::failAnswer);
    connect(executor, &AgentExecutor::traceAdded, m_traceView, &ToolCallTraceView::addTrace);
    // askApproval() returns only once the user has decided, and the executor can be destroyed in
    // the meantime, hence the second test. The approval id ties the decision to the call that
    // asked for it.
    connect(executor, &AgentExecutor::approvalRequired, this,
            [this](const ApprovalRequest& request) {
                const bool allowed = ApprovalDialog::askApproval(request, this);
                if (m_executor)
                    m_executor->resolveApproval(request.approvalId, allowed);
            });
}

// The cancel has to happen in this destructor: once it is done, a virtual call made by ChatPage
// would no longer reach the override below.
DeviceAgentPage::~DeviceAgentPage()
{
    // The executor outlives the page; a turn left running would go on calling the model and
    // the tools for nobody.
    cancelRun();
}

void DeviceAgentPage::cancelRun()
{
    if (m_executor)
        m_executor->cancel();
}

// Fills the table from the page's own copy of the devices. The table owns the items and deletes
// those they replace. Values are formatted with fixed decimals: a temperature of 71.26 shows as
// "71.3", a vibration of 0.5 as "0.50".
void DeviceAgentPage::refreshDeviceTable()
{
    m_deviceTable->setRowCount(m_devices.size());
    for (int row = 0; row < m_devices.size(); ++row) {
        const DemoDevice& device = m_devices.at(row);
        // Passing id and name in one arg() call replaces both in a single pass, so a "%1" or "%2"
        // inside an id is left as it is.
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

// The executor starts last, so whatever it emits, even straight away, arrives after the old traces
// are gone and the new turn and answer are open.
void DeviceAgentPage::run(const QString& text)
{
    m_traceView->clearTraces();
    m_sidebar->beginTurn(text);
    beginAnswer(text);
    if (m_executor)
        m_executor->run(text);
}
