// Searching 100,000 vectors of 768 dimensions in InMemoryVectorStore (k = 10) against the floor
// of a plain dot-product loop over a contiguous copy of the same unit-length floats, and the
// store's memory against the raw float bytes. Memory is measured in processes of their own
// (this program started again with "grown", "reserved" or "sqlite"), so one store's freed heap
// cannot hide another's: "grown" fills the store in adds of 1,000 chunks as an indexer would,
// "reserved" calls reserve() first, "sqlite" writes a SqliteVectorStore file and times opening
// it again (its copy in memory is what searches run on).

#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/SqliteVectorStore.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int Count = 100000;
constexpr int Dimensions = 768;
constexpr int Batch = 1000;
constexpr int Rounds = 7;
constexpr int K = 10;

qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key(field);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The same floats every run, spread over all directions.
QVector<float> vectorFor(int row)
{
    QVector<float> vector(Dimensions);
    quint32 state = quint32(row) * 2654435761u + 17u;
    for (float& value : vector) {
        state = state * 1664525u + 1013904223u;
        value = float(int(state >> 8) % 20001 - 10000) / 10000.0f;
    }
    return vector;
}

Document chunkFor(int row)
{
    Document chunk;
    chunk.id = QStringLiteral("/docs/file%1.md#%2").arg(row / 50).arg(row % 50);
    chunk.metadata.insert(QLatin1String("source"), QStringLiteral("/docs/file%1.md").arg(row / 50));
    return chunk;
}

bool fill(VectorStore& store)
{
    for (int first = 0; first < Count; first += Batch) {
        QVector<Document> chunks;
        QVector<QVector<float>> vectors;
        for (int row = first; row < first + Batch; ++row) {
            chunks.append(chunkFor(row));
            vectors.append(vectorFor(row));
        }
        if (!store.add(chunks, vectors))
            return false;
    }
    return true;
}

constexpr double RawBytes = double(Count) * Dimensions * sizeof(float);

void resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
        file.write("5");
}

// One measurement in this process; prints "<resident bytes> <peak bytes> <ms>", the growth of
// the resident set and of its peak over what this process held before.
int runChild(const QString& mode, const QString& path)
{
    resetPeak();
    const qint64 before = statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    qint64 ms = 0;
    qint64 resident = 0;
    const auto measure = [&] {
        ms = timer.elapsed();
        resident = (statusKiB("VmRSS:") - before) * 1024;
    };

    if (mode == QLatin1String("chunks")) {
        QVector<Document> chunks;
        chunks.reserve(Count);
        for (int row = 0; row < Count; ++row)
            chunks.append(chunkFor(row));
        measure();
    } else if (mode == QLatin1String("sqlite-write")) {
        SqliteVectorStore store(path);
        if (!store.setEmbeddingModel(QStringLiteral("bench"), Dimensions) || !fill(store))
            return 1;
        measure();
    } else if (mode == QLatin1String("sqlite-open")) {
        SqliteVectorStore store(path);
        if (store.size() != Count)
            return 1;
        measure();
    } else {
        InMemoryVectorStore store;
        if (mode == QLatin1String("reserved")) {
            store.setEmbeddingModel(QStringLiteral("bench"), Dimensions);
            store.reserve(Count);
        } else if (mode != QLatin1String("grown")) {
            return 2;
        }
        if (!fill(store) || store.size() != Count)
            return 1;
        measure();
    }
    const qint64 peak = (statusKiB("VmHWM:") - before) * 1024;
    std::printf("%lld %lld %lld\n", resident, peak, ms);
    return 0;
}

QList<QByteArray> startChild(const QString& program, const QStringList& arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return {};
    return child.readAllStandardOutput().trimmed().split(' ');
}

// The floor: one plain loop per row, as anyone would write it, keeping the best row.
int plainFloor(const std::vector<float>& rows, const std::vector<float>& query, float* best)
{
    int bestRow = -1;
    float bestScore = -2;
    const float* row = rows.data();
    for (int i = 0; i < Count; ++i, row += Dimensions) {
        float sum = 0;
        for (int j = 0; j < Dimensions; ++j)
            sum += query[size_t(j)] * row[j];
        if (sum > bestScore) {
            bestScore = sum;
            bestRow = i;
        }
    }
    *best = bestScore;
    return bestRow;
}

