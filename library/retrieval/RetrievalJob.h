#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/Document.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief The asynchronous answer of DocumentRetriever::retrieve(): the chunks that best match
/// a question.
///
/// It follows the contract of every AgentJob: exactly one of finished() or failed() (none
/// after cancel()), then ended(). The consumer owns it. The producer side (finish(), fail(),
/// ...) is for retrievers.
class QTAGENT_CORE_EXPORT RetrievalJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(RetrievalJob)

public:
    /// A running job; retrievers create it and hand it out.
    explicit RetrievalJob(QObject* parent = nullptr);
    /// Deleting a running job drops it; the retriever stops the work behind it.
    ~RetrievalJob() override;

    /// The question asked.
    QString question() const;
    /// Producer side: sets the question asked.
    void setQuestion(const QString& question);

    /// The chunks found, best first; empty until finished(). See DocumentRetriever for what
    /// the scores mean.
    QVector<ScoredChunk> results() const;

    /// Producer side: ends the job with its results; emits finished(), then ended().
    void finish(const QVector<ScoredChunk>& results);
    /// Producer side: ends the job as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: finish() on the next event-loop pass. Dropped when the job is deleted or
    /// has ended by then.
    void finishLater(const QVector<ScoredChunk>& results);
    /// Producer side: fail() on the next event-loop pass, dropped like finishLater().
    void failLater(const QString& error);

signals:
    /// The search is done; results() returns what it found, possibly nothing. ended() follows.
    void finished();
    /// The search could not be made, for the reason given; ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
