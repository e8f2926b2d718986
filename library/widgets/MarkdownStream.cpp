#include "MarkdownStream_p.h"

#include "TranscriptDocument_p.h"

#include <QHash>
#include <QPair>
#include <QRegularExpression>
#include <QStringList>
#include <QStringView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QVector>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int joinedBlockLimit = MarkdownStream::JoinedBlockLimit;
// A piece that grows past livePieceLimit without a safe place to end it is cut provisionally.
constexpr int livePieceLimit = 1000;
// Longest answer whose reference links are resolved by rendering it again when finished.
constexpr int linkRenderLimit = 4000;

const QTextDocument::MarkdownFeatures markdownFeatures = QTextDocument::MarkdownFeatures(
    QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML);

// Qt's image handler reads a picture straight from a file path when the document gives it
// nothing, so a rendered image is replaced by its description before it reaches the
// transcript.
void replaceImages(QTextDocument* document)
{
    QVector<QPair<int, QString>> images;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            const QString alt = format.stringProperty(QTextFormat::ImageAltText).trimmed();
            const QString text = alt.isEmpty() ? MarkdownStream::tr("[图片]")
                                               : MarkdownStream::tr("[图片：%1]").arg(alt);
            for (int i = 0; i < it.fragment().length(); ++i)
                images.append({it.fragment().position() + i, text});
        }
    }
    QTextCursor cursor(document);
    for (int i = int(images.size()) - 1; i >= 0; --i) {
        cursor.setPosition(images.at(i).first);
        cursor.setPosition(images.at(i).first + 1, QTextCursor::KeepAnchor);
        cursor.insertText(images.at(i).second, QTextCharFormat());
    }
}

// Qt paints links in the application's link colour, which may be unreadable on the
// transcript, and gives code blocks no background; the document's colours fix both.
void paintMarkdown(QTextDocument* rendered, const QColor& link, const QColor& codeBackground)
{
    QVector<QPair<int, int>> links;
    QTextCursor cursor(rendered);
    for (QTextBlock block = rendered->begin(); block.isValid(); block = block.next()) {
        if (codeBackground.isValid() &&
            block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage)) {
            QTextBlockFormat format;
            format.setBackground(codeBackground);
            cursor.setPosition(block.position());
            cursor.mergeBlockFormat(format);
        }
        for (auto it = block.begin(); link.isValid() && !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isAnchor())
                links.append({it.fragment().position(), it.fragment().length()});
        }
    }
    QTextCharFormat format;
    format.setForeground(link);
    for (const QPair<int, int>& range : links) {
        cursor.setPosition(range.first);
        cursor.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(format);
    }
}

QStringView lineAt(const QString& text, int from, int end)
{
    return QStringView(text).mid(from, end - from);
}

// A Markdown fence line ("```" or "~~~", at least three); returns its marker run length.
int fenceRun(QStringView line, QChar* marker)
{
    int i = 0;
    while (i < line.size() && line.at(i) == QLatin1Char(' '))
        ++i;
    if (i >= line.size() || (line.at(i) != QLatin1Char('`') && line.at(i) != QLatin1Char('~')))
        return 0;
    const QChar c = line.at(i);
    int run = 0;
    while (i + run < line.size() && line.at(i + run) == c)
        ++run;
    if (run < 3)
        return 0;
    *marker = c;
    return run;
}

bool onlyMarkers(QStringView line, QChar marker)
{
    const QStringView rest = line.trimmed();
    return std::all_of(rest.begin(), rest.end(), [marker](QChar c) { return c == marker; });
}

// Lines of Markdown source, scanned once for what rendering in pieces needs to know.
struct MarkdownScan
{
    // Line starts after a blank line, outside code, where nothing before can continue: a
    // Markdown piece may end there and the next one start.
    QVector<int> boundaries;
    // Line starts outside code, not in a table: where a long piece may be cut.
    QVector<int> lineStarts;
    // Fenced code as [open, close) pairs; an unclosed fence runs to the end.
    QVector<QPair<int, int>> fences;

    bool insideFence(int position) const
    {
        return std::any_of(fences.begin(), fences.end(), [position](const QPair<int, int>& f) {
            return position > f.first && (f.second < 0 || position < f.second);
        });
    }
};

bool canStartPiece(QChar first)
{
    // Indented lines, list items and quotes may continue what came before the blank line.
    return !first.isSpace() && !first.isDigit() && first != QLatin1Char('-') &&
           first != QLatin1Char('*') && first != QLatin1Char('+') && first != QLatin1Char('>');
}

