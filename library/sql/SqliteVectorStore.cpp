/*
 * Keeps text chunks and their embedding vectors in an SQLite file and answers searches and other
 * reads from a copy in memory. The constructor loads the file into that copy. Every change except
 * clear() goes through Private::change(), which loads first if needed, applies the change to
 * memory and then writes it to the file in one transaction, reloading memory if the write fails.
 * clear() works the other way round, emptying the file and then loading it. Results of the load
 * and of changes are kept in lastError.
 */
#include "SqliteVectorStore.h"

#include "SqliteConnection_p.h"

#include <QtAgent/InMemoryVectorStore.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtEndian>

#include <cstring>
#include <functional>

namespace HalvernQtLib::QtAgent {

namespace {

// The layout below; a file of a later layout is refused rather than misread.
const QString formatVersion = QStringLiteral("1");

// Holds three rows, for the format, the embedding model and the vector size, which writeModel()
// writes and read() picks out by key.
const QString createMeta = QStringLiteral("CREATE TABLE IF NOT EXISTS qtagent_vector_meta ("
                                          "key TEXT PRIMARY KEY, value TEXT NOT NULL)");
// seq keeps the order added, which search ties and chunks() follow, across restarts too.
const QString createChunks = QStringLiteral("CREATE TABLE IF NOT EXISTS qtagent_vector_chunks ("
                                            "seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                            "id TEXT NOT NULL UNIQUE, "
                                            "source TEXT NOT NULL, "
                                            "text TEXT NOT NULL, "
                                            "metadata TEXT NOT NULL, "
                                            "vector BLOB NOT NULL)");
// Serves deleteSource(), which selects rows by source alone.
const QString createSourceIndex =
    QStringLiteral("CREATE INDEX IF NOT EXISTS qtagent_vector_chunks_source "
                   "ON qtagent_vector_chunks (source)");

// These keys are part of the file format. If one were renamed, read() would take the value in an
// existing file as not recorded, and a missing format is accepted.
const QString formatKey = QStringLiteral("format");
const QString modelKey = QStringLiteral("embedding_model");
const QString dimensionsKey = QStringLiteral("dimensions");

// Rows go to the copy in memory in batches, which bounds the memory a load needs beside it.
constexpr int LoadBatch = 1024;

// Used for the values bound in writes, and in deleteSource() too, so a source is looked up in the
// same form in which insert() stored it.
QString text(const QString& value)
{
    return SqliteConnection::bindable(value);
}

// The metadata decides a chunk's source; the source column is a copy of it for SQL. A chunk
// without the key, or with a value that is not a string, gets an empty source.
QString sourceOf(const Document& chunk)
{
    return chunk.metadata.value(QLatin1String("source")).toString();
}

// Stores each float as its 4-byte bit pattern in little-endian order, so the file reads the same
// on any byte order. The value 1.0 has the bits 0x3F800000 and becomes the bytes 00 00 80 3F;
// three floats take 12 bytes. memcpy copies the bits without breaking aliasing rules.
QByteArray encode(const QVector<float>& vector)
{
    QByteArray bytes(vector.size() * int(sizeof(float)), Qt::Uninitialized);
    char* out = bytes.data();
    for (const float value : vector) {
        quint32 bits;
        std::memcpy(&bits, &value, sizeof bits);
        qToLittleEndian(bits, out);
        out += sizeof bits;
    }
    return bytes;
}

// The reverse of encode(). The division drops a remainder, so read() refuses byte counts that are
// not a multiple of 4 before calling this.
QVector<float> decode(const QByteArray& bytes)
{
    QVector<float> vector(bytes.size() / int(sizeof(float)));
    const char* in = bytes.constData();
    for (float& value : vector) {
        const quint32 bits = qFromLittleEndian<quint32>(in);
        std::memcpy(&value, &bits, sizeof value);
        in += sizeof bits;
    }
    return vector;
}

// Returns false in every case so that callers can report and leave in one statement. It does not
// set lastError; finish() does that once the whole change has ended.
bool fail(const QString& text, QString* error)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

class SqliteVectorStore::Private
{
public:
    // The index statement follows the one for the chunk table, because SQLite can only index a
    // table that exists.
    explicit Private(const QString& databaseFile)
        : connection(databaseFile, QStringLiteral("qtagent-vectors"),
                     {createMeta, createChunks, createSourceIndex},
                     QStringLiteral("Cannot open vector store '%1': %2"),
                     QStringLiteral("Vector store '%1' failed: %2"))
    {}

