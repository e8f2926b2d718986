#pragma once

#include <QJsonObject>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

class McpClientPrivate;

// How the client and a server agree on a revision: server/discover for the stateless one,
// else initialize with the newest handshake revision both speak; and a new session where an
// HTTP server forgot the old one.
class McpHandshake
{
public:
    explicit McpHandshake(McpClientPrivate& d);
    Q_DISABLE_COPY(McpHandshake)

    static QString statelessVersion();

    // Asks the server which revisions it speaks; the tools are listed once one is agreed on.
    void probe();
    // A connection ended or starts again: no retry or renewal is under way.
    void reset();
    // The server no longer knows the session request id went out in: it goes again, once,
    // in a new session.
    void sessionLost(qint64 id);
    // params with what the stateless revision carries on every request instead.
    QJsonObject withEnvelope(QJsonObject params) const;

private:
    void initialize(const QString& requested);

    McpClientPrivate& d;
    bool initializeRetried = false;
    bool reinitializing = false;
    QVector<qint64> awaitingSession;
};

} // namespace HalvernQtLib::QtAgent
