#pragma once

#include <QtAgent/Checkpoint.h>

#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// Where graph runs keep their checkpoints, every thread's history in the order saved.
///
/// A thread id is data only: whatever characters it holds, it never becomes part of a path or
/// a query, and every saver gives back every id exactly as it was saved. Failures are values:
/// save() and removeThread() return false and say why in \a error, the reading calls return
/// what they could read, and every call leaves its outcome in lastError(). A save that reports
/// success can be read back. A damaged checkpoint costs only itself: history() returns the
/// others and names it in lastError(), and a resume goes on from the newest checkpoint that
/// reads. A saver is used from one thread at a time.
///
/// \code
/// JsonFileCheckpointSaver saver(QStandardPaths::writableLocation(
///     QStandardPaths::AppDataLocation) + QStringLiteral("/checkpoints"));
/// GraphRunResult result = graph.run(input, QStringLiteral("ticket-7"), &saver);
/// // ... later, perhaps in another run of the program:
/// result = graph.resume(QStringLiteral("ticket-7"), &saver, approval);
/// const QVector<Checkpoint> history = saver.history(QStringLiteral("ticket-7"));
/// if (!saver.lastError().isEmpty())
///     showWarning(saver.lastError()); // damaged checkpoints, or a store that cannot be read
/// \endcode
class QTAGENT_CORE_EXPORT CheckpointSaver
{
public:
    /// Creates the shared part of a saver.
    CheckpointSaver();
    /// Destroys the saver; what it saved stays where it is.
    virtual ~CheckpointSaver();

    /// Appends \a checkpoint to its thread's history. Refuses one without a thread id, an id or
    /// a valid time, or with a time outside the years 1 to 9999; a saver of JSON text also
    /// refuses a state nested deeper than 1000 levels, which it could not read back.
    virtual bool save(const Checkpoint& checkpoint, QString* error = nullptr) = 0;
    /// The readable checkpoints of thread \a threadId, oldest first; empty for an unknown
    /// thread. Damaged checkpoints are left out and named in lastError(), the others are
    /// returned all the same; a store that cannot be read at all gives an empty history and
    /// says why in lastError().
    virtual QVector<Checkpoint> history(const QString& threadId) const = 0;
    /// Removes thread \a threadId with its whole history, damaged checkpoints included;
    /// removing an unknown thread succeeds.
    virtual bool removeThread(const QString& threadId, QString* error = nullptr) = 0;
    /// Every thread with at least one checkpoint, sorted. A thread that cannot be read is
    /// named in lastError(); the readable ones are listed all the same.
    virtual QStringList threadIds() const = 0;

    /// Why the latest call failed or what it had to leave out, empty when it fully succeeded;
    /// the reading calls have no other way to say that a store is damaged rather than empty.
    virtual QString lastError() const;

protected:
    /// For implementations: records success in lastError() and \a error; returns true.
    bool succeed(QString* error = nullptr) const;
    /// For implementations: records \a text in lastError() and \a error; returns false.
    bool fail(const QString& text, QString* error = nullptr) const;
    /// For implementations: the checks every save() starts with; records their outcome as
    /// succeed() or fail() do.
    bool checkSavable(const Checkpoint& checkpoint, QString* error) const;
    /// For implementations that keep the state as JSON text: the further check their save()
    /// makes after checkSavable(), so that what they save reads back.
    bool checkStorableAsJson(const Checkpoint& checkpoint, QString* error) const;
    /// For implementations: one lastError() text for the damaged checkpoints a read left out,
    /// given one text each in \a damaged; the first five in full, then how many more.
    static QString describeDamage(const QStringList& damaged);

private:
    Q_DISABLE_COPY(CheckpointSaver)

    mutable QString m_lastError;
};

} // namespace HalvernQtLib::QtAgent
