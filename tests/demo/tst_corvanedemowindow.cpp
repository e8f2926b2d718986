/*
 * Drives the demo's main window the way a user would and checks what its widgets then show. The
 * window tests build a fresh window, look up widgets by type or object name, change the navigation
 * tree's current item and read the result from the page stack. Tree and stack are tied together by
 * the stack index that a page item keeps in Qt::UserRole. Other tests pick a provider in the model
 * editor, or trigger creation of the shared network manager, and inspect the models owned by the
 * window. The style test works on the one application object, so it has to restore what it
 * changes.
 */
#include "ApplyStyle.h"
#include "CorvaneDemoWindow.h"
#include "DemoPageStack.h"
#include "DemoPages.h"

#include <QtAgent/AnthropicModel.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QNetworkAccessManager>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

// Qt Test runs the private slots in declaration order, after initTestCase. A slot ending in _data
// fills a table, and the slot with the same name without that suffix runs once for each row.
class tst_CorvaneDemoWindow : public QObject
{
    Q_OBJECT

private slots:
    // The memory checkpoint page saves into the data folder; keep the user's out of it.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void frame();
    void navigationListsEveryPageInOrder();
    void topLevelItemsKeepThePage();
    void onlyTheFirstPageIsBuiltAtStart();
    void pageItemsShowTheirPage();
    void styleSheet_data();
    void styleSheet();
    void networkModelsShareOneAccessManager_data();
    void networkModelsShareOneAccessManager();
    void providerSelectsItsModel_data();
    void providerSelectsItsModel();

private:
    static QTreeWidgetItem* topLevel(QTreeWidget* tree, const QString& text);
};

QTreeWidgetItem* tst_CorvaneDemoWindow::topLevel(QTreeWidget* tree, const QString& text)
{
    // Without Qt::MatchRecursive the search covers only top-level items, so a page with the same
    // text inside a branch can't be returned. The text must match in full; null means that no
    // branch has it.
    const QList<QTreeWidgetItem*> found = tree->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

void tst_CorvaneDemoWindow::frame()
{
    CorvaneDemoWindow window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Tesmer Corvane 演示"));
    // The expected size is computed from the screen the window is on, so the check holds on
    // displays of different sizes.
    QCOMPARE(window.size(),
             CorvaneDemoWindow::startSize(window.screen()->availableGeometry().size()));

    auto* splitter = qobject_cast<QSplitter*>(window.centralWidget());
    QVERIFY(splitter);
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->count(), 2);
    auto* tree = qobject_cast<QTreeWidget*>(splitter->widget(0));
    auto* stack = qobject_cast<QStackedWidget*>(splitter->widget(1));
    QVERIFY(tree);
    QVERIFY(stack);
    QVERIFY(tree->isHeaderHidden());
    QCOMPARE(tree->minimumWidth(), 160);
    QCOMPARE(tree->maximumWidth(), 360);

    QStringList topLevelTexts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        topLevelTexts << tree->topLevelItem(i)->text(0);
        // The role must be unset, not merely zero: toInt() on an invalid QVariant gives 0, which
        // is also the index of the first page.
        QVERIFY(!tree->topLevelItem(i)->data(0, Qt::UserRole).isValid());
    }
    QCOMPARE(topLevelTexts, (QStringList{QStringLiteral("快速开始"), QStringLiteral("模型能力"),
                                         QStringLiteral("流程能力")}));

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
}

void tst_CorvaneDemoWindow::networkModelsShareOneAccessManager_data()
{
    // Selects which of two triggers has to create the manager: a call to the model provider with
    // the window still hidden, or showing the window.
    QTest::addColumn<bool>("shown");
    QTest::newRow("a page asks for the model") << false;
    QTest::newRow("the first frame is out") << true;
}

void tst_CorvaneDemoWindow::networkModelsShareOneAccessManager()
{
    QFETCH(bool, shown);
    CorvaneDemoWindow window;
    // Nothing needs one before the first request or the first frame.
    QVERIFY(!window.findChild<QNetworkAccessManager*>());
    if (shown) {
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Exposure alone doesn't guarantee that the manager exists yet, so this keeps processing
        // events until it appears or the timeout expires.
        QTRY_VERIFY(window.findChild<QNetworkAccessManager*>());
    } else {
        // The first call returns the provider and the second runs it. The returned model is
        // dropped because only the side effect on the window's children matters here.
        window.modelProvider()();
    }
    // findChildren also matches subclasses, so the count of 2 takes in any model derived from this
    // type. The models must be in the window's object tree to be found.
    const QList<HalvernQtLib::QtAgent::OpenAICompatibleModel*> models =
        window.findChildren<HalvernQtLib::QtAgent::OpenAICompatibleModel*>();
    QCOMPARE(models.size(), 2);
    // Looked up by name as well as type, so the models are compared with the window's own shared
    // manager and not with another one that happens to be a child.
    auto* manager =
        window.findChild<QNetworkAccessManager*>(QStringLiteral("networkAccessManager"));
    QVERIFY(manager);
    for (auto* model : models)
        QCOMPARE(model->networkAccessManager(), manager);
    auto* anthropic = window.findChild<HalvernQtLib::QtAgent::AnthropicModel*>();
    QVERIFY(anthropic);
    QCOMPARE(anthropic->networkAccessManager(), manager);
}

