/*
 * Records what an AgentJob emits by connecting each of its signals, found through the meta-object,
 * to one slot. That slot looks up which signal called it, notes the name and, on ended, reads the
 * job's final state. The waits spin the event loop until the recorded flags change.
 */
#include "JobWatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QTest>

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

void settle()
{
    for (int pass = 0; pass < 20; ++pass) {
        QCoreApplication::processEvents();
        // processEvents() leaves deferred deletes to an outer event loop, so they are sent by
        // hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

JobWatcher::JobWatcher(AgentJob* job)
    : m_job(job)
{
    if (!job)
        return;
    // Every signal from the base's on, whatever the subclass adds; QObject's own are no news.
    const QMetaObject* meta = job->metaObject();
    // record() takes no arguments, so it can be connected to a signal of any signature.
    const QMetaMethod recorder = metaObject()->method(metaObject()->indexOfSlot("record()"));
    for (int i = AgentJob::staticMetaObject.methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal)
            connect(job, method, this, recorder);
    }
    // The loop above starts past QObject's signals, so destroyed needs its own connection. An
    // outcome already set by ended stays as it is.
    connect(job, &QObject::destroyed, this, [this] {
        m_destroyed = true;
        if (m_outcome == Outcome::Running)
            m_outcome = Outcome::Destroyed;
    });
}

JobWatcher::~JobWatcher() = default;

AgentJob* JobWatcher::job() const
{
    return m_job.data();
}

bool JobWatcher::waitForEnded(int timeoutMs)
{
    // Deletion also stops the wait, so the count is checked again to tell the two apart.
    return QTest::qWaitFor([this] { return m_ended > 0 || m_destroyed; }, timeoutMs) && m_ended > 0;
}

bool JobWatcher::waitForDestroyed(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_destroyed; }, timeoutMs);
}

QStringList JobWatcher::signalNames() const
{
    return m_signals;
}

int JobWatcher::count(const QString& signalName) const
{
    return m_signals.count(signalName);
}

int JobWatcher::endedCount() const
{
    return m_ended;
}

bool JobWatcher::isDestroyed() const
{
    return m_destroyed;
}

JobWatcher::Outcome JobWatcher::outcome() const
{
    return m_outcome;
}

QString JobWatcher::errorString() const
{
    return m_error;
}

void JobWatcher::record()
{
    const QMetaMethod signal = sender()->metaObject()->method(senderSignalIndex());
    const QString name = QString::fromLatin1(signal.name());
    m_signals.append(name);
    if (name != QLatin1String("ended"))
        return;
    ++m_ended;
    // Cancellation is tested first, so a job that reports both counts as Canceled.
    if (m_job->isCanceled())
        m_outcome = Outcome::Canceled;
    else if (m_job->hasFailed())
        m_outcome = Outcome::Failed;
    else
        m_outcome = Outcome::Finished;
    m_error = m_job->errorString();
}

} // namespace QtAgentTestSupport
