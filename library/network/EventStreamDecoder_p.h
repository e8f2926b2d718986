#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// One dispatched event of a text/event-stream.
struct ServerSentEvent
{
    // The "event:" field; empty when the event had none (a plain "message").
    QString type;
    // The "data:" lines of the event joined with "\n".
    QByteArray data;
    // The last "id:" seen on the stream so far, as the format defines it: it carries over to
    // later events until another "id:" changes it.
    QString id;
    // The last valid "retry:" in milliseconds, or -1 when none was seen.
    int retry = -1;
};

// Decodes a text/event-stream as the bytes arrive, whatever the transport. Lines end with LF,
// CRLF or a lone CR, also when a CR and its LF arrive in different pieces; a leading UTF-8 BOM is
// skipped; ":" lines are comments; a field's value loses one space after the colon; an event is
// dispatched at its blank line.
//
// A line (or an event's data) longer than the limit puts the decoder into an error state in
// which it ignores everything that follows, so a stream without line ends cannot grow without
// bound.
class QTAGENT_CORE_PRIVATE_EXPORT EventStreamDecoder
{
public:
    enum class Error
    {
        None,
        LineTooLong
    };

    static constexpr int DefaultLineLimit = 16 * 1024 * 1024;

    explicit EventStreamDecoder(int lineLimit = DefaultLineLimit);

    // The events completed by these bytes, in stream order.
    QVector<ServerSentEvent> feed(const QByteArray& bytes);

    // feed() in slices of 16 KiB, handing each slice's events to take(), so the events of one
    // large read are never all held at once; stops early once goOn() says no.
    template <typename Take, typename GoOn>
    void feedInSlices(const QByteArray& bytes, Take take, GoOn goOn)
    {
        constexpr int Slice = 16 * 1024;
        for (int offset = 0; offset < bytes.size() && goOn(); offset += Slice) {
            const int size = qMin(Slice, bytes.size() - offset);
            take(feed(size == bytes.size()
                          ? bytes
                          : QByteArray::fromRawData(bytes.constData() + offset, size)));
        }
    }

    // The end of the stream: dispatches a pending event whose lines all ended. An event whose
    // last line has no line end is dropped, and endedInsideEvent() tells so afterwards.
    QVector<ServerSentEvent> finish();
    bool endedInsideEvent() const;

    Error error() const;
    bool hasError() const;

    QString lastEventId() const;
    int retry() const;

private:
    void scan(const QByteArray& buffer, bool direct, QVector<ServerSentEvent>& events);
    void takeLine(const char* line, int size, QVector<ServerSentEvent>& events);
    void dispatch(QVector<ServerSentEvent>& events);
    void fail(Error error);

    QByteArray m_pending;
    int m_scanFrom = 0;
    bool m_skipLineFeed = false;
    bool m_bomChecked = false;
    bool m_endedInsideEvent = false;
    Error m_error = Error::None;
    const int m_lineLimit;

    QString m_type;
    QByteArray m_data;
    bool m_hasData = false;
    QString m_lastEventId;
    int m_retry = -1;
};

} // namespace HalvernQtLib::QtAgent
