#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace HalvernQtLib::QtAgent {

/// A text with an id and what is known about where it came from: a whole file as read, or one
/// chunk of it as TextSplitter cuts it and a VectorStore keeps it.
///
/// The metadata keys the library itself reads and writes:
/// - "source": the path of the file the text came from; stores remove and replace by it;
/// - "title": the document's title;
/// - "heading": the innermost Markdown heading the chunk belongs to;
/// - "page": the page number of a paged source such as a PDF;
/// - "start": the offset of a chunk in its document's text, in UTF-16 units;
/// - "hash": the content hash of the source file, shared by all of its chunks.
/// Any other key is kept as it is.
struct QTAGENT_CORE_EXPORT Document
{
    /// Unique within a store; a chunk's id is "<document id>#<n>".
    QString id;
    /// The text itself.
    QString text;
    /// Where the text came from; see the keys above.
    QJsonObject metadata;
};

/// Two documents are equal when id, text and metadata are.
inline bool operator==(const Document& left, const Document& right)
{
    return left.id == right.id && left.text == right.text && left.metadata == right.metadata;
}

/// The negation of operator==.
inline bool operator!=(const Document& left, const Document& right)
{
    return !(left == right);
}

/// A chunk found by a search, with how well it matched. The scale depends on the ranking: a
/// cosine between -1 and 1 from a VectorStore, an unbounded BM25 score from Bm25Index. Higher
/// is better in both.
struct QTAGENT_CORE_EXPORT ScoredChunk
{
    /// The chunk as stored.
    Document chunk;
    /// How well it matched the query; higher is better.
    double score = 0;
};

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::Document)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ScoredChunk)
