/*
 * Registers ten workflow demo pages and builds six of them, each around a small StateGraph. Four
 * pages hand createWorkflowPage() an initial JSON state and a function that builds the graph; the
 * model and tool pages hand createCapabilityPage() a callback that takes the entered text and
 * builds and runs its graph itself. Within a graph, nodes receive the state as JSON and return an
 * object with the keys they produce, so nodes and routers work together only through key names
 * such as "draft" or "route". A key must be spelled the same wherever it is written and read.
 */
#include "WorkflowPages.h"

#include "AgentWorkflowPage.h"
#include "CheckpointReviewPages.h"
#include "Glossary.h"
#include "ParallelBranchesPage.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/StateGraph.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPointer>

using namespace HalvernQtLib::QtAgent;

// Each page is passed as a factory that ignores the widget it is given. The captures are copies,
// so a factory holds its own provider and does not refer to the arguments of this call.
void buildWorkflowPages(QTreeWidgetItem* parent, DemoPageStack* stack, ModelProvider modelProvider,
                        RegistryProvider registryProvider)
{
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "状态流程"),
                [=](QWidget*) { return createStateFlowPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "多步骤流程"),
                [=](QWidget*) { return createMultiStepFlowPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "条件路由"),
                [=](QWidget*) { return createConditionalRoutingPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "循环直到完成"),
                [=](QWidget*) { return createLoopUntilDonePage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "模型节点"),
                [=](QWidget*) { return createModelNodePage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "工具节点"),
                [=](QWidget*) { return createToolNodePage(registryProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "记忆检查点"),
                [=](QWidget*) { return createMemoryCheckpointPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "人工审核"),
                [=](QWidget*) { return createHumanReviewPage(); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "并行分支"),
                [=](QWidget*) { return createParallelBranchesPage(modelProvider); });
    addDemoPage(parent, stack, QCoreApplication::translate("WorkflowPages", "智能体流程"),
                [=](QWidget*) { return createAgentWorkflowPage(registryProvider); });
}

