/*
 * Exercises the conversation list widget from the outside: the tests hand it conversations, drive
 * it by mouse, keys and direct calls, and read back rows, signals and child widgets found by
 * object name. A test builds its own widget, normally gives it the sample list, and attaches a
 * signal spy before the action it wants to observe. Rename and removal reach the owner as signals
 * carrying the conversation's id, and the owner changes the list by calling setConversations
 * again. All but one test use a subclass that answers the removal question itself, because the
 * real question is a blocking message box. Tests that depend on focus or item positions show and
 * activate the widget first.
 */
#include <QtAgent/ConversationListWidget.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// Answers the removal question without a dialog and remembers what it was asked.
class ScriptedList : public ConversationListWidget
{
public:
    // Returned for each removal question. It starts as true, so a test that leaves it alone sees
    // the removal go through to the signal.
    bool answer = true;
    // Ids in the order they were asked about, refused ones included. Tests compare the whole list,
    // so asking twice fails just as not asking does.
    QStringList asked;

protected:
    // The widget consults this hook before it emits removeRequested, and false holds the signal
    // back. The override keeps a test from blocking in a modal box.
    bool confirmRemoval(const ConversationInfo& conversation) override
    {
        asked.append(conversation.id);
        return answer;
    }
};

// Every conversation gets the same creation time, so only updatedMinutes can decide the order: 20
// means created at 08:00 and updated at 08:20.
ConversationInfo info(const QString& id, const QString& title, int updatedMinutes)
{
    ConversationInfo result;
    result.id = id;
    result.title = title;
    // A fixed UTC time keeps the order independent of the machine's clock and time zone.
    result.created = QDateTime(QDate(2024, 5, 6), QTime(8, 0), Qt::UTC);
    result.updated = result.created.addSecs(60 * updatedMinutes);
    return result;
}

// Given in no particular order; "b" is the most recently updated, "c" the oldest.
QVector<ConversationInfo> sample()
{
    // The update times are 08:20, 08:05, 08:30 and 08:10, which sorts to b, a, d, c. "d" has an
    // empty title so that the placeholder text comes into play. One test changes and then removes
    // index 0 expecting it to be "a", so keep "a" first.
    return {info(QStringLiteral("a"), QStringLiteral("设备巡检"), 20),
            info(QStringLiteral("c"), QStringLiteral("Qt signals"), 5),
            info(QStringLiteral("b"), QStringLiteral("周报 Weekly"), 30),
            info(QStringLiteral("d"), QString(), 10)};
}

// Relies on the object name set inside the widget; findChild searches all descendants and gives
// null when the name is missing. Callers use the result unchecked.
QListWidget* listOf(QWidget& widget)
{
    return widget.findChild<QListWidget*>(QStringLiteral("conversationList"));
}

// Texts from top to bottom as the user sees them. Hidden rows are skipped, so a filter that hides
// items and one that removes them would read the same.
QStringList visibleTexts(QWidget& widget)
{
    QStringList texts;
    QListWidget* list = listOf(widget);
    for (int row = 0; row < list->count(); ++row) {
        if (!list->item(row)->isHidden())
            texts.append(list->item(row)->text());
    }
    return texts;
}

// Matches the displayed text, so an untitled conversation is found by its placeholder and not by
// its empty title. Null when there is no such row.
QListWidgetItem* itemWithText(QWidget& widget, const QString& text)
{
    const QList<QListWidgetItem*> items = listOf(widget)->findItems(text, Qt::MatchExactly);
    return items.isEmpty() ? nullptr : items.first();
}

// Key events and focus checks need an active window, and item rectangles need a laid-out list, so
// call this before using either.
void showAndActivate(QWidget& widget)
{
    widget.resize(300, 400);
    widget.show();
    widget.activateWindow();
    // On a timeout the macro records the failure and returns from this helper only; the calling
    // test carries on.
    QVERIFY(QTest::qWaitForWindowActive(&widget));
}

} // namespace

