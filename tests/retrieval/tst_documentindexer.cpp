/*
 * Runs DocumentIndexer over real files in temporary folders and checks what ends up in the vector
 * store, the lexical index and the finished job. A test writes files, hands the indexer an
 * embedding model and a store, starts a job with indexFolder() and waits for its end through
 * JobWatcher, mostly by way of indexAndWait(). Jobs report later, from the event loop, which is
 * why signals can still be connected after indexFolder() returns. Models, stores and lexical
 * indexes are stack objects passed by pointer and declared before the indexer that uses them, so
 * they outlive it. Later runs on the same store check that only differences are processed.
 */
#include <QtAgent/Bm25Index.h>
#include <QtAgent/DocumentIndexer.h>
#include <QtAgent/DocumentReader.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/IndexJob.h>
#include <QtAgent/SqliteVectorStore.h>
#include <QtAgent/TextSplitter.h>

#include "JobWatcher.h"

#include <QtTest>

#include <memory>

#include <unistd.h>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::JobWatcher;

namespace {

// Creates missing parent folders and replaces existing content, so tests can also use it to change
// a file between runs. A short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// The title becomes a Markdown heading, which the first test expects to find again in the chunk's
// "heading" metadata.
QByteArray note(const QString& title, const QString& body)
{
    return QStringLiteral("# %1\n\n%2\n").arg(title, body).toUtf8();
}

// QMap keeps its keys sorted, so keys() can be compared with a list of paths in string order,
// whatever order the store returns its chunks in.
QMap<QString, int> chunksPerSource(const VectorStore& store)
{
    QMap<QString, int> sources;
    for (const Document& chunk : store.chunks())
        ++sources[chunk.metadata.value(QLatin1String("source")).toString()];
    return sources;
}

QString textOf(const VectorStore& store, const QString& source)
{
    QStringList texts;
    for (const Document& chunk : store.chunks()) {
        if (chunk.metadata.value(QLatin1String("source")).toString() == source)
            texts.append(chunk.text);
    }
    return texts.join(QLatin1Char('\n'));
}

// Copies of what the watcher and the spy saw, since both are gone when indexAndWait() returns. The
// job is a plain pointer that this struct does not delete.
struct Run
{
    IndexJob* job = nullptr;
    JobWatcher::Outcome outcome = JobWatcher::Outcome::Running;
    QString error;
    QList<QVariantList> progress;
};

Run indexAndWait(DocumentIndexer& indexer, const QString& folder,
                 const QStringList& filters = QStringList())
{
    Run run;
    run.job = indexer.indexFolder(folder, filters);
    JobWatcher watcher(run.job);
    // Attached after the job was started; no progress is lost because the job emits nothing before
    // control returns to the event loop. Each entry holds files done, files in total and chunks
    // stored so far.
    QSignalSpy progress(run.job, &IndexJob::progress);
    watcher.waitForEnded(60000);
    run.outcome = watcher.outcome();
    run.error = watcher.errorString();
    for (const QVariantList& arguments : qAsConst(progress))
        run.progress.append(arguments);
    return run;
}

// Reads ".fake" files as two pages, noting the thread it ran on.
class PagedReader : public DocumentReader
{
public:
    // Mutable because read() is const, and atomic because read() writes it on another thread than
    // the test that loads it. The release store there pairs with the acquire load in the test.
    mutable QAtomicPointer<QThread> thread;
    QStringList suffixes() const override { return {QStringLiteral("fake")}; }
    QVector<Document> read(const QString&, const QByteArray& content, QString* error) const override
    {
        thread.storeRelease(QThread::currentThread());
        // An empty result with the error set reports a damaged file; the indexer is expected to
        // list this text as the reason for the skip.
        if (content.startsWith("broken")) {
            *error = QStringLiteral("damaged fake file");
            return {};
        }
        QVector<Document> pages;
        const QList<QByteArray> parts = content.split('|');
        // The ids stay empty, as the indexer assigns them from the path. Page numbers start at 1:
        // "x|y" gives "x" with page 1 and "y" with page 2.
        for (int i = 0; i < parts.size(); ++i)
            pages.append(Document{QString(), QString::fromUtf8(parts.at(i)),
                                  QJsonObject{{QLatin1String("page"), i + 1}}});
        return pages;
    }
};

} // namespace

