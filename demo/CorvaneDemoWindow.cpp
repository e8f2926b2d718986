#include "CorvaneDemoWindow.h"

#include "BasicChatPage.h"
#include "CapabilityPage.h"
#include "ConversationSidebar.h"
#include "DemoMcpTokenStore.h"
#include "DemoPageStack.h"
#include "DemoStatusBar.h"
#include "DeviceAgentPage.h"
#include "FallbackSecretStore.h"
#include "LocalProfiles.h"
#include "McpServerPage.h"
#include "McpToolsPage.h"
#include "ModelCapabilityPages.h"
#include "OutputPane.h"
#include "ProfileSaver.h"
#include "WorkflowPages.h"

#include <QtAgent/AgentExecutor.h>
#include <QtAgent/AnthropicModel.h>
#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/SecretStore.h>
#include <QtAgent/ToolRegistry.h>
#ifdef CORVANE_DEMO_HAS_KEYCHAIN
#include <QtAgent/KeychainSecretStore.h>
#endif

#include <QNetworkAccessManager>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <memory>

using namespace HalvernQtLib::QtAgent;

CorvaneDemoWindow::CorvaneDemoWindow(QWidget* parent)
    : QMainWindow(parent)
{
    SecretStore* keychain = nullptr;
#ifdef CORVANE_DEMO_HAS_KEYCHAIN
    keychain = new KeychainSecretStore(QStringLiteral("corvane-demo"), this);
#endif
    setUp(keychain, localProfileCandidates(), QString());
}

CorvaneDemoWindow::CorvaneDemoWindow(SecretStore* keychain, const QStringList& profileFiles,
                                     const QString& tokenFile, QWidget* parent)
    : QMainWindow(parent)
{
    setUp(keychain, profileFiles.isEmpty() ? localProfileCandidates() : profileFiles, tokenFile);
}

void CorvaneDemoWindow::setUp(SecretStore* keychain, const QStringList& profileFiles,
                              const QString& tokenFile)
{
    m_secrets = new FallbackSecretStore(keychain, this);
    m_saver = new ProfileSaver(m_secrets, this);
    m_tokenStore = new DemoMcpTokenStore(keychain, tokenFile, this);
    setWindowTitle(tr("Tesmer Corvane 演示"));
    // The screen it opens on; before it is shown that is the primary one.
    const QScreen* opensOn = screen();
    resize(startSize(opensOn ? opensOn->availableGeometry().size() : QSize(1280, 820)));

    m_devices = demoDevices();

    m_mockModel = new MockChatModel(this);
    m_openAiModel = new OpenAICompatibleModel(this);
    m_deepSeekModel = new DeepSeekModel(this);
    m_anthropicModel = new AnthropicModel(this);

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
    // The tree gives way to the page on a small window, down to what its titles need.
    tree->setMinimumWidth(160);
    tree->setMaximumWidth(360);
    auto* stack = new DemoPageStack(splitter);
    stack->setObjectName(QStringLiteral("pageStack"));
    // The capability pages (the model node's among them) report their replies too.
    connect(stack, &DemoPageStack::pageBuilt, this, [this](int, QWidget* page) {
        if (auto* capabilityPage = qobject_cast<CapabilityPage*>(page))
            reportRequests(capabilityPage->outputPane());
    });

    buildNavigation(tree, stack);

    splitter->addWidget(tree);
    splitter->addWidget(stack);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // Neither side can be dragged away; the page scrolls where it is short of room.
    splitter->setCollapsible(0, false);
    splitter->setCollapsible(1, false);
    // 240 px for the tree, less on a small window.
    const int treeWidth = qBound(160, width() / 5, 240);
    splitter->setSizes({treeWidth, qMax(width() - treeWidth, 1)});
    setCentralWidget(splitter);

    loadProfiles(profileFiles);

    // The profiles are in the editor now, so the first application already sees the chosen one.
    applyCurrentProfile();
    connect(m_modelConfigWidget, &ModelConfigWidget::configChanged, this,
            &CorvaneDemoWindow::applyCurrentProfile);
    m_modelConfigWidget->setSaveAvailable(true);
    connect(m_modelConfigWidget, &ModelConfigWidget::saveRequested, this,
            &CorvaneDemoWindow::saveProfiles);
    connect(m_saver, &ProfileSaver::saved, this, [this](const QString& message) {
        // What was saved is the editor's stored profile from now on.
        const int index = m_modelConfigWidget->currentIndex();
        m_modelConfigWidget->setProfile(index, m_modelConfigWidget->currentConfig());
        m_modelConfigWidget->showSaveStatus(message);
    });
    connect(m_saver, &ProfileSaver::failed, this,
            [this](const QString& message) { m_modelConfigWidget->showSaveStatus(message, true); });
}

