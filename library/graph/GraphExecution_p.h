#pragma once

// Private to QtAgent::Core: one run of a StateGraph, advanced step by step, shared by the
// synchronous runs and GraphRun.

#include "CheckpointSaver.h"
#include "StateGraph.h"

#include <QJsonObject>
#include <QString>

#include <exception>

namespace HalvernQtLib::QtAgent {

inline QString exceptionText(const std::exception& exception)
{
    return QString::fromUtf8(exception.what());
}

class GraphExecution
{
public:
    explicit GraphExecution(const StateGraph& graph);

    // Starting points; each may end the run at once with an error.
    void beginRun(const QJsonObject& input, const QString& threadId, CheckpointStore* store);
    void beginRun(const QJsonObject& input, const QString& threadId, CheckpointSaver* saver);
    void beginResume(const QString& threadId, CheckpointSaver* saver, const QJsonObject& update,
                     const QString& checkpointId);
    // Ends the run before it starts when a node needs an event loop.
    void refuseAsyncNodes();

    enum class Action
    {
        Done,
        CallNode,
        StartNode,
    };
    // Decides about the current node: Done when the run has ended (saving where that
    // outcome saves), otherwise which kind of node to call.
    Action advance();
    QString currentNode() const { return m_current; }

    // Run the current node; false when it failed, which ends the run.
    bool callNode(QJsonObject* update);
    GraphNodeJob* startNode();
    // Merges the node's update, resolves the next node, records and saves the step. False
    // when that ended the run.
    bool completeStep(const QJsonObject& update);
    void failNode(const QString& error);

    bool isDone() const { return m_done; }
    const GraphRunResult& result() const { return m_result; }
    GraphRunResult takeResult() { return std::move(m_result); }

private:
    bool loadLatest(const QString& threadId, CheckpointSaver* saver, Checkpoint* checkpoint);
    void resolveFirst();
    void end(const QString& error = QString());
    bool saveCheckpoint(const QString& nextNode);
    void saveAtEnd();

    StateGraph m_graph;
    GraphRunResult m_result;
    QString m_current;
    // The function of the current node, found by advance(); the map holds it for the run.
    const NodeFunction* m_node = nullptr;
    const AsyncNodeFunction* m_asyncNode = nullptr;
    int m_step = 0;
    bool m_done = false;
    bool m_skipInterrupt = false;
    QString m_threadId;
    CheckpointStore* m_store = nullptr;
    CheckpointSaver* m_saver = nullptr;
    QString m_parentId;
    bool m_savedState = false;
};

} // namespace HalvernQtLib::QtAgent
