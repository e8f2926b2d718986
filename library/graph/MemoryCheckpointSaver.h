#pragma once

#include <QtAgent/CheckpointSaver.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

// Keeps every thread's history in memory, for the life of the saver.
class QTAGENT_CORE_EXPORT MemoryCheckpointSaver : public CheckpointSaver
{
public:
    MemoryCheckpointSaver();
    ~MemoryCheckpointSaver() override;

    bool save(const Checkpoint& checkpoint, QString* error = nullptr) override;
    QVector<Checkpoint> history(const QString& threadId) const override;
    bool removeThread(const QString& threadId, QString* error = nullptr) override;
    QStringList threadIds() const override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
