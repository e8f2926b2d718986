#include "AgentChatPanel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHash>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringView>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVector>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// Qt lays out a whole paragraph again on every insertion into it, so a long streamed line
// would cost more with every delta. While it streams, its text goes into a live block of at
// most liveBlockLimit characters; a full live block is joined to the one before it as long as
// that stays within joinedBlockLimit, so no insertion or join lays out more than that. Only a
// line longer than joinedBlockLimit stays split, at those joins.
constexpr int liveBlockLimit = 400;
constexpr int joinedBlockLimit = 4000;
// Markdown is rendered piece by piece; a piece that grows past livePieceLimit without a safe
// place to end it is cut provisionally, and the cut pieces are rendered again as one once
// complete, unless together they exceed joinedBlockLimit.
constexpr int livePieceLimit = 1000;
// The open answer is rendered from Markdown at most this often while it streams, or sooner
// once this much text has come since, so one rendering never has a long backlog to do.
constexpr int renderIntervalMs = 50;
constexpr int renderBacklogLimit = 2000;
// Deltas change the document at once, but it is laid out and repainted once a frame, or
// sooner once a frame has gathered this much text, so no layout has a long backlog to do.
constexpr int frameIntervalMs = 16;
constexpr int frameSizeLimit = 2000;
// Longest answer whose reference links are resolved by rendering it again when finished.
constexpr int linkRenderLimit = 4000;

const QTextDocument::MarkdownFeatures markdownFeatures = QTextDocument::MarkdownFeatures(
    QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML);

// Model text decides what the transcript refers to, so nothing it names is loaded: no
// files, no application resources, no network, not even inline data.
class TranscriptDocument : public QTextDocument
{
public:
    explicit TranscriptDocument(QObject* parent = nullptr)
        : QTextDocument(parent)
    {
        setUndoRedoEnabled(false);
#if QT_VERSION >= QT_VERSION_CHECK(6, 1, 0)
        // Otherwise an application-wide default provider would be asked.
        setResourceProvider([](const QUrl&) { return QVariant(); });
#endif
    }

protected:
    QVariant loadResource(int, const QUrl&) override
    {
        return QVariant();
    }
};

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
            const QString text = alt.isEmpty() ? AgentChatPanel::tr("[图片]")
                                               : AgentChatPanel::tr("[图片：%1]").arg(alt);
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

// Removes from the paragraph break that ends a block. Qt gives an empty block joined that way
// the format of the block after it; the empty block (the last line of a code block, say)
// keeps its own.
void removeAfterBlock(QTextDocument* document, int from, int to)
{
    const QTextBlock block = document->findBlock(from);
    const bool empty = block.length() == 1;
    const QTextBlockFormat blockFormat = block.blockFormat();
    const QTextCharFormat charFormat = block.charFormat();
    QTextCursor cursor(document);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (empty) {
        cursor.setBlockFormat(blockFormat);
        cursor.setBlockCharFormat(charFormat);
    }
}

