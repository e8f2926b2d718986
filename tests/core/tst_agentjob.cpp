// The contract every AgentJob keeps, run against each job class of the library and a bare
// subclass of the base.

#include <QtAgent/AgentJob.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/GraphNodeJob.h>
#include <QtAgent/GraphRun.h>
#include <QtAgent/StateGraph.h>
#include <QtAgent/ToolInvocation.h>

#include "JobWatcher.h"
#include "ToolResults.h"

#include <QMetaMethod>
#include <QPointer>
#include <QtTest>

#include <functional>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// The least a job can be: one progress signal, one outcome signal each way, and a producer
// hook that counts the cancels it was asked to do.
class CountingJob : public AgentJob
{
    Q_OBJECT

public:
    void step() { emit stepped(); }
    void succeed(const QString& value)
    {
        // The signal is handed to the base as a callback and not emitted here. That lets the base
        // drop it when the job has already ended, which the late calls further down depend on.
        finishJob([this, value] { emit done(value); });
    }
    void breakDown(const QString& error)
    {
        failJob(error, [this, error] { emit broke(error); });
    }
    void succeedLater(const QString& value)
    {
        // The value is captured by copy because the callback runs on a later pass, when the
        // caller's string may be gone.
        finishJobLater([this, value] { emit done(value); });
    }
    void breakDownLater(const QString& error)
    {
        failJobLater(error, [this, error] { emit broke(error); });
    }

    // Must end at 1 for a canceled job, however often cancel() is called, and at 0 for one that
    // ended otherwise.
    int doCancelCalls = 0;
    // What the job's state said when doCancel() ran.
    bool canceledInDoCancel = false;
    // Lets a test act from inside the cancel, up to deleting the job.
    std::function<void()> onDoCancel;

signals:
    void stepped();
    void done(const QString& value);
    void broke(const QString& error);

protected:
    void doCancel() override
    {
        // The count and the state are recorded before the hook runs. The hook may delete this
        // object, so no member may be touched after it.
        ++doCancelCalls;
        canceledInDoCancel = isCanceled();
        if (onDoCancel)
            onDoCancel();
    }
};

// One way to drive one job class to one end. Each step acts on the job while it lives and is
// followed by the signals it brings, at once or on a later pass.
struct Scenario
{
    // One action and what it must bring about. drive() waits for as many signals as are listed,
    // and the tests compare the names in order, so a missing or extra name fails the row.
    struct Step
    {
        std::function<void(AgentJob*)> act;
        QStringList emits;
        // Waited for before the step acts; empty when it can act at once.
        std::function<bool()> ready;
    };

    // Creates the job when a test asks for it and not while the scenario is built, so the data
    // functions can read the signal names without starting anything. The caller owns the result.
    std::function<AgentJob*()> make;
    QVector<Step> steps;
    // Producer calls that must change nothing once the job has ended.
    std::function<void(AgentJob*)> pokeAfterEnd;
    // Finished is the default, so only the fail and cancel branches of the builders set an
    // outcome.
    JobWatcher::Outcome outcome = JobWatcher::Outcome::Finished;
    QString errorString;

    // The graph run's graph and the node job the run is waiting on.
    StateGraph graph;
    // The graph scenario's callbacks keep the address of this member, and one keeps a reference to
    // the whole scenario. The scenario must therefore stay where it was built and outlive its job.
    QPointer<GraphNodeJob> nodeJob;

    // The complete expected record of a job that runs to its end. For a ChatReply that finishes it
    // is deltaReceived, reasoningDelta, responseReceived, finished, ended.
    QStringList allSignals() const
    {
        QStringList names;
        for (const Step& step : steps)
            names += step.emits;
        return names;
    }
};

// These names double as keys: build() compares them as text, and the last one is whatever its
// final else takes. Five kinds and three paths give 15 combinations.
const QStringList kinds{QStringLiteral("ChatReply"), QStringLiteral("ToolInvocation"),
                        QStringLiteral("GraphNodeJob"), QStringLiteral("GraphRun"),
                        QStringLiteral("AgentJob subclass")};
const QStringList paths{QStringLiteral("finish"), QStringLiteral("fail"), QStringLiteral("cancel")};

