#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/TextSplitter.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

class Bm25Index;
class DocumentReader;
class EmbeddingModel;
class IndexJob;
class VectorStore;

/// \brief Keeps a VectorStore (and a Bm25Index) in step with a folder of documents: new and
/// changed files are read, split, embedded and stored, unchanged ones skipped, vanished ones
/// removed.
///
/// indexFolder() walks the folder and its subfolders (hidden entries aside), takes the files
/// matching the name filters (all files without filters) and compares each file's content hash
/// with the "hash" metadata of its stored chunks, so a second run, after a restart too, does
/// only what changed. A changed file is replaced with VectorStore::replaceSource(), in one step,
/// so a store never holds half a file. Stored files under the folder that are no longer indexed
/// there (deleted, excluded by the filters, now skipped) are removed. Sources are absolute,
/// clean paths; ids are "<path>#<n>".
///
/// Plain text is read as UTF-8 (with or without a byte-order mark) or as UTF-16 with one,
/// whatever the suffix; added DocumentReader objects read other kinds, such as QtAgent::Pdf's
/// PdfDocumentReader. Without a PDF reader, PDFs are skipped with a reason. Binary files, files
/// over 20 MB, unreadable files, symbolic link loops and broken links are skipped too, each
/// listed with its reason in IndexJob::skipped().
///
/// Walking, reading, hashing and splitting run on a worker thread of QThreadPool's global pool;
/// only embedding and storing run in the indexer's thread, in steps of a few milliseconds (one
/// file's store write per event-loop pass), so a window stays responsive while it indexes.
/// The store must have been created in the indexer's thread.
///
/// The embedding model must be the one the store was built with: a store holding chunks of
/// another model (or size) refuses the job with a clear error, and VectorStore::clear() starts
/// over. Changing the splitter's settings leaves unchanged files as they were split; clear the
/// store to split everything anew.
///
/// Ownership is as for DocumentRetriever: the model is watched, the store and the index are not
/// owned and must outlive the indexer and its jobs. Given both, the index is rebuilt from the
/// store's chunks when the store holds some. One job runs at a time per indexer.
///
/// \code
/// auto* indexer = new DocumentIndexer(this);
/// indexer->setEmbeddings(embeddings);
/// indexer->setVectorStore(&store);
/// indexer->setLexicalIndex(&lexical);
/// IndexJob* job = indexer->indexFolder(folder, {QStringLiteral("*.md"), QStringLiteral("*.txt")});
/// connect(job, &IndexJob::progress, bar, [bar](int done, int total, int) {
///     bar->setRange(0, total);
///     bar->setValue(done);
/// });
/// connect(job, &IndexJob::failed, this, &Window::showError);
/// connect(job, &IndexJob::ended, job, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT DocumentIndexer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DocumentIndexer)

public:
    /// An indexer with nothing to index into yet.
    explicit DocumentIndexer(QObject* parent = nullptr);
    /// Jobs it owns (made without a parent) go with it, stopped.
    ~DocumentIndexer() override;

    /// The model chunks are embedded with. Not owned.
    void setEmbeddings(EmbeddingModel* embeddings);
    /// The embedding model; null when none is set or it was destroyed.
    EmbeddingModel* embeddings() const;

    /// The store the chunks go to. Not owned; see the class for its lifetime. Rebuilds the
    /// lexical index from it when both are set and it holds chunks.
    void setVectorStore(VectorStore* store);
    /// The vector store; null when none is set.
    VectorStore* vectorStore() const;

    /// The index kept in step with the store, optional. Not owned. Rebuilt from the store's
    /// chunks when both are set and the store holds chunks.
    void setLexicalIndex(Bm25Index* index);
    /// The lexical index; null when none is set.
    Bm25Index* lexicalIndex() const;

    /// How files are cut into chunks; applies from the next job on.
    void setTextSplitter(const TextSplitter& splitter);
    /// The splitter the next job uses.
    TextSplitter textSplitter() const;

    /// Adds a reader for the files with its suffixes, replacing an earlier reader of the same
    /// suffix. Shared with the jobs' worker threads, so it lives as long as any of them needs it.
    void addReader(std::shared_ptr<const DocumentReader> reader);

    /// Starts indexing the folder and returns its job at once; the job is a child of parent, or
    /// of the indexer when parent is null. nameFilters are wildcards matched against file names
    /// without regard to case ("*.md"); empty takes every file. The job fails on a later pass
    /// without an embedding model or a store, when the store holds chunks of another model,
    /// when the folder does not exist, or while another job of this indexer runs.
    IndexJob* indexFolder(const QString& path, const QStringList& nameFilters = QStringList(),
                          QObject* parent = nullptr);

private:
    void rebuildLexicalIndex();

    QPointer<EmbeddingModel> m_embeddings;
    VectorStore* m_store = nullptr;
    Bm25Index* m_lexical = nullptr;
    TextSplitter m_splitter;
    QVector<std::shared_ptr<const DocumentReader>> m_readers;
    QPointer<IndexJob> m_running;
};

} // namespace HalvernQtLib::QtAgent