// The slots share no members, so they can run singly or in any order. Qt Test calls a slot ending
// in _data first and then runs its partner once for each row.
class tst_ConversationListWidget : public QObject
{
    Q_OBJECT

private slots:
    void showsMostRecentlyUpdatedFirstWithAccessibleParts();
    void keepsTheCurrentConversationAcrossUpdatesSilently();
    void searchFiltersTitles_data();
    void searchFiltersTitles();
    void newButtonAsksForANewConversation();
    void clickOrArrowKeyChoosesAConversation();
    void f2RenamesInPlace_data();
    void f2RenamesInPlace();
    void untitledConversationIsEditedFromItsRealTitle();
    void contextMenuOffersRenameAndDelete();
    void removalNeedsConfirmation_data();
    void removalNeedsConfirmation();
    void defaultConfirmationIsAMessageBoxThatDefaultsToNo();
    void actionsWithoutACurrentConversationDoNothing();
};

void tst_ConversationListWidget::showsMostRecentlyUpdatedFirstWithAccessibleParts()
{
    ScriptedList widget;
    widget.setConversations(sample());
    // "d" was updated at 08:10 and lands third, under its placeholder; "c" at 08:05 comes last.
    QCOMPARE(visibleTexts(widget),
             (QStringList{QStringLiteral("周报 Weekly"), QStringLiteral("设备巡检"),
                          QStringLiteral("（无标题）"), QStringLiteral("Qt signals")}));
    // conversations() has to report the sorted order too, not the a, c, b, d order in which the
    // list was given.
    QStringList ids;
    for (const ConversationInfo& conversation : widget.conversations())
        ids.append(conversation.id);
    QCOMPARE(ids, (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("d"),
                               QStringLiteral("c")}));
    QVERIFY(listOf(widget)->item(0)->toolTip().contains(QStringLiteral("周报 Weekly")));

    auto* search = widget.findChild<QLineEdit*>(QStringLiteral("conversationSearch"));
    auto* button = widget.findChild<QPushButton*>(QStringLiteral("newConversationButton"));
    QVERIFY(search && button);
    QCOMPARE(search->accessibleName(), QStringLiteral("搜索对话"));
    QCOMPARE(button->text(), QStringLiteral("新建对话"));
    QCOMPARE(button->accessibleName(), QStringLiteral("新建对话"));
    QCOMPARE(listOf(widget)->accessibleName(), QStringLiteral("对话列表"));
    // Giving a list selects nothing by itself; a choice has to come from the user or from
    // setCurrentConversation.
    QVERIFY(widget.currentConversationId().isEmpty());
}

void tst_ConversationListWidget::keepsTheCurrentConversationAcrossUpdatesSilently()
{
    ScriptedList widget;
    // Attached before the first list is set, so a signal from any later step, including the
    // programmatic selection, would be counted.
    QSignalSpy chosen(&widget, &ConversationListWidget::conversationChosen);
    widget.setConversations(sample());
    widget.setCurrentConversation(QStringLiteral("a"));
    QCOMPARE(widget.currentConversationId(), QStringLiteral("a"));

    // "a" was appended to, so it moves to the top; it stays current.
    QVector<ConversationInfo> updated = sample();
    // Index 0 is "a": 08:20 plus 3600 seconds is 09:20, which passes the 08:30 of "b" and moves it
    // from row 1 to row 0.
    updated[0].updated = updated[0].updated.addSecs(3600);
    widget.setConversations(updated);
    QCOMPARE(widget.currentConversationId(), QStringLiteral("a"));
    QCOMPARE(listOf(widget)->currentRow(), 0);

    // Gone from the list, nothing is current.
    updated.removeFirst();
    widget.setConversations(updated);
    QVERIFY(widget.currentConversationId().isEmpty());
    // An unknown id is ignored instead of leaving a current id that has no row.
    widget.setCurrentConversation(QStringLiteral("unknown"));
    QVERIFY(widget.currentConversationId().isEmpty());
    // conversationChosen is reserved for the user's own choices, so an owner that loads a
    // conversation on this signal is not called back by its own updates.
    QCOMPARE(chosen.count(), 0);
}

