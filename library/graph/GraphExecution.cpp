/*
 * Carries one graph run forward a step at a time, so the same logic serves a synchronous loop and
 * a run driven by the event loop. A begin call sets the starting state and node; advance() then
 * says what to do, callNode() or startNode() runs the node, and completeStep() merges the update
 * and picks the next node. The outcome gathers in m_result, and m_done marks the end. With a
 * saver, each completed step becomes a checkpoint linked to the one before it; a store gets just
 * one state, written when advance() ends the run normally, at an interrupt or at the step limit.
 */
#include "GraphExecution_p.h"

#include "CheckpointSaver.h"
#include "GraphNodeJob.h"

#include <QDateTime>
#include <QUuid>

#include <exception>
#include <utility>

namespace HalvernQtLib::QtAgent {

namespace {

// The merge is shallow: a key in update replaces the whole value, so {"a":{"x":1}} updated with
// {"a":{"y":2}} gives {"a":{"y":2}}. Keys missing from update stay, so a node cannot remove a key.
void mergeInto(QJsonObject& state, const QJsonObject& update)
{
    for (auto it = update.constBegin(); it != update.constEnd(); ++it)
        state.insert(it.key(), it.value());
}

QString nothingToResume(const QString& threadId)
{
    return QStringLiteral("Nothing to resume for thread '%1'.").arg(threadId);
}

} // namespace

GraphExecution::GraphExecution(const StateGraph& graph)
    : m_graph(graph)
{
    // The limit caps what is allocated up front, not the run: a maximum of 1000 steps reserves
    // room for 64, a maximum of 10 for 10.
    if (m_graph.m_maxSteps > 0)
        m_result.steps.reserve(qMin(m_graph.m_maxSteps, 64));
}

void GraphExecution::beginRun(const QJsonObject& input, const QString& threadId,
                              CheckpointStore* store)
{
    m_result.state = input;
    if (store && !threadId.isEmpty()) {
        m_store = store;
        m_threadId = threadId;
        const auto saved = store->constFind(threadId);
        if (saved != store->constEnd()) {
            m_result.state = saved.value();
            // Input is merged last, so it wins over a saved value of the same key.
            mergeInto(m_result.state, input);
        }
    }
    resolveFirst();
}

// Continues a thread's state but not its position: the latest checkpoint supplies state and parent
// id, while its nextNode is ignored and the run starts from START again. beginResume() is the call
// that goes on from nextNode.
void GraphExecution::beginRun(const QJsonObject& input, const QString& threadId,
                              CheckpointSaver* saver)
{
    m_result.state = input;
    if (saver && !threadId.isEmpty()) {
        m_saver = saver;
        m_threadId = threadId;
        Checkpoint latest;
        if (!loadLatest(threadId, saver, &latest))
            return;
        // An empty id means the thread has no history yet, so the input alone is the state.
        if (!latest.id.isEmpty()) {
            m_parentId = latest.id;
            m_result.state = latest.state;
            mergeInto(m_result.state, input);
        }
    }
    resolveFirst();
}

void GraphExecution::beginResume(const QString& threadId, CheckpointSaver* saver,
                                 const QJsonObject& update, const QString& checkpointId)
{
    m_result.state = update;
    if (!saver || threadId.isEmpty())
        return end(nothingToResume(threadId));
    m_saver = saver;
    m_threadId = threadId;

    Checkpoint from;
    if (checkpointId.isEmpty()) {
        if (!loadLatest(threadId, saver, &from))
            return;
    } else {
        const QVector<Checkpoint> history = saver->history(threadId);
        // Without this check an unreadable store would be reported as a missing checkpoint. An
        // empty history without an error falls through to that message.
        if (history.isEmpty() && !saver->lastError().isEmpty())
            return end(saver->lastError());
        for (const Checkpoint& checkpoint : history) {
            if (checkpoint.id == checkpointId) {
                from = checkpoint;
                break;
            }
        }
        // The one asked for may be among the damaged ones the saver names.
        if (from.id.isEmpty())
            return end(
                QStringLiteral("No checkpoint '%1' in thread '%2'.").arg(checkpointId, threadId) +
                (saver->lastError().isEmpty() ? QString() : QLatin1Char(' ') + saver->lastError()));
    }
    // Catches a thread without history and a checkpoint saved at the end of a run, which has an
    // empty nextNode.
    if (from.id.isEmpty() || from.nextNode.isEmpty() || from.nextNode == StateGraph::END())
        return end(nothingToResume(threadId));

    m_result.state = from.state;
    mergeInto(m_result.state, update);
    // Resuming from an older checkpoint starts a branch: with A, B and C saved, a resume from A
    // saves its next checkpoint with parent A, after C in the history.
    m_parentId = from.id;
    m_current = from.nextNode;
    // Without this the run would stop again at once before the very node it was interrupted at.
    m_skipInterrupt = true;
}

// Looks at the whole graph, so even an asynchronous node that this input would not reach ends the
// run.
void GraphExecution::refuseAsyncNodes()
{
    if (!m_graph.m_asyncNodes.isEmpty())
        end(QStringLiteral("Graph node '%1' is asynchronous; use start().")
                .arg(m_graph.m_asyncNodes.firstKey()));
}

// False means the run has been ended with the saver's error. True with checkpoint left untouched
// means a new thread, which callers recognize by the empty id.
bool GraphExecution::loadLatest(const QString& threadId, CheckpointSaver* saver,
                                Checkpoint* checkpoint)
{
    // The newest checkpoint that reads: one damaged after it is named in lastError() and
    // passed over.
    const QVector<Checkpoint> history = saver->history(threadId);
    if (history.isEmpty()) {
        // An empty history is either a new thread or a store that could not be read.
        const QString error = saver->lastError();
        if (!error.isEmpty()) {
            end(error);
            return false;
        }
        return true;
    }
    *checkpoint = history.constLast();
    return true;
}

// Needs the merged state in place, because the route out of START may depend on it. That route is
// not recorded, as no step belongs to it.
void GraphExecution::resolveFirst()
{
    QString route;
    QString error;
    m_current = m_graph.resolveNext(StateGraph::START(), m_result.state, &route, &error);
    if (!error.isEmpty())
        end(error);
}

// Saves nothing, so after a node fails the latest checkpoint still names that node as next, and a
// resume tries it again.
void GraphExecution::end(const QString& error)
{
    if (!error.isEmpty())
        m_result.error = error;
    m_done = true;
}

GraphExecution::Action GraphExecution::advance()
{
    if (m_done)
        return Action::Done;

    // Reaching END on the last allowed step is a success: with a maximum of 3, a third step
    // leading to END ends without error, while one leading to another node exceeds the limit.
    // Either way the state is saved.
    if (m_step >= m_graph.m_maxSteps || m_current == StateGraph::END()) {
        if (m_current != StateGraph::END())
            m_result.error = QStringLiteral("Graph exceeded max steps: %1").arg(m_graph.m_maxSteps);
        saveAtEnd();
        m_done = true;
        return Action::Done;
    }

    // The flag is cleared at the first look, so a loop that comes back to the same node is
    // interrupted there again.
    const bool skipInterrupt = std::exchange(m_skipInterrupt, false);
    if (!skipInterrupt && m_graph.m_interruptBefore.contains(m_current)) {
        m_result.interrupted = true;
        m_result.interruptedBefore = m_current;
        // Matters when the interrupt comes before the first node: no step has saved yet, and a
        // resume needs a checkpoint naming this node.
        saveAtEnd();
        m_done = true;
        return Action::Done;
    }

    // Both are reset so that exactly one is set after a successful lookup; the tests below rely on
    // that.
    m_node = nullptr;
    m_asyncNode = nullptr;
    const auto node = m_graph.m_nodes.constFind(m_current);
    if (node != m_graph.m_nodes.constEnd()) {
        m_node = &node.value();
    } else {
        const auto async = m_graph.m_asyncNodes.constFind(m_current);
        if (async == m_graph.m_asyncNodes.constEnd()) {
            end(QStringLiteral("Missing graph node: %1").arg(m_current));
            return Action::Done;
        }
        m_asyncNode = &async.value();
    }
    if (m_node ? !*m_node : !*m_asyncNode) {
        end(QStringLiteral("Graph node '%1' has no function.").arg(m_current));
        return Action::Done;
    }
    return m_node ? Action::CallNode : Action::StartNode;
}

// Valid only after advance() returned CallNode, which sets m_node. On false the run has already
// ended and update is untouched.
bool GraphExecution::callNode(QJsonObject* update)
{
    // The node is the caller's code; a throw ends the run like any other fault, before
    // anything of this step reaches the state or the trace.
    try {
        *update = (*m_node)(m_result.state);
        return true;
    } catch (const std::exception& exception) {
        end(QStringLiteral("Graph node '%1' threw an exception: %2")
                .arg(m_current, exceptionText(exception)));
    } catch (...) {
        end(QStringLiteral("Graph node '%1' threw an exception.").arg(m_current));
    }
    return false;
}

// Valid only after advance() returned StartNode. A null return means the run has already ended
// with an error; otherwise the caller takes charge of the job.
GraphNodeJob* GraphExecution::startNode()
{
    GraphNodeJob* job = nullptr;
    try {
        job = (*m_asyncNode)(m_result.state);
    } catch (const std::exception& exception) {
        end(QStringLiteral("Graph node '%1' threw an exception: %2")
                .arg(m_current, exceptionText(exception)));
        return nullptr;
    } catch (...) {
        end(QStringLiteral("Graph node '%1' threw an exception.").arg(m_current));
        return nullptr;
    }
    if (!job)
        end(QStringLiteral("Graph node '%1' returned no job.").arg(m_current));
    return job;
}

void GraphExecution::failNode(const QString& error)
{
    end(QStringLiteral("Graph node '%1' failed: %2").arg(m_current, error));
}

bool GraphExecution::completeStep(const QJsonObject& update)
{
    GraphStep record;
    record.node = m_current;
    // Shares the state's data; the merge below detaches the state, not this copy.
    record.before = m_result.state;
    record.update = update;
    mergeInto(m_result.state, record.update);

    QString error;
    // Routing sees the state after the merge, so a node can steer the run through its own update.
    const QString next = m_graph.resolveNext(m_current, m_result.state, &record.route, &error);
    record.after = m_result.state;
    // Recorded before the error check, so a step whose routing failed still shows in the trace,
    // and GraphRun can report the last step whatever this method returns.
    m_result.steps.append(std::move(record));
    if (!error.isEmpty()) {
        end(error);
        return false;
    }
    m_current = next;
    ++m_step;
    // END is saved as an empty nextNode, which beginResume() takes as nothing to resume. A failed
    // save ends the run although the step is already merged and recorded.
    if (m_saver && !saveCheckpoint(next == StateGraph::END() ? QString() : next))
        return false;
    return true;
}

bool GraphExecution::saveCheckpoint(const QString& nextNode)
{
    Checkpoint checkpoint;
    checkpoint.threadId = m_threadId;
    checkpoint.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    checkpoint.parentId = m_parentId;
    checkpoint.createdAt = QDateTime::currentDateTimeUtc();
    checkpoint.state = m_result.state;
    checkpoint.nextNode = nextNode;
    QString error;
    if (!m_saver->save(checkpoint, &error)) {
        // The fallback text is needed because end() with an empty text sets no error, and the run
        // would pass for a success.
        end(error.isEmpty() ? QStringLiteral("Checkpoint could not be saved.") : error);
        return false;
    }
    // Moved on only after a successful save, so a parent id always names a checkpoint the saver
    // accepted.
    m_parentId = checkpoint.id;
    m_result.checkpointId = checkpoint.id;
    m_savedState = true;
    return true;
}

// With a saver this writes only when no step has saved: an interrupt before the first node, a
// START that leads straight to END, or a step limit of zero.
void GraphExecution::saveAtEnd()
{
    if (m_store) {
        m_store->insert(m_threadId, m_result.state);
        return;
    }
    // After a step the last checkpoint already holds this state and this next node.
    if (m_saver && !m_savedState)
        saveCheckpoint(m_current == StateGraph::END() ? QString() : m_current);
}

} // namespace HalvernQtLib::QtAgent
