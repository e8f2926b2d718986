/*
 * Shows stored conversations in a searchable list and turns what the user does into signals for an
 * owner that keeps the data. setConversations() copies and sorts the infos and gives each row the
 * index of its info, so later actions go from the row through Private::indexOf() back to that
 * info. A rename runs from the action through the item editor and TitleDelegate to
 * Private::commitTitle(), which updates the row and then emits; a removal passes confirmRemoval()
 * first and leaves the row in place. The updating flag keeps selection changes made by code from
 * being reported as the user's choice.
 */
#include "ConversationListWidget.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <functional>

namespace HalvernQtLib::QtAgent {

namespace {

// The conversation's index in the shown list; the item's text is only what is displayed.
constexpr int indexRole = Qt::UserRole + 1;

// Edits the real title, not the text shown for an untitled conversation, and hands the
// result to the widget instead of writing it into the item.
class TitleDelegate : public QStyledItemDelegate
{
public:
    using Commit = std::function<void(const QModelIndex&, const QString&)>;
    using Title = std::function<QString(const QModelIndex&)>;

    TitleDelegate(Title title, Commit commit, QObject* parent)
        : QStyledItemDelegate(parent)
        , m_title(std::move(title))
        , m_commit(std::move(commit))
    {}

    // Fills the editor from the title callback. The item's own text would put the placeholder of
    // an untitled conversation into the field, and committing it would make the placeholder a real
    // title.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            line->setText(m_title(index));
        else
            QStyledItemDelegate::setEditorData(editor, index);
    }

    // Runs when the view commits an edit. The model argument goes unused because the commit
    // callback decides whether the text is accepted and what the item then shows.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override
    {
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            m_commit(index, line->text());
    }

private:
    Title m_title;
    Commit m_commit;
};

} // namespace

// Holds the widgets and the shown conversations. The index stored in each item points into
// conversations, so reordering, inserting or erasing there requires the rows to be rebuilt, as
// setConversations() does.
class ConversationListWidget::Private
{
public:
    ConversationListWidget* q = nullptr;
    QLineEdit* search = nullptr;
    QPushButton* newButton = nullptr;
    QListWidget* list = nullptr;
    QAction* renameAction = nullptr;
    QAction* removeAction = nullptr;
    QVector<ConversationInfo> conversations;
    // Set while the list is filled or its current row set by code, not by the user.
    bool updating = false;

    // Collapses line breaks and runs of spaces so a title fits one row: "Plan\n  B" shows as "Plan
    // B". An empty or blank title gives the placeholder. The result is for display only; the
    // stored title is left alone.
    static QString displayTitle(const QString& title)
    {
        const QString shown = title.simplified();
        return shown.isEmpty() ? ConversationListWidget::tr("（无标题）") : shown;
    }

    // Returns -1 for a null item or an index outside conversations, so callers can pass
    // currentItem() or itemAt() results straight in and test only for a negative value.
    int indexOf(const QListWidgetItem* item) const
    {
        if (!item)
            return -1;
        const int index = item->data(indexRole).toInt();
        return index >= 0 && index < conversations.size() ? index : -1;
    }

    // Returns nullptr for an unknown id; passed on to setCurrentItem(), that means no current row.
    QListWidgetItem* itemOf(const QString& id) const
    {
        for (int row = 0; row < list->count(); ++row) {
            QListWidgetItem* item = list->item(row);
            const int index = indexOf(item);
            if (index >= 0 && conversations.at(index).id == id)
                return item;
        }
        return nullptr;
    }

    // Hides rows rather than removing them, so indexes and the current row survive a search. It
    // compares with the real title, not the displayed one: an untitled conversation disappears as
    // soon as any search text is entered, even text from its placeholder.
    void applySearch()
    {
        const QString text = search->text().trimmed();
        for (int row = 0; row < list->count(); ++row) {
            QListWidgetItem* item = list->item(row);
            const int index = indexOf(item);
            const bool matches =
                text.isEmpty() ||
                (index >= 0 && conversations.at(index).title.contains(text, Qt::CaseInsensitive));
            item->setHidden(!matches);
        }
    }

