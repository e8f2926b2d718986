/*
 * Waits on a loopback TCP port for the browser's return from a login and hands on the query it
 * brings. listen() opens the port and fixes the redirect URI, accept() ties each connection to
 * read(), and read() judges a connection by its request line alone. The first GET of the callback
 * path ends the wait: it sets m_done, closes the listener and emits the query. A new listen()
 * clears the flag for another round.
 */
#include "McpLoopbackRedirect_p.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace HalvernQtLib::QtAgent {

namespace {

const QByteArray callbackPath("/callback");

void answer(QTcpSocket* socket, const QByteArray& status, const QByteArray& page)
{
    socket->write("HTTP/1.1 " + status +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
                  "no-store\r\nConnection: close\r\nContent-Length: " +
                  QByteArray::number(page.size()) + "\r\n\r\n" + page);
    socket->disconnectFromHost();
}

} // namespace

McpLoopbackRedirect::McpLoopbackRedirect(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &McpLoopbackRedirect::accept);
}

McpLoopbackRedirect::~McpLoopbackRedirect() = default;

bool McpLoopbackRedirect::listen(quint16 port, QString* error)
{
    m_done = false;
    // An open listener is kept: the port asked for is then ignored and the earlier URI stays.
    if (m_server.isListening())
        return true;
    if (m_server.listen(QHostAddress::LocalHost, port)) {
        m_uri = QUrl(QStringLiteral("http://127.0.0.1:%1/callback").arg(m_server.serverPort()));
        return true;
    }
    if (error)
        *error = m_server.errorString();
    return false;
}

QUrl McpLoopbackRedirect::redirectUri() const
{
    return m_uri;
}

void McpLoopbackRedirect::close()
{
    m_server.close();
}

void McpLoopbackRedirect::accept()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    }
}

void McpLoopbackRedirect::read(QTcpSocket* socket)
{
    // Only the request line matters; the rest of the request is never needed.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > MaxRequestBytes)
            socket->abort();
        return;
    }
    const QList<QByteArray> line = socket->readLine(MaxRequestBytes).trimmed().split(' ');
    // Later header bytes would call read() again and be taken for a request line. The connection
    // that deletes the socket has the socket itself as receiver, so it stays.
    socket->disconnect(this);
    const QUrl target = QUrl::fromEncoded(line.value(1));
    // value() gives an empty array for a missing word, so a malformed line ends in 404. m_done
    // turns away a second callback on a connection accepted before the listener closed.
    if (line.value(0) != "GET" || target.path().toUtf8() != callbackPath || m_done) {
        answer(socket, "404 Not Found", "<!DOCTYPE html><title>Not found</title>");
        return;
    }
    m_done = true;
    answer(socket, "200 OK",
           "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Login finished</title>"
           "</head><body><p>The login has finished. You can close this window and return to "
           "the application.</p></body></html>");
    m_server.close();
    const QUrlQuery query(target);
    emit received(query);
}

} // namespace HalvernQtLib::QtAgent
