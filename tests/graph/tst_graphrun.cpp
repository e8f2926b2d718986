/*
 * Tests the asynchronous execution of a state graph, from start() or startResume() to the "ended"
 * event, with the blocking run() as the reference where both apply. A typical test builds a graph,
 * starts it, attaches a RunWatcher and lets the event loop turn until the run has ended; it then
 * compares the recorded events, the steps and the state. Attaching after start() works because a
 * run emits nothing before control returns to the event loop. Models are scripted, except where a
 * loopback server is needed to see a connection close. Models, savers and graphs are declared
 * before the run that uses them, so they outlive it.
 */
#include <QtAgent/GraphNodeJob.h>
#include <QtAgent/GraphRun.h>
#include <QtAgent/MemoryCheckpointSaver.h>
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/StateGraph.h>

#include "GraphChains.h"
#include "LoopbackChatServer.h"
#include "RunWatcher.h"
#include "ScriptedChatModel.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Upper limit for a wait in milliseconds, not a delay: the waits return as soon as their condition
// holds.
constexpr int waitMs = 10000;

// Finishes with update, or fails with error when it is not empty, after delayMs.
AsyncNodeFunction laterJob(const QJsonObject& update, const QString& error = QString(),
                           int delayMs = 5)
{
    // Captures by value, because the node function is called long after laterJob() has returned.
    // The state passed in is ignored, so the update is the same whatever ran before.
    return [update, error, delayMs](const QJsonObject&) {
        auto* job = new GraphNodeJob;
        // The job is also the context object of the timer. If the job is destroyed before the
        // delay is over, the callback is dropped and never touches a dangling pointer.
        QTimer::singleShot(delayMs, job, [job, update, error] {
            if (error.isEmpty())
                job->finish(update);
            else
                job->fail(error);
        });
        return job;
    };
}

// Gives two messages, system first and user second; modelNodeStreamsDeltasAndWritesOutput() relies
// on that order. A state without "topic" yields an empty user text, which the tests that pass an
// empty state accept.
QVector<ChatMessage> askAbout(const QJsonObject& state)
{
    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("Answer briefly."));
    addUserMessage(messages, state.value(QLatin1String("topic")).toString());
    return messages;
}

} // namespace

class GraphRunTest : public QObject
{
    Q_OBJECT

private slots:
    void signalsComeInOrderAfterStartReturns();
    void startReportsTheOutcomesRunReports_data();
    void startReportsTheOutcomesRunReports();
    void asyncNodeUpdateIsMerged();
    void asyncNodeFailureEndsRunWithoutItsStep();
    void jobEndedInsideNodeFunctionIsPickedUp();
    void nodeFunctionReturningNoJobFails();
    void modelNodeStreamsDeltasAndWritesOutput();
    void modelNodeFailureEndsRun();
    void modelNodeWithoutModelFails();
    void modelReplyEndedElsewhereFailsTheRun_data();
    void modelReplyEndedElsewhereFailsTheRun();
    void cancelDuringModelNodeClosesConnection();
    void deletingRunDuringModelNodeClosesConnection();
    void deletingRunFromDeltaHandlerIsSafe();
    void cancelFromStepHandlerStopsBeforeNextNode();
    void startResumeContinuesInterruptedRun();
    void savesCheckpointPerStepLikeRun();
};

