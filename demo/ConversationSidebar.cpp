/*
 * Keeps one chat page's conversations in a SQLite store and lists them beside the chat. The
 * executor holds the live conversation: when it changes, the messages the store lacks are
 * appended, and opening, starting or rerunning a conversation sets the executor and the panel
 * together. Three values keep the sides in step: the id of the open conversation, the number of
 * its messages already stored, and the question asked but not yet stored. The store is opened on
 * first use, and exporting turns the executor's messages into Markdown.
 */
#include "ConversationSidebar.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ConversationListWidget.h>
#include <QtAgent/SqliteConversationStore.h>

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

namespace {

// Counted in UTF-16 units, not in visible characters.
constexpr int TitleLength = 30;
// The metadata key that records which page a conversation belongs to, so that pages sharing a
// database each list their own.
const QLatin1String PageKey("page");

// The first question's first characters, on one line, never cutting a character in two.
QString titleFrom(const QVector<ChatMessage>& messages)
{
    for (const ChatMessage& message : messages) {
        if (message.role != QLatin1String("user"))
            continue;
        // Line breaks and runs of spaces become single spaces before the length is measured.
        const QString text = message.content.simplified();
        // If the 30th unit is the first half of a surrogate pair, the title ends after 29. Empty
        // text never reaches the at() call, since its length is not below its size.
        int length = qMin(int(text.size()), TitleLength);
        if (length < text.size() && text.at(length - 1).isHighSurrogate())
            --length;
        return text.left(length);
    }
    return QString();
}

// Searches from the end; -1 means the user has said nothing yet.
int lastUserIndex(const QVector<ChatMessage>& messages)
{
    for (int i = int(messages.size()) - 1; i >= 0; --i) {
        if (messages.at(i).role == QLatin1String("user"))
            return i;
    }
    return -1;
}

// A fence longer than any run of backticks in text, so text stays inside it.
QString fenceFor(const QString& text)
{
    // Text holding a run of three backticks gets a fence of four; text without any gets the
    // minimum of three.
    int longest = 0;
    int run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char('`') ? run + 1 : 0;
        longest = qMax(longest, run);
    }
    return QString(qMax(3, longest + 1), QLatin1Char('`'));
}

// Empty lines get the mark too, or the quote would break apart at a blank line.
QString quoted(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line.prepend(QStringLiteral("> "));
    return lines.join(QLatin1Char('\n'));
}

// Gives an empty string when the user cancels, which exportMarkdown takes as a wish not to export.
QString defaultSavePath(QWidget* parent, const QString& suggestedFileName)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileDialog::getSaveFileName(parent, ConversationSidebar::tr("导出 Markdown"),
                                        QDir(folder).filePath(suggestedFileName),
                                        QStringLiteral("Markdown (*.md)"));
}

} // namespace

QString defaultConversationDatabaseFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("conversations.db"));
}

