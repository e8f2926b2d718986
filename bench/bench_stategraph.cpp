// StateGraph::run over a 32-node chain against the floor of calling the same node functions in
// sequence and merging their updates by hand. Prints the ratio graph / floor for a small and a
// large state; both are measured in this one run, so the machine's speed cancels out. Then the
// same chain through start(), one node per event-loop pass, against run().

#include <QtAgent/GraphRun.h>
#include <QtAgent/StateGraph.h>

#include "BenchChain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextStream>
#include <QVector>

#include <algorithm>
#include <cstdio>

using namespace HalvernQtLib::QtAgent;

namespace {

using namespace BenchChain;

constexpr int Rounds = 7;

QJsonObject handWritten(const QVector<NodeFunction>& functions, const QJsonObject& input)
{
    QJsonObject state = input;
    for (const NodeFunction& function : functions) {
        const QJsonObject update = function(state);
        for (auto it = update.constBegin(); it != update.constEnd(); ++it)
            state.insert(it.key(), it.value());
    }
    return state;
}

// The same calls and merges, also keeping the before/update/after record of every step that
// the graph's trace holds: what any engine that returns such a trace has to pay at least.
qint64 handWrittenWithTrace(const QVector<NodeFunction>& functions, const QJsonObject& input)
{
    QJsonObject state = input;
    QVector<GraphStep> steps;
    steps.reserve(functions.size());
    for (int i = 0; i < functions.size(); ++i) {
        GraphStep step;
        step.before = state;
        step.update = functions.at(i)(state);
        for (auto it = step.update.constBegin(); it != step.update.constEnd(); ++it)
            state.insert(it.key(), it.value());
        step.after = state;
        steps.append(std::move(step));
    }
    return state.size() + steps.size();
}

// Best of several rounds, in nanoseconds per run; the rounds alternate between the two
// contenders so that frequency changes hit both alike.
template <typename Run>
double nanosecondsPerRun(Run run, int iterations, qint64* sink)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i)
        *sink += run();
    return double(timer.nsecsElapsed()) / iterations;
}

void measure(QTextStream& out, int keys, int iterations)
{
    const QVector<NodeFunction> functions = nodeFunctions();
    const StateGraph graph = chainGraph(functions);
    const QJsonObject input = inputState(keys);

    // Both must compute the same state, or the comparison means nothing.
    const GraphRunResult check = graph.run(input);
    if (!check.error.isEmpty() || check.state != handWritten(functions, input)) {
        out << "state mismatch for " << keys << " keys: " << check.error << "\n";
        return;
    }

    qint64 sink = 0;
    double floorBest = 0;
    double traceBest = 0;
    double graphBest = 0;
    for (int round = 0; round < Rounds; ++round) {
        const double floor = nanosecondsPerRun(
            [&] { return qint64(handWritten(functions, input).size()); }, iterations, &sink);
        const double trace = nanosecondsPerRun(
            [&] { return handWrittenWithTrace(functions, input); }, iterations, &sink);
        const double run = nanosecondsPerRun(
            [&] {
                const GraphRunResult result = graph.run(input);
                return qint64(result.state.size() + result.steps.size());
            },
            iterations, &sink);
        floorBest = round == 0 ? floor : std::min(floorBest, floor);
        traceBest = round == 0 ? trace : std::min(traceBest, trace);
        graphBest = round == 0 ? run : std::min(graphBest, run);
    }

    out << QStringLiteral("%1 keys: floor %2 us, floor with trace %3 us, graph %4 us per run\n")
               .arg(keys, 5)
               .arg(floorBest / 1000.0, 0, 'f', 2)
               .arg(traceBest / 1000.0, 0, 'f', 2)
               .arg(graphBest / 1000.0, 0, 'f', 2);
    out << QStringLiteral(
               "           graph / floor %1 (target <= 2.0), graph / floor with trace %2\n")
               .arg(graphBest / floorBest, 0, 'f', 2)
               .arg(graphBest / traceBest, 0, 'f', 2);
    // Keeps the work observable, so the optimiser cannot drop it.
    if (sink == 42)
        out << "\n";
}

// One GraphRun to its end on a local event loop, as a window would see it.
qint64 runOnEventLoop(const StateGraph& graph, const QJsonObject& input)
{
    GraphRun* run = graph.start(input);
    QEventLoop loop;
    QObject::connect(run, &GraphRun::ended, &loop, &QEventLoop::quit);
    loop.exec();
    const GraphRunResult result = run->result();
    delete run;
    return result.state.size() + result.steps.size();
}

void measureStart(QTextStream& out, int keys, int iterations)
{
    const StateGraph graph = chainGraph(nodeFunctions());
    const QJsonObject input = inputState(keys);
    qint64 sink = 0;
    double runBest = 0;
    double startBest = 0;
    for (int round = 0; round < Rounds; ++round) {
        const double run = nanosecondsPerRun(
            [&] {
                const GraphRunResult result = graph.run(input);
                return qint64(result.state.size() + result.steps.size());
            },
            iterations, &sink);
        const double start =
            nanosecondsPerRun([&] { return runOnEventLoop(graph, input); }, iterations, &sink);
        runBest = round == 0 ? run : std::min(runBest, run);
        startBest = round == 0 ? start : std::min(startBest, start);
    }
    out << QStringLiteral("%1 keys: run() %2 us, start() %3 us per run; start / run %4, "
                          "%5 us more per step\n")
               .arg(keys, 5)
               .arg(runBest / 1000.0, 0, 'f', 2)
               .arg(startBest / 1000.0, 0, 'f', 2)
               .arg(startBest / runBest, 0, 'f', 2)
               .arg((startBest - runBest) / NodeCount / 1000.0, 0, 'f', 2);
    if (sink == 42)
        out << "\n";
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    out << "StateGraph::run, " << NodeCount << "-node chain, each node sets one key\n";
    measure(out, 10, 4000);
    measure(out, 1000, 400);
    out << "StateGraph::start against run(), same chain, one node per event-loop pass\n";
    measureStart(out, 10, 2000);
    measureStart(out, 1000, 300);
    return 0;
}
