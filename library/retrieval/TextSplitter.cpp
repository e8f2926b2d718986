#include "TextSplitter.h"

#include <QLatin1String>
#include <QStringView>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// Boundary kinds, larger is better. A position p is the place between text[p - 1] and text[p].
enum Boundary
{
    Inside = -1, // between the halves of a surrogate pair: never cut here
    AnyCharacter = 0,
    Blank,
    Clause,
    Sentence,
    LineEnd,
    BlankLine,
    Section // before a Markdown heading, so that a heading starts its chunk
};

// QChar::isSpace() without its table look-up, which showed as a quarter of the time: the
// characters of categories Zs, Zl and Zp, tab to carriage return, and U+0085.
inline bool isBlank(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80)
        return u == ' ' || (u >= 0x09 && u <= 0x0D);
    if (u < 0x1680)
        return u == 0x85 || u == 0xA0;
    return u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 ||
           u == 0x202F || u == 0x205F || u == 0x3000;
}

bool isLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool isClosingMark(ushort c)
{
    switch (c) {
    case '"':
    case '\'':
    case ')':
    case 0x2019: // ’
    case 0x201D: // ”
    case 0x300D: // 」
    case 0x300F: // 』
    case 0xFF09: // ）
        return true;
    default:
        return false;
    }
}

bool isFullWidthSentenceEnd(ushort c)
{
    return c == 0x3002 /* 。 */ || c == 0xFF01 /* ！ */ || c == 0xFF1F /* ？ */;
}

bool isLatinSentenceEnd(ushort c)
{
    return c == '.' || c == '!' || c == '?';
}

struct Heading
{
    int mark = 0; // where the line's first '#' is
    QString text;
};

// ATX headings ("## Title ##"), up to three spaces in, outside fenced code blocks.
QVector<Heading> markdownHeadings(const QString& text)
{
    QVector<Heading> headings;
    const int size = text.size();
    QChar fence;
    int fenceLength = 0;
    int lineStart = 0;
    while (lineStart < size) {
        int lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = size;
        const int next = lineEnd + 1;
        if (lineEnd > lineStart && text.at(lineEnd - 1) == QLatin1Char('\r'))
            --lineEnd;

        int i = lineStart;
        while (i < lineEnd && i - lineStart < 4 && text.at(i) == QLatin1Char(' '))
            ++i;
        const bool indentedCode = i - lineStart >= 4;
        const QChar first = i < lineEnd ? text.at(i) : QChar();
        int run = 0;
        while (i + run < lineEnd && text.at(i + run) == first)
            ++run;

        if (fenceLength > 0) {
            // A closing fence: the opening character at least as often, then blanks only.
            if (!indentedCode && first == fence && run >= fenceLength &&
                QStringView(text).mid(i + run, lineEnd - i - run).trimmed().isEmpty())
                fenceLength = 0;
        } else if (!indentedCode && (first == QLatin1Char('`') || first == QLatin1Char('~')) &&
                   run >= 3) {
            fence = first;
            fenceLength = run;
        } else if (!indentedCode && first == QLatin1Char('#') && run <= 6 &&
                   (i + run == lineEnd || text.at(i + run) == QLatin1Char(' ') ||
                    text.at(i + run) == QLatin1Char('\t'))) {
            QString title = text.mid(i + run, lineEnd - i - run).trimmed();
            // An optional closing run of '#', after a blank or alone.
            int end = title.size();
            while (end > 0 && title.at(end - 1) == QLatin1Char('#'))
                --end;
            if (end < title.size() && (end == 0 || title.at(end - 1).isSpace()))
                title = title.left(end).trimmed();
            if (!title.isEmpty())
                headings.append({i, title});
        }
        lineStart = next;
    }
    return headings;
}

class Scanner
{
public:
    Scanner(const QString& text, const QVector<Heading>& headings)
        : m_text(text.constData())
        , m_size(text.size())
        , m_headings(headings)
    {}

