/*
 * Tests SqliteVectorStore, which keeps text chunks with their vectors in an SQLite file, together
 * with the embedding model they belong to. Most tests fill a store, let it close, change the file
 * where needed and open a new store on the same path, so the results must come from disk. Unlike a
 * single bad search result, damage found on opening makes the store report no chunks at all and
 * refuse to add until clear() succeeds. Chunks, vectors and scores come from helpers that give the
 * same values on every call, so exact comparison is possible. init() gives each test a fresh
 * folder and path.
 */
#include <QtAgent/SqliteVectorStore.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// The source is the part of the id before the first '#': "/docs/1.md#3" gives "/docs/1.md".
// removeSource(), replaceSource() and sourceHash() are called with that value, so ids in these
// tests need this form.
Document chunk(const QString& id, const QString& hash = QStringLiteral("h"))
{
    Document result;
    result.id = id;
    result.text = QStringLiteral("text of ") + id;
    result.metadata.insert(QLatin1String("source"), id.section(QLatin1Char('#'), 0, 0));
    result.metadata.insert(QLatin1String("hash"), hash);
    return result;
}

QStringList ids(const QVector<Document>& chunks)
{
    QStringList list;
    for (const Document& chunk : chunks)
        list.append(chunk.id);
    return list;
}

// Joins id and score in result order, so comparing two lists checks both at once. 17 significant
// digits are enough to tell any two doubles apart, so equal text means equal scores and not merely
// close ones.
QStringList ranking(const QVector<ScoredChunk>& results)
{
    QStringList list;
    for (const ScoredChunk& result : results)
        list.append(result.chunk.id + QLatin1Char('=') + QString::number(result.score, 'g', 17));
    return list;
}

// Gives the same vector for the same seed on each call. Unsigned arithmetic wraps by definition;
// the shift leaves 24 bits, so the cast to int cannot turn negative, and the values lie between
// -1000/997 and 1000/997. For seed 0 the state starts at 7 and becomes 1025555898; shifted by 8
// that is 4006077, its remainder by 2001 is 75, and the first value is -925/997, about -0.928.
QVector<float> vectorFor(int seed, int dimensions)
{
    QVector<float> vector(dimensions);
    quint32 state = quint32(seed) * 2654435761u + 7u;
    for (float& value : vector) {
        state = state * 1664525u + 1013904223u;
        value = float(int(state >> 8) % 2001 - 1000) / 997.0f;
    }
    return vector;
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs statements on the file through a connection of the test's own, as another program or
// a damaged disk would change it.
void changeOutside(const QString& path, const QStringList& statements,
                   const std::function<void(QSqlQuery&)>& more = {})
{
    // The fixed name allows one such connection at a time, so these calls must not be nested.
    const QString name = QStringLiteral("outside");
    {
        QSqlDatabase outside = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        outside.setDatabaseName(path);
        QVERIFY(outside.open());
        QSqlQuery query(outside);
        for (const QString& statement : statements)
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
        // The callback gets the same query after the statements have run and while the connection
        // is still open. An empty function is skipped, so a caller may pass statements alone. A
        // failed QVERIFY inside a callback leaves just the callback, though the test is still
        // marked as failed.
        if (more)
            more(query);
        outside.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Three sources of 384-dimensional vectors under the model "hashing-384".
void fill(SqliteVectorStore& store)
{
    QVERIFY(store.setEmbeddingModel(QStringLiteral("hashing-384"), 384));
    // Adds 3 times 40, so 120 chunks, one add() per source. Seeds are 1000 apart for each source
    // and i stays below 40, so no two chunks start from the same seed. The hash is the same within
    // a source, which lets sourceHash() answer for the whole of it.
    for (int source = 0; source < 3; ++source) {
        QVector<Document> chunks;
        QVector<QVector<float>> vectors;
        for (int i = 0; i < 40; ++i) {
            chunks.append(chunk(QStringLiteral("/docs/%1.md#%2").arg(source).arg(i),
                                QStringLiteral("hash%1").arg(source)));
            vectors.append(vectorFor(source * 1000 + i, 384));
        }
        QString error;
        QVERIFY2(store.add(chunks, vectors, &error), qPrintable(error));
    }
}

} // namespace

class SqliteVectorStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void survivesARestartWithTheSameChunksAndResults();
    void refusesAnotherModelAfterARestart();
    void vectorsAreLittleEndianFloatBlobsBesideTheModel();
    void failedWriteRollsBackAndKeepsTheOldChunks_data();
    void failedWriteRollsBackAndKeepsTheOldChunks();
    void notADatabaseFailsClearlyAndStaysUntouched();
    void corruptPagesFailClearly();
    void damagedRowFailsClearlyUntilCleared_data();
    void damagedRowFailsClearlyUntilCleared();
    void unopenableFileFailsAndIsRetried();
    void eachStoreHasItsOwnConnection();

private:
    // Held by pointer so that init() can replace it; destroying the old object also deletes its
    // folder.
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_path;
};

// Qt Test calls this before each test function and again before each of its data rows, so no row
// sees a file damaged by the one before.
void SqliteVectorStoreTest::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    m_path = m_folder->filePath(QStringLiteral("index.db"));
}