QStringList names(std::initializer_list<const char*> texts)
{
    QStringList result;
    for (const char* text : texts)
        result.append(QLatin1String(text));
    return result;
}

// A plain function with the signature of Step::act, so the cancel branches can pass it as it is.
void cancelJob(AgentJob* job)
{
    job->cancel();
}

// The two progress steps are common to all three paths; the branch adds the step or steps that
// lead to the end. The other builders follow the same plan.
void buildChatReply(Scenario& s, const QString& path)
{
    s.make = [] {
        return new ChatReply;
    };
    // The step gets the base pointer. The static cast holds because make() above creates exactly
    // this class.
    const auto reply = [](AgentJob* job) {
        return static_cast<ChatReply*>(job);
    };
    s.steps.append({[reply](AgentJob* job) { reply(job)->appendDelta(QStringLiteral("d")); },
                    names({"deltaReceived"}),
                    {}});
    s.steps.append({[reply](AgentJob* job) { reply(job)->appendReasoning(QStringLiteral("r")); },
                    names({"reasoningDelta"}),
                    {}});
    // The finish path has one more step than the others, so the response signal is covered as
    // well, and before the end.
    if (path == QLatin1String("finish")) {
        s.steps.append({[reply](AgentJob* job) {
                            reply(job)->setResponse(QJsonObject{{QStringLiteral("id"), 1}});
                        },
                        names({"responseReceived"}),
                        {}});
        s.steps.append({[reply](AgentJob* job) { reply(job)->finish(QStringLiteral("t")); },
                        names({"finished", "ended"}),
                        {}});
    } else if (path == QLatin1String("fail")) {
        s.steps.append({[reply](AgentJob* job) { reply(job)->fail(QStringLiteral("HTTP 500")); },
                        names({"failed", "ended"}),
                        {}});
        s.outcome = JobWatcher::Outcome::Failed;
        s.errorString = QStringLiteral("HTTP 500");
    } else {
        s.steps.append({cancelJob, names({"canceled", "ended"}), {}});
        s.outcome = JobWatcher::Outcome::Canceled;
    }
    // Covers the progress calls, the immediate ends and the deferred ends. The deferred ones
    // matter most, since they could still take effect on a later pass.
    s.pokeAfterEnd = [reply](AgentJob* job) {
        reply(job)->appendDelta(QStringLiteral("late"));
        reply(job)->appendReasoning(QStringLiteral("late"));
        reply(job)->finish(QStringLiteral("late"));
        reply(job)->fail(QStringLiteral("late"));
        reply(job)->finishLater(QStringLiteral("late"));
        reply(job)->failLater(QStringLiteral("late"));
        reply(job)->cancel();
    };
}

void buildToolInvocation(Scenario& s, const QString& path)
{
    s.make = [] {
        return new ToolInvocation;
    };
    const auto invocation = [](AgentJob* job) {
        return static_cast<ToolInvocation*>(job);
    };
    s.steps.append({[invocation](AgentJob* job) {
                        invocation(job)->reportProgress(1, 2, QStringLiteral("half"));
                    },
                    names({"progress"}),
                    {}});
    if (path == QLatin1String("finish")) {
        s.steps.append({[invocation](AgentJob* job) {
                            invocation(job)->finish(okResult(QStringLiteral("ok")));
                        },
                        names({"finished", "ended"}),
                        {}});
    } else if (path == QLatin1String("fail")) {
        // A tool fails by finishing with a failed result.
        s.steps.append({[invocation](AgentJob* job) {
                            invocation(job)->finish(failedResult(QStringLiteral("tool broke")));
                        },
                        names({"finished", "ended"}),
                        {}});
        // The signals are the same as on success. Only the job's failed state and its error
        // string, taken from the result, tell the two apart.
        s.outcome = JobWatcher::Outcome::Failed;
        s.errorString = QStringLiteral("tool broke");
    } else {
        s.steps.append({cancelJob, names({"canceled", "ended"}), {}});
        s.outcome = JobWatcher::Outcome::Canceled;
    }
    // The deferred call carries a failed result, so if it got through after a success it would
    // also turn the job's state to failed.
    s.pokeAfterEnd = [invocation](AgentJob* job) {
        invocation(job)->reportProgress(2, 2, QStringLiteral("late"));
        invocation(job)->finish(okResult(QStringLiteral("late")));
        invocation(job)->finishLater(failedResult(QStringLiteral("late")));
        invocation(job)->cancel();
    };
}

