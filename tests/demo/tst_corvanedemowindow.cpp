#include "ApplyStyle.h"
#include "CorvaneDemoWindow.h"
#include "DemoPages.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

class tst_CorvaneDemoWindow : public QObject
{
    Q_OBJECT

private slots:
    void frame();
    void topLevelItemsKeepThePage();
    void pageItemsShowTheirPage();
    void styleSheet_data();
    void styleSheet();

private:
    static QTreeWidgetItem* topLevel(QTreeWidget* tree, const QString& text);
};

QTreeWidgetItem* tst_CorvaneDemoWindow::topLevel(QTreeWidget* tree, const QString& text)
{
    const QList<QTreeWidgetItem*> found = tree->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

void tst_CorvaneDemoWindow::frame()
{
    CorvaneDemoWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Tesmer Corvane 演示"));
    QCOMPARE(window.size(), QSize(1280, 820));

    auto* splitter = qobject_cast<QSplitter*>(window.centralWidget());
    QVERIFY(splitter);
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->count(), 2);
    auto* tree = qobject_cast<QTreeWidget*>(splitter->widget(0));
    auto* stack = qobject_cast<QStackedWidget*>(splitter->widget(1));
    QVERIFY(tree);
    QVERIFY(stack);
    QVERIFY(tree->isHeaderHidden());
    QCOMPARE(tree->minimumWidth(), 240);
    QCOMPARE(tree->maximumWidth(), 360);

    QStringList topLevelTexts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        topLevelTexts << tree->topLevelItem(i)->text(0);
        QVERIFY(!tree->topLevelItem(i)->data(0, Qt::UserRole).isValid());
    }
    QCOMPARE(topLevelTexts, (QStringList{QStringLiteral("快速开始"), QStringLiteral("模型能力"),
                                         QStringLiteral("流程能力")}));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
}

void tst_CorvaneDemoWindow::topLevelItemsKeepThePage()
{
    CorvaneDemoWindow window;
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    QTreeWidgetItem* models = topLevel(tree, QStringLiteral("模型能力"));
    auto* first = new QWidget;
    auto* second = new QWidget;
    addDemoPage(models, stack, QStringLiteral("first"), first);
    addDemoPage(models, stack, QStringLiteral("second"), second);

    tree->setCurrentItem(models->child(1));
    QCOMPARE(stack->currentWidget(), second);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        tree->setCurrentItem(tree->topLevelItem(i));
        QCOMPARE(stack->currentWidget(), second);
    }
}

void tst_CorvaneDemoWindow::pageItemsShowTheirPage()
{
    CorvaneDemoWindow window;
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    QTreeWidgetItem* models = topLevel(tree, QStringLiteral("模型能力"));
    QTreeWidgetItem* flows = topLevel(tree, QStringLiteral("流程能力"));
    const int before = stack->count();
    auto* a = new QWidget;
    auto* b = new QWidget;
    auto* c = new QWidget;
    QCOMPARE(addDemoPage(models, stack, QStringLiteral("a"), a), before);
    QCOMPARE(addDemoPage(flows, stack, QStringLiteral("b"), b), before + 1);
    QCOMPARE(addDemoPage(models, stack, QStringLiteral("c"), c), before + 2);
    QCOMPARE(flows->child(0)->text(0), QStringLiteral("b"));
    QCOMPARE(flows->child(0)->data(0, Qt::UserRole).toInt(), before + 1);

    tree->setCurrentItem(models->child(1));
    QCOMPARE(stack->currentWidget(), c);
    tree->setCurrentItem(flows->child(0));
    QCOMPARE(stack->currentWidget(), b);
    tree->setCurrentItem(flows);
    tree->setCurrentItem(models->child(0));
    QCOMPARE(stack->currentWidget(), a);
}

void tst_CorvaneDemoWindow::styleSheet_data()
{
    QTest::addColumn<bool>("createFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expectedSheet");

    QTest::newRow("missing") << false << QByteArray() << QString();
    QTest::newRow("empty") << true << QByteArray() << QString();
    QTest::newRow("utf-8 content") << true << QByteArray("QLabel { color: red; } /* 标题 */")
                                   << QStringLiteral("QLabel { color: red; } /* 标题 */");
}

void tst_CorvaneDemoWindow::styleSheet()
{
    QFETCH(bool, createFile);
    QFETCH(QByteArray, content);
    QFETCH(QString, expectedSheet);

    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    application->setStyleSheet(QString());
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    if (createFile) {
        QVERIFY(QDir(directory.path()).mkpath(QStringLiteral("styles")));
        QFile file(directory.filePath(QStringLiteral("styles/dark.qss")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    applyStyle(*application, directory.path());
    QCOMPARE(application->styleSheet(), expectedSheet);
    // A style sheet wraps the style in a proxy, so the name is only readable without one.
    if (expectedSheet.isEmpty())
        QCOMPARE(application->style()->objectName().toLower(), QStringLiteral("fusion"));
    application->setStyleSheet(QString());
}

QTEST_MAIN(tst_CorvaneDemoWindow)
#include "tst_corvanedemowindow.moc"
