/*
 * Builds a demo page whose run handler answers the typed text with a small state graph made anew
 * for each run. Control goes from "agent", which picks a glossary term, to "tools", which looks
 * that term up through the registry, and then to "final", which words the answer. The nodes share
 * nothing but the JSON state: each reads keys that an earlier one returned, so "term", "needsTool"
 * and "toolOutput" must be spelled alike on both sides. The state left at the end is shown as
 * indented JSON.
 */
#include "AgentWorkflowPage.h"

#include "Glossary.h"

#include <QtAgent/StateGraph.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPointer>

using namespace HalvernQtLib::QtAgent;

QWidget* createAgentWorkflowPage(RegistryProvider registryProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("AgentWorkflowPage", "智能体流程"),
        QCoreApplication::translate("AgentWorkflowPage", "问题"),
        QCoreApplication::translate("AgentWorkflowPage", "解释流程路由以及适合使用的场景。"),
        [registryProvider](const QString& input, QPlainTextEdit* output) {
            // The provider is asked on each run, not when the page is created, so a registry that
            // appears later is still picked up. An empty provider gives a null registry.
            QPointer<ToolRegistry> registry = registryProvider ? registryProvider() : nullptr;
            ensureWorkflowLookupTermTool(registry);

            StateGraph graph;
            graph.addNode(QStringLiteral("agent"), [input](const QJsonObject&) {
                // "rag" is tested first, so a question naming both terms picks RAG.
                QString term = QStringLiteral("Chain");
                // The page's default question holds neither keyword and so keeps "Chain"; "Explain
                // WORKFLOW" gives "Workflow", as case is ignored.
                if (input.contains(QStringLiteral("rag"), Qt::CaseInsensitive))
                    term = QStringLiteral("RAG");
                else if (input.contains(QStringLiteral("workflow"), Qt::CaseInsensitive))
                    term = QStringLiteral("Workflow");
                return QJsonObject{{QLatin1String("term"), term},
                                   {QLatin1String("needsTool"), true}};
            });
            graph.addNode(QStringLiteral("tools"), [registry](const QJsonObject& state) {
                // Without a registry or the tool, the node returns no "toolOutput"; "final" then
                // reads an empty string, and its answer is the bare prefix.
                AgentTool* tool = registry ? registry->tool(lookupTermToolName()) : nullptr;
                if (!tool)
                    return QJsonObject();
                const ToolResult result = tool->invoke(QJsonObject{
                    {QLatin1String("term"), state.value(QLatin1String("term")).toString()}});
                return QJsonObject{{QLatin1String("toolOutput"), result.content}};
            });
            graph.addNode(QStringLiteral("final"), [](const QJsonObject& state) {
                return QJsonObject{{QLatin1String("answer"),
                                    QStringLiteral("最终回答：%1")
                                        .arg(state.value(QLatin1String("toolOutput")).toString())}};
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("agent"));
            // The router returns a route label, not a node name: "done" leads to "final". A new
            // label needs its own entry in this map.
            graph.addConditionalEdges(
                QStringLiteral("agent"),
                [](const QJsonObject& state) {
                    return state.value(QLatin1String("needsTool")).toBool(false)
                               ? QStringLiteral("tools")
                               : QStringLiteral("done");
                },
                {{QStringLiteral("tools"), QStringLiteral("tools")},
                 {QStringLiteral("done"), QStringLiteral("final")}});
            graph.addEdge(QStringLiteral("tools"), QStringLiteral("final"));
            graph.addEdge(QStringLiteral("final"), StateGraph::END());

            const QJsonObject inputState{{QLatin1String("question"), input}};
            output->setPlainText(toIndentedJson(graph.run(inputState).state));
        });
}
