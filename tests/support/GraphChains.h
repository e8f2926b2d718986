#pragma once

#include <QtAgent/StateGraph.h>

#include <QString>
#include <QStringList>

#include <functional>

namespace QtAgentTestSupport {

// Makes the node function of the node called name.
using NodeMaker = std::function<HalvernQtLib::QtAgent::NodeFunction(const QString& name)>;

// A node that appends its name to the state's "ran" array.
HalvernQtLib::QtAgent::NodeFunction appendRan(const QString& name);

// START -> names... -> END, one plain edge after the other, each node made by makeNode.
//
//     StateGraph graph = chainGraph({QStringLiteral("draft"), QStringLiteral("review")});
//     graph.addInterruptBefore(QStringLiteral("review"));
HalvernQtLib::QtAgent::StateGraph chainGraph(const QStringList& names,
                                             const NodeMaker& makeNode = appendRan);

// "n00", "n01", ... count names that sort in their order.
QStringList chainNames(int count);

// The nodes of the result's steps, in the order they ran.
QStringList stepNodes(const HalvernQtLib::QtAgent::GraphRunResult& result);

} // namespace QtAgentTestSupport
