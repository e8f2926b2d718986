// Indexing a folder of 1,000 files (Markdown and text, Chinese and English, 2 to 6 KB, in ten
// subfolders) with DocumentIndexer and HashingEmbeddings, into an InMemoryVectorStore and into
// a SqliteVectorStore on disk, with a Bm25Index kept in step. Two figures per run:
//
// - the longest stall of the event loop while the job runs: a 1 ms precise timer in the same
//   thread records the longest gap between its ticks (what a window would freeze for);
// - files per second, against a floor that does the same work synchronously in one loop
//   (read, decode, split, hash-embed, store per file), which freezes the loop all along.
//
// A second run over the unchanged folder shows what a restart costs: hashing and comparing.

#include <QtAgent/Bm25Index.h>
#include <QtAgent/DocumentIndexer.h>
#include <QtAgent/EmbeddingJob.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/IndexJob.h>
#include <QtAgent/SqliteVectorStore.h>
#include <QtAgent/TextSplitter.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int Files = 1000;
constexpr int Rounds = 3;

QString fileText(int n)
{
    static const QString chinese =
        QStringLiteral("本地文档问答会先把文件切成分块，再为每个分块计算向量并保存在索引中。"
                       "提问时，检索器同时按向量和关键词查找，再把结果融合成一个排名。");
    static const QString english = QStringLiteral(
        "The indexer reads each file off the GUI thread, splits it into chunks and stores them "
        "with their vectors, so the window stays responsive while a folder is indexed. ");
    QString text = QStringLiteral("# Note %1\n\n").arg(n);
    const int paragraphs = 4 + n % 9;
    for (int p = 0; p < paragraphs; ++p) {
        text += QStringLiteral("## Section %1.%2\n\n").arg(n).arg(p);
        text += (p % 2 ? chinese : english).repeated(1 + (n + p) % 3);
        text += QStringLiteral(" (%1)\n\n").arg(n * 31 + p);
    }
    return text;
}