void SqliteVectorStoreTest::survivesARestartWithTheSameChunksAndResults()
{
    QVector<Document> chunks;
    QStringList before;
    const QVector<float> query = vectorFor(77, 384);
    {
        SqliteVectorStore store(m_path);
        QCOMPARE(store.lastError(), QString());
        fill(store);
        QVERIFY(store.removeSource(QStringLiteral("/docs/1.md")));
        QVERIFY(store.replaceSource(QStringLiteral("/docs/2.md"),
                                    {chunk(QStringLiteral("/docs/2.md#0"), QStringLiteral("new"))},
                                    {vectorFor(5, 384)}));
        // Taken after the removal and the replacement, so the reopened store must show those
        // changes and not just the first fill.
        chunks = store.chunks();
        before = ranking(store.search(query, 10));
    }
    SqliteVectorStore reopened(m_path);
    QCOMPARE(reopened.lastError(), QString());
    // Of the 120 chunks, 40 went with source 1 and the 40 of source 2 were replaced by one: 40 + 1
    // = 41.
    QCOMPARE(reopened.size(), 41);
    QCOMPARE(reopened.chunks(), chunks);
    QCOMPARE(ranking(reopened.search(query, 10)), before);
    QCOMPARE(reopened.embeddingModel(), QStringLiteral("hashing-384"));
    QCOMPARE(reopened.dimensions(), 384);
    QCOMPARE(reopened.sourceHash(QStringLiteral("/docs/0.md")), QStringLiteral("hash0"));
    // A source that was removed has no hash, so a caller comparing hashes would see it as not
    // indexed.
    QCOMPARE(reopened.sourceHash(QStringLiteral("/docs/1.md")), QString());
    QCOMPARE(reopened.sourceHash(QStringLiteral("/docs/2.md")), QStringLiteral("new"));
    // The order added survives too: a later add comes after the reopened chunks.
    QVERIFY(reopened.add({chunk(QStringLiteral("/docs/9.md#0"))}, {vectorFor(1, 384)}));
    QCOMPARE(ids(reopened.chunks()).last(), QStringLiteral("/docs/9.md#0"));
}