void tst_ConversationListWidget::searchFiltersTitles_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("visible");
    const QStringList all{QStringLiteral("周报 Weekly"), QStringLiteral("设备巡检"),
                          QStringLiteral("（无标题）"), QStringLiteral("Qt signals")};
    QTest::newRow("nothing typed") << QString() << all;
    // Once trimmed, spaces alone count as no search and hide nothing.
    QTest::newRow("only spaces") << QStringLiteral("  ") << all;
    QTest::newRow("Chinese") << QStringLiteral("巡检") << QStringList{QStringLiteral("设备巡检")};
    QTest::newRow("ignores case") << QStringLiteral("weekly")
                                  << QStringList{QStringLiteral("周报 Weekly")};
    QTest::newRow("trimmed") << QStringLiteral(" qt ") << QStringList{QStringLiteral("Qt signals")};
    // The row shows the placeholder, but the filter looks at the stored title, which is empty, so
    // even "d" is hidden.
    QTest::newRow("the untitled text is no title") << QStringLiteral("无标题") << QStringList();
    QTest::newRow("no match") << QStringLiteral("xyz") << QStringList();
}

void tst_ConversationListWidget::searchFiltersTitles()
{
    QFETCH(QString, search);
    QFETCH(QStringList, visible);
    ScriptedList widget;
    widget.setConversations(sample());
    auto* field = widget.findChild<QLineEdit*>(QStringLiteral("conversationSearch"));
    field->setText(search);
    // The text comes back as typed: for " qt " the spaces are still there, and trimming applies
    // only to the matching.
    QCOMPARE(widget.searchText(), search);
    QCOMPARE(visibleTexts(widget), visible);
    // The search still applies to the next list the owner gives.
    widget.setConversations(sample());
    QCOMPARE(visibleTexts(widget), visible);
    // Clearing the search from code must bring back all four rows, whatever the data row had
    // hidden.
    widget.setSearchText(QString());
    QCOMPARE(visibleTexts(widget).size(), 4);
}

void tst_ConversationListWidget::newButtonAsksForANewConversation()
{
    ScriptedList widget;
    QSignalSpy requested(&widget, &ConversationListWidget::newRequested);
    auto* button = widget.findChild<QPushButton*>(QStringLiteral("newConversationButton"));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(requested.count(), 1);
}

void tst_ConversationListWidget::clickOrArrowKeyChoosesAConversation()
{
    ScriptedList widget;
    widget.setConversations(sample());
    showAndActivate(widget);
    // Created after the widget is shown, so only the clicks and keys below are counted.
    QSignalSpy chosen(&widget, &ConversationListWidget::conversationChosen);
    QListWidget* list = listOf(widget);
    // visualItemRect answers in viewport coordinates, which is why the clicks go to the viewport
    // and not to the list itself.
    const QRect rect = list->visualItemRect(itemWithText(widget, QStringLiteral("设备巡检")));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.at(0).at(0).toString(), QStringLiteral("a"));
    // Clicking the current one again chooses nothing new.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QCOMPARE(chosen.count(), 1);
    // "a" is on row 1 of b, a, d, c, so Down moves to "d" on row 2 and counts as a choice just
    // like a click.
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(chosen.count(), 2);
    QCOMPARE(chosen.at(1).at(0).toString(), QStringLiteral("d"));
    QCOMPARE(widget.currentConversationId(), QStringLiteral("d"));
}

// An empty "renamed" means that no signal is expected. "shown" is the row's text once the editor
// has closed.
void tst_ConversationListWidget::f2RenamesInPlace_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("renamed");
    QTest::addColumn<QString>("shown");

    QTest::newRow("new title") << QStringLiteral("产线二号巡检") << int(Qt::Key_Return)
                               << QStringLiteral("产线二号巡检") << QStringLiteral("产线二号巡检");
    QTest::newRow("trimmed") << QStringLiteral("  周报  ") << int(Qt::Key_Return)
                             << QStringLiteral("周报") << QStringLiteral("周报");
    // Three spaces trim to nothing, and an empty title is treated as a dropped edit.
    QTest::newRow("empty keeps the old title")
        << QStringLiteral("   ") << int(Qt::Key_Return) << QString() << QStringLiteral("设备巡检");
    QTest::newRow("same title is no rename") << QStringLiteral("设备巡检") << int(Qt::Key_Return)
                                             << QString() << QStringLiteral("设备巡检");
    QTest::newRow("escape drops the edit")
        << QStringLiteral("丢弃") << int(Qt::Key_Escape) << QString() << QStringLiteral("设备巡检");
}