void buildGraphNodeJob(Scenario& s, const QString& path)
{
    s.make = [] {
        return new GraphNodeJob;
    };
    const auto node = [](AgentJob* job) {
        return static_cast<GraphNodeJob*>(job);
    };
    s.steps.append({[node](AgentJob* job) { node(job)->appendDelta(QStringLiteral("d")); },
                    names({"deltaReceived"}),
                    {}});
    if (path == QLatin1String("finish")) {
        s.steps.append({[node](AgentJob* job) {
                            node(job)->finish(QJsonObject{{QStringLiteral("k"), 1}});
                        },
                        names({"finished", "ended"}),
                        {}});
    } else if (path == QLatin1String("fail")) {
        s.steps.append({[node](AgentJob* job) { node(job)->fail(QStringLiteral("boom")); },
                        names({"failed", "ended"}),
                        {}});
        s.outcome = JobWatcher::Outcome::Failed;
        // The node job keeps the text as it was given. A graph run that waits on such a job wraps
        // it, as the graph scenario's error string shows.
        s.errorString = QStringLiteral("boom");
    } else {
        s.steps.append({cancelJob, names({"canceled", "ended"}), {}});
        s.outcome = JobWatcher::Outcome::Canceled;
    }
    s.pokeAfterEnd = [node](AgentJob* job) {
        node(job)->appendDelta(QStringLiteral("late"));
        // An empty update this time: if the late finish were taken, a second finished signal would
        // show it.
        node(job)->finish(QJsonObject());
        node(job)->fail(QStringLiteral("late"));
        node(job)->finishLater(QJsonObject());
        node(job)->failLater(QStringLiteral("late"));
        node(job)->cancel();
    };
}

// START -> work -> END, where work is an asynchronous node the scenario drives by hand.
void buildGraphRun(Scenario& s, const QString& path)
{
    // A pointer to the scenario's member, so the callbacks below can capture it by value and all
    // see the same node job.
    QPointer<GraphNodeJob>* nodeJob = &s.nodeJob;
    // Called by the run when it reaches the node. The job is noted for the steps before it is
    // returned, since the test has no other way to get at it.
    s.graph.addAsyncNode(QStringLiteral("work"), [nodeJob](const QJsonObject&) {
        auto* job = new GraphNodeJob;
        *nodeJob = job;
        return job;
    });
    s.graph.addEdge(StateGraph::START(), QStringLiteral("work"));
    s.graph.addEdge(QStringLiteral("work"), StateGraph::END());
    // The nodes and edges are already in place when this runs. The graph belongs to the scenario,
    // which the tests declare before the job, so the run is gone before its graph.
    s.make = [&s] {
        return s.graph.start(QJsonObject());
    };
    // The run may exist before its node function has been called, and until then there is no node
    // job to act on.
    const auto nodeStarted = [nodeJob] {
        return !nodeJob->isNull();
    };
    // Acts on the node job and ignores the run it is handed. The node's delta must come out of the
    // run as nodeDelta.
    s.steps.append({[nodeJob](AgentJob*) { (*nodeJob)->appendDelta(QStringLiteral("d")); },
                    names({"nodeDelta"}), nodeStarted});
    if (path == QLatin1String("finish")) {
        // The run takes the step at once and ends on its next pass.
        s.steps.append({[nodeJob](AgentJob*) {
                            (*nodeJob)->finish(QJsonObject{{QStringLiteral("k"), 1}});
                        },
                        names({"stepFinished", "finished", "ended"}),
                        {}});
    } else if (path == QLatin1String("fail")) {
        // A failed run still ends through finished, much as a failed tool does; nodeFailed comes
        // first and belongs to the node.
        s.steps.append({[nodeJob](AgentJob*) { (*nodeJob)->fail(QStringLiteral("boom")); },
                        names({"nodeFailed", "finished", "ended"}),
                        {}});
        s.outcome = JobWatcher::Outcome::Failed;
        // The run adds the node's name to the node's own "boom", so the error tells where in the
        // graph it arose.
        s.errorString = QStringLiteral("Graph node 'work' failed: boom");
    } else {
        // Here the run itself is canceled, not the node job. The node has to be running, so that
        // the cancel meets a run that is waiting.
        s.steps.append({cancelJob, names({"canceled", "ended"}), nodeStarted});
        s.outcome = JobWatcher::Outcome::Canceled;
    }
    s.pokeAfterEnd = [nodeJob](AgentJob* job) {
        // The run let go of its node job; what that job still does is no news to the run.
        if (*nodeJob)
            (*nodeJob)->appendDelta(QStringLiteral("late"));
        job->cancel();
    };
}