void tst_CorvaneDemoWindow::providerSelectsItsModel_data()
{
    QTest::addColumn<QString>("provider");
    // Holds the full name with namespaces, as metaObject()->className() reports it. It names the
    // most derived class, so a subclass doesn't pass for its base.
    QTest::addColumn<QByteArray>("className");
    QTest::newRow("anthropic") << HalvernQtLib::QtAgent::anthropicProviderId()
                               << QByteArray("HalvernQtLib::QtAgent::AnthropicModel");
    QTest::newRow("deepseek") << HalvernQtLib::QtAgent::deepSeekProviderId()
                              << QByteArray("HalvernQtLib::QtAgent::DeepSeekModel");
    QTest::newRow("openai") << HalvernQtLib::QtAgent::openAiProviderId()
                            << QByteArray("HalvernQtLib::QtAgent::OpenAICompatibleModel");
    QTest::newRow("mock") << HalvernQtLib::QtAgent::mockProviderId()
                          << QByteArray("HalvernQtLib::QtAgent::MockChatModel");
}

void tst_CorvaneDemoWindow::providerSelectsItsModel()
{
    QFETCH(QString, provider);
    QFETCH(QByteArray, className);
    CorvaneDemoWindow window;
    auto* editor = window.findChild<HalvernQtLib::QtAgent::ModelConfigWidget*>();
    QVERIFY(editor);
    auto* providers = editor->findChild<QComboBox*>(QStringLiteral("modelProviderCombo"));
    QVERIFY(providers);
    // findData gives -1 for a provider that isn't listed, which clears the selection. If the
    // provider is already selected, no change signal is sent, and that row checks the window's
    // starting state.
    providers->setCurrentIndex(providers->findData(provider));
    HalvernQtLib::QtAgent::ChatModel* model = window.currentModel();
    QVERIFY(model);
    QCOMPARE(QByteArray(model->metaObject()->className()), className);
    // The profile the editor shows reaches the selected model.
    QCOMPARE(model->config().provider, provider);
}

void tst_CorvaneDemoWindow::navigationListsEveryPageInOrder()
{
    CorvaneDemoWindow window;
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    const QStringList quickStart{QStringLiteral("基础对话"), QStringLiteral("数据分析"),
                                 QStringLiteral("MCP 工具"), QStringLiteral("MCP 服务端")};
    const QStringList models{
        QStringLiteral("基础聊天模型"), QStringLiteral("提示词模板"),  QStringLiteral("可运行链"),
        QStringLiteral("输出解析器"),   QStringLiteral("流式输出"),    QStringLiteral("对话历史"),
        QStringLiteral("工具调用"),     QStringLiteral("结构化输出"),  QStringLiteral("并行运行"),
        QStringLiteral("简单 RAG"),     QStringLiteral("本地文档问答")};
    const QStringList flows{QStringLiteral("状态流程"),   QStringLiteral("多步骤流程"),
                            QStringLiteral("条件路由"),   QStringLiteral("循环直到完成"),
                            QStringLiteral("模型节点"),   QStringLiteral("工具节点"),
                            QStringLiteral("记忆检查点"), QStringLiteral("人工审核"),
                            QStringLiteral("并行分支"),   QStringLiteral("智能体流程")};
    const QList<QStringList> branches{quickStart, models, flows};

    // Runs on across the branches without a reset: the 4 quick start pages take 0 to 3, the 11
    // model pages 4 to 14 and the 10 flow pages 15 to 24.
    int expectedIndex = 0;
    for (int branch = 0; branch < branches.size(); ++branch) {
        QTreeWidgetItem* parent = tree->topLevelItem(branch);
        QVERIFY(parent->isExpanded());
        QStringList titles;
        for (int i = 0; i < parent->childCount(); ++i) {
            titles << parent->child(i)->text(0);
            QCOMPARE(parent->child(i)->data(0, Qt::UserRole).toInt(), expectedIndex++);
        }
        QCOMPARE(titles, branches.at(branch));
    }
    // With the indexes above this means 25 pages, so the stack holds none that lacks a navigation
    // item.
    QCOMPARE(stack->count(), expectedIndex);

    // The basic chat page is the one shown first.
    QCOMPARE(tree->currentItem(), tree->topLevelItem(0)->child(0));
    QCOMPARE(stack->currentIndex(), 0);
}

