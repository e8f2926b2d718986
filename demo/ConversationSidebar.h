#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/ConversationInfo.h>

#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace HalvernQtLib::QtAgent {
class AgentChatPanel;
class AgentExecutor;
class ConversationListWidget;
class SqliteConversationStore;
} // namespace HalvernQtLib::QtAgent

// Where the SQLite file of the chat pages' conversations lives: "conversations.db" in the
// application's data folder.
QString defaultConversationDatabaseFile();

// The stored conversations of one chat page, at its left: the list of them and "导出 Markdown".
// It keeps the conversation of the page's executor in the store: the executor continues the
// conversation shown, each answered turn is appended, the first question (its first 30
// characters) titles a new conversation, and choosing one from the list shows it again, also
// after a restart. Conversations carry the page's key as their metadata "page", so pages that
// share a database list only their own. A new conversation is stored only once its first
// turn has an answer.
//
// The page keeps its run: it calls beginTurn() before each run, prepareRerun() before it asks
// the last question again ("重新生成") or an edited one instead ("编辑"), and answers
// switching(), which comes before another conversation (or none) is shown, by ending its run.
//
// Below the list a line tells what went wrong with the store, what was exported, or that the
// last request left the oldest messages out to fit the context window.
//
// Object names: "conversationSidebar", "conversationListWidget", "conversationExport",
// "conversationStatus".
class ConversationSidebar : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ConversationSidebar)

public:
    // Asked for the file "导出 Markdown" writes to; an empty answer exports nothing.
    using SavePathChooser =
        std::function<QString(QWidget* parent, const QString& suggestedFileName)>;

    // databaseFile: the SQLite file; empty keeps the conversations in memory only. The panel
    // and the executor are not owned; the executor is set to keep its conversation.
    ConversationSidebar(const QString& pageKey, const QString& databaseFile,
                        HalvernQtLib::QtAgent::AgentChatPanel* panel,
                        HalvernQtLib::QtAgent::AgentExecutor* executor, QWidget* parent = nullptr);
    ~ConversationSidebar() override;

    // The id of the conversation shown; empty for a new one not stored yet.
    QString currentConversationId() const;
    // This page's stored conversations, most recently updated first.
    QVector<HalvernQtLib::QtAgent::ConversationInfo> conversations() const;

    // A QFileDialog by default; tests answer without one.
    void setSavePathChooser(SavePathChooser chooser);

    // The page is about to run question.
    void beginTurn(const QString& question);
    // Drops the last question and its answer from the store, the executor and the panel, so
    // that the page can ask again; question is set to that last question. A turn that never
    // got an answer is not stored, so only the panel lets go of it. False when there is no
    // question to ask again.
    bool prepareRerun(QString* question);

    // The conversation as Markdown: the title as a heading, then every message in order.
    static QString markdownOf(const QString& title,
                              const QVector<HalvernQtLib::QtAgent::ChatMessage>& messages);

signals:
    // Another conversation, or a new one, is about to be shown: the page ends its run.
    void switching();

protected:
    bool event(QEvent* event) override;

private:
    // Opened on first use, or once the sidebar's first frame is shown.
    HalvernQtLib::QtAgent::SqliteConversationStore* store() const;
    void storeTurn();
    void open(const QString& id);
    void startNew(bool clearPanel);
    void rename(const QString& id, const QString& title);
    void remove(const QString& id);
    void exportMarkdown();
    void refreshList() const;
    void showStatus(const QString& text);

    QString m_pageKey;
    QString m_databaseFile;
    mutable std::unique_ptr<HalvernQtLib::QtAgent::SqliteConversationStore> m_store;
    QPointer<HalvernQtLib::QtAgent::AgentChatPanel> m_panel;
    QPointer<HalvernQtLib::QtAgent::AgentExecutor> m_executor;
    HalvernQtLib::QtAgent::ConversationListWidget* m_list = nullptr;
    QPushButton* m_export = nullptr;
    QLabel* m_status = nullptr;
    SavePathChooser m_chooser;
    QString m_id;
    // How many messages of the executor's conversation the store holds.
    int m_stored = 0;
    // The question of a turn run but not answered yet, which the store does not hold.
    QString m_pending;
};
