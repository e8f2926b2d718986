/*
 * Runs small state graphs and checks where they go, what state they carry and what they leave
 * behind. A node gets the JSON state and returns an update that is merged into it, and then an
 * edge or a router picks the next node until the run reaches the end, an interrupt, the step limit
 * or an error. Runs are tried with no storage, with a CheckpointStore that holds one state per
 * thread, and with a saver that keeps a history of checkpoints linked by parent id. resume()
 * continues from such a checkpoint, while a new run() starts over from the saved state.
 */
#include <QtAgent/GraphNodeJob.h>
#include <QtAgent/MemoryCheckpointSaver.h>
#include <QtAgent/StateGraph.h>

#include "GraphChains.h"

#include <QJsonArray>
#include <QStringList>
#include <QtTest>

#include <stdexcept>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Each node marks itself in the state and counts the steps taken so far.
NodeFunction marker(const QString& name)
{
    // The name is captured by value because the function lives on in the graph after this call. A
    // missing count reads as 0, so the first node writes 1, and a count loaded from a saved state
    // is carried on.
    return [name](const QJsonObject& state) {
        QJsonObject update;
        update.insert(name, true);
        update.insert(QLatin1String("count"), state.value(QLatin1String("count")).toInt() + 1);
        return update;
    };
}

// Joins the names from start to end with plain edges. An empty list leads from the start straight
// to the end, which the step limit rows use.
StateGraph straightGraph(const QStringList& names)
{
    return chainGraph(names, marker);
}

// Makes an object with one member. Calls can be nested, as in object("config", object("mode",
// ...)), because an object converts to a value.
QJsonObject object(const char* key, const QJsonValue& value)
{
    QJsonObject result;
    result.insert(QLatin1String(key), value);
    return result;
}

// These serve both as node names and as keys in the state, since marker() sets a flag under the
// name of its node.
const QString a = QStringLiteral("a");
const QString b = QStringLiteral("b");

// The name picks how the run ends, and all branches but one build on the edge from the start to a.
// An unknown name falls through and gives the same graph as "noEdge", so a misspelt row would test
// that case without warning.
StateGraph outcomeGraph(const QString& name)
{
    StateGraph graph;
    graph.addNode(a, marker(a));
    graph.addEdge(StateGraph::START(), a);
    if (name == QLatin1String("reachedEnd")) {
        graph.addNode(b, marker(b));
        graph.addEdge(a, b);
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("interrupt")) {
        graph.addNode(b, marker(b));
        graph.addEdge(a, b);
        graph.addEdge(b, StateGraph::END());
        graph.addInterruptBefore(b);
    } else if (name == QLatin1String("stepLimit")) {
        // The node leads back to itself, so nothing but the step limit can end the run.
        graph.addEdge(a, a);
    } else if (name == QLatin1String("missingNode")) {
        // The edge names a node that is never added. Building the graph accepts this, and it comes
        // to light when the run gets there.
        graph.addEdge(a, QStringLiteral("ghost"));
    } else if (name == QLatin1String("noEdge")) {
        // a is left without an outgoing edge.
    } else if (name == QLatin1String("noRoute")) {
        // The router answers "x" while the table knows only "y".
        graph.addConditionalEdges(a, [](const QJsonObject&) { return QStringLiteral("x"); },
                                  {{QStringLiteral("y"), StateGraph::END()}});
    } else if (name == QLatin1String("nothingLeavesStart")) {
        // Starting again from an empty graph is how this branch gets rid of the edge from the
        // start that was added above.
        graph = StateGraph();
        graph.addNode(a, marker(a));
        graph.addEdge(a, StateGraph::END());
    } else if (name == QLatin1String("emptyNode")) {
        graph.addEdge(a, b);
        // The name is registered but its function is empty, which has to give a different error
        // from a node that was never added.
        graph.addNode(b, NodeFunction());
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("nodeThrowsStd")) {
        graph.addEdge(a, b);
        graph.addNode(
            b, [](const QJsonObject&) -> QJsonObject { throw std::runtime_error("disk full"); });
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("nodeThrowsOther")) {
        graph.addEdge(a, b);
        // An int carries no text, so the expected message ends after "threw an exception." while a
        // std::exception adds its what().
        graph.addNode(b, [](const QJsonObject&) -> QJsonObject { throw 42; });
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("emptyRouter")) {
        graph.addConditionalEdges(a, RouterFunction(), {{QStringLiteral("y"), StateGraph::END()}});
    } else if (name == QLatin1String("routerThrows")) {
        graph.addConditionalEdges(
            a, [](const QJsonObject&) -> QString { throw std::runtime_error("bad state"); },
            {{QStringLiteral("y"), StateGraph::END()}});
    } else if (name == QLatin1String("emptyRouterAtStart")) {
        // The start already has a plain edge to a. The router takes precedence over it, so its
        // missing function ends the run before a gets its turn.
        graph.addConditionalEdges(StateGraph::START(), RouterFunction(),
                                  {{QStringLiteral("y"), a}});
        graph.addEdge(a, StateGraph::END());
    }
    return graph;
}

// Puts the next nodes in the order of the history. An empty entry stands for a checkpoint after
// which the thread has ended.
QStringList nextNodes(const QVector<Checkpoint>& history)
{
    QStringList nodes;
    for (const Checkpoint& checkpoint : history)
        nodes.append(checkpoint.nextNode);
    return nodes;
}

// A saver that fails on demand, to show what a run does with a damaged or full store.
class FaultySaver : public MemoryCheckpointSaver
{
public:
    // While this is not empty, history() fails with it as the message.
    QString historyError;
    int failSaveAt = -1; // the index of the save that fails
    // Counts attempts, including the one that fails, so 0 after a run means the run never tried to
    // save.
    int saves = 0;