void SqliteVectorStoreTest::refusesAnotherModelAfterARestart()
{
    {
        SqliteVectorStore store(m_path);
        fill(store);
    }
    SqliteVectorStore store(m_path);
    QString error;
    // Model and vector size are kept in the file. Vectors of different models cannot be compared,
    // so a filled store refuses to change over.
    QVERIFY(!store.setEmbeddingModel(QStringLiteral("text-embedding-3-small"), 1536, &error));
    QVERIFY2(error.contains(QLatin1String("embedding model 'hashing-384' (384 dimensions)")) &&
                 error.contains(QLatin1String("need a re-index")),
             qPrintable(error));
    QCOMPARE(store.lastError(), error);
    QVERIFY(!store.add({chunk(QStringLiteral("x#0"))}, {vectorFor(1, 1536)}, &error));
    QVERIFY(error.contains(QLatin1String("re-index")));
    // Naming the recorded model again is accepted and clears the error left by the refusals.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("hashing-384"), 384, &error));
    QCOMPARE(store.lastError(), QString());

    QVERIFY(store.clear());
    // Works now because clear() dropped the recorded model along with the chunks.
    QVERIFY(store.setEmbeddingModel(QStringLiteral("text-embedding-3-small"), 1536));
    // Opened while the other store is still alive and before any chunk was added, so the model
    // must have been written to the file as soon as it was set.
    SqliteVectorStore again(m_path);
    QCOMPARE(again.size(), 0);
    QCOMPARE(again.embeddingModel(), QStringLiteral("text-embedding-3-small"));
    QCOMPARE(again.dimensions(), 1536);
}