QString escapedHtml(const QString& value)
{
    return value.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QString headerHtml(const QColor& colour, const QString& label)
{
    return QStringLiteral("<p style='margin:10px 0 4px 0;color:%1;font-weight:600;'>%2</p>")
        .arg(colour.name(), escapedHtml(label));
}

QString messageHtml(const QColor& colour, const QString& label, const QString& text)
{
    // One substitution, so a "%1" typed by the user stays literal.
    return QStringLiteral("%1<div style='white-space:pre-wrap;'>%2</div>")
        .arg(headerHtml(colour, label), escapedHtml(text));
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

// Where to cut a long line: after the last space before the limit, or at the limit, never
// inside a surrogate pair.
int cutWithin(const QString& text, int from, int limit)
{
    for (int i = limit; i > from + (limit - from) / 2; --i) {
        if (text.at(i - 1).isSpace())
            return i;
    }
    if (limit > from && text.at(limit - 1).isHighSurrogate())
        return limit - 1;
    return limit;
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
    return cutWithin(text, from, limit);
}

enum class Kind
{
    User,
    System,
    Assistant,
    Notice
};

struct Message
{
    Kind kind;
    QString label;
    QString source;
    int start; // document position of its first block
};

} // namespace

class AgentChatPanel::Private
{
public:
    explicit Private(AgentChatPanel* panel)
        : q(panel)
    {}

    void appendBlock(Kind kind, const QString& label, const QString& html, const QString& text);
    void openAnswer();
    void insertPlain(const QString& text);
    void joinProvisionalBreak();
    void removeFrom(int position);
    int appendMarkdown(const QString& source, const LinkDefinitions* definitions = nullptr);
    int appendPieces(const MarkdownScan& scan, int from, int to,
                     const LinkDefinitions* definitions = nullptr);
    void renderWithLinkDefinitions();
    void render(bool settle);
    void beginFrame();
    void endFrame();
    // final: the answer is complete, so it gets its last rendering.
    void settle(bool final = false);
    void closeAnswer();
    void clear();
    void send();
    void showContextMenu(const QPoint& position);
    int messageAt(int position) const;

    AgentChatPanel* q;
    QTextBrowser* history = nullptr;
    TranscriptDocument* document = nullptr;
    QPlainTextEdit* input = nullptr;
    QPushButton* sendButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* clearButton = nullptr;
    QColor userColour = QColor(QStringLiteral("#1d4ed8"));
    QColor assistantColour = QColor(QStringLiteral("#059669"));
    QColor systemColour = QColor(QStringLiteral("#64748b"));
    bool markdown = false;
    // Whether the transcript keeps its end in view: true while the reader is at the bottom.
    bool followEnd = true;
    QVector<Message> messages;

    // The open answer. Its source is in messages[answer]; its display runs from the body
    // block to the end of the document.
    bool assistantOpen = false;
    bool answerMarkdown = false;
    int answer = -1;
    // The paragraph break (document position) before the live block when that block
    // continues a streamed line, or -1; and the length of the live block.
    int provisionalBreak = -1;
    int liveBlockLength = 0;
    // Markdown: the piece still being rendered again, and the group of provisionally cut
    // pieces it belongs to, as source offsets and document positions.
    int pieceSource = 0;
    int pieceStart = 0;
    int groupSource = 0;
    int groupStart = 0;
    bool groupCut = false;
    // Source length at the last rendering.
    int renderedSize = 0;
    // Something else was appended after the answer, so its next text starts a new block;
    // answerSplit stays set for the rest of the answer.
    bool answerInterrupted = false;
    bool answerSplit = false;
    // Document position of the answer's first block after its header.
    int bodyStart = 0;
    QTimer renderTimer;
    // Holds an edit block open over the deltas of one frame: the text is in the document, its
    // layout and repaint wait for the end of the frame.
    QTextCursor frame;
    QTimer frameTimer;
    int frameSize = 0;
    // The reasoning block still being streamed into, while it is the last message; or -1.
    int reasoning = -1;
};

void AgentChatPanel::Private::beginFrame()
{
    if (!frame.isNull())
        return;
    frame = QTextCursor(document);
    frame.beginEditBlock();
    frameSize = 0;
    frameTimer.start();
}

void AgentChatPanel::Private::endFrame()
{
    if (frame.isNull())
        return;
    frameTimer.stop();
    frame.endEditBlock();
    frame = QTextCursor();
}

void AgentChatPanel::Private::appendBlock(Kind kind, const QString& label, const QString& html,
                                          const QString& text)
{
    // QTextEdit::append scrolls by the laid-out document.
    endFrame();
    const int start = document->isEmpty() ? 0 : document->characterCount();
    history->append(html);
    messages.append(Message{kind, label, text, start});
}

void AgentChatPanel::Private::openAnswer()
{
    answerMarkdown = markdown;
    appendBlock(Kind::Assistant, tr("智能体"),
                headerHtml(assistantColour, tr("智能体")) +
                    QStringLiteral("<div style='white-space:pre-wrap;'>"),
                QString());
    answer = int(messages.size()) - 1;
    assistantOpen = true;
    answerInterrupted = false;
    answerSplit = false;
    provisionalBreak = -1;
    liveBlockLength = 0;
    pieceSource = groupSource = renderedSize = 0;
    pieceStart = groupStart = bodyStart = document->lastBlock().position();
    groupCut = false;
}

void AgentChatPanel::Private::insertPlain(const QString& text)
{
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    if (answerInterrupted && answerMarkdown) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        pieceStart = groupStart = cursor.position();
        liveBlockLength = 0;
    }
    answerInterrupted = false;
    // Raw Markdown waiting for its rendering must not join a link or code span before it.
    const QTextCharFormat format = answerMarkdown ? QTextCharFormat() : cursor.charFormat();
    int from = 0;
    while (from < text.size()) {
        const int lineFeed = int(text.indexOf(QLatin1Char('\n'), from));
        const int lineEnd = lineFeed < 0 ? int(text.size()) : lineFeed;
        while (liveBlockLength + (lineEnd - from) > liveBlockLimit) {
            const int cut =
                cutWithin(text, from, from + std::max(liveBlockLimit - liveBlockLength, 0));
            cursor.insertText(text.mid(from, cut - from), format);
            joinProvisionalBreak();
            provisionalBreak = cursor.position();
            cursor.insertBlock();
            liveBlockLength = 0;
            from = cut;
        }
        cursor.insertText(text.mid(from, lineEnd - from), format);
        liveBlockLength += lineEnd - from;
        if (lineFeed >= 0) {
            joinProvisionalBreak();
            cursor.insertText(QStringLiteral("\n"), format);
            liveBlockLength = 0;
        }
        from = lineEnd + 1;
    }
}