    bool save(const Checkpoint& checkpoint, QString* error = nullptr) override
    {
        // The count is compared before it goes up, so failSaveAt = 1 lets the first save through
        // and fails the second. The default of -1 matches no index.
        if (saves++ == failSaveAt)
            return fail(QStringLiteral("Disk full."), error);
        return MemoryCheckpointSaver::save(checkpoint, error);
    }
    QVector<Checkpoint> history(const QString& threadId) const override
    {
        if (!historyError.isEmpty()) {
            // history() has no error parameter, and an empty list alone would look like a new
            // thread. The message passed to fail() is what sets the two apart for the run.
            fail(historyError);
            return {};
        }
        return MemoryCheckpointSaver::history(threadId);
    }
};

// draft -> review -> execute -> END; every node appends its name to "ran" and counts its
// calls in the map the caller passes.
StateGraph reviewGraph(QMap<QString, int>* calls)
{
    const QStringList names{QStringLiteral("draft"), QStringLiteral("review"),
                            QStringLiteral("execute")};
    // The graph keeps the pointer inside its nodes, so the caller's map has to outlive the graph.
    // Counting outside the state shows how often a node was really called, even across several
    // runs.
    return chainGraph(names, [calls](const QString& name) -> NodeFunction {
        // Made once per node and captured by value, so the inner function does not depend on
        // anything local to this one.
        const NodeFunction ran = appendRan(name);
        return [calls, name, ran](const QJsonObject& state) {
            // A node not seen before starts from 0, because operator[] inserts a default value
            // first.
            ++(*calls)[name];
            return ran(state);
        };
    });
}

// The expected messages in nothingToResume_data() spell this id out, so changing it here means
// changing them too.
const QString threadOne = QStringLiteral("thread-1");

} // namespace

// The slots keep nothing in the test object: graphs, stores and savers are local to a slot, and
// what they share is constant. They can therefore run alone or in another order.
class StateGraphTest : public QObject
{
    Q_OBJECT

private slots:
    void reservedNames();
    void outcomes_data();
    void outcomes();
    void stepLimit_data();
    void stepLimit();
    void updateReplacesTopLevelValuesWhole();
    void emptyUpdateStillRecordsStep();
    void interruptBeforeFirstNodeRunsNothing();
    void interruptListIgnoresDuplicatesAndEnd();
    void conditionalEdgeWinsAndSeesMergedState();
    void registeringAgainReplaces();
    void nodeRegisteredAsEndNeverRuns();
    void checkpointSavedUnderNewThread();
    void checkpointOverlaysInputOnSavedState();
    void emptyThreadIdNeitherReadsNorWritesStore();
    void laterRunRestartsAtStartFromSavedState();

    void saverGetsCheckpointAfterEveryStep();
    void saverCheckpointsAtEachOutcome_data();
    void saverCheckpointsAtEachOutcome();
    void saverRunStartsFromLatestCheckpointOverlaidByInput();
    void saverWithEmptyThreadIdIsNeitherReadNorWritten();
    void unreadableSaverFailsRunBeforeAnyStep();
    void failedSaveEndsRunWithItsError();
    void resumeRunsApprovedNodeOnceAndMergesUpdate();
    void resumeStopsAgainAtLaterInterrupt();
    void resumeFromOlderCheckpointForks();
    void resumeAfterStepLimitContinuesWhereItStopped();
    void interruptBeforeFirstNodeIsResumable();
    void nothingToResume_data();
    void nothingToResume();
    void synchronousRunsRefuseAsyncNodes();
    void nodeNameHoldsOneKindOfNode();
};

void StateGraphTest::reservedNames()
{
    // The names are fixed as text because error messages contain them, such as "No edge from node
    // '__start__'.".
    QCOMPARE(StateGraph::START(), QStringLiteral("__start__"));
    QCOMPARE(StateGraph::END(), QStringLiteral("__end__"));
    // The default limit is relied on by the rows below that expect 32 steps without calling
    // setMaxSteps().
    QCOMPARE(StateGraph().maxSteps(), 32);
}

void StateGraphTest::outcomes_data()
{
    QTest::addColumn<QString>("graph");
    QTest::addColumn<QString>("error");
    // Empty means the run must not report an interrupt, as there is no separate column for that
    // flag.
    QTest::addColumn<QString>("interruptedBefore");
    QTest::addColumn<QStringList>("steps");
    // True when the store must end up with the state of this run, false when it must still hold
    // what it had before.
    QTest::addColumn<bool>("saved");

    // The looping graph runs a as often as the default limit allows, which gives 32 equal entries.
    QStringList limit;
    for (int i = 0; i < 32; ++i)
        limit.append(a);

    QTest::newRow("reached end") << "reachedEnd" << QString() << QString() << QStringList{a, b}
                                 << true;
    QTest::newRow("interrupt") << "interrupt" << QString() << b << QStringList{a} << true;
    // Stopping at the limit reports an error and yet saves the state, unlike the other errors
    // below, which leave the store alone.
    QTest::newRow("step limit") << "stepLimit"
                                << "Graph exceeded max steps: 32" << QString() << limit << true;
    // The step of a had already finished, so it stays in the result although the run fails right
    // after it.
    QTest::newRow("missing node") << "missingNode"
                                  << "Missing graph node: ghost" << QString() << QStringList{a}
                                  << false;
    QTest::newRow("no edge") << "noEdge"
                             << "No edge from node 'a'." << QString() << QStringList{a} << false;
    QTest::newRow("no route") << "noRoute"
                              << "No route 'x' from node 'a'." << QString() << QStringList{a}
                              << false;
    // Here no node is reached at all, so the list of steps is empty. The same holds for the last
    // row.
    QTest::newRow("nothing leaves start")
        << "nothingLeavesStart"
        << "No edge from node '__start__'." << QString() << QStringList() << false;
    QTest::newRow("empty node function")
        << "emptyNode"
        << "Graph node 'b' has no function." << QString() << QStringList{a} << false;
    QTest::newRow("node throws std::exception")
        << "nodeThrowsStd"
        << "Graph node 'b' threw an exception: disk full" << QString() << QStringList{a} << false;
    QTest::newRow("node throws something else")
        << "nodeThrowsOther"
        << "Graph node 'b' threw an exception." << QString() << QStringList{a} << false;
    QTest::newRow("empty router function")
        << "emptyRouter"
        << "Router of node 'a' has no function." << QString() << QStringList{a} << false;
    QTest::newRow("router throws") << "routerThrows"
                                   << "Router of node 'a' threw an exception: bad state"
                                   << QString() << QStringList{a} << false;
    QTest::newRow("empty router at start")
        << "emptyRouterAtStart"
        << "Router of node '__start__' has no function." << QString() << QStringList() << false;
}