CorvaneDemoWindow::~CorvaneDemoWindow() = default;

QSize CorvaneDemoWindow::startSize(const QSize& available)
{
    // Room for the frame the window manager adds and a little of the desktop around it.
    constexpr int margin = 32;
    // Not below 640 x 480 unless the screen is smaller; then what fits below a title bar.
    constexpr int titleBar = 40;
    const QSize smallest = QSize(640, 480).boundedTo(available - QSize(0, titleBar));
    return QSize(1280, 820)
        .boundedTo(available - QSize(2 * margin, 2 * margin))
        .expandedTo(smallest);
}

FallbackSecretStore* CorvaneDemoWindow::secretStore() const
{
    return m_secrets;
}

DemoMcpTokenStore* CorvaneDemoWindow::mcpTokenStore() const
{
    return m_tokenStore;
}

QString CorvaneDemoWindow::profilesFile() const
{
    return m_profilesFile;
}

bool CorvaneDemoWindow::isReadingSecrets() const
{
    return m_pendingSecrets > 0;
}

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

QNetworkAccessManager* CorvaneDemoWindow::networkAccessManager()
{
    // One manager for all network models, so they share connections and proxy settings. It is
    // made when a request is about to go out or once the first frame is shown, whichever comes
    // first: on Qt 5 making one (its bearer plugins) costs more than the rest of the window.
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        m_network->setObjectName(QStringLiteral("networkAccessManager"));
        m_openAiModel->setNetworkAccessManager(m_network);
        m_deepSeekModel->setNetworkAccessManager(m_network);
        m_anthropicModel->setNetworkAccessManager(m_network);
    }
    return m_network;
}

bool CorvaneDemoWindow::event(QEvent* event)
{
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Paint && !m_network)
        QTimer::singleShot(0, this, &CorvaneDemoWindow::networkAccessManager);
    return handled;
}