void AgentChatPanel::Private::joinProvisionalBreak()
{
    if (provisionalBreak < 0)
        return;
    const QTextBlock live = document->lastBlock();
    const QTextBlock before = live.previous();
    if (before.length() + live.length() - 1 <= joinedBlockLimit) {
        QTextCursor cursor(document);
        cursor.setPosition(provisionalBreak);
        cursor.deleteChar();
    }
    provisionalBreak = -1;
}

void AgentChatPanel::Private::removeFrom(int position)
{
    // From the end of the block before: what follows gets fresh blocks with formats of its own.
    removeAfterBlock(document, position - 1, document->characterCount() - 1);
}

int AgentChatPanel::Private::appendMarkdown(const QString& source,
                                            const LinkDefinitions* definitions)
{
    // A guard paragraph takes the place of the block the fragment is inserted into, so the
    // first real block keeps its own format (a heading, a list item, a table) and the guard
    // is removed again with the paragraph break before it.
    TranscriptDocument rendered;
    const QString suffix = definitions ? definitionsFor(source, *definitions) : QString();
    rendered.setMarkdown(QStringLiteral("x\n\n") + source + suffix, markdownFeatures);
    replaceImages(&rendered);
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    const int start = cursor.position();
    cursor.insertFragment(QTextDocumentFragment(&rendered));
    removeAfterBlock(document, start - 1, start + 1);
    return start;
}

int AgentChatPanel::Private::appendPieces(const MarkdownScan& scan, int from, int to,
                                          const LinkDefinitions* definitions)
{
    // Complete text, rendered in pieces no longer than a paragraph may be laid out in one go.
    const QString& source = messages.at(answer).source;
    int first = -1;
    while (to - from > joinedBlockLimit) {
        const int cut = cutPoint(source, scan, from, from + joinedBlockLimit);
        if (cut < 0)
            break;
        const int start = appendMarkdown(source.mid(from, cut - from), definitions);
        first = first < 0 ? start : first;
        from = cut;
    }
    const int start = appendMarkdown(source.mid(from, to - from), definitions);
    return first < 0 ? start : first;
}

void AgentChatPanel::Private::renderWithLinkDefinitions()
{
    // A reference link resolves only within its piece, and its definition usually comes at
    // the end. An answer that has definitions is rendered again once, whole, with them
    // given to the pieces that mention their labels; a long one is not, since that costs
    // about 2 us a character in one go.
    const QString& source = messages.at(answer).source;
    if (source.size() > linkRenderLimit || !source.contains(QLatin1String("]:")))
        return;
    const MarkdownScan scan = scanMarkdown(source, 0);
    const LinkDefinitions definitions = linkDefinitions(source, scan);
    if (definitions.isEmpty())
        return;
    QTextCursor edit(document);
    edit.beginEditBlock();
    removeFrom(bodyStart);
    QVector<int> ends = scan.boundaries;
    ends.append(int(source.size()));
    int from = 0;
    for (const int end : ends) {
        // Inside an unclosed fence the definitions would be code.
        appendPieces(scan, from, end, scan.insideFence(end) ? nullptr : &definitions);
        from = end;
    }
    edit.endEditBlock();
}