// Panel and executor may each be null; their connections are then left out and the methods that
// need them return early. The database is not opened here.
ConversationSidebar::ConversationSidebar(const QString& pageKey, const QString& databaseFile,
                                         AgentChatPanel* panel, AgentExecutor* executor,
                                         QWidget* parent)
    : QWidget(parent)
    , m_pageKey(pageKey)
    , m_panel(panel)
    , m_executor(executor)
    , m_chooser(defaultSavePath)
{
    setObjectName(QStringLiteral("conversationSidebar"));
    m_databaseFile = databaseFile;

    m_list = new ConversationListWidget(this);
    m_list->setObjectName(QStringLiteral("conversationListWidget"));
    m_export = new QPushButton(tr("导出 Markdown"), this);
    m_export->setObjectName(QStringLiteral("conversationExport"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("conversationStatus"));
    m_status->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_export, 0);
    layout->addWidget(m_status, 0);
    // Narrow: the chat beside it needs the room.
    setMinimumWidth(160);
    setMaximumWidth(200);

    connect(m_list, &ConversationListWidget::conversationChosen, this, &ConversationSidebar::open);
    // The list's own request has to empty the panel as well, unlike the panel's Clear below.
    connect(m_list, &ConversationListWidget::newRequested, this, [this] { startNew(true); });
    connect(m_list, &ConversationListWidget::renameRequested, this, &ConversationSidebar::rename);
    connect(m_list, &ConversationListWidget::removeRequested, this, &ConversationSidebar::remove);
    connect(m_export, &QPushButton::clicked, this, &ConversationSidebar::exportMarkdown);
    // Clear empties the panel and ends the run already; what follows is a new conversation.
    if (m_panel)
        connect(m_panel, &AgentChatPanel::clearRequested, this, [this] { startNew(false); });
    if (m_executor) {
        // Storing, rerunning and exporting all read the conversation back from the executor, so it
        // has to keep one.
        m_executor->setKeepsConversation(true);
        connect(m_executor, &AgentExecutor::conversationChanged, this,
                &ConversationSidebar::storeTurn);
        // Only the request leaves them out; the stored conversation keeps them.
        connect(m_executor, &AgentExecutor::contextTrimmed, this, [this](int dropped) {
            showStatus(tr("较早的 %1 条消息超出上下文窗口，这次没有发送。").arg(dropped));
        });
    }
    // Hides the label until there is something to say.
    showStatus(QString());
}

ConversationSidebar::~ConversationSidebar() = default;

// Several paints may queue several timers before the first one fires; store opens the file once
// and the later calls find it open. With this as the timer's context, nothing runs once the
// sidebar is destroyed.
bool ConversationSidebar::event(QEvent* event)
{
    const bool handled = QWidget::event(event);
    // Opening the file (and loading Qt's SQLite driver) waits until the first frame is out; the
    // list fills a frame later. Anything that needs the store before opens it at once.
    if (event->type() == QEvent::Paint && !m_store)
        QTimer::singleShot(0, this, [this] { store(); });
    return handled;
}

// Opens the database on the first call, from whichever method needs it first. Without a file name
// the conversations live in memory and are gone when the store is closed.
SqliteConversationStore* ConversationSidebar::store() const
{
    if (!m_store) {
        if (!m_databaseFile.isEmpty())
            // SQLite creates the file, not the folders above it.
            QDir().mkpath(QFileInfo(m_databaseFile).absolutePath());
        // Has to be assigned before the list is refreshed: refreshing calls conversations, which
        // calls store again, and only the pointer set here ends that recursion.
        m_store = std::make_unique<SqliteConversationStore>(
            m_databaseFile.isEmpty() ? QStringLiteral(":memory:") : m_databaseFile);
        // What the store holds is listed as soon as it is open.
        refreshList();
    }
    return m_store.get();
}

QString ConversationSidebar::currentConversationId() const
{
    return m_id;
}

// A conversation without the page key reads as an empty string and so is left out for a page whose
// key is not empty.
QVector<ConversationInfo> ConversationSidebar::conversations() const
{
    QVector<ConversationInfo> own;
    for (const ConversationInfo& info : store()->list()) {
        if (info.metadata.value(PageKey).toString() == m_pageKey)
            own.append(info);
    }
    return own;
}

// An empty chooser is allowed: the export then gets no path and writes nothing.
void ConversationSidebar::setSavePathChooser(SavePathChooser chooser)
{
    m_chooser = std::move(chooser);
}

void ConversationSidebar::beginTurn(const QString& question)
{
    // Stays set until storeTurn runs, so a question whose turn was never stored can still be asked
    // again.
    m_pending = question;
    showStatus(QString());
}