void buildCountingJob(Scenario& s, const QString& path)
{
    s.make = [] {
        return new CountingJob;
    };
    const auto counting = [](AgentJob* job) {
        return static_cast<CountingJob*>(job);
    };
    // The smallest scenario of all: whatever fails here lies in the base class or in its use, not
    // in a library job.
    s.steps.append({[counting](AgentJob* job) { counting(job)->step(); }, names({"stepped"}), {}});
    if (path == QLatin1String("finish")) {
        s.steps.append({[counting](AgentJob* job) { counting(job)->succeed(QStringLiteral("v")); },
                        names({"done", "ended"}),
                        {}});
    } else if (path == QLatin1String("fail")) {
        s.steps.append(
            {[counting](AgentJob* job) { counting(job)->breakDown(QStringLiteral("broken")); },
             names({"broke", "ended"}),
             {}});
        s.outcome = JobWatcher::Outcome::Failed;
        s.errorString = QStringLiteral("broken");
    } else {
        s.steps.append({cancelJob, names({"canceled", "ended"}), {}});
        s.outcome = JobWatcher::Outcome::Canceled;
    }
    // Reaches the base's four ways to end a job through the subclass, two immediate and two
    // deferred, and its cancel as well.
    s.pokeAfterEnd = [counting](AgentJob* job) {
        counting(job)->succeed(QStringLiteral("late"));
        counting(job)->breakDown(QStringLiteral("late"));
        counting(job)->succeedLater(QStringLiteral("late"));
        counting(job)->breakDownLater(QStringLiteral("late"));
        counting(job)->cancel();
    };
}

// The last branch takes every name it does not know, so a misspelled kind would quietly test the
// bare subclass. A new kind needs its own branch here as well as its entry in the list.
void build(Scenario& s, const QString& kind, const QString& path)
{
    if (kind == QLatin1String("ChatReply"))
        buildChatReply(s, path);
    else if (kind == QLatin1String("ToolInvocation"))
        buildToolInvocation(s, path);
    else if (kind == QLatin1String("GraphNodeJob"))
        buildGraphNodeJob(s, path);
    else if (kind == QLatin1String("GraphRun"))
        buildGraphRun(s, path);
    else
        buildCountingJob(s, path);
}

// Runs the scenario's steps while the job lives, each until the signals it brings have come.
// False when a step's precondition or signals never came.
bool drive(Scenario& s, const QPointer<AgentJob>& job, const JobWatcher& watcher)
{
    // A running total, because the watcher's list grows over the whole run. For the subclass that
    // finishes it is 1 after the first step and 3 after the second.
    int expected = 0;
    for (const Scenario::Step& step : qAsConst(s.steps)) {
        if (step.ready && !QTest::qWaitFor(step.ready, JobWaitMs))
            return false;
        // The job may have been deleted while the loop waited. That counts as driven, and it is up
        // to the caller to say whether the job should have survived.
        if (!job)
            return true;
        step.act(job);
        expected += step.emits.size();
        // The job is looked at first, so a deletion ends the wait at once and not by running out
        // of time. Surplus signals pass here; the tests that compare the whole list of names catch
        // them.
        if (!QTest::qWaitFor([&] { return !job || watcher.signalNames().size() >= expected; },
                             JobWaitMs))
            return false;
        if (!job)
            return true;
    }
    return true;
}

