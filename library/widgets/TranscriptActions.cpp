/*
 * Puts clickable links into the chat transcript and turns a clicked URL back into an action. The
 * links are document text, so adding or removing a line must also move the stored start of the
 * messages after it, which shiftFrom() does. The links of the last turn are removed and rebuilt by
 * showTurnLinks(), while copy links stay and carry the index of their text in m_codes. link()
 * reads back the URLs written here and checks their numbers against the current lists.
 */
#include "TranscriptActions_p.h"

#include "FencedCode_p.h"
#include "TranscriptDocument_p.h"

#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QUrl>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// The transcript's own links; anything else is a link of a message.
const QString actionScheme = QStringLiteral("qtagent");
const QString copyAction = QStringLiteral("copy/");
const QString foldAction = QStringLiteral("fold/");
const QString regenerateAction = QStringLiteral("regenerate");
const QString editAction = QStringLiteral("edit");

// A scheme and a path without a host, for example "qtagent:copy/3"; link() takes the same two
// parts apart again.
QUrl actionUrl(const QString& path)
{
    QUrl url;
    url.setScheme(actionScheme);
    url.setPath(path);
    return url;
}

} // namespace

TranscriptActions::TranscriptActions(TranscriptDocument* document,
                                     QVector<TranscriptMessage>* messages)
    : m_document(document)
    , m_messages(messages)
{}

void TranscriptActions::setOffered(AgentChatPanel::MessageActions actions)
{
    m_offered = actions;
}

AgentChatPanel::MessageActions TranscriptActions::offered() const
{
    return m_offered;
}

void TranscriptActions::setColour(const QColor& colour)
{
    m_colour = colour;
}

QString TranscriptActions::toggleText(bool folded)
{
    return folded ? tr("展开") : tr("收起");
}

// Searches backwards and gives -1 when the user has not asked anything yet.
int TranscriptActions::lastQuestion() const
{
    int index = int(m_messages->size()) - 1;
    while (index >= 0 && m_messages->at(index).kind != TranscriptMessage::User)
        --index;
    return index;
}

QTextCharFormat TranscriptActions::linkFormat(const QString& path) const
{
    QTextCharFormat format;
    format.setAnchor(true);
    format.setAnchorHref(actionUrl(path).toString());
    format.setForeground(m_colour);
    format.setFontUnderline(true);
    return format;
}

// The position of the paragraph break that ends the message: the one just before the next
// message's start, or the document's final one for the last message.
int TranscriptActions::messageEnd(int index) const
{
    return index + 1 < m_messages->size() ? m_messages->at(index + 1).start - 1
                                          : m_document->characterCount() - 1;
}

void TranscriptActions::shiftFrom(int position, int delta)
{
    // Only what comes after position moves: the messages are in document order.
    for (int i = int(m_messages->size()) - 1; i >= 0 && m_messages->at(i).start > position; --i)
        (*m_messages)[i].start += delta;
}

// Opens a new paragraph at position, which should be the end of a block, since text after it would
// move into the link's line. The returned length counts the paragraph break: "编辑" takes 1 + 2 = 3,
// so after an insertion at 40 a message that started at 41 starts at 44.
int TranscriptActions::insertLine(int position, const QString& text, const QString& path)
{
    QTextBlockFormat block;
    block.setTopMargin(2);
    block.setBottomMargin(2);
    QTextCursor cursor(m_document);
    cursor.setPosition(position);
    cursor.insertBlock(block, QTextCharFormat());
    cursor.insertText(text, linkFormat(path));
    const int length = 1 + int(text.size());
    shiftFrom(position, length);
    return length;
}

void TranscriptActions::removeTurnLinks()
{
    // The later line first, so the earlier one's position still holds.
    std::sort(m_turnLines.begin(), m_turnLines.end(),
              [](const Line& a, const Line& b) { return a.position > b.position; });
    for (const Line& line : qAsConst(m_turnLines)) {
        m_document->removeAfterBlock(line.position, line.position + line.length);
        shiftFrom(line.position, -line.length);
    }
    m_turnLines.clear();
}

void TranscriptActions::showTurnLinks()
{
    // Runs before the checks, so old lines also go when their actions are no longer offered or no
    // question is left.
    removeTurnLinks();
    if (!(m_offered & (AgentChatPanel::RegenerateAction | AgentChatPanel::EditAction)))
        return;
    const int question = lastQuestion();
    if (question < 0)
        return;
    // The last turn, its answer or the failure in its place, ends with the document; a
    // question without anything after it has nothing to regenerate yet.
    if (m_offered & AgentChatPanel::RegenerateAction && question < m_messages->size() - 1) {
        const int position = m_document->characterCount() - 1;
        m_turnLines.append({position, insertLine(position, tr("重新生成"), regenerateAction)});
    }
    if (m_offered & AgentChatPanel::EditAction) {
        const int position = messageEnd(question);
        const int length = insertLine(position, tr("编辑"), editAction);
        // The edit line goes in above the regenerate line, whose recorded position must move
        // along, or removeTurnLinks() would later cut out the wrong text.
        for (Line& line : m_turnLines)
            line.position += length;
        m_turnLines.append({position, length});
    }
}

