/*
 * Runs small graphs through StateGraph and checks what comes back in GraphRunResult: the final
 * state, the recorded steps, the error text and the interrupt flag. Helpers build the graphs;
 * marker nodes leave a key and a running count in the state, so a test can tell from the result
 * which nodes ran and how often. Tests that pass a CheckpointStore also check what a run reads
 * from it under a thread id and what it writes back. Each test builds its own graph and store, so
 * none depends on another having run.
 */
#include <QtAgent/StateGraph.h>

#include <QJsonArray>
#include <QStringList>
#include <QtTest>

#include <stdexcept>

using namespace HalvernQtLib::QtAgent;

namespace {

// Each node marks itself in the state and counts the steps taken so far.
NodeFunction marker(const QString& name)
{
    // The lambda captures the name by value, because it is stored in the graph and runs long after
    // the reference parameter is gone. A state without "count" reads as 0, so the first node
    // writes 1.
    return [name](const QJsonObject& state) {
        QJsonObject update;
        update.insert(name, true);
        update.insert(QLatin1String("count"), state.value(QLatin1String("count")).toInt() + 1);
        return update;
    };
}

// Links the names into one chain, adding each node and then the edge that leads to it. For {a, b}
// the edges are START to a, a to b and b to END.
StateGraph straightGraph(const QStringList& names)
{
    StateGraph graph;
    QString previous = StateGraph::START();
    for (const QString& name : names) {
        graph.addNode(name, marker(name));
        graph.addEdge(previous, name);
        previous = name;
    }
    // With an empty list previous is still START, so the graph goes straight from START to END.
    // The rows of stepLimit_data() with chain length 0 use this.
    graph.addEdge(previous, StateGraph::END());
    return graph;
}

// Names are padded to two digits, n00, n01 and so on. A shorter chain is a prefix of a longer one,
// which lets stepLimit() compare the steps that ran with chainNames(steps).
QStringList chainNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0')));
    return names;
}

// Keeps the order of execution and repeats a node once per visit, so a loop on a shows up as a, a,
// a.
QStringList stepNodes(const GraphRunResult& result)
{
    QStringList nodes;
    for (const GraphStep& step : result.steps)
        nodes.append(step.node);
    return nodes;
}

// Builds an object with a single key. Calls can be nested to get an object inside an object, as
// updateReplacesTopLevelValuesWhole() does.
QJsonObject object(const char* key, const QJsonValue& value)
{
    QJsonObject result;
    result.insert(QLatin1String(key), value);
    return result;
}

// These strings serve both as node names and, through marker(), as the state keys the nodes set.
const QString a = QStringLiteral("a");
const QString b = QStringLiteral("b");

// Maps the "graph" column of outcomes_data() to a graph. Each case starts with START to a, and the
// branches differ in what follows a. An unknown name falls through all branches and gives the same
// graph as "noEdge", so a misspelled row shows up as a missing edge.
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
        // a leads back to itself, so nothing but the step limit ends this run.
        graph.addEdge(a, a);
    } else if (name == QLatin1String("missingNode")) {
        // No node named ghost is ever added. The edge is accepted here and the problem surfaces in
        // the run, after a has been executed.
        graph.addEdge(a, QStringLiteral("ghost"));
    } else if (name == QLatin1String("noEdge")) {
        // a is left without an outgoing edge.
    } else if (name == QLatin1String("noRoute")) {
        // The router answers x while the route table knows y alone, so the lookup of the answer
        // has to fail.
        graph.addConditionalEdges(a, [](const QJsonObject&) { return QStringLiteral("x"); },
                                  {{QStringLiteral("y"), StateGraph::END()}});
    } else if (name == QLatin1String("nothingLeavesStart")) {
        // Starts over from an empty graph to get rid of the START edge added above. a is
        // registered and leads to END, but nothing leads to a.
        graph = StateGraph();
        graph.addNode(a, marker(a));
        graph.addEdge(a, StateGraph::END());
    } else if (name == QLatin1String("emptyNode")) {
        graph.addEdge(a, b);
        // The node exists but its function is empty, which has to be reported differently from a
        // node that was never added.
        graph.addNode(b, NodeFunction());
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("nodeThrowsStd")) {
        graph.addEdge(a, b);
        // The text of the std::exception has to come through: the expected error ends in "disk
        // full".
        graph.addNode(
            b, [](const QJsonObject&) -> QJsonObject { throw std::runtime_error("disk full"); });
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("nodeThrowsOther")) {
        graph.addEdge(a, b);
        // An int carries no message, so the expected error for this row stops after "threw an
        // exception."
        graph.addNode(b, [](const QJsonObject&) -> QJsonObject { throw 42; });
        graph.addEdge(b, StateGraph::END());
    } else if (name == QLatin1String("emptyRouter")) {
        graph.addConditionalEdges(a, RouterFunction(), {{QStringLiteral("y"), StateGraph::END()}});
    } else if (name == QLatin1String("routerThrows")) {
        graph.addConditionalEdges(
            a, [](const QJsonObject&) -> QString { throw std::runtime_error("bad state"); },
            {{QStringLiteral("y"), StateGraph::END()}});
    } else if (name == QLatin1String("emptyRouterAtStart")) {
        // START now has both the plain edge to a and a router. The expected error names the router
        // and no step is recorded, so the run must not fall back to the plain edge.
        graph.addConditionalEdges(StateGraph::START(), RouterFunction(),
                                  {{QStringLiteral("y"), a}});
        graph.addEdge(a, StateGraph::END());
    }
    return graph;
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first, to fill the rows
// for the test of the same name. A new test has to be declared here to be run.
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
};

