/*
 * Tests the local documents page: indexing a folder, asking a question about it, listing sources,
 * stopping, clearing, and reloading the index in a new page. Each test starts from the three small
 * files and the empty database that init prepares, and drives the page by object name. Runs end
 * asynchronously with runEnded, so clickAndWait pairs a click with a wait for that signal. The
 * last test is separate and checks how the embedding model is read from profile files.
 */
#include "LocalDocumentsPage.h"
#include "LocalProfiles.h"

#include "ScriptedChatModel.h"

#include <QtAgent/MockChatModel.h>

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Upper bound for one run; the waits return as soon as their condition is met, so a generous value
// costs time only on failure.
constexpr int RunLimitMs = 30000;

// Creates missing parent folders and replaces existing content. Success means the file opened and
// write did not return -1, so writing an empty text also counts as success.
bool writeFile(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

template <typename T>
T* child(QWidget* page, const char* name)
{
    return page->findChild<T*>(QLatin1String(name));
}

// The spy uses the string-based SIGNAL form because the page is passed as a plain QWidget, which
// does not declare runEnded. wait() counts only emissions that arrive while it waits, so this
// suits runs that end after click() has returned.
bool clickAndWait(QWidget* page, const char* button)
{
    QSignalSpy ended(page, SIGNAL(runEnded()));
    child<QPushButton>(page, button)->click();
    return ended.wait(RunLimitMs);
}

// Records the files a double-click opens instead of starting a program.
class OpenedFiles : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Has to be a slot: QDesktopServices finds the handler by its name, "open", through the
    // meta-object system.
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

class LocalDocumentsPageTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void indexesAsksAndListsSources();
    void indexSurvivesARestartAndUpdatesIncrementally();
    void stopEndsIndexing();
    void clearStartsOver();
    void embeddingModelComesFromTheProfileFile();

private:
    QString m_database;
    // The pages receive a pointer to this model, so it is a member and outlives the pages the
    // tests create locally.
    MockChatModel m_model;
    QTemporaryDir m_folder;
};

void LocalDocumentsPageTest::initTestCase()
{
    // A data folder of this process alone, so runs of other builds at the same time keep theirs.
    QCoreApplication::setApplicationName(
        QStringLiteral("tst_localdocumentspage-%1").arg(QCoreApplication::applicationPid()));
    // Test mode and the application name both influence the standard paths, so they are set before
    // the database path is computed.
    QStandardPaths::setTestModeEnabled(true);
    m_database = defaultLocalDocumentsDatabaseFile();
    // Confirms that the path lies in Qt's test location, which matters because cleanupTestCase
    // deletes its whole folder recursively.
    QVERIFY(m_database.contains(QStringLiteral("qttest")) ||
            m_database.contains(QStringLiteral(".qttest")));
}

void LocalDocumentsPageTest::cleanupTestCase()
{
    QDir(QFileInfo(m_database).absolutePath()).removeRecursively();
}

// Runs before each test function. Removing the database and the settings file beside it keeps one
// test's index from appearing in the next.
void LocalDocumentsPageTest::init()
{
    QFile::remove(m_database);
    QFile::remove(
        QFileInfo(m_database).absoluteDir().filePath(QStringLiteral("local-documents.ini")));
    // removeRecursively deletes the folder itself too, so it is created again under the same path
    // before the files are written.
    QDir(m_folder.path()).removeRecursively();
    QDir().mkpath(m_folder.path());
    QVERIFY(writeFile(
        m_folder.filePath(QStringLiteral("account.md")),
        QStringLiteral("# 账号\n\n## 重置密码\n\n在登录页点击“忘记密码”即可重置密码。\n")));
    // Placed in a subfolder, so a count of three files also proves that indexing descends into
    // folders.
    QVERIFY(writeFile(m_folder.filePath(QStringLiteral("devices/export.md")),
                      QStringLiteral("# 导出\n\n设备报告可以导出为 CSV 文件。\n")));
    QVERIFY(writeFile(m_folder.filePath(QStringLiteral("notes.txt")),
                      QStringLiteral("Meeting notes: the release ships in May.\n")));
}