    SqliteConnection connection;
    // The copy in memory mirrors the file only while loaded.
    bool loaded = false;
    // Takes each change before the file does, and its checks are the ones that refuse unsuitable
    // input.
    InMemoryVectorStore memory;
    // Empty after a success. Set by the constructor's load and by finish(); searches and other
    // reads leave it as it is.
    QString lastError;

    QString damaged(const QString& problem) const
    {
        return QStringLiteral("Vector store '%1' is damaged: %2; clear it and index again.")
            .arg(connection.databaseFile(), problem);
    }

    // Reads the file into memory. Empty on success; on failure memory stays empty.
    QString load()
    {
        // Emptied before the file is opened, so that even a failure to open leaves no old chunks
        // behind.
        memory.clear();
        loaded = false;
        QSqlDatabase database;
        const QString problem = connection.open(&database);
        if (!problem.isEmpty())
            return problem;
        QString failure = read(database);
        if (failure.isEmpty()) {
            loaded = true;
        } else {
            // read() may have added some batches before it met a damaged row, and a partial copy
            // must not remain. As loaded stays false, the next change tries the load again.
            memory.clear();
        }
        return failure;
    }

    // Checks the recorded format, model and vector size first, then streams the chunks in the
    // order they were added into memory. The first problem ends the read with its text, and load()
    // then drops whatever was already added.
    QString read(QSqlDatabase& database)
    {
        QString format;
        QString model;
        QString dimensionsText;
        {
            // The block ends this SELECT before the following queries run.
            QSqlQuery query(database);
            query.setForwardOnly(true);
            if (!query.exec(QStringLiteral("SELECT key, value FROM qtagent_vector_meta")))
                return connection.queryFailed(query);
            while (query.next()) {
                const QString key = query.value(0).toString();
                if (key == formatKey)
                    format = query.value(1).toString();
                else if (key == modelKey)
                    model = query.value(1).toString();
                else if (key == dimensionsKey)
                    dimensionsText = query.value(1).toString();
            }
            if (query.lastError().isValid())
                return connection.queryFailed(query);
        }
        // A file without a format row, such as a new one, is accepted; any other format than the
        // current one is refused before a chunk is read.
        if (!format.isEmpty() && format != formatVersion)
            return QStringLiteral("Vector store '%1' is in format %2, which this version of "
                                  "QtAgent cannot read.")
                .arg(connection.databaseFile(), format);
        // An unrecorded size counts as 0, meaning not yet known. Text that is no number, or one
        // too large for an int, clears numeric and is refused like a negative size.
        bool numeric = true;
        const int dimensions = dimensionsText.isEmpty() ? 0 : dimensionsText.toInt(&numeric);
        if (!numeric || dimensions < 0)
            return damaged(
                QStringLiteral("the recorded vector size '%1' is not a size").arg(dimensionsText));
        QString error;
        // Has to come before the rows, since their byte check uses the size held by memory.
        if (!memory.setEmbeddingModel(model, dimensions, &error))
            return damaged(error);

        // Counting first lets memory reserve room for all chunks instead of growing batch by
        // batch.
        QSqlQuery count(database);
        if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM qtagent_vector_chunks")) ||
            !count.next())
            return connection.queryFailed(count);
        memory.reserve(count.value(0).toInt());

