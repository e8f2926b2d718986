// A workflow that stops for a human and goes on. "draft" writes a text, the run stops before
// "send" and saves a checkpoint, you approve or refuse on the console, and the run resumes from
// that checkpoint: "send" runs exactly once, with your answer merged into the state.
//   graph-review [CHECKPOINT_FOLDER]
// The checkpoints are JSON files in the folder (a temporary one by default), so a resume
// would find them after a restart just as well.
#include <QtAgent/QtAgent.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTextStream>

using namespace HalvernQtLib::QtAgent;

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QTextStream in(stdin);
    QTextStream out(stdout);
    QTemporaryDir scratch;
    const QStringList arguments = QCoreApplication::arguments();
    const QString folder = arguments.size() > 1 ? arguments.at(1) : scratch.path();

    // [snippet:review-graph]
    StateGraph graph;
    graph.addNode(QStringLiteral("draft"), [](const QJsonObject& state) {
        const QString task = state.value(QLatin1String("task")).toString();
        return QJsonObject{{QStringLiteral("text"), QStringLiteral("Draft of the %1").arg(task)}};
    });
    graph.addNode(QStringLiteral("send"), [](const QJsonObject& state) {
        return QJsonObject{
            {QStringLiteral("sent"), state.value(QLatin1String("approved")).toBool()}};
    });
    graph.addEdge(StateGraph::START(), QStringLiteral("draft"));
    graph.addEdge(QStringLiteral("draft"), QStringLiteral("send"));
    graph.addEdge(QStringLiteral("send"), StateGraph::END());
    graph.addInterruptBefore(QStringLiteral("send"));
    // [/snippet]

    const auto showStep = [&out](const GraphStep& step) {
        out << "ran " << step.node << '\n';
        out.flush();
    };

    // [snippet:review-run]
    JsonFileCheckpointSaver saver(folder); // or MemoryCheckpointSaver, SqliteCheckpointSaver
    const QString thread = QStringLiteral("ticket-42");
    const QJsonObject input{{QStringLiteral("task"), QStringLiteral("weekly report")}};

    GraphRun* run = graph.start(input, thread, &saver); // returns at once
    QObject::connect(run, &GraphRun::stepFinished, showStep);
    QObject::connect(run, &GraphRun::finished, [&](const GraphRunResult& stopped) {
        if (!stopped.interrupted) {
            out << "The run did not stop: " << stopped.error << '\n';
            application.exit(1);
            return;
        }
        // The checkpoint is saved: the answer may come now or after a restart.
        out << stopped.state.value(QLatin1String("text")).toString() << "\nSend it? [y/N] ";
        out.flush();
        const bool approved = in.readLine().trimmed().toLower() == QLatin1String("y");

        GraphRun* resumed =
            graph.startResume(thread, &saver, {{QStringLiteral("approved"), approved}});
        QObject::connect(resumed, &GraphRun::stepFinished, showStep);
        QObject::connect(resumed, &GraphRun::finished, [&](const GraphRunResult& result) {
            out << (result.state.value(QLatin1String("sent")).toBool() ? "Sent." : "Not sent.")
                << ' ' << saver.history(thread).size() << " checkpoints in " << folder << '\n';
            application.exit(result.error.isEmpty() ? 0 : 1);
        });
        QObject::connect(resumed, &GraphRun::ended, resumed, &QObject::deleteLater);
    });
    QObject::connect(run, &GraphRun::ended, run, &QObject::deleteLater);
    // [/snippet]

    return application.exec();
}