// Deletes the job from a handler of one of its signals, found by name.
class Deleter : public QObject
{
    Q_OBJECT

public:
    // Works for every job class alike, because the signal is looked up by its name at run time and
    // not named in the code.
    Deleter(AgentJob* job, const QString& signalName)
        : m_job(job)
    {
        const QMetaObject* meta = job->metaObject();
        // Runs from 0, and so takes in inherited methods too: canceled and ended are signals of
        // the base class.
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal &&
                QLatin1String(method.name()) == signalName) {
                // A slot without parameters can be connected to a signal with any parameters, so
                // one slot serves them all. Connecting by QMetaMethod is also why this class needs
                // Q_OBJECT and a real slot.
                connect(job, method, this,
                        metaObject()->method(metaObject()->indexOfSlot("deleteJob()")));
                connected = true;
            }
        }
    }

    // Stays false when the job has no signal of that name, so a wrong name in a scenario fails the
    // test with a clear cause.
    bool connected = false;

public slots:
    // A direct delete and not deleteLater(): the job has to vanish while its own emit is still on
    // the stack.
    void deleteJob() { delete m_job.data(); }

private:
    // Clears itself when the job goes, so a second call would delete a null pointer, which does
    // nothing.
    QPointer<AgentJob> m_job;
};

void addRowsPerKindAndPath()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    for (const QString& kind : kinds) {
        for (const QString& path : paths)
            QTest::addRow("%s, %s", qPrintable(kind), qPrintable(path)) << kind << path;
    }
}

} // namespace

// Most tests come with a _data function, which Qt Test runs first to list the rows. The last three
// drive a CountingJob directly and need no rows.
class tst_AgentJob : public QObject
{
    Q_OBJECT

private slots:
    void deletingTheJobInAHandlerTouchesNothingMore_data();
    void deletingTheJobInAHandlerTouchesNothingMore();
    void endStateSaysHowTheJobEnded_data();
    void endStateSaysHowTheJobEnded();
    void nothingHappensAfterTheEnd_data();
    void nothingHappensAfterTheEnd();
    void deferredEndComesOnTheNextPass_data();
    void deferredEndComesOnTheNextPass();
    void deferredEndIsDroppedByWhatCameFirst_data();
    void deferredEndIsDroppedByWhatCameFirst();
    void cancelAsksTheProducerOnceBeforeCanceled();
    void doCancelMayDeleteTheJob();
    void endedSeesTheJobEnded();
};

void tst_AgentJob::deletingTheJobInAHandlerTouchesNothingMore_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("deleteIn");
    for (const QString& kind : kinds) {
        for (const QString& path : paths) {
            // Built only for its signal names; no job is made here. A GraphNodeJob that finishes
            // gets four rows: one that survives and one each for deltaReceived, finished and
            // ended.
            Scenario s;
            build(s, kind, path);
            // An empty name stands for no deletion. These rows are the control: they show that the
            // full list of signals does come when nobody interferes.
            QTest::addRow("%s, %s, survives", qPrintable(kind), qPrintable(path))
                << kind << path << QString();
            for (const QString& name : s.allSignals()) {
                QTest::addRow("%s, %s, deleted in %s", qPrintable(kind), qPrintable(path),
                              qPrintable(name))
                    << kind << path << name;
            }
        }
    }
}

void tst_AgentJob::deletingTheJobInAHandlerTouchesNothingMore()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(QString, deleteIn);

    Scenario s;
    build(s, kind, path);
    QPointer<AgentJob> job = s.make();
    // The watcher first, so it hears the signal whose handler deletes the job.
    JobWatcher watcher(job);
    std::unique_ptr<Deleter> deleter;
    if (!deleteIn.isEmpty()) {
        // Connected after the watcher, and Qt calls handlers in the order of connection. The other
        // way round, the job would be gone before the signal was noted.
        deleter = std::make_unique<Deleter>(job, deleteIn);
        QVERIFY(deleter->connected);
    }
    QVERIFY(drive(s, job, watcher));
    // Gives work that is still queued for the job a chance to run, so that a late touch of the
    // deleted job shows up within this row.
    settle();

    // With a deletion, the record must be this list cut off after the named signal. A graph run
    // deleted in stepFinished leaves nodeDelta and stepFinished, without finished and ended. The
    // cut uses the first match, so a name may occur only once in a scenario.
    const QStringList all = s.allSignals();
    if (deleteIn.isEmpty()) {
        QCOMPARE(watcher.signalNames(), all);
        QCOMPARE(watcher.endedCount(), 1);
        QVERIFY(job);
        QVERIFY(job->isFinished());
        // The test owns the surviving job. In the other rows the handler has already deleted it.
        delete job.data();
        return;
    }
    // Nothing after the deleting signal, and ended only when it was the one.
    QCOMPARE(watcher.signalNames(), all.mid(0, all.indexOf(deleteIn) + 1));
    QCOMPARE(watcher.endedCount(), deleteIn == QLatin1String("ended") ? 1 : 0);
    QVERIFY(!job);
    QVERIFY(watcher.isDestroyed());
}

