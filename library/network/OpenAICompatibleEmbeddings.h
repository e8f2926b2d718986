#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/EmbeddingModel.h>
#include <QtAgent/QtAgentGlobal.h>

#include <memory>

class QNetworkAccessManager;

namespace HalvernQtLib::QtAgent {

/// \brief Embeddings from any service that speaks the OpenAI embeddings protocol: POST
/// {"model", "input": [...]} to \<baseUrl\>/embeddings with a bearer key.
///
/// It reads the profile's baseUrl, apiKey, model, maxRetries and timeoutMs. embed() sends the
/// texts in batches of batchSize(), one request after the other, and puts each answer's items
/// in order by their "index". Embeddings may come as float arrays or as base64 text
/// ("encoding_format": "base64"). The job's usage() is the sum over its requests.
///
/// The transport follows OpenAICompatibleModel's rules: the timeout limits inactivity, not the
/// whole call; maxRetries > 0 retries transient failures (408, 409, 429, 500, 502, 503, 504, a
/// connection error before any byte) after a growing delay or the one the service asks for;
/// redirects are followed only to the same host; every failure is one multi-line report meant
/// for the user, and the API key never appears in it.
///
/// An answer that cannot be right fails the job with a clear text: another number of
/// embeddings than texts, items without a proper "index", embeddings of differing sizes, a
/// size other than the one the service answered with before (dimensions()), or a number that
/// is not finite.
///
/// dimensions() is 0 until the first answer and then the size it had; a new profile with
/// another service or model forgets it. modelName() is the profile's model. Destroying the
/// model fails every job still running with "Embedding model was destroyed.".
///
/// \code
/// ModelConfig profile;
/// profile.baseUrl = QStringLiteral("https://api.openai.com/v1");
/// profile.apiKey = key;
/// profile.model = QStringLiteral("text-embedding-3-small");
/// auto* embeddings = new OpenAICompatibleEmbeddings(profile, this);
/// EmbeddingJob* job = embeddings->embed(texts, this);
/// connect(job, &EmbeddingJob::finished, this, [job] { store(job->vectors()); });
/// connect(job, &EmbeddingJob::failed, this, [this](const QString& report) { show(report); });
/// connect(job, &EmbeddingJob::ended, job, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT OpenAICompatibleEmbeddings : public EmbeddingModel
{
    Q_OBJECT
    Q_DISABLE_COPY(OpenAICompatibleEmbeddings)

public:
    /// The number of texts per request unless set.
    static constexpr int DefaultBatchSize = 64;

    /// A model with the given profile, a child of parent.
    explicit OpenAICompatibleEmbeddings(const ModelConfig& config = {}, QObject* parent = nullptr);
    /// Fails the jobs still running.
    ~OpenAICompatibleEmbeddings() override;

    /// The profile the next embed() uses.
    ModelConfig config() const;
    /// Takes effect from the next embed() on; running jobs keep what they started with.
    void setConfig(const ModelConfig& config);

    /// How many texts go into one request; values below 1 count as 1.
    void setBatchSize(int texts);
    /// The batch size in effect.
    int batchSize() const;

    /// Not owned; null returns to the model's own manager. Applies from the next embed() on.
    void setNetworkAccessManager(QNetworkAccessManager* manager);
    /// The manager the next embed() uses.
    QNetworkAccessManager* networkAccessManager() const;

    /// See EmbeddingModel::embed(). Without a base URL or a model the job fails on the next
    /// pass with "Missing baseUrl or model.".
    EmbeddingJob* embed(const QStringList& texts, QObject* parent = nullptr) override;
    /// The profile's model name.
    QString modelName() const override;
    /// The size of the vectors the service answered with; 0 before its first answer.
    int dimensions() const override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