void StateGraphTest::outcomes()
{
    QFETCH(QString, graph);
    QFETCH(QString, error);
    QFETCH(QString, interruptedBefore);
    QFETCH(QStringList, steps);
    QFETCH(bool, saved);

    const QString thread = QStringLiteral("t1");
    // The store starts with a state the graph itself never produces, so an untouched store can be
    // told from one that was written.
    const QJsonObject earlier = object("seed", 7);
    CheckpointStore store{{thread, earlier}};
    const QJsonObject input = object("input", QStringLiteral("hi"));

    const GraphRunResult result = outcomeGraph(graph).run(input, thread, &store);

    QCOMPARE(result.error, error);
    QCOMPARE(result.interrupted, !interruptedBefore.isEmpty());
    QCOMPARE(result.interruptedBefore, interruptedBefore);
    QCOMPARE(stepNodes(result), steps);

    // Whatever the outcome, the state is the one the run got to.
    QJsonObject loaded = earlier;
    loaded.insert(QLatin1String("input"), QStringLiteral("hi"));
    // With no steps the state is the saved one overlaid by the input, {"seed":7,"input":"hi"}.
    // Otherwise it is what the last finished step left.
    QCOMPARE(result.state, result.steps.isEmpty() ? loaded : result.steps.constLast().after);
    QCOMPARE(store.size(), 1);
    // Checks that a failed run leaves the earlier state in place and does not store a
    // half-finished one.
    QCOMPARE(store.value(thread), saved ? result.state : earlier);
}

void StateGraphTest::stepLimit_data()
{
    QTest::addColumn<int>("maxSteps");
    QTest::addColumn<int>("chainLength");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("steps");

    QTest::newRow("exactly the limit") << 32 << 32 << QString() << 32;
    // After 32 steps one node is still waiting, which is the error. In the row above the next stop
    // after 32 steps is the end, which needs no step.
    QTest::newRow("one past the limit") << 32 << 33 << "Graph exceeded max steps: 32" << 32;
    QTest::newRow("small limit reached") << 3 << 3 << QString() << 3;
    QTest::newRow("small limit exceeded") << 3 << 5 << "Graph exceeded max steps: 3" << 3;
    QTest::newRow("zero limit with a node") << 0 << 1 << "Graph exceeded max steps: 0" << 0;
    QTest::newRow("start straight to end") << 32 << 0 << QString() << 0;
    // The limit is checked only when a node is about to run, so a graph with no nodes finishes
    // even with a limit of 0.
    QTest::newRow("zero limit straight to end") << 0 << 0 << QString() << 0;
    // A negative limit allows no steps, just like 0, and the message shows the number as it was
    // set.
    QTest::newRow("negative limit") << -1 << 1 << "Graph exceeded max steps: -1" << 0;
}

void StateGraphTest::stepLimit()
{
    QFETCH(int, maxSteps);
    QFETCH(int, chainLength);
    QFETCH(QString, error);
    QFETCH(int, steps);

    StateGraph graph = straightGraph(chainNames(chainLength));
    graph.setMaxSteps(maxSteps);
    QCOMPARE(graph.maxSteps(), maxSteps);

    const GraphRunResult result = graph.run(QJsonObject());
    QCOMPARE(result.error, error);
    QCOMPARE(result.steps.size(), steps);
    // The names depend only on their position, so the names of a shorter chain are the first ones
    // of a longer chain. With 3 steps out of 5 nodes the run must have visited exactly the first
    // three.
    QCOMPARE(stepNodes(result), chainNames(steps));
    // Each marker adds 1, so the count equals the steps. With no steps the key is missing and
    // reads as 0.
    QCOMPARE(result.state.value(QLatin1String("count")).toInt(), steps);
}

void StateGraphTest::updateReplacesTopLevelValuesWhole()
{
    StateGraph graph;
    graph.addNode(a, [](const QJsonObject&) {
        return object("config", object("mode", QStringLiteral("fast")));
    });
    graph.addEdge(StateGraph::START(), a);
    graph.addEdge(a, StateGraph::END());

    QJsonObject config;
    config.insert(QLatin1String("mode"), QStringLiteral("slow"));
    config.insert(QLatin1String("retries"), 3);
    // The input config has "mode" and "retries", while the node returns a config with "mode"
    // alone. A deep merge would keep "retries", so its absence afterwards shows that the value is
    // replaced whole.
    QJsonObject input = object("config", config);
    input.insert(QLatin1String("untouched"), QJsonArray{1, 2});

    const GraphRunResult result = graph.run(input);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.state.value(QLatin1String("config")).toObject(),
             object("mode", QStringLiteral("fast")));
    // Keys the update does not mention keep their value.
    QCOMPARE(result.state.value(QLatin1String("untouched")).toArray(), (QJsonArray{1, 2}));

    QCOMPARE(result.steps.size(), 1);
    const GraphStep& step = result.steps.constFirst();
    QCOMPARE(step.before, input);
    QCOMPARE(step.update, object("config", object("mode", QStringLiteral("fast"))));
    QCOMPARE(step.after, result.state);
    // The route is filled in only when a router chose the way, and this node leaves by a plain
    // edge.
    QVERIFY(step.route.isEmpty());
}

