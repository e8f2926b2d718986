#pragma once

#include <QtAgent/ConversationInfo.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QWidget>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// The list of stored conversations beside a chat: a search field, a "新建对话" button and the
/// conversations, most recently updated first.
///
/// The widget holds no store of its own. It shows what setConversations() gives it and tells
/// its owner what the user asks for through signals; the owner changes its store and calls
/// setConversations() again. A conversation is renamed in place (F2, or "重命名" in the context
/// menu: the title becomes editable, Enter keeps it, Escape drops it) and removed with "删除"
/// (the Delete key or the context menu) once the user has confirmed it.
///
/// \code
/// auto* list = new ConversationListWidget(this);
/// list->setConversations(m_store->list());
/// connect(list, &ConversationListWidget::conversationChosen, this, &ChatPage::open);
/// connect(list, &ConversationListWidget::renameRequested, this,
///         [this, list](const QString& id, const QString& title) {
///             m_store->rename(id, title);
///             list->setConversations(m_store->list());
///         });
/// \endcode
class QTAGENT_WIDGETS_EXPORT ConversationListWidget : public QWidget
{
    Q_OBJECT

public:
    /// An empty list.
    explicit ConversationListWidget(QWidget* parent = nullptr);
    /// Destroys the widget.
    ~ConversationListWidget() override;

    /// Shows \a conversations, most recently updated first, whatever their order; the current
    /// conversation stays current when it is still among them, and the search still applies.
    /// Emits nothing.
    void setConversations(const QVector<ConversationInfo>& conversations);
    /// The conversations shown, in the order shown (hidden by the search included).
    QVector<ConversationInfo> conversations() const;

    /// The id of the current conversation, or an empty text when there is none.
    QString currentConversationId() const;
    /// Makes conversation \a id current (none for an unknown id) without emitting
    /// conversationChosen(), for an owner that opened it by other means.
    void setCurrentConversation(const QString& id);

    /// The text of the search field; only conversations whose title contains it, ignoring
    /// case, are visible.
    QString searchText() const;
    /// Sets the text of the search field and filters the list by it.
    void setSearchText(const QString& text);

public slots:
    /// Makes the title of the current conversation editable, as F2 does; nothing without a
    /// current conversation.
    void renameCurrent();
    /// Asks whether to remove the current conversation, as the Delete key does, and emits
    /// removeRequested() when the user agrees; nothing without a current conversation.
    void removeCurrent();

signals:
    /// The user clicked "新建对话".
    void newRequested();
    /// The user gave conversation \a id the title \a title (trimmed, not empty, and not the
    /// title it had). The list shows the new title at once.
    void renameRequested(const QString& id, const QString& title);
    /// The user confirmed the removal of conversation \a id. The list keeps showing it until
    /// the owner calls setConversations() without it.
    void removeRequested(const QString& id);
    /// The user made conversation \a id current, by clicking it or moving to it with the
    /// keyboard.
    void conversationChosen(const QString& id);

protected:
    /// Asks the user whether \a conversation may be removed, with a QMessageBox by default;
    /// true to remove. Override to ask differently, or to answer without a dialog in tests.
    virtual bool confirmRemoval(const ConversationInfo& conversation);

private:
    Q_DISABLE_COPY(ConversationListWidget)

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