// The same with eight partial sums, the kernel the store uses: what the store's own overhead
// (query scaling, the heap of the best k, the result) comes to beside the same arithmetic.
int unrolledFloor(const std::vector<float>& rows, const std::vector<float>& query, float* best)
{
    int bestRow = -1;
    float bestScore = -2;
    const float* row = rows.data();
    const float* q = query.data();
    for (int i = 0; i < Count; ++i, row += Dimensions) {
        float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int j = 0; j < Dimensions; j += 8) {
            for (int l = 0; l < 8; ++l)
                s[l] += q[j + l] * row[j + l];
        }
        const float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
        if (sum > bestScore) {
            bestScore = sum;
            bestRow = i;
        }
    }
    *best = bestScore;
    return bestRow;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() > 1)
        return runChild(app.arguments().at(1), app.arguments().value(2));
    QTextStream out(stdout);
    const QString program = app.applicationFilePath();

    // On the machine's disk beside the benchmark, not in a RAM folder.
    QTemporaryDir folder(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/bench-vectorstore-XXXXXX"));
    const QString path = folder.filePath(QStringLiteral("index.db"));
    out << "Memory of " << Count << " x " << Dimensions << " vectors (raw floats "
        << QString::number(RawBytes / 1e6, 'f', 1) << " MB), each in a process of its own:\n";
    const QStringList modes{QStringLiteral("chunks"), QStringLiteral("grown"),
                            QStringLiteral("reserved"), QStringLiteral("sqlite-write"),
                            QStringLiteral("sqlite-open")};
    const QStringList labels{QStringLiteral("the chunks alone (QVector<Document>)"),
                             QStringLiteral("InMemoryVectorStore, adds of 1,000"),
                             QStringLiteral("InMemoryVectorStore, reserve() first"),
                             QStringLiteral("SqliteVectorStore, writing the file"),
                             QStringLiteral("SqliteVectorStore, opening it again")};
    for (int i = 0; i < modes.size(); ++i) {
        const QList<QByteArray> fields = startChild(program, {modes.at(i), path});
        out << "  " << labels.at(i).leftJustified(40);
        if (fields.size() != 3) {
            out << "failed\n";
            continue;
        }
        const double resident = fields.at(0).toDouble();
        const double peak = fields.at(1).toDouble();
        out << QString::number(resident / 1e6, 'f', 1).rightJustified(7)
            << " MB = " << QString::number(resident / RawBytes, 'f', 3) << "x raw, peak "
            << QString::number(peak / RawBytes, 'f', 3) << "x, " << fields.at(2) << " ms\n";
        out.flush();
    }

    InMemoryVectorStore store;
    if (!fill(store)) {
        out << "filling the store failed\n";
        return 1;
    }
    // The floor's copy: the same vectors at unit length, one contiguous buffer.
    std::vector<float> rows(size_t(Count) * Dimensions);
    const auto unit = [](QVector<float> vector) {
        double squares = 0;
        for (const float value : vector)
            squares += double(value) * value;
        const float scale = float(1.0 / std::sqrt(squares));
        for (float& value : vector)
            value *= scale;
        return vector;
    };
    for (int row = 0; row < Count; ++row) {
        const QVector<float> vector = unit(vectorFor(row));
        std::copy(vector.cbegin(), vector.cend(), rows.begin() + ptrdiff_t(row) * Dimensions);
    }

    double plainBest = 1e300;
    double unrolledBest = 1e300;
    double storeBest = 1e300;
    for (int round = 0; round < Rounds; ++round) {
        const QVector<float> queryVector = unit(vectorFor(Count + round));
        const std::vector<float> query(queryVector.cbegin(), queryVector.cend());
        QElapsedTimer timer;
        timer.start();
        float plainScore = 0;
        const int plainRow = plainFloor(rows, query, &plainScore);
        plainBest = std::min(plainBest, timer.nsecsElapsed() / 1e6);

        timer.restart();
        float unrolledScore = 0;
        const int unrolledRow = unrolledFloor(rows, query, &unrolledScore);
        unrolledBest = std::min(unrolledBest, timer.nsecsElapsed() / 1e6);

        timer.restart();
        const QVector<ScoredChunk> results = store.search(queryVector, K);
        storeBest = std::min(storeBest, timer.nsecsElapsed() / 1e6);
        if (results.size() != K || results.at(0).chunk.id != chunkFor(plainRow).id ||
            unrolledRow != plainRow || std::abs(results.at(0).score - plainScore) > 1e-4 ||
            std::abs(unrolledScore - plainScore) > 1e-4) {
            out << "the store and the floors disagree\n";
            return 1;
        }
    }
    out << "Search of " << Count << " x " << Dimensions << ", best of " << Rounds << ":\n"
        << "  floor, plain loop          " << QString::number(plainBest, 'f', 1) << " ms\n"
        << "  floor, eight partial sums  " << QString::number(unrolledBest, 'f', 1) << " ms\n"
        << "  InMemoryVectorStore, k=" << K << "  " << QString::number(storeBest, 'f', 1) << " ms\n"
        << "  store / plain floor        " << QString::number(storeBest / plainBest, 'f', 2)
        << "x\n"
        << "  store / eight-sum floor    " << QString::number(storeBest / unrolledBest, 'f', 2)
        << "x\n";
    return 0;
}