void SqliteVectorStoreTest::vectorsAreLittleEndianFloatBlobsBesideTheModel()
{
    // Includes a negative number, a zero and a very small fraction, which a conversion through
    // rounded text could change.
    const QVector<float> vector{1.5f, -2.25f, 0.0f, 3e-8f};
    {
        SqliteVectorStore store(m_path);
        QVERIFY(store.setEmbeddingModel(QStringLiteral("tiny"), 4));
        QVERIFY(store.add({chunk(QStringLiteral("a#0"))}, {vector}));
    }
    QByteArray expected;
    for (const float value : vector) {
        // Copies the bits of the float unchanged and then writes them lowest byte first on any
        // machine. 1.5f is 0x3FC00000 and becomes the bytes 00 00 C0 3F. Building the expected
        // blob this way ties the test to the file format and not to the host's byte order.
        quint32 bits;
        std::memcpy(&bits, &value, sizeof bits);
        char bytes[4];
        qToLittleEndian(bits, bytes);
        expected.append(bytes, 4);
    }
    changeOutside(m_path, {}, [&](QSqlQuery& query) {
        QVERIFY(query.exec(QStringLiteral("SELECT id, source, vector FROM qtagent_vector_chunks")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("a#0"));
        QCOMPARE(query.value(1).toString(), QStringLiteral("a"));
        QCOMPARE(query.value(2).toByteArray(), expected);
        // Sorted by key, so the comparison does not depend on the order in which the entries were
        // written.
        QVERIFY(query.exec(QStringLiteral("SELECT key, value FROM qtagent_vector_meta "
                                          "ORDER BY key")));
        QStringList meta;
        while (query.next())
            meta.append(query.value(0).toString() + QLatin1Char('=') + query.value(1).toString());
        QCOMPARE(meta,
                 QStringList({QStringLiteral("dimensions=4"),
                              QStringLiteral("embedding_model=tiny"), QStringLiteral("format=1")}));
    });
}

void SqliteVectorStoreTest::failedWriteRollsBackAndKeepsTheOldChunks_data()
{
    // True replaces a source that already has 40 chunks; false adds a source the store does not
    // know. The trigger names chunk #3 of both.
    QTest::addColumn<bool>("replace");
    QTest::newRow("replaceSource") << true;
    QTest::newRow("add") << false;
}

void SqliteVectorStoreTest::failedWriteRollsBackAndKeepsTheOldChunks()
{
    QFETCH(bool, replace);

    QVector<Document> before;
    {
        SqliteVectorStore store(m_path);
        fill(store);
        before = store.chunks();
    }
    // The disk fails in the middle of the file's chunks, after some rows went in.
    changeOutside(
        m_path, {QStringLiteral("CREATE TRIGGER fail_midway BEFORE INSERT ON qtagent_vector_chunks "
                                "WHEN NEW.id = '/docs/1.md#3' OR NEW.id = '/docs/7.md#3' "
                                "BEGIN SELECT RAISE(ABORT, 'disk gone'); END")});

    // Opened after the trigger was created, as fill() would be unaffected by it but the writes
    // below are not.
    SqliteVectorStore store(m_path);
    QCOMPARE(store.chunks(), before);
    QVector<Document> chunks;
    QVector<QVector<float>> vectors;
    const QString source = replace ? QStringLiteral("/docs/1.md") : QStringLiteral("/docs/7.md");
    // The batch has chunks #0 to #5 and the trigger refuses #3, so three inserts have succeeded by
    // then. RAISE(ABORT) undoes just the failing insert; the three before it have to be undone by
    // the store.
    for (int i = 0; i < 6; ++i) {
        chunks.append(chunk(QStringLiteral("%1#%2").arg(source).arg(i), QStringLiteral("v2")));
        vectors.append(vectorFor(i, 384));
    }
    QString error;
    if (replace)
        QVERIFY(!store.replaceSource(source, chunks, vectors, &error));
    else
        QVERIFY(!store.add(chunks, vectors, &error));
    // The message must give the file, the database's own reason and the chunk being written.
    QVERIFY2(error.startsWith(QStringLiteral("Vector store '%1' failed: ").arg(m_path)) &&
                 error.contains(QLatin1String("disk gone")) &&
                 error.contains(QStringLiteral("chunk '%1#3'").arg(source)),
             qPrintable(error));
    QCOMPARE(store.lastError(), error);
    // Asks the store that failed; the reopened one further down asks the file. Both must show the
    // old chunks, or the running store and the disk would disagree.
    QCOMPARE(store.chunks(), before);
    QCOMPARE(store.sourceHash(QStringLiteral("/docs/1.md")), QStringLiteral("hash1"));

    SqliteVectorStore reopened(m_path);
    QCOMPARE(reopened.lastError(), QString());
    QCOMPARE(reopened.chunks(), before);
    // Writes that avoid the failing row still go through.
    QVERIFY(store.removeSource(QStringLiteral("/docs/0.md"), &error));
    // A successful write also clears the error of the earlier failure.
    QCOMPARE(store.lastError(), QString());
}

void SqliteVectorStoreTest::notADatabaseFailsClearlyAndStaysUntouched()
{
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8192, 'Z'));
    file.close();

    SqliteVectorStore store(m_path);
    const QString prefix = QStringLiteral("Cannot open vector store '%1': ").arg(m_path);
    // This store tries the file on construction, so the error is there before any other call.
    QVERIFY2(store.lastError().startsWith(prefix), qPrintable(store.lastError()));
    QVERIFY2(store.lastError().contains(QLatin1String("not a database")),
             qPrintable(store.lastError()));
    QCOMPARE(store.size(), 0);
    QVERIFY(store.search({1, 0}, 3).isEmpty());
    QString error;
    QVERIFY(!store.add({chunk(QStringLiteral("a#0"))}, {{1, 0}}, &error));
    QVERIFY(error.startsWith(prefix));
    QVERIFY(!store.setEmbeddingModel(QStringLiteral("m"), 2, &error));
    QVERIFY(!store.removeSource(QStringLiteral("a"), &error));
    // Even clear() is refused: it empties a vector store but does not overwrite a file that is
    // something else.
    QVERIFY(!store.clear(&error));
    QVERIFY(error.startsWith(prefix));
    QCOMPARE(contentsOf(m_path), QByteArray(8192, 'Z'));
}