void GraphRunTest::signalsComeInOrderAfterStartReturns()
{
    const StateGraph graph =
        chainGraph({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    GraphRun* run = graph.start(QJsonObject{{QLatin1String("k"), 1}});
    RunWatcher watch(run);
    // Checked before the event loop has turned: even with purely synchronous nodes, start() must
    // not finish the run or emit anything itself, or a caller would miss signals it had no chance
    // to connect to.
    QVERIFY(!run->isFinished());
    QVERIFY(watch.events().isEmpty());

    QVERIFY(watch.waitForEnded());
    QCOMPARE(watch.events(), (QStringList{QStringLiteral("step:a"), QStringLiteral("step:b"),
                                          QStringLiteral("step:c"), QStringLiteral("finished"),
                                          QStringLiteral("ended")}));
    QVERIFY(run->isFinished());
    QVERIFY(!run->isCanceled());
    // The same graph can be executed again, so the blocking call with the same input supplies the
    // expected state and steps.
    const GraphRunResult expected = graph.run(QJsonObject{{QLatin1String("k"), 1}});
    QCOMPARE(watch.result().state, expected.state);
    QCOMPARE(stepNodes(watch.result()), stepNodes(expected));
    QCOMPARE(run->result().state, expected.state);
    // The caller owns the run that start() returns. Most tests leave this to a unique_ptr declared
    // before the watcher, so that the watcher goes first.
    delete run;
}

void GraphRunTest::startReportsTheOutcomesRunReports_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::newRow("interrupt") << "interrupt";
    QTest::newRow("no route") << "noRoute";
    QTest::newRow("step limit") << "stepLimit";
    QTest::newRow("nothing leaves start") << "empty";
    QTest::newRow("node throws") << "throws";
}

void GraphRunTest::startReportsTheOutcomesRunReports()
{
    QFETCH(QString, outcome);
    StateGraph graph;
    // The "empty" row keeps the default-constructed graph, in which no edge leaves the start. The
    // other rows change one thing in the chain a, b: with a limit of 1 step, for example, "a" uses
    // it up and "b" is still due.
    if (outcome != QLatin1String("empty")) {
        graph = chainGraph({QStringLiteral("a"), QStringLiteral("b")});
        if (outcome == QLatin1String("interrupt"))
            graph.addInterruptBefore(QStringLiteral("b"));
        else if (outcome == QLatin1String("noRoute"))
            graph.addConditionalEdges(QStringLiteral("b"),
                                      [](const QJsonObject&) { return QStringLiteral("x"); }, {});
        else if (outcome == QLatin1String("stepLimit"))
            graph.setMaxSteps(1);
        else if (outcome == QLatin1String("throws"))
            graph.addNode(QStringLiteral("b"), [](const QJsonObject&) -> QJsonObject {
                // The exception must not escape from either way of running the graph; it is
                // expected as an error text in the result.
                throw std::runtime_error("broken");
            });
    }
    const GraphRunResult expected = graph.run(QJsonObject());
    // Guards the test itself: if the graph ended normally, the comparisons below would hold
    // without covering the outcome the row is named for.
    QVERIFY(!expected.error.isEmpty() || expected.interrupted);

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    // Only the last two events are fixed here, since the steps and failures before them differ
    // from row to row. Even a run that executes no node must still deliver both.
    QCOMPARE(watch.events().mid(watch.events().size() - 2),
             (QStringList{QStringLiteral("finished"), QStringLiteral("ended")}));
    QCOMPARE(watch.result().error, expected.error);
    QCOMPARE(watch.result().interruptedBefore, expected.interruptedBefore);
    QCOMPARE(watch.result().state, expected.state);
    QCOMPARE(stepNodes(watch.result()), stepNodes(expected));
}

void GraphRunTest::asyncNodeUpdateIsMerged()
{
    StateGraph graph = chainGraph({QStringLiteral("a"), QStringLiteral("c")});
    graph.addAsyncNode(QStringLiteral("b"), laterJob(QJsonObject{{QLatin1String("slow"), 42}}));
    // The chain was built as a, c. This edge sends "a" to the asynchronous node instead, and the
    // next one leads back to "c", as the expected order a, b, c shows.
    graph.addEdge(QStringLiteral("a"), QStringLiteral("b"));
    graph.addEdge(QStringLiteral("b"), QStringLiteral("c"));

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    QVERIFY2(watch.result().error.isEmpty(), qPrintable(watch.result().error));
    QCOMPARE(stepNodes(watch.result()),
             (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    // A step records just what its node returned, while the state holds the merged values of all
    // steps.
    QCOMPARE(watch.result().steps.at(1).update, (QJsonObject{{QLatin1String("slow"), 42}}));
    QCOMPARE(watch.result().state.value(QLatin1String("slow")).toInt(), 42);
    // Three nodes ran but "ran" has two entries: the chain's nodes "a" and "c" add themselves,
    // while the job of "b" returns only "slow".
    QCOMPARE(watch.result().state.value(QLatin1String("ran")).toArray().size(), 2);
}

void GraphRunTest::asyncNodeFailureEndsRunWithoutItsStep()
{
    StateGraph graph = chainGraph({QStringLiteral("a")});
    graph.addAsyncNode(QStringLiteral("b"), laterJob({}, QStringLiteral("boom")));
    graph.addEdge(QStringLiteral("a"), QStringLiteral("b"));
    MemoryCheckpointSaver saver;

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject(), QStringLiteral("t"), &saver));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    QCOMPARE(watch.events(), (QStringList{QStringLiteral("step:a"), QStringLiteral("failed:b:boom"),
                                          QStringLiteral("finished"), QStringLiteral("ended")}));
    QCOMPARE(watch.result().error, QStringLiteral("Graph node 'b' failed: boom"));
    QCOMPARE(stepNodes(watch.result()), QStringList{QStringLiteral("a")});
    // The one checkpoint is that of "a". The failed node leaves none, and the saved nextNode is
    // still "b", so the thread's history points at the node that did not complete.
    QCOMPARE(saver.history(QStringLiteral("t")).size(), 1);
    QCOMPARE(saver.history(QStringLiteral("t")).constLast().nextNode, QStringLiteral("b"));
}

void GraphRunTest::jobEndedInsideNodeFunctionIsPickedUp()
{
    StateGraph graph;
    graph.addAsyncNode(QStringLiteral("quick"), [](const QJsonObject&) {
        auto* job = new GraphNodeJob;
        // The job ends before it is returned, when the run cannot have connected to it yet. A run
        // that only waited for the job's signals would hang, so it has to look at the state of the
        // job it receives. The "broken" node checks the same for fail().
        job->finish(QJsonObject{{QLatin1String("done"), true}});
        return job;
    });
    graph.addAsyncNode(QStringLiteral("broken"), [](const QJsonObject&) {
        auto* job = new GraphNodeJob;
        job->fail(QStringLiteral("at once"));
        return job;
    });
    graph.addEdge(StateGraph::START(), QStringLiteral("quick"));
    graph.addEdge(QStringLiteral("quick"), QStringLiteral("broken"));

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    QCOMPARE(stepNodes(watch.result()), QStringList{QStringLiteral("quick")});
    QVERIFY(watch.result().state.value(QLatin1String("done")).toBool());
    QCOMPARE(watch.result().error, QStringLiteral("Graph node 'broken' failed: at once"));
    QVERIFY(watch.events().contains(QStringLiteral("failed:broken:at once")));
}

void GraphRunTest::nodeFunctionReturningNoJobFails()
{
    StateGraph graph;
    // A null job is reported as an error of the run, with its own wording, instead of being
    // dereferenced or waited for.
    graph.addAsyncNode(QStringLiteral("none"), [](const QJsonObject&) { return nullptr; });
    graph.addEdge(StateGraph::START(), QStringLiteral("none"));
    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    QCOMPARE(watch.result().error, QStringLiteral("Graph node 'none' returned no job."));
}

void GraphRunTest::modelNodeStreamsDeltasAndWritesOutput()
{
    ScriptedChatModel model;
    // Two pieces must arrive as two deltas, "Hel" and "lo", both before the step of "ask". The
    // output key then receives the joined text "Hello", not the last piece.
    model.enqueue(ScriptedChatModel::streamed({QStringLiteral("Hel"), QStringLiteral("lo")}));
    StateGraph graph = chainGraph({QStringLiteral("after")});
    graph.addModelNode(QStringLiteral("ask"), &model, askAbout, QStringLiteral("answer"));
    graph.addEdge(StateGraph::START(), QStringLiteral("ask"));
    graph.addEdge(QStringLiteral("ask"), QStringLiteral("after"));

    std::unique_ptr<GraphRun> run(
        graph.start(QJsonObject{{QLatin1String("topic"), QStringLiteral("graphs")}}));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    QCOMPARE(watch.events(),
             (QStringList{QStringLiteral("delta:ask:Hel"), QStringLiteral("delta:ask:lo"),
                          QStringLiteral("step:ask"), QStringLiteral("step:after"),
                          QStringLiteral("finished"), QStringLiteral("ended")}));
    QCOMPARE(watch.result().state.value(QLatin1String("answer")).toString(),
             QStringLiteral("Hello"));
    QCOMPARE(watch.result().steps.constFirst().update,
             (QJsonObject{{QLatin1String("answer"), QStringLiteral("Hello")}}));
    QCOMPARE(model.callCount(), 1);
    // The two messages are those askAbout() builds, and the one at index 1 carries the topic from
    // the initial state, which shows that the node's prompt is made from the state of this run.
    QCOMPARE(model.calls().constFirst().messages.size(), 2);
    QCOMPARE(model.calls().constFirst().messages.at(1).content, QStringLiteral("graphs"));
    QVERIFY(model.calls().constFirst().tools.isEmpty());
    // The reply went with its job.
    QTRY_VERIFY(!model.lastReply());
}

void GraphRunTest::modelNodeFailureEndsRun()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::failure(QStringLiteral("HTTP 500")));
    StateGraph graph;
    graph.addModelNode(QStringLiteral("ask"), &model, askAbout, QStringLiteral("answer"));
    graph.addEdge(StateGraph::START(), QStringLiteral("ask"));
    graph.addEdge(QStringLiteral("ask"), StateGraph::END());

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    QCOMPARE(watch.result().error, QStringLiteral("Graph node 'ask' failed: HTTP 500"));
    // A failed model node counts as no step and writes no output key, so a caller can tell a
    // failure from an empty answer.
    QVERIFY(watch.result().steps.isEmpty());
    QVERIFY(!watch.result().state.contains(QLatin1String("answer")));
}

