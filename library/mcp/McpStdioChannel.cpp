/*
 * Turns stdin into a stream of line signals and writes lines to stdout. Once opened, a socket
 * notifier drives each read from the event loop; bytes collect in one buffer, which is cut at
 * newlines, and an unfinished tail waits there for the next read. Reading ends for good at end of
 * input, on a read error or through stop().
 */
#include "McpStdioChannel_p.h"

#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace HalvernQtLib::QtAgent {

McpStdioChannel::McpStdioChannel(QObject* parent)
    : QObject(parent)
{}

McpStdioChannel::~McpStdioChannel() = default;

bool McpStdioChannel::open(QString* error)
{
#ifdef Q_OS_UNIX
    // F_GETFL changes nothing and fails on a closed descriptor, so this only probes both ends.
    if (::fcntl(STDIN_FILENO, F_GETFL) == -1 || ::fcntl(STDOUT_FILENO, F_GETFL) == -1) {
        *error = QStringLiteral("stdin or stdout is closed.");
        return false;
    }
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &McpStdioChannel::readAvailable);
    return true;
#else
    *error = QStringLiteral("Serving MCP on stdio is not available on this platform yet.");
    return false;
#endif
}

void McpStdioChannel::write(const QByteArray& line)
{
#ifdef Q_OS_UNIX
    QByteArray out = line;
    out.append('\n');
    const char* data = out.constData();
    qint64 left = out.size();
    // A write may take only part of the data, so the loop advances until nothing is left.
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // the client is gone; stdin's end follows
        }
        data += written;
        left -= written;
    }
#else
    Q_UNUSED(line)
#endif
}

void McpStdioChannel::stop()
{
    m_ended = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void McpStdioChannel::readAvailable()
{
#ifdef Q_OS_UNIX
    if (m_ended)
        return;
    // The notifier said readable, so one read does not block: data, or the end.
    char chunk[64 * 1024];
    ssize_t got = -1;
    do {
        got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got < 0 && errno == EAGAIN)
            return;
        // At end of input the descriptor stays readable, so the notifier would keep firing if left
        // enabled.
        stop();
        // A last line without a newline still counts, unless it is the tail of an oversize one.
        if (!m_skipping && !m_buffer.trimmed().isEmpty()) {
            const QByteArray last = m_buffer;
            m_buffer.clear();
            emit lineReceived(last);
        }
        emit ended();
        return;
    }
    m_buffer.append(chunk, int(got));
    takeLines();
#endif
}

void McpStdioChannel::takeLines()
{
    // A slot may delete this channel or call stop() during an emit, so both are checked before
    // each further line.
    const QPointer<McpStdioChannel> self(this);
    int start = 0;
    while (self && !m_ended) {
        // With "ab\ncd" buffered, "ab" goes out and "cd" stays with m_scanFrom 2; when "e\n"
        // arrives, the search starts at 2 and yields "cde".
        const int newline = m_buffer.indexOf('\n', std::max(start, m_scanFrom));
        if (newline < 0)
            break;
        m_scanFrom = 0;
        if (m_skipping) {
            m_skipping = false;
            start = newline + 1;
            continue;
        }
        QByteArray line = m_buffer.mid(start, newline - start);
        start = newline + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.trimmed().isEmpty())
            emit lineReceived(line);
    }
    if (!self)
        return;
    m_buffer.remove(0, start);
    m_scanFrom = m_buffer.size();
    // Only the unfinished tail is measured, after complete lines have gone out.
    if (m_buffer.size() > MaxLineBytes) {
        // Nothing of an oversize line is kept: memory stays bounded, and the rest is dropped.
        m_buffer.clear();
        m_scanFrom = 0;
        if (!m_skipping) {
            m_skipping = true;
            emit lineTooLong();
        }
    } else if (m_skipping) {
        m_buffer.clear();
        m_scanFrom = 0;
    }
}

} // namespace HalvernQtLib::QtAgent
