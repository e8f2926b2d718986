/*
 * Drives a GraphExecution from the event loop, one node per queued pass. pass() asks the execution
 * what comes next and either calls the node directly or starts its job; the outcome reaches
 * stepDone() or nodeFailed(), which queue the next pass or finish the run. Node functions and
 * signal handlers may cancel or delete the run, so the code checks for that after handing control
 * to them and before touching its members again.
 */
#include "GraphRun.h"

#include "GraphExecution_p.h"
#include "GraphNodeJob.h"

#include <QPointer>

namespace {

// Registered at load time so queued connections and QSignalSpy work without any set-up call.
void registerGraphMetaTypes()
{
    using namespace HalvernQtLib::QtAgent;
    // Registered under the full and the short name, since string-based connections look a type up
    // by the name as written.
    qRegisterMetaType<GraphStep>("HalvernQtLib::QtAgent::GraphStep");
    qRegisterMetaType<GraphRunResult>("HalvernQtLib::QtAgent::GraphRunResult");
    qRegisterMetaType<GraphStep>("GraphStep");
    qRegisterMetaType<GraphRunResult>("GraphRunResult");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerGraphMetaTypes)

namespace HalvernQtLib::QtAgent {

class GraphRun::Private
{
public:
    explicit Private(GraphRun* q, std::unique_ptr<GraphExecution> execution)
        : q(q)
        , execution(std::move(execution))
    {}

    void schedule();
    void pass();
    void startJob();
    void dropJob();
    void stepDone(const QJsonObject& update);
    void nodeFailed(const QString& node, const QString& error);
    void finish();