void GraphRunTest::modelNodeWithoutModelFails()
{
    // Created on the heap so that it can be destroyed while the graph still refers to it. The
    // graph does not own the model, and the run must notice that it is gone.
    auto* model = new ScriptedChatModel;
    StateGraph graph;
    graph.addModelNode(QStringLiteral("ask"), model, askAbout, QStringLiteral("answer"));
    graph.addEdge(StateGraph::START(), QStringLiteral("ask"));
    delete model;

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    // The node name appears twice because the run puts its usual "Graph node ... failed: " in
    // front of a message that already names the node.
    QCOMPARE(watch.result().error,
             QStringLiteral("Graph node 'ask' failed: Graph node 'ask' has no chat model."));
}

namespace {

// A streamed answer that sends one piece and then keeps the connection open.
struct StalledStream
{
    StalledStream()
    {
        ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("first"))});
        // The second piece is due after 20000 ms, twice waitMs. A connection that closes within
        // the tests' waits was therefore closed from the client side, not by an answer that came
        // to its end.
        answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
        server.enqueue(answer);
        ModelConfig profile;
        profile.provider = openAiProviderId();
        profile.baseUrl = server.baseUrl();
        profile.model = QStringLiteral("loopback-model");
        profile.stream = true;
        // The config needs the server's base URL, so it can only be set once the server member
        // exists. The members are declared in that order.
        model.setConfig(profile);
        graph.addModelNode(QStringLiteral("ask"), &model, askAbout, QStringLiteral("answer"));
        graph.addEdge(StateGraph::START(), QStringLiteral("ask"));
        graph.addEdge(QStringLiteral("ask"), StateGraph::END());
    }

    // Members are destroyed in reverse order: first the graph, which holds a pointer to the model,
    // then the model, and the server last.
    LoopbackChatServer server;
    OpenAICompatibleModel model;
    StateGraph graph;
};

} // namespace

