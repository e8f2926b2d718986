#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace HalvernQtLib::QtAgent {

// How McpClient moves JSON-RPC messages. No signal is ever emitted from inside a call.
class McpTransport : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpTransport)

public:
    explicit McpTransport(QObject* parent = nullptr)
        : QObject(parent)
    {}
    ~McpTransport() override = default;

    // opened() or failed() follows.
    virtual void open() = 0;
    virtual void send(const QJsonObject& message) = 0;
    // Lets go of the server gracefully and deletes itself when done; nothing is emitted after.
    virtual void close() = 0;
    // The client gave up on a request (canceled, timed out): its answer is not wanted.
    virtual void abandon(qint64 requestId) { Q_UNUSED(requestId) }
    virtual void setProtocolVersion(const QString& version) { Q_UNUSED(version) }
    // The handshake finished; server notifications may now come outside of requests.
    virtual void handshakeCompleted() {}
    // The session is gone; the next initialize starts a new one.
    virtual void clearSession() {}

signals:
    void opened();
    void messageReceived(const QJsonObject& message);
    // The connection is gone for good.
    void failed(const QString& error);
    // Only this request failed (an HTTP error status, a dropped exchange).
    void requestFailed(qint64 requestId, const QString& error);
    // The server no longer knows the session this request was sent in.
    void sessionLost(qint64 requestId);
    // A login runs (true) or ended (false): requests wait for it, so their timeouts pause.
    void authorizing(bool running);
    // A token or secret of the server's login, to be kept out of every text shown.
    void secretLearned(const QString& secret);
};

} // namespace HalvernQtLib::QtAgent
