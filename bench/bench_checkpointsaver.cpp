// What a checkpoint saver adds to each step: the 32-node chain run with each saver on a fresh
// thread (32 saves per run, the thread removed again untimed) against the same run without a
// saver, for a state of 10 and of 1,000 keys. The per-step figure is (run with saver - run without)
// / 32; the ratios compare the file and database savers with the memory saver, all measured in this
// one run. The files go to a temporary folder on the machine's disk, so each save includes its
// flush.

#include <QtAgent/JsonFileCheckpointSaver.h>
#include <QtAgent/MemoryCheckpointSaver.h>
#include <QtAgent/SqliteCheckpointSaver.h>
#include <QtAgent/StateGraph.h>

#include "BenchChain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

using namespace BenchChain;

constexpr int Rounds = 5;

struct Contender
{
    QString name;
    CheckpointSaver* saver = nullptr; // null: the run without a saver
    double best = 0;
};

void measure(QTextStream& out, const QString& folder, int keys, int iterations)
{
    const StateGraph graph = chainGraph(nodeFunctions());
    const QJsonObject input = inputState(keys);
    MemoryCheckpointSaver memory;
    JsonFileCheckpointSaver json(folder + QStringLiteral("/json-%1").arg(keys));
    SqliteCheckpointSaver sqlite(folder + QStringLiteral("/sqlite-%1.db").arg(keys));
    QVector<Contender> contenders{{QStringLiteral("no saver"), nullptr},
                                  {QStringLiteral("memory"), &memory},
                                  {QStringLiteral("JSON files"), &json},
                                  {QStringLiteral("SQLite"), &sqlite}};

    int thread = 0;
    for (Contender& contender : contenders) {
        const GraphRunResult check =
            graph.run(input, QStringLiteral("check-%1").arg(thread++), contender.saver);
        if (!check.error.isEmpty()) {
            out << contender.name << ": " << check.error << "\n";
            return;
        }
    }

    for (int round = 0; round < Rounds; ++round) {
        for (Contender& contender : contenders) {
            qint64 elapsed = 0;
            for (int i = 0; i < iterations; ++i) {
                const QString threadId = QStringLiteral("t%1").arg(thread++);
                QElapsedTimer timer;
                timer.start();
                graph.run(input, threadId, contender.saver);
                elapsed += timer.nsecsElapsed();
                // Untimed: keeps the stores from growing over the rounds.
                if (contender.saver)
                    contender.saver->removeThread(threadId);
            }
            const double perRun = double(elapsed) / iterations;
            contender.best = round == 0 ? perRun : std::min(contender.best, perRun);
        }
    }

    // The memory saver only shares the state, so its per-step cost is close to nothing and
    // too noisy to divide by; whole runs compare steadily.
    const double bare = contenders.at(0).best;
    const double withMemory = contenders.at(1).best;
    out << QStringLiteral("%1 keys: run without saver %2 us\n")
               .arg(keys, 5)
               .arg(bare / 1000.0, 0, 'f', 1);
    for (int i = 1; i < contenders.size(); ++i) {
        const double step = (contenders.at(i).best - bare) / NodeCount;
        out << QStringLiteral("           %1 %2 us per step, run %3 x the run with memory\n")
                   .arg(contenders.at(i).name, -10)
                   .arg(step / 1000.0, 8, 'f', 2)
                   .arg(contenders.at(i).best / withMemory, 7, 'f', 1);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    // Beside the build, on the same disk as the user's data would be, not in a RAM folder.
    QTemporaryDir folder(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/bench-checkpoints-XXXXXX"));
    if (!folder.isValid()) {
        out << "cannot create a temporary folder\n";
        return 1;
    }
    out << "Checkpoint savers, " << NodeCount << "-node chain, one save per step\n";
    measure(out, folder.path(), 10, 10);
    measure(out, folder.path(), 1000, 4);
    return 0;
}
