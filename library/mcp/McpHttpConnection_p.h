#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace HalvernQtLib::QtAgent {

// One parsed HTTP/1.1 request; header names are lower case.
struct McpHttpRequest
{
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const { return headers.value(name); }
};

// One client connection of the MCP endpoint: reads requests one at a time (keep-alive, no
// pipelining past the one in hand), writes plain answers or an event stream. Sizes are capped
// and a connection that sends nothing useful is dropped after a while.
class McpHttpConnection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpHttpConnection)

public:
    static constexpr int MaxHeaderBytes = 64 * 1024;
    static constexpr int MaxBodyBytes = 16 * 1024 * 1024;
    static constexpr int IdleTimeoutMs = 60 * 1000;

    explicit McpHttpConnection(QTcpSocket* socket, QObject* parent = nullptr);
    ~McpHttpConnection() override;

    // Answers the request in hand; the next one is read after.
    void respond(int status, const QByteArray& contentType, const QByteArray& body,
                 const QHash<QByteArray, QByteArray>& headers = {});
    // Answers the request in hand with an event stream, which holds the connection until
    // endStream().
    void startStream(const QHash<QByteArray, QByteArray>& headers = {});
    void sendEvent(const QByteArray& data, const QByteArray& id = QByteArray());
    void endStream();
    bool isStreaming() const { return m_streaming; }
    // Drops the connection; closed() follows.
    void abort();

signals:
    void requestReceived(const McpHttpRequest& request);
    // The peer went away or the connection was dropped; the object deletes itself later.
    void closed();

private:
    void readSome();
    void parse();
    void refuse(int status, const QByteArray& message);
    void finish();

    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    QTimer m_idle;
    bool m_busy = false; // a request is in hand
    bool m_streaming = false;
    bool m_closeAfter = false;
    bool m_closed = false;
};

QByteArray mcpHttpReason(int status);

} // namespace HalvernQtLib::QtAgent