    // Takes over an edited title. "  Plan " is stored as "Plan"; if that is already the title, or
    // nothing but spaces was typed, the row stays as it was and no signal is sent.
    void commitTitle(const QModelIndex& modelIndex, const QString& edited)
    {
        QListWidgetItem* item = list->item(modelIndex.row());
        const int index = indexOf(item);
        if (index < 0)
            return;
        const QString title = edited.trimmed();
        if (title.isEmpty() || title == conversations.at(index).title)
            return;
        // The stored title, row and filter are brought up to date before the signal, since a slot
        // may call setConversations(), which deletes item. The order is not sorted again here, so
        // the row indexes still hold.
        conversations[index].title = title;
        item->setText(displayTitle(title));
        item->setToolTip(toolTip(conversations.at(index)));
        // The new title may no longer match the search, in which case the row disappears now.
        applySearch();
        emit q->renameRequested(conversations.at(index).id, title);
    }

    static QString toolTip(const ConversationInfo& info)
    {
        const QString updated =
            info.updated.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        // The two-argument arg() fills both places in one pass. Chained calls would also replace a
        // "%2" that happens to stand in the title.
        return ConversationListWidget::tr("%1\n更新于 %2").arg(displayTitle(info.title), updated);
    }
};

ConversationListWidget::ConversationListWidget(QWidget* parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;

    d->search = new QLineEdit(this);
    d->search->setObjectName(QStringLiteral("conversationSearch"));
    d->search->setPlaceholderText(tr("搜索对话"));
    d->search->setAccessibleName(tr("搜索对话"));
    // The clear button comes with the first text: its icon loads Qt's image plugins, which
    // would cost the window's start a millisecond for a button an empty field does not show.
    connect(d->search, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty() && !d->search->isClearButtonEnabled())
            d->search->setClearButtonEnabled(true);
    });

    d->newButton = new QPushButton(tr("新建对话"), this);
    d->newButton->setObjectName(QStringLiteral("newConversationButton"));
    d->newButton->setAccessibleName(tr("新建对话"));

    d->list = new QListWidget(this);
    d->list->setObjectName(QStringLiteral("conversationList"));
    d->list->setAccessibleName(tr("对话列表"));
    d->list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Editing starts only from the rename action, never from a click on a title.
    d->list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    d->list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The view does not own its delegate, so the list is also given as its parent. Both callbacks
    // look the conversation up at the time of the edit instead of keeping a copy.
    d->list->setItemDelegate(new TitleDelegate(
        [this](const QModelIndex& index) {
            const int i = d->indexOf(d->list->item(index.row()));
            return i >= 0 ? d->conversations.at(i).title : QString();
        },
        [this](const QModelIndex& index, const QString& title) { d->commitTitle(index, title); },
        d->list));

    d->renameAction = new QAction(tr("重命名"), this);
    d->renameAction->setObjectName(QStringLiteral("renameConversationAction"));
    d->renameAction->setShortcut(QKeySequence(Qt::Key_F2));
    // With this context the shortcut works only while the list itself has focus. Delete pressed in
    // the search field or in an open title editor therefore edits text and does not ask to remove
    // a conversation.
    d->renameAction->setShortcutContext(Qt::WidgetShortcut);
    d->removeAction = new QAction(tr("删除"), this);
    d->removeAction->setObjectName(QStringLiteral("removeConversationAction"));
    d->removeAction->setShortcut(QKeySequence(QKeySequence::Delete));
    d->removeAction->setShortcutContext(Qt::WidgetShortcut);
    // A widget shortcut needs its action added to the widget whose focus counts, so both actions
    // go to the list as well as into the context menu.
    d->list->addAction(d->renameAction);
    d->list->addAction(d->removeAction);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(d->newButton);
    layout->addWidget(d->search);
    layout->addWidget(d->list, 1);

    connect(d->newButton, &QPushButton::clicked, this, &ConversationListWidget::newRequested);
    connect(d->search, &QLineEdit::textChanged, this, [this]() { d->applySearch(); });
    connect(d->renameAction, &QAction::triggered, this, &ConversationListWidget::renameCurrent);
    connect(d->removeAction, &QAction::triggered, this, &ConversationListWidget::removeCurrent);
    // Clearing the list or losing the current row gives a null item, hence index -1 and no signal.
    connect(d->list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        const int index = d->indexOf(current);
        if (!d->updating && index >= 0)
            emit conversationChosen(d->conversations.at(index).id);
    });
    connect(d->list, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QListWidgetItem* item = d->list->itemAt(position);
        if (!item)
            return;
        // Both actions work on the current conversation, so the row under the pointer must become
        // current first. As updating is not set, this also emits conversationChosen() when the row
        // was not current before.
        d->list->setCurrentItem(item);
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("conversationContextMenu"));
        // popup() returns at once, so the menu deletes itself on closing. The actions belong to
        // the widget and outlive it.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(d->renameAction);
        menu->addAction(d->removeAction);
        menu->popup(d->list->viewport()->mapToGlobal(position));
    });
}

