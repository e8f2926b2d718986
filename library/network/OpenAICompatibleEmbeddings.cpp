/*
 * Turns texts into vectors by sending them to an embeddings service in batches. embed() returns a
 * job at once and queues the creation of a Batches object, which sends one request, has the answer
 * decoded, appends its vectors and sends the next, until every text has its vector and the job
 * finishes. One failed batch fails the whole job. The first answer's vector size goes back to the
 * model through a callback, so that later jobs start with it. A job copies the profile and batch
 * size when embed() is called, so later setters do not touch it.
 */
#include "OpenAICompatibleEmbeddings.h"

#include "EmbeddingsProtocol_p.h"
#include "EmbeddingsTransfer_p.h"
#include "ModelConnections_p.h"
#include "OpenAIProtocol_p.h"
#include "retrieval/EmbeddingJob.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPointer>

namespace HalvernQtLib::QtAgent {

namespace {

// One embed() call: its batches, one request at a time, in order. It belongs to the model, so
// a job deleted by its owner ends it, and the model going away fails the job.
class Batches : public QObject
{
public:
    struct Setup
    {
        // Guarded because a shared manager can be destroyed between two batches; next() looks at
        // it before each request.
        QPointer<QNetworkAccessManager> manager;
        ModelConfig profile;
        QStringList texts;
        // Must be at least 1, which setBatchSize() ensures: an empty batch would never move the
        // position in next() forward.
        int batchSize = 1;
        // 0 means the size is not known yet; the first answer then sets it for the batches that
        // follow.
        int dimensions = 0;
        std::function<void(int)> learnDimensions;
    };

    Batches(EmbeddingJob* job, Setup setup, QObject* owner)
        : QObject(owner)
        , m_job(job)
        , m_setup(std::move(setup))
    {
        // Trimmed once, so the header and the redaction work with the same text.
        m_apiKey = m_setup.profile.apiKey.trimmed();
        m_vectors.reserve(m_setup.texts.size());
        connect(job, &AgentJob::canceled, this, &QObject::deleteLater);
        connect(job, &QObject::destroyed, this, &QObject::deleteLater);
        next();
    }

    void abandon()
    {
        // The transfer goes before the job fails, so no answer can reach a job that has already
        // been failed.
        m_transfer.reset();
        if (m_job)
            m_job->fail(QStringLiteral("Embedding model was destroyed."));
        deleteLater();
    }

private:
    void next()
    {
        if (!m_job || m_job->isFinished())
            return;
        // The number of vectors doubles as the position in the texts. With 150 texts and batches
        // of 64, requests start at 0, 64 and 128, the last with 22 texts; at 150 the job finishes.
        // This holds only if each answer brings one vector per text, hence the count handed to
        // answered().
        const int start = m_vectors.size();
        if (start >= m_setup.texts.size()) {
            m_job->setUsage(m_usage);
            m_job->finish(m_vectors);
            deleteLater();
            return;
        }
        const QStringList batch = m_setup.texts.mid(start, m_setup.batchSize);
        if (!m_setup.manager) {
            fail(QStringLiteral("Network access manager was destroyed."));
            return;
        }

        QNetworkRequest request(EmbeddingsProtocol::requestUrl(m_setup.profile.baseUrl));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        if (!m_apiKey.isEmpty())
            request.setRawHeader(QByteArrayLiteral("Authorization"),
                                 QByteArrayLiteral("Bearer ") + m_apiKey.toUtf8());
        // Qt 6 would follow a redirect to any host by itself, key included.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);

        EmbeddingsTransfer::Setup setup;
        setup.manager = m_setup.manager;
        setup.request = request;
        setup.payload =
            QJsonDocument(EmbeddingsProtocol::requestBody(m_setup.profile.model.trimmed(), batch))
                .toJson(QJsonDocument::Compact);
        setup.apiKey = m_apiKey;
        setup.timeoutMs = m_setup.profile.timeoutMs;
        setup.maxRetries = m_setup.profile.maxRetries;
        const int count = batch.size();
        // answered() has released the previous transfer by now, so this assignment does not
        // destroy one that is still on the call stack.
        m_transfer = std::make_unique<EmbeddingsTransfer>(
            setup,
            [this, count](const EmbeddingsTransfer::Result& result) { answered(result, count); });
    }

    void answered(const EmbeddingsTransfer::Result& result, int count)
    {
        // Deleted on the next pass: this call runs inside the transfer.
        if (EmbeddingsTransfer* transfer = m_transfer.release())
            transfer->deleteLater();
        if (!m_job)
            return;
        if (!result.ok) {
            fail(result.report);
            return;
        }
        const EmbeddingsProtocol::Answer answer =
            EmbeddingsProtocol::decodeAnswer(result.body, count, m_setup.dimensions);
        if (!answer.error.isEmpty()) {
            // The whole text is redacted, since the URL or the decoder's message could hold the
            // key too. The three-argument arg() fills all places in one pass, so a "%1" inside the
            // response is left as it is.
            fail(OpenAIProtocol::redacted(
                QStringLiteral("Invalid embeddings answer: %1.\nURL: %2\nResponse: %3")
                    .arg(answer.error, result.url.toDisplayString(),
                         OpenAIProtocol::bodyExtract(result.body, m_apiKey)),
                m_apiKey));
            return;
        }
        // first() relies on the batch not being empty, which holds because next() sends a request
        // only while texts are left.
        if (m_setup.dimensions <= 0) {
            m_setup.dimensions = answer.vectors.first().size();
            if (m_setup.learnDimensions)
                m_setup.learnDimensions(m_setup.dimensions);
        }
        m_vectors += answer.vectors;
        m_usage = EmbeddingsProtocol::addedUsage(m_usage, answer.usage);
        next();
    }