class DocumentIndexerTest : public QObject
{
    Q_OBJECT

private slots:
    void incrementalAcrossRestartsWithTheSqliteStore();
    void skipsAreListedWithTheirReasons();
    void aFileThatTurnsUnreadableLeavesTheIndex();
    // Qt Test calls a slot named like a test plus "_data" to fill its table, then runs the test
    // once for each row. It is not run as a test itself.
    void textEncodingsAreRead_data();
    void textEncodingsAreRead();
    void readersRunOffTheGuiThreadAndNumberChunksThroughPages();
    void nameFiltersIgnoreCaseAndDropExcludedFiles();
    void cancelKeepsWholeFilesAndTheNextRunGoesOn();
    void anotherEmbeddingModelIsRefusedUntilCleared();
    void refusals_data();
    void refusals();
    void oneJobAtATime();
};

void DocumentIndexerTest::incrementalAcrossRestartsWithTheSqliteStore()
{
    QTemporaryDir folder;
    QTemporaryDir data;
    const QString database = data.filePath(QStringLiteral("index.db"));
    const QString a = folder.filePath(QStringLiteral("a.md"));
    const QString b = folder.filePath(QStringLiteral("sub/b.txt"));
    const QString c = folder.filePath(QStringLiteral("c.md"));
    const QString d = folder.filePath(QStringLiteral("sub/deeper/d.md"));
    QVERIFY(
        writeFile(a, note(QStringLiteral("安装"), QStringLiteral("运行 scripts/test.sh 构建。"))));
    QVERIFY(writeFile(b, "Reset the password from the login page.\n"));
    QVERIFY(writeFile(c, note(QStringLiteral("Old"), QStringLiteral("This note will go."))));

    HashingEmbeddings embeddings;
    {
        // This scope plays the first program run: at its end the indexer and the store are
        // destroyed, and the second run has only the database file to go on. The embedding model
        // is declared outside because both runs use it.
        SqliteVectorStore store(database);
        Bm25Index lexical;
        DocumentIndexer indexer;
        indexer.setEmbeddings(&embeddings);
        indexer.setVectorStore(&store);
        indexer.setLexicalIndex(&lexical);
        const Run first = indexAndWait(indexer, folder.path());
        QCOMPARE(first.outcome, JobWatcher::Outcome::Finished);
        // String order puts "c.md" before "sub/b.txt", hence a, c, b.
        QCOMPARE(chunksPerSource(store).keys(), (QStringList{a, c, b}));
        QCOMPARE(store.embeddingModel(), QStringLiteral("hashing-v1-384"));
        QCOMPARE(store.dimensions(), 384);
        QCOMPARE(first.job->chunksStored(), store.size());
        QCOMPARE(first.progress.last(), (QVariantList{3, 3, store.size()}));
        QCOMPARE(lexical.size(), store.size());
        QVERIFY(first.job->skipped().isEmpty());

        const Document stored = store.chunks().first();
        QCOMPARE(stored.id, a + QStringLiteral("#0"));
        QCOMPARE(stored.metadata.value(QLatin1String("heading")).toString(),
                 QStringLiteral("安装"));
        QCOMPARE(stored.metadata.value(QLatin1String("title")).toString(), QStringLiteral("a.md"));
        QCOMPARE(stored.metadata.value(QLatin1String("hash")).toString().size(), 64);
        // The hash is kept in each chunk's metadata and also offered by source. A later run can
        // compare it with the file to tell whether the file changed.
        QCOMPARE(store.sourceHash(a), stored.metadata.value(QLatin1String("hash")).toString());
    }

    // Meanwhile: b changes, c goes, d comes.
    QVERIFY(writeFile(b, "Reset the password from the settings page instead.\n"));
    QVERIFY(QFile::remove(c));
    QVERIFY(writeFile(d, note(QStringLiteral("新"), QStringLiteral("新增的文件。"))));

    SqliteVectorStore store(database);
    // Taken before the second run, to compare afterwards with the entry of the file that was not
    // touched.
    const QString hashOfA = store.sourceHash(a);
    Bm25Index lexical;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    // The lexical index is set before the store here, the reverse of the first run. The store
    // already holds chunks, so setting it has to fill the empty lexical index from them.
    indexer.setLexicalIndex(&lexical);
    indexer.setVectorStore(&store);
    // Rebuilt from the file on start, before anything is indexed.
    QCOMPARE(lexical.size(), store.size());
    const Run second = indexAndWait(indexer, folder.path());
    QCOMPARE(second.outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(chunksPerSource(store).keys(), (QStringList{a, b, d}));
    QCOMPARE(second.job->removedSources(), QStringList{c});
    // Only the changed and the new file are stored again. The unchanged one adds no chunks but
    // still counts as done, so the progress below ends at 3 of 3.
    QCOMPARE(second.job->chunksStored(),
             chunksPerSource(store).value(b) + chunksPerSource(store).value(d));
    QCOMPARE(second.progress.last(), (QVariantList{3, 3, second.job->chunksStored()}));
    QCOMPARE(store.sourceHash(a), hashOfA);
    QVERIFY(textOf(store, b).contains(QStringLiteral("settings page")));
    QCOMPARE(lexical.size(), store.size());
    // None of these words occurs in the remaining files, so any hit would be a leftover of the
    // deleted note.
    QVERIFY(lexical.search(QStringLiteral("This note will go"), 5).isEmpty());
    // value(0) returns a default chunk when the search finds nothing, so the comparison fails
    // cleanly instead of reading past the end of an empty list.
    QCOMPARE(lexical.search(QStringLiteral("新增"), 5)
                 .value(0)
                 .chunk.metadata.value(QLatin1String("source"))
                 .toString(),
             d);

    // Nothing changed: nothing stored, nothing removed.
    const Run third = indexAndWait(indexer, folder.path());
    QCOMPARE(third.outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(third.job->chunksStored(), 0);
    QVERIFY(third.job->removedSources().isEmpty());
    QCOMPARE(third.progress.last(), (QVariantList{3, 3, 0}));
}

void DocumentIndexerTest::skipsAreListedWithTheirReasons()
{
    QTemporaryDir folder;
    const auto path = [&folder](const char* name) {
        return folder.filePath(QLatin1String(name));
    };
    QVERIFY(writeFile(path("good.md"), note(QStringLiteral("Good"), QStringLiteral("Indexed."))));
    // The length is given because the literal contains zero bytes; without it QByteArray would
    // stop at the first one and hold only 8 of the 16 bytes.
    QVERIFY(writeFile(path("image.png"), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    // In UTF-8, 0xE9 opens a three-byte sequence, but a space follows, so these Latin-1 bytes
    // cannot be decoded as UTF-8.
    QVERIFY(writeFile(path("latin1.txt"), "caf\xe9 cr\xe8me\n"));
    QVERIFY(writeFile(path("blank.txt"), " \n\n \t\n"));
    QVERIFY(writeFile(path("manual.pdf"), "%PDF-1.4\n"));
    {
        QFile large(path("large.log"));
        QVERIFY(large.open(QIODevice::WriteOnly));
        // One byte over the limit, which is why the expected reason reads "larger than 20 MB (20.0
        // MB)". resize() sets the length without the test writing that much data, and the scope
        // closes the file before indexing.
        QVERIFY(large.resize(20 * 1024 * 1024 + 1));
    }
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("sub")));
    // The link leads back to the indexed folder itself, so following it blindly would descend
    // without end.
    QVERIFY(QFile::link(folder.path(), path("sub/loop")));
    QVERIFY(QFile::link(path("missing.md"), path("dangling.md")));
    // Root reads any file it may open: a file whose read fails stands in for a forbidden one.
    const bool root = geteuid() == 0;
    if (root) {
        // Opening this file succeeds, but reading from offset 0 fails because nothing is mapped at
        // address 0. Permission bits would not stop root.
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), path("locked.txt")));
    } else {
        QVERIFY(writeFile(path("locked.txt"), "secret\n"));
        QVERIFY(QFile::setPermissions(path("locked.txt"), QFileDevice::Permissions()));
    }
    // Hidden folders are passed over silently: this file appears neither in the skipped list nor
    // in the file total.
    QVERIFY(writeFile(path(".hidden/ignored.md"), "never looked at\n"));

    HashingEmbeddings embeddings(32);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    IndexJob* job = indexer.indexFolder(folder.path());
    QSignalSpy skippedSignals(job, &IndexJob::fileSkipped);
    JobWatcher watcher(job);
    QVERIFY(watcher.waitForEnded(60000));
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Finished);

    QMap<QString, QString> skipped;
    // Keyed by file name, so a file reported twice would collapse into one entry. Comparing the
    // number of signals with the map size below would then reveal it.
    for (const auto& skip : job->skipped())
        skipped.insert(QFileInfo(skip.first).fileName(), skip.second);
    QCOMPARE(skipped.keys(),
             (QStringList{QStringLiteral("blank.txt"), QStringLiteral("dangling.md"),
                          QStringLiteral("image.png"), QStringLiteral("large.log"),
                          QStringLiteral("latin1.txt"), QStringLiteral("locked.txt"),
                          QStringLiteral("loop"), QStringLiteral("manual.pdf")}));
    QCOMPARE(skipped.value(QStringLiteral("blank.txt")), QStringLiteral("no text"));
    QCOMPARE(skipped.value(QStringLiteral("dangling.md")), QStringLiteral("broken symbolic link"));
    QCOMPARE(skipped.value(QStringLiteral("image.png")), QStringLiteral("binary file"));
    QCOMPARE(skipped.value(QStringLiteral("large.log")),
             QStringLiteral("larger than 20 MB (20.0 MB)"));
    QCOMPARE(skipped.value(QStringLiteral("latin1.txt")), QStringLiteral("not UTF-8 text"));
    // Only the start is compared, as the two ways of making the file unreadable need not give the
    // same detail.
    QVERIFY2(
        skipped.value(QStringLiteral("locked.txt")).startsWith(QStringLiteral("cannot be read")),
        qPrintable(skipped.value(QStringLiteral("locked.txt"))));
    QCOMPARE(skipped.value(QStringLiteral("loop")), QStringLiteral("symbolic link loop"));
    QVERIFY(skipped.value(QStringLiteral("manual.pdf")).contains(QStringLiteral("no PDF reader")));
    QCOMPARE(skippedSignals.size(), skipped.size());
    // The one indexed file plus the eight skipped ones. Skipped entries count as done too, the
    // links included, so progress still reaches the total.
    QCOMPARE(job->filesTotal(), 9);
    QCOMPARE(job->filesDone(), 9);
    QCOMPARE(chunksPerSource(store).keys(), QStringList{path("good.md")});
}