void StateGraphTest::emptyUpdateStillRecordsStep()
{
    StateGraph graph;
    graph.addNode(a, [](const QJsonObject&) { return QJsonObject(); });
    graph.addEdge(StateGraph::START(), a);
    graph.addEdge(a, StateGraph::END());

    const QJsonObject input = object("k", 1);
    const GraphRunResult result = graph.run(input);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.state, input);
    // A step stands for a node that ran and not for a change of state, so it is recorded with
    // equal states before and after.
    QCOMPARE(result.steps.size(), 1);
    QVERIFY(result.steps.constFirst().update.isEmpty());
    QCOMPARE(result.steps.constFirst().before, input);
    QCOMPARE(result.steps.constFirst().after, input);
}

void StateGraphTest::interruptBeforeFirstNodeRunsNothing()
{
    StateGraph graph = straightGraph({a, b});
    graph.addInterruptBefore(a);
    GraphRunResult result = graph.run(object("k", 1));
    QVERIFY(result.interrupted);
    QCOMPARE(result.interruptedBefore, a);
    QVERIFY(result.steps.isEmpty());
    // The input is already part of the state although no node has run.
    QCOMPARE(result.state, object("k", 1));

    // An interrupt is checked before the node lookup, so a missing node still interrupts.
    StateGraph missing;
    missing.addEdge(StateGraph::START(), QStringLiteral("ghost"));
    missing.addInterruptBefore(QStringLiteral("ghost"));
    result = missing.run(QJsonObject());
    QVERIFY(result.interrupted);
    QCOMPARE(result.interruptedBefore, QStringLiteral("ghost"));
    QVERIFY(result.error.isEmpty());
}

void StateGraphTest::interruptListIgnoresDuplicatesAndEnd()
{
    StateGraph graph = straightGraph({a, b});
    graph.addInterruptBefore(b);
    graph.addInterruptBefore(b);
    graph.addInterruptBefore(StateGraph::END());
    // Node names are compared with case, so "A" must not stop the run before a.
    graph.addInterruptBefore(QStringLiteral("A"));

    GraphRunResult result = graph.run(QJsonObject());
    QCOMPARE(result.interruptedBefore, b);
    // The duplicate has no effect of its own: a runs, and the run stops once before b.
    QCOMPARE(stepNodes(result), QStringList{a});

    // The first graph stops at b and never gets to its end, so a second one is needed to show that
    // an interrupt before the end is ignored.
    StateGraph toEnd = straightGraph({a});
    toEnd.addInterruptBefore(StateGraph::END());
    result = toEnd.run(QJsonObject());
    QVERIFY(!result.interrupted);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), QStringList{a});
}

void StateGraphTest::conditionalEdgeWinsAndSeesMergedState()
{
    StateGraph graph;
    graph.addNode(a, marker(a));
    graph.addNode(b, marker(b));
    graph.addNode(QStringLiteral("plain"), marker(QStringLiteral("plain")));
    graph.addEdge(StateGraph::START(), a);
    // This plain edge leaves the same node as the router below. If it won, the steps would be a
    // and "plain".
    graph.addEdge(a, QStringLiteral("plain"));
    // The router writes through a reference, so this variable has to outlive the run.
    QJsonObject seen;
    graph.addConditionalEdges(
        a,
        [&seen](const QJsonObject& state) {
            seen = state;
            // The flag is set by a itself. A router that got the state from before the step would
            // answer "stop", and b would not run.
            return state.value(QLatin1String("a")).toBool() ? QStringLiteral("go")
                                                            : QStringLiteral("stop");
        },
        {{QStringLiteral("go"), b}, {QStringLiteral("stop"), StateGraph::END()}});
    graph.addEdge(b, StateGraph::END());

    const GraphRunResult result = graph.run(QJsonObject());
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), (QStringList{a, b}));
    QCOMPARE(result.steps.at(0).route, QStringLiteral("go"));
    QVERIFY(result.steps.at(1).route.isEmpty());
    QCOMPARE(seen, result.steps.at(0).after);
}

void StateGraphTest::registeringAgainReplaces()
{
    StateGraph graph = straightGraph({a, b});
    // From here on each call repeats a registration that already exists: the function of a, its
    // outgoing edge and then the router of the start.
    graph.addNode(a, [](const QJsonObject&) { return object("replaced", true); });
    graph.addEdge(a, StateGraph::END());
    graph.addConditionalEdges(StateGraph::START(),
                              [](const QJsonObject&) { return QStringLiteral("first"); },
                              {{QStringLiteral("first"), b}});
    // The table is replaced together with the router. Had the first one stayed in force, the run
    // would have gone to b.
    graph.addConditionalEdges(StateGraph::START(),
                              [](const QJsonObject&) { return QStringLiteral("second"); },
                              {{QStringLiteral("second"), a}});

    const GraphRunResult result = graph.run(QJsonObject());
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), QStringList{a});
    // The old function of a would have added its flag and a count, so the state holding nothing
    // but "replaced" shows it is gone.
    QCOMPARE(result.state, object("replaced", true));
}