        QSqlQuery query(database);
        // Forward-only keeps Qt from caching rows already passed, which would hold all vectors a
        // second time.
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT id, source, text, metadata, vector "
                                       "FROM qtagent_vector_chunks ORDER BY seq")))
            return connection.queryFailed(query);
        QVector<Document> chunks;
        QVector<QVector<float>> vectors;
        // Both lists are emptied together, whether or not the add succeeded, so that entry i of
        // one always belongs to entry i of the other.
        const auto flush = [&] {
            const bool added = memory.add(chunks, vectors, &error);
            chunks.clear();
            vectors.clear();
            return added;
        };
        while (query.next()) {
            Document chunk;
            chunk.id = query.value(0).toString();
            chunk.text = query.value(2).toString();
            QJsonParseError parseError;
            const QJsonDocument metadata =
                QJsonDocument::fromJson(query.value(3).toString().toUtf8(), &parseError);
            if (parseError.error != QJsonParseError::NoError || !metadata.isObject())
                return damaged(QStringLiteral("the metadata of chunk '%1' is not a JSON object")
                                   .arg(chunk.id));
            chunk.metadata = metadata.object();
            // The file deletes by the source column, while memory receives only the chunk and its
            // metadata. If the two disagreed, removing a source could take different chunks from
            // each.
            if (sourceOf(chunk) != query.value(1).toString())
                return damaged(QStringLiteral("chunk '%1' is filed under source '%2' but its "
                                              "metadata names '%3'")
                                   .arg(chunk.id, query.value(1).toString(), sourceOf(chunk)));
            const QByteArray bytes = query.value(4).toByteArray();
            // With a recorded size of 384 each vector must have 1536 bytes. The result is 0 while
            // no size is known, and then only the next check applies.
            const int expected = memory.dimensions() * int(sizeof(float));
            if (expected > 0 && bytes.size() != expected)
                return damaged(QStringLiteral("the vector of chunk '%1' has %2 bytes, not %3 "
                                              "(%4 dimensions of 4 bytes)")
                                   .arg(chunk.id)
                                   .arg(bytes.size())
                                   .arg(expected)
                                   .arg(memory.dimensions()));
            // Decides for the first chunk of a file without a recorded size: 6 bytes would be one
            // and a half floats, and an empty vector could not fix a size.
            if (bytes.isEmpty() || bytes.size() % int(sizeof(float)) != 0)
                return damaged(QStringLiteral("the vector of chunk '%1' has %2 bytes, no whole "
                                              "number of 4-byte floats")
                                   .arg(chunk.id)
                                   .arg(bytes.size()));
            chunks.append(std::move(chunk));
            vectors.append(decode(bytes));
            // The first batch fixes the size when none was recorded.
            if ((chunks.size() >= LoadBatch || memory.dimensions() == 0) && !flush())
                return damaged(error);
        }
        if (query.lastError().isValid())
            return connection.queryFailed(query);
        // Adds the rest that did not fill a batch. For 2500 chunks with a recorded size, two
        // batches of 1024 have gone in and 452 remain.
        if (!chunks.isEmpty() && !flush())
            return damaged(error);
        return QString();
    }

    // Common exit of changes: records the outcome in lastError, copies it to the caller and
    // returns true when the text is empty. A success thus also clears an earlier error.
    bool finish(const QString& problem, QString* error)
    {
        lastError = problem;
        if (error)
            *error = problem;
        return problem.isEmpty();
    }

    // One change: checked and made in memory first (which refuses what does not fit and
    // changes nothing then), then written in one transaction. When the write fails, the file
    // rolls back and memory is read from it again, so both agree.
    bool change(const std::function<bool(InMemoryVectorStore&, QString*)>& inMemory,
                const std::function<bool(QSqlQuery&, QString*)>& write, QString* error)
    {
        // Covers a load that failed earlier. Writing without it would apply the change to an empty
        // copy that does not match the file.
        if (!loaded) {
            const QString problem = load();
            if (!problem.isEmpty())
                return finish(problem, error);
        }
        QString problem;
        // Nothing has been written at this point, so a refusal needs no reload.
        if (!inMemory(memory, &problem))
            return finish(problem, error);

        QSqlDatabase database;
        problem = connection.open(&database);
        if (problem.isEmpty())
            problem = connection.inTransaction(database, [&]() -> QString {
                // One query object serves both steps. writeModel() runs after every kind of
                // change, and a failure in either step gives a non-empty text, which makes the
                // transaction fail as a whole.
                QSqlQuery query(database);
                QString failure;
                if (write(query, &failure) && writeModel(query, &failure))
                    return QString();
                return connection.failed(failure);
            });
        if (!problem.isEmpty()) {
            // Memory already holds the change, so it is read back from the file. The caller gets
            // the write's problem, not that of the reload; if the reload fails too, memory stays
            // empty and the next change loads again.
            load();
            return finish(problem, error);
        }
        return finish(QString(), error);
    }

    // Takes model and size from memory, so it must run after the in-memory change: a size fixed by
    // the first chunks added is recorded in the same transaction as those chunks. The format row
    // is written here as well, which restores it after a clear().
    bool writeModel(QSqlQuery& query, QString* problem)
    {
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO qtagent_vector_meta (key, value) "
                                     "VALUES (?, ?)"));
        // Each list is one column, not one row: execBatch() takes the first entries together as
        // the format row, then the second entries as the model row, then the third as the size
        // row.
        query.addBindValue(QVariantList{formatKey, modelKey, dimensionsKey});
        query.addBindValue(QVariantList{formatVersion, text(memory.embeddingModel()),
                                        QString::number(memory.dimensions())});
        if (!query.execBatch())
            return fail(SqliteConnection::errorText(query.lastError()), problem);
        return true;
    }

    // Matching no rows is a success, which lets replaceSource() also store a source that is new to
    // the file.
    static bool deleteSource(QSqlQuery& query, const QString& source, QString* problem)
    {
        query.prepare(QStringLiteral("DELETE FROM qtagent_vector_chunks WHERE source = ?"));
        query.addBindValue(text(source));
        if (!query.exec())
            return fail(SqliteConnection::errorText(query.lastError()), problem);
        return true;
    }

    // Expects a vector for every chunk, which the in-memory step has to have settled before. Rows
    // go in list order and SQLite numbers them by seq, so a later load returns them in that order.
    static bool insert(QSqlQuery& query, const QVector<Document>& chunks,
                       const QVector<QVector<float>>& vectors, QString* problem)
    {
        if (chunks.isEmpty())
            return true;
        query.prepare(
            QStringLiteral("INSERT INTO qtagent_vector_chunks "
                           "(id, source, text, metadata, vector) VALUES (?, ?, ?, ?, ?)"));
        for (int i = 0; i < chunks.size(); ++i) {
            const Document& chunk = chunks.at(i);
            query.bindValue(0, text(chunk.id));
            // Derived from the same metadata that is stored below, which keeps the column and the
            // JSON in the agreement read() insists on.
            query.bindValue(1, text(sourceOf(chunk)));
            query.bindValue(2, text(chunk.text));
            query.bindValue(
                3, QString::fromUtf8(QJsonDocument(chunk.metadata).toJson(QJsonDocument::Compact)));
            query.bindValue(4, encode(vectors.at(i)));
            // The error names the chunk, since one statement runs for many of them.
            if (!query.exec())
                return fail(QStringLiteral("chunk '%1': %2")
                                .arg(chunk.id, SqliteConnection::errorText(query.lastError())),
                            problem);
        }
        return true;
    }
};

