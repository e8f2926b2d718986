#include "HashingEmbeddings.h"

#include "EmbeddingJob.h"
#include "retrieval/TextTokens_p.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <memory>

namespace HalvernQtLib::QtAgent {

static_assert(HashingEmbeddings::DefaultDimensions == DefaultHashingDimensions,
              "the hashing vectors' default size is kept in one place");

namespace {

// A slice well below a frame, so a window embedding a large batch stays responsive.
constexpr qint64 SliceNs = 4 * 1000 * 1000;

struct Batch
{
    QStringList texts;
    QVector<QVector<float>> vectors;
    int dimensions = 0;
};

// One slice of the batch, then the next on a later pass; the job is the context of each
// call, so deleting or canceling it stops the work.
void embedSlice(EmbeddingJob* job, std::shared_ptr<Batch> batch)
{
    if (job->isFinished())
        return;
    QElapsedTimer clock;
    clock.start();
    while (batch->vectors.size() < batch->texts.size()) {
        batch->vectors.append(
            hashingVector(batch->texts.at(batch->vectors.size()), batch->dimensions));
        if (clock.nsecsElapsed() >= SliceNs)
            break;
    }
    if (batch->vectors.size() == batch->texts.size()) {
        job->finish(batch->vectors);
        return;
    }
    QMetaObject::invokeMethod(
        job, [job, batch] { embedSlice(job, batch); }, Qt::QueuedConnection);
}

} // namespace

HashingEmbeddings::HashingEmbeddings(QObject* parent)
    : EmbeddingModel(parent)
{}

HashingEmbeddings::HashingEmbeddings(int dimensions, QObject* parent)
    : EmbeddingModel(parent)
    , m_dimensions(qMax(1, dimensions))
{}

HashingEmbeddings::~HashingEmbeddings() = default;

EmbeddingJob* HashingEmbeddings::embed(const QStringList& texts, QObject* parent)
{
    auto* job = new EmbeddingJob(parent ? parent : this);
    auto batch = std::make_shared<Batch>();
    batch->texts = texts;
    batch->dimensions = m_dimensions;
    batch->vectors.reserve(texts.size());
    // Always on a later pass, even for no texts, so the caller connects first.
    QMetaObject::invokeMethod(
        job, [job, batch] { embedSlice(job, batch); }, Qt::QueuedConnection);
    return job;
}

QString HashingEmbeddings::modelName() const
{
    return QStringLiteral("hashing-v1-%1").arg(m_dimensions);
}

int HashingEmbeddings::dimensions() const
{
    return m_dimensions;
}

} // namespace HalvernQtLib::QtAgent
