#include "EventStreamDecoder_p.h"

#include <climits>
#include <cstring>

namespace HalvernQtLib::QtAgent {

namespace {

template <int N>
bool fieldIs(const char* name, int size, const char (&field)[N])
{
    return size == N - 1 && std::memcmp(name, field, N - 1) == 0;
}

} // namespace

EventStreamDecoder::EventStreamDecoder(int lineLimit)
    : m_lineLimit(lineLimit)
{}

QVector<ServerSentEvent> EventStreamDecoder::feed(const QByteArray& bytes)
{
    QVector<ServerSentEvent> events;
    if (m_error != Error::None || bytes.isEmpty())
        return events;
    if (m_bomChecked && !m_pending.isEmpty()) {
        // A cut line waits: only the bytes that complete it join it, the rest is read where it
        // is, so a piece is not copied whole behind every cut line.
        const char* data = bytes.constData();
        const int size = bytes.size();
        const auto* lineFeed = static_cast<const char*>(std::memchr(data, '\n', size_t(size)));
        const int lineFeedAt = lineFeed ? int(lineFeed - data) : size;
        const auto* carriageReturn =
            static_cast<const char*>(std::memchr(data, '\r', size_t(lineFeedAt)));
        const int end = carriageReturn ? int(carriageReturn - data) : lineFeedAt;
        int joined = end < size ? end + 1 : size;
        if (end < size && data[end] == '\r' && joined < size && data[joined] == '\n')
            ++joined;
        m_pending.append(data, joined);
        scan(m_pending, false, events);
        if (m_error == Error::None && joined < size)
            scan(QByteArray::fromRawData(data + joined, size - joined), true, events);
        return events;
    }
    // Without a cut line waiting, the bytes are read where they are and only a new cut line is
    // kept, so a large piece is not copied once more.
    const bool direct = m_pending.isEmpty() && m_bomChecked;
    if (!direct) {
        m_pending.append(bytes);
        static const char bom[] = "\xEF\xBB\xBF";
        const int known = qMin(m_pending.size(), 3);
        if (std::memcmp(m_pending.constData(), bom, size_t(known)) != 0) {
            m_bomChecked = true;
        } else if (known < 3) {
            return events;
        } else {
            m_pending.remove(0, 3);
            m_bomChecked = true;
        }
    }
    scan(direct ? bytes : m_pending, direct, events);
    return events;
}

// Takes the complete lines of buffer (the pending bytes, or the caller's bytes when direct)
// and keeps what follows the last line end.
void EventStreamDecoder::scan(const QByteArray& buffer, bool direct,
                              QVector<ServerSentEvent>& events)
{
    const char* data = buffer.constData();
    const int size = buffer.size();
    int start = 0;
    int at = direct ? 0 : m_scanFrom;
    // A CR that ended the previous piece may have its LF at the head of this one.
    if (m_skipLineFeed && size > 0) {
        m_skipLineFeed = false;
        if (data[0] == '\n')
            start = at = 1;
    }
    // memchr finds the line ends far faster than a loop over every byte; streams rarely hold a
    // CR, so its search mostly runs to the LF at once.
    for (;;) {
        const auto* lineFeed =
            static_cast<const char*>(std::memchr(data + at, '\n', size_t(size - at)));
        const int lineFeedAt = lineFeed ? int(lineFeed - data) : size;
        const auto* carriageReturn =
            static_cast<const char*>(std::memchr(data + at, '\r', size_t(lineFeedAt - at)));
        const int end = carriageReturn ? int(carriageReturn - data) : lineFeedAt;
        if (end >= size)
            break;
        if (end - start > m_lineLimit) {
            fail(Error::LineTooLong);
            return;
        }
        takeLine(data + start, end - start, events);
        if (m_error != Error::None)
            return;
        at = end;
        if (data[end] == '\r') {
            if (end + 1 < size) {
                if (data[end + 1] == '\n')
                    ++at;
            } else {
                m_skipLineFeed = true;
            }
        }
        start = at = at + 1;
    }
    if (size - start > m_lineLimit) {
        fail(Error::LineTooLong);
        return;
    }
    if (start >= size)
        m_pending.clear();
    else if (direct)
        m_pending = QByteArray(data + start, size - start); // the caller's bytes may be borrowed
    else if (start > 0)
        m_pending.remove(0, start);
    m_scanFrom = m_pending.size();
}

QVector<ServerSentEvent> EventStreamDecoder::finish()
{
    QVector<ServerSentEvent> events;
    if (m_error != Error::None)
        return events;
    if (!m_pending.isEmpty()) {
        m_endedInsideEvent = true;
        m_type.clear();
        m_data.clear();
        m_hasData = false;
    } else {
        dispatch(events);
    }
    m_pending.clear();
    m_scanFrom = 0;
    m_skipLineFeed = false;
    m_bomChecked = false;
    return events;
}

bool EventStreamDecoder::endedInsideEvent() const
{
    return m_endedInsideEvent;
}

EventStreamDecoder::Error EventStreamDecoder::error() const
{
    return m_error;
}

bool EventStreamDecoder::hasError() const
{
    return m_error != Error::None;
}

QString EventStreamDecoder::lastEventId() const
{
    return m_lastEventId;
}

int EventStreamDecoder::retry() const
{
    return m_retry;
}

void EventStreamDecoder::takeLine(const char* line, int size, QVector<ServerSentEvent>& events)
{
    if (size == 0) {
        dispatch(events);
        return;
    }
    if (line[0] == ':')
        return;

    const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(size)));
    const int nameSize = colon ? int(colon - line) : size;
    const char* value = colon ? colon + 1 : line + size;
    int valueSize = int(line + size - value);
    if (valueSize > 0 && value[0] == ' ') {
        ++value;
        --valueSize;
    }

    if (fieldIs(line, nameSize, "data")) {
        // Nearly every event has one data line: one exact allocation, no growth.
        if (!m_hasData) {
            m_data = QByteArray(value, valueSize);
        } else {
            m_data.append('\n');
            m_data.append(value, valueSize);
        }
        m_hasData = true;
        if (m_data.size() > m_lineLimit)
            fail(Error::LineTooLong);
    } else if (fieldIs(line, nameSize, "event")) {
        m_type = QString::fromUtf8(value, valueSize);
    } else if (fieldIs(line, nameSize, "id")) {
        // An id with a NUL in it is ignored, so it cannot cut a resumption header short.
        if (!std::memchr(value, '\0', size_t(valueSize)))
            m_lastEventId = QString::fromUtf8(value, valueSize);
    } else if (fieldIs(line, nameSize, "retry")) {
        if (valueSize == 0)
            return;
        qint64 milliseconds = 0;
        for (int i = 0; i < valueSize; ++i) {
            if (value[i] < '0' || value[i] > '9')
                return;
            milliseconds = qMin<qint64>(milliseconds * 10 + (value[i] - '0'), INT_MAX);
        }
        m_retry = int(milliseconds);
    }
}

void EventStreamDecoder::dispatch(QVector<ServerSentEvent>& events)
{
    if (m_hasData) {
        ServerSentEvent event;
        event.type = m_type;
        event.data = std::move(m_data);
        event.id = m_lastEventId;
        event.retry = m_retry;
        events.append(std::move(event));
    }
    m_type.clear();
    m_data = QByteArray();
    m_hasData = false;
}

void EventStreamDecoder::fail(Error error)
{
    m_error = error;
    m_pending = QByteArray();
    m_data = QByteArray();
    m_hasData = false;
    m_scanFrom = 0;
}

} // namespace HalvernQtLib::QtAgent
