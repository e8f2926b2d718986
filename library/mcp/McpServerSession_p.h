#pragma once

#include <QtAgent/McpServer.h>
#include <QtAgent/ToolInvocation.h>

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

namespace HalvernQtLib::QtAgent {

// What every connection of one McpServer shares; owned by the server, read by its sessions.
struct McpServerSettings
{
    QString name = QStringLiteral("QtAgent");
    QString version;
    QString instructions;
    QStringList versions;
    QPointer<ToolRegistry> registry;
    McpServer::ApprovalHandler approve;
    int pageSize = 100;
};

// One client's conversation with the server, whatever carries it: JSON-RPC in, JSON-RPC out.
// Answers and notifications go out through outgoing(), tagged with the id of the request they
// belong to (null for the session's own notifications), so HTTP can route them to an exchange.
class McpServerSession : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpServerSession)

public:
    enum class Era
    {
        Undecided,
        Stateless,
        Handshake
    };

    static constexpr int ParseError = -32700;
    static constexpr int InvalidRequest = -32600;
    static constexpr int MethodNotFound = -32601;
    static constexpr int InvalidParams = -32602;
    static constexpr int InternalError = -32603;
    static constexpr int UnsupportedVersion = -32004;

    McpServerSession(const McpServerSettings* settings, const QString& label,
                     QObject* parent = nullptr);
    ~McpServerSession() override;

    // One line or body of JSON text.
    void receiveText(const QByteArray& text);
    void receive(const QJsonObject& message);
    // The registry changed: tell a client that may list again.
    void toolsChanged();
    // Cancels every running call; nothing is sent after.
    void shutDown();

    Era era() const { return m_era; }
    QString protocolVersion() const { return m_version; }
    QString client() const { return m_client; }
    bool isRunning(const QJsonValue& requestId) const;

    static QJsonObject errorMessage(const QJsonValue& id, int code, const QString& message,
                                    const QJsonValue& data = QJsonValue());

signals:
    void outgoing(const QJsonObject& message, const QJsonValue& requestId);
    // The client named itself (or was given the session's label).
    void identified(const QString& client);
    void toolCalled(const QString& client, const QString& tool, const ToolResult& result);

private:
    struct Call;

    void handleRequest(const QJsonValue& id, const QString& method, const QJsonObject& params);
    void handleNotification(const QString& method, const QJsonObject& params);
    void answer(const QJsonValue& id, const QJsonObject& result);
    void fail(const QJsonValue& id, int code, const QString& message,
              const QJsonValue& data = QJsonValue());
    void identify(const QJsonObject& clientInfo);
    QJsonObject capabilities() const;
    QJsonObject discover() const;
    QJsonObject initialize(const QJsonValue& id, const QJsonObject& params, bool* ok);
    void listTools(const QJsonValue& id, const QJsonObject& params);
    void callTool(const QJsonValue& id, const QJsonObject& params);
    void runTool(const QString& key);
    void finishCall(const QString& key, const ToolResult& result);
    QStringList handshakeVersions() const;
    QStringList statelessVersions() const;

    const McpServerSettings* m_settings;
    QString m_label;
    QString m_client;
    Era m_era = Era::Undecided;
    QString m_version;
    bool m_initializeAnswered = false;
    bool m_down = false;
    QHash<QString, std::shared_ptr<Call>> m_calls; // by the request id's JSON text
};

} // namespace HalvernQtLib::QtAgent
