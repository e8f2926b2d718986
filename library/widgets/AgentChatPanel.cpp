#include "AgentChatPanel.h"

#include "MarkdownStream_p.h"
#include "TranscriptDocument_p.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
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
constexpr int joinedBlockLimit = MarkdownStream::JoinedBlockLimit;
// The open answer is rendered from Markdown at most this often while it streams, or sooner
// once this much text has come since, so one rendering never has a long backlog to do.
constexpr int renderIntervalMs = 50;
constexpr int renderBacklogLimit = 2000;
// Deltas change the document at once, but it is laid out and repainted once a frame, or
// sooner once a frame has gathered this much text, so no layout has a long backlog to do.
constexpr int frameIntervalMs = 16;
constexpr int frameSizeLimit = 2000;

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
    void render();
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
    // Something else was appended after the answer, so its next text starts a new block.
    bool answerInterrupted = false;
    // Renders a Markdown answer over its raw text.
    std::unique_ptr<MarkdownStream> markdownStream;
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
    provisionalBreak = -1;
    liveBlockLength = 0;
    markdownStream->begin();
}

void AgentChatPanel::Private::insertPlain(const QString& text)
{
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    if (answerInterrupted && answerMarkdown) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        markdownStream->resume(cursor.position());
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
            const int cut = MarkdownStream::lineCut(
                text, from, from + std::max(liveBlockLimit - liveBlockLength, 0));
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

void AgentChatPanel::Private::render()
{
    renderTimer.stop();
    if (!markdownStream->render(messages.at(answer).source))
        return;
    provisionalBreak = -1;
    liveBlockLength = document->lastBlock().length() - 1;
}

void AgentChatPanel::Private::settle(bool final)
{
    if (!assistantOpen)
        return;
    if (answerMarkdown) {
        renderTimer.stop();
        if (final)
            markdownStream->finish(messages.at(answer).source);
        else
            markdownStream->interrupt(messages.at(answer).source);
        provisionalBreak = -1;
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
    d->markdownStream = std::make_unique<MarkdownStream>(d->document);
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
            d->render();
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
    // The user's own question brings the end back into view.
    d->followEnd = true;
    d->appendBlock(Kind::User, tr("用户"), messageHtml(d->userColour, tr("用户"), text), text);
}

void AgentChatPanel::appendSystemMessage(const QString& text)
{
    d->settle();
    d->answerInterrupted = d->assistantOpen;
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
        if (d->messages.at(d->answer).source.size() - d->markdownStream->renderedSize() >
            renderBacklogLimit)
            d->render();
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
                d->document->removeFrom(d->messages.at(d->answer).start);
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