void tst_ConversationListWidget::f2RenamesInPlace()
{
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(QString, renamed);
    QFETCH(QString, shown);
    ScriptedList widget;
    widget.setConversations(sample());
    widget.setCurrentConversation(QStringLiteral("a"));
    showAndActivate(widget);
    QListWidget* list = listOf(widget);
    // F2 is sent to the list, so the list must hold the focus before the editor is opened.
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    QSignalSpy renameSpy(&widget, &ConversationListWidget::renameRequested);

    QTest::keyClick(list, Qt::Key_F2);
    QLineEdit* editor = nullptr;
    // The search field is a QLineEdit as well, so its parent tells it apart from the in-place
    // editor. The assignment inside the condition is repeated on each poll and leaves the editor
    // in the variable.
    QTRY_VERIFY((editor = qobject_cast<QLineEdit*>(QApplication::focusWidget())) &&
                editor->parent() != &widget);
    QCOMPARE(editor->text(), QStringLiteral("设备巡检"));
    // Chinese comes from an input method, not key by key; the editor takes it the same way.
    editor->selectAll();
    // insert replaces the selected old title; without the selection the text would be added to it.
    editor->insert(typed);
    QTest::keyClick(editor, Qt::Key(key));

    // The edit is over when the focus is in no line edit, or in the search field. Only then are
    // the signal count and the row's text settled.
    QTRY_VERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()) ||
                QApplication::focusWidget()->objectName() == QLatin1String("conversationSearch"));
    if (renamed.isEmpty()) {
        QCOMPARE(renameSpy.count(), 0);
    } else {
        QCOMPARE(renameSpy.count(), 1);
        QCOMPARE(renameSpy.at(0).at(0).toString(), QStringLiteral("a"));
        QCOMPARE(renameSpy.at(0).at(1).toString(), renamed);
    }
    // No new list has been set since the edit, so an accepted title has to appear in the row
    // straight away.
    QCOMPARE(list->currentItem()->text(), shown);
}

void tst_ConversationListWidget::untitledConversationIsEditedFromItsRealTitle()
{
    ScriptedList widget;
    widget.setConversations(sample());
    widget.setCurrentConversation(QStringLiteral("d"));
    showAndActivate(widget);
    QSignalSpy renameSpy(&widget, &ConversationListWidget::renameRequested);
    widget.renameCurrent();
    QLineEdit* editor = nullptr;
    QTRY_VERIFY((editor = qobject_cast<QLineEdit*>(QApplication::focusWidget())) &&
                editor->objectName() != QLatin1String("conversationSearch"));
    // The row displays a placeholder, but the editor has to start empty, or the placeholder could
    // be saved as a real title.
    QVERIFY(editor->text().isEmpty());
    editor->insert(QStringLiteral("命名"));
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(renameSpy.count(), 1);
    QCOMPARE(renameSpy.at(0).at(0).toString(), QStringLiteral("d"));
    QCOMPARE(renameSpy.at(0).at(1).toString(), QStringLiteral("命名"));
}

void tst_ConversationListWidget::contextMenuOffersRenameAndDelete()
{
    ScriptedList widget;
    widget.setConversations(sample());
    showAndActivate(widget);
    QSignalSpy removeSpy(&widget, &ConversationListWidget::removeRequested);
    QListWidget* list = listOf(widget);
    const QPoint position =
        list->visualItemRect(itemWithText(widget, QStringLiteral("Qt signals"))).center();
    // Emitting the signal by hand stands in for a right click. The menu has to open without
    // blocking, since the lines below look for it after the emit returns.
    emit list->customContextMenuRequested(position);
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = widget.findChild<QMenu*>(QStringLiteral("conversationContextMenu"))) &&
                menu->isVisible());
    // The menu is about the conversation it was opened on.
    QCOMPARE(widget.currentConversationId(), QStringLiteral("c"));
    QStringList texts;
    QAction* remove = nullptr;
    const QList<QAction*> actions = menu->actions();
    for (QAction* action : actions) {
        texts.append(action->text());
        if (action->text() == QStringLiteral("删除"))
            remove = action;
    }
    // This also guards the trigger below: if there were no delete entry the comparison would fail
    // and return before the null pointer is used.
    QCOMPARE(texts, (QStringList{QStringLiteral("重命名"), QStringLiteral("删除")}));
    QCOMPARE(actions.first()->shortcut(), QKeySequence(Qt::Key_F2));
    menu->close();
    remove->trigger();
    QCOMPARE(widget.asked, QStringList{QStringLiteral("c")});
    QCOMPARE(removeSpy.count(), 1);
    QCOMPARE(removeSpy.at(0).at(0).toString(), QStringLiteral("c"));
}