// Takes the last question back out of the conversation so the caller can ask it again. Returns
// false, with question untouched, when there is no executor, no panel or nothing to repeat;
// question itself must not be null.
bool ConversationSidebar::prepareRerun(QString* question)
{
    if (!m_executor || !m_panel)
        return false;
    QVector<ChatMessage> kept = m_executor->conversation();
    QString asked = m_pending;
    // A pending question leaves the conversation whole. Otherwise it is cut before the last user
    // message: with user, assistant, user, assistant, last is 2, so the first two messages stay
    // and the third is asked again.
    if (asked.isEmpty()) {
        const int last = lastUserIndex(kept);
        if (last < 0)
            return false;
        asked = kept.at(last).content;
        kept.resize(last);
        QString error;
        if (!m_id.isEmpty() && !store()->truncate(m_id, last, &error))
            showStatus(tr("无法保存对话：%1").arg(error));
        // Lowered along with the cut, so that the next storeTurn appends the new turn from that
        // index on.
        m_stored = qMin(m_stored, last);
    }
    m_pending.clear();
    m_executor->setConversation(kept);
    m_panel->setTranscript(kept);
    *question = asked;
    return true;
}

// Runs only through the executor's signal, which is connected only when there is an executor, so
// the pointer needs no check here.
void ConversationSidebar::storeTurn()
{
    const QVector<ChatMessage> conversation = m_executor->conversation();
    m_pending.clear();
    QString error;
    // A conversation gets its row with its first turn, so starting a new one and leaving it unused
    // stores nothing. Without the page key in its metadata, the list would filter it out.
    if (m_id.isEmpty()) {
        m_id = store()->create(titleFrom(conversation), &error);
        if (m_id.isEmpty() ||
            !store()->setMetadata(m_id, QJsonObject{{PageKey, m_pageKey}}, &error)) {
            showStatus(tr("无法保存对话：%1").arg(error));
            return;
        }
        m_stored = 0;
    }
    // Appends just the tail: with 2 messages stored and 4 in the conversation, those at index 2
    // and 3 are written. A failed append leaves m_stored as it was, so the next turn tries the
    // same tail again.
    if (conversation.size() > m_stored &&
        !store()->append(m_id, conversation.mid(m_stored), &error)) {
        showStatus(tr("无法保存对话：%1").arg(error));
        return;
    }
    m_stored = int(conversation.size());
    refreshList();
}

void ConversationSidebar::open(const QString& id)
{
    if (id.isEmpty() || id == m_id || !m_executor || !m_panel)
        return;
    // Read and checked before anything changes, so a failure leaves the current conversation in
    // place and the list's selection goes back to it.
    const QVector<ChatMessage> messages = store()->messages(id);
    const QString error = store()->lastError();
    if (!error.isEmpty()) {
        showStatus(tr("无法打开对话：%1").arg(error));
        m_list->setCurrentConversation(m_id);
        return;
    }
    // Emitted while m_id still names the old conversation, so directly connected listeners can end
    // a run before the executor and panel get other messages.
    emit switching();
    m_id = id;
    // All of these came from the store, so none of them may be appended again.
    m_stored = int(messages.size());
    m_pending.clear();
    m_executor->setConversation(messages);
    m_panel->setTranscript(messages);
    showStatus(QString());
}

// Only resets the state here; storeTurn creates the database entry later. With clearPanel false,
// the panel is already empty and its run ended, so neither is repeated.
void ConversationSidebar::startNew(bool clearPanel)
{
    if (clearPanel)
        emit switching();
    m_id.clear();
    m_stored = 0;
    m_pending.clear();
    if (m_executor)
        m_executor->setConversation({});
    if (clearPanel && m_panel)
        m_panel->setTranscript({});
    m_list->setCurrentConversation(QString());
    showStatus(QString());
}

void ConversationSidebar::rename(const QString& id, const QString& title)
{
    QString error;
    if (!store()->rename(id, title, &error))
        showStatus(tr("无法重命名对话：%1").arg(error));
    // Also done after a failure, so the list shows the title the store really holds.
    refreshList();
}

void ConversationSidebar::remove(const QString& id)
{
    QString error;
    if (!store()->remove(id, &error)) {
        showStatus(tr("无法删除对话：%1").arg(error));
        return;
    }
    // Comes before the refresh, so that the list is not asked to select the id just removed.
    if (id == m_id)
        startNew(true);
    refreshList();
}

