/*
 * Holds the settings for indexing and turns a request into a job: indexFolder checks the settings
 * against the store, then hands the job its own setup and leaves the work to it. A refusal travels
 * through the returned job too, so callers learn of failures in one way. The lexical index is
 * refilled from a store with chunks whenever either of the two is set.
 */
#include "DocumentIndexer.h"

#include "Bm25Index.h"
#include "DocumentReader.h"
#include "EmbeddingModel.h"
#include "IndexJob.h"
#include "VectorStore.h"
#include "retrieval/IndexWorker_p.h"

#include <QDir>
#include <QFileInfo>

namespace HalvernQtLib::QtAgent {

DocumentIndexer::DocumentIndexer(QObject* parent)
    : QObject(parent)
{}

DocumentIndexer::~DocumentIndexer() = default;

void DocumentIndexer::setEmbeddings(EmbeddingModel* embeddings)
{
    m_embeddings = embeddings;
}

EmbeddingModel* DocumentIndexer::embeddings() const
{
    return m_embeddings;
}

void DocumentIndexer::setVectorStore(VectorStore* store)
{
    m_store = store;
    rebuildLexicalIndex();
}

VectorStore* DocumentIndexer::vectorStore() const
{
    return m_store;
}

void DocumentIndexer::setLexicalIndex(Bm25Index* index)
{
    m_lexical = index;
    rebuildLexicalIndex();
}

Bm25Index* DocumentIndexer::lexicalIndex() const
{
    return m_lexical;
}

void DocumentIndexer::setTextSplitter(const TextSplitter& splitter)
{
    m_splitter = splitter;
}

TextSplitter DocumentIndexer::textSplitter() const
{
    return m_splitter;
}

void DocumentIndexer::addReader(std::shared_ptr<const DocumentReader> reader)
{
    if (!reader)
        return;
    const QStringList suffixes = reader->suffixes();
    // A later reader takes its suffixes over from an earlier one.
    for (auto& earlier : m_readers) {
        // A reader stays while it has a suffix left: one for md and txt survives a new txt reader,
        // one for txt alone does not. Its slot is only emptied here, so the list keeps its length
        // during the loop.
        QStringList kept = earlier->suffixes();
        for (const QString& suffix : suffixes)
            kept.removeAll(suffix);
        if (kept.isEmpty())
            earlier.reset();
    }
    m_readers.removeAll(nullptr);
    m_readers.append(std::move(reader));
}

void DocumentIndexer::rebuildLexicalIndex()
{
    if (!m_store || !m_lexical || m_store->size() == 0)
        return;
    // Calling add alone would replace chunks with the same id but keep those the store does not
    // hold.
    m_lexical->clear();
    m_lexical->add(m_store->chunks());
}

IndexJob* DocumentIndexer::indexFolder(const QString& path, const QStringList& nameFilters,
                                       QObject* parent)
{
    auto* job = new IndexJob(parent ? parent : this);
    const auto refuse = [job](const QString& error) {
        job->failJobLater(error, [job, error] { emit job->failed(error); });
        return job;
    };
    // A refused job never becomes m_running, and the pointer turns null when its job is destroyed,
    // so neither blocks the next call.
    if (m_running && !m_running->isFinished())
        return refuse(QStringLiteral("The indexer is already indexing a folder; cancel that job "
                                     "or wait for its end."));
    EmbeddingModel* model = m_embeddings;
    if (!model)
        return refuse(QStringLiteral("The indexer has no embedding model."));
    if (!m_store)
        return refuse(QStringLiteral("The indexer has no vector store."));
    if (path.trimmed().isEmpty())
        return refuse(QStringLiteral("No folder was given to index."));

    const QString name = model->modelName();
    const int dimensions = model->dimensions();
    // An empty store takes any model. Sizes are compared only when both are above zero: a model of
    // 768 against a store of 1536 is refused, while one that still reports 0 passes on its name.
    if (m_store->size() > 0 &&
        (m_store->embeddingModel() != name ||
         (dimensions > 0 && m_store->dimensions() > 0 && dimensions != m_store->dimensions())))
        return refuse(QStringLiteral("The index was built with the embedding model \"%1\" (%2 "
                                     "dimensions), not with \"%3\" (%4); clear the index to "
                                     "build it again with the new model.")
                          .arg(m_store->embeddingModel(), QString::number(m_store->dimensions()),
                               name,
                               dimensions > 0 ? QStringLiteral("%1 dimensions").arg(dimensions)
                                              : QStringLiteral("dimensions not known yet")));
    QString error;
    // Comes after the comparison above, which needs the name the store was built with.
    if (!m_store->setEmbeddingModel(name, dimensions, &error))
        return refuse(error);

    // The job gets its own copy of the splitter and the reader list, so changing them while it
    // runs affects only later jobs.
    Indexing::Setup setup;
    setup.embeddings = model;
    setup.store = m_store;
    setup.lexical = m_lexical;
    setup.task.folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    setup.task.nameFilters = nameFilters;
    setup.task.splitter = m_splitter;
    setup.task.known = m_store->chunks();
    for (const auto& reader : qAsConst(m_readers))
        setup.task.readers.append(reader);
    job->start(setup);
    m_running = job;
    return job;
}

} // namespace HalvernQtLib::QtAgent
