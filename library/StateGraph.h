#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

namespace HalvernQtLib::QtAgent {

// A node reads the state and returns the keys it changes; each returned top-level key replaces
// the state's value whole.
using NodeFunction = std::function<QJsonObject(const QJsonObject&)>;
// Returns the route key that picks the next node from the edge's route table.
using RouterFunction = std::function<QString(const QJsonObject&)>;

struct QTAGENT_CORE_EXPORT ConditionalEdge
{
    RouterFunction router;
    // Route key to target node; a target may be StateGraph::END().
    QMap<QString, QString> routes;
};

// One executed node. route is the key its router returned, also a key without a route; empty
// when a plain edge or no edge was followed.
struct QTAGENT_CORE_EXPORT GraphStep
{
    QString node;
    QString route;
    QJsonObject before;
    QJsonObject update;
    QJsonObject after;
};

// state always holds the state as far as the run got; an empty error means no error.
struct QTAGENT_CORE_EXPORT GraphRunResult
{
    QJsonObject state;
    QVector<GraphStep> steps;
    bool interrupted = false;
    QString interruptedBefore;
    QString error;
};

// Saved states by thread id, owned by the caller; at most one state per thread.
using CheckpointStore = QMap<QString, QJsonObject>;

// A synchronous workflow of named nodes over one JSON state. Building validates nothing: an
// edge may name a node that never exists, and the fault shows only when a run reaches it.
class QTAGENT_CORE_EXPORT StateGraph
{
public:
    // "__start__": the entry, never a node. "__end__": reaching it ends the run.
    static QString START();
    static QString END();

    // Each of these replaces what was registered before under the same name or source.
    void addNode(const QString& name, NodeFunction fn);
    void addEdge(const QString& from, const QString& to);
    // Takes precedence over a plain edge from the same source.
    void addConditionalEdges(const QString& from, RouterFunction router,
                             const QMap<QString, QString>& routes);
    // The run stops before this node without running it; the list is consulted on every run.
    void addInterruptBefore(const QString& name);

    // The most nodes one run may execute; 32 by default.
    int maxSteps() const;
    void setMaxSteps(int maxSteps);

    // With a store and a non-empty thread id the run starts from the state saved for that
    // thread, overlaid by the input, and saves its final state when it reaches the end, stops
    // at an interrupt or hits the step limit. Every other failure leaves the store untouched.
    // Every run starts again at START(); only the state carries over.
    GraphRunResult run(const QJsonObject& input, const QString& threadId = QString(),
                       CheckpointStore* store = nullptr) const;

private:
    QString resolveNext(const QString& source, const QJsonObject& state, QString* route,
                        QString* error) const;

    QMap<QString, NodeFunction> m_nodes;
    QMap<QString, QString> m_edges;
    QMap<QString, ConditionalEdge> m_conditionalEdges;
    QStringList m_interruptBefore;
    int m_maxSteps = 32;
};

} // namespace HalvernQtLib::QtAgent
