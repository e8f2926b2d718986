#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/VectorStore.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// A VectorStore in an SQLite database file, kept across restarts.
///
/// The file records the embedding model's name and the vectors' size beside the chunks, so an
/// index built with one model refuses the vectors of another after a restart too (see
/// VectorStore::setEmbeddingModel()). Each chunk is one row: id, source, text, metadata as
/// JSON, and the vector as a BLOB of little-endian 32-bit floats. Every change is one
/// transaction, replaceSource() included, so a crash leaves a file either indexed as before or
/// as after, never half.
///
/// The whole file is read into an InMemoryVectorStore when the store is created, and searches
/// run there, as fast as in memory; changes go to the file first and to memory once written.
/// Opening a large index therefore takes a moment (see bench/README.md).
///
/// A file that cannot be opened or is not a database fails every call with a text naming the
/// file, and stays untouched. A damaged row (a vector of the wrong size, metadata that is not
/// JSON) fails the same way, naming the chunk; clear() then empties the file and starts over.
/// A failed call retries opening the file, so a file repaired meanwhile is picked up.
///
/// Values only ever reach the database as bound parameters. Each store opens a connection of
/// its own under a unique name, removed with the store. Use a store from the thread that
/// created it, and one store per file at a time: a second one does not see the first's later
/// changes.
///
/// \code
/// SqliteVectorStore store(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
///                         + QStringLiteral("/index.db"));
/// QString error;
/// if (!store.setEmbeddingModel(model->modelName(), model->dimensions(), &error))
///     return error; // built with another model: clear() and index again
/// \endcode
class QTAGENT_SQL_EXPORT SqliteVectorStore : public VectorStore
{
public:
    /// Opens the file, creating it and its tables when missing, and reads it; see lastError()
    /// for whether that worked.
    explicit SqliteVectorStore(const QString& databaseFile);
    /// Closes the connection; the file stays.
    ~SqliteVectorStore() override;

    /// The file given to the constructor.
    QString databaseFile() const;
    /// The name of this store's connection in QSqlDatabase's registry.
    QString connectionName() const;
    /// Why the latest change failed, or why the file could not be read; empty when all is well.
    /// search() and the other reads have no other way to tell a broken file from an empty one.
    QString lastError() const;

    /// Writes the chunks in one transaction; see VectorStore::add().
    bool add(const QVector<Document>& chunks, const QVector<QVector<float>>& vectors,
             QString* error = nullptr) override;
    /// Deletes the source's rows in one transaction.
    bool removeSource(const QString& source, QString* error = nullptr) override;
    /// Deletes the source's rows and writes the new ones in one transaction; see
    /// VectorStore::replaceSource().
    bool replaceSource(const QString& source, const QVector<Document>& chunks,
                       const QVector<QVector<float>>& vectors, QString* error = nullptr) override;
    /// Searches the copy in memory; empty while the file could not be read.
    QVector<ScoredChunk> search(const QVector<float>& query, int k) const override;
    /// The number of chunks stored.
    int size() const override;
    /// All stored chunks in the order added.
    QVector<Document> chunks() const override;
    /// Records the model in the file; see VectorStore::setEmbeddingModel().
    bool setEmbeddingModel(const QString& name, int dimensions, QString* error = nullptr) override;
    /// The model recorded in the file.
    QString embeddingModel() const override;
    /// The vector size recorded in the file.
    int dimensions() const override;
    /// See VectorStore::sourceHash().
    QString sourceHash(const QString& source) const override;
    /// Deletes every chunk and the recorded model in one transaction; also recovers a file with
    /// damaged rows.
    bool clear(QString* error = nullptr) override;

private:
    Q_DISABLE_COPY(SqliteVectorStore)

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
