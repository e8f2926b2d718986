#include "StreamedAnswer_p.h"

#include "TranscriptDocument_p.h"

#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int liveBlockLimit = 400;
constexpr int joinedBlockLimit = MarkdownStream::JoinedBlockLimit;

} // namespace

StreamedAnswer::StreamedAnswer(TranscriptDocument* document)
    : m_document(document)
    , m_markdownStream(document)
{}

void StreamedAnswer::begin(bool markdown)
{
    m_markdown = markdown;
    m_interrupted = false;
    m_provisionalBreak = -1;
    m_liveBlockLength = 0;
    m_markdownStream.begin();
}

bool StreamedAnswer::isMarkdown() const
{
    return m_markdown;
}

void StreamedAnswer::insert(const QString& text)
{
    QTextCursor cursor(m_document);
    cursor.movePosition(QTextCursor::End);
    if (m_interrupted && m_markdown) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        m_markdownStream.resume(cursor.position());
        m_liveBlockLength = 0;
    }
    m_interrupted = false;
    // Raw Markdown waiting for its rendering must not join a link or code span before it.
    const QTextCharFormat format = m_markdown ? QTextCharFormat() : cursor.charFormat();
    int from = 0;
    while (from < text.size()) {
        const int lineFeed = int(text.indexOf(QLatin1Char('\n'), from));
        const int lineEnd = lineFeed < 0 ? int(text.size()) : lineFeed;
        while (m_liveBlockLength + (lineEnd - from) > liveBlockLimit) {
            const int cut = MarkdownStream::lineCut(
                text, from, from + std::max(liveBlockLimit - m_liveBlockLength, 0));
            cursor.insertText(text.mid(from, cut - from), format);
            joinProvisionalBreak();
            m_provisionalBreak = cursor.position();
            cursor.insertBlock();
            m_liveBlockLength = 0;
            from = cut;
        }
        cursor.insertText(text.mid(from, lineEnd - from), format);
        m_liveBlockLength += lineEnd - from;
        if (lineFeed >= 0) {
            joinProvisionalBreak();
            cursor.insertText(QStringLiteral("\n"), format);
            m_liveBlockLength = 0;
        }
        from = lineEnd + 1;
    }
}

void StreamedAnswer::joinProvisionalBreak()
{
    if (m_provisionalBreak < 0)
        return;
    const QTextBlock live = m_document->lastBlock();
    const QTextBlock before = live.previous();
    if (before.length() + live.length() - 1 <= joinedBlockLimit) {
        QTextCursor cursor(m_document);
        cursor.setPosition(m_provisionalBreak);
        cursor.deleteChar();
    }
    m_provisionalBreak = -1;
}

void StreamedAnswer::render(const QString& source)
{
    if (!m_markdownStream.render(source))
        return;
    m_provisionalBreak = -1;
    m_liveBlockLength = m_document->lastBlock().length() - 1;
}

int StreamedAnswer::renderedSize() const
{
    return m_markdownStream.renderedSize();
}

void StreamedAnswer::interrupt(const QString& source)
{
    settle(source, false);
    m_interrupted = true;
}

void StreamedAnswer::finish(const QString& source)
{
    settle(source, true);
}

void StreamedAnswer::settle(const QString& source, bool final)
{
    if (m_markdown) {
        if (final)
            m_markdownStream.finish(source);
        else
            m_markdownStream.interrupt(source);
        m_provisionalBreak = -1;
    } else {
        joinProvisionalBreak();
    }
    m_liveBlockLength = m_document->lastBlock().length() - 1;
}

} // namespace HalvernQtLib::QtAgent
