/*
 * Writes an answer at the end of a text document while its deltas arrive. append() grows the
 * message's source, opens a frame, inserts the raw text and, for Markdown, schedules render(),
 * which updates the rendered part from the whole source. Two single-shot timers set the pace: one
 * ends the edit block that holds back layout, the other starts a rendering. begin() must come
 * before append(), which uses the message index unchecked.
 */
#include "StreamedAnswer_p.h"

#include "TranscriptDocument_p.h"

#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int liveBlockLimit = 400;
constexpr int joinedBlockLimit = MarkdownStream::JoinedBlockLimit;
// One rendering never has a long backlog to do, nor one layout.
constexpr int renderIntervalMs = 50;
constexpr int renderBacklogLimit = 2000;
constexpr int frameIntervalMs = 16;
constexpr int frameSizeLimit = 2000;

} // namespace

StreamedAnswer::StreamedAnswer(TranscriptDocument* document, QVector<TranscriptMessage>* messages)
    : m_document(document)
    , m_messages(messages)
    , m_markdownStream(document)
{
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setInterval(frameIntervalMs);
    QObject::connect(&m_frameTimer, &QTimer::timeout, &m_frameTimer, [this] { endFrame(); });
    m_renderTimer.setSingleShot(true);
    m_renderTimer.setInterval(renderIntervalMs);
    QObject::connect(&m_renderTimer, &QTimer::timeout, &m_renderTimer, [this] {
        if (isOpen() && m_markdown)
            render();
    });
}

void StreamedAnswer::begin(int index, bool markdown)
{
    m_index = index;
    m_markdown = markdown;
    m_interrupted = false;
    m_provisionalBreak = -1;
    m_liveBlockLength = 0;
    m_markdownStream.begin();
}

bool StreamedAnswer::isOpen() const
{
    return m_index >= 0;
}

int StreamedAnswer::index() const
{
    return m_index;
}

bool StreamedAnswer::isMarkdown() const
{
    return m_markdown;
}

void StreamedAnswer::append(const QString& delta)
{
    QString& source = (*m_messages)[m_index].source;
    source += delta;
    // The edit block has to be open before the text goes in, or this delta would be laid out on
    // its own.
    beginFrame();
    insert(delta);
    if (m_markdown) {
        // A running timer is left alone: restarting it with every delta would keep pushing the
        // rendering back for as long as text streams in quickly.
        if (source.size() - m_markdownStream.renderedSize() > renderBacklogLimit)
            render();
        else if (!m_renderTimer.isActive())
            m_renderTimer.start();
    }
    m_frameSize += int(delta.size());
    if (m_frameSize > frameSizeLimit)
        endFrame();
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
        // With 390 characters live and 50 left on the line, 440 exceeds 400, so lineCut() is given
        // from + 10 as its last argument. The text before the cut joins the live block and the
        // rest goes on in a new one. The max() matters after a rendering, whose last block may
        // already be longer than 400.
        while (m_liveBlockLength + (lineEnd - from) > liveBlockLimit) {
            const int cut = MarkdownStream::lineCut(
                text, from, from + std::max(liveBlockLimit - m_liveBlockLength, 0));
            cursor.insertText(text.mid(from, cut - from), format);
            // Must run before insertBlock(), because it takes the document's last block as the
            // live one. Deleting the older break also moves this cursor back, so the new break's
            // position is read afterwards.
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
            // insertText() turns the line feed into a new block. This break belongs to the text,
            // so it is not recorded as provisional and stays.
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
    // A block's length counts its separator, and joining drops one of the two: lengths 401 and 301
    // make 701, that is 700 characters and a separator.
    if (before.length() + live.length() - 1 <= joinedBlockLimit) {
        QTextCursor cursor(m_document);
        cursor.setPosition(m_provisionalBreak);
        cursor.deleteChar();
    }
    // Also forgotten when the blocks were too long to join, which makes that split permanent.
    m_provisionalBreak = -1;
}

void StreamedAnswer::render()
{
    m_renderTimer.stop();
    if (!m_markdownStream.render(m_messages->at(m_index).source))
        return;
    // The raw text the break belonged to has been rendered, so its old position must not be used
    // for a join.
    m_provisionalBreak = -1;
    m_liveBlockLength = m_document->lastBlock().length() - 1;
}

void StreamedAnswer::interrupt()
{
    if (!isOpen())
        return;
    settle(false);
    m_interrupted = true;
}

void StreamedAnswer::finish()
{
    if (!isOpen())
        return;
    settle(true);
    m_index = -1;
}

void StreamedAnswer::drop()
{
    // Closes an edit block that may still be open; otherwise the document would go on holding back
    // its layout until the frame timer fired.
    endFrame();
    m_renderTimer.stop();
    m_index = -1;
}

void StreamedAnswer::settle(bool final)
{
    m_renderTimer.stop();
    const QString& source = m_messages->at(m_index).source;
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
    // Comes last, so the final text and the deltas still held back are laid out together.
    endFrame();
}

void StreamedAnswer::beginFrame()
{
    // A null cursor means that no frame is open; later deltas of a frame share its edit block and
    // do not restart its timer.
    if (!m_frame.isNull())
        return;
    m_frame = QTextCursor(m_document);
    m_frame.beginEditBlock();
    m_frameSize = 0;
    m_frameTimer.start();
}

void StreamedAnswer::endFrame()
{
    if (m_frame.isNull())
        return;
    m_frameTimer.stop();
    m_frame.endEditBlock();
    m_frame = QTextCursor();
}

} // namespace HalvernQtLib::QtAgent