void SqliteVectorStoreTest::corruptPagesFailClearly()
{
    {
        SqliteVectorStore store(m_path);
        // The block closes the store first, so its writes are finished before the bytes of the
        // file are changed directly.
        fill(store);
    }
    // Everything after the first page (the schema) overwritten, as a broken disk might.
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const qint64 size = file.size();
    // Makes sure there is plenty behind the first page to destroy. The vectors alone take 120
    // times 1536 bytes, so 184320.
    QVERIFY(size > 64 * 1024);
    // Keeping the first 4096 bytes leaves the header intact, so SQLite still accepts the file as a
    // database and fails later, with "malformed", when it reads the tables.
    QVERIFY(file.seek(4096));
    file.write(QByteArray(int(size - 4096), char(0xA5)));
    file.close();

    SqliteVectorStore store(m_path);
    QVERIFY2(store.lastError().contains(m_path), qPrintable(store.lastError()));
    QVERIFY2(store.lastError().contains(QLatin1String("malformed")), qPrintable(store.lastError()));
    QCOMPARE(store.size(), 0);
    QVERIFY(store.search(vectorFor(1, 384), 3).isEmpty());
    QString error;
    QVERIFY(!store.add({chunk(QStringLiteral("a#0"))}, {vectorFor(1, 384)}, &error));
    QVERIFY(error.contains(m_path));
}

void SqliteVectorStoreTest::damagedRowFailsClearlyUntilCleared_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QByteArray>("blob"); // bound as :blob when set

    // The blob is 4 bytes long, which would be one valid float, so it is the length that fails:
    // 384 numbers of 4 bytes need 1536.
    QTest::newRow("vector of the wrong size")
        << "UPDATE qtagent_vector_chunks SET vector = X'0000803F' WHERE id = '/docs/1.md#7'"
        << "the vector of chunk '/docs/1.md#7' has 4 bytes, not 1536 (384 dimensions of 4 bytes)"
        << QByteArray();
    QTest::newRow("vector a text")
        << "UPDATE qtagent_vector_chunks SET vector = 'abc' WHERE id = '/docs/2.md#0'"
        << "the vector of chunk '/docs/2.md#0' has 3 bytes" << QByteArray();
    // The length stays at 1536, so the size check passes. The first four bytes, read lowest first,
    // are 0x7FC00000, which is a NaN, so just the check of the numbers can catch this row.
    QByteArray notFinite(1536, '\0');
    notFinite.replace(0, 4, QByteArray::fromHex("0000c07f"));
    QTest::newRow("vector not finite")
        << "UPDATE qtagent_vector_chunks SET vector = :blob WHERE id = '/docs/0.md#1'"
        << "The vector of chunk '/docs/0.md#1' holds a number that is not finite" << notFinite;
    QTest::newRow("metadata not JSON")
        << "UPDATE qtagent_vector_chunks SET metadata = '{broken' WHERE id = '/docs/0.md#3'"
        << "the metadata of chunk '/docs/0.md#3' is not a JSON object" << QByteArray();
    // The source is stored twice, in its own column and in the metadata. Both are valid here, and
    // it is their disagreement that has to be reported.
    QTest::newRow("source not the metadata's")
        << "UPDATE qtagent_vector_chunks SET source = 'elsewhere' WHERE id = '/docs/0.md#0'"
        << "chunk '/docs/0.md#0' is filed under source 'elsewhere' but its metadata names "
           "'/docs/0.md'"
        << QByteArray();
    QTest::newRow("size not a number")
        << "UPDATE qtagent_vector_meta SET value = 'many' WHERE key = 'dimensions'"
        << "the recorded vector size 'many' is not a size" << QByteArray();
    // The store writes format 1, so 9 stands for a file it must not try to interpret.
    QTest::newRow("a later format")
        << "UPDATE qtagent_vector_meta SET value = '9' WHERE key = 'format'"
        << "is in format 9, which this version of QtAgent cannot read" << QByteArray();
}