SqliteVectorStore::SqliteVectorStore(const QString& databaseFile)
    : d(std::make_unique<Private>(databaseFile))
{
    // A failed load does not stop construction: the store is then empty, lastError tells why, and
    // the next change tries again.
    d->lastError = d->load();
}

SqliteVectorStore::~SqliteVectorStore() = default;

QString SqliteVectorStore::databaseFile() const
{
    return d->connection.databaseFile();
}

QString SqliteVectorStore::connectionName() const
{
    return d->connection.connectionName();
}

QString SqliteVectorStore::lastError() const
{
    return d->lastError;
}

bool SqliteVectorStore::add(const QVector<Document>& chunks, const QVector<QVector<float>>& vectors,
                            QString* error)
{
    // The first lambda changes memory and the second writes the same chunks to the file; change()
    // decides when each runs.
    return d->change([&](InMemoryVectorStore& memory,
                         QString* problem) { return memory.add(chunks, vectors, problem); },
                     [&](QSqlQuery& query, QString* problem) {
                         return Private::insert(query, chunks, vectors, problem);
                     },
                     error);
}

bool SqliteVectorStore::removeSource(const QString& source, QString* error)
{
    return d->change([&](InMemoryVectorStore& memory,
                         QString* problem) { return memory.removeSource(source, problem); },
                     [&](QSqlQuery& query, QString* problem) {
                         return Private::deleteSource(query, source, problem);
                     },
                     error);
}