QWidget* createStateFlowPage()
{
    // "answer" is present but empty from the start, so the state shows the key before the node has
    // filled it.
    const QJsonObject initial{{QLatin1String("topic"), QStringLiteral("状态")},
                              {QLatin1String("answer"), QString()}};
    return createWorkflowPage(
        QCoreApplication::translate("WorkflowPages", "状态流程"), initial, [](QCheckBox*) {
            StateGraph graph;
            // The node returns "answer" alone and does not repeat "topic". With the preset topic
            // the text begins with "状态 是在 Corvane". A topic that is missing or not a string reads
            // as an empty string, so the sentence then starts with a space.
            graph.addNode(QStringLiteral("explain"), [](const QJsonObject& state) {
                return QJsonObject{{QLatin1String("answer"),
                                    QStringLiteral("%1 是在 Corvane 流程中流转的数据。")
                                        .arg(state.value(QLatin1String("topic")).toString())}};
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("explain"));
            graph.addEdge(QStringLiteral("explain"), StateGraph::END());
            return graph;
        });
}

QWidget* createMultiStepFlowPage()
{
    const QJsonObject initial{{QLatin1String("topic"), QStringLiteral("Corvane")},
                              {QLatin1String("draft"), QString()},
                              {QLatin1String("answer"), QString()}};
    return createWorkflowPage(
        QCoreApplication::translate("WorkflowPages", "多步骤流程"), initial, [](QCheckBox*) {
            StateGraph graph;
            graph.addNode(QStringLiteral("draft"), [](const QJsonObject& state) {
                return QJsonObject{{QLatin1String("draft"),
                                    QStringLiteral("%1 的草稿说明")
                                        .arg(state.value(QLatin1String("topic")).toString())}};
            });
            // Reads what the first node wrote and not the topic, which is why the edges must run
            // draft before polish. For the preset topic, "Corvane 的草稿说明" becomes the part of the
            // answer in front of the arrow.
            graph.addNode(QStringLiteral("polish"), [](const QJsonObject& state) {
                const QString answer = state.value(QLatin1String("draft")).toString() +
                                       QStringLiteral(" -> 已整理为最终回答。");
                return QJsonObject{{QLatin1String("answer"), answer}};
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("draft"));
            graph.addEdge(QStringLiteral("draft"), QStringLiteral("polish"));
            graph.addEdge(QStringLiteral("polish"), StateGraph::END());
            return graph;
        });
}

QWidget* createConditionalRoutingPage()
{
    const QJsonObject initial{{QLatin1String("question"), QStringLiteral("什么是流程路由？")},
                              {QLatin1String("route"), QString()},
                              {QLatin1String("answer"), QString()}};
    return createWorkflowPage(
        QCoreApplication::translate("WorkflowPages", "条件路由"), initial, [](QCheckBox*) {
            StateGraph graph;
            // Decides by a plain text search and needs no model. Lowercasing first makes
            // "Workflow" and "WORKFLOW" match as well. The preset question contains no "workflow"
            // in Latin letters, so it takes the "chain" route; "What is a Workflow?" takes the
            // other one.
            graph.addNode(QStringLiteral("classify"), [](const QJsonObject& state) {
                const QString question =
                    state.value(QLatin1String("question")).toString().toLower();
                const QString route = question.contains(QStringLiteral("workflow"))
                                          ? QStringLiteral("workflow")
                                          : QStringLiteral("chain");
                return QJsonObject{{QLatin1String("route"), route}};
            });
            graph.addNode(QStringLiteral("chain"), [](const QJsonObject&) {
                return QJsonObject{
                    {QLatin1String("answer"), QStringLiteral("模型链关注如何组合模型应用步骤。")}};
            });
            graph.addNode(QStringLiteral("workflow"), [](const QJsonObject&) {
                return QJsonObject{{QLatin1String("answer"),
                                    QStringLiteral("流程关注有状态路由、循环和人工审核。")}};
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("classify"));
            // The function returns a route name and the map turns it into the next node. Here both
            // have the same spelling, but they are separate things: a node can be renamed by
            // changing the right-hand entries, its addNode() call and its edges, while the
            // left-hand entries must go on matching what "classify" writes.
            graph.addConditionalEdges(QStringLiteral("classify"),
                                      [](const QJsonObject& state) {
                                          return state.value(QLatin1String("route")).toString();
                                      },
                                      {{QStringLiteral("chain"), QStringLiteral("chain")},
                                       {QStringLiteral("workflow"), QStringLiteral("workflow")}});
            // Each branch has its own edge to the end; only one of the two nodes runs in a pass,
            // and they do not lead into each other.
            graph.addEdge(QStringLiteral("chain"), StateGraph::END());
            graph.addEdge(QStringLiteral("workflow"), StateGraph::END());
            return graph;
        });
}

QWidget* createLoopUntilDonePage()
{
    const QJsonObject initial{{QLatin1String("count"), 0}, {QLatin1String("log"), QJsonArray()}};
    return createWorkflowPage(
        QCoreApplication::translate("WorkflowPages", "循环直到完成"), initial, [](QCheckBox*) {
            StateGraph graph;
            graph.addNode(QStringLiteral("step"), [](const QJsonObject& state) {
                // A missing or non-numeric "count" reads as 0, so the step counts from 1 in that
                // case.
                const int count = state.value(QLatin1String("count")).toInt() + 1;
                // A "log" edited into something other than an array starts a fresh one.
                QJsonArray log = state.value(QLatin1String("log")).toArray();
                log.append(QStringLiteral("第 %1 步已执行").arg(count));
                return QJsonObject{{QLatin1String("count"), count}, {QLatin1String("log"), log}};
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("step"));
            // The test comes after the step, so the step runs at least once. From 0 the count
            // becomes 1 and 2, both "again", then 3, which is "done", leaving three log entries. A
            // start value of 5 becomes 6 and ends after a single step. The count has to grow in
            // the node, or the loop would not reach its end.
            graph.addConditionalEdges(QStringLiteral("step"),
                                      [](const QJsonObject& state) {
                                          return state.value(QLatin1String("count")).toInt() < 3
                                                     ? QStringLiteral("again")
                                                     : QStringLiteral("done");
                                      },
                                      {{QStringLiteral("again"), QStringLiteral("step")},
                                       {QStringLiteral("done"), StateGraph::END()}});
            return graph;
        });
}

QWidget* createModelNodePage(ModelProvider modelProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("WorkflowPages", "模型节点"),
        QCoreApplication::translate("WorkflowPages", "主题"),
        QCoreApplication::translate("WorkflowPages", "Corvane 流程模型节点"),
        [modelProvider](const QString& input, QPlainTextEdit* output) {
            // The provider is asked at the time of each run and not when the page is built, so a
            // model chosen later is picked up. Without a model the callback returns before it
            // builds a graph or touches the output.
            ChatModel* model = modelProvider ? modelProvider() : nullptr;
            if (!model)
                return;
            StateGraph graph;
            // The node gets a function in place of fixed messages, so the prompt is made from the
            // state when the node runs. Its last argument names the state key for the reply. An
            // input of "RAG" is sent as "请解释：RAG" after the system message.
            graph.addModelNode(
                QStringLiteral("model"), model,
                [](const QJsonObject& state) {
                    QVector<ChatMessage> messages;
                    addSystemMessage(messages,
                                     QStringLiteral("你是一个流程节点，只输出简洁回答。"));
                    addUserMessage(messages,
                                   QStringLiteral("请解释：%1")
                                       .arg(state.value(QLatin1String("topic")).toString()));
                    return messages;
                },
                QStringLiteral("answer"));
            graph.addEdge(StateGraph::START(), QStringLiteral("model"));
            graph.addEdge(QStringLiteral("model"), StateGraph::END());
            // The run, and with it the model's reply, lives in the pane: running again or
            // closing the page cancels it.
            bindRunToOutput(graph.start(QJsonObject{{QLatin1String("topic"), input}}, QString(),
                                        nullptr, output),
                            output);
        });
}

QWidget* createToolNodePage(RegistryProvider registryProvider)
{
    return createCapabilityPage(
        QCoreApplication::translate("WorkflowPages", "工具节点"),
        QCoreApplication::translate("WorkflowPages", "术语"), QStringLiteral("RAG"),
        [registryProvider](const QString& input, QPlainTextEdit* output) {
            // Guarded, because the node's lambda keeps a copy and looks the registry up only when
            // it runs.
            QPointer<ToolRegistry> registry = registryProvider ? registryProvider() : nullptr;
            ensureWorkflowLookupTermTool(registry);

            StateGraph graph;
            // The term comes from the captured input and not from the state, which is why the
            // graph can be run with an empty object below.
            graph.addNode(QStringLiteral("tools"), [registry, input](const QJsonObject&) {
                AgentTool* tool = registry ? registry->tool(lookupTermToolName()) : nullptr;
                // Without a registry or the tool the node returns an empty object, so it adds no
                // "toolOutput" and the page shows the state without that key.
                if (!tool)
                    return QJsonObject();
                const ToolResult result = tool->invoke(QJsonObject{{QLatin1String("term"), input}});
                return QJsonObject{{QLatin1String("toolOutput"), result.content}};
            });
            graph.addEdge(StateGraph::START(), QStringLiteral("tools"));
            graph.addEdge(QStringLiteral("tools"), StateGraph::END());

            // run() hands back the final state directly, so the lookup is complete when the pane
            // is filled; there is no run object to bind to the pane as on the model page.
            // setPlainText() replaces the previous result instead of adding to it.
            output->setPlainText(toIndentedJson(graph.run(QJsonObject()).state));
        });
}