void LocalDocumentsPageTest::indexesAsksAndListsSources()
{
    std::unique_ptr<QWidget> page(createLocalDocumentsPage([this] { return &m_model; }));
    page->resize(900, 700);
    page->show();
    QCOMPARE(page->objectName(), QStringLiteral("localDocumentsPage"));
    QCOMPARE(child<QPushButton>(page.get(), "localDocsBrowse")->text(),
             QStringLiteral("选择文件夹…"));
    QCOMPARE(child<QPushButton>(page.get(), "localDocsIndex")->text(), QStringLiteral("建立索引"));
    QVERIFY(!child<QPushButton>(page.get(), "localDocsStop")->isEnabled());

    child<QLineEdit>(page.get(), "localDocsFolder")->setText(m_folder.path());
    QVERIFY(clickAndWait(page.get(), "localDocsIndex"));
    auto* status = child<QLabel>(page.get(), "localDocsStatus");
    QVERIFY2(status->text().startsWith(QStringLiteral("索引完成：3 个文件")),
             qPrintable(status->text()));
    auto* progress = child<QProgressBar>(page.get(), "localDocsProgress");
    QCOMPARE(progress->value(), 3);
    QCOMPARE(progress->maximum(), 3);
    auto* typed = static_cast<LocalDocumentsPage*>(page.get());
    // Each of the three short files fits in a single chunk, so chunks and files are equal in
    // number here.
    QCOMPARE(typed->indexedChunks(), 3);
    QVERIFY(QFileInfo::exists(m_database));

    child<QLineEdit>(page.get(), "localDocsQuestion")->setText(QStringLiteral("怎样重置密码？"));
    QVERIFY(clickAndWait(page.get(), "localDocsAsk"));
    const QString answer = child<QPlainTextEdit>(page.get(), "localDocsAnswer")->toPlainText();
    QVERIFY2(answer.contains(QStringLiteral("Corvane 模拟模型")), qPrintable(answer));
    auto* sources = child<QTreeWidget>(page.get(), "localDocsSources");
    // The number of sources is left open; what counts is that the note about passwords ranks
    // first.
    QVERIFY(sources->topLevelItemCount() >= 1);
    QTreeWidgetItem* first = sources->topLevelItem(0);
    QCOMPARE(first->text(0), QStringLiteral("[1]"));
    QCOMPARE(first->text(1), QStringLiteral("account.md"));
    // The whole note is one chunk, which starts with its first heading.
    QCOMPARE(first->text(2), QStringLiteral("账号"));

    OpenedFiles opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    // Emitting the signal directly stands in for a real double-click, so no item position has to
    // be computed.
    emit sources->itemDoubleClicked(first, 1);
    // Restores normal handling of file URLs before the local handler goes out of scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(opened.urls,
             QList<QUrl>{QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("account.md")))});
}

void LocalDocumentsPageTest::indexSurvivesARestartAndUpdatesIncrementally()
{
    {
        // The inner scope destroys the first page, so what the second page knows can only come
        // from what was stored on disk.
        std::unique_ptr<QWidget> page(createLocalDocumentsPage([this] { return &m_model; }));
        page->show();
        child<QLineEdit>(page.get(), "localDocsFolder")->setText(m_folder.path());
        QVERIFY(clickAndWait(page.get(), "localDocsIndex"));
    }
    QVERIFY(QFile::remove(m_folder.filePath(QStringLiteral("notes.txt"))));
    QVERIFY(writeFile(m_folder.filePath(QStringLiteral("new.md")),
                      QStringLiteral("# 新\n\n新文件。\n")));

    std::unique_ptr<QWidget> page(createLocalDocumentsPage([this] { return &m_model; }));
    auto* typed = static_cast<LocalDocumentsPage*>(page.get());
    // Nothing is read before the page is shown.
    QCOMPARE(typed->indexedChunks(), 0);
    page->show();
    // Loaded synchronously by show(). These are still the three old chunks, including the one for
    // notes.txt, although the folder has changed in the meantime.
    QCOMPARE(typed->indexedChunks(), 3);
    QCOMPARE(child<QLineEdit>(page.get(), "localDocsFolder")->text(), m_folder.path());
    QVERIFY(child<QLabel>(page.get(), "localDocsStatus")
                ->text()
                .contains(QStringLiteral("可以直接提问")));

    QVERIFY(clickAndWait(page.get(), "localDocsIndex"));
    const QString status = child<QLabel>(page.get(), "localDocsStatus")->text();
    // Two files are unchanged, new.md is written and notes.txt is removed, so the chunk count
    // stays at 3 - 1 + 1 = 3.
    QVERIFY2(status.contains(QStringLiteral("本次写入 1 个")) &&
                 status.contains(QStringLiteral("移除 1 个")),
             qPrintable(status));
    QCOMPARE(typed->indexedChunks(), 3);
}

