#include "FencedCode_p.h"

#include <QStringView>
#include <QVector>

namespace HalvernQtLib::QtAgent {

namespace {

struct Fence
{
    int indent = 0;
    QChar marker;
    int length = 0;
};

int leadingSpaces(QStringView line)
{
    int spaces = 0;
    while (spaces < line.size() && line.at(spaces) == QLatin1Char(' '))
        ++spaces;
    return spaces;
}

// An opening or closing fence: at most three spaces, then three or more of one marker.
bool readFence(QStringView line, Fence* fence)
{
    const int indent = leadingSpaces(line);
    if (indent > 3 || indent >= line.size())
        return false;
    const QChar marker = line.at(indent);
    if (marker != QLatin1Char('`') && marker != QLatin1Char('~'))
        return false;
    int length = 0;
    while (indent + length < line.size() && line.at(indent + length) == marker)
        ++length;
    if (length < 3)
        return false;
    fence->indent = indent;
    fence->marker = marker;
    fence->length = length;
    return true;
}

bool closes(QStringView line, const Fence& open)
{
    Fence fence;
    if (!readFence(line, &fence) || fence.marker != open.marker || fence.length < open.length)
        return false;
    // Nothing but blanks may follow a closing fence.
    return line.mid(fence.indent + fence.length).trimmed().isEmpty();
}

} // namespace

QStringList fencedCodeBlocks(const QString& markdown)
{
    QVector<QStringView> lines;
    for (int from = 0; from <= markdown.size();) {
        int end = int(markdown.indexOf(QLatin1Char('\n'), from));
        if (end < 0)
            end = int(markdown.size());
        QStringView line = QStringView(markdown).mid(from, end - from);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        lines.append(line);
        from = end + 1;
    }

    QStringList blocks;
    for (int i = 0; i < lines.size(); ++i) {
        Fence open;
        if (!readFence(lines.at(i), &open))
            continue;
        // A backtick fence's info string holds no backtick; otherwise it is inline code.
        if (open.marker == QLatin1Char('`') &&
            lines.at(i).mid(open.indent + open.length).contains(QLatin1Char('`')))
            continue;
        QStringList content;
        int next = i + 1;
        for (; next < lines.size() && !closes(lines.at(next), open); ++next) {
            QStringView line = lines.at(next);
            line = line.mid(qMin(open.indent, leadingSpaces(line)));
            content.append(line.toString());
        }
        // The text's own last line feed leaves an empty line behind an unclosed fence.
        if (next >= lines.size() && !content.isEmpty() && content.constLast().isEmpty())
            content.removeLast();
        blocks.append(content.join(QLatin1Char('\n')));
        i = next;
    }
    return blocks;
}

} // namespace HalvernQtLib::QtAgent
