#include "CorvaneDemoWindow.h"

#include "BasicChatPage.h"
#include "CapabilityPage.h"
#include "ConversationSidebar.h"
#include "DemoMcpTokenStore.h"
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
#include <QSplitter>
#include <QStackedWidget>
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
    setWindowTitle(QStringLiteral("Tesmer Corvane 演示"));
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
    auto* quickStart = new QTreeWidgetItem(tree, QStringList{QStringLiteral("快速开始")});
    auto* modelCapabilities = new QTreeWidgetItem(tree, QStringList{QStringLiteral("模型能力")});
    auto* workflows = new QTreeWidgetItem(tree, QStringList{QStringLiteral("流程能力")});

    // The basic chat page must be page 0 and the device agent page page 1.
    m_basicChatPage = new BasicChatPage(modelProvider(), defaultConversationDatabaseFile(), this);
    m_modelConfigWidget = m_basicChatPage->modelConfigWidget();
    addDemoPage(quickStart, stack, QStringLiteral("基础对话"), m_basicChatPage);
    m_deviceAgentPage =
        new DeviceAgentPage(m_devices, m_agentExecutor, defaultConversationDatabaseFile(), this);
    addDemoPage(quickStart, stack, QStringLiteral("数据分析"), m_deviceAgentPage);
    // Its servers come from the profile file, in loadProfiles().
    m_mcpToolsPage = new McpToolsPage({}, modelProvider(), this);
    addDemoPage(quickStart, stack, QStringLiteral("MCP 工具"), m_mcpToolsPage);
    addDemoPage(quickStart, stack, QStringLiteral("MCP 服务端"), new McpServerPage(this));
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
    m_mcpToolsPage->setTokenStore(m_tokenStore);
    m_mcpToolsPage->setServers(startup.mcpServers, startup.mcpServersFile);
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
            if (serverSecrets)
                m_mcpToolsPage->setServers(resolved->mcpServers, resolved->mcpServersFile);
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