// Pins the literal values because other expectations are built on them: outcomes_data() spells out
// '__start__' in error texts and counts on a default limit of 32.
void StateGraphTest::reservedNames()
{
    QCOMPARE(StateGraph::START(), QStringLiteral("__start__"));
    QCOMPARE(StateGraph::END(), QStringLiteral("__end__"));
    QCOMPARE(StateGraph().maxSteps(), 32);
}

// One row per way a run can end. "graph" is a name for outcomeGraph(), "steps" lists the nodes
// that completed, and "saved" says whether the store must hold the new state afterwards. Runs that
// reach the end, an interrupt or the step limit are saved; the other errors leave the old
// checkpoint in place.
void StateGraphTest::outcomes_data()
{
    QTest::addColumn<QString>("graph");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("interruptedBefore");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("saved");

    // The looping graph visits a once per step, so 32 entries match the default limit. Changing
    // that default means changing this loop and the error text below.
    QStringList limit;
    for (int i = 0; i < 32; ++i)
        limit.append(a);

    // Qt Test stores a bare string literal as a QString, so the literals fit the QString columns.
    QTest::newRow("reached end") << "reachedEnd" << QString() << QString() << QStringList{a, b}
                                 << true;
    QTest::newRow("interrupt") << "interrupt" << QString() << b << QStringList{a} << true;
    // The one row with both an error and a saved state: the steps taken up to the limit are kept.
    QTest::newRow("step limit") << "stepLimit"
                                << "Graph exceeded max steps: 32" << QString() << limit << true;
    QTest::newRow("missing node") << "missingNode"
                                  << "Missing graph node: ghost" << QString() << QStringList{a}
                                  << false;
    QTest::newRow("no edge") << "noEdge"
                             << "No edge from node 'a'." << QString() << QStringList{a} << false;
    QTest::newRow("no route") << "noRoute"
                              << "No route 'x' from node 'a'." << QString() << QStringList{a}
                              << false;
    QTest::newRow("nothing leaves start")
        << "nothingLeavesStart"
        << "No edge from node '__start__'." << QString() << QStringList() << false;
    // b is reached but does not complete, so a is the single recorded step. The same holds for the
    // rows in which b throws.
    QTest::newRow("empty node function")
        << "emptyNode"
        << "Graph node 'b' has no function." << QString() << QStringList{a} << false;
    QTest::newRow("node throws std::exception")
        << "nodeThrowsStd"
        << "Graph node 'b' threw an exception: disk full" << QString() << QStringList{a} << false;
    QTest::newRow("node throws something else")
        << "nodeThrowsOther"
        << "Graph node 'b' threw an exception." << QString() << QStringList{a} << false;
    // A router runs after its node, so a is already recorded when the router fails.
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

// Starts from a store that already holds a checkpoint, so a row can tell a run that saved its
// state from one that left the old state alone.
void StateGraphTest::outcomes()
{
    QFETCH(QString, graph);
    QFETCH(QString, error);
    QFETCH(QString, interruptedBefore);
    QFETCH(QStringList, steps);
    QFETCH(bool, saved);

    const QString thread = QStringLiteral("t1");
    const QJsonObject earlier = object("seed", 7);
    CheckpointStore store{{thread, earlier}};
    const QJsonObject input = object("input", QStringLiteral("hi"));

    const GraphRunResult result = outcomeGraph(graph).run(input, thread, &store);

    QCOMPARE(result.error, error);
    // The flag and the name must agree: interrupted is set exactly when a node name is given.
    QCOMPARE(result.interrupted, !interruptedBefore.isEmpty());
    QCOMPARE(result.interruptedBefore, interruptedBefore);
    QCOMPARE(stepNodes(result), steps);

    // Whatever the outcome, the state is the one the run got to.
    QJsonObject loaded = earlier;
    loaded.insert(QLatin1String("input"), QStringLiteral("hi"));
    // Without steps the state is the checkpoint with the input laid over it, {"seed": 7, "input":
    // "hi"}. The empty check comes first because constLast() must not be called on an empty list.
    QCOMPARE(result.state, result.steps.isEmpty() ? loaded : result.steps.constLast().after);
    QCOMPARE(store.size(), 1);
    QCOMPARE(store.value(thread), saved ? result.state : earlier);
}

// The limit counts executed nodes, and reaching END costs nothing. 32 nodes fit a limit of 32,
// while a 33rd raises the error after 32 steps have run. With no node to run even a limit of 0
// succeeds.
void StateGraphTest::stepLimit_data()
{
    QTest::addColumn<int>("maxSteps");
    QTest::addColumn<int>("chainLength");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("steps");

    QTest::newRow("exactly the limit") << 32 << 32 << QString() << 32;
    QTest::newRow("one past the limit") << 32 << 33 << "Graph exceeded max steps: 32" << 32;
    QTest::newRow("small limit reached") << 3 << 3 << QString() << 3;
    QTest::newRow("small limit exceeded") << 3 << 5 << "Graph exceeded max steps: 3" << 3;
    QTest::newRow("zero limit with a node") << 0 << 1 << "Graph exceeded max steps: 0" << 0;
    QTest::newRow("start straight to end") << 32 << 0 << QString() << 0;
    QTest::newRow("zero limit straight to end") << 0 << 0 << QString() << 0;
    // A negative limit acts like 0 but is reported as it was set, so it is not clamped.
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
    QCOMPARE(stepNodes(result), chainNames(steps));
    // With no steps the key is missing and reads as 0, which matches the rows that run nothing.
    QCOMPARE(result.state.value(QLatin1String("count")).toInt(), steps);
}

// The merge is shallow. The input config holds mode "slow" and retries 3, the update holds mode
// "fast" alone, and the result has no retries left. Keys the update does not name stay as they
// were.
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
    QJsonObject input = object("config", config);
    input.insert(QLatin1String("untouched"), QJsonArray{1, 2});

    const GraphRunResult result = graph.run(input);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.state.value(QLatin1String("config")).toObject(),
             object("mode", QStringLiteral("fast")));
    // The extra parentheses keep the comma inside the braces from being taken as a macro argument
    // separator.
    QCOMPARE(result.state.value(QLatin1String("untouched")).toArray(), (QJsonArray{1, 2}));

    QCOMPARE(result.steps.size(), 1);
    const GraphStep& step = result.steps.constFirst();
    QCOMPARE(step.before, input);
    QCOMPARE(step.update, object("config", object("mode", QStringLiteral("fast"))));
    QCOMPARE(step.after, result.state);
    // A plain edge leaves route empty; conditionalEdgeWinsAndSeesMergedState() shows the other
    // case.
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
    QCOMPARE(result.steps.size(), 1);
    QVERIFY(result.steps.constFirst().update.isEmpty());
    QCOMPARE(result.steps.constFirst().before, input);
    QCOMPARE(result.steps.constFirst().after, input);
}

