/*
 * Runs the job's side of an indexing run: a pool thread reads and splits the files and posts items
 * into a channel, and this code takes them out, embeds changed files in groups and writes them to
 * the store and, when there is one, the lexical index. wake() moves items into a queue, pump()
 * handles them, startEmbedding() sends one group to the model, and writeNext() stores that group
 * file by file before it calls pump() again. The run finishes once the worker has reported its end
 * and no stage holds work.
 */
#include "IndexJob.h"

#include "Bm25Index.h"
#include "EmbeddingJob.h"
#include "EmbeddingModel.h"
#include "VectorStore.h"
#include "retrieval/IndexWorker_p.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include <deque>

namespace HalvernQtLib::QtAgent {

using Indexing::Item;

namespace {

// Work of the job's thread per event-loop pass, well below a frame.
constexpr qint64 SliceNs = 6 * 1000 * 1000;
// Chunks embedded per embed() call: a model batches them further as it likes, and a network
// model makes fewer round trips than with one call per small file.
constexpr int EmbedGroupChunks = 256;

} // namespace

// Used on the job's thread alone: the worker reaches it through the channel's queued wake, so
// these fields need no mutex.
class IndexJob::Private
{
public:
    explicit Private(IndexJob* job)
        : q(job)
    {}

    IndexJob* q;
    // Turns null when the model is deleted, which startEmbedding() reports as a failure.
    QPointer<EmbeddingModel> embeddings;
    // Used without a null check and not watched for deletion, so it must be set and must outlive
    // the run; lexical may be null.
    VectorStore* store = nullptr;
    Bm25Index* lexical = nullptr;
    QString folder;
    std::shared_ptr<Indexing::Channel> channel;

    std::deque<Item> incoming;
    // Changed files waiting for a group. Their chunks count against the channel's limit until
    // writeNext() releases them.
    std::deque<Item> toEmbed;
    // The group in flight: embedding, then written one file per pass.
    QVector<Item> group;
    // One vector per chunk of the whole group, in file order; groupOffset points at the first
    // vector of the next file to write.
    QVector<QVector<float>> groupVectors;
    int groupWritten = 0;
    int groupOffset = 0;
    QPointer<EmbeddingJob> embedding;
    // Stays true between the passes of writeNext(), so that a pump() in between cannot replace the
    // group being written.
    bool writing = false;
    bool continuationQueued = false;
    bool workerDone = false;

    QVector<QPair<QString, QString>> skipped;
    QStringList removed;
    int done = 0;
    int total = 0;
    int chunks = 0;

    void stopWork()
    {
        if (channel)
            channel->close();
        if (embedding) {
            EmbeddingJob* job = embedding;
            // Cleared and disconnected before cancel(), so that no signal the canceled embedding
            // sends can reach this job.
            embedding = nullptr;
            job->disconnect(q);
            job->cancel();
            job->deleteLater();
        }
    }

    void fail(const QString& error)
    {
        // Comes first because a failed() handler may delete the job, and nothing here may be
        // touched after that.
        stopWork();
        q->failJob(error, [this, error] { emit q->failed(error); });
    }

    // False when a handler deleted or ended the job.
    bool emitProgress()
    {
        const QPointer<IndexJob> alive(q);
        emit q->progress(done, total, chunks);
        // The guard is tested before q is used: after a deletion q dangles and so does this
        // object, so callers must return at once on false.
        return alive && !q->isFinished();
    }

    void queueContinuation()
    {
        // wake() can call pump() while a continuation is still queued; the flag keeps a second one
        // from piling up.
        if (continuationQueued)
            return;
        continuationQueued = true;
        QMetaObject::invokeMethod(
            q,
            [this] {
                continuationQueued = false;
                pump();
            },
            Qt::QueuedConnection);
    }

    void wake()
    {
        for (Item& item : channel->takeAll())
            incoming.push_back(std::move(item));
        pump();
    }

    // Handles queued items until the slice is used up, then lets the event loop run and goes on
    // later. Embedding starts only when the queue is empty, which gives the next group as many
    // files as have arrived.
    void pump()
    {
        if (q->isFinished())
            return;
        QElapsedTimer clock;
        clock.start();
        while (!incoming.empty()) {
            if (clock.nsecsElapsed() > SliceNs) {
                queueContinuation();
                return;
            }
            Item item = std::move(incoming.front());
            incoming.pop_front();
            if (!take(item))
                return;
        }
        startEmbedding();
        if (!q->isFinished())
            finishWhenDone();
    }

    // False when the job ended or was deleted meanwhile.
    bool take(Item& item)
    {
        switch (item.kind) {
        case Item::Kind::Total:
            total = item.count;
            return emitProgress();
        case Item::Kind::Skipped: {
            skipped.append({item.path, item.text});
            ++done;
            const QPointer<IndexJob> alive(q);
            emit q->fileSkipped(item.path, item.text);
            if (!alive || q->isFinished())
                return false;
            return emitProgress();
        }
        case Item::Kind::Unchanged:
            ++done;
            return emitProgress();
        case Item::Kind::Changed:
            // Not counted in done yet: writeNext() does that once the file is stored.
            toEmbed.push_back(std::move(item));
            return true;
        case Item::Kind::Vanished: {
            QString error;
            // Removed at once, even while a group is being written. The worker reports as vanished
            // only paths it did not post as changed, so the two cannot concern the same file.
            if (!store->removeSource(item.path, &error)) {
                fail(QStringLiteral("\"%1\" could not be removed from the index: %2")
                         .arg(item.path, error));
                return false;
            }
            if (lexical)
                lexical->removeSource(item.path);
            removed.append(item.path);
            return true;
        }
        case Item::Kind::Failed:
            fail(item.text);
            return false;
        case Item::Kind::Done:
            workerDone = true;
            return true;
        }
        return true;
    }