void ConversationSidebar::exportMarkdown()
{
    // Taken from the executor and not from the store, so messages that could not be saved are
    // still exported.
    const QVector<ChatMessage> messages =
        m_executor ? m_executor->conversation() : QVector<ChatMessage>();
    if (messages.isEmpty()) {
        showStatus(tr("当前对话还没有可导出的内容。"));
        return;
    }
    QString title;
    // Looks the title up in the store, so a renamed conversation exports under its new name. One
    // not stored yet falls back to its first question.
    for (const ConversationInfo& info : conversations()) {
        if (info.id == m_id)
            title = info.title;
    }
    if (title.trimmed().isEmpty())
        title = titleFrom(messages);
    // The title is the user's text: nothing of it may turn the name into a path.
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1f]"));
    // "a/b: c?" becomes "a_b_ c_". A name left empty, or one starting with a dot, gets a word in
    // front, so ".env" is saved as "对话.env.md" and not as a hidden file.
    QString fileName = title;
    fileName.replace(unsafe, QStringLiteral("_"));
    fileName = fileName.trimmed();
    if (fileName.isEmpty() || fileName.startsWith(QLatin1Char('.')))
        fileName.prepend(tr("对话"));
    const QString path = m_chooser ? m_chooser(this, fileName + QStringLiteral(".md")) : QString();
    if (path.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
    // export leaves an existing file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(markdownOf(title, messages).toUtf8()) < 0 ||
        !file.commit()) {
        showStatus(tr("无法导出到 %1：%2").arg(QDir::toNativeSeparators(path), file.errorString()));
        return;
    }
    showStatus(tr("已导出到 %1").arg(QDir::toNativeSeparators(path)));
}

// Each part becomes a Markdown block of its own, as the parts are joined by blank lines. The title
// is put on one line, because a line break would end the heading.
QString ConversationSidebar::markdownOf(const QString& title, const QVector<ChatMessage>& messages)
{
    QStringList parts;
    parts << QStringLiteral("# ") + (title.trimmed().isEmpty() ? tr("对话") : title.simplified());
    for (const ChatMessage& message : messages) {
        if (message.role == QLatin1String("user")) {
            parts << tr("**用户**") << message.content;
        } else if (message.role == QLatin1String("assistant")) {
            if (!message.reasoningContent.isEmpty())
                parts << quoted(tr("思考：") + message.reasoningContent);
            for (const QJsonValue& call : message.toolCalls) {
                const QJsonObject function =
                    call.toObject().value(QLatin1String("function")).toObject();
                // The arguments are a string inside the call's "function" object and are written
                // as they stand, without being parsed. Missing fields come out empty.
                const QString arguments = function.value(QLatin1String("arguments")).toString();
                const QString fence = fenceFor(arguments);
                parts
                    << tr("调用工具 `%1`：").arg(function.value(QLatin1String("name")).toString()) +
                           QLatin1Char('\n') + fence + QStringLiteral("json\n") + arguments +
                           QLatin1Char('\n') + fence;
            }
            // An assistant message that only calls tools has no content and gets no heading of its
            // own.
            if (!message.content.isEmpty())
                parts << tr("**智能体**") << message.content;
        } else if (message.role == QLatin1String("tool")) {
            const QString fence = fenceFor(message.content);
            parts << tr("工具结果 `%1`：").arg(message.name) + QLatin1Char('\n') + fence +
                         QLatin1Char('\n') + message.content + QLatin1Char('\n') + fence;
        } else {
            // Other roles, such as "system", appear under their raw name, so no message is
            // dropped.
            parts << QStringLiteral("**%1**").arg(message.role) << message.content;
        }
    }
    return parts.join(QStringLiteral("\n\n")) + QLatin1Char('\n');
}

// The selection is set after the entries, as the current id has to be in the list to be selected.
void ConversationSidebar::refreshList() const
{
    m_list->setConversations(conversations());
    m_list->setCurrentConversation(m_id);
}

void ConversationSidebar::showStatus(const QString& text)
{
    m_status->setText(text);
    // An empty label is hidden so that it takes no room in the narrow column.
    m_status->setVisible(!text.isEmpty());
}
