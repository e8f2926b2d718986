/*
 * Runs a graph of caller-supplied functions over one JSON state. run() asks resolveNext() for the
 * first node, then loops: call the node, merge its update into the state, resolve the next node
 * from the merged state, record the step. Faults travel as error text, since resolveNext() also
 * answers END() when it fails; its error must be checked before the returned name is used. run()
 * is const and keeps its progress in locals and the result, so only the checkpoint store carries
 * anything over to a later run.
 */
#include "StateGraph.h"

#include <exception>
#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

// The merge is shallow: {"a":{"x":1}} updated with {"a":{"y":2}} becomes {"a":{"y":2}}. An update
// cannot remove a key; a null value is stored as null.
void mergeInto(QJsonObject& state, const QJsonObject& update)
{
    for (auto it = update.constBegin(); it != update.constEnd(); ++it)
        state.insert(it.key(), it.value());
}

QString exceptionText(const std::exception& exception)
{
    return QString::fromUtf8(exception.what());
}

void saveCheckpoint(CheckpointStore* store, const QString& threadId, const QJsonObject& state)
{
    if (store && !threadId.isEmpty())
        store->insert(threadId, state);
}

} // namespace

QString StateGraph::START()
{
    return QStringLiteral("__start__");
}

QString StateGraph::END()
{
    return QStringLiteral("__end__");
}

void StateGraph::addNode(const QString& name, NodeFunction fn)
{
    m_nodes.insert(name, std::move(fn));
}

void StateGraph::addEdge(const QString& from, const QString& to)
{
    m_edges.insert(from, to);
}

void StateGraph::addConditionalEdges(const QString& from, RouterFunction router,
                                     const QMap<QString, QString>& routes)
{
    m_conditionalEdges.insert(from, ConditionalEdge{std::move(router), routes});
}

void StateGraph::addInterruptBefore(const QString& name)
{
    if (!m_interruptBefore.contains(name))
        m_interruptBefore.append(name);
}

int StateGraph::maxSteps() const
{
    return m_maxSteps;
}

void StateGraph::setMaxSteps(int maxSteps)
{
    m_maxSteps = maxSteps;
}

QString StateGraph::resolveNext(const QString& source, const QJsonObject& state, QString* route,
                                QString* error) const
{
    route->clear();
    error->clear();

    // A conditional edge decides alone: when its router fails or returns an unknown key, the plain
    // edge of the same source is not tried.
    const auto conditional = m_conditionalEdges.constFind(source);
    if (conditional != m_conditionalEdges.constEnd()) {
        const ConditionalEdge& edge = conditional.value();
        if (!edge.router) {
            *error = QStringLiteral("Router of node '%1' has no function.").arg(source);
            return END();
        }
        // The router is the caller's code; whatever it throws must not unwind through the run.
        try {
            *route = edge.router(state);
        } catch (const std::exception& exception) {
            *error = QStringLiteral("Router of node '%1' threw an exception: %2")
                         .arg(source, exceptionText(exception));
            return END();
        } catch (...) {
            *error = QStringLiteral("Router of node '%1' threw an exception.").arg(source);
            return END();
        }
        // The key stays in *route even when no target matches, so the trace shows what the router
        // chose.
        const auto target = edge.routes.constFind(*route);
        if (target != edge.routes.constEnd())
            return target.value();
        *error = QStringLiteral("No route '%1' from node '%2'.").arg(*route, source);
        return END();
    }

    const auto edge = m_edges.constFind(source);
    if (edge != m_edges.constEnd())
        return edge.value();

    if (source != END())
        *error = QStringLiteral("No edge from node '%1'.").arg(source);
    return END();
}

GraphRunResult StateGraph::run(const QJsonObject& input, const QString& threadId,
                               CheckpointStore* store) const
{
    GraphRunResult result;
    result.state = input;

    if (store && !threadId.isEmpty()) {
        const auto saved = store->constFind(threadId);
        if (saved != store->constEnd()) {
            result.state = saved.value();
            // Input wins over the saved state: saved {"a":1,"b":2} with input {"b":3} starts as
            // {"a":1,"b":3}.
            mergeInto(result.state, input);
        }
    }

    const QString end = END();
    QString route;
    QString error;
    // The first hop may be conditional too, but its route key appears in no step, because no node
    // has run yet.
    QString current = resolveNext(START(), result.state, &route, &error);
    if (!error.isEmpty()) {
        result.error = error;
        return result;
    }

    // Capped so that a very large step limit does not allocate its whole trace up front; longer
    // runs grow the vector.
    if (m_maxSteps > 0)
        result.steps.reserve(qMin(m_maxSteps, 64));

    for (int step = 0;; ++step) {
        // The limit counts executed nodes, and reaching the end is no step. With a limit of 2, A
        // then B then END succeeds, while a third node gives the error. A limit of 0 or less runs
        // no node.
        if (step >= m_maxSteps || current == end) {
            if (current != end)
                result.error = QStringLiteral("Graph exceeded max steps: %1").arg(m_maxSteps);
            saveCheckpoint(store, threadId, result.state);
            return result;
        }

        // Checked before the node lookup, so an interrupt on an unregistered name stops the run
        // without an error. The saved state holds the updates of the nodes before this one.
        if (m_interruptBefore.contains(current)) {
            result.interrupted = true;
            result.interruptedBefore = current;
            saveCheckpoint(store, threadId, result.state);
            return result;
        }

        const auto node = m_nodes.constFind(current);
        if (node == m_nodes.constEnd()) {
            result.error = QStringLiteral("Missing graph node: %1").arg(current);
            return result;
        }
        if (!node.value()) {
            result.error = QStringLiteral("Graph node '%1' has no function.").arg(current);
            return result;
        }

        GraphStep record;
        record.node = current;
        // Shares the state's data; the merge below detaches the state, not this copy.
        record.before = result.state;
        // The node is the caller's code; a throw ends the run like any other fault, before
        // anything of this step reaches the state or the trace.
        try {
            record.update = node.value()(result.state);
        } catch (const std::exception& exception) {
            // The two-argument arg() fills both places in one pass, so a %1 inside the exception
            // text is left alone.
            result.error = QStringLiteral("Graph node '%1' threw an exception: %2")
                               .arg(current, exceptionText(exception));
            return result;
        } catch (...) {
            result.error = QStringLiteral("Graph node '%1' threw an exception.").arg(current);
            return result;
        }
        mergeInto(result.state, record.update);

        // The router sees this node's update already merged. The step is appended before the error
        // check, so a node that ran stays in the trace even when no next node is found.
        const QString next = resolveNext(current, result.state, &record.route, &error);
        record.after = result.state;
        result.steps.append(std::move(record));
        if (!error.isEmpty()) {
            result.error = error;
            return result;
        }
        current = next;
    }
}

} // namespace HalvernQtLib::QtAgent