void GraphRunTest::modelReplyEndedElsewhereFailsTheRun_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");

    // Each row ends the model's reply behind the run's back. Deletion gives the same error whether
    // it happens from outside or inside the reply's own delta signal.
    QTest::newRow("canceled") << "cancel" << QStringLiteral("The chat reply was canceled.");
    QTest::newRow("deleted") << "delete"
                             << QStringLiteral("The chat reply was destroyed before it ended.");
    QTest::newRow("deleted by its delta handler")
        << "deleteInDelta" << QStringLiteral("The chat reply was destroyed before it ended.");
}

void GraphRunTest::modelReplyEndedElsewhereFailsTheRun()
{
    QFETCH(QString, how);
    QFETCH(QString, error);

    ScriptedChatModel model;
    if (how == QLatin1String("deleteInDelta"))
        model.enqueue(ScriptedChatModel::streamed({QStringLiteral("one"), QStringLiteral("two")}));
    else
        model.enqueue(ScriptedChatModel::never());
    // The handler runs while chatCalled is emitted and relies on lastReply() being the new reply
    // by then. Connecting this early lets the "deleteInDelta" row catch the first piece; the
    // second one then has no reply left to come from.
    connect(&model, &ScriptedChatModel::chatCalled, &model, [&model, how] {
        ChatReply* reply = model.lastReply();
        if (how == QLatin1String("deleteInDelta"))
            connect(reply, &ChatReply::deltaReceived, reply, [reply] { delete reply; });
    });
    StateGraph graph;
    graph.addModelNode(QStringLiteral("ask"), &model, askAbout, QStringLiteral("answer"));
    graph.addEdge(StateGraph::START(), QStringLiteral("ask"));
    graph.addEdge(QStringLiteral("ask"), StateGraph::END());

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    // start() only schedules the node, so the reply does not exist yet. Waiting for the call makes
    // sure that there is one to cancel or delete.
    QTRY_COMPARE_WITH_TIMEOUT(model.callCount(), 1, waitMs);
    if (how == QLatin1String("cancel"))
        model.calls().at(0).reply->cancel();
    else if (how == QLatin1String("delete"))
        delete model.calls().at(0).reply.data();
    QVERIFY(watch.waitForEnded());
    QCOMPARE(watch.result().error, QStringLiteral("Graph node 'ask' failed: ") + error);
    // An ended reply could be noticed both through its signals and through its destruction; the
    // run must still end exactly once.
    QCOMPARE(watch.endedCount(), 1);
    // Canceling the reply is not canceling the run: the run did not ask for it, so it reports a
    // failure, even in the "canceled" row.
    QVERIFY(!run->isCanceled());
    QVERIFY(run->hasFailed());
    QCOMPARE(run->errorString(), watch.result().error);
}