void DocumentIndexerTest::aFileThatTurnsUnreadableLeavesTheIndex()
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("notes.txt"));
    QVERIFY(writeFile(file, "plain words\n"));
    HashingEmbeddings embeddings(16);
    InMemoryVectorStore store;
    Bm25Index lexical;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    indexer.setLexicalIndex(&lexical);
    QCOMPARE(indexAndWait(indexer, folder.path()).outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(store.size(), 1);

    // The length of 10 keeps the bytes after the embedded zero. The path stays the same, only the
    // content stops being text.
    QVERIFY(writeFile(file, QByteArray("now\0binary", 10)));
    const Run run = indexAndWait(indexer, folder.path());
    QCOMPARE(run.outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(run.job->skipped().value(0).second, QStringLiteral("binary file"));
    // The file still exists, yet its source is reported as removed as well as skipped: chunks of
    // the old content must not stay searchable in either index.
    QCOMPARE(run.job->removedSources(), QStringList{file});
    QCOMPARE(store.size(), 0);
    QCOMPARE(lexical.size(), 0);
}

void DocumentIndexerTest::textEncodingsAreRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QString text = QStringLiteral("第一行 first line\n第二行 second");
    QTest::newRow("utf-8") << text.toUtf8();
    QTest::newRow("utf-8 with bom") << QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    // replace() changes the string in place, so it works on a copy and leaves the shared text
    // alone.
    QTest::newRow("crlf")
        << QString(text).replace(QStringLiteral("\n"), QStringLiteral("\r\n")).toUtf8();
    QByteArray little("\xFF\xFE");
    QByteArray big("\xFE\xFF");
    for (const QChar c : text) {
        // Writes each UTF-16 unit low byte first, and high byte first for the other array. 第 is
        // U+7B2C, so it becomes 2C 7B here and 7B 2C in the big-endian bytes, each after its byte
        // order mark.
        little.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        big.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
    }
    QTest::newRow("utf-16le with bom") << little;
    QTest::newRow("utf-16be with bom") << big;
}