// The state of an interrupted run is the input as it was loaded, since no node had a chance to
// change it.
void StateGraphTest::interruptBeforeFirstNodeRunsNothing()
{
    StateGraph graph = straightGraph({a, b});
    graph.addInterruptBefore(a);
    GraphRunResult result = graph.run(object("k", 1));
    QVERIFY(result.interrupted);
    QCOMPARE(result.interruptedBefore, a);
    QVERIFY(result.steps.isEmpty());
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
    // Node names are case sensitive: "A" must not stop the run before a.
    graph.addInterruptBefore(QStringLiteral("A"));

    GraphRunResult result = graph.run(QJsonObject());
    QCOMPARE(result.interruptedBefore, b);
    QCOMPARE(stepNodes(result), QStringList{a});

    // END is no node to pause at, so an interrupt on it neither stops the run nor sets the flag.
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
    // Competes with the conditional edges added below. If it won, the steps would be a, plain.
    graph.addEdge(a, QStringLiteral("plain"));
    // Captured by reference in the router, so it has to outlive the run.
    QJsonObject seen;
    graph.addConditionalEdges(
        a,
        [&seen](const QJsonObject& state) {
            seen = state;
            return state.value(QLatin1String("a")).toBool() ? QStringLiteral("go")
                                                            : QStringLiteral("stop");
        },
        {{QStringLiteral("go"), b}, {QStringLiteral("stop"), StateGraph::END()}});
    graph.addEdge(b, StateGraph::END());

    const GraphRunResult result = graph.run(QJsonObject());
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), (QStringList{a, b}));
    // The step records the router's answer, "go", and not the node it leads to, which is b.
    QCOMPARE(result.steps.at(0).route, QStringLiteral("go"));
    QVERIFY(result.steps.at(1).route.isEmpty());
    QCOMPARE(seen, result.steps.at(0).after);
}