MarkdownScan scanMarkdown(const QString& text, int from)
{
    MarkdownScan scan;
    bool previousBlank = false;
    bool previousTable = false;
    bool inFence = false;
    QChar fenceMarker;
    int fenceLength = 0;
    int position = from;
    while (position < text.size()) {
        const QChar first = text.at(position);
        const bool table = first == QLatin1Char('|');
        if (position > from && !inFence) {
            if (previousBlank && canStartPiece(first))
                scan.boundaries << position;
            if (!table && !previousTable)
                scan.lineStarts << position;
        }
        const int lineEnd = int(text.indexOf(QLatin1Char('\n'), position));
        // The last line is still arriving: it may yet turn into a fence.
        if (lineEnd < 0)
            break;
        const QStringView line = lineAt(text, position, lineEnd);
        QChar marker;
        const int run = fenceRun(line, &marker);
        if (inFence) {
            if (run >= fenceLength && marker == fenceMarker && onlyMarkers(line, marker)) {
                inFence = false;
                scan.fences.last().second = lineEnd;
            }
            previousBlank = false;
        } else if (run > 0) {
            inFence = true;
            fenceMarker = marker;
            fenceLength = run;
            scan.fences.append({position, -1});
            previousBlank = false;
        } else {
            previousBlank = line.trimmed().isEmpty();
        }
        previousTable = table;
        position = lineEnd + 1;
    }
    return scan;
}

using LinkDefinitions = QHash<QString, QString>;

QString linkLabel(const QString& label)
{
    return label.simplified().toCaseFolded();
}

// The link reference definitions of a text ("[label]: url" lines outside code, after a blank
// line or another definition), by label.
LinkDefinitions linkDefinitions(const QString& text, const MarkdownScan& scan)
{
    static const QRegularExpression definition(QStringLiteral("^ {0,3}\\[([^\\]]+)\\]:[ \\t]*\\S"));
    LinkDefinitions definitions;
    bool mayStart = true;
    int position = 0;
    while (position < text.size()) {
        int lineEnd = int(text.indexOf(QLatin1Char('\n'), position));
        if (lineEnd < 0)
            lineEnd = int(text.size());
        const QString line = text.mid(position, lineEnd - position);
        bool isDefinition = false;
        if (mayStart && !scan.insideFence(position) &&
            line.trimmed().startsWith(QLatin1Char('['))) {
            const QRegularExpressionMatch match = definition.match(line);
            isDefinition = match.hasMatch();
            // The first definition of a label counts.
            const QString label = linkLabel(match.captured(1));
            if (isDefinition && !definitions.contains(label))
                definitions.insert(label, line);
        }
        mayStart = isDefinition || line.trimmed().isEmpty();
        position = lineEnd + 1;
    }
    return definitions;
}

// The definitions of the labels a piece of Markdown mentions, to be appended to it.
QString definitionsFor(const QString& piece, const LinkDefinitions& definitions)
{
    static const QRegularExpression bracketed(QStringLiteral("\\[([^\\[\\]\\n]+)\\]"));
    QStringList lines;
    QRegularExpressionMatchIterator it = bracketed.globalMatch(piece);
    while (it.hasNext()) {
        const auto found = definitions.constFind(linkLabel(it.next().captured(1)));
        if (found != definitions.constEnd() && !lines.contains(*found))
            lines << *found;
    }
    return lines.isEmpty() ? QString() : QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
}

// Where a piece of Markdown between from and limit may end early: at the last line start in
// the second half, else at a space (not inside code); -1 when nowhere.
int cutPoint(const QString& text, const MarkdownScan& scan, int from, int limit)
{
    const auto line = std::upper_bound(scan.lineStarts.begin(), scan.lineStarts.end(), limit);
    if (line != scan.lineStarts.begin() && *(line - 1) > from + (limit - from) / 2)
        return *(line - 1);
    if (scan.insideFence(limit))
        return -1;
    return MarkdownStream::lineCut(text, from, limit);
}

// Appends source rendered from Markdown at the end of the document, as blocks of its own;
// returns the position of the first.
int appendMarkdown(TranscriptDocument* document, const QString& source,
                   const LinkDefinitions* definitions = nullptr)
{
    // A guard paragraph takes the place of the block the fragment is inserted into, so the
    // first real block keeps its own format (a heading, a list item, a table) and the guard
    // is removed again with the paragraph break before it.
    TranscriptDocument rendered;
    const QString suffix = definitions ? definitionsFor(source, *definitions) : QString();
    rendered.setMarkdown(QStringLiteral("x\n\n") + source + suffix, markdownFeatures);
    replaceImages(&rendered);
    paintMarkdown(&rendered, document->linkColour(), document->codeBackground());
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    const int start = cursor.position();
    cursor.insertFragment(QTextDocumentFragment(&rendered));
    document->removeAfterBlock(start - 1, start + 1);
    return start;
}

// Appends complete text, rendered in pieces no longer than a paragraph may be laid out in one
// go; returns the position of the first.
int appendPieces(TranscriptDocument* document, const QString& source, const MarkdownScan& scan,
                 int from, int to, const LinkDefinitions* definitions = nullptr)
{
    int first = -1;
    while (to - from > joinedBlockLimit) {
        const int cut = cutPoint(source, scan, from, from + joinedBlockLimit);
        if (cut < 0)
            break;
        const int start = appendMarkdown(document, source.mid(from, cut - from), definitions);
        first = first < 0 ? start : first;
        from = cut;
    }
    const int start = appendMarkdown(document, source.mid(from, to - from), definitions);
    return first < 0 ? start : first;
}

