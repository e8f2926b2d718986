#pragma once

#include "DemoDevices.h"
#include "DemoPages.h"
#include "LocalProfiles.h"

#include <QtAgent/McpServerConfig.h>

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QVector>

class BasicChatPage;
class ChatPage;
class DemoMcpTokenStore;
class DemoPageStack;
class FallbackSecretStore;
class ProfileSaver;
class DemoStatusBar;
class DeviceAgentPage;
class McpToolsPage;
class OutputPane;
class QNetworkAccessManager;
class QTreeWidget;

namespace HalvernQtLib::QtAgent {
class AgentExecutor;
class AnthropicModel;
class ChatModel;
class DeepSeekModel;
class MockChatModel;
class ModelConfigWidget;
class OpenAICompatibleModel;
class SecretStore;
class ToolRegistry;
} // namespace HalvernQtLib::QtAgent

// The demo's main window and composition root: a navigation tree on the left, the page of
// the current tree item on the right. It owns the three chat models, the tool registry and
// the agent executor that the pages share, and builds the pages; the profile editor of the
// basic chat page decides which model is current. The pages hold their own logic.
//
// Only the basic chat page is built at start; every other page the first time it is shown (or
// asked for with DemoPageStack::page()), so what the window costs at start does not grow with
// the number of pages.
//
// Keys kept in the keychain ("apiKeyRef": "keychain", header and client-secret references)
// are read once at start, before the profiles and servers are used; "保存" in the profile
// editor writes the profiles back into the file they came from (see ProfileSaver). Without a
// keychain service the keys stay for this session only, and the editor says so.
//
// Object names for finding the parts from outside: "navigationTree", "pageStack" (a
// DemoPageStack: a page not shown yet is not built, DemoPageStack::page() builds it),
// "toolRegistry", "deviceAgentExecutor", "networkAccessManager" (once made), and those of
// BasicChatPage, DeviceAgentPage, McpToolsPage and DemoStatusBar.
class CorvaneDemoWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(CorvaneDemoWindow)

public:
    // Keys go to the system keychain (service "corvane-demo") when the build has one.
    explicit CorvaneDemoWindow(QWidget* parent = nullptr);
    // keychain stands in for the system keychain (null: none); it is not owned. profileFiles
    // are the candidates for corvane.local.json (empty: localProfileCandidates()), tokenFile
    // where OAuth tokens go without a keychain (empty: the default).
    CorvaneDemoWindow(HalvernQtLib::QtAgent::SecretStore* keychain, const QStringList& profileFiles,
                      const QString& tokenFile = QString(), QWidget* parent = nullptr);
    ~CorvaneDemoWindow() override;

    // The size the window opens with where the screen offers available (its available
    // geometry): 1280 x 820 where that leaves a margin around it, else what the margin leaves,
    // but not below 640 x 480 unless the screen is smaller; then what leaves room for a title
    // bar.
    static QSize startSize(const QSize& available);

    // Where the demo's secrets go: the keychain, else this session's memory.
    FallbackSecretStore* secretStore() const;
    // The OAuth tokens of the MCP servers, shared by all clients of the MCP page.
    DemoMcpTokenStore* mcpTokenStore() const;
    // The file "保存" writes.
    QString profilesFile() const;
    // Whether the keys of the profile file are still being read.
    bool isReadingSecrets() const;

    // The model the profile editor's provider selects: "openai", "deepseek" and "anthropic" their
    // network model, anything else (or no editor yet) the mock model.
    HalvernQtLib::QtAgent::ChatModel* currentModel() const;
    // Pushes the edited profile into all four models and the current model into the executor.
    void applyCurrentProfile();

    // The manager the network models share, made on first use (see the source for when).
    QNetworkAccessManager* networkAccessManager();

    // What the demo pages get to reach the current model and the shared registry when they run.
    ModelProvider modelProvider();
    RegistryProvider registryProvider();

signals:
    // The keys and tokens named by the profile file have been read (or failed to).
    void secretsRead();

protected:
    bool event(QEvent* event) override;

private:
    void setUp(HalvernQtLib::QtAgent::SecretStore* keychain, const QStringList& profileFiles,
               const QString& tokenFile);
    void readSecrets(const StartupProfiles& startup);
    void saveProfiles();
    void buildNavigation(QTreeWidget* tree, DemoPageStack* stack);
    void loadProfiles(const QStringList& profileFiles);
    void reportRequests(ChatPage* page);
    void reportRequests(OutputPane* pane);

    QVector<DemoDevice> m_devices;
    HalvernQtLib::QtAgent::MockChatModel* m_mockModel = nullptr;
    HalvernQtLib::QtAgent::OpenAICompatibleModel* m_openAiModel = nullptr;
    HalvernQtLib::QtAgent::DeepSeekModel* m_deepSeekModel = nullptr;
    HalvernQtLib::QtAgent::AnthropicModel* m_anthropicModel = nullptr;
    QNetworkAccessManager* m_network = nullptr;
    HalvernQtLib::QtAgent::ToolRegistry* m_toolRegistry = nullptr;
    HalvernQtLib::QtAgent::AgentExecutor* m_agentExecutor = nullptr;
    BasicChatPage* m_basicChatPage = nullptr;
    DeviceAgentPage* m_deviceAgentPage = nullptr;
    McpToolsPage* m_mcpToolsPage = nullptr;
    HalvernQtLib::QtAgent::ModelConfigWidget* m_modelConfigWidget = nullptr;
    // What the profile file says of the MCP servers, for the MCP page once it is built.
    QVector<HalvernQtLib::QtAgent::McpServerConfig> m_mcpServers;
    QString m_mcpServersFile;
    DemoStatusBar* m_statusBar = nullptr;
    FallbackSecretStore* m_secrets = nullptr;
    ProfileSaver* m_saver = nullptr;
    DemoMcpTokenStore* m_tokenStore = nullptr;
    QString m_profilesFile;
    int m_pendingSecrets = 0;
};
