/*
 * Implements a text document that answers resource requests with an invalid variant and cuts out
 * ranges while an emptied block keeps its format.
 */
#include "TranscriptDocument_p.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QUrl>
#include <QVariant>

namespace HalvernQtLib::QtAgent {

TranscriptDocument::TranscriptDocument(QObject* parent)
    : QTextDocument(parent)
{
    // With undo on, the document would also record each edit, removed text included.
    setUndoRedoEnabled(false);
#if QT_VERSION >= QT_VERSION_CHECK(6, 1, 0)
    // Otherwise an application-wide default provider would be asked.
    setResourceProvider([](const QUrl&) { return QVariant(); });
#endif
}

void TranscriptDocument::removeFrom(int position)
{
    // The break before the block is at position - 1. characterCount() includes the document's
    // final separator, which a cursor cannot pass, hence the - 1.
    removeAfterBlock(position - 1, characterCount() - 1);
}

void TranscriptDocument::removeAfterBlock(int from, int to)
{
    // The formats are copied before the removal, which merges this block with what follows. A
    // length of 1 means the separator alone, so an empty block.
    const QTextBlock block = findBlock(from);
    const bool empty = block.length() == 1;
    const QTextBlockFormat blockFormat = block.blockFormat();
    const QTextCharFormat charFormat = block.charFormat();
    QTextCursor cursor(this);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (empty) {
        cursor.setBlockFormat(blockFormat);
        cursor.setBlockCharFormat(charFormat);
    }
}

void TranscriptDocument::setMarkdownColours(const QColor& link, const QColor& codeBackground)
{
    m_linkColour = link;
    m_codeBackground = codeBackground;
}

QColor TranscriptDocument::linkColour() const
{
    return m_linkColour;
}

QColor TranscriptDocument::codeBackground() const
{
    return m_codeBackground;
}

QVariant TranscriptDocument::loadResource(int, const QUrl&)
{
    return QVariant();
}

} // namespace HalvernQtLib::QtAgent