void DocumentIndexerTest::textEncodingsAreRead()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("notes.txt")), bytes));
    HashingEmbeddings embeddings(16);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    QCOMPARE(indexAndWait(indexer, folder.path()).outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(store.size(), 1);
    // All rows share one expected text: the byte order mark must not end up in the chunk, and
    // "\r\n" must arrive as "\n".
    QCOMPARE(store.chunks().first().text, QStringLiteral("第一行 first line\n第二行 second"));
}

void DocumentIndexerTest::readersRunOffTheGuiThreadAndNumberChunksThroughPages()
{
    QTemporaryDir folder;
    // The reader declares the suffix "fake"; the upper-case name checks that suffixes are matched
    // without regard to case.
    const QString file = folder.filePath(QStringLiteral("book.FAKE"));
    QVERIFY(writeFile(file, "first page text|second page text"));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("broken.fake")), "broken"));
    // Held by shared pointer so that the test can still look at the recorded thread after handing
    // the reader to the indexer.
    auto reader = std::make_shared<PagedReader>();
    HashingEmbeddings embeddings(16);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    indexer.addReader(reader);
    const Run run = indexAndWait(indexer, folder.path());
    QCOMPARE(run.outcome, JobWatcher::Outcome::Finished);
    // Checked first because a null pointer would also differ from the current thread and let the
    // next line pass without the reader having run.
    QVERIFY(reader->thread.loadAcquire());
    QVERIFY(reader->thread.loadAcquire() != QThread::currentThread());
    QCOMPARE(run.job->skipped().value(0).second, QStringLiteral("damaged fake file"));

    const QVector<Document> chunks = store.chunks();
    QCOMPARE(chunks.size(), 2);
    QCOMPARE(chunks.at(0).id, file + QStringLiteral("#0"));
    // Chunk numbers run on through the pages of a file, which keeps the ids unique, whereas
    // "start" begins at 0 again on each page.
    QCOMPARE(chunks.at(1).id, file + QStringLiteral("#1"));
    QCOMPARE(chunks.at(1).text, QStringLiteral("second page text"));
    QCOMPARE(chunks.at(1).metadata.value(QLatin1String("page")).toInt(), 2);
    QCOMPARE(chunks.at(1).metadata.value(QLatin1String("start")).toInt(), 0);
    QCOMPARE(chunks.at(1).metadata.value(QLatin1String("source")).toString(), file);
}

