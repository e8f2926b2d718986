#include "DemoPageStack.h"

#include <QLabel>
#include <QPointer>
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
};

void tst_DemoPageStack::pagesAreBuiltOnceWhenFirstShownOrAskedFor_data()
{
    QTest::addColumn<bool>("byShowing");
    QTest::newRow("made current") << true;
    QTest::newRow("asked for") << false;
}

void tst_DemoPageStack::pagesAreBuiltOnceWhenFirstShownOrAskedFor()
{
    QFETCH(bool, byShowing);
    DemoPageStack stack;
    auto* eager = new QLabel(QStringLiteral("eager"));
    QCOMPARE(stack.addPage(eager), 0);
    QVector<int> builds(3, 0);
    for (int i = 0; i < 3; ++i) {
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
    QCOMPARE(stack.currentWidget(), eager);

    QWidget* page = nullptr;
    if (byShowing) {
        stack.setCurrentIndex(2);
        page = stack.currentWidget();
    } else {
        page = stack.page(2);
    }
    auto* label = qobject_cast<QLabel*>(page);
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("1"));
    QCOMPARE(builds, (QVector<int>{0, 1, 0}));
    QCOMPARE(stack.indexOf(page), 2);
    QCOMPARE(stack.count(), 4);
    QCOMPARE(stack.currentIndex(), byShowing ? 2 : 0);
    QCOMPARE(built.count(), 1);
    QCOMPARE(built.first().at(0).toInt(), 2);
    QCOMPARE(built.first().at(1).value<QWidget*>(), page);

    // Shown again, asked for again: the same page, never a second one.
    stack.setCurrentIndex(0);
    stack.setCurrentIndex(2);
    QCOMPARE(stack.currentWidget(), page);
    QCOMPARE(stack.page(2), page);
    QCOMPARE(builds, (QVector<int>{0, 1, 0}));
    QCOMPARE(stack.page(0), eager);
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
    QCOMPARE(builds, 1);
    QVERIFY(stack.isBuilt(0));
    QVERIFY(!stack.isBuilt(1));
    QCOMPARE(qobject_cast<QLabel*>(stack.currentWidget())->text(), QStringLiteral("first"));
}

void tst_DemoPageStack::builtPagesAreChildrenOfTheStack()
{
    DemoPageStack stack;
    stack.addPage(new QWidget);
    // A factory that ignores its parent still ends up in the stack; one that fails gets an
    // empty page rather than a hole in the indices.
    stack.addPage([](QWidget*) { return new QLabel(QStringLiteral("parentless")); });
    stack.addPage([](QWidget*) -> QWidget* { return nullptr; });
    QPointer<QWidget> parentless = stack.page(1);
    QCOMPARE(parentless->parentWidget(), &stack);
    QWidget* empty = stack.page(2);
    QVERIFY(empty);
    QCOMPARE(empty->parentWidget(), &stack);
    QCOMPARE(stack.count(), 3);
}

QTEST_MAIN(tst_DemoPageStack)
#include "tst_demopagestack.moc"
