/*
 * Holds a workflow as maps keyed by node name and drives it through a GraphExecution built from
 * the graph. The synchronous calls first refuse asynchronous nodes, then begin the execution and
 * loop over its actions until it is done. The event-loop calls begin an execution on the heap and
 * hand it to a GraphRun. In both, faults come back as error text in the result, so begin and step
 * calls are followed by no error check here.
 */
#include "StateGraph.h"

#include "GraphExecution_p.h"
#include "GraphNodeJob.h"
#include "GraphRun.h"
#include <QtAgent/ChatModel.h>

#include <QPointer>

#include <exception>
#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

// Done is the only way out. When callNode() returns false there is no update to merge, so
// completeStep() is skipped and the loop relies on the next advance() to end the run.
GraphRunResult runToEnd(GraphExecution& execution)
{
    for (;;) {
        switch (execution.advance()) {
        case GraphExecution::Action::Done:
            return execution.takeResult();
        case GraphExecution::Action::CallNode: {
            QJsonObject update;
            if (execution.callNode(&update))
                execution.completeStep(update);
            break;
        }
        case GraphExecution::Action::StartNode:
            // Refused before the run began; ends it should a node turn up anyway.
            execution.refuseAsyncNodes();
            break;
        }
    }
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
    // Clearing the other map keeps a name in one map at most, so registering it again as the other
    // kind leaves no stale node behind.
    m_asyncNodes.remove(name);
    m_nodes.insert(name, std::move(fn));
}

void StateGraph::addAsyncNode(const QString& name, AsyncNodeFunction fn)
{
    m_nodes.remove(name);
    m_asyncNodes.insert(name, std::move(fn));
}

void StateGraph::addModelNode(const QString& name, ChatModel* model,
                              MessagesFunction messagesFromState, const QString& outputKey)
{
    // The node may run long after it was added, so it holds the model through a QPointer, which
    // turns null once the model is destroyed.
    addAsyncNode(name, [name, model = QPointer<ChatModel>(model),
                        messagesFromState = std::move(messagesFromState),
                        outputKey](const QJsonObject& state) {
        auto* job = new GraphNodeJob;
        if (!model) {
            // The fault travels inside a job instead of a null return, so the run gets its error
            // text the same way as from a failed reply.
            job->fail(QStringLiteral("Graph node '%1' has no chat model.").arg(name));
            return job;
        }
        // Without a builder function the model is still asked, with an empty conversation.
        const QVector<ChatMessage> messages =
            messagesFromState ? messagesFromState(state) : QVector<ChatMessage>();
        // The reply is the job's child: when the run deletes the job, a transfer still
        // going is dropped with it.
        ChatReply* reply = model->chat(messages, {}, job);
        if (!reply) {
            job->fail(QStringLiteral("Chat model returned no reply."));
            return job;
        }
        QObject::connect(reply, &ChatReply::deltaReceived, job, &GraphNodeJob::appendDelta);
        QObject::connect(reply, &ChatReply::finished, job, [job, outputKey](const QString& text) {
            // The update has a single key: with outputKey "summary" and the text "Hi" it is
            // {"summary": "Hi"}, which replaces any earlier summary in the state.
            job->finish(QJsonObject{{outputKey, text}});
        });
        QObject::connect(reply, &ChatReply::failed, job, &GraphNodeJob::fail);
        // A reply canceled by anyone but this job would otherwise leave the run waiting forever.
        QObject::connect(reply, &ChatReply::canceled, job,
                         [job] { job->fail(QStringLiteral("The chat reply was canceled.")); });
        // So would a reply deleted before it ended (by its model or one of its handlers); once
        // the job has ended this changes nothing.
        QObject::connect(reply, &QObject::destroyed, job, [job] {
            // Deleting the job does not come through here: QObject's destructor cuts the job's
            // connections before it deletes its children, the reply among them.
            job->fail(QStringLiteral("The chat reply was destroyed before it ended."));
        });
        // The one connection from job to reply: canceling the job has to stop the model's transfer
        // too.
        QObject::connect(job, &GraphNodeJob::canceled, reply, &ChatReply::cancel);
        return job;
    });
}