void DocumentIndexerTest::nameFiltersIgnoreCaseAndDropExcludedFiles()
{
    QTemporaryDir folder;
    const QString markdown = folder.filePath(QStringLiteral("Guide.MD"));
    const QString text = folder.filePath(QStringLiteral("notes.txt"));
    QVERIFY(writeFile(markdown, "markdown words\n"));
    QVERIFY(writeFile(text, "text words\n"));
    // Four zero bytes would be reported as a skipped file if it were looked at. The empty skipped
    // list below shows that filtered names are left out rather than skipped.
    QVERIFY(writeFile(folder.filePath(QStringLiteral("data.bin")), QByteArray(4, '\0')));
    HashingEmbeddings embeddings(16);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);

    const Run both =
        indexAndWait(indexer, folder.path(), {QStringLiteral("*.md"), QStringLiteral("*.txt")});
    QCOMPARE(both.outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(chunksPerSource(store).keys(), (QStringList{markdown, text}));
    QVERIFY(both.job->skipped().isEmpty());

    // The text file is still on disk, but a narrower filter takes it out of the run, so its chunks
    // are removed as if it had been deleted. The total counts only names that pass the filter.
    const Run one = indexAndWait(indexer, folder.path(), {QStringLiteral("*.md")});
    QCOMPARE(chunksPerSource(store).keys(), QStringList{markdown});
    QCOMPARE(one.job->removedSources(), QStringList{text});
    QCOMPARE(one.job->filesTotal(), 1);
}