// Defined here because unique_ptr needs the complete Private to delete it.
ConversationListWidget::~ConversationListWidget() = default;

// Rebuilds all rows. The current id is read first, because the old row indexes mean nothing once
// conversations has been replaced.
void ConversationListWidget::setConversations(const QVector<ConversationInfo>& conversations)
{
    const QString current = currentConversationId();
    d->updating = true;
    d->conversations = conversations;
    sortMostRecentFirst(d->conversations);
    d->list->clear();
    for (int i = 0; i < d->conversations.size(); ++i) {
        const ConversationInfo& info = d->conversations.at(i);
        auto* item = new QListWidgetItem(Private::displayTitle(info.title));
        item->setData(indexRole, i);
        item->setToolTip(Private::toolTip(info));
        // QListWidgetItem is editable only with this flag; without it editItem() would open no
        // editor.
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        d->list->addItem(item);
    }
    // Restores the current row by id, since its position may have changed. If the conversation is
    // gone, no row is current.
    d->list->setCurrentItem(d->itemOf(current));
    // New items start out visible, so the search has to be applied again.
    d->applySearch();
    d->updating = false;
}

QVector<ConversationInfo> ConversationListWidget::conversations() const
{
    return d->conversations;
}

QString ConversationListWidget::currentConversationId() const
{
    const int index = d->indexOf(d->list->currentItem());
    return index >= 0 ? d->conversations.at(index).id : QString();
}

// Works with updating set, so the handler of currentItemChanged stays silent.
void ConversationListWidget::setCurrentConversation(const QString& id)
{
    d->updating = true;
    d->list->setCurrentItem(d->itemOf(id));
    d->updating = false;
}

QString ConversationListWidget::searchText() const
{
    return d->search->text();
}

void ConversationListWidget::setSearchText(const QString& text)
{
    d->search->setText(text);
}

void ConversationListWidget::renameCurrent()
{
    QListWidgetItem* item = d->list->currentItem();
    if (d->indexOf(item) < 0)
        return;
    d->list->scrollToItem(item);
    // Opening the editor from code works although the list has no edit triggers.
    d->list->editItem(item);
}

void ConversationListWidget::removeCurrent()
{
    const int index = d->indexOf(d->list->currentItem());
    if (index < 0)
        return;
    // The owner may change the list while the question is open; ask about a copy.
    const ConversationInfo conversation = d->conversations.at(index);
    if (confirmRemoval(conversation))
        emit removeRequested(conversation.id);
}

// "No" is the default button, so pressing Enter without thinking keeps the conversation; any
// answer other than "Yes" counts as no.
bool ConversationListWidget::confirmRemoval(const ConversationInfo& conversation)
{
    const QMessageBox::StandardButton answer = QMessageBox::question(
        this, tr("删除对话"),
        tr("删除对话“%1”？删除后无法恢复。").arg(Private::displayTitle(conversation.title)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

} // namespace HalvernQtLib::QtAgent