ModelProvider CorvaneDemoWindow::modelProvider()
{
    return [this]() -> ChatModel* {
        networkAccessManager();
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

void CorvaneDemoWindow::buildNavigation(QTreeWidget* tree, DemoPageStack* stack)
{
    auto* quickStart = new QTreeWidgetItem(tree, QStringList{tr("快速开始")});
    auto* modelCapabilities = new QTreeWidgetItem(tree, QStringList{tr("模型能力")});
    auto* workflows = new QTreeWidgetItem(tree, QStringList{tr("流程能力")});

    // The basic chat page must be page 0 and the device agent page page 1. Page 0 is current
    // from the start, so it is built here, and with it the profile editor.
    addDemoPage(quickStart, stack, tr("基础对话"), [this](QWidget* parent) {
        m_basicChatPage =
            new BasicChatPage(modelProvider(), defaultConversationDatabaseFile(), parent);
        m_modelConfigWidget = m_basicChatPage->modelConfigWidget();
        reportRequests(m_basicChatPage);
        return m_basicChatPage;
    });
    addDemoPage(quickStart, stack, tr("数据分析"), [this](QWidget* parent) {
        m_deviceAgentPage = new DeviceAgentPage(m_devices, m_agentExecutor,
                                                defaultConversationDatabaseFile(), parent);
        reportRequests(m_deviceAgentPage);
        return m_deviceAgentPage;
    });
    addDemoPage(quickStart, stack, tr("MCP 工具"), [this](QWidget* parent) {
        // Its servers come from the profile file, read in loadProfiles().
        m_mcpToolsPage = new McpToolsPage({}, modelProvider(), parent);
        m_mcpToolsPage->setTokenStore(m_tokenStore);
        m_mcpToolsPage->setServers(m_mcpServers, m_mcpServersFile);
        reportRequests(m_mcpToolsPage);
        return m_mcpToolsPage;
    });
    addDemoPage(quickStart, stack, tr("MCP 服务端"),
                [](QWidget* parent) { return new McpServerPage(parent); });

    buildModelCapabilityPages(modelCapabilities, stack, modelProvider(), registryProvider());
    buildWorkflowPages(workflows, stack, modelProvider(), registryProvider());

    tree->expandAll();
    if (QTreeWidgetItem* first = quickStart->child(0)) {
        tree->setCurrentItem(first);
        stack->setCurrentIndex(first->data(0, Qt::UserRole).toInt());
        stack->page(stack->currentIndex());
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

void CorvaneDemoWindow::loadProfiles(const QStringList& profileFiles)
{
    const StartupProfiles startup =
        loadStartupProfiles(profileFiles, QProcessEnvironment::systemEnvironment());
    // Saved where the profiles came from; a broken file is named so saving reports it rather
    // than writing past it; without any file, into the first place one is looked for.
    if (!startup.profilesFile.isEmpty())
        m_profilesFile = startup.profilesFile;
    else if (!startup.problems.isEmpty())
        m_profilesFile = startup.problems.constFirst().file;
    else
        m_profilesFile = profileFiles.value(0);
    m_modelConfigWidget->setProfiles(startup.profiles, startup.currentIndex);
    m_mcpServers = startup.mcpServers;
    m_mcpServersFile = startup.mcpServersFile;
    if (m_mcpToolsPage)
        m_mcpToolsPage->setServers(m_mcpServers, m_mcpServersFile);
    QStringList reports;
    for (const ProfileFileProblem& problem : startup.problems)
        reports << profileFileProblemText(problem);
    if (!reports.isEmpty())
        m_modelConfigWidget->showSaveStatus(reports.join(QLatin1Char('\n')), true);
    if (!startup.secrets.isEmpty())
        readSecrets(startup);
}

void CorvaneDemoWindow::readSecrets(const StartupProfiles& startup)
{
    // Filled in as the answers come; applied once all are in, so the models and servers see
    // the keys together.
    auto resolved = std::make_shared<StartupProfiles>(startup);
    auto reports = std::make_shared<QStringList>();
    m_pendingSecrets = startup.secrets.size();
    for (const SecretReference& reference : startup.secrets) {
        SecretJob* job = m_secrets->readSecret(reference.account);
        connect(job, &SecretJob::ended, job, &QObject::deleteLater);
        connect(job, &SecretJob::finished, this,
                [resolved, reference, job] { applySecret(*resolved, reference, job->secret()); });
        connect(job, &SecretJob::failed, this, [this, reports, reference, job] {
            // Without a keychain the session store answers, and has nothing yet.
            if (job->error() == SecretJob::Error::NoService || m_secrets->keychainMissing())
                reports->append(
                    tr("未找到系统钥匙串服务，无法读取“%1”的密钥。").arg(reference.account));
            else if (job->error() == SecretJob::Error::NotFound)
                reports->append(tr("系统钥匙串中没有“%1”的密钥。").arg(reference.account));
            else
                reports->append(tr("无法从系统钥匙串读取“%1”的密钥：%2")
                                    .arg(reference.account, job->errorString()));
        });
        connect(job, &SecretJob::ended, this, [this, resolved, reports] {
            if (--m_pendingSecrets > 0)
                return;
            for (const SecretReference& secret : resolved->secrets) {
                if (secret.kind == SecretReference::Kind::ProfileKey)
                    m_modelConfigWidget->setProfile(secret.index,
                                                    resolved->profiles.value(secret.index));
            }
            const bool serverSecrets =
                std::any_of(resolved->secrets.cbegin(), resolved->secrets.cend(),
                            [](const SecretReference& secret) {
                                return secret.kind != SecretReference::Kind::ProfileKey;
                            });
            if (serverSecrets) {
                m_mcpServers = resolved->mcpServers;
                m_mcpServersFile = resolved->mcpServersFile;
                if (m_mcpToolsPage)
                    m_mcpToolsPage->setServers(m_mcpServers, m_mcpServersFile);
            }
            if (!reports->isEmpty())
                m_modelConfigWidget->showSaveStatus(reports->join(QLatin1Char('\n')), true);
            emit secretsRead();
        });
    }
}

void CorvaneDemoWindow::saveProfiles()
{
    m_modelConfigWidget->showSaveStatus(tr("正在保存…"));
    m_saver->save(m_profilesFile, m_modelConfigWidget->profiles(),
                  m_modelConfigWidget->currentIndex());
}

void CorvaneDemoWindow::reportRequests(ChatPage* page)
{
    // A chat page's agent may ask its model without the provider; it says so first.
    connect(page, &ChatPage::requestStarted, this, &CorvaneDemoWindow::networkAccessManager);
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
