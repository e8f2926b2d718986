/*
 * Shows a conversation in a text browser above an input and buttons, and passes what the user
 * wants on as signals. Each message exists twice: as rich text in one document, and as a record in
 * messages holding its source text and start position; the stream and the links work on the same
 * document and list. An answer is opened, takes deltas and is closed. Methods that append take the
 * turn links away first where they may be showing, and call showActions() at the end to bring them
 * back when idle.
 */
#include "AgentChatPanel.h"

#include "StreamedAnswer_p.h"
#include "TranscriptActions_p.h"
#include "TranscriptColours_p.h"
#include "TranscriptDocument_p.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QUrl>
#include <QVBoxLayout>
#include <QVector>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// A tool call or result in a stored transcript is one line of about this many characters.
constexpr int toolLineLimit = 80;

// One line of a text: its line breaks and runs of blanks as single spaces, cut to limit.
QString oneLine(const QString& text, int limit = toolLineLimit)
{
    const QString line = text.simplified();
    if (line.size() <= limit)
        return line;
    // The ellipsis comes on top of the limit, so a line of 100 characters becomes 80 and the
    // ellipsis. If the 80th is the first half of a surrogate pair, the cut moves back to 79 rather
    // than leave half a character.
    int cut = limit;
    if (line.at(cut - 1).isHighSurrogate())
        --cut;
    return line.left(cut) + QStringLiteral("…");
}

QString escapedHtml(const QString& value)
{
    // Escaping has to come first, or the inserted br tags would be escaped as well and show as
    // text.
    return value.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// after: HTML that ends the header, such as a link.
QString headerHtml(const QColor& colour, const QString& label, const QString& after = QString())
{
    // The label is escaped but after goes in as it is, so callers must pass finished HTML.
    return QStringLiteral("<p style='margin:10px 0 4px 0;color:%1;font-weight:600;'>%2%3</p>")
        .arg(colour.name(), escapedHtml(label), after);
}

} // namespace

// The panel's state and the steps its public methods share. It is destroyed before the child
// widgets it points to, which belong to the panel.
class AgentChatPanel::Private
{
public:
    explicit Private(AgentChatPanel* panel)
        : q(panel)
    {}

    void appendBlock(TranscriptMessage::Kind kind, const QString& label, const QString& html,
                     const QString& text);
    // A message shown literally under its label.
    void appendMessage(TranscriptMessage::Kind kind, const QColor& colour, const QString& label,
                       const QString& text);
    void openAnswer();
    void closeAnswer();
    void clear();
    // Takes message index out of the transcript: its blocks and its record.
    void removeMessage(int index);
    void send();
    void showContextMenu(const QPoint& position);
    int messageAt(int position) const;

    // The links beside the messages: "编辑" and "重新生成" only while idle.
    void showActions();
    // Appends reasoning under its own header; folded blocks start closed and always get a toggle.
    void appendReasoningBlock(const QString& text, bool folded);
    void followLink(const QUrl& url);
    void startEdit();
    void cancelEdit();
    void appendNotice(const QString& text);
    void appendStored(const ChatMessage& message);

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
    // Invalid: taken from the transcript's palette.
    QColor linkColour;
    QColor codeBackground;
    bool markdown = false;
    // Whether the transcript keeps its end in view: true while the reader is at the bottom.
    bool followEnd = true;
    // In document order with ascending start positions, which messageAt() needs for its binary
    // search. Any change to the document ahead of a message must move its start along, as
    // removeMessage() does.
    QVector<TranscriptMessage> messages;
    std::unique_ptr<TranscriptActions> links;

    // The open answer, written into the document as it streams.
    std::unique_ptr<StreamedAnswer> stream;
    // The reasoning block still being streamed into, while it is the last message; or -1.
    int reasoning = -1;

    // Set through setBusy(); while true the turn links stay away.
    bool busy = false;
    // The open answer had something else appended in its middle, so its blocks are not one
    // range of the document.
    bool answerSplit = false;
    // The input holds the last question for editing; draft is what it held before.
    bool editing = false;
    // Meaningful only while editing is true, and emptied when the edit ends.
    QString draft;
    QLabel* editHint = nullptr;
};

