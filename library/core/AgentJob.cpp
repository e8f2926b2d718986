#include "AgentJob.h"

#include <QMetaObject>
#include <QPointer>

namespace HalvernQtLib::QtAgent {

class AgentJob::State
{
public:
    enum class Phase
    {
        Running,
        Finished,
        Failed,
        Canceled,
    };

    Phase phase = Phase::Running;
    QString error;
};

AgentJob::AgentJob(QObject* parent)
    : QObject(parent)
    , m_state(std::make_unique<State>())
{}

AgentJob::~AgentJob() = default;

bool AgentJob::isFinished() const
{
    return m_state->phase != State::Phase::Running;
}

bool AgentJob::isCanceled() const
{
    return m_state->phase == State::Phase::Canceled;
}

bool AgentJob::hasFailed() const
{
    return m_state->phase == State::Phase::Failed;
}

QString AgentJob::errorString() const
{
    return m_state->error;
}

void AgentJob::cancel()
{
    if (isFinished())
        return;
    // Marked first, so whatever the producer or a handler calls from here on is dropped.
    m_state->phase = State::Phase::Canceled;
    const QPointer<AgentJob> alive(this);
    doCancel();
    if (!alive)
        return;
    emit canceled();
    if (alive)
        emit ended();
}

void AgentJob::doCancel() {}

bool AgentJob::finishJob(const Emission& emitOutcome)
{
    return end(false, QString(), emitOutcome);
}

bool AgentJob::failJob(const QString& error, const Emission& emitOutcome)
{
    return end(true, error, emitOutcome);
}

void AgentJob::finishJobLater(Emission emitOutcome)
{
    // The job is the call's context: deleting it drops the call with it.
    QMetaObject::invokeMethod(
        this, [this, emitOutcome = std::move(emitOutcome)] { finishJob(emitOutcome); },
        Qt::QueuedConnection);
}

void AgentJob::failJobLater(const QString& error, Emission emitOutcome)
{
    QMetaObject::invokeMethod(
        this, [this, error, emitOutcome = std::move(emitOutcome)] { failJob(error, emitOutcome); },
        Qt::QueuedConnection);
}

bool AgentJob::end(bool failed, const QString& error, const Emission& emitOutcome)
{
    if (isFinished())
        return false;
    // Marked before emitting, so a handler that cancels or ends the job again changes nothing.
    m_state->phase = failed ? State::Phase::Failed : State::Phase::Finished;
    if (failed)
        m_state->error = error;
    const QPointer<AgentJob> alive(this);
    if (emitOutcome)
        emitOutcome();
    if (alive)
        emit ended();
    return true;
}

} // namespace HalvernQtLib::QtAgent