void StateGraph::addEdge(const QString& from, const QString& to)
{
    m_edges.insert(from, to);
}

void StateGraph::addConditionalEdges(const QString& from, RouterFunction router,
                                     const QMap<QString, QString>& routes)
{
    // A missing router is accepted here and becomes an error only when resolveNext() follows this
    // edge.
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

// Chooses what follows source: its conditional edge if there is one, otherwise its plain edge.
// Faults return END() as well, so a caller must look at *error before taking END() for a regular
// finish.
QString StateGraph::resolveNext(const QString& source, const QJsonObject& state, QString* route,
                                QString* error) const
{
    // Both outputs are cleared first, so a plain edge leaves the route empty and nothing from an
    // earlier step shows through.
    route->clear();
    error->clear();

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
            // The throw came before the assignment, so *route is still empty here.
            return END();
        } catch (...) {
            *error = QStringLiteral("Router of node '%1' threw an exception.").arg(source);
            return END();
        }
        // An unmatched key is an error and does not fall back to a plain edge. If the router
        // returns "retry" and routes holds only "ok", *route stays "retry", so the step can still
        // show what was chosen.
        const auto target = edge.routes.constFind(*route);
        if (target != edge.routes.constEnd())
            return target.value();
        *error = QStringLiteral("No route '%1' from node '%2'.").arg(*route, source);
        return END();
    }

    const auto edge = m_edges.constFind(source);
    if (edge != m_edges.constEnd())
        return edge.value();

    // END() needs no outgoing edge, so asking from it is not a fault.
    if (source != END())
        *error = QStringLiteral("No edge from node '%1'.").arg(source);
    return END();
}

GraphRunResult StateGraph::run(const QJsonObject& input, const QString& threadId,
                               CheckpointStore* store) const
{
    GraphExecution execution(*this);
    // Must come before beginRun(): a refusal leaves the execution done, the run is never begun,
    // and runToEnd() just collects the error.
    execution.refuseAsyncNodes();
    if (!execution.isDone())
        execution.beginRun(input, threadId, store);
    return runToEnd(execution);
}

GraphRunResult StateGraph::run(const QJsonObject& input, const QString& threadId,
                               std::nullptr_t) const
{
    // The cast selects the store overload. A bare nullptr would match this overload again and
    // recurse without end.
    return run(input, threadId, static_cast<CheckpointStore*>(nullptr));
}

GraphRunResult StateGraph::run(const QJsonObject& input, const QString& threadId,
                               CheckpointSaver* saver) const
{
    GraphExecution execution(*this);
    execution.refuseAsyncNodes();
    if (!execution.isDone())
        execution.beginRun(input, threadId, saver);
    return runToEnd(execution);
}

GraphRunResult StateGraph::resume(const QString& threadId, CheckpointSaver* saver,
                                  const QJsonObject& update, const QString& checkpointId) const
{
    GraphExecution execution(*this);
    execution.refuseAsyncNodes();
    if (!execution.isDone())
        execution.beginResume(threadId, saver, update, checkpointId);
    return runToEnd(execution);
}

GraphRun* StateGraph::start(const QJsonObject& input, const QString& threadId,
                            CheckpointSaver* saver, QObject* parent) const
{
    // On the heap because the GraphRun takes it over and outlives this call. Asynchronous nodes
    // are not refused, since a GraphRun can wait for their jobs.
    auto execution = std::make_unique<GraphExecution>(*this);
    execution->beginRun(input, threadId, saver);
    return new GraphRun(std::move(execution), parent);
}

GraphRun* StateGraph::startResume(const QString& threadId, CheckpointSaver* saver,
                                  const QJsonObject& update, const QString& checkpointId,
                                  QObject* parent) const
{
    auto execution = std::make_unique<GraphExecution>(*this);
    // Called before the GraphRun exists, so a thread with nothing to resume still yields a run,
    // and the caller learns of it from the result.
    execution->beginResume(threadId, saver, update, checkpointId);
    return new GraphRun(std::move(execution), parent);
}

} // namespace HalvernQtLib::QtAgent
