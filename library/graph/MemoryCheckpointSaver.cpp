/*
 * Checkpoints live in a map from thread id to a list that grows at its end, so each list stays in
 * save order and a lookup copies no more than shared data.
 */
#include "MemoryCheckpointSaver.h"

#include <QMap>

namespace HalvernQtLib::QtAgent {

class MemoryCheckpointSaver::Private
{
public:
    QMap<QString, QVector<Checkpoint>> threads;
};

MemoryCheckpointSaver::MemoryCheckpointSaver()
    : d(std::make_unique<Private>())
{}

MemoryCheckpointSaver::~MemoryCheckpointSaver() = default;

bool MemoryCheckpointSaver::save(const Checkpoint& checkpoint, QString* error)
{
    if (!checkSavable(checkpoint, error))
        return false;
    // Runs after the check, because operator[] creates the thread's entry: a refused save must not
    // leave an empty thread for threadIds() to list.
    d->threads[checkpoint.threadId].append(checkpoint);
    return succeed(error);
}

QVector<Checkpoint> MemoryCheckpointSaver::history(const QString& threadId) const
{
    succeed();
    return d->threads.value(threadId);
}

bool MemoryCheckpointSaver::removeThread(const QString& threadId, QString* error)
{
    d->threads.remove(threadId);
    return succeed(error);
}

QStringList MemoryCheckpointSaver::threadIds() const
{
    succeed();
    return d->threads.keys();
}

} // namespace HalvernQtLib::QtAgent