void DocumentIndexerTest::cancelKeepsWholeFilesAndTheNextRunGoesOn()
{
    QTemporaryDir folder;
    // The same splitter predicts the chunk counts here and is given to the indexer below. With
    // different settings the comparison by file would fail.
    TextSplitter splitter;
    splitter.setChunkSize(200);
    splitter.setChunkOverlap(20);
    QMap<QString, int> expected;
    for (int i = 0; i < 300; ++i) {
        const QString file =
            folder.filePath(QStringLiteral("n%1.md").arg(i, 3, 10, QLatin1Char('0')));
        QString body;
        for (int line = 0; line < 30; ++line)
            body += QStringLiteral("第 %1 篇笔记的第 %2 行，words %3.\n")
                        .arg(i)
                        .arg(line)
                        .arg(i * line);
        QVERIFY(writeFile(file, body.toUtf8()));
        expected.insert(file, splitter.split(Document{file, body, {}}).size());
    }
    HashingEmbeddings embeddings(64);
    InMemoryVectorStore store;
    Bm25Index lexical;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    indexer.setLexicalIndex(&lexical);
    indexer.setTextSplitter(splitter);

    IndexJob* job = indexer.indexFolder(folder.path());
    JobWatcher watcher(job);
    // The slot takes only the first argument of the signal, the number of files done. With the job
    // as context object, the connection goes away together with the job.
    connect(job, &IndexJob::progress, job, [job](int done) {
        if (done >= 5)
            job->cancel();
    });
    QVERIFY(watcher.waitForEnded(60000));
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Canceled);
    QCOMPARE(watcher.signalNames().mid(watcher.signalNames().size() - 2),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    QtAgentTestSupport::settle();
    const QMap<QString, int> stored = chunksPerSource(store);
    // Progress had reached five files before the cancel, so at least those are stored; fewer than
    // 300 shows that the run really stopped early.
    QVERIFY(stored.size() >= 5);
    QVERIFY(stored.size() < 300);
    // A canceled run may leave files out but must not leave one half stored. A partial file would
    // show a lower count than the splitter predicted.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        QCOMPARE(it.value(), expected.value(it.key()));
    QCOMPARE(lexical.size(), store.size());

    const Run rest = indexAndWait(indexer, folder.path());
    QCOMPARE(rest.outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(chunksPerSource(store), expected);
    // The second run may store only what was missing. The lambda adds up the chunks held after the
    // cancel, taken from the map saved before this run; storing finished files again would make
    // the job's count too high.
    QCOMPARE(
        rest.job->chunksStored(), store.size() - [&] {
            int before = 0;
            for (int count : stored)
                before += count;
            return before;
        }());
}

void DocumentIndexerTest::anotherEmbeddingModelIsRefusedUntilCleared()
{
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("a.md")), "some words\n"));
    // The default size is 384 and the other model uses 64. The size is part of the model name, so
    // the store can tell them apart.
    HashingEmbeddings first;
    HashingEmbeddings second(64);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setVectorStore(&store);
    indexer.setEmbeddings(&first);
    QCOMPARE(indexAndWait(indexer, folder.path()).outcome, JobWatcher::Outcome::Finished);

    indexer.setEmbeddings(&second);
    const Run refused = indexAndWait(indexer, folder.path());
    QCOMPARE(refused.outcome, JobWatcher::Outcome::Failed);
    QVERIFY2(refused.error.contains(QStringLiteral("\"hashing-v1-384\"")) &&
                 refused.error.contains(QStringLiteral("\"hashing-v1-64\"")) &&
                 refused.error.contains(QStringLiteral("clear the index")),
             qPrintable(refused.error));
    // The refused run must leave the store as it was, still tied to the first model.
    QCOMPARE(store.embeddingModel(), QStringLiteral("hashing-v1-384"));

    // Clearing also forgets the model and its dimensions, so the next run can set both to those of
    // the second model. The unchanged file is indexed again because its stored hash is gone as
    // well.
    QVERIFY(store.clear());
    QCOMPARE(indexAndWait(indexer, folder.path()).outcome, JobWatcher::Outcome::Finished);
    QCOMPARE(store.embeddingModel(), QStringLiteral("hashing-v1-64"));
    QCOMPARE(store.dimensions(), 64);
}