bool SqliteVectorStore::replaceSource(const QString& source, const QVector<Document>& chunks,
                                      const QVector<QVector<float>>& vectors, QString* error)
{
    return d->change(
        [&](InMemoryVectorStore& memory, QString* problem) {
            return memory.replaceSource(source, chunks, vectors, problem);
        },
        [&](QSqlQuery& query, QString* problem) {
            // The old rows must go first, because ids are unique in the table and a new chunk may
            // carry the id of one it replaces. Since both steps share a transaction, a failed
            // insert also brings the old rows back.
            return Private::deleteSource(query, source, problem) &&
                   Private::insert(query, chunks, vectors, problem);
        },
        error);
}

QVector<ScoredChunk> SqliteVectorStore::search(const QVector<float>& query, int k) const
{
    // Uses memory only, without any SQL, so after a failed load it searches an empty store instead
    // of reporting an error.
    return d->memory.search(query, k);
}

int SqliteVectorStore::size() const
{
    return d->memory.size();
}

QVector<Document> SqliteVectorStore::chunks() const
{
    return d->memory.chunks();
}

bool SqliteVectorStore::setEmbeddingModel(const QString& name, int dimensions, QString* error)
{
    // The write step has nothing to do, because change() calls writeModel() after it, and that
    // stores the new name and size.
    return d->change(
        [&](InMemoryVectorStore& memory, QString* problem) {
            return memory.setEmbeddingModel(name, dimensions, problem);
        },
        [](QSqlQuery&, QString*) { return true; }, error);
}

QString SqliteVectorStore::embeddingModel() const
{
    return d->memory.embeddingModel();
}

int SqliteVectorStore::dimensions() const
{
    return d->memory.dimensions();
}

QString SqliteVectorStore::sourceHash(const QString& source) const
{
    // Comes from the chunks in memory; the tables have no column for a hash.
    return d->memory.sourceHash(source);
}

bool SqliteVectorStore::clear(QString* error)
{
    // No load first: clearing is how a file with damaged rows recovers.
    QSqlDatabase database;
    QString problem = d->connection.open(&database);
    // Both tables are emptied in one transaction, so model and size never outlive the chunks they
    // describe. If it fails, memory is left as it was.
    if (problem.isEmpty())
        problem = d->connection.inTransaction(database, [&]() -> QString {
            QSqlQuery query(database);
            if (!query.exec(QStringLiteral("DELETE FROM qtagent_vector_chunks")) ||
                !query.exec(QStringLiteral("DELETE FROM qtagent_vector_meta")))
                return d->connection.queryFailed(query);
            return QString();
        });
    if (!problem.isEmpty())
        return d->finish(problem, error);
    {
        // Hands the freed pages back to the file system; the clear stands without it.
        QSqlQuery query(database);
        // SQLite refuses VACUUM inside a transaction, so it runs after the commit. Its result is
        // not checked.
        query.exec(QStringLiteral("VACUUM"));
    }
    // Reading the emptied file brings memory in line with it and marks it as loaded, so changes
    // work again after an earlier load had failed on damaged rows.
    return d->finish(d->load(), error);
}

} // namespace HalvernQtLib::QtAgent