void StateGraphTest::nodeRegisteredAsEndNeverRuns()
{
    StateGraph graph = straightGraph({a});
    bool called = false;
    // The graph accepts a node under the reserved end name, but reaching that name ends the run
    // before any node is looked up there.
    graph.addNode(StateGraph::END(), [&called](const QJsonObject&) {
        called = true;
        return QJsonObject();
    });
    const GraphRunResult result = graph.run(QJsonObject());
    QVERIFY(result.error.isEmpty());
    QVERIFY(!called);
    QCOMPARE(stepNodes(result), QStringList{a});
}

void StateGraphTest::checkpointSavedUnderNewThread()
{
    CheckpointStore store;
    const GraphRunResult result =
        straightGraph({a}).run(object("k", 1), QStringLiteral("new"), &store);
    // The thread had no entry before, so the run has to add one and not merely update one.
    QCOMPARE(store.keys(), QStringList{QStringLiteral("new")});
    QCOMPARE(store.value(QStringLiteral("new")), result.state);
    QVERIFY(result.state.contains(a));
}

void StateGraphTest::checkpointOverlaysInputOnSavedState()
{
    QJsonObject saved = object("history", QJsonArray{QStringLiteral("one")});
    saved.insert(QLatin1String("shared"), QStringLiteral("saved"));
    CheckpointStore store{{QStringLiteral("t"), saved}};

    QJsonObject input = object("input", QStringLiteral("question"));
    input.insert(QLatin1String("shared"), QStringLiteral("input"));

    StateGraph graph;
    QJsonObject firstSeen;
    // The node notes what it receives and returns an empty update, so the state seen is exactly
    // the saved one with the input laid over it.
    graph.addNode(a, [&firstSeen](const QJsonObject& state) {
        firstSeen = state;
        return QJsonObject();
    });
    graph.addEdge(StateGraph::START(), a);
    graph.addEdge(a, StateGraph::END());
    graph.run(input, QStringLiteral("t"), &store);

    QCOMPARE(firstSeen.value(QLatin1String("history")).toArray(),
             QJsonArray{QStringLiteral("one")});
    QCOMPARE(firstSeen.value(QLatin1String("input")).toString(), QStringLiteral("question"));
    QCOMPARE(firstSeen.value(QLatin1String("shared")).toString(), QStringLiteral("input"));
    // "history" comes from the store, "input" from the input, and "shared" is in both, with the
    // input's value winning. That makes three keys and not four.
    QCOMPARE(firstSeen.size(), 3);
}

void StateGraphTest::emptyThreadIdNeitherReadsNorWritesStore()
{
    // An entry under the empty id is planted on purpose: if the run took that id for a normal key,
    // it would load "saved" and overwrite the entry.
    const CheckpointStore original{{QString(), object("saved", true)}};
    CheckpointStore store = original;
    const GraphRunResult result = straightGraph({a}).run(object("k", 1), QString(), &store);
    QVERIFY(!result.state.contains(QLatin1String("saved")));
    QCOMPARE(store, original);
}

void StateGraphTest::laterRunRestartsAtStartFromSavedState()
{
    CheckpointStore store;
    const QString thread = QStringLiteral("review");
    StateGraph paused = straightGraph({a, b});
    paused.addInterruptBefore(b);
    GraphRunResult result = paused.run(QJsonObject(), thread, &store);
    QVERIFY(result.interrupted);
    QCOMPARE(store.value(thread).value(QLatin1String("count")).toInt(), 1);

    result = straightGraph({a, b}).run(object("approved", true), thread, &store);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), (QStringList{a, b}));
    // The first run stops after a with a count of 1. The second one does not go on at b but runs a
    // and b again from the saved state, so 1 + 2 gives 3.
    QCOMPARE(result.state.value(QLatin1String("count")).toInt(), 3);
    QVERIFY(result.state.value(QLatin1String("approved")).toBool());
    QCOMPARE(store.value(thread), result.state);
}

void StateGraphTest::saverGetsCheckpointAfterEveryStep()
{
    MemoryCheckpointSaver saver;
    // Taken before the run, so the time of each checkpoint has a lower bound. The check below
    // leaves one millisecond of slack.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const GraphRunResult result = straightGraph({a, b}).run(object("k", 1), threadOne, &saver);
    QVERIFY(result.error.isEmpty());

    const QVector<Checkpoint> history = saver.history(threadOne);
    QCOMPARE(history.size(), 2);
    // A checkpoint names the node that comes after its step, so the last one has none.
    QCOMPARE(nextNodes(history), (QStringList{b, QString()}));
    QVERIFY(history.at(0).parentId.isEmpty());
    // The checkpoints form a chain: the first has no parent, and the second points to the first.
    QCOMPARE(history.at(1).parentId, history.at(0).id);
    QVERIFY(!history.at(0).id.isEmpty());
    QVERIFY(history.at(0).id != history.at(1).id);
    for (int i = 0; i < history.size(); ++i) {
        QCOMPARE(history.at(i).threadId, threadOne);
        QCOMPARE(history.at(i).state, result.steps.at(i).after);
        QCOMPARE(history.at(i).createdAt.timeSpec(), Qt::UTC);
        QVERIFY(history.at(i).createdAt >= before.addMSecs(-1));
    }
    // The result names the newest checkpoint, which is the one a caller would go on from.
    QCOMPARE(result.checkpointId, history.constLast().id);
}

