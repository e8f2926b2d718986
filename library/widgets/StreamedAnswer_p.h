#pragma once

#include "MarkdownStream_p.h"
#include "TranscriptMessage_p.h"

#include <QString>
#include <QTextCursor>
#include <QTimer>
#include <QVector>

namespace HalvernQtLib::QtAgent {

class TranscriptDocument;

// The open answer at the end of the chat transcript, written delta by delta.
//
// Qt lays out a whole paragraph again on every insertion into it, so a long streamed line
// would cost more with every delta. While it streams, its text goes into a live block of at
// most 400 characters; a full live block is joined to the one before it as long as that stays
// within MarkdownStream::JoinedBlockLimit, so no insertion or join lays out more than that.
// Only a line longer than that stays split, at those joins. An answer rendered from Markdown
// has its raw text replaced by MarkdownStream's rendering as it streams.
class StreamedAnswer
{
public:
    StreamedAnswer(TranscriptDocument* document, QVector<TranscriptMessage>* messages);

    // Opens the answer that is the message at index, whose source it grows; its display runs
    // from its body, the document's last block (which must not be its first), to the end.
    void begin(int index, bool markdown);
    bool isOpen() const;
    // The open answer's message, or -1.
    int index() const;
    // Whether the last answer opened is rendered from Markdown.
    bool isMarkdown() const;
    // Adds delta to the open answer's source and to the document at once. Deltas are laid out
    // and painted once a frame, or sooner once a frame has gathered 2,000 characters; a
    // Markdown answer is rendered at most every 50 ms, or sooner once 2,000 characters wait.
    void append(const QString& delta);
    // Appends text of the open answer at the end of the document, outside any frame.
    void insert(const QString& text);
    // Something else is about to be appended after the open answer: it is settled, and its
    // next text starts a new block.
    void interrupt();
    // The open answer is complete: its last rendering. No answer is open afterwards.
    void finish();
    // Forgets the open answer as it stands (it was removed, or the transcript emptied).
    void drop();
    // Lays out what the deltas of the frame still hold back; whatever the reader does with
    // the transcript, or whatever else changes it, sees it laid out.
    void endFrame();

private:
    void beginFrame();
    void render();
    void settle(bool final);
    void joinProvisionalBreak();

    TranscriptDocument* m_document;
    QVector<TranscriptMessage>* m_messages;
    MarkdownStream m_markdownStream;
    int m_index = -1;
    bool m_markdown = false;
    // The paragraph break (document position) before the live block when that block
    // continues a streamed line, or -1; and the length of the live block.
    int m_provisionalBreak = -1;
    int m_liveBlockLength = 0;
    // Something else was appended after the answer, so its next text starts a new block.
    bool m_interrupted = false;
    // Holds an edit block open over the deltas of one frame: the text is in the document, its
    // layout and repaint wait for the end of the frame.
    QTextCursor m_frame;
    int m_frameSize = 0;
    QTimer m_frameTimer;
    QTimer m_renderTimer;

    Q_DISABLE_COPY(StreamedAnswer)
};

} // namespace HalvernQtLib::QtAgent
