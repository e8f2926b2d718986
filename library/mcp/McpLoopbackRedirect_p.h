#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

class QTcpSocket;

namespace HalvernQtLib::QtAgent {

// Where the browser comes back after a login: a listener on 127.0.0.1 that takes the first
// request to its callback path, answers it with a short page and stops listening. Other paths
// (a browser asking for its icon) get 404 and are otherwise ignored.
class McpLoopbackRedirect : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpLoopbackRedirect)

public:
    static constexpr int MaxRequestBytes = 16 * 1024;

    explicit McpLoopbackRedirect(QObject* parent = nullptr);
    ~McpLoopbackRedirect() override;

    // port 0 picks a free one.
    bool listen(quint16 port, QString* error);
    // http://127.0.0.1:<port>/callback, of the last listen().
    QUrl redirectUri() const;
    void close();

signals:
    // The query of the callback request (code, state, iss, or error and error_description).
    void received(const QUrlQuery& query);

private:
    void accept();
    void read(QTcpSocket* socket);

    QTcpServer m_server;
    QUrl m_uri; // kept after the listener closed: the token request names it again
    bool m_done = false;
};

} // namespace HalvernQtLib::QtAgent