void StateGraphTest::saverCheckpointsAtEachOutcome_data()
{
    QTest::addColumn<QString>("graph");
    QTest::addColumn<QStringList>("nextNodes");

    QStringList limit;
    for (int i = 0; i < 32; ++i)
        limit.append(a);

    QTest::newRow("reached end") << "reachedEnd" << QStringList{b, QString()};
    QTest::newRow("interrupt names the interrupted node") << "interrupt" << QStringList{b};
    // A checkpoint is saved after each of the 32 steps and names a as next, including the last,
    // where a would have run again had the limit allowed it.
    QTest::newRow("step limit names the node that would run") << "stepLimit" << limit;
    // The step of a succeeded; the missing node is the step that saves nothing.
    QTest::newRow("missing node") << "missingNode" << QStringList{QStringLiteral("ghost")};
    // The node did run, but its next node cannot be determined, so there is nothing to write into
    // the checkpoint and none is saved. The row below is alike.
    QTest::newRow("no edge") << "noEdge" << QStringList();
    QTest::newRow("no route") << "noRoute" << QStringList();
    QTest::newRow("nothing leaves start") << "nothingLeavesStart" << QStringList();
    // The checkpoint after a was saved before b ran and threw, so it stays and still names b.
    QTest::newRow("node throws") << "nodeThrowsStd" << QStringList{b};
}

void StateGraphTest::saverCheckpointsAtEachOutcome()
{
    QFETCH(QString, graph);
    QFETCH(QStringList, nextNodes);

    MemoryCheckpointSaver saver;
    const StateGraph built = outcomeGraph(graph);
    const GraphRunResult result = built.run(object("input", 1), threadOne, &saver);
    const QVector<Checkpoint> history = saver.history(threadOne);
    // The fetched column hides the helper of the same name, so the helper has to be called with
    // the global scope operator.
    QCOMPARE(::nextNodes(history), nextNodes);
    QCOMPARE(result.checkpointId, history.isEmpty() ? QString() : history.constLast().id);

    // The outcome itself is the one the store form reports.
    CheckpointStore store;
    // The same graph can run twice because its nodes keep no state of their own and the store
    // starts empty, as the saver did.
    const GraphRunResult stored = built.run(object("input", 1), threadOne, &store);
    QCOMPARE(result.error, stored.error);
    QCOMPARE(result.interruptedBefore, stored.interruptedBefore);
    QCOMPARE(stepNodes(result), stepNodes(stored));
    QCOMPARE(result.state, stored.state);
}

void StateGraphTest::saverRunStartsFromLatestCheckpointOverlaidByInput()
{
    MemoryCheckpointSaver saver;
    Checkpoint older;
    older.threadId = threadOne;
    older.id = QStringLiteral("older");
    older.createdAt = QDateTime::currentDateTimeUtc();
    older.state = object("old", true);
    // The copy has the same createdAt as the older one, so which of them is the latest cannot be
    // told by time. The order of the two saves decides.
    Checkpoint latest = older;
    latest.id = QStringLiteral("latest");
    latest.parentId = older.id;
    latest.state = object("history", QJsonArray{QStringLiteral("one")});
    latest.state.insert(QLatin1String("shared"), QStringLiteral("saved"));
    QVERIFY(saver.save(older));
    QVERIFY(saver.save(latest));

    StateGraph graph;
    QJsonObject firstSeen;
    graph.addNode(a, [&firstSeen](const QJsonObject& state) {
        firstSeen = state;
        return QJsonObject();
    });
    graph.addEdge(StateGraph::START(), a);
    graph.addEdge(a, StateGraph::END());
    QJsonObject input = object("input", QStringLiteral("question"));
    input.insert(QLatin1String("shared"), QStringLiteral("input"));
    const GraphRunResult result = graph.run(input, threadOne, &saver);

    QVERIFY(result.error.isEmpty());
    // "old" is missing from what is expected: the state comes from the latest checkpoint alone and
    // is not gathered from the whole history.
    QJsonObject expected = latest.state;
    expected.insert(QLatin1String("input"), QStringLiteral("question"));
    expected.insert(QLatin1String("shared"), QStringLiteral("input"));
    QCOMPARE(firstSeen, expected);
    // A new run in an existing thread carries on the chain and does not begin one without a
    // parent.
    QCOMPARE(saver.history(threadOne).constLast().parentId, latest.id);
}

void StateGraphTest::saverWithEmptyThreadIdIsNeitherReadNorWritten()
{
    MemoryCheckpointSaver saver;
    const GraphRunResult result = straightGraph({a}).run(object("k", 1), QString(), &saver);
    QVERIFY(result.error.isEmpty());
    // No checkpoint was written, so there is no id to report, yet the run itself succeeds.
    QVERIFY(result.checkpointId.isEmpty());
    QVERIFY(saver.threadIds().isEmpty());
}

void StateGraphTest::unreadableSaverFailsRunBeforeAnyStep()
{
    FaultySaver saver;
    saver.historyError = QStringLiteral("Checkpoint file 'x' is corrupt: garbage");
    const GraphRunResult result = straightGraph({a}).run(object("k", 1), threadOne, &saver);
    QCOMPARE(result.error, saver.historyError);
    QVERIFY(result.steps.isEmpty());
    // Nothing may be saved either: treating the unreadable thread as new would put a state without
    // its past behind the existing checkpoints.
    QCOMPARE(saver.saves, 0);

    const GraphRunResult resumed = straightGraph({a}).resume(threadOne, &saver);
    // The caller sees the reason and not "Nothing to resume", which would suggest that the thread
    // is empty.
    QCOMPARE(resumed.error, saver.historyError);
}

void StateGraphTest::failedSaveEndsRunWithItsError()
{
    FaultySaver saver;
    // Index 1 is the save after b. The one after a has gone through by then, and c must not start.
    saver.failSaveAt = 1;
    const GraphRunResult result =
        straightGraph({a, b, QStringLiteral("c")}).run(QJsonObject(), threadOne, &saver);
    QCOMPARE(result.error, QStringLiteral("Disk full."));
    // b did its work before the save failed, so its step is reported even though no checkpoint
    // holds it.
    QCOMPARE(stepNodes(result), (QStringList{a, b}));
    QCOMPARE(saver.history(threadOne).size(), 1);
    // The id stays at the last checkpoint that was really stored, the one after a.
    QCOMPARE(result.checkpointId, saver.history(threadOne).constFirst().id);
}

