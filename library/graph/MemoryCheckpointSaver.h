#pragma once

#include <QtAgent/CheckpointSaver.h>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// Keeps every thread's history in memory, for the life of the saver.
///
/// Saving only shares the state (implicitly shared JSON), so it costs next to nothing; nothing
/// can be damaged, and every call succeeds but a save that checkSavable() refuses.
class QTAGENT_CORE_EXPORT MemoryCheckpointSaver : public CheckpointSaver
{
public:
    /// An empty saver.
    MemoryCheckpointSaver();
    /// Destroys the saver and every checkpoint it holds.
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
