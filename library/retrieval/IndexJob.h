#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

class DocumentIndexer;
namespace Indexing {
struct Setup;
} // namespace Indexing

/// \brief One run of DocumentIndexer::indexFolder(): the folder's files read, split, embedded
/// and stored, with progress on the way.
///
/// It follows the contract of every AgentJob: progress() and fileSkipped() while it runs, then
/// exactly one of finished() or failed() (none after cancel()), then ended(). The consumer owns
/// it. Canceling stops the reading at once; what was stored until then stays stored, every file
/// whole, and the next run goes on from there.
class QTAGENT_CORE_EXPORT IndexJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(IndexJob)

public:
    /// Deleting a running job stops it like cancel(), without any signal.
    ~IndexJob() override;

    /// The folder indexed, absolute and clean.
    QString folder() const;
    /// Every file left out so far with the reason, in the order met: binary files, files over
    /// 20 MB, unreadable files, symbolic link loops, broken links, files without text, PDFs
    /// without a PDF reader. A skipped file that was indexed before is removed from the index.
    QVector<QPair<QString, QString>> skipped() const;
    /// The files handled so far: stored, found unchanged or skipped.
    int filesDone() const;
    /// The files found in the folder, skipped ones included; 0 until the folder has been walked.
    int filesTotal() const;
    /// The chunks this job has stored so far (unchanged files add none).
    int chunksStored() const;
    /// The sources removed from the index because they are no longer indexed in the folder.
    QStringList removedSources() const;

signals:
    /// filesDone of filesTotal files are handled, and chunks chunks stored so far by this job.
    void progress(int filesDone, int filesTotal, int chunks);
    /// A file was left out for the reason given (as listed by skipped()).
    void fileSkipped(const QString& path, const QString& reason);
    /// The folder is indexed: every file stored, unchanged or skipped, vanished ones removed.
    /// ended() follows.
    void finished();
    /// The run stopped for the reason given; the files stored until then stay. ended() follows.
    void failed(const QString& error);

protected:
    /// Stops the worker and the embedding in flight.
    void doCancel() override;

private:
    friend class DocumentIndexer;
    explicit IndexJob(QObject* parent);
    void start(const Indexing::Setup& setup);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