void tst_AgentJob::endStateSaysHowTheJobEnded_data()
{
    addRowsPerKindAndPath();
}

void tst_AgentJob::endStateSaysHowTheJobEnded()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);

    Scenario s;
    build(s, kind, path);
    // Declared after the scenario and so destroyed before it, as the callbacks in the scenario
    // require.
    std::unique_ptr<AgentJob> job(s.make());
    // A fresh job must be in none of the end states, not even a graph run that start() has just
    // returned.
    QVERIFY(!job->isFinished());
    QVERIFY(!job->isCanceled());
    QVERIFY(!job->hasFailed());
    QVERIFY(job->errorString().isEmpty());

    JobWatcher watcher(job.get());
    QVERIFY(drive(s, job.get(), watcher));
    QCOMPARE(watcher.outcome(), s.outcome);
    QVERIFY(job->isFinished());
    QCOMPARE(job->isCanceled(), s.outcome == JobWatcher::Outcome::Canceled);
    // A canceled job has not failed.
    QCOMPARE(job->hasFailed(), s.outcome == JobWatcher::Outcome::Failed);
    // Empty for finished and canceled jobs alike, since only the fail branches set an expected
    // text.
    QCOMPARE(job->errorString(), s.errorString);
    QCOMPARE(watcher.errorString(), s.errorString);
}

void tst_AgentJob::nothingHappensAfterTheEnd_data()
{
    addRowsPerKindAndPath();
}

void tst_AgentJob::nothingHappensAfterTheEnd()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);

    Scenario s;
    build(s, kind, path);
    std::unique_ptr<AgentJob> job(s.make());
    JobWatcher watcher(job.get());
    QVERIFY(drive(s, job.get(), watcher));
    QCOMPARE(watcher.endedCount(), 1);
    // Taken after the end and compared again below, so the test catches a late signal of any name,
    // not just a second ended.
    const QStringList before = watcher.signalNames();

    // Cancel after the end does nothing, as QNetworkReply::abort() after the end; so do the
    // producer's calls, deferred ones included.
    s.pokeAfterEnd(job.get());
    job->cancel();
    // Needed for the deferred calls: they would show themselves only on a later pass, after this
    // function had already compared.
    settle();
    QCOMPARE(watcher.signalNames(), before);
    QCOMPARE(job->isCanceled(), s.outcome == JobWatcher::Outcome::Canceled);
    QCOMPARE(job->hasFailed(), s.outcome == JobWatcher::Outcome::Failed);
    QCOMPARE(job->errorString(), s.errorString);
    // The cast gives null for the library's own classes, so only the bare subclass is checked. Its
    // count must still be 1 or 0 after two more cancels.
    if (auto* counting = qobject_cast<CountingJob*>(job.get()))
        QCOMPARE(counting->doCancelCalls, s.outcome == JobWatcher::Outcome::Canceled ? 1 : 0);
}

