#pragma once

#include <QtAgent/Checkpoint.h>

#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// Where graph runs keep their checkpoints, every thread's history in the order saved. A thread
// id is data only: whatever characters it holds, it never becomes part of a path or a query.
// A saver is used from one thread at a time.
class QTAGENT_CORE_EXPORT CheckpointSaver
{
public:
    CheckpointSaver();
    virtual ~CheckpointSaver();

    // Appends the checkpoint to its thread's history. Refuses one without a thread id, an id or a
    // valid time.
    virtual bool save(const Checkpoint& checkpoint, QString* error = nullptr) = 0;
    // Oldest first; empty for an unknown thread, and on failure (see lastError()).
    virtual QVector<Checkpoint> history(const QString& threadId) const = 0;
    virtual bool removeThread(const QString& threadId, QString* error = nullptr) = 0;
    // Every thread with at least one checkpoint, sorted.
    virtual QStringList threadIds() const = 0;

    // Why the latest call failed, empty when it succeeded; history() has no other way to say
    // that a store is damaged rather than empty.
    virtual QString lastError() const;

protected:
    // For implementations: record the outcome of a call in lastError() and the error output.
    bool succeed(QString* error = nullptr) const;
    bool fail(const QString& text, QString* error = nullptr) const;
    // The checks every save() starts with.
    bool checkSavable(const Checkpoint& checkpoint, QString* error) const;
    // The further check of a saver that keeps the state as JSON text.
    bool checkStorableAsJson(const Checkpoint& checkpoint, QString* error) const;
    // One lastError() text for the damaged checkpoints a read skipped, one text each.
    static QString describeDamage(const QStringList& damaged);

private:
    Q_DISABLE_COPY(CheckpointSaver)

    mutable QString m_lastError;
};

} // namespace HalvernQtLib::QtAgent
