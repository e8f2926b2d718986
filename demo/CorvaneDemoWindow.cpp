#include "CorvaneDemoWindow.h"

#include "BasicChatPage.h"
#include "CapabilityPage.h"
#include "ConversationSidebar.h"
#include "DemoStatusBar.h"
#include "DeviceAgentPage.h"
#include "LocalProfiles.h"
#include "McpServerPage.h"
#include "McpToolsPage.h"
#include "ModelCapabilityPages.h"
#include "OutputPane.h"
#include "WorkflowPages.h"

#include <QtAgent/AgentExecutor.h>
#include <QtAgent/AnthropicModel.h>
#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/ToolRegistry.h>

#include <QNetworkAccessManager>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QTreeWidgetItem>

using namespace HalvernQtLib::QtAgent;

CorvaneDemoWindow::CorvaneDemoWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(tr("Tesmer Corvane 演示"));
    resize(1280, 820);

    m_devices = demoDevices();

    m_mockModel = new MockChatModel(this);
    m_openAiModel = new OpenAICompatibleModel(this);
    m_deepSeekModel = new DeepSeekModel(this);
    m_anthropicModel = new AnthropicModel(this);
    // One manager for all network models, so they share connections and proxy settings.
    auto* network = new QNetworkAccessManager(this);
    network->setObjectName(QStringLiteral("networkAccessManager"));
    m_openAiModel->setNetworkAccessManager(network);
    m_deepSeekModel->setNetworkAccessManager(network);
    m_anthropicModel->setNetworkAccessManager(network);

    m_toolRegistry = new ToolRegistry(this);
    m_toolRegistry->setObjectName(QStringLiteral("toolRegistry"));
    m_agentExecutor = new AgentExecutor(this);
    m_agentExecutor->setObjectName(QStringLiteral("deviceAgentExecutor"));
    m_agentExecutor->setToolRegistry(m_toolRegistry);
    m_agentExecutor->setSystemPrompt(
        QStringLiteral("你是设备状态分析助手。用户要求查找异常设备、生成告警摘要或导出报告时，应优"
                       "先使用可用工具完成任务。需要导出报告时调用 export_report。"));
    registerDeviceTools(m_toolRegistry, m_devices);

    m_statusBar = new DemoStatusBar(this);
    setStatusBar(m_statusBar);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("mainSplitter"));
    auto* tree = new QTreeWidget(splitter);
    tree->setObjectName(QStringLiteral("navigationTree"));
    tree->setAccessibleName(tr("演示页面"));
    tree->setAccessibleDescription(tr("选择一个演示，右侧显示它的页面"));
    tree->setHeaderHidden(true);
    tree->setMinimumWidth(240);
    tree->setMaximumWidth(360);
    auto* stack = new QStackedWidget(splitter);
    stack->setObjectName(QStringLiteral("pageStack"));

    buildNavigation(tree, stack);

    splitter->addWidget(tree);
    splitter->addWidget(stack);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);

    loadProfiles();

    // The profiles are in the editor now, so the first application already sees the chosen one.
    applyCurrentProfile();
    connect(m_modelConfigWidget, &ModelConfigWidget::configChanged, this,
            &CorvaneDemoWindow::applyCurrentProfile);
}

CorvaneDemoWindow::~CorvaneDemoWindow() = default;

ChatModel* CorvaneDemoWindow::currentModel() const
{
    const QString provider =
        m_modelConfigWidget ? m_modelConfigWidget->currentProvider() : QString();
    if (provider == openAiProviderId())
        return m_openAiModel;
    if (provider == deepSeekProviderId())
        return m_deepSeekModel;
    if (provider == anthropicProviderId())
        return m_anthropicModel;
    return m_mockModel;
}

void CorvaneDemoWindow::applyCurrentProfile()
{
    if (m_modelConfigWidget) {
        const ModelConfig profile = m_modelConfigWidget->currentConfig();
        m_mockModel->setConfig(profile);
        m_openAiModel->setConfig(profile);
        m_deepSeekModel->setConfig(profile);
        m_anthropicModel->setConfig(profile);
        m_statusBar->showProfile(profile);
        m_agentExecutor->setContextBudget(contextTokensOf(profile));
    }
    if (m_agentExecutor)
        m_agentExecutor->setModel(currentModel());
}

