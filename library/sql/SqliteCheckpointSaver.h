#pragma once

#include <QtAgent/CheckpointSaver.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// Keeps checkpoints in one table of an SQLite database file, created with the table on first
/// use.
///
/// Each saver opens a database connection of its own under a unique name, so several savers,
/// also on the same file, never share or close each other's connection; the connection is
/// removed with the saver. Values only ever reach the database as bound query parameters; a
/// text holding a lone surrogate, which SQLite's UTF-8 cannot keep, is stored as a blob of its
/// UTF-16 code units and comes back exactly. A file that is not a readable database fails
/// every call with an error naming the file; a row that does not hold a checkpoint is left out
/// of history() and named. Use a saver from the thread that created it: Qt's database
/// connections belong to one thread.
class QTAGENT_SQL_EXPORT SqliteCheckpointSaver : public CheckpointSaver
{
public:
    /// A saver keeping its checkpoints in \a databaseFile.
    explicit SqliteCheckpointSaver(const QString& databaseFile);
    /// Closes and removes the saver's connection; the database stays.
    ~SqliteCheckpointSaver() override;

    /// The database file the checkpoints are kept in.
    QString databaseFile() const;
    /// The name of this saver's connection in QSqlDatabase's registry.
    QString connectionName() const;

    bool save(const Checkpoint& checkpoint, QString* error = nullptr) override;
    QVector<Checkpoint> history(const QString& threadId) const override;
    bool removeThread(const QString& threadId, QString* error = nullptr) override;
    QStringList threadIds() const override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