void tst_CorvaneDemoWindow::topLevelItemsKeepThePage()
{
    CorvaneDemoWindow window;
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    QTreeWidgetItem* models = topLevel(tree, QStringLiteral("模型能力"));

    // Starts from a page other than the first, at index 5, so a heading that wrongly fell back to
    // index 0 would be noticed.
    tree->setCurrentItem(models->child(1));
    QWidget* shown = stack->currentWidget();
    QCOMPARE(stack->currentIndex(), models->child(1)->data(0, Qt::UserRole).toInt());
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        tree->setCurrentItem(tree->topLevelItem(i));
        QCOMPARE(stack->currentWidget(), shown);
    }
}

void tst_CorvaneDemoWindow::onlyTheFirstPageIsBuiltAtStart()
{
    CorvaneDemoWindow window;
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<DemoPageStack*>(QStringLiteral("pageStack"));
    QVERIFY(stack->isBuilt(0));
    for (int i = 1; i < stack->count(); ++i)
        QVERIFY2(!stack->isBuilt(i), qPrintable(QString::number(i)));
    QVERIFY(window.findChild<QWidget*>(QStringLiteral("basicChatPage")));
    // Searching for the widget itself backs up isBuilt(): the page must really be absent, not just
    // flagged as unbuilt.
    QVERIFY(!window.findChild<QWidget*>(QStringLiteral("deviceAgentPage")));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!stack->isBuilt(1));

    // A click on an item builds its page, once.
    QTreeWidgetItem* device = tree->topLevelItem(0)->child(1);
    tree->setCurrentItem(device);
    QWidget* page = stack->currentPage();
    QCOMPARE(page->objectName(), QStringLiteral("deviceAgentPage"));
    QCOMPARE(stack->indexOfPage(page), 1);
    // Leaves the page and returns. The same pointer shows that the page wasn't replaced, and the
    // count of one shows that no second copy was made beside it.
    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    tree->setCurrentItem(device);
    QCOMPARE(stack->currentPage(), page);
    QCOMPARE(window.findChildren<QWidget*>(QStringLiteral("deviceAgentPage")).size(), 1);
}

void tst_CorvaneDemoWindow::pageItemsShowTheirPage()
{
    CorvaneDemoWindow window;
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    auto* stack = window.findChild<DemoPageStack*>(QStringLiteral("pageStack"));
    QTreeWidgetItem* models = topLevel(tree, QStringLiteral("模型能力"));
    QTreeWidgetItem* flows = topLevel(tree, QStringLiteral("流程能力"));

    // A page added later by the same registration is reachable the same way.
    auto* extra = new QWidget;
    const int extraIndex = addDemoPage(flows, stack, QStringLiteral("extra"), extra);
    QCOMPARE(flows->child(flows->childCount() - 1)->data(0, Qt::UserRole).toInt(), extraIndex);

    // Jumps between branches, forwards and backwards, with a heading in the middle. The expected
    // indexes are 7, 15, 15 again for the heading, 13, extraIndex and 4.
    QTreeWidgetItem* picks[] = {models->child(3),
                                flows->child(0),
                                flows,
                                models->child(9),
                                flows->child(flows->childCount() - 1),
                                models->child(0)};
    // Carries the last page index over, since an item without an index must leave the stack where
    // it was.
    int expected = stack->currentIndex();
    for (QTreeWidgetItem* item : picks) {
        tree->setCurrentItem(item);
        const QVariant index = item->data(0, Qt::UserRole);
        if (index.isValid())
            expected = index.toInt();
        QCOMPARE(stack->currentIndex(), expected);
    }
    // The loop ends on another page, so the added item is selected again to compare the widget
    // itself, not only its index.
    tree->setCurrentItem(flows->child(flows->childCount() - 1));
    QCOMPARE(stack->currentPage(), extra);
}

void tst_CorvaneDemoWindow::styleSheet_data()
{
    QTest::addColumn<bool>("createFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expectedSheet");

    // A missing file and an empty one must both leave the application without a style sheet. The
    // third row has non-ASCII text, so decoding the bytes with the wrong encoding changes the
    // result.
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
    // The application outlives each row, so a sheet left from an earlier one could be mistaken for
    // the result of applyStyle.
    application->setStyleSheet(QString());
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    if (createFile) {
        // Opening a QFile for writing doesn't create missing folders, so the styles folder has to
        // exist first.
        QVERIFY(QDir(directory.path()).mkpath(QStringLiteral("styles")));
        // Scoped to this block on purpose: the destructor flushes and closes the file before
        // applyStyle reads it.
        QFile file(directory.filePath(QStringLiteral("styles/dark.qss")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    applyStyle(*application, directory.path());
    QCOMPARE(application->styleSheet(), expectedSheet);
    // A style sheet wraps the style in a proxy, so the name is only readable without one.
    if (expectedSheet.isEmpty())
        QCOMPARE(application->style()->objectName().toLower(), QStringLiteral("fusion"));
    // Keeps the sheet from reaching whatever runs next. A failed QCOMPARE returns before this
    // line, which is why the test also resets at its start.
    application->setStyleSheet(QString());
}

// Creates the QApplication that the widgets and the cast in styleSheet() depend on. The moc
// include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(tst_CorvaneDemoWindow)
#include "tst_corvanedemowindow.moc"