// The column failIt picks the failing call or, for a tool, the failing result. The expected names
// show the difference: a failed tool still emits finished, while the other kinds have a signal of
// their own for it.
void tst_AgentJob::deferredEndComesOnTheNextPass_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("failIt");
    QTest::addColumn<QStringList>("emits");
    QTest::addColumn<QString>("errorString");

    QTest::newRow("ChatReply, finishLater")
        << "ChatReply" << false << names({"finished", "ended"}) << QString();
    QTest::newRow("ChatReply, failLater")
        << "ChatReply" << true << names({"failed", "ended"}) << QStringLiteral("e");
    QTest::newRow("ToolInvocation, finishLater, ok result")
        << "ToolInvocation" << false << names({"finished", "ended"}) << QString();
    QTest::newRow("ToolInvocation, finishLater, failed result")
        << "ToolInvocation" << true << names({"finished", "ended"}) << QStringLiteral("e");
    QTest::newRow("GraphNodeJob, finishLater")
        << "GraphNodeJob" << false << names({"finished", "ended"}) << QString();
    // An empty text goes in and a default message comes out, so a failed node does not end without
    // an explanation.
    QTest::newRow("GraphNodeJob, failLater, empty text")
        << "GraphNodeJob" << true << names({"failed", "ended"})
        << QStringLiteral("The node's job failed.");
    QTest::newRow("AgentJob subclass, finishJobLater")
        << "AgentJob subclass" << false << names({"done", "ended"}) << QString();
    QTest::newRow("AgentJob subclass, failJobLater")
        << "AgentJob subclass" << true << names({"broke", "ended"}) << QStringLiteral("e");
}

void tst_AgentJob::deferredEndComesOnTheNextPass()
{
    QFETCH(QString, kind);
    QFETCH(bool, failIt);
    QFETCH(QStringList, emits);
    QFETCH(QString, errorString);

    std::unique_ptr<AgentJob> job;
    if (kind == QLatin1String("ChatReply")) {
        // The typed pointer is kept for the call while the base pointer takes ownership right
        // away, so a check that fails later does not leak the job.
        auto* reply = new ChatReply;
        job.reset(reply);
        if (failIt)
            reply->failLater(QStringLiteral("e"));
        else
            reply->finishLater(QStringLiteral("text"));
    } else if (kind == QLatin1String("ToolInvocation")) {
        auto* invocation = new ToolInvocation;
        job.reset(invocation);
        invocation->finishLater(failIt ? failedResult(QStringLiteral("e"))
                                       : okResult(QStringLiteral("ok")));
    } else if (kind == QLatin1String("GraphNodeJob")) {
        auto* node = new GraphNodeJob;
        job.reset(node);
        if (failIt)
            node->failLater(QString());
        else
            node->finishLater(QJsonObject{{QStringLiteral("k"), 1}});
    } else {
        auto* counting = new CountingJob;
        job.reset(counting);
        if (failIt)
            counting->breakDownLater(QStringLiteral("e"));
        else
            counting->succeedLater(QStringLiteral("v"));
    }
    // Still running, so a caller handed the job now can connect first.
    QVERIFY(!job->isFinished());
    // Attached after the deferred call was made, just as a caller would be who gets the job as a
    // return value. It must still hear the whole end.
    JobWatcher watcher(job.get());
    QVERIFY(watcher.waitForEnded());
    // One more wait after ended, so that anything sent twice is in the list before it is compared.
    settle();
    QCOMPARE(watcher.signalNames(), emits);
    QCOMPARE(job->hasFailed(), failIt);
    QCOMPARE(job->errorString(), errorString);

    // What the outcome delivered is readable afterwards.
    if (auto* reply = qobject_cast<ChatReply*>(job.get()); reply && !failIt)
        QCOMPARE(reply->text(), QStringLiteral("text"));
    // A tool's result can be read on both paths, because its failure is itself a result.
    if (auto* invocation = qobject_cast<ToolInvocation*>(job.get()))
        QCOMPARE(invocation->result().success, !failIt);
    if (auto* node = qobject_cast<GraphNodeJob*>(job.get())) {
        // The node's own error text must agree with the base's error string, the default message
        // for an empty text included.
        QCOMPARE(node->error(), errorString);
        if (!failIt)
            QCOMPARE(node->update(), (QJsonObject{{QStringLiteral("k"), 1}}));
    }
}

void tst_AgentJob::deferredEndIsDroppedByWhatCameFirst_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("emits");

    // Each row names the event that gets in before the deferred pass. After a deletion there is
    // nothing to hear, not even ended.
    QTest::newRow("deleted before the pass") << "delete" << QStringList();
    QTest::newRow("canceled before the pass") << "cancel" << names({"canceled", "ended"});
    QTest::newRow("ended at once before the pass") << "end" << names({"done", "ended"});
}

