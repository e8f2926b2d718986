#pragma once

#include <QtAgent/CheckpointSaver.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

// Keeps checkpoints as JSON files under one directory, created on the first save: a folder
// per thread, named after a hash of the thread id, holding one file per checkpoint. Every
// file is written to a temporary file first and renamed into place, so a failed or
// interrupted save leaves the earlier checkpoints as they were, and a damaged file is
// reported by history() instead of being read or overwritten.
class QTAGENT_CORE_EXPORT JsonFileCheckpointSaver : public CheckpointSaver
{
public:
    explicit JsonFileCheckpointSaver(const QString& directory);
    ~JsonFileCheckpointSaver() override;

    QString directory() const;

    bool save(const Checkpoint& checkpoint, QString* error = nullptr) override;
    QVector<Checkpoint> history(const QString& threadId) const override;
    bool removeThread(const QString& threadId, QString* error = nullptr) override;
    QStringList threadIds() const override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