void GraphRunTest::cancelDuringModelNodeClosesConnection()
{
    StalledStream stream;
    QVERIFY(stream.server.isListening());
    std::unique_ptr<GraphRun> run(stream.graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    QSignalSpy deltas(run.get(), &GraphRun::nodeDelta);
    // The first delta proves that the request is under way and the connection open. Canceling
    // earlier would not exercise the closing of a live stream.
    QVERIFY(deltas.wait(waitMs));
    QCOMPARE(run->runningNode(), QStringLiteral("ask"));

    run->cancel();
    // Compared without turning the event loop, so cancel() has to emit "canceled" and "ended"
    // before it returns. There is no "finished" event for a canceled run.
    QCOMPARE(watch.events(), (QStringList{QStringLiteral("delta:ask:first"),
                                          QStringLiteral("canceled"), QStringLiteral("ended")}));
    QVERIFY(run->isFinished());
    QVERIFY(run->isCanceled());
    // The server learns of the closed socket through the event loop, so this has to be waited for,
    // unlike the signals above.
    QTRY_COMPARE_WITH_TIMEOUT(stream.server.closedConnections(), 1, waitMs);
    // A second cancel() must do nothing. The short wait gives a late or repeated signal the chance
    // to show up before the count is checked.
    run->cancel();
    QTest::qWait(20);
    QCOMPARE(watch.endedCount(), 1);
    QVERIFY(!watch.events().contains(QStringLiteral("finished")));
}

void GraphRunTest::deletingRunDuringModelNodeClosesConnection()
{
    StalledStream stream;
    GraphRun* run = stream.graph.start(QJsonObject());
    QSignalSpy deltas(run, &GraphRun::nodeDelta);
    QVERIFY(deltas.wait(waitMs));
    // Deletion without cancel() must release the connection as well; otherwise the stalled answer
    // would hold it for many more seconds.
    delete run;
    QTRY_COMPARE_WITH_TIMEOUT(stream.server.closedConnections(), 1, waitMs);
}

void GraphRunTest::deletingRunFromDeltaHandlerIsSafe()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::streamed({QStringLiteral("one"), QStringLiteral("two")}));
    StateGraph graph;
    graph.addModelNode(QStringLiteral("ask"), &model, askAbout, QStringLiteral("answer"));
    graph.addEdge(StateGraph::START(), QStringLiteral("ask"));
    graph.addEdge(QStringLiteral("ask"), StateGraph::END());

    QPointer<GraphRun> run = graph.start(QJsonObject());
    // Destroys the run while it is emitting this very signal, so the code that emits it must not
    // touch the run afterwards. The lambda holds the QPointer by reference; it becomes null on
    // deletion, which the next line waits for.
    QObject::connect(run, &GraphRun::nodeDelta, [&run] { delete run.data(); });
    QTRY_VERIFY_WITH_TIMEOUT(!run, waitMs);
    // The reply must not outlive the run that asked for it, although a second piece was still to
    // come.
    QTRY_VERIFY_WITH_TIMEOUT(!model.lastReply(), waitMs);
}