void AgentChatPanel::Private::appendBlock(TranscriptMessage::Kind kind, const QString& label,
                                          const QString& html, const QString& text)
{
    // The message is laid out at once, and the transcript follows its end by that layout.
    stream->endFrame();
    // characterCount() includes the final block separator, so it equals the position at which the
    // next block begins: a document holding "abc" counts 4, and the new block starts at 4. An
    // empty document already has a block to write into, at position 0.
    const int start = document->isEmpty() ? 0 : document->characterCount();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // A block of its own format: QTextEdit::append() would carry the last block's on, and a
    // label after an answer ending in a quote or a list would be indented into it.
    if (!document->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertFragment(QTextDocumentFragment::fromHtml(html, document));
    // The plain text is kept beside the HTML because copying, editing and transcriptText() read
    // the source and not the document.
    messages.append(TranscriptMessage{kind, label, text, start});
}

void AgentChatPanel::Private::appendMessage(TranscriptMessage::Kind kind, const QColor& colour,
                                            const QString& label, const QString& text)
{
    // One substitution, so a "%1" typed by the user stays literal.
    appendBlock(kind, label,
                QStringLiteral("%1<div style='white-space:pre-wrap;'>%2</div>")
                    .arg(headerHtml(colour, label), escapedHtml(text)),
                text);
}

void AgentChatPanel::Private::openAnswer()
{
    // Resolved anew for each answer, so changed colours or a changed palette are picked up when
    // the next answer opens.
    const TranscriptColours colours =
        TranscriptColours::resolve(history->palette(), linkColour, codeBackground);
    document->setMarkdownColours(colours.link, colours.codeBackground);
    // The empty source matters: appendReasoningDelta() reads it as an answer that was opened but
    // has no text yet.
    appendBlock(TranscriptMessage::Assistant, tr("智能体"),
                headerHtml(assistantColour, tr("智能体")) +
                    QStringLiteral("<div style='white-space:pre-wrap;'>"),
                QString());
    // The record must exist by now, since the stream is told its index.
    stream->begin(int(messages.size()) - 1, markdown);
}

void AgentChatPanel::Private::closeAnswer()
{
    // Taken while the answer is still open, because the copy links need it after finish().
    const int answer = stream->index();
    stream->finish();
    // Copy links are added to Markdown answers only, and not to one with another message in its
    // middle, whose blocks would be mixed with that message's.
    if (stream->isMarkdown() && !answerSplit && answer >= 0)
        links->addCopyLinks(answer);
    answerSplit = false;
}

// Empties document and records together. The open answer is dropped first, so that it does not go
// on writing into a document that is gone. An edit in progress is left alone; callers end it with
// cancelEdit() beforehand.
void AgentChatPanel::Private::clear()
{
    stream->drop();
    reasoning = -1;
    history->clear();
    messages.clear();
    links->clear();
    answerSplit = false;
    followEnd = true;
}

// Deletes one message and keeps the later start positions true. The reasoning index is not
// adjusted; appendReasoningDelta(), which calls this, sets it afresh right afterwards.
void AgentChatPanel::Private::removeMessage(int index)
{
    const int start = messages.at(index).start;
    if (index == int(messages.size()) - 1) {
        // Nothing precedes a message at 0, so there is no earlier block to keep.
        if (start == 0)
            history->clear();
        else
            document->removeFrom(start);
        messages.removeLast();
        return;
    }
    const int next = messages.at(index + 1).start;
    if (start == 0) {
        // The cursor starts at 0, so the selection runs up to the next message, which then becomes
        // the first.
        QTextCursor cursor(document);
        cursor.setPosition(next, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else {
        // Both positions are one before a message's start, on the separator that ends the block
        // ahead of it. For a message at 10 followed by one at 25 they are 9 and 24.
        document->removeAfterBlock(start - 1, next - 1);
    }
    messages.remove(index);
    // With those numbers each later start drops by 15, so the message at 25 is now found at 10.
    for (int later = index; later < int(messages.size()); ++later)
        messages[later].start -= next - start;
}

// Passes the trimmed input on and ignores a blank one. The question is not added to the transcript
// here; that takes a call to appendUserMessage().
void AgentChatPanel::Private::send()
{
    const QString text = input->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    input->clear();
    if (editing) {
        // The edit is ended before the signal goes out. A slot that calls setTranscript() reaches
        // cancelEdit(), which would otherwise put the old draft back into the input.
        editing = false;
        draft.clear();
        editHint->hide();
        emit q->editResent(text);
        return;
    }
    emit q->sendRequested(text);
}

// Brings the turn links in line with the current state. Safe to repeat, so methods call it on each
// way out after they have changed the transcript.
void AgentChatPanel::Private::showActions()
{
    if (busy || stream->isOpen())
        links->removeTurnLinks();
    else
        links->showTurnLinks();
}

void AgentChatPanel::Private::appendReasoningBlock(const QString& text, bool folded)
{
    const QString label = tr("思考");
    // The toggle link in the header names the message by index, so the index is worked out before
    // the record exists.
    const int index = int(messages.size());
    // A block that starts folded gets its toggle even when folding is not offered; without it the
    // reader could not open the text.
    const bool foldable = folded || links->offered() & FoldReasoningAction;
    const QString header = headerHtml(systemColour, label,
                                      foldable ? links->foldToggleHtml(index, folded) : QString());
    appendBlock(TranscriptMessage::Notice, label,
                header + QStringLiteral("<div style='white-space:pre-wrap;color:%1;'>%2</div>")
                             .arg(systemColour.name(), escapedHtml(text)),
                text);
    // Possible only now, as appendBlock() has just added the record.
    messages[index].foldable = foldable;
    if (folded)
        links->setFolded(index, true);
}

void AgentChatPanel::Private::followLink(const QUrl& url)
{
    const TranscriptActions::Link link = links->link(url);
    switch (link.kind) {
    case TranscriptActions::Link::Web:
        // The browser itself never follows a link, since setOpenLinks(false) leaves that to this
        // method.
        QDesktopServices::openUrl(url);
        break;
    case TranscriptActions::Link::CopyCode:
        QGuiApplication::clipboard()->setText(links->code(link.index));
        break;
    case TranscriptActions::Link::Fold:
        // The "编辑" and "重新生成" lines belong to no reasoning.
        links->removeTurnLinks();
        stream->endFrame();
        // Flips the current state, so the same link both opens and closes the block.
        links->setFolded(link.index, !messages.at(link.index).folded);
        showActions();
        break;
    case TranscriptActions::Link::Regenerate:
        // Asking for a new answer gives up the edit, and the draft returns to the input.
        cancelEdit();
        emit q->regenerateRequested();
        break;
    case TranscriptActions::Link::Edit:
        startEdit();
        break;
    case TranscriptActions::Link::None:
        break;
    }
}

void AgentChatPanel::Private::startEdit()
{
    const int lastUser = links->lastQuestion();
    // Negative when there is no question to edit.
    if (lastUser < 0)
        return;
    // On a second click the input already holds the question, and saving that would lose the real
    // draft.
    if (!editing)
        draft = input->toPlainText();
    editing = true;
    input->setPlainText(messages.at(lastUser).source);
    input->moveCursor(QTextCursor::End);
    editHint->show();
    input->setFocus(Qt::OtherFocusReason);
}

// Does nothing unless an edit is running, so callers need not check. Without that test it would
// overwrite whatever the user is typing with an empty draft.
void AgentChatPanel::Private::cancelEdit()
{
    if (!editing)
        return;
    editing = false;
    input->setPlainText(draft);
    input->moveCursor(QTextCursor::End);
    draft.clear();
    editHint->hide();
}

// A line without a label; transcriptText() then gives its text alone.
void AgentChatPanel::Private::appendNotice(const QString& text)
{
    appendBlock(TranscriptMessage::Notice, QString(),
                QStringLiteral("<p style='margin:4px 0 0 0;color:%1;'>%2</p>")
                    .arg(systemColour.name(), escapedHtml(text)),
                text);
}

// Renders one stored message according to its role. An assistant message can yield several
// records, in this order: folded reasoning, one notice per tool call, then the answer.
void AgentChatPanel::Private::appendStored(const ChatMessage& message)
{
    const QString& role = message.role;
    if (role == QLatin1String("user")) {
        appendMessage(TranscriptMessage::User, userColour, tr("用户"), message.content);
        return;
    }
    if (role == QLatin1String("tool")) {
        // The call's id stands in when the tool's name was not stored.
        const QString name = message.name.isEmpty() ? message.toolCallId : message.name;
        appendNotice(tr("工具结果 %1：%2").arg(name, oneLine(message.content)));
        return;
    }
    if (role != QLatin1String("assistant")) {
        // A role not handled above is shown like a system message, with the role itself as its
        // label.
        const QString label = role == QLatin1String("system") ? tr("系统") : role;
        appendMessage(TranscriptMessage::System, systemColour, label, message.content);
        return;
    }
    if (!message.reasoningContent.isEmpty())
        appendReasoningBlock(message.reasoningContent, true);
    for (const QJsonValue& value : message.toolCalls) {
        // Missing keys read as empty strings. A call without arguments thus leaves a blank at the
        // end of the line, which trimmed() takes off.
        const QJsonObject function = value.toObject().value(QLatin1String("function")).toObject();
        appendNotice(tr("调用工具 %1 %2")
                         .arg(function.value(QLatin1String("name")).toString(),
                              oneLine(function.value(QLatin1String("arguments")).toString()))
                         .trimmed());
    }
    // An answer made only of tool calls is shown by them.
    if (message.content.isEmpty() && !message.toolCalls.isEmpty())
        return;
    openAnswer();
    // Stored answers take the same open and close steps as streamed ones. The source is set in the
    // record directly; only plain text is also inserted here, while for Markdown the source has to
    // be in place before closeAnswer().
    messages[stream->index()].source = message.content;
    if (!stream->isMarkdown())
        stream->insert(message.content);
    closeAnswer();
}

// Finds the message covering a document position: the last one whose start is not beyond it. With
// starts 0, 12 and 30, positions 12 to 29 give index 1 and position 11 gives 0. Without messages
// the result is -1.
int AgentChatPanel::Private::messageAt(int position) const
{
    const auto after = std::upper_bound(
        messages.begin(), messages.end(), position,
        [](int value, const TranscriptMessage& message) { return value < message.start; });
    return after == messages.begin() ? -1 : int(after - messages.begin()) - 1;
}

void AgentChatPanel::Private::showContextMenu(const QPoint& position)
{
    // Streamed text still waiting is laid out first, so the click is matched against the current
    // positions.
    stream->endFrame();
    QMenu* menu = history->createStandardContextMenu(position);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    const int index = messageAt(history->cursorForPosition(position).position());
    QAction* copyMessage = menu->addAction(tr("复制此消息"));
    copyMessage->setObjectName(QStringLiteral("agentChatCopyMessage"));
    copyMessage->setEnabled(index >= 0);
    // Copied now, because the transcript may grow or be cleared while the menu is open. The entry
    // that copies everything instead reads the transcript when it is clicked.
    const QString source = index >= 0 ? messages.at(index).source : QString();
    connect(copyMessage, &QAction::triggered, menu,
            [source] { QGuiApplication::clipboard()->setText(source); });
    QAction* copyAll = menu->addAction(tr("复制全部"));
    copyAll->setObjectName(QStringLiteral("agentChatCopyAll"));
    copyAll->setEnabled(!messages.isEmpty());
    connect(copyAll, &QAction::triggered, q,
            [this] { QGuiApplication::clipboard()->setText(q->transcriptText()); });
    // Returns at once; the menu deletes itself on closing.
    menu->popup(history->viewport()->mapToGlobal(position));
}

AgentChatPanel::AgentChatPanel(QWidget* parent)
    : QWidget(parent)
    , d(std::make_unique<Private>(this))
{
    d->history = new QTextBrowser(this);
    // Must exist before the stream and the links, which are built on it and on the address of the
    // message list.
    d->document = new TranscriptDocument(d->history);
    d->history->setDocument(d->document);
    d->stream = std::make_unique<StreamedAnswer>(d->document, &d->messages);
    d->links = std::make_unique<TranscriptActions>(d->document, &d->messages);
    d->links->setColour(d->systemColour);
    d->input = new QPlainTextEdit(this);
    d->sendButton = new QPushButton(tr("发送"), this);
    d->stopButton = new QPushButton(tr("停止"), this);
    d->clearButton = new QPushButton(tr("清空"), this);

    d->history->setObjectName(QStringLiteral("agentChatHistory"));
    d->history->setAccessibleName(tr("对话记录"));
    d->history->setAccessibleDescription(
        tr("问题和回答。其中的链接可复制代码、展开或收起思考、编辑问题或重新生成回答。"));
    // Links open only when clicked, and only on the web; see the anchor filter below.
    d->history->setOpenLinks(false);
    d->history->setContextMenuPolicy(Qt::CustomContextMenu);
    d->input->setObjectName(QStringLiteral("agentChatInput"));
    d->input->setAccessibleName(tr("问题"));
    d->input->setAccessibleDescription(tr("Enter 发送，Shift+Enter 换行。"));
    d->input->setPlaceholderText(tr("请输入 Corvane 问题..."));
    d->input->setFixedHeight(82);
    // Makes Tab leave the input instead of typing a tab, which the tab order below depends on.
    d->input->setTabChangesFocus(true);
    d->editHint = new QLabel(tr("正在编辑上一个问题：发送后从这里重新回答，Esc 取消。"), this);
    d->editHint->setObjectName(QStringLiteral("agentChatEditHint"));
    d->editHint->setWordWrap(true);
    d->editHint->hide();
    d->sendButton->setObjectName(QStringLiteral("agentChatSend"));
    d->stopButton->setObjectName(QStringLiteral("agentChatStop"));
    d->stopButton->setAccessibleDescription(tr("停止正在生成的回答（Esc）"));
    // Off until setBusy(true). The event filter also reads this state to decide whether Esc stops
    // an answer.
    d->stopButton->setEnabled(false);
    d->clearButton->setObjectName(QStringLiteral("agentChatClear"));
    d->clearButton->setAccessibleDescription(tr("清空对话记录，开始新的对话"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(d->history, 1);
    layout->addWidget(d->editHint, 0);
    layout->addWidget(d->input, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(d->clearButton);
    buttons->addStretch();
    buttons->addWidget(d->stopButton);
    buttons->addWidget(d->sendButton);
    layout->addLayout(buttons);
    // Tab follows the row of buttons from left to right, as they are seen.
    setTabOrder(d->input, d->clearButton);
    setTabOrder(d->clearButton, d->stopButton);
    setTabOrder(d->stopButton, d->sendButton);

    d->input->installEventFilter(this);
    d->history->installEventFilter(this);

    connect(d->sendButton, &QPushButton::clicked, this, [this] { d->send(); });
    // Only reports the wish. The transcript changes when markAssistantStopped() or
    // finishAssistantMessage() is called.
    connect(d->stopButton, &QPushButton::clicked, this, &AgentChatPanel::stopRequested);
    connect(d->clearButton, &QPushButton::clicked, this, [this] {
        // The edited question is about to vanish, so the edit ends first. The signal comes last,
        // when its receiver finds the panel already empty.
        d->cancelEdit();
        d->clear();
        emit clearRequested();
    });
    connect(d->history, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { d->followLink(url); });
    connect(d->history, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { d->showContextMenu(position); });

    QScrollBar* scrollBar = d->history->verticalScrollBar();
    // Any movement of the bar decides anew whether to follow. At 500 of 500 the panel follows, and
    // when the range grows to 620 the handler below moves to 620; a reader who scrolled up to 480
    // stays there.
    connect(scrollBar, &QScrollBar::valueChanged, this,
            [this, scrollBar](int value) { d->followEnd = value >= scrollBar->maximum(); });
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this, scrollBar](int, int maximum) {
        if (d->followEnd)
            scrollBar->setValue(maximum);
    });

    // Mouse and wheel events arrive at the viewport and key presses at the browser, so both are
    // filtered.
    d->history->viewport()->installEventFilter(this);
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
    d->links->removeTurnLinks();
    d->stream->interrupt();
    // Once set this holds until the answer is closed or the panel cleared, however many messages
    // come in between.
    d->answerSplit = d->answerSplit || d->stream->isOpen();
    // The user's own question brings the end back into view.
    d->followEnd = true;
    d->appendMessage(TranscriptMessage::User, d->userColour, tr("用户"), text);
    d->showActions();
}

// Unlike a user message this does not scroll: a reader who has moved up keeps their place.
void AgentChatPanel::appendSystemMessage(const QString& text)
{
    d->links->removeTurnLinks();
    d->stream->interrupt();
    d->answerSplit = d->answerSplit || d->stream->isOpen();
    d->appendMessage(TranscriptMessage::System, d->systemColour, tr("系统"), text);
    d->showActions();
}

// Does nothing when an answer is already open, so it can be called ahead of the first delta to
// show the label early.
void AgentChatPanel::beginAssistantMessage()
{
    if (!d->stream->isOpen()) {
        d->links->removeTurnLinks();
        d->openAnswer();
    }
}

void AgentChatPanel::appendAssistantDelta(const QString& delta)
{
    // Comes before the empty check, so even an empty delta opens the answer.
    beginAssistantMessage();
    if (delta.isEmpty())
        return;
    d->stream->append(delta);
}

void AgentChatPanel::finishAssistantMessage()
{
    // Without an open answer there is nothing to close, for instance after markAssistantStopped()
    // has closed it.
    if (!d->stream->isOpen())
        return;
    d->closeAnswer();
    d->showActions();
}

void AgentChatPanel::appendReasoningDelta(const QString& delta)
{
    if (delta.isEmpty())
        return;
    d->links->removeTurnLinks();
    // The block is continued only while it is the last message. After anything else has been
    // appended, further reasoning starts a new block.
    if (d->reasoning >= 0 && d->reasoning == int(d->messages.size()) - 1) {
        d->stream->endFrame();
        d->messages[d->reasoning].source += delta;
        QTextCursor cursor(d->document);
        cursor.movePosition(QTextCursor::End);
        // Inserted as plain text, so markup in the reasoning stays literal.
        cursor.insertText(delta);
        // New lines of a folded block fold with it.
        if (d->messages.at(d->reasoning).folded)
            d->links->applyFold(d->reasoning);
        d->showActions();
        return;
    }
    if (d->stream->isOpen()) {
        const int index = d->stream->index();
        // Say the empty answer has index 3: it is removed, the reasoning takes index 3, and the
        // next answer delta opens a new answer at 4. An answer that already has text is closed and
        // stays above the reasoning.
        if (d->messages.at(index).source.isEmpty()) {
            // Opened ahead of its text: the answer reopens after the reasoning. Only its own
            // blocks go; a message shown while it waited stays.
            d->stream->drop();
            d->removeMessage(index);
        } else {
            d->closeAnswer();
        }
    }
    d->appendReasoningBlock(delta, false);
    d->reasoning = int(d->messages.size()) - 1;
    d->showActions();
}

void AgentChatPanel::markAssistantStopped()
{
    if (!d->stream->isOpen())
        return;
    // Closed first, so the notice follows the finished answer rather than landing inside an open
    // one.
    d->closeAnswer();
    d->appendNotice(tr("（已停止）"));
    d->showActions();
}

// Works for an open answer and also after it was closed. If the transcript holds no answer at all,
// no notice is added.
void AgentChatPanel::markAssistantTruncated()
{
    d->links->removeTurnLinks();
    if (d->stream->isOpen()) {
        d->closeAnswer();
    } else if (std::none_of(d->messages.begin(), d->messages.end(),
                            [](const TranscriptMessage& message) {
                                return message.kind == TranscriptMessage::Assistant;
                            })) {
        // The turn links were already taken away above, so this early return has to restore them
        // too.
        d->showActions();
        return;
    }
    d->appendNotice(tr("（回答达到长度上限，已截断）"));
    d->showActions();
}

void AgentChatPanel::setTranscript(const QVector<ChatMessage>& messages)
{
    // Must precede clear(), as the question being edited belongs to the old conversation; the
    // draft goes back into the input.
    d->cancelEdit();
    d->clear();
    // One edit for the whole conversation: it is laid out once, at the end.
    QTextCursor batch(d->document);
    batch.beginEditBlock();
    for (const ChatMessage& message : messages)
        d->appendStored(message);
    d->showActions();
    batch.endEditBlock();
    // The scroll bar may have moved while the document was rebuilt and switched following off, so
    // it is set again before jumping to the end.
    d->followEnd = true;
    d->history->verticalScrollBar()->setValue(d->history->verticalScrollBar()->maximum());
}

void AgentChatPanel::setBusy(bool busy)
{
    d->busy = busy;
    // Typing stays possible while busy; just sending is held back.
    d->sendButton->setEnabled(!busy);
    d->stopButton->setEnabled(busy);
    d->showActions();
}

void AgentChatPanel::setMarkdownEnabled(bool enabled)
{
    // Read when an answer opens, so one already open or shown keeps its form.
    d->markdown = enabled;
}

bool AgentChatPanel::isMarkdownEnabled() const
{
    return d->markdown;
}

void AgentChatPanel::setMessageActions(MessageActions actions)
{
    d->links->setOffered(actions);
    // Updates the turn links at once. Whether a reasoning block is foldable is settled when it is
    // appended.
    d->showActions();
}

AgentChatPanel::MessageActions AgentChatPanel::messageActions() const
{
    return d->links->offered();
}

void AgentChatPanel::setPlaceholderText(const QString& text)
{
    d->input->setPlaceholderText(text);
}

QString AgentChatPanel::placeholderText() const
{
    return d->input->placeholderText();
}

bool AgentChatPanel::isEditing() const
{
    return d->editing;
}

void AgentChatPanel::setMessageColors(const QColor& user, const QColor& assistant,
                                      const QColor& system)
{
    // Headers carry their colour in their HTML, so these apply to messages appended from now on.
    d->userColour = user;
    d->assistantColour = assistant;
    d->systemColour = system;
    d->links->setColour(system);
}

void AgentChatPanel::setMarkdownColors(const QColor& link, const QColor& codeBackground)
{
    d->linkColour = link;
    d->codeBackground = codeBackground;
}

// Joins the sources, not the rendered text: Markdown comes out as written and folded reasoning is
// included. Label and text are on separate lines, with a blank line between messages.
QString AgentChatPanel::transcriptText() const
{
    QStringList parts;
    for (const TranscriptMessage& message : qAsConst(d->messages))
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
            d->stream->endFrame();
            break;
        default:
            break;
        }
    }
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // Tested before the edit, so while an answer is running Esc stops it and leaves the edit open;
    // a further Esc, once idle, cancels the edit.
    if (key->key() == Qt::Key_Escape && d->stopButton->isEnabled()) {
        d->stopButton->click();
        return true;
    }
    if (key->key() == Qt::Key_Escape && watched == d->input && d->editing) {
        d->cancelEdit();
        return true;
    }
    if (watched == d->input && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        // Enter on the number pad carries the keypad modifier, which would otherwise make it
        // differ from plain Enter.
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (modifiers == Qt::ShiftModifier) {
            d->input->insertPlainText(QStringLiteral("\n"));
            return true;
        }
        if (modifiers == Qt::NoModifier) {
            // While busy Send is disabled, and so is Enter.
            if (d->sendButton->isEnabled())
                d->send();
            // Swallowed even when nothing was sent, so Enter does not add a line break while busy.
            // With other modifiers, such as Ctrl, the key goes on to the base class.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace HalvernQtLib::QtAgent
