#pragma once

#include <QtAgent/StateGraph.h>

#include <QObject>
#include <QString>

#include <memory>

namespace HalvernQtLib::QtAgent {

// A graph run on the caller's event loop, made by StateGraph::start() or startResume(). It
// runs one node per event-loop pass; an asynchronous node's job keeps the run waiting without
// blocking anything. Nothing is emitted before the caller could connect. Every executed step
// is reported by stepFinished, text pieces of a streaming node by nodeDelta, and the outcome
// (also an error or an interrupt, as the synchronous run reports them) by finished, unless
// cancel() came first; then ended() follows exactly once. The consumer owns the run:
// connecting ended to deleteLater is enough.
class QTAGENT_CORE_EXPORT GraphRun : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(GraphRun)

public:
    ~GraphRun() override;

    // The result as far as the run has got.
    GraphRunResult result() const;
    // The node running now; empty when none is.
    QString runningNode() const;
    // True once finished or canceled.
    bool isFinished() const;
    bool isCanceled() const;

signals:
    void stepFinished(const HalvernQtLib::QtAgent::GraphStep& step);
    void nodeDelta(const QString& node, const QString& delta);
    // An asynchronous node's job failed with error, the job's own text; finished follows with
    // the run's error naming the node.
    void nodeFailed(const QString& node, const QString& error);
    void finished(const HalvernQtLib::QtAgent::GraphRunResult& result);
    // The running node's job is canceled with the run, so a model reply stops too; the
    // checkpoints of the steps before stay saved.
    void canceled();
    void ended();

public slots:
    void cancel();

private:
    friend class StateGraph;
    GraphRun(std::unique_ptr<GraphExecution> execution, QObject* parent);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