void GraphRunTest::cancelFromStepHandlerStopsBeforeNextNode()
{
    bool secondRan = false;
    StateGraph graph = chainGraph({QStringLiteral("a")});
    graph.addNode(QStringLiteral("b"), [&secondRan](const QJsonObject&) {
        secondRan = true;
        return QJsonObject();
    });
    graph.addEdge(QStringLiteral("a"), QStringLiteral("b"));
    graph.addEdge(QStringLiteral("b"), StateGraph::END());

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject()));
    RunWatcher watch(run.get());
    // Connected after the watcher on purpose: slots run in the order of connection and cancel()
    // emits at once, so the other order would record "canceled" before "step:a".
    QObject::connect(run.get(), &GraphRun::stepFinished, run.get(), &GraphRun::cancel);
    QVERIFY(watch.waitForEnded());
    // Gives the event loop time to start "b" if the cancellation had failed to stop it; without
    // this wait secondRan could be false merely because the check came too early.
    QTest::qWait(20);
    QCOMPARE(watch.events(), (QStringList{QStringLiteral("step:a"), QStringLiteral("canceled"),
                                          QStringLiteral("ended")}));
    QVERIFY(!secondRan);
}

void GraphRunTest::startResumeContinuesInterruptedRun()
{
    StateGraph graph = chainGraph({QStringLiteral("draft"), QStringLiteral("review")});
    graph.addInterruptBefore(QStringLiteral("review"));
    MemoryCheckpointSaver saver;
    const QString thread = QStringLiteral("t");

    std::unique_ptr<GraphRun> first(graph.start(QJsonObject(), thread, &saver));
    RunWatcher firstWatch(first.get());
    QVERIFY(firstWatch.waitForEnded());
    QVERIFY(firstWatch.result().interrupted);

    std::unique_ptr<GraphRun> resumed(
        graph.startResume(thread, &saver, QJsonObject{{QLatin1String("approved"), true}}));
    RunWatcher watch(resumed.get());
    QVERIFY(watch.waitForEnded());
    QVERIFY(watch.result().error.isEmpty());
    // The result lists only the steps of this run; "draft" belongs to the first one. The resumed
    // node is not interrupted a second time, although the graph still has the interrupt before it.
    QCOMPARE(stepNodes(watch.result()), QStringList{QStringLiteral("review")});
    QVERIFY(watch.result().state.value(QLatin1String("approved")).toBool());
    QCOMPARE(watch.result().checkpointId, saver.history(thread).constLast().id);

    // The thread has now run to its end, so its last checkpoint names no next node. Resuming it
    // again gives a run that still ends through the event loop, with an error in its result.
    std::unique_ptr<GraphRun> nothing(graph.startResume(thread, &saver));
    RunWatcher nothingWatch(nothing.get());
    QVERIFY(nothingWatch.waitForEnded());
    QCOMPARE(nothingWatch.result().error, QStringLiteral("Nothing to resume for thread 't'."));
}

void GraphRunTest::savesCheckpointPerStepLikeRun()
{
    StateGraph graph = chainGraph({QStringLiteral("a"), QStringLiteral("c")});
    graph.addAsyncNode(QStringLiteral("b"), laterJob(QJsonObject{{QLatin1String("b"), 1}}));
    graph.addEdge(QStringLiteral("a"), QStringLiteral("b"));
    graph.addEdge(QStringLiteral("b"), QStringLiteral("c"));
    MemoryCheckpointSaver saver;

    std::unique_ptr<GraphRun> run(graph.start(QJsonObject(), QStringLiteral("t"), &saver));
    RunWatcher watch(run.get());
    QVERIFY(watch.waitForEnded());
    const QVector<Checkpoint> history = saver.history(QStringLiteral("t"));
    // One checkpoint for each of a, b and c, whether the node is synchronous or not. Each names
    // the node due next: "b", then "c", then an empty string once the graph has reached its end.
    QCOMPARE(history.size(), 3);
    QCOMPARE(history.at(0).nextNode, QStringLiteral("b"));
    QCOMPARE(history.at(1).nextNode, QStringLiteral("c"));
    QVERIFY(history.at(2).nextNode.isEmpty());
    QCOMPARE(history.at(2).state, watch.result().state);
}

// Needs an application object, because timers, sockets and queued calls depend on an event loop,
// but no GUI.
QTEST_GUILESS_MAIN(GraphRunTest)
#include "tst_graphrun.moc"