// The rows cover both answers on both paths, so the Delete key and the direct call are held to the
// same rule.
void tst_ConversationListWidget::removalNeedsConfirmation_data()
{
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("byKey");
    QTest::newRow("Delete key, confirmed") << true << true;
    QTest::newRow("Delete key, refused") << false << true;
    QTest::newRow("removeCurrent, confirmed") << true << false;
    QTest::newRow("removeCurrent, refused") << false << false;
}

void tst_ConversationListWidget::removalNeedsConfirmation()
{
    QFETCH(bool, answer);
    QFETCH(bool, byKey);
    ScriptedList widget;
    widget.answer = answer;
    widget.setConversations(sample());
    widget.setCurrentConversation(QStringLiteral("b"));
    showAndActivate(widget);
    QSignalSpy removeSpy(&widget, &ConversationListWidget::removeRequested);
    if (byKey) {
        listOf(widget)->setFocus();
        QTRY_VERIFY(listOf(widget)->hasFocus());
        QTest::keyClick(listOf(widget), Qt::Key_Delete);
    } else {
        widget.removeCurrent();
    }
    // The question is asked exactly once even when the answer is no; only the signal depends on
    // the answer.
    QCOMPARE(widget.asked, QStringList{QStringLiteral("b")});
    QCOMPARE(removeSpy.count(), answer ? 1 : 0);
    if (answer)
        QCOMPARE(removeSpy.at(0).at(0).toString(), QStringLiteral("b"));
    // The list changes only when the owner gives a new one.
    QCOMPARE(widget.conversations().size(), 4);
}

void tst_ConversationListWidget::defaultConfirmationIsAMessageBoxThatDefaultsToNo()
{
    // The plain widget is used here, so its own confirmRemoval runs and opens the message box.
    ConversationListWidget widget;
    widget.setConversations(sample());
    widget.setCurrentConversation(QStringLiteral("a"));
    showAndActivate(widget);
    QSignalSpy removeSpy(&widget, &ConversationListWidget::removeRequested);

    for (const QMessageBox::StandardButton button : {QMessageBox::No, QMessageBox::Yes}) {
        QString question;
        bool defaultIsNo = false;
        // removeCurrent blocks while the box is open, so the answer has to be queued beforehand.
        // The timer fires in the box's own event loop, while the locals captured by reference
        // still exist.
        QTimer::singleShot(0, &widget, [&]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // With no box the question stays empty, and the check after removeCurrent reports the
            // failure.
            if (!box)
                return;
            // Text and default button are read before the click, because the click closes the box.
            question = box->text();
            defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
            box->button(button)->click();
        });
        widget.removeCurrent();
        QVERIFY2(question.contains(QStringLiteral("设备巡检")), qPrintable(question));
        QVERIFY(defaultIsNo);
    }
    // One signal over both passes: No adds none and Yes adds one.
    QCOMPARE(removeSpy.count(), 1);
    QCOMPARE(removeSpy.at(0).at(0).toString(), QStringLiteral("a"));
}

void tst_ConversationListWidget::actionsWithoutACurrentConversationDoNothing()
{
    ScriptedList widget;
    widget.setConversations(sample());
    showAndActivate(widget);
    QSignalSpy removeSpy(&widget, &ConversationListWidget::removeRequested);
    widget.removeCurrent();
    widget.renameCurrent();
    // Without a current conversation the question itself must not be asked, so the user never sees
    // a box about nothing.
    QVERIFY(widget.asked.isEmpty());
    QCOMPARE(removeSpy.count(), 0);
    // An opened title editor would hold the focus as a line edit other than the search field.
    QVERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()) ||
            QApplication::focusWidget()->objectName() == QLatin1String("conversationSearch"));
}

// The moc include follows because the Q_OBJECT class is declared in this .cpp and not in a header.
QTEST_MAIN(tst_ConversationListWidget)
#include "tst_conversationlistwidget.moc"