void AgentChatPanel::Private::render(bool settleAll)
{
    renderTimer.stop();
    const QString& source = messages.at(answer).source;
    renderedSize = int(source.size());
    if (pieceSource >= source.size())
        return;

    QTextCursor edit(document);
    edit.beginEditBlock();
    const MarkdownScan scan = scanMarkdown(source, groupCut ? groupSource : pieceSource);
    const QVector<int>& ends = scan.boundaries;
    // A provisionally cut group is rendered again as one once it is complete.
    if (groupCut && (settleAll || !ends.isEmpty())) {
        removeFrom(groupStart);
        pieceSource = groupSource;
        groupCut = false;
    } else {
        removeFrom(pieceStart);
    }
    for (const int end : ends) {
        if (end <= pieceSource)
            continue;
        pieceStart = appendPieces(scan, pieceSource, end);
        pieceSource = end;
    }
    if (settleAll) {
        pieceStart = appendPieces(scan, pieceSource, int(source.size()));
        pieceSource = int(source.size());
    } else {
        // The rest stays live. A long rest is cut provisionally into a group of pieces, so
        // each rendering redoes only the last of them.
        while (source.size() - pieceSource > livePieceLimit) {
            const int cut = cutPoint(source, scan, pieceSource, pieceSource + livePieceLimit);
            if (cut < 0)
                break;
            if (groupCut && cut - groupSource > joinedBlockLimit) {
                // The group is as long as it may get: rendered as one, it stays.
                removeFrom(groupStart);
                appendMarkdown(source.mid(groupSource, pieceSource - groupSource));
                groupCut = false;
            }
            const int start = appendMarkdown(source.mid(pieceSource, cut - pieceSource));
            if (!groupCut) {
                groupCut = true;
                groupStart = start;
                groupSource = pieceSource;
            }
            pieceSource = cut;
        }
        pieceStart = appendMarkdown(source.mid(pieceSource));
    }
    edit.endEditBlock();
    provisionalBreak = -1;
    liveBlockLength = document->lastBlock().length() - 1;
}

void AgentChatPanel::Private::settle(bool final)
{
    if (!assistantOpen)
        return;
    if (answerMarkdown) {
        render(true);
        if (!answerSplit && final)
            renderWithLinkDefinitions();
        pieceSource = groupSource = int(messages.at(answer).source.size());
    } else {
        joinProvisionalBreak();
    }
    liveBlockLength = document->lastBlock().length() - 1;
    endFrame();
}

void AgentChatPanel::Private::closeAnswer()
{
    settle(true);
    assistantOpen = false;
    answer = -1;
}

void AgentChatPanel::Private::clear()
{
    endFrame();
    renderTimer.stop();
    reasoning = -1;
    history->clear();
    messages.clear();
    assistantOpen = false;
    answer = -1;
    provisionalBreak = -1;
    followEnd = true;
}

void AgentChatPanel::Private::send()
{
    const QString text = input->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    input->clear();
    emit q->sendRequested(text);
}

int AgentChatPanel::Private::messageAt(int position) const
{
    const auto after =
        std::upper_bound(messages.begin(), messages.end(), position,
                         [](int value, const Message& message) { return value < message.start; });
    return after == messages.begin() ? -1 : int(after - messages.begin()) - 1;
}

void AgentChatPanel::Private::showContextMenu(const QPoint& position)
{
    endFrame();
    QMenu* menu = history->createStandardContextMenu(position);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    const int index = messageAt(history->cursorForPosition(position).position());
    QAction* copyMessage = menu->addAction(tr("复制此消息"));
    copyMessage->setObjectName(QStringLiteral("agentChatCopyMessage"));
    copyMessage->setEnabled(index >= 0);
    const QString source = index >= 0 ? messages.at(index).source : QString();
    connect(copyMessage, &QAction::triggered, menu,
            [source] { QGuiApplication::clipboard()->setText(source); });
    QAction* copyAll = menu->addAction(tr("复制全部"));
    copyAll->setObjectName(QStringLiteral("agentChatCopyAll"));
    copyAll->setEnabled(!messages.isEmpty());
    connect(copyAll, &QAction::triggered, q,
            [this] { QGuiApplication::clipboard()->setText(q->transcriptText()); });
    menu->popup(history->viewport()->mapToGlobal(position));
}