void TranscriptActions::addCopyLinks(int answer)
{
    if (!(m_offered & AgentChatPanel::CopyCodeAction))
        return;
    struct Code
    {
        int end; // the paragraph break after its last block
        bool fenced;
        QString text;
    };
    QVector<Code> codes;
    bool inCode = false;
    // The walk goes on to the end of the document, not of the message, so answer has to be the
    // last message; code in later ones would be collected as well.
    for (QTextBlock block = m_document->findBlock(m_messages->at(answer).start); block.isValid();
         block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        if (!format.hasProperty(QTextFormat::BlockCodeLanguage)) {
            inCode = false;
            continue;
        }
        // Neighbouring blocks with the code property form one entry. Its end starts as 0 and is
        // overwritten with each block, so it finishes at the last one.
        if (!inCode)
            codes.append({0, format.hasProperty(QTextFormat::BlockCodeFence), QString()});
        Code& code = codes.last();
        code.text += (inCode ? QStringLiteral("\n") : QString()) + block.text();
        code.end = block.position() + block.length() - 1;
        inCode = true;
    }
    if (codes.isEmpty())
        return;
    // The rendering keeps neither tabs nor trailing blanks, so fenced code is copied from the
    // source, block by block, when both agree on how many there are.
    const QStringList fenced = fencedCodeBlocks(m_messages->at(answer).source);
    const int fencedRendered = int(
        std::count_if(codes.begin(), codes.end(), [](const Code& code) { return code.fenced; }));
    int next = 0;
    for (Code& code : codes) {
        // Source and rendering are paired by order alone, so one missing block would shift all
        // that follow. With 3 fenced blocks in the source and 2 rendered, every entry keeps its
        // rendered text. Code that is not fenced does so anyway and does not advance next.
        if (code.fenced && fenced.size() == fencedRendered) {
            code.text = fenced.at(next++);
        } else {
            // Qt 5 ends a rendered code block with an empty line.
            while (code.text.endsWith(QLatin1Char('\n')))
                code.text.chop(1);
        }
    }
    // Inserted from the last to the first, so the ends still to be used are not moved. The numbers
    // still follow document order: with 2 codes stored and 3 new ones, the links get 4, 3 and 2,
    // matching the places the texts take when appended below.
    for (int i = int(codes.size()) - 1; i >= 0; --i) {
        const int number = int(m_codes.size()) + i;
        insertLine(codes.at(i).end, tr("复制代码"), copyAction + QString::number(number));
    }
    for (const Code& code : qAsConst(codes))
        m_codes.append(code.text);
}

// An unknown number gives an empty string.
QString TranscriptActions::code(int number) const
{
    return m_codes.value(number);
}

// The toggle's text must stay the last thing in the header, because setFolded() finds it by
// counting back from the header's end. The three values are filled in by one arg() call, so a
// percent sign in one of them is not taken for a placeholder.
QString TranscriptActions::foldToggleHtml(int index, bool folded) const
{
    return QStringLiteral(" <a href='%1' style='color:%2;font-weight:400;'>%3</a>")
        .arg(actionUrl(foldAction + QString::number(index)).toString(), m_colour.name(),
             toggleText(folded));
}

void TranscriptActions::setFolded(int index, bool folded)
{
    TranscriptMessage& message = (*m_messages)[index];
    if (!message.foldable)
        return;
    message.folded = folded;
    // The toggle ends the header; both of its texts are two characters, so nothing moves.
    const QTextBlock header = m_document->findBlock(message.start);
    const QString toggle = toggleText(folded);
    QTextCursor cursor(m_document);
    const int end = header.position() + header.length() - 1;
    // A header at position 100 with length 12 has its paragraph break at 111, so a toggle of two
    // characters is selected from 109 to 111.
    cursor.setPosition(end - int(toggle.size()));
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    // The selection's format is the link's.
    cursor.insertText(toggle, cursor.charFormat());
    applyFold(index);
}

// Brings the blocks after the header in line with the message's folded flag. The header itself
// stays visible, or there would be no toggle left to unfold the message with.
void TranscriptActions::applyFold(int index)
{
    const TranscriptMessage& message = m_messages->at(index);
    const QTextBlock header = m_document->findBlock(message.start);
    const int end = messageEnd(index);
    for (QTextBlock block = header.next(); block.isValid() && block.position() <= end;
         block = block.next())
        block.setVisible(!message.folded);
    // Changing a block's visibility does not lay the document out again by itself; marking the
    // range dirty does. The added 1 includes the closing paragraph break.
    m_document->markContentsDirty(header.position(), end - header.position() + 1);
}

TranscriptActions::Link TranscriptActions::link(const QUrl& url) const
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return {Link::Web};
    if (scheme != actionScheme)
        return {};
    const QString path = url.path();
    bool ok = false;
    // A number that does not parse, or that no longer fits its list, falls through to the empty
    // Link at the end. This covers a copy link clicked after clear() has emptied m_codes.
    if (path.startsWith(copyAction)) {
        const int number = path.mid(copyAction.size()).toInt(&ok);
        if (ok && number >= 0 && number < m_codes.size())
            return {Link::CopyCode, number};
    } else if (path.startsWith(foldAction)) {
        const int index = path.mid(foldAction.size()).toInt(&ok);
        if (ok && index >= 0 && index < m_messages->size())
            return {Link::Fold, index};
    } else if (path == regenerateAction) {
        return {Link::Regenerate};
    } else if (path == editAction) {
        return {Link::Edit};
    }
    return {};
}

// Forgets the records but leaves the document alone. Copy numbers start again at 0, so links from
// before must not remain in the text, where they could come to name newer code.
void TranscriptActions::clear()
{
    m_codes.clear();
    m_turnLines.clear();
}

} // namespace HalvernQtLib::QtAgent