void tst_AgentJob::deferredEndIsDroppedByWhatCameFirst()
{
    QFETCH(QString, first);
    QFETCH(QStringList, emits);

    QPointer<CountingJob> job = new CountingJob;
    // The watcher records names only. The spy also keeps the value, which is needed to tell the
    // immediate end from a deferred one.
    QSignalSpy done(job.data(), &CountingJob::done);
    // Two deferred ends are queued, one of each kind, so neither a late failure nor a late success
    // can slip through unnoticed.
    job->breakDownLater(QStringLiteral("late"));
    job->succeedLater(QStringLiteral("late"));
    JobWatcher watcher(job);
    if (first == QLatin1String("delete"))
        delete job.data();
    else if (first == QLatin1String("cancel"))
        job->cancel();
    else
        job->succeed(QStringLiteral("now"));
    settle();
    QCOMPARE(watcher.signalNames(), emits);
    // Both the immediate and the deferred success emit done, so the name alone proves nothing. The
    // value has to be "now", and the queued failure must not have marked the job as failed.
    if (first == QLatin1String("end")) {
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toString(), QStringLiteral("now"));
        QVERIFY(!job->hasFailed());
    }
    // In the first row the pointer is already null, and deleting null does nothing.
    delete job.data();
}

void tst_AgentJob::cancelAsksTheProducerOnceBeforeCanceled()
{
    CountingJob job;
    QStringList order;
    // The hook and the signal handlers write into one list, which makes their order relative to
    // each other visible.
    job.onDoCancel = [&] {
        order << QStringLiteral("doCancel");
    };
    connect(&job, &AgentJob::canceled, [&] { order << QStringLiteral("canceled"); });
    connect(&job, &AgentJob::ended, [&] { order << QStringLiteral("ended"); });
    // A handler that cancels or ends the job again changes nothing.
    connect(&job, &AgentJob::canceled, [&] {
        // Runs between canceled and ended, at a point where the job is already canceled but has
        // not yet announced its end. Neither call may add an entry or change the outcome.
        job.cancel();
        job.succeed(QStringLiteral("late"));
    });

    // The second call comes after the whole end. Together with the one in the handler that makes
    // three cancels for a single doCancel().
    job.cancel();
    job.cancel();
    QCOMPARE(order, names({"doCancel", "canceled", "ended"}));
    QCOMPARE(job.doCancelCalls, 1);
    // The producer already sees the job canceled, so what it still reports is dropped.
    QVERIFY(job.canceledInDoCancel);
    QVERIFY(job.isCanceled());
    QVERIFY(!job.hasFailed());
}

void tst_AgentJob::doCancelMayDeleteTheJob()
{
    QPointer<CountingJob> job = new CountingJob;
    // Captures the QPointer by reference, so the test sees it turn null when the job deletes
    // itself in this way.
    job->onDoCancel = [&job] {
        delete job.data();
    };
    JobWatcher watcher(job);
    // cancel() still has work to do when the hook returns. It must check that the job is alive
    // before it emits anything.
    job->cancel();
    QVERIFY(!job);
    // Neither canceled nor ended is sent: a job deleted by its own producer goes without a word.
    QVERIFY(watcher.signalNames().isEmpty());
}

void tst_AgentJob::endedSeesTheJobEnded()
{
    CountingJob job;
    bool finishedInOutcome = false;
    bool finishedInEnded = false;
    // Both handlers ask the job itself while the signal is being sent. The state must therefore be
    // set before the outcome signal, not just before ended, so a handler can rely on isFinished().
    connect(&job, &CountingJob::done, [&] { finishedInOutcome = job.isFinished(); });
    connect(&job, &AgentJob::ended, [&] { finishedInEnded = job.isFinished(); });
    job.succeed(QStringLiteral("v"));
    QVERIFY(finishedInOutcome);
    QVERIFY(finishedInEnded);
}

// The deferred ends need an event loop, and this main provides one without a GUI. The include
// below brings in the moc code for the classes with Q_OBJECT defined in this source file.
QTEST_GUILESS_MAIN(tst_AgentJob)
#include "tst_agentjob.moc"