AgentChatPanel::AgentChatPanel(QWidget* parent)
    : QWidget(parent)
    , d(std::make_unique<Private>(this))
{
    d->history = new QTextBrowser(this);
    d->document = new TranscriptDocument(d->history);
    d->history->setDocument(d->document);
    d->input = new QPlainTextEdit(this);
    d->sendButton = new QPushButton(tr("发送"), this);
    d->stopButton = new QPushButton(tr("停止"), this);
    d->clearButton = new QPushButton(tr("清空"), this);

    d->history->setObjectName(QStringLiteral("agentChatHistory"));
    // Links open only when clicked, and only on the web; see the anchor filter below.
    d->history->setOpenLinks(false);
    d->history->setContextMenuPolicy(Qt::CustomContextMenu);
    d->input->setObjectName(QStringLiteral("agentChatInput"));
    d->input->setPlaceholderText(tr("请输入 Corvane 问题..."));
    d->input->setFixedHeight(82);
    d->input->setTabChangesFocus(true);
    d->sendButton->setObjectName(QStringLiteral("agentChatSend"));
    d->stopButton->setObjectName(QStringLiteral("agentChatStop"));
    d->stopButton->setEnabled(false);
    d->clearButton->setObjectName(QStringLiteral("agentChatClear"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(d->history, 1);
    layout->addWidget(d->input, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(d->clearButton);
    buttons->addStretch();
    buttons->addWidget(d->stopButton);
    buttons->addWidget(d->sendButton);
    layout->addLayout(buttons);

    d->input->installEventFilter(this);
    d->history->installEventFilter(this);

    connect(d->sendButton, &QPushButton::clicked, this, [this] { d->send(); });
    connect(d->stopButton, &QPushButton::clicked, this, &AgentChatPanel::stopRequested);
    connect(d->clearButton, &QPushButton::clicked, this, [this] {
        d->clear();
        emit clearRequested();
    });
    connect(d->history, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
            QDesktopServices::openUrl(url);
    });
    connect(d->history, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { d->showContextMenu(position); });

    QScrollBar* scrollBar = d->history->verticalScrollBar();
    connect(scrollBar, &QScrollBar::valueChanged, this,
            [this, scrollBar](int value) { d->followEnd = value >= scrollBar->maximum(); });
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this, scrollBar](int, int maximum) {
        if (d->followEnd)
            scrollBar->setValue(maximum);
    });

    d->frameTimer.setSingleShot(true);
    d->frameTimer.setInterval(frameIntervalMs);
    connect(&d->frameTimer, &QTimer::timeout, this, [this] { d->endFrame(); });
    d->history->viewport()->installEventFilter(this);

    d->renderTimer.setSingleShot(true);
    d->renderTimer.setInterval(renderIntervalMs);
    connect(&d->renderTimer, &QTimer::timeout, this, [this] {
        if (d->assistantOpen && d->answerMarkdown)
            d->render(false);
    });
}

AgentChatPanel::~AgentChatPanel()
{
    // The children outlive the private state, so nothing they emit on their way out may
    // reach it. (Their events reach only QObject's filter by then.)
    const QList<QObject*> senders = {d->history, d->history->verticalScrollBar(), d->sendButton,
                                     d->stopButton, d->clearButton};
    for (QObject* sender : senders)
        sender->disconnect(this);
}

void AgentChatPanel::appendUserMessage(const QString& text)
{
    d->settle();
    d->answerInterrupted = d->assistantOpen;
    d->answerSplit = d->answerSplit || d->assistantOpen;
    // The user's own question brings the end back into view.
    d->followEnd = true;
    d->appendBlock(Kind::User, tr("用户"), messageHtml(d->userColour, tr("用户"), text), text);
}