    void startEmbedding()
    {
        if (embedding || writing || toEmbed.empty())
            return;
        EmbeddingModel* model = embeddings;
        if (!model) {
            fail(QStringLiteral("The embedding model was destroyed while indexing."));
            return;
        }
        group.clear();
        int size = 0;
        // Whole files are taken while they fit: with 100, 100 and 80 chunks the first two make a
        // group of 200, as 280 would exceed 256. The first file is taken whatever its size, so one
        // of 300 chunks goes alone instead of blocking the queue.
        while (!toEmbed.empty() &&
               (group.isEmpty() || size + int(toEmbed.front().chunks.size()) <= EmbedGroupChunks)) {
            size += toEmbed.front().chunks.size();
            group.append(std::move(toEmbed.front()));
            toEmbed.pop_front();
        }
        QStringList texts;
        texts.reserve(size);
        for (const Item& item : qAsConst(group)) {
            for (const Document& chunk : item.chunks)
                texts.append(chunk.text);
        }
        EmbeddingJob* job = model->embed(texts, q);
        embedding = job;
        connect(job, &EmbeddingJob::failed, q, [this](const QString& error) {
            // Cleared before fail(), so that stopWork() does not cancel an embedding that has
            // already ended.
            embedding = nullptr;
            fail(QStringLiteral("Embedding failed: %1").arg(error));
        });
        connect(job, &EmbeddingJob::finished, q, [this, job, size] {
            embedding = nullptr;
            const QVector<QVector<float>> vectors = job->vectors();
            // writeNext() cuts the vectors by position, so a wrong count would pair chunks with
            // vectors of other texts.
            if (vectors.size() != size) {
                fail(QStringLiteral("The embedding model answered %1 vectors for %2 texts.")
                         .arg(vectors.size())
                         .arg(size));
                return;
            }
            groupVectors = vectors;
            groupWritten = 0;
            groupOffset = 0;
            writing = true;
            writeNext();
        });
        connect(job, &AgentJob::ended, job, &QObject::deleteLater);
    }

    // One file per pass: a store on disk writes each in a transaction of its own.
    void writeNext()
    {
        if (q->isFinished())
            return;
        const Item& item = group.at(groupWritten);
        const int size = item.chunks.size();
        QString error;
        // For files of 3 and 2 chunks the calls take vectors 0 to 2, then 3 and 4.
        if (!store->replaceSource(item.path, item.chunks, groupVectors.mid(groupOffset, size),
                                  &error)) {
            fail(QStringLiteral("\"%1\" could not be stored: %2").arg(item.path, error));
            return;
        }
        if (lexical) {
            lexical->removeSource(item.path);
            lexical->add(item.chunks);
        }
        // Only now does the worker get room for more chunks, which bounds what is in memory from
        // reading to storing.
        channel->release(size);
        groupOffset += size;
        ++groupWritten;
        ++done;
        chunks += size;
        if (!emitProgress())
            return;
        if (groupWritten < group.size()) {
            QMetaObject::invokeMethod(
                q, [this] { writeNext(); }, Qt::QueuedConnection);
            return;
        }
        // Must be reset before pump(), or neither the next group nor the end of the run could
        // start.
        writing = false;
        group.clear();
        groupVectors.clear();
        pump();
    }

    void finishWhenDone()
    {
        // The worker's last item can arrive while files still wait or are being written, so each
        // stage is checked. pump() comes back here after each group.
        if (!workerDone || !incoming.empty() || !toEmbed.empty() || embedding || writing)
            return;
        channel->close();
        q->finishJob([this] { emit q->finished(); });
    }
};

IndexJob::IndexJob(QObject* parent)
    : AgentJob(parent)
    , d(std::make_unique<Private>(this))
{}

IndexJob::~IndexJob()
{
    // Before the members go: the worker must stop posting to this job.
    if (d->channel)
        d->channel->close();
}

QString IndexJob::folder() const
{
    return d->folder;
}

QVector<QPair<QString, QString>> IndexJob::skipped() const
{
    return d->skipped;
}

int IndexJob::filesDone() const
{
    return d->done;
}

int IndexJob::filesTotal() const
{
    return d->total;
}

int IndexJob::chunksStored() const
{
    return d->chunks;
}

QStringList IndexJob::removedSources() const
{
    return d->removed;
}

void IndexJob::doCancel()
{
    d->stopWork();
}

void IndexJob::start(const Indexing::Setup& setup)
{
    d->embeddings = setup.embeddings;
    d->store = setup.store;
    d->lexical = setup.lexical;
    d->folder = setup.task.folder;
    // The worker shares ownership of the channel, so it can still call post() after this job is
    // gone; the closed channel then refuses the item.
    d->channel = std::make_shared<Indexing::Channel>(this, [this] { d->wake(); });
    QThreadPool::globalInstance()->start(new Indexing::Worker(setup.task, d->channel));
}

} // namespace HalvernQtLib::QtAgent
