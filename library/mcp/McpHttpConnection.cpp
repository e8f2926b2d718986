/*
 * Reads HTTP/1.x requests from one socket and writes the answers back. readSome() collects bytes,
 * parse() cuts one whole request out of them and emits requestReceived(), and the receiver then
 * calls respond(), or startStream(), sendEvent() and endStream(). m_busy is set from that signal
 * until respond() has written its answer, and holds back the next request; a stream keeps it set
 * until the connection ends. Every way out passes through finish(), which emits closed() once.
 */
#include "McpHttpConnection_p.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace HalvernQtLib::QtAgent {

QByteArray mcpHttpReason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    // A status without an entry, such as 500, still gets a phrase, so the status line stays
    // complete.
    default:
        return "Error";
    }
}

McpHttpConnection::McpHttpConnection(QTcpSocket* socket, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &McpHttpConnection::readSome);
    connect(socket, &QTcpSocket::disconnected, this, &McpHttpConnection::finish);
    m_idle.setSingleShot(true);
    m_idle.setInterval(IdleTimeoutMs);
    // A peer that opens a connection and dribbles or sends nothing must not hold it for ever.
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (!m_busy)
            abort();
    });
    // The timer is not restarted as bytes arrive: a request has 60 seconds to come in whole,
    // counted from the connection's start or from the last answer.
    m_idle.start();
}

McpHttpConnection::~McpHttpConnection() = default;

void McpHttpConnection::readSome()
{
    if (m_closed || !m_socket)
        return;
    m_buffer += m_socket->readAll();
    if (m_buffer.size() > MaxHeaderBytes + MaxBodyBytes) {
        // Even a request in hand cannot make us hold more than one request's worth.
        abort();
        return;
    }
    parse();
}

void McpHttpConnection::parse()
{
    // While a request is in hand, further bytes just wait in m_buffer; respond() calls parse()
    // again for them.
    if (m_busy || m_closed)
        return;
    const int headerEnd = m_buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        // Without the blank line the header is still incomplete, which is fine until it outgrows
        // its limit.
        if (m_buffer.size() > MaxHeaderBytes)
            refuse(431, "The request's header is over 64 KiB.");
        return;
    }
    if (headerEnd > MaxHeaderBytes) {
        refuse(431, "The request's header is over 64 KiB.");
        return;
    }
    const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.size() != 3 || !start.at(2).startsWith("HTTP/1.")) {
        refuse(400, "Malformed request line.");
        return;
    }
    McpHttpRequest request;
    request.method = start.at(0);
    request.path = start.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Refuses a line without a colon (-1) as well as one with an empty name (0).
        if (colon <= 0) {
            refuse(400, "Malformed header line.");
            return;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Repeated headers are joined into one value, so "a: 1" and "a: 2" read as "1, 2". Two
        // Content-Length lines become "5, 5", which fails the number check below and is refused.
        if (request.headers.contains(name))
            request.headers[name] += ", " + value;
        else
            request.headers.insert(name, value);
    }
    // Chunked bodies are not decoded, so the end of such a body could not be found.
    if (request.headers.contains("transfer-encoding")) {
        refuse(411, "Send the body with a Content-Length.");
        return;
    }
    qint64 length = 0;
    if (request.headers.contains("content-length")) {
        bool ok = false;
        length = request.header("content-length").toLongLong(&ok);
        if (!ok || length < 0) {
            refuse(400, "Bad Content-Length.");
            return;
        }
    }
    if (length > MaxBodyBytes) {
        refuse(413, "The body is over 16 MiB.");
        return;
    }
    const int bodyStart = headerEnd + 4;
    // The body is not complete yet. Nothing has been removed from the buffer, so the next
    // readSome() parses the same header again.
    if (m_buffer.size() - bodyStart < length)
        return;
    request.body = m_buffer.mid(bodyStart, int(length));
    // Takes out exactly this request; bytes after it belong to the next one.
    m_buffer.remove(0, bodyStart + int(length));
    m_closeAfter =
        request.header("connection").toLower().contains("close") || start.at(2) == "HTTP/1.0";
    // All state is set before the signal, because the receiver may call respond() inside it, which
    // can run parse() again for the next request.
    m_busy = true;
    m_idle.stop();
    emit requestReceived(request);
}

void McpHttpConnection::refuse(int status, const QByteArray& message)
{
    // The rest of what was sent cannot be trusted to frame a request: answer and close.
    m_closeAfter = true;
    // respond() ignores calls without a request in hand, and here none was handed out, so the mark
    // is set by hand.
    m_busy = true;
    const QJsonObject error{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                            {QStringLiteral("id"), QJsonValue()},
                            {QStringLiteral("error"),
                             QJsonObject{{QStringLiteral("code"), -32600},
                                         {QStringLiteral("message"), QString::fromUtf8(message)}}}};
    respond(status, "application/json", QJsonDocument(error).toJson(QJsonDocument::Compact));
}

void McpHttpConnection::respond(int status, const QByteArray& contentType, const QByteArray& body,
                                const QHash<QByteArray, QByteArray>& headers)
{
    if (m_closed || !m_socket || !m_busy || m_streaming)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + mcpHttpReason(status) +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!contentType.isEmpty())
        head += "Content-Type: " + contentType + "\r\n";
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        head += it.key() + ": " + it.value() + "\r\n";
    if (m_closeAfter)
        head += "Connection: close\r\n";
    head += "\r\n";
    m_socket->write(head + body);
    m_busy = false;
    if (m_closeAfter) {
        m_socket->disconnectFromHost();
        return;
    }
    // The next request may already sit in the buffer, and no readyRead would announce it again, so
    // parse() is called directly. m_busy has to be false by then.
    m_idle.start();
    parse();
}

void McpHttpConnection::startStream(const QHash<QByteArray, QByteArray>& headers)
{
    if (m_closed || !m_socket || !m_busy || m_streaming)
        return;
    m_streaming = true;
    // Without chunked framing, the stream's end is the connection's end.
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-cache\r\nConnection: close\r\n";
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        head += it.key() + ": " + it.value() + "\r\n";
    head += "\r\n";
    m_socket->write(head);
}

void McpHttpConnection::sendEvent(const QByteArray& data, const QByteArray& id)
{
    if (m_closed || !m_socket || !m_streaming)
        return;
    QByteArray event;
    // A null id leaves the line out, while an empty one would write it. Data must be free of line
    // breaks, as compact JSON is: "{}" with id 3 gives "id: 3", "data: {}" and a blank line.
    if (!id.isNull())
        event += "id: " + id + '\n';
    event += "data: " + data + "\n\n";
    m_socket->write(event);
}

void McpHttpConnection::endStream()
{
    if (m_closed || !m_socket || !m_streaming)
        return;
    // Unlike abort(), this lets the socket write its pending events before it closes; finish()
    // follows from disconnected.
    m_socket->disconnectFromHost();
}

void McpHttpConnection::abort()
{
    if (m_closed)
        return;
    // Aborting an open socket can emit disconnected and so run finish() right here; the call below
    // then returns at once because m_closed is set.
    if (m_socket)
        m_socket->abort();
    finish();
}

void McpHttpConnection::finish()
{
    if (m_closed)
        return;
    m_closed = true;
    m_idle.stop();
    emit closed();
    // Deleted later because finish() may be running inside a signal of the socket, which is a
    // child of this object.
    deleteLater();
}

} // namespace HalvernQtLib::QtAgent
