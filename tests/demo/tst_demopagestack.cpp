/*
 * Checks a page stack that takes either finished widgets or factories and runs a factory when its
 * page is first shown or asked for. Each page sits in a scroll area inside the stack, so the page
 * and the stack's own current widget are different objects, and callers go through page(),
 * currentPage() and indexOfPage(). An index is fixed when its page is added and must not move when
 * the page is built later.
 */
#include "DemoPageStack.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QtTest>

class tst_DemoPageStack : public QObject
{
    Q_OBJECT

private slots:
    void pagesAreBuiltOnceWhenFirstShownOrAskedFor_data();
    void pagesAreBuiltOnceWhenFirstShownOrAskedFor();
    void theFirstSlotIsBuiltAsItBecomesCurrent();
    void builtPagesAreChildrenOfTheStack();
    void aPageLargerThanTheStackScrollsInsteadOfBeingCut_data();
    void aPageLargerThanTheStackScrollsInsteadOfBeingCut();
};

void tst_DemoPageStack::pagesAreBuiltOnceWhenFirstShownOrAskedFor_data()
{
    QTest::addColumn<bool>("byShowing");
    QTest::newRow("made current") << true;
    QTest::newRow("asked for") << false;
}

// Both ways of reaching a lazy page must build that page alone. They differ in what becomes
// current: asking for a page leaves the stack on index 0.
void tst_DemoPageStack::pagesAreBuiltOnceWhenFirstShownOrAskedFor()
{
    QFETCH(bool, byShowing);
    DemoPageStack stack;
    auto* eager = new QLabel(QStringLiteral("eager"));
    QCOMPARE(stack.addPage(eager), 0);
    QVector<int> builds(3, 0);
    for (int i = 0; i < 3; ++i) {
        // i is captured by value because the factory runs after the loop has moved on.
        const int index = stack.addPage([&builds, i](QWidget* parent) {
            ++builds[i];
            return new QLabel(QString::number(i), parent);
        });
        QCOMPARE(index, i + 1);
    }
    QSignalSpy built(&stack, &DemoPageStack::pageBuilt);
    QCOMPARE(stack.count(), 4);
    QCOMPARE(builds, (QVector<int>{0, 0, 0}));
    QVERIFY(stack.isBuilt(0));
    QVERIFY(!stack.isBuilt(2));
    QCOMPARE(stack.currentPage(), eager);

    QWidget* page = nullptr;
    if (byShowing) {
        stack.setCurrentIndex(2);
        page = stack.currentPage();
    } else {
        page = stack.page(2);
    }
    auto* label = qobject_cast<QLabel*>(page);
    QVERIFY(label);
    // The finished page holds index 0, so index 2 belongs to the factory with i = 1.
    QCOMPARE(label->text(), QStringLiteral("1"));
    QCOMPARE(builds, (QVector<int>{0, 1, 0}));
    QCOMPARE(stack.indexOfPage(page), 2);
    QCOMPARE(stack.count(), 4);
    QCOMPARE(stack.currentIndex(), byShowing ? 2 : 0);
    QCOMPARE(built.count(), 1);
    // The signal carries the index and the finished page. Page 0 was handed over already built and
    // must not be reported.
    QCOMPARE(built.first().at(0).toInt(), 2);
    QCOMPARE(built.first().at(1).value<QWidget*>(), page);

    // Shown again, asked for again: the same page, never a second one.
    stack.setCurrentIndex(0);
    stack.setCurrentIndex(2);
    QCOMPARE(stack.currentPage(), page);
    QCOMPARE(stack.page(2), page);
    QCOMPARE(builds, (QVector<int>{0, 1, 0}));
    QCOMPARE(stack.page(0), eager);
    // An index outside the stack gives null; it neither builds a page nor fails.
    QCOMPARE(stack.page(7), nullptr);
    QVERIFY(!stack.isBuilt(3));
}