    GraphRun* q;
    std::unique_ptr<GraphExecution> execution;
    // A guarded pointer, because the producer may delete the job at any time.
    QPointer<GraphNodeJob> job;
    QString runningNode;
};

// The run is the context object, so deleting it drops the queued call and the lambda does not run
// on a destroyed Private.
void GraphRun::Private::schedule()
{
    // A queued call, not a loop: events posted meanwhile (input, painting) come first.
    QMetaObject::invokeMethod(
        q, [this] { pass(); }, Qt::QueuedConnection);
}

void GraphRun::Private::pass()
{
    // The run may have ended, by a cancel for instance, after this pass was queued.
    if (q->isFinished())
        return;
    switch (execution->advance()) {
    case GraphExecution::Action::Done:
        finish();
        return;
    case GraphExecution::Action::CallNode: {
        QJsonObject update;
        if (execution->callNode(&update))
            stepDone(update);
        else
            finish();
        return;
    }
    case GraphExecution::Action::StartNode:
        startJob();
        return;
    }
}

void GraphRun::Private::startJob()
{
    runningNode = execution->currentNode();
    QPointer<GraphRun> alive(q);
    QPointer<GraphNodeJob> started = execution->startNode();
    // The node function is the caller's code and may have deleted or canceled the run.
    if (!alive) {
        // This Private went with the run, so only local variables may be used here.
        delete started.data();
        return;
    }
    // A cancel from inside the node function found no job to stop, as it was not stored yet, so it
    // is canceled here.
    if (q->isCanceled()) {
        if (started) {
            started->cancel();
            started->deleteLater();
        }
        return;
    }
    if (!started) {
        runningNode.clear();
        // startNode() has already ended the run if the node threw or returned null. Only a job
        // destroyed before it got here still lacks an error.
        if (!execution->isDone())
            execution->failNode(QStringLiteral("its job was destroyed before it was returned"));
        finish();
        return;
    }
    job = started;
    started->setParent(q);

    // A job that ended inside the node function left its outcome behind.
    if (started->isFinished()) {
        // Its signals were emitted before anything was connected, so the outcome is read from the
        // job instead.
        const QJsonObject update = started->update();
        const QString error = started->errorString();
        const bool wasCanceled = started->isCanceled();
        const bool hasFailed = started->hasFailed();
        dropJob();
        if (wasCanceled)
            execution->failNode(QStringLiteral("its job was canceled"));
        else if (hasFailed)
            return nodeFailed(execution->currentNode(), error);
        else
            return stepDone(update);
        return finish();
    }

    QObject::connect(started, &GraphNodeJob::deltaReceived, q,
                     [this](const QString& delta) { emit q->nodeDelta(runningNode, delta); });
    QObject::connect(started, &GraphNodeJob::finished, q, [this](const QJsonObject& update) {
        dropJob();
        stepDone(update);
    });
    QObject::connect(started, &GraphNodeJob::failed, q, [this](const QString& error) {
        // Copied first, because dropJob() clears runningNode.
        const QString node = runningNode;
        dropJob();
        nodeFailed(node, error);
    });
    QObject::connect(started, &GraphNodeJob::canceled, q, [this] {
        dropJob();
        execution->failNode(QStringLiteral("its job was canceled"));
        finish();
    });
    // Reached only when someone else deletes the running job: dropJob() disconnects before its own
    // deleteLater().
    QObject::connect(started, &QObject::destroyed, q, [this] {
        runningNode.clear();
        execution->failNode(QStringLiteral("its job was destroyed before it ended"));
        finish();
    });
}

// Often called from inside one of the job's signals, hence deleteLater() rather than delete.
// Disconnecting first keeps later signals of the job from reaching the run.
void GraphRun::Private::dropJob()
{
    runningNode.clear();
    if (!job)
        return;
    QObject::disconnect(job, nullptr, q, nullptr);
    job->deleteLater();
    job = nullptr;
}

void GraphRun::Private::stepDone(const QJsonObject& update)
{
    // The step is completed before the signal, so a handler calling result() sees it merged. It is
    // in the trace even when this returns false.
    const bool goOn = execution->completeStep(update);
    QPointer<GraphRun> alive(q);
    emit q->stepFinished(execution->result().steps.constLast());
    if (!alive || q->isFinished())
        return;
    if (goOn)
        schedule();
    else
        finish();
}

void GraphRun::Private::nodeFailed(const QString& node, const QString& error)
{
    // Recorded before the signal, so result() already holds the error when handlers run.
    execution->failNode(error);
    QPointer<GraphRun> alive(q);
    emit q->nodeFailed(node, error);
    if (alive && !q->isFinished())
        finish();
}

// finished() is emitted for failed runs too, with the error in the result. An interrupted run has
// no error and counts as finished normally.
void GraphRun::Private::finish()
{
    const auto emitFinished = [this] {
        emit q->finished(execution->result());
    };
    const QString error = execution->result().error;
    if (error.isEmpty())
        q->finishJob(emitFinished);
    else
        q->failJob(error, emitFinished);
}

GraphRun::GraphRun(std::unique_ptr<GraphExecution> execution, QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>(this, std::move(execution)))
{
    // Queued, so the creator can connect its signals first. An execution that ended in its begin
    // call is reported by this same pass.
    d->schedule();
}

GraphRun::~GraphRun()
{
    // The run may be deleted from inside one of the job's signals (a nodeDelta handler, say),
    // so the job is not deleted under its own feet: canceled now, which stops a model transfer,
    // and deleted once control is back in the event loop.
    if (GraphNodeJob* job = d->job.data()) {
        // Disconnected first so the cancel below is not handled by a run being destroyed; without
        // a parent, the job also escapes deletion along with the run's children.
        disconnect(job, nullptr, this, nullptr);
        job->setParent(nullptr);
        job->cancel();
        job->deleteLater();
    }
}

GraphRunResult GraphRun::result() const
{
    return d->execution->result();
}

QString GraphRun::runningNode() const
{
    return d->runningNode;
}

void GraphRun::doCancel()
{
    // The local pointer keeps the job reachable after dropJob() clears the member. Dropping comes
    // first, or the job's canceled signal would be recorded as a node failure.
    if (QPointer<GraphNodeJob> running = d->job.data()) {
        d->dropJob();
        running->cancel();
    }
}

} // namespace HalvernQtLib::QtAgent