void StateGraphTest::resumeRunsApprovedNodeOnceAndMergesUpdate()
{
    QMap<QString, int> calls;
    StateGraph graph = reviewGraph(&calls);
    graph.addInterruptBefore(QStringLiteral("review"));
    MemoryCheckpointSaver saver;

    GraphRunResult result = graph.run(object("task", 7), threadOne, &saver);
    QVERIFY(result.interrupted);
    QCOMPARE(result.interruptedBefore, QStringLiteral("review"));
    QCOMPARE(saver.history(threadOne).constLast().nextNode, QStringLiteral("review"));

    // The interrupt before review is still set, but a resume starts with that node and does not
    // stop there again. Otherwise it could never get past it.
    result = graph.resume(threadOne, &saver, object("approved", true));
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVERIFY(!result.interrupted);
    QCOMPARE(stepNodes(result), (QStringList{QStringLiteral("review"), QStringLiteral("execute")}));
    QCOMPARE(calls.value(QStringLiteral("review")), 1);
    QCOMPARE(calls.value(QStringLiteral("draft")), 1);
    // The update is merged before the approved node runs, so the node can see the decision.
    QCOMPARE(result.steps.constFirst().before.value(QLatin1String("approved")), QJsonValue(true));
    QCOMPARE(result.state.value(QLatin1String("task")).toInt(), 7);
    // The entry of draft comes from the saved state and the other two from the resumed run, which
    // makes 3 without running draft again.
    QCOMPARE(result.state.value(QLatin1String("ran")).toArray().size(), 3);

    // The continuation hangs off the interrupted checkpoint and ends the threadOne.
    const QVector<Checkpoint> history = saver.history(threadOne);
    QCOMPARE(nextNodes(history),
             (QStringList{QStringLiteral("review"), QStringLiteral("execute"), QString()}));
    QCOMPARE(history.at(1).parentId, history.at(0).id);
    QCOMPARE(result.checkpointId, history.constLast().id);
}

void StateGraphTest::resumeStopsAgainAtLaterInterrupt()
{
    QMap<QString, int> calls;
    StateGraph graph = reviewGraph(&calls);
    graph.addInterruptBefore(QStringLiteral("review"));
    graph.addInterruptBefore(QStringLiteral("execute"));
    MemoryCheckpointSaver saver;

    QVERIFY(graph.run(QJsonObject(), threadOne, &saver).interrupted);
    // Passes the interrupt it was waiting at but heeds the next one, so just one node runs.
    GraphRunResult result = graph.resume(threadOne, &saver);
    QVERIFY(result.interrupted);
    QCOMPARE(result.interruptedBefore, QStringLiteral("execute"));
    QCOMPARE(stepNodes(result), QStringList{QStringLiteral("review")});

    result = graph.resume(threadOne, &saver);
    QVERIFY(!result.interrupted);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), QStringList{QStringLiteral("execute")});
    // Over one run and two resumes no node is repeated and none is skipped.
    for (const QString& node : calls.keys())
        QCOMPARE(calls.value(node), 1);
}

void StateGraphTest::resumeFromOlderCheckpointForks()
{
    MemoryCheckpointSaver saver;
    const StateGraph graph = straightGraph({a, b, QStringLiteral("c")});
    QVERIFY(
        graph.run(object("branch", QStringLiteral("first")), threadOne, &saver).error.isEmpty());
    // The three checkpoints follow a, b and c. The first one names b as next, so going on from it
    // repeats b and c.
    const QVector<Checkpoint> first = saver.history(threadOne);
    QCOMPARE(first.size(), 3);

    const GraphRunResult forked =
        graph.resume(threadOne, &saver, object("branch", QStringLiteral("second")), first.at(0).id);
    QVERIFY(forked.error.isEmpty());
    QCOMPARE(stepNodes(forked), (QStringList{b, QStringLiteral("c")}));
    // The count is 1 and not 3, so the state was taken from the chosen checkpoint and not from the
    // latest.
    QCOMPARE(forked.steps.constFirst().before.value(QLatin1String("count")).toInt(), 1);

    const QVector<Checkpoint> history = saver.history(threadOne);
    // The fork adds the checkpoints of b and c behind the 3 existing ones, which gives 5. Nothing
    // is replaced or removed.
    QCOMPARE(history.size(), 5);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(history.at(i).id, first.at(i).id);
    // The fork shows only in the parent ids: entries 1 and 3 both descend from entry 0, while the
    // list itself stays in the order of saving.
    QCOMPARE(history.at(3).parentId, first.at(0).id);
    QCOMPARE(history.at(4).parentId, history.at(3).id);
    QCOMPARE(history.at(2).parentId, history.at(1).id);
    QCOMPARE(history.at(2).state.value(QLatin1String("branch")).toString(),
             QStringLiteral("first"));
    QCOMPARE(history.at(4).state.value(QLatin1String("branch")).toString(),
             QStringLiteral("second"));
}

void StateGraphTest::resumeAfterStepLimitContinuesWhereItStopped()
{
    MemoryCheckpointSaver saver;
    StateGraph graph = straightGraph(chainNames(3));
    // Two of the three nodes fit, so the run stops with n02 still to go and saves that name.
    graph.setMaxSteps(2);
    GraphRunResult result = graph.run(QJsonObject(), threadOne, &saver);
    QCOMPARE(result.error, QStringLiteral("Graph exceeded max steps: 2"));
    QCOMPARE(saver.history(threadOne).constLast().nextNode, QStringLiteral("n02"));

    // The steps are counted afresh for a resume. If the two from before still counted, the limit
    // of 2 would stop n02 again.
    result = graph.resume(threadOne, &saver);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), QStringList{QStringLiteral("n02")});
    QCOMPARE(result.state.value(QLatin1String("count")).toInt(), 3);
}

