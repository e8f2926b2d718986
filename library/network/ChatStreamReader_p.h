#pragma once

#include "EventStreamDecoder_p.h"

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// What a streamed chat answer's readers share: the event-stream decoding fed in slices, the
// state they stop in, and the text and reasoning pieces they hand on in stream order. A
// reader says what its service's events mean in take().
class QTAGENT_CORE_PRIVATE_EXPORT ChatStreamReader
{
public:
    enum class State
    {
        Reading,
        Done,         // the service's end marker
        ServiceError, // a failure reported inside the stream
        LineTooLong   // a line, or a part assembled from many, beyond the limit
    };

    // One piece of the answer's text or of its reasoning, in stream order.
    struct Piece
    {
        enum class Kind
        {
            Text,
            Reasoning
        };
        Kind kind = Kind::Text;
        QString text;

        bool operator==(const Piece& other) const
        {
            return kind == other.kind && text == other.text;
        }
    };

    explicit ChatStreamReader(int lineLimit);
    virtual ~ChatStreamReader();

    // The pieces these bytes complete, in order; empty pieces are left out. Nothing is read
    // once the reader has stopped.
    QVector<Piece> feed(const QByteArray& bytes);
    // The end of the body.
    QVector<Piece> finish();

    State state() const;
    bool sawEvent() const;
    bool sawDone() const;
    bool endedInsideEvent() const;

protected:
    // Reads events in order into pieces; sets m_state when the stream ends or fails.
    virtual void take(const QVector<ServerSentEvent>& events, QVector<Piece>* pieces) = 0;
    // The decoder's own failure (a line beyond the limit) as the reader's state.
    void noteDecoderFailure();

    State m_state = State::Reading;
    bool m_sawEvent = false;

private:
    EventStreamDecoder m_decoder;
};

} // namespace HalvernQtLib::QtAgent
