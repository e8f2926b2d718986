#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/StateGraph.h>

#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief A graph run on the caller's event loop, made by StateGraph::start() or
/// StateGraph::startResume().
///
/// It runs one node per event-loop pass; an asynchronous node's job keeps the run waiting
/// without blocking anything. Nothing is emitted before the caller could connect. Every
/// executed step is reported by stepFinished, text pieces of a streaming node by nodeDelta, and
/// the outcome (also an error or an interrupt, as the synchronous run reports them) by
/// finished, unless cancel() came first; then ended() follows exactly once. The consumer owns
/// the run: connecting ended to deleteLater is enough.
///
/// A run whose result carries an error has failed: hasFailed() is true and errorString() is
/// GraphRunResult::error. An interrupted run has not failed.
///
/// \code
/// StateGraph graph;
/// graph.addModelNode(QStringLiteral("answer"), model, [](const QJsonObject& state) {
///     QVector<ChatMessage> messages;
///     addUserMessage(messages, state.value(QLatin1String("question")).toString());
///     return messages;
/// }, QStringLiteral("answer"));
/// graph.addEdge(StateGraph::START(), QStringLiteral("answer"));
/// graph.addEdge(QStringLiteral("answer"), StateGraph::END());
///
/// GraphRun* run = graph.start(QJsonObject{{QStringLiteral("question"), question}},
///                             QString(), nullptr, this);
/// connect(run, &GraphRun::nodeDelta, this, [this](const QString&, const QString& piece) {
///     m_answer->insertPlainText(piece);
/// });
/// connect(run, &GraphRun::finished, this, [this](const GraphRunResult& result) {
///     m_status->setText(result.error.isEmpty() ? tr("Done.") : result.error);
/// });
/// connect(run, &GraphRun::ended, run, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT GraphRun : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(GraphRun)

public:
    /// Cancels the running node's job, if any, and lets it go on the next event-loop pass.
    ~GraphRun() override;

    /// The result as far as the run has got.
    GraphRunResult result() const;
    /// The node running now; empty when none is.
    QString runningNode() const;

signals:
    /// A node has run and its update is merged; step tells which and how.
    void stepFinished(const HalvernQtLib::QtAgent::GraphStep& step);
    /// A text piece of a streaming node (a model node's answer, say).
    void nodeDelta(const QString& node, const QString& delta);
    /// An asynchronous node's job failed with error, the job's own text; finished follows with
    /// the run's error naming the node.
    void nodeFailed(const QString& node, const QString& error);
    /// The run is over: it reached the end, stopped at an interrupt or failed, as result says.
    /// ended() follows.
    void finished(const HalvernQtLib::QtAgent::GraphRunResult& result);

protected:
    /// The running node's job is canceled with the run, so a model reply stops too; the
    /// checkpoints of the steps before stay saved.
    void doCancel() override;

private:
    friend class StateGraph;
    GraphRun(std::unique_ptr<GraphExecution> execution, QObject* parent);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
