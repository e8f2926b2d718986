// The 32-node chain the graph benchmarks share: node i sets one key, "node_ii", to i.
#pragma once

#include <QtAgent/StateGraph.h>

#include <QJsonObject>
#include <QVector>

namespace BenchChain {

constexpr int NodeCount = 32;

inline QString nodeName(int index)
{
    return QStringLiteral("node_%1").arg(index, 2, 10, QLatin1Char('0'));
}

inline QVector<HalvernQtLib::QtAgent::NodeFunction> nodeFunctions()
{
    QVector<HalvernQtLib::QtAgent::NodeFunction> functions;
    for (int i = 0; i < NodeCount; ++i) {
        const QString key = nodeName(i);
        functions.append([key, i](const QJsonObject&) {
            QJsonObject update;
            update.insert(key, i);
            return update;
        });
    }
    return functions;
}

inline HalvernQtLib::QtAgent::StateGraph
chainGraph(const QVector<HalvernQtLib::QtAgent::NodeFunction>& functions)
{
    using HalvernQtLib::QtAgent::StateGraph;
    StateGraph graph;
    QString previous = StateGraph::START();
    for (int i = 0; i < functions.size(); ++i) {
        graph.addNode(nodeName(i), functions.at(i));
        graph.addEdge(previous, nodeName(i));
        previous = nodeName(i);
    }
    graph.addEdge(previous, StateGraph::END());
    return graph;
}

// Half numbers, half strings, so the state is not all of one kind.
inline QJsonObject inputState(int keys)
{
    QJsonObject state;
    for (int i = 0; i < keys; ++i) {
        const QString key = QStringLiteral("key_%1").arg(i, 4, 10, QLatin1Char('0'));
        if (i % 2)
            state.insert(key, i);
        else
            state.insert(key, QStringLiteral("value %1").arg(i));
    }
    return state;
}

} // namespace BenchChain