// Registers a second function for a, a second edge from a and a second router for START. In each
// case the later one must win, so the run is START to a to END.
void StateGraphTest::registeringAgainReplaces()
{
    StateGraph graph = straightGraph({a, b});
    graph.addNode(a, [](const QJsonObject&) { return object("replaced", true); });
    graph.addEdge(a, StateGraph::END());
    graph.addConditionalEdges(StateGraph::START(),
                              [](const QJsonObject&) { return QStringLiteral("first"); },
                              {{QStringLiteral("first"), b}});
    graph.addConditionalEdges(StateGraph::START(),
                              [](const QJsonObject&) { return QStringLiteral("second"); },
                              {{QStringLiteral("second"), a}});

    const GraphRunResult result = graph.run(QJsonObject());
    QVERIFY(result.error.isEmpty());
    QCOMPARE(stepNodes(result), QStringList{a});
    // Neither the key a nor count is present, which shows that the marker function first
    // registered for a did not run.
    QCOMPARE(result.state, object("replaced", true));
}

// Reaching END finishes the run before any node lookup, so a function registered under that name
// is not called.
void StateGraphTest::nodeRegisteredAsEndNeverRuns()
{
    StateGraph graph = straightGraph({a});
    bool called = false;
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
    QCOMPARE(store.keys(), QStringList{QStringLiteral("new")});
    QCOMPARE(store.value(QStringLiteral("new")), result.state);
    QVERIFY(result.state.contains(a));
}

// The first node must see the checkpoint with the input on top. history comes from the checkpoint,
// input from the input, and shared exists in both with the input's value winning, which makes
// three keys.
void StateGraphTest::checkpointOverlaysInputOnSavedState()
{
    QJsonObject saved = object("history", QJsonArray{QStringLiteral("one")});
    saved.insert(QLatin1String("shared"), QStringLiteral("saved"));
    CheckpointStore store{{QStringLiteral("t"), saved}};

    QJsonObject input = object("input", QStringLiteral("question"));
    input.insert(QLatin1String("shared"), QStringLiteral("input"));

    StateGraph graph;
    QJsonObject firstSeen;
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
    QCOMPARE(firstSeen.size(), 3);
}

// The store holds an entry under the very id that is passed. A run that used the id would load
// "saved" or overwrite the entry, and both are checked.
void StateGraphTest::emptyThreadIdNeitherReadsNorWritesStore()
{
    const CheckpointStore original{{QString(), object("saved", true)}};
    CheckpointStore store = original;
    const GraphRunResult result = straightGraph({a}).run(object("k", 1), QString(), &store);
    QVERIFY(!result.state.contains(QLatin1String("saved")));
    QCOMPARE(store, original);
}

// An interrupted run is not resumed at the node it stopped before. The first run executes a and
// saves count 1; the second starts again at START, so a makes it 2 and b makes it 3.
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
    QCOMPARE(result.state.value(QLatin1String("count")).toInt(), 3);
    QVERIFY(result.state.value(QLatin1String("approved")).toBool());
    QCOMPARE(store.value(thread), result.state);
}

// Provides a main() with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(StateGraphTest)
#include "tst_stategraph.moc"