ModelProvider CorvaneDemoWindow::modelProvider()
{
    return [this]() -> ChatModel* {
        applyCurrentProfile();
        return currentModel();
    };
}

RegistryProvider CorvaneDemoWindow::registryProvider()
{
    return [this]() -> ToolRegistry* {
        return m_toolRegistry;
    };
}

void CorvaneDemoWindow::buildNavigation(QTreeWidget* tree, QStackedWidget* stack)
{
    auto* quickStart = new QTreeWidgetItem(tree, QStringList{tr("快速开始")});
    auto* modelCapabilities = new QTreeWidgetItem(tree, QStringList{tr("模型能力")});
    auto* workflows = new QTreeWidgetItem(tree, QStringList{tr("流程能力")});

    // The basic chat page must be page 0 and the device agent page page 1.
    m_basicChatPage = new BasicChatPage(modelProvider(), defaultConversationDatabaseFile(), this);
    m_modelConfigWidget = m_basicChatPage->modelConfigWidget();
    addDemoPage(quickStart, stack, tr("基础对话"), m_basicChatPage);
    m_deviceAgentPage =
        new DeviceAgentPage(m_devices, m_agentExecutor, defaultConversationDatabaseFile(), this);
    addDemoPage(quickStart, stack, tr("数据分析"), m_deviceAgentPage);
    // Its servers come from the profile file, in loadProfiles().
    m_mcpToolsPage = new McpToolsPage({}, modelProvider(), this);
    addDemoPage(quickStart, stack, tr("MCP 工具"), m_mcpToolsPage);
    addDemoPage(quickStart, stack, tr("MCP 服务端"), new McpServerPage(this));
    reportRequests(m_basicChatPage);
    reportRequests(m_deviceAgentPage);
    reportRequests(m_mcpToolsPage);

    buildModelCapabilityPages(modelCapabilities, stack, modelProvider(), registryProvider());
    buildWorkflowPages(workflows, stack, modelProvider(), registryProvider());
    // The capability pages (the model node's among them) report their replies too.
    for (int index = 0; index < stack->count(); ++index) {
        if (auto* page = qobject_cast<CapabilityPage*>(stack->widget(index)))
            reportRequests(page->outputPane());
    }

    tree->expandAll();
    if (QTreeWidgetItem* first = quickStart->child(0)) {
        tree->setCurrentItem(first);
        stack->setCurrentIndex(first->data(0, Qt::UserRole).toInt());
    }

    // Top-level items carry no page index, so choosing one keeps the page that is shown.
    connect(tree, &QTreeWidget::currentItemChanged, stack, [stack](QTreeWidgetItem* current) {
        if (!current)
            return;
        const QVariant index = current->data(0, Qt::UserRole);
        if (index.isValid())
            stack->setCurrentIndex(index.toInt());
    });
}

void CorvaneDemoWindow::loadProfiles()
{
    const StartupProfiles startup = loadStartupProfiles();
    m_modelConfigWidget->setProfiles(startup.profiles, startup.currentIndex);
    m_mcpToolsPage->setServers(startup.mcpServers, startup.mcpServersFile);
}

void CorvaneDemoWindow::reportRequests(ChatPage* page)
{
    connect(page, &ChatPage::requestStarted, m_statusBar, &DemoStatusBar::showStreaming);
    connect(page, &ChatPage::requestFinished, m_statusBar, &DemoStatusBar::showFinished);
    connect(page, &ChatPage::requestStopped, m_statusBar, &DemoStatusBar::showStopped);
    connect(page, &ChatPage::requestFailed, m_statusBar, &DemoStatusBar::showFailed);
    connect(page, &ChatPage::transcriptCleared, m_statusBar, &DemoStatusBar::showReady);
}

void CorvaneDemoWindow::reportRequests(OutputPane* pane)
{
    connect(pane, &OutputPane::requestStarted, m_statusBar, &DemoStatusBar::showStreaming);
    connect(pane, &OutputPane::requestFinished, m_statusBar, &DemoStatusBar::showFinished);
    connect(pane, &OutputPane::requestStopped, m_statusBar, &DemoStatusBar::showStopped);
    connect(pane, &OutputPane::requestFailed, m_statusBar, &DemoStatusBar::showFailed);
}