    bool startsHeading(int i) const
    {
        const auto found =
            std::lower_bound(m_headings.cbegin(), m_headings.cend(), i,
                             [](const Heading& heading, int mark) { return heading.mark < mark; });
        return found != m_headings.cend() && found->mark == i;
    }

    int size() const { return m_size; }
    bool isSpace(int i) const { return isBlank(m_text[i]); }

    // 0 < p < size.
    Boundary at(int p) const
    {
        const QChar before = m_text[p - 1];
        const QChar after = m_text[p];
        const ushort b = before.unicode();
        // Most places follow a letter, digit or ideograph, after which only a character cut is
        // possible; answering those at once spares them the other checks.
        if ((b >= 0x4E00 && b <= 0x9FFF) || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
            (b >= '0' && b <= '9'))
            return AnyCharacter;
        if (b == '\n' || (b == '\r' && after != QLatin1Char('\n')))
            return endsBlankLine(p) ? BlankLine : LineEnd;
        if (isSentenceEnd(p - 1, after))
            return Sentence;
        if (isClosingMark(b) && p >= 2 && isSentenceEnd(p - 2, after))
            return Sentence;
        if (b == 0xFF1B /* ； */ || b == 0xFF0C /* ， */ || b == 0x3001 /* 、 */)
            return Clause;
        if (b == ',' || b == ';') {
            const bool inNumber = p >= 2 && m_text[p - 2].isDigit() && after.isDigit();
            return inNumber ? AnyCharacter : Clause;
        }
        if (isBlank(before))
            return Blank;
        if (before.isHighSurrogate() && after.isLowSurrogate())
            return Inside;
        return AnyCharacter;
    }

    int skipSpace(int i) const
    {
        while (i < m_size && isBlank(m_text[i]))
            ++i;
        return i;
    }

private:
    bool isSentenceEnd(int i, QChar after) const
    {
        const ushort c = m_text[i].unicode();
        return isFullWidthSentenceEnd(c) || (isLatinSentenceEnd(c) && isBlank(after));
    }

    // The line break before p closes a line of blanks only.
    bool endsBlankLine(int p) const
    {
        int q = p - 2;
        if (m_text[p - 1] == QLatin1Char('\n') && q >= 0 && m_text[q] == QLatin1Char('\r'))
            --q;
        while (q >= 0 && !isLineBreak(m_text[q]) && isBlank(m_text[q]))
            --q;
        return q >= 0 && isLineBreak(m_text[q]);
    }

    const QChar* m_text;
    int m_size;
    const QVector<Heading>& m_headings;
};

// Cutting anywhere in a run of blanks gives the same chunks, since they are trimmed off; such
// a cut counts as the largest boundary anywhere in the run, including the one before it (the
// '.' of ". "). A run reaching the end of the text is the best cut there is.
constexpr int EndOfText = Section + 1;

struct Run
{
    int start = 0; // the first blank
    int end = 0;   // after the last blank
};

Run runAround(const Scanner& scanner, int p)
{
    Run run{p, p};
    while (run.start > 0 && scanner.isSpace(run.start - 1))
        --run.start;
    run.end = scanner.skipSpace(p);
    return run;
}

int runKind(const Scanner& scanner, const Run& run)
{
    if (run.end >= scanner.size())
        return EndOfText;
    if (scanner.startsHeading(run.end))
        return Section;
    int kind = Inside;
    for (int q = std::max(1, run.start); q <= run.end; ++q)
        kind = std::max(kind, int(scanner.at(q)));
    return kind;
}

bool touchesBlank(const Scanner& scanner, int p)
{
    return scanner.isSpace(p - 1) || (p < scanner.size() && scanner.isSpace(p));
}

struct Cut
{
    int position = -1;
    int kind = Inside;
};

