#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QCoreApplication>
#include <QString>

namespace HalvernQtLib::QtAgent {

class TranscriptDocument;

// Renders a streamed Markdown answer at the end of a document piece by piece, so that a
// rendering costs the same however long the answer has grown.
//
// A piece ends at a blank line after which nothing can continue what came before (outside
// code; not before an indented line, a list item or a quote). Each complete piece is rendered
// once, only the last, still growing one again. A last piece that grows past 1,000 characters
// without such an end is cut provisionally (at a line start, else at a space, never inside
// code), and the cut pieces are rendered again as one once complete, unless together they
// exceed JoinedBlockLimit. A complete answer of at most 4,000 characters that defines
// reference links is rendered once more, whole, so that its links resolve.
//
// The answer's source is handed over whole on every call, and only ever grows. Whatever the
// document holds after the answer's last rendered piece (the raw text of the deltas, say) is
// replaced by the next rendering. Images are shown as their description.
class QTAGENT_WIDGETS_PRIVATE_EXPORT MarkdownStream
{
    Q_DECLARE_TR_FUNCTIONS(MarkdownStream)

public:
    // Qt lays out a whole paragraph again on every change to it; no rendering lays out more
    // than this in one go.
    static constexpr int JoinedBlockLimit = 4000;

    // Where to cut a long line between from and limit: after the last space in the second
    // half, else at limit, never inside a surrogate pair.
    static int lineCut(const QString& text, int from, int limit);

    explicit MarkdownStream(TranscriptDocument* document);

    // A new answer, rendered from the document's last block on; that block must not be the
    // document's first.
    void begin();
    // Renders what came since the last rendering, keeping the last piece live. False when
    // nothing did.
    bool render(const QString& source);
    // Something else is about to be appended after the answer: source is rendered as
    // complete, and the answer will not be rendered again whole.
    void interrupt(const QString& source);
    // The answer goes on from position, the start of a new block after what interrupted it.
    void resume(int position);
    // The answer is complete: its last rendering.
    void finish(const QString& source);

    // The source's length at the last rendering.
    int renderedSize() const;

private:
    bool render(const QString& source, bool settle);

    TranscriptDocument* m_document;
    // The piece still being rendered again, and the group of provisionally cut pieces it
    // belongs to, as source offsets and document positions.
    int m_pieceSource = 0;
    int m_pieceStart = 0;
    int m_groupSource = 0;
    int m_groupStart = 0;
    bool m_groupCut = false;
    int m_renderedSize = 0;
    // Document position of the answer's first block.
    int m_bodyStart = 0;
    // Something else was appended after the answer, which therefore is not rendered whole.
    bool m_split = false;

    Q_DISABLE_COPY(MarkdownStream)
};

} // namespace HalvernQtLib::QtAgent