    void fail(const QString& report)
    {
        if (m_job)
            m_job->fail(report);
        // Vectors and usage from earlier batches go away with this object; the job gets only the
        // report.
        deleteLater();
    }

    QPointer<EmbeddingJob> m_job;
    Setup m_setup;
    QString m_apiKey;
    std::unique_ptr<EmbeddingsTransfer> m_transfer;
    QVector<QVector<float>> m_vectors;
    QJsonObject m_usage;
};

} // namespace

class OpenAICompatibleEmbeddings::Private
{
public:
    ModelConfig config;
    int batchSize = DefaultBatchSize;
    int dimensions = 0;
    ModelConnections connections;
    // Batches objects delete themselves, so entries turn null; embed() clears those out before it
    // adds a new one.
    QList<QPointer<Batches>> running;
};

OpenAICompatibleEmbeddings::OpenAICompatibleEmbeddings(const ModelConfig& config, QObject* parent)
    : EmbeddingModel(parent)
    , d(std::make_unique<Private>())
{
    d->config = config;
}

OpenAICompatibleEmbeddings::~OpenAICompatibleEmbeddings()
{
    // Walks a copy, because failing a job can run handlers, and these must not change the list
    // during the loop.
    const QList<QPointer<Batches>> running = d->running;
    d->running.clear();
    for (const QPointer<Batches>& batches : running) {
        if (batches)
            batches->abandon();
    }
}

ModelConfig OpenAICompatibleEmbeddings::config() const
{
    return d->config;
}

void OpenAICompatibleEmbeddings::setConfig(const ModelConfig& config)
{
    // Only another service or model makes the known size stale. A new key or timeout, or a blank
    // around the same URL, keeps it.
    if (config.baseUrl.trimmed() != d->config.baseUrl.trimmed() ||
        config.model.trimmed() != d->config.model.trimmed())
        d->dimensions = 0;
    d->config = config;
}

void OpenAICompatibleEmbeddings::setBatchSize(int texts)
{
    d->batchSize = qMax(1, texts);
}

int OpenAICompatibleEmbeddings::batchSize() const
{
    return d->batchSize;
}

void OpenAICompatibleEmbeddings::setNetworkAccessManager(QNetworkAccessManager* manager)
{
    d->connections.setShared(manager);
}

QNetworkAccessManager* OpenAICompatibleEmbeddings::networkAccessManager() const
{
    return d->connections.manager();
}

EmbeddingJob* OpenAICompatibleEmbeddings::embed(const QStringList& texts, QObject* parent)
{
    auto* job = new EmbeddingJob(parent ? parent : this);
    // These endings come later rather than here, since the caller has no job to connect to before
    // embed() returns. An empty list of texts finishes with no vectors and sends nothing.
    if (d->config.baseUrl.trimmed().isEmpty() || d->config.model.trimmed().isEmpty()) {
        job->failLater(QStringLiteral("Missing baseUrl or model."));
        return job;
    }
    if (texts.isEmpty()) {
        job->finishLater({});
        return job;
    }
    Batches::Setup setup;
    setup.manager = d->connections.manager();
    setup.profile = d->config;
    setup.texts = texts;
    setup.batchSize = d->batchSize;
    setup.dimensions = d->dimensions;
    // Learned only while the profile is the one the job started with.
    const QPointer<OpenAICompatibleEmbeddings> model(this);
    const QString baseUrl = d->config.baseUrl.trimmed();
    const QString name = d->config.model.trimmed();
    setup.learnDimensions = [model, baseUrl, name](int dimensions) {
        // Only an unknown size is filled in: of two jobs running side by side, the first answer
        // decides and the second leaves it alone.
        if (model && model->d->dimensions == 0 && model->d->config.baseUrl.trimmed() == baseUrl &&
            model->d->config.model.trimmed() == name)
            model->d->dimensions = dimensions;
    };
    d->running.removeAll(QPointer<Batches>());
    // The first request goes out on a later pass, so nothing can end the job before the
    // caller connects.
    QMetaObject::invokeMethod(
        job,
        [model, job, setup] {
            // The job is the context of this queued call, so deleting the job drops the call; a
            // job that has ended but still exists is caught here.
            if (job->isFinished())
                return;
            // A job with a parent of its own can outlive the model, whose destructor knows only
            // the Batches already created.
            if (!model) {
                job->fail(QStringLiteral("Embedding model was destroyed."));
                return;
            }
            model->d->running.append(new Batches(job, setup, model));
        },
        Qt::QueuedConnection);
    return job;
}

QString OpenAICompatibleEmbeddings::modelName() const
{
    return d->config.model.trimmed();
}

int OpenAICompatibleEmbeddings::dimensions() const
{
    return d->dimensions;
}

} // namespace HalvernQtLib::QtAgent
