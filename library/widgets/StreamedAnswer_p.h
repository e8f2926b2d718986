#pragma once

#include "MarkdownStream_p.h"

#include <QString>

namespace HalvernQtLib::QtAgent {

class TranscriptDocument;

// The open answer at the end of the chat transcript, written delta by delta.
//
// Qt lays out a whole paragraph again on every insertion into it, so a long streamed line
// would cost more with every delta. While it streams, its text goes into a live block of at
// most 400 characters; a full live block is joined to the one before it as long as that stays
// within MarkdownStream::JoinedBlockLimit, so no insertion or join lays out more than that.
// Only a line longer than that stays split, at those joins. An answer rendered from Markdown
// has its raw text replaced by MarkdownStream's rendering whenever render() is called.
class StreamedAnswer
{
public:
    explicit StreamedAnswer(TranscriptDocument* document);

    // A new answer whose body is the document's last block, which must not be its first.
    void begin(bool markdown);
    bool isMarkdown() const;
    // Appends text of the answer at the end of the document.
    void insert(const QString& text);
    // Renders what came since the last rendering of source, the whole answer so far.
    void render(const QString& source);
    // The source's length at the last rendering.
    int renderedSize() const;
    // Something else is about to be appended after the answer: it is settled, and its next
    // text starts a new block.
    void interrupt(const QString& source);
    // The answer is complete: its last rendering.
    void finish(const QString& source);

private:
    void settle(const QString& source, bool final);
    void joinProvisionalBreak();

    TranscriptDocument* m_document;
    MarkdownStream m_markdownStream;
    bool m_markdown = false;
    // The paragraph break (document position) before the live block when that block
    // continues a streamed line, or -1; and the length of the live block.
    int m_provisionalBreak = -1;
    int m_liveBlockLength = 0;
    // Something else was appended after the answer, so its next text starts a new block.
    bool m_interrupted = false;

    Q_DISABLE_COPY(StreamedAnswer)
};

} // namespace HalvernQtLib::QtAgent
