/*
 * Runs a chat answer's bytes through one decoder and passes the events to the subclass's take(),
 * which appends pieces and moves the state on from Reading.
 */
#include "ChatStreamReader_p.h"

namespace HalvernQtLib::QtAgent {

ChatStreamReader::ChatStreamReader(int lineLimit)
    : m_decoder(lineLimit)
{}

ChatStreamReader::~ChatStreamReader() = default;

QVector<ChatStreamReader::Piece> ChatStreamReader::feed(const QByteArray& bytes)
{
    QVector<Piece> pieces;
    m_decoder.feedInSlices(
        bytes, [&](const QVector<ServerSentEvent>& events) { take(events, &pieces); },
        [this] { return m_state == State::Reading; });
    return pieces;
}

QVector<ChatStreamReader::Piece> ChatStreamReader::finish()
{
    QVector<Piece> pieces;
    // A reader already stopped, say at Done, gives no pieces here, so nothing can follow the
    // answer's end.
    if (m_state == State::Reading)
        take(m_decoder.finish(), &pieces);
    return pieces;
}

ChatStreamReader::State ChatStreamReader::state() const
{
    return m_state;
}

bool ChatStreamReader::sawEvent() const
{
    return m_sawEvent;
}

bool ChatStreamReader::sawDone() const
{
    return m_state == State::Done;
}

bool ChatStreamReader::endedInsideEvent() const
{
    return m_decoder.endedInsideEvent();
}

void ChatStreamReader::noteDecoderFailure()
{
    // Replaces whatever state was set before, Done included, so the order of calls in take()
    // matters.
    if (m_decoder.hasError())
        m_state = State::LineTooLong;
}

} // namespace HalvernQtLib::QtAgent