// A reference link resolves only within its piece, and its definition usually comes at the
// end. An answer that has definitions is rendered again once, whole, with them given to the
// pieces that mention their labels; a long one is not, since that costs about 2 us a
// character in one go.
void renderWithLinkDefinitions(TranscriptDocument* document, const QString& source, int bodyStart)
{
    if (source.size() > linkRenderLimit || !source.contains(QLatin1String("]:")))
        return;
    const MarkdownScan scan = scanMarkdown(source, 0);
    const LinkDefinitions definitions = linkDefinitions(source, scan);
    if (definitions.isEmpty())
        return;
    QTextCursor edit(document);
    edit.beginEditBlock();
    document->removeFrom(bodyStart);
    QVector<int> ends = scan.boundaries;
    ends.append(int(source.size()));
    int from = 0;
    for (const int end : ends) {
        // Inside an unclosed fence the definitions would be code.
        appendPieces(document, source, scan, from, end,
                     scan.insideFence(end) ? nullptr : &definitions);
        from = end;
    }
    edit.endEditBlock();
}

} // namespace

int MarkdownStream::lineCut(const QString& text, int from, int limit)
{
    for (int i = limit; i > from + (limit - from) / 2; --i) {
        if (text.at(i - 1).isSpace())
            return i;
    }
    if (limit > from && text.at(limit - 1).isHighSurrogate())
        return limit - 1;
    return limit;
}

MarkdownStream::MarkdownStream(TranscriptDocument* document)
    : m_document(document)
{}

void MarkdownStream::begin()
{
    m_pieceSource = m_groupSource = m_renderedSize = 0;
    m_pieceStart = m_groupStart = m_bodyStart = m_document->lastBlock().position();
    m_groupCut = false;
    m_split = false;
}

bool MarkdownStream::render(const QString& source)
{
    return render(source, false);
}

void MarkdownStream::interrupt(const QString& source)
{
    render(source, true);
    m_pieceSource = m_groupSource = int(source.size());
    m_split = true;
}

void MarkdownStream::resume(int position)
{
    m_pieceStart = m_groupStart = position;
}

void MarkdownStream::finish(const QString& source)
{
    render(source, true);
    if (!m_split)
        renderWithLinkDefinitions(m_document, source, m_bodyStart);
    m_pieceSource = m_groupSource = int(source.size());
}

int MarkdownStream::renderedSize() const
{
    return m_renderedSize;
}

bool MarkdownStream::render(const QString& source, bool settle)
{
    m_renderedSize = int(source.size());
    if (m_pieceSource >= source.size())
        return false;

    QTextCursor edit(m_document);
    edit.beginEditBlock();
    const MarkdownScan scan = scanMarkdown(source, m_groupCut ? m_groupSource : m_pieceSource);
    const QVector<int>& ends = scan.boundaries;
    // A provisionally cut group is rendered again as one once it is complete.
    if (m_groupCut && (settle || !ends.isEmpty())) {
        m_document->removeFrom(m_groupStart);
        m_pieceSource = m_groupSource;
        m_groupCut = false;
    } else {
        m_document->removeFrom(m_pieceStart);
    }
    for (const int end : ends) {
        if (end <= m_pieceSource)
            continue;
        m_pieceStart = appendPieces(m_document, source, scan, m_pieceSource, end);
        m_pieceSource = end;
    }
    if (settle) {
        m_pieceStart = appendPieces(m_document, source, scan, m_pieceSource, int(source.size()));
        m_pieceSource = int(source.size());
    } else {
        // The rest stays live. A long rest is cut provisionally into a group of pieces, so
        // each rendering redoes only the last of them.
        while (source.size() - m_pieceSource > livePieceLimit) {
            const int cut = cutPoint(source, scan, m_pieceSource, m_pieceSource + livePieceLimit);
            if (cut < 0)
                break;
            if (m_groupCut && cut - m_groupSource > joinedBlockLimit) {
                // The group is as long as it may get: rendered as one, it stays.
                m_document->removeFrom(m_groupStart);
                appendMarkdown(m_document,
                               source.mid(m_groupSource, m_pieceSource - m_groupSource));
                m_groupCut = false;
            }
            const int start =
                appendMarkdown(m_document, source.mid(m_pieceSource, cut - m_pieceSource));
            if (!m_groupCut) {
                m_groupCut = true;
                m_groupStart = start;
                m_groupSource = m_pieceSource;
            }
            m_pieceSource = cut;
        }
        m_pieceStart = appendMarkdown(m_document, source.mid(m_pieceSource));
    }
    edit.endEditBlock();
    return true;
}

} // namespace HalvernQtLib::QtAgent
