#pragma once

#include <QtAgent/AgentJob.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace QtAgentTestSupport {

// Generous, since a loaded machine running the sanitizer build is slow; a test that passes
// waits only as long as the job takes.
constexpr int JobWaitMs = 10000;

// Lets every zero-delay step that is already due run, several passes deep, deferred deletes
// included, without waiting for anything in particular: used to show that nothing more happens.
void settle();

// Watches any AgentJob: every signal it emits, by name and in order ("deltaReceived",
// "finished", "ended", ...), how often ended() came, and the job's end as ended() found it.
// The watcher outlives the job, so a test may delete the job in one of its handlers and still
// read what came before. Construct it before connecting handlers of your own, so it hears
// every signal a handler of yours might cut short.
//
//     JobWatcher watcher(model.chat(messages, {}));
//     QVERIFY(watcher.waitForEnded());
//     QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
//     QCOMPARE(watcher.errorString(), QStringLiteral("HTTP 500"));
class JobWatcher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(JobWatcher)

public:
    enum class Outcome
    {
        Running,   // not ended yet
        Finished,  // ended without failure
        Failed,    // ended with hasFailed()
        Canceled,  // ended by cancel()
        Destroyed, // deleted before ended() came
    };
    Q_ENUM(Outcome)

    explicit JobWatcher(HalvernQtLib::QtAgent::AgentJob* job);
    ~JobWatcher() override;

    // Null once the job has been deleted.
    HalvernQtLib::QtAgent::AgentJob* job() const;

    // True once ended() has come; false when the bound passed or the job was deleted first.
    bool waitForEnded(int timeoutMs = JobWaitMs);
    // True once the job has been deleted (by its owner, a handler or deleteLater).
    bool waitForDestroyed(int timeoutMs = JobWaitMs);

    QStringList signalNames() const;
    int count(const QString& signalName) const;
    int endedCount() const;
    bool isDestroyed() const;
    Outcome outcome() const;
    // errorString() as ended() found it.
    QString errorString() const;

private slots:
    void record();

private:
    QPointer<HalvernQtLib::QtAgent::AgentJob> m_job;
    QStringList m_signals;
    int m_ended = 0;
    bool m_destroyed = false;
    Outcome m_outcome = Outcome::Running;
    QString m_error;
};

} // namespace QtAgentTestSupport
