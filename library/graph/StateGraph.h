#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstddef>
#include <functional>

class QObject;

namespace HalvernQtLib::QtAgent {

class ChatModel;
class CheckpointSaver;
class GraphExecution;
class GraphNodeJob;
class GraphRun;

/// A node reads the state and returns the keys it changes; each returned top-level key replaces
/// the state's value whole.
using NodeFunction = std::function<QJsonObject(const QJsonObject&)>;
/// Returns the route key that picks the next node from the edge's route table.
using RouterFunction = std::function<QString(const QJsonObject&)>;
/// Starts the node's work and returns it running; the run takes ownership of the job and
/// merges the update it finishes with. Such a node runs only under StateGraph::start().
using AsyncNodeFunction = std::function<GraphNodeJob*(const QJsonObject&)>;
/// Builds the conversation a model node sends from the state.
using MessagesFunction = std::function<QVector<ChatMessage>(const QJsonObject&)>;

/// The edges out of one node that a router chooses between.
struct QTAGENT_CORE_EXPORT ConditionalEdge
{
    /// Picks the route key from the state after the node ran.
    RouterFunction router;
    /// Route key to target node; a target may be StateGraph::END().
    QMap<QString, QString> routes;
};

/// One executed node. route is the key its router returned, also a key without a route; empty
/// when a plain edge or no edge was followed.
struct QTAGENT_CORE_EXPORT GraphStep
{
    /// The node that ran.
    QString node;
    /// The route key its router returned; empty after a plain edge or none.
    QString route;
    /// The state the node read.
    QJsonObject before;
    /// The keys the node returned.
    QJsonObject update;
    /// The state with the update merged.
    QJsonObject after;
};

/// state always holds the state as far as the run got; an empty error means no error.
struct QTAGENT_CORE_EXPORT GraphRunResult
{
    /// The state as far as the run got.
    QJsonObject state;
    /// Every node the run executed, in order.
    QVector<GraphStep> steps;
    /// The run stopped at an interrupt, before interruptedBefore.
    bool interrupted = false;
    /// The node the run stopped before; empty unless interrupted.
    QString interruptedBefore;
    /// Why the run failed; empty when it did not.
    QString error;
    /// The last checkpoint this run saved through a CheckpointSaver; empty when it saved none.
    QString checkpointId;
};

/// Saved states by thread id, owned by the caller; at most one state per thread.
using CheckpointStore = QMap<QString, QJsonObject>;

/// A synchronous workflow of named nodes over one JSON state. Building validates nothing: an
/// edge may name a node that never exists, and the fault shows only when a run reaches it.
///
/// run() and resume() work through the graph before they return; start() and startResume()
/// do the same on the event loop and hand out a GraphRun, which also runs asynchronous and
/// model nodes:
/// \code
/// StateGraph graph;
/// graph.addNode(QStringLiteral("draft"), [](const QJsonObject& state) {
///     const QString text = state[QStringLiteral("text")].toString();
///     return QJsonObject{{QStringLiteral("prompt"), QStringLiteral("Summarise: ") + text}};
/// });
/// graph.addModelNode(QStringLiteral("answer"), model, [](const QJsonObject& state) {
///     QVector<ChatMessage> messages;
///     addUserMessage(messages, state[QStringLiteral("prompt")].toString());
///     return messages;
/// }, QStringLiteral("summary"));
/// graph.addEdge(StateGraph::START(), QStringLiteral("draft"));
/// graph.addEdge(QStringLiteral("draft"), QStringLiteral("answer"));
/// graph.addEdge(QStringLiteral("answer"), StateGraph::END());
///
/// GraphRun* run = graph.start({{QStringLiteral("text"), text}}, QStringLiteral("ticket-42"),
///                             &saver, this);   // the saver outlives the run
/// connect(run, &GraphRun::nodeDelta, this, &Window::showPiece);
/// connect(run, &GraphRun::finished, this, [this](const GraphRunResult& result) {
///     if (result.error.isEmpty())
///         showSummary(result.state[QStringLiteral("summary")].toString());
/// });
/// connect(run, &GraphRun::ended, run, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT StateGraph
{
public:
    /// "__start__": the entry, never a node.
    static QString START();
    /// "__end__": reaching it ends the run.
    static QString END();

    /// Adds the node name that runs fn. Each of the add functions replaces what was registered
    /// before under the same name or source; a node name holds one node, synchronous or not.
    void addNode(const QString& name, NodeFunction fn);
    /// Adds the node name whose work is the job fn starts; only start() and startResume() run it.
    void addAsyncNode(const QString& name, AsyncNodeFunction fn);
    /// Adds an asynchronous node that asks the model with the messages built from the state (no
    /// tools), streams the answer's pieces as GraphRun::nodeDelta and writes the final text
    /// under outputKey. The model is not owned; one destroyed by then fails the node.
    void addModelNode(const QString& name, ChatModel* model, MessagesFunction messagesFromState,
                      const QString& outputKey);
    /// After from, the run goes on with to (a node or END()).
    void addEdge(const QString& from, const QString& to);
    /// After from, router picks the next node from routes. Takes precedence over a plain edge
    /// from the same source.
    void addConditionalEdges(const QString& from, RouterFunction router,
                             const QMap<QString, QString>& routes);
    /// The run stops before this node without running it; the list is consulted on every run.
    void addInterruptBefore(const QString& name);

    /// The most nodes one run may execute; 32 by default.
    int maxSteps() const;
    /// Sets the most nodes one run may execute.
    void setMaxSteps(int maxSteps);

    /// Runs the graph from START() on input until END(), an interrupt, an error or the step
    /// limit, and returns what happened.
    ///
    /// With a store and a non-empty thread id the run starts from the state saved for that
    /// thread, overlaid by the input, and saves its final state when it reaches the end, stops
    /// at an interrupt or hits the step limit. Every other failure leaves the store untouched.
    /// Every run starts again at START(); only the state carries over.
    ///
    /// The synchronous runs fail at once with "Graph node '%1' is asynchronous; use start()."
    /// when the graph has an asynchronous node.
    GraphRunResult run(const QJsonObject& input, const QString& threadId = QString(),
                       CheckpointStore* store = nullptr) const;
    /// Keeps run(input, threadId, nullptr) meaning the store form.
    GraphRunResult run(const QJsonObject& input, const QString& threadId, std::nullptr_t) const;
    /// With a saver and a non-empty thread id the run starts from the state of the thread's
    /// latest checkpoint, overlaid by the input, at START(). It saves a checkpoint after every
    /// executed step, whose nextNode is the node the run goes on with (the interrupted one at
    /// an interrupt, the one that would have run at the step limit, empty at the end); a run
    /// that stops before its first step saves its state once. The errors that leave a store
    /// untouched save nothing for their step, and a failed save ends the run with its error.
    GraphRunResult run(const QJsonObject& input, const QString& threadId,
                       CheckpointSaver* saver) const;
    /// Continues a thread where its latest checkpoint, or the given one, left off: at its
    /// nextNode with its state, overlaid by update. That first node runs even when it is in the
    /// interrupt list, so an approved node runs exactly once; later ones interrupt as usual.
    /// Resuming an older checkpoint forks: the new checkpoints descend from it, and the
    /// thread's history keeps both branches. Without a checkpoint to continue (none at all, or
    /// one that reached the end) the result says "Nothing to resume for thread '%1'.".
    GraphRunResult resume(const QString& threadId, CheckpointSaver* saver,
                          const QJsonObject& update = QJsonObject(),
                          const QString& checkpointId = QString()) const;

    /// The saver form of run() on the caller's event loop, one node per pass, without threads.
    /// It takes a copy of the graph and returns at once; the run is a child of parent. The saver
    /// is not owned and must outlive the run.
    GraphRun* start(const QJsonObject& input, const QString& threadId = QString(),
                    CheckpointSaver* saver = nullptr, QObject* parent = nullptr) const;
    /// resume() on the caller's event loop, as start() does for run().
    GraphRun* startResume(const QString& threadId, CheckpointSaver* saver,
                          const QJsonObject& update = QJsonObject(),
                          const QString& checkpointId = QString(), QObject* parent = nullptr) const;

private:
    friend class GraphExecution;

    QString resolveNext(const QString& source, const QJsonObject& state, QString* route,
                        QString* error) const;

    QMap<QString, NodeFunction> m_nodes;
    QMap<QString, AsyncNodeFunction> m_asyncNodes;
    QMap<QString, QString> m_edges;
    QMap<QString, ConditionalEdge> m_conditionalEdges;
    QStringList m_interruptBefore;
    int m_maxSteps = 32;
};

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::GraphStep)
Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::GraphRunResult)