void tst_DemoPageStack::theFirstSlotIsBuiltAsItBecomesCurrent()
{
    DemoPageStack stack;
    int builds = 0;
    stack.addPage([&builds](QWidget* parent) {
        ++builds;
        return new QLabel(QStringLiteral("first"), parent);
    });
    stack.addPage([](QWidget* parent) { return new QLabel(QStringLiteral("second"), parent); });
    // The first page added to an empty stack becomes current at once, so its factory runs inside
    // addPage(), while the second one waits.
    QCOMPARE(builds, 1);
    QVERIFY(stack.isBuilt(0));
    QVERIFY(!stack.isBuilt(1));
    QCOMPARE(qobject_cast<QLabel*>(stack.currentPage())->text(), QStringLiteral("first"));
}

void tst_DemoPageStack::builtPagesAreChildrenOfTheStack()
{
    DemoPageStack stack;
    stack.addPage(new QWidget);
    // A factory that ignores its parent still ends up in the stack; one that fails gets an
    // empty page rather than a hole in the indices.
    stack.addPage([](QWidget*) { return new QLabel(QStringLiteral("parentless")); });
    stack.addPage([](QWidget*) -> QWidget* { return nullptr; });
    // Asking for the page runs the factory, after which the stack must have taken over the label
    // that was created without a parent.
    QPointer<QWidget> parentless = stack.page(1);
    QVERIFY(stack.isAncestorOf(parentless));
    QCOMPARE(stack.indexOfPage(parentless), 1);
    QWidget* empty = stack.page(2);
    QVERIFY(empty);
    QVERIFY(stack.isAncestorOf(empty));
    QCOMPARE(stack.indexOfPage(empty), 2);
    QCOMPARE(stack.count(), 3);
    // A widget that is not one of the pages, here the stack itself, has no index.
    QCOMPARE(stack.indexOfPage(&stack), -1);
}

void tst_DemoPageStack::aPageLargerThanTheStackScrollsInsteadOfBeingCut_data()
{
    QTest::addColumn<bool>("lazy");
    QTest::newRow("built already") << false;
    QTest::newRow("built when shown") << true;
}

void tst_DemoPageStack::aPageLargerThanTheStackScrollsInsteadOfBeingCut()
{
    QFETCH(bool, lazy);
    DemoPageStack stack;
    stack.resize(200, 150);
    const auto makePage = [](QWidget* parent) {
        auto* page = new QWidget(parent);
        page->setMinimumSize(400, 300);
        auto* corner = new QPushButton(QStringLiteral("corner"), page);
        corner->setObjectName(QStringLiteral("corner"));
        // Ends at x = 390 and y = 290: inside the 400 by 300 page, but well outside the 200 by 150
        // stack, so it can be seen only by scrolling.
        corner->setGeometry(330, 260, 60, 30);
        return page;
    };
    stack.addPage(new QWidget);
    if (lazy)
        stack.addPage(makePage);
    else
        stack.addPage(makePage(nullptr));
    stack.setCurrentIndex(1);
    stack.show();
    QVERIFY(QTest::qWaitForWindowExposed(&stack));
    // A page that fits is given all the room; one that does not keeps its minimum.
    QWidget* page = stack.currentPage();
    QCOMPARE(page->size(), QSize(400, 300));
    // The stack's current widget is the scroll area around the page, not the page itself.
    auto* frame = qobject_cast<QScrollArea*>(stack.currentWidget());
    QVERIFY(frame);
    auto* corner = page->findChild<QPushButton*>(QStringLiteral("corner"));
    frame->ensureWidgetVisible(corner);
    // Maps the button into viewport coordinates after scrolling; the viewport must contain it
    // whole, not just touch it.
    const QRect inView(corner->mapTo(frame->viewport(), QPoint()), corner->size());
    QVERIFY2(frame->viewport()->rect().contains(inView), "the corner cannot be scrolled to");

    stack.resize(500, 400);
    // The stack is now larger than the page's minimum, so the page has to grow to fill the
    // viewport. The layout may take an event pass, hence the retry.
    QTRY_COMPARE(page->size(), frame->viewport()->size());
}

QTEST_MAIN(tst_DemoPageStack)
#include "tst_demopagestack.moc"