// Where a chunk's text may end in (low, limit], low < limit < size, text[low] not a blank: the
// last place of the largest kind. No position when there is none (a surrogate pair at low).
Cut chunkEnd(const Scanner& scanner, int low, int limit)
{
    Cut best;
    for (int p = limit; p > low; --p) {
        Cut cut{p, Inside};
        if (touchesBlank(scanner, p)) {
            const Run run = runAround(scanner, p);
            cut = {run.start, runKind(scanner, run)};
            p = run.start; // the whole run is one place
        } else {
            cut.kind = scanner.at(p);
        }
        if (cut.kind > best.kind) {
            best = cut;
            if (cut.kind >= Section)
                break;
        }
    }
    return best;
}

// Where the next chunk's text may start in [from, end), end the end of a chunk's text cut at a
// boundary of the given kind: the first place of at least that kind, so the overlap holds
// whole pieces of the size the text was cut into (paragraphs after a paragraph end, sentences
// after a sentence end) and is as long as it may be. -1 when there is none.
int overlapStart(const Scanner& scanner, int from, int end, int kind)
{
    for (int p = from; p < end; ++p) {
        Cut cut{p, Inside};
        if (touchesBlank(scanner, p)) {
            const Run run = runAround(scanner, p);
            cut = {run.end, runKind(scanner, run)};
            p = run.end; // the whole run is one place
        } else {
            cut.kind = scanner.at(p);
        }
        if (cut.kind >= kind && cut.kind != Inside && cut.position < end)
            return cut.position;
    }
    return -1;
}

} // namespace

void TextSplitter::setChunkSize(int characters)
{
    m_chunkSize = characters;
}

int TextSplitter::chunkSize() const
{
    return std::max(2, m_chunkSize);
}

void TextSplitter::setChunkOverlap(int characters)
{
    m_chunkOverlap = characters;
}

int TextSplitter::chunkOverlap() const
{
    return std::clamp(m_chunkOverlap, 0, chunkSize() - 1);
}

QVector<Document> TextSplitter::split(const Document& document) const
{
    const QString& text = document.text;
    const QVector<Heading> headings = markdownHeadings(text);
    const Scanner scanner(text, headings);
    const int size = scanner.size();
    const int chunkSize = this->chunkSize();
    const int overlap = chunkOverlap();
    const QString idPrefix = document.id + QLatin1Char('#');

    QVector<Document> chunks;
    int heading = -1; // the latest heading at or before the current chunk
    // A chunk's text is [first, last), blanks trimmed off. fresh is the first non-blank not in
    // any chunk yet, which each chunk must reach past; first is before it when chunks overlap.
    int fresh = scanner.skipSpace(0);
    int first = fresh;
    while (fresh < size) {
        const auto end = [&] {
            return first + chunkSize < size ? chunkEnd(scanner, fresh, first + chunkSize)
                                            : Cut{size, EndOfText};
        };
        Cut cut = end();
        if (cut.position < 0) {
            // The overlap left no room for the surrogate pair at fresh: drop the overlap.
            first = fresh;
            cut = end();
        }
        int last = cut.position;
        while (last > first && scanner.isSpace(last - 1))
            --last;
        while (heading + 1 < headings.size() && headings.at(heading + 1).mark <= first)
            ++heading;

        Document chunk;
        chunk.id = idPrefix + QString::number(chunks.size());
        chunk.text = text.mid(first, last - first);
        chunk.metadata = document.metadata;
        chunk.metadata.insert(QLatin1String("start"), first);
        if (heading >= 0)
            chunk.metadata.insert(QLatin1String("heading"), headings.at(heading).text);
        chunks.append(std::move(chunk));

        fresh = scanner.skipSpace(last);
        if (fresh >= size)
            break;
        const int overlapFrom = std::max(first + 1, last - overlap);
        const int next = overlap > 0 ? overlapStart(scanner, overlapFrom, last, cut.kind) : -1;
        first = next >= 0 ? next : fresh;
    }
    return chunks;
}

} // namespace HalvernQtLib::QtAgent