void SqliteVectorStoreTest::damagedRowFailsClearlyUntilCleared()
{
    QFETCH(QString, statement);
    QFETCH(QString, problem);
    QFETCH(QByteArray, blob);

    {
        SqliteVectorStore store(m_path);
        fill(store);
    }
    changeOutside(m_path, {}, [&](QSqlQuery& query) {
        QVERIFY(query.prepare(statement));
        // Rows without a blob carry a null array, and their statements have no :blob placeholder
        // to bind.
        if (!blob.isNull())
            query.bindValue(QStringLiteral(":blob"), blob);
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
        // Guards against a statement that matches nothing and so leaves the file undamaged.
        QCOMPARE(query.numRowsAffected(), 1);
    });

    SqliteVectorStore store(m_path);
    QVERIFY2(store.lastError().startsWith(QStringLiteral("Vector store '%1' ").arg(m_path)),
             qPrintable(store.lastError()));
    QVERIFY2(store.lastError().contains(problem), qPrintable(store.lastError()));
    // One bad entry makes the store show nothing, instead of searching an index that is silently
    // incomplete.
    QCOMPARE(store.size(), 0);
    QVERIFY(store.chunks().isEmpty());
    QVERIFY(store.search(vectorFor(1, 384), 3).isEmpty());
    QString error;
    // Adding is refused with the original problem, so new chunks do not end up beside the damaged
    // ones.
    QVERIFY(!store.add({chunk(QStringLiteral("x#0"))}, {vectorFor(1, 384)}, &error));
    QVERIFY(error.contains(problem));

    // Clearing is the way out of the damaged state, and it works on the same object without
    // reopening.
    QVERIFY2(store.clear(&error), qPrintable(error));
    QCOMPARE(store.lastError(), QString());
    QVERIFY(store.add({chunk(QStringLiteral("x#0"))}, {vectorFor(1, 384)}, &error));
    SqliteVectorStore reopened(m_path);
    QCOMPARE(reopened.lastError(), QString());
    // Reopening shows that the damage is gone from the file too and that just the chunk added
    // after clear() is left.
    QCOMPARE(ids(reopened.chunks()), QStringList{QStringLiteral("x#0")});
}

void SqliteVectorStoreTest::unopenableFileFailsAndIsRetried()
{
    const QString path = m_folder->filePath(QStringLiteral("later/index.db"));
    SqliteVectorStore store(path);
    QVERIFY2(
        store.lastError().startsWith(QStringLiteral("Cannot open vector store '%1': ").arg(path)),
        qPrintable(store.lastError()));
    QString error;
    // The folder is still missing, so another attempt fails as the first one did.
    QVERIFY(!store.add({chunk(QStringLiteral("a#0"))}, {{1, 0}}, &error));

    QVERIFY(QDir(m_folder->path()).mkdir(QStringLiteral("later")));
    // The same object succeeds once the folder exists, so a failed open is not final: the store
    // tries again when it is next used.
    QVERIFY2(store.add({chunk(QStringLiteral("a#0"))}, {{1, 0}}, &error), qPrintable(error));
    QCOMPARE(store.lastError(), QString());
    // A temporary second store reads the file while the first is still open, which shows that the
    // chunk was written and not just held in memory.
    QCOMPARE(SqliteVectorStore(path).size(), 1);
}

void SqliteVectorStoreTest::eachStoreHasItsOwnConnection()
{
    auto first = std::make_unique<SqliteVectorStore>(m_path);
    SqliteVectorStore second(m_folder->filePath(QStringLiteral("other.db")));
    QVERIFY(first->connectionName() != second.connectionName());
    QVERIFY(QSqlDatabase::contains(first->connectionName()));
    QVERIFY(first->add({chunk(QStringLiteral("a#0"))}, {{1, 0}}));
    QVERIFY(second.add({chunk(QStringLiteral("b#0"))}, {{0, 1}}));
    const QString name = first->connectionName();
    // Destroying one store must close its own connection and no other; the second is read and
    // written right after to prove it.
    first.reset();
    QVERIFY(!QSqlDatabase::contains(name));
    QCOMPARE(ids(second.chunks()), QStringList{QStringLiteral("b#0")});
    QVERIFY(second.add({chunk(QStringLiteral("c#0"))}, {{1, 1}}));
    // The chunk added by the destroyed store is still in its file, and those of the other store
    // went to theirs.
    QCOMPARE(SqliteVectorStore(m_path).size(), 1);
}

QTEST_GUILESS_MAIN(SqliteVectorStoreTest)
#include "tst_sqlitevectorstore.moc"
