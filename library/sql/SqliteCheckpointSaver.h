#pragma once

#include <QtAgent/CheckpointSaver.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

// Keeps checkpoints in one table of an SQLite database file, created with the table on first
// use. Each saver opens a database connection of its own under a unique name, so several
// savers, also on the same file, never share or close each other's connection; the
// connection is removed with the saver. Values only ever reach the database as bound query
// parameters. A file that is not a readable database, or rows that do not hold checkpoints,
// fail with an error naming the file. Use a saver from the thread that created it: Qt's
// database connections belong to one thread.
class QTAGENT_SQL_EXPORT SqliteCheckpointSaver : public CheckpointSaver
{
public:
    explicit SqliteCheckpointSaver(const QString& databaseFile);
    ~SqliteCheckpointSaver() override;

    QString databaseFile() const;
    // The name of this saver's connection in QSqlDatabase's registry.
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
