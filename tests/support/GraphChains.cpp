/*
 * Builds straight-line state graphs for tests, where each node is added and then linked from the
 * one before it, and reads back the node names of a run.
 */
#include "GraphChains.h"

#include <QJsonArray>

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

NodeFunction appendRan(const QString& name)
{
    return [name](const QJsonObject& state) {
        QJsonArray ran = state.value(QLatin1String("ran")).toArray();
        ran.append(name);
        return QJsonObject{{QLatin1String("ran"), ran}};
    };
}

StateGraph chainGraph(const QStringList& names, const NodeMaker& makeNode)
{
    StateGraph graph;
    QString previous = StateGraph::START();
    for (const QString& name : names) {
        graph.addNode(name, makeNode(name));
        graph.addEdge(previous, name);
        // An empty list of names skips the loop and leaves a single edge from START to END.
        previous = name;
    }
    graph.addEdge(previous, StateGraph::END());
    return graph;
}

QStringList chainNames(int count)
{
    QStringList names;
    // Two digits keep text order equal to number order (n02 before n10) up to a count of 100; n100
    // would sort before n11.
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0')));
    return names;
}

QStringList stepNodes(const GraphRunResult& result)
{
    QStringList nodes;
    for (const GraphStep& step : result.steps)
        nodes.append(step.node);
    return nodes;
}

} // namespace QtAgentTestSupport