void AgentChatPanel::appendSystemMessage(const QString& text)
{
    d->settle();
    d->answerInterrupted = d->assistantOpen;
    d->answerSplit = d->answerSplit || d->assistantOpen;
    d->appendBlock(Kind::System, tr("系统"), messageHtml(d->systemColour, tr("系统"), text), text);
}

void AgentChatPanel::beginAssistantMessage()
{
    if (!d->assistantOpen)
        d->openAnswer();
}

void AgentChatPanel::appendAssistantDelta(const QString& delta)
{
    beginAssistantMessage();
    if (delta.isEmpty())
        return;
    d->messages[d->answer].source += delta;
    d->beginFrame();
    d->insertPlain(delta);
    if (d->answerMarkdown) {
        if (d->messages.at(d->answer).source.size() - d->renderedSize > renderBacklogLimit)
            d->render(false);
        else if (!d->renderTimer.isActive())
            d->renderTimer.start();
    }
    d->frameSize += int(delta.size());
    if (d->frameSize > frameSizeLimit)
        d->endFrame();
}

void AgentChatPanel::finishAssistantMessage()
{
    d->closeAnswer();
}

void AgentChatPanel::appendReasoningDelta(const QString& delta)
{
    if (delta.isEmpty())
        return;
    if (d->reasoning >= 0 && d->reasoning == int(d->messages.size()) - 1) {
        d->endFrame();
        d->messages[d->reasoning].source += delta;
        QTextCursor cursor(d->document);
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(delta);
        return;
    }
    if (d->assistantOpen) {
        if (d->messages.at(d->answer).source.isEmpty()) {
            // Opened ahead of its text: the answer reopens after the reasoning.
            d->endFrame();
            if (d->messages.at(d->answer).start == 0)
                d->history->clear();
            else
                d->removeFrom(d->messages.at(d->answer).start);
            d->messages.removeLast();
            d->assistantOpen = false;
            d->answer = -1;
        } else {
            d->closeAnswer();
        }
    }
    const QString label = tr("思考");
    d->appendBlock(Kind::Notice, label,
                   headerHtml(d->systemColour, label) +
                       QStringLiteral("<div style='white-space:pre-wrap;color:%1;'>%2</div>")
                           .arg(d->systemColour.name(), escapedHtml(delta)),
                   delta);
    d->reasoning = int(d->messages.size()) - 1;
}

void AgentChatPanel::markAssistantStopped()
{
    if (!d->assistantOpen)
        return;
    d->closeAnswer();
    const QString text = tr("（已停止）");
    d->appendBlock(Kind::Notice, QString(),
                   QStringLiteral("<p style='margin:4px 0 0 0;color:%1;'>%2</p>")
                       .arg(d->systemColour.name(), escapedHtml(text)),
                   text);
}

void AgentChatPanel::setBusy(bool busy)
{
    d->sendButton->setEnabled(!busy);
    d->stopButton->setEnabled(busy);
}

void AgentChatPanel::setMarkdownEnabled(bool enabled)
{
    d->markdown = enabled;
}

bool AgentChatPanel::isMarkdownEnabled() const
{
    return d->markdown;
}

void AgentChatPanel::setMessageColors(const QColor& user, const QColor& assistant,
                                      const QColor& system)
{
    d->userColour = user;
    d->assistantColour = assistant;
    d->systemColour = system;
}

QString AgentChatPanel::transcriptText() const
{
    QStringList parts;
    for (const Message& message : qAsConst(d->messages))
        parts << (message.label.isEmpty() ? message.source
                                          : message.label + QLatin1Char('\n') + message.source);
    return parts.join(QStringLiteral("\n\n"));
}

bool AgentChatPanel::eventFilter(QObject* watched, QEvent* event)
{
    // Whatever the reader does with the transcript sees it laid out.
    if (watched == d->history || watched == d->history->viewport()) {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            d->endFrame();
            break;
        default:
            break;
        }
    }
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && d->stopButton->isEnabled()) {
        d->stopButton->click();
        return true;
    }
    if (watched == d->input && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (modifiers == Qt::ShiftModifier) {
            d->input->insertPlainText(QStringLiteral("\n"));
            return true;
        }
        if (modifiers == Qt::NoModifier) {
            // While busy Send is disabled, and so is Enter.
            if (d->sendButton->isEnabled())
                d->send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace HalvernQtLib::QtAgent
