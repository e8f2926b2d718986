#pragma once

#include <QtAgent/Document.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QVector>

namespace HalvernQtLib::QtAgent {

/// Cuts a document into chunks small enough to embed and to quote as context, at the most
/// natural place that keeps each chunk within the chunk size.
///
/// A chunk ends at the largest kind of boundary found within the size, at its last occurrence
/// there: the line before a Markdown heading (so a heading starts its chunk rather than
/// dangling at the end of the one before), else a blank line, else a line end, else a sentence
/// end (。！？ anywhere; . ! ? before a blank; a closing quote or bracket after them stays with
/// the sentence), else a semicolon or comma (；，、 and ; , except between two digits, as in
/// "3,000"), else a blank, else any character. A surrogate pair is never cut, and no chunk is
/// longer than the chunk size. Blanks around a chunk are trimmed off; blanks alone never make a
/// chunk.
///
/// Each chunk but the first starts with up to chunkOverlap() units of the one before, taken in
/// whole pieces of the kind that chunk was cut at: whole sentences after a sentence end, whole
/// paragraphs after a blank line (none when the last paragraph is longer than the overlap),
/// words after a blank. A chunk never repeats all of the one before.
///
/// Sizes and offsets count QString (UTF-16) units.
///
/// Each chunk gets the id "<document id>#<n>", n counting from 0, and a copy of the document's
/// metadata with "start", the chunk's offset in the document's text, and "heading", the
/// innermost Markdown heading (ATX style, "# Title", outside fenced code) whose line starts at
/// or before the chunk; a document's own "heading" stays when no Markdown heading precedes the
/// chunk.
///
/// \code
/// TextSplitter splitter;
/// splitter.setChunkSize(800);
/// splitter.setChunkOverlap(100);
/// const QVector<Document> chunks = splitter.split(document);
/// \endcode
class QTAGENT_CORE_EXPORT TextSplitter
{
public:
    /// The chunk size used unless set.
    static constexpr int DefaultChunkSize = 1000;
    /// The chunk overlap used unless set.
    static constexpr int DefaultChunkOverlap = 150;

    /// The size of a chunk, at least 2 so that any character fits (a surrogate pair takes two
    /// units). Smaller values count as 2.
    void setChunkSize(int characters);
    /// The chunk size in effect.
    int chunkSize() const;

    /// How much of a chunk's end the next chunk repeats at most. It stays below the chunk size:
    /// a value of the chunk size or more counts as chunkSize() - 1, a negative one as 0. The
    /// value set is kept, so the order of setChunkSize() and setChunkOverlap() does not matter.
    void setChunkOverlap(int characters);
    /// The overlap in effect, from 0 to chunkSize() - 1.
    int chunkOverlap() const;

    /// The chunks of the document's text in text order; none for a text of blanks only.
    QVector<Document> split(const Document& document) const;

private:
    int m_chunkSize = DefaultChunkSize;
    int m_chunkOverlap = DefaultChunkOverlap;
};

} // namespace HalvernQtLib::QtAgent
