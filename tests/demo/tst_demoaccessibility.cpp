// Every widget a user can reach with Tab on any demo page tells a screen reader its name.

#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

class tst_DemoAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_folder.isValid());
        DemoWindowDriver::isolateFromUserProfiles(m_folder);
    }
    void everyFocusableWidgetOfEveryPageHasAName();

private:
    QTemporaryDir m_folder;
};

namespace {

// A widget Tab can stop on; the line edit inside a combo or spin box speaks for its owner.
bool isTabStop(const QWidget* widget)
{
    if (!(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy())
        return false;
    const QWidget* parent = widget->parentWidget();
    return !qobject_cast<const QAbstractSpinBox*>(parent) &&
           !qobject_cast<const QComboBox*>(parent);
}

QString accessibleName(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

void collectPageItems(QTreeWidgetItem* item, QList<QTreeWidgetItem*>& items)
{
    if (item->data(0, Qt::UserRole).isValid())
        items.append(item);
    for (int i = 0; i < item->childCount(); ++i)
        collectPageItems(item->child(i), items);
}

} // namespace

void tst_DemoAccessibility::everyFocusableWidgetOfEveryPageHasAName()
{
    CorvaneDemoWindow window;
    window.show();
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    QVERIFY(tree && stack);
    QList<QTreeWidgetItem*> items;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        collectPageItems(tree->topLevelItem(i), items);
    QVERIFY(items.size() > 10);

    QStringList unnamed;
    if (accessibleName(tree).isEmpty())
        unnamed.append(QStringLiteral("navigationTree"));
    for (QTreeWidgetItem* item : items) {
        // Each page as a user opens it, so one built on first show is built.
        tree->setCurrentItem(item);
        QWidget* page = stack->currentWidget();
        QVERIFY(page);
        const QList<QWidget*> widgets = page->findChildren<QWidget*>();
        for (QWidget* widget : widgets) {
            // A combo box's popup list is a window of its own, reached only through the box.
            if (widget->window() == &window && isTabStop(widget) &&
                accessibleName(widget).trimmed().isEmpty())
                unnamed.append(QStringLiteral("%1: %2 \"%3\"")
                                   .arg(item->text(0),
                                        QString::fromLatin1(widget->metaObject()->className()),
                                        widget->objectName()));
        }
    }
    QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("Focusable widgets without a name:\n") +
                                           unnamed.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_DemoAccessibility)
#include "tst_demoaccessibility.moc"