void LocalDocumentsPageTest::stopEndsIndexing()
{
    // 400 files of 600 repeated characters each, on top of the three from init, give the run
    // enough work to be still going when Stop is clicked.
    for (int i = 0; i < 400; ++i)
        QVERIFY(writeFile(
            m_folder.filePath(QStringLiteral("many/n%1.md").arg(i)),
            QStringLiteral("# 笔记 %1\n\n%2\n").arg(i).arg(QStringLiteral("内容 ").repeated(200))));
    std::unique_ptr<QWidget> page(createLocalDocumentsPage([this] { return &m_model; }));
    page->show();
    child<QLineEdit>(page.get(), "localDocsFolder")->setText(m_folder.path());
    QSignalSpy ended(page.get(), SIGNAL(runEnded()));
    child<QPushButton>(page.get(), "localDocsIndex")->click();
    auto* stop = child<QPushButton>(page.get(), "localDocsStop");
    QVERIFY(stop->isEnabled());
    QVERIFY(!child<QPushButton>(page.get(), "localDocsIndex")->isEnabled());
    // Waits until at least one chunk is stored, so Stop hits a run that is really under way.
    QTRY_VERIFY_WITH_TIMEOUT(static_cast<LocalDocumentsPage*>(page.get())->indexedChunks() > 0,
                             RunLimitMs);
    stop->click();
    // Canceling ends the run at once.
    QCOMPARE(ended.count(), 1);
    QVERIFY2(
        child<QLabel>(page.get(), "localDocsStatus")->text().startsWith(QStringLiteral("已停止")),
        qPrintable(child<QLabel>(page.get(), "localDocsStatus")->text()));
    QVERIFY(!stop->isEnabled());
}

void LocalDocumentsPageTest::clearStartsOver()
{
    std::unique_ptr<QWidget> page(createLocalDocumentsPage([this] { return &m_model; }));
    page->show();
    child<QLineEdit>(page.get(), "localDocsFolder")->setText(m_folder.path());
    QVERIFY(clickAndWait(page.get(), "localDocsIndex"));
    auto* clear = child<QPushButton>(page.get(), "localDocsClear");
    QVERIFY(clear->isEnabled());
    clear->click();
    // Read right after the click without an event loop, so clearing has to finish synchronously.
    // Clear then disables itself, as nothing is left to remove.
    QCOMPARE(static_cast<LocalDocumentsPage*>(page.get())->indexedChunks(), 0);
    QCOMPARE(child<QLabel>(page.get(), "localDocsStatus")->text(), QStringLiteral("索引已清空。"));
    QVERIFY(!clear->isEnabled());
}

void LocalDocumentsPageTest::embeddingModelComesFromTheProfileFile()
{
    QTemporaryDir directory;
    const QString file = directory.filePath(QStringLiteral("corvane.local.json"));
    QVERIFY(writeFile(file, QStringLiteral(R"({"profiles": [
        {"name": "chat only", "provider": "openai", "apiKey": "k", "model": "m"},
        {"name": "with embeddings", "provider": "openai", "apiKey": "k", "model": "m",
         "embeddingModel": " text-embedding-3-small "}]})")));
    // The file has spaces around this model name and the expected value has none, so the loader
    // must trim it. A profile without the key and an unknown profile name both yield an empty
    // string.
    QCOMPARE(loadEmbeddingModel({file}, QStringLiteral("with embeddings")),
             QStringLiteral("text-embedding-3-small"));
    QCOMPARE(loadEmbeddingModel({file}, QStringLiteral("chat only")), QString());
    QCOMPARE(loadEmbeddingModel({file}, QStringLiteral("missing")), QString());
    const QString single = directory.filePath(QStringLiteral("single.json"));
    // A file may also be one bare profile object without a "profiles" list; its embeddingModel is
    // then used directly.
    QVERIFY(writeFile(single, QStringLiteral(R"({"apiKey": "k", "embeddingModel": "bge-m3"})")));
    QCOMPARE(loadEmbeddingModel({single}, QString()), QStringLiteral("bge-m3"));
}

QTEST_MAIN(LocalDocumentsPageTest)
#include "tst_localdocumentspage.moc"