void DocumentIndexerTest::refusals_data()
{
    QTest::addColumn<bool>("withModel");
    QTest::addColumn<bool>("withStore");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("error");
    // An empty folder column stands for the existing temporary folder, so these two rows can fail
    // only for the missing model or store.
    QTest::newRow("no model") << false << true << QString() << QStringLiteral("no embedding model");
    QTest::newRow("no store") << true << false << QString() << QStringLiteral("no vector store");
    QTest::newRow("no folder") << true << true << QStringLiteral("missing")
                               << QStringLiteral("does not exist");
    QTest::newRow("empty path") << true << true << QStringLiteral(" ")
                                << QStringLiteral("No folder");
}

void DocumentIndexerTest::refusals()
{
    QFETCH(bool, withModel);
    QFETCH(bool, withStore);
    QFETCH(QString, folder);
    QFETCH(QString, error);
    QTemporaryDir base;
    HashingEmbeddings embeddings(8);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    if (withModel)
        indexer.setEmbeddings(&embeddings);
    if (withStore)
        indexer.setVectorStore(&store);
    // Turns the column into a path: " " is passed on unchanged to test a blank path, "" becomes
    // the temporary folder, and "missing" becomes a name inside it that was never created.
    const QString path = folder.trimmed().isEmpty() && !folder.isEmpty() ? folder
                         : folder.isEmpty()                              ? base.path()
                                                                         : base.filePath(folder);
    JobWatcher watcher(indexer.indexFolder(path));
    // Even a refusal known at once is reported later: the job returns unfinished, which gives the
    // caller time to connect to its signals.
    QVERIFY(!watcher.job()->isFinished());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    QVERIFY2(watcher.errorString().contains(error), qPrintable(watcher.errorString()));
    // Compares the complete list, so a refused job may emit nothing besides these two signals, in
    // this order.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
}

void DocumentIndexerTest::oneJobAtATime()
{
    QTemporaryDir folder;
    QVERIFY(writeFile(folder.filePath(QStringLiteral("a.md")), "words\n"));
    HashingEmbeddings embeddings(8);
    InMemoryVectorStore store;
    DocumentIndexer indexer;
    indexer.setEmbeddings(&embeddings);
    indexer.setVectorStore(&store);
    JobWatcher first(indexer.indexFolder(folder.path()));
    // Started before the event loop has run, so the first job is still active. The new call
    // returns a job of its own that fails, and the first one must go on undisturbed.
    JobWatcher second(indexer.indexFolder(folder.path()));
    QVERIFY(second.waitForEnded());
    QVERIFY(second.errorString().contains(QStringLiteral("already indexing")));
    QVERIFY(first.waitForEnded());
    QCOMPARE(first.outcome(), JobWatcher::Outcome::Finished);
    // Once the first job has ended the indexer accepts work again, so neither it nor the refused
    // job leaves the indexer marked as busy.
    JobWatcher third(indexer.indexFolder(folder.path()));
    QVERIFY(third.waitForEnded());
    QCOMPARE(third.outcome(), JobWatcher::Outcome::Finished);
}

QTEST_GUILESS_MAIN(DocumentIndexerTest)
#include "tst_documentindexer.moc"