void StateGraphTest::interruptBeforeFirstNodeIsResumable()
{
    StateGraph graph = straightGraph({a, b});
    graph.addInterruptBefore(a);
    MemoryCheckpointSaver saver;
    GraphRunResult result = graph.run(object("k", 1), threadOne, &saver);
    QVERIFY(result.interrupted);
    QVERIFY(result.steps.isEmpty());
    const QVector<Checkpoint> history = saver.history(threadOne);
    // No step has run, and still a checkpoint is saved with the input and the waiting node.
    // Without it there would be nothing to resume from.
    QCOMPARE(history.size(), 1);
    QCOMPARE(history.constFirst().nextNode, a);
    QCOMPARE(history.constFirst().state, object("k", 1));
    QCOMPARE(result.checkpointId, history.constFirst().id);

    result = graph.resume(threadOne, &saver);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), (QStringList{a, b}));
}

void StateGraphTest::nothingToResume_data()
{
    // "ended" runs the graph to its end first, "none" leaves the saver empty, and "nullSaver"
    // passes no saver at all.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("threadId");
    QTest::addColumn<QString>("checkpointId");
    QTest::addColumn<QString>("error");

    const QString nothing = QStringLiteral("Nothing to resume for thread 'thread-1'.");
    QTest::newRow("no checkpoint") << "none" << threadOne << QString() << nothing;
    QTest::newRow("thread reached the end") << "ended" << threadOne << QString() << nothing;
    // Ids are made during the run and cannot be written into a row, so "last" is swapped for the
    // id of the newest checkpoint by the test.
    QTest::newRow("given checkpoint reached the end") << "ended" << threadOne << "last" << nothing;
    QTest::newRow("no saver") << "nullSaver" << threadOne << QString() << nothing;
    QTest::newRow("empty thread id")
        << "ended" << QString() << QString() << "Nothing to resume for thread ''.";
    // An id that was asked for and is not there gets a message of its own, so it is not confused
    // with a thread that has finished.
    QTest::newRow("unknown checkpoint id") << "ended" << threadOne << "nope"
                                           << "No checkpoint 'nope' in thread 'thread-1'.";
}

void StateGraphTest::nothingToResume()
{
    QFETCH(QString, setup);
    QFETCH(QString, threadId);
    QFETCH(QString, checkpointId);
    QFETCH(QString, error);

    MemoryCheckpointSaver saver;
    const StateGraph graph = straightGraph({a});
    if (setup == QLatin1String("ended"))
        QVERIFY(graph.run(QJsonObject(), threadOne, &saver).error.isEmpty());
    if (checkpointId == QLatin1String("last"))
        checkpointId = saver.history(threadOne).constLast().id;
    // Counted after the setup, so the comparison at the end shows that the refused resume saved
    // nothing, not even the update passed to it.
    const int saved = saver.history(threadOne).size();

    const GraphRunResult result =
        graph.resume(threadId, setup == QLatin1String("nullSaver") ? nullptr : &saver,
                     object("update", 1), checkpointId);
    QCOMPARE(result.error, error);
    QVERIFY(result.steps.isEmpty());
    QVERIFY(result.checkpointId.isEmpty());
    QCOMPARE(saver.history(threadOne).size(), saved);
}

void StateGraphTest::synchronousRunsRefuseAsyncNodes()
{
    StateGraph graph = straightGraph({a});
    bool called = false;
    // The asynchronous node comes second, so the test can tell a refusal up front from one that
    // happens after a has run.
    graph.addAsyncNode(QStringLiteral("slow"), [&called](const QJsonObject&) {
        called = true;
        return new GraphNodeJob;
    });
    graph.addEdge(a, QStringLiteral("slow"));
    const QString error = QStringLiteral("Graph node 'slow' is asynchronous; use start().");

    CheckpointStore store;
    MemoryCheckpointSaver saver;
    // The last call would have nothing to resume, since the saver is empty, but it must report the
    // asynchronous node as well. That check therefore comes before the saver is looked at.
    const QVector<GraphRunResult> results{
        graph.run(object("k", 1)), graph.run(object("k", 1), threadOne, &store),
        graph.run(object("k", 1), threadOne, &saver), graph.resume(threadOne, &saver)};
    for (const GraphRunResult& result : results) {
        QCOMPARE(result.error, error);
        // Not even the ordinary node a has run, so no work is done that could not be finished.
        QVERIFY(result.steps.isEmpty());
    }
    QVERIFY(!called);
    QVERIFY(store.isEmpty());
    QVERIFY(saver.threadIds().isEmpty());
}

void StateGraphTest::nodeNameHoldsOneKindOfNode()
{
    StateGraph graph = straightGraph({a});
    // Takes the place of the ordinary node of that name, and addNode() below takes it back. If
    // both kinds were kept side by side, the second run would still be refused.
    graph.addAsyncNode(a, [](const QJsonObject&) { return new GraphNodeJob; });
    QCOMPARE(graph.run(QJsonObject()).error,
             QStringLiteral("Graph node 'a' is asynchronous; use start()."));
    graph.addNode(a, marker(a));
    const GraphRunResult result = graph.run(QJsonObject());
    QVERIFY(result.error.isEmpty());
    // The edges belong to the name and not to the function, so they still lead through a after
    // both exchanges.
    QCOMPARE(stepNodes(result), QStringList{a});
}

// Creates an application object without a GUI and runs the slots. The moc output is included after
// it because the class is defined in this .cpp file.
QTEST_GUILESS_MAIN(StateGraphTest)
#include "tst_stategraph.moc"