bool writeFolder(const QString& root)
{
    for (int n = 0; n < Files; ++n) {
        const QString path = QStringLiteral("%1/part%2/note%3.%4")
                                 .arg(root)
                                 .arg(n % 10)
                                 .arg(n, 4, 10, QLatin1Char('0'))
                                 .arg(n % 3 ? QStringLiteral("md") : QStringLiteral("txt"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(fileText(n).toUtf8()) < 0)
            return false;
    }
    return true;
}

struct Figures
{
    double seconds = 0;
    double longestStallMs = 0;
    int chunks = 0;
};

// Runs one job to its end while a 1 ms timer measures the gaps between its ticks.
Figures indexOnce(DocumentIndexer& indexer, const QString& folder)
{
    Figures figures;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 longest = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    QEventLoop loop;
    clock.start();
    sinceTick.start();
    ticker.start();
    IndexJob* job = indexer.indexFolder(folder);
    QObject::connect(job, &IndexJob::ended, &loop, &QEventLoop::quit);
    loop.exec();
    ticker.stop();
    longest = std::max(longest, sinceTick.nsecsElapsed());
    figures.seconds = clock.nsecsElapsed() / 1e9;
    // The timer's own millisecond is no stall.
    figures.longestStallMs = std::max(0.0, longest / 1e6 - 1.0);
    figures.chunks = job->chunksStored();
    if (job->hasFailed())
        std::fprintf(stderr, "indexing failed: %s\n", qPrintable(job->errorString()));
    delete job;
    return figures;
}

QVector<QVector<float>> embedNow(HashingEmbeddings& embeddings, const QStringList& texts)
{
    EmbeddingJob* job = embeddings.embed(texts);
    QEventLoop loop;
    QObject::connect(job, &EmbeddingJob::ended, &loop, &QEventLoop::quit);
    loop.exec();
    const QVector<QVector<float>> vectors = job->vectors();
    delete job;
    return vectors;
}

// The same work file by file in the GUI thread, each step waited for: what indexing without
// the worker would cost.
double synchronousFloor(const QString& folder, VectorStore& store)
{
    QElapsedTimer clock;
    clock.start();
    TextSplitter splitter;
    Bm25Index lexical;
    HashingEmbeddings embeddings;
    store.setEmbeddingModel(embeddings.modelName(), embeddings.dimensions());
    QStringList paths;
    std::function<void(const QString&)> walk = [&](const QString& dir) {
        const QFileInfoList entries =
            QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (entry.isDir())
                walk(entry.absoluteFilePath());
            else
                paths.append(entry.absoluteFilePath());
        }
    };
    walk(folder);
    for (const QString& path : qAsConst(paths)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        QVector<Document> chunks =
            splitter.split(Document{path, text, QJsonObject{{QLatin1String("source"), path}}});
        QStringList texts;
        for (const Document& chunk : qAsConst(chunks))
            texts.append(chunk.text);
        store.replaceSource(path, chunks, embedNow(embeddings, texts));
        lexical.add(chunks);
    }
    return clock.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    // On the machine's disk, as a user's folder and index would be, not in a memory file system.
    QTemporaryDir work(QCoreApplication::applicationDirPath() + QStringLiteral("/indexer-XXXXXX"));
    const QString folder = work.filePath(QStringLiteral("notes"));
    if (!work.isValid() || !writeFolder(folder)) {
        std::fprintf(stderr, "cannot write the folder\n");
        return 1;
    }

    HashingEmbeddings embeddings;
    Figures best[2][2];
    double floors[2] = {1e9, 1e9};
    for (int round = 0; round < Rounds; ++round) {
        for (int kind = 0; kind < 2; ++kind) {
            const QString database = work.filePath(QStringLiteral("index-%1.db").arg(round));
            std::unique_ptr<VectorStore> store;
            if (kind == 0)
                store = std::make_unique<InMemoryVectorStore>();
            else
                store = std::make_unique<SqliteVectorStore>(database);
            Bm25Index lexical;
            DocumentIndexer indexer;
            indexer.setEmbeddings(&embeddings);
            indexer.setVectorStore(store.get());
            indexer.setLexicalIndex(&lexical);
            const Figures first = indexOnce(indexer, folder);
            const Figures again = indexOnce(indexer, folder);
            for (int pass = 0; pass < 2; ++pass) {
                const Figures& figures = pass == 0 ? first : again;
                Figures& kept = best[kind][pass];
                if (kept.seconds == 0 || figures.seconds < kept.seconds)
                    kept.seconds = figures.seconds;
                kept.longestStallMs = std::max(kept.longestStallMs, figures.longestStallMs);
                kept.chunks = figures.chunks;
            }
            std::unique_ptr<VectorStore> floorStore;
            if (kind == 0)
                floorStore = std::make_unique<InMemoryVectorStore>();
            else
                floorStore = std::make_unique<SqliteVectorStore>(
                    work.filePath(QStringLiteral("floor-%1.db").arg(round)));
            floors[kind] = std::min(floors[kind], synchronousFloor(folder, *floorStore));
        }
    }

    out << "Indexing " << Files << " files with HashingEmbeddings (best time, worst stall of "
        << Rounds << " rounds)\n";
    out << "| store | run | chunks stored | time | files/s | longest stall | synchronous floor | "
           "indexer / floor |\n|---|---|---|---|---|---|---|---|\n";
    for (int kind = 0; kind < 2; ++kind) {
        for (int pass = 0; pass < 2; ++pass) {
            const Figures& figures = best[kind][pass];
            out << "| " << (kind == 0 ? "in memory" : "SQLite") << " | "
                << (pass == 0 ? "first" : "unchanged") << " | " << figures.chunks << " | "
                << QString::number(figures.seconds * 1000, 'f', 0) << " ms | "
                << QString::number(Files / figures.seconds, 'f', 0) << " | "
                << QString::number(figures.longestStallMs, 'f', 1) << " ms | ";
            if (pass == 0)
                out << QString::number(floors[kind] * 1000, 'f', 0) << " ms | "
                    << QString::number(figures.seconds / floors[kind], 'f', 2) << "x |\n";
            else
                out << "- | - |\n";
        }
    }
    return 0;
}
