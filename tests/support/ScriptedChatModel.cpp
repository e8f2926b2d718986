/*
 * Plays prepared answers through ChatReply objects. The static builders fill an Answer, enqueue()
 * queues it, and chat() takes the next one, records the call and hands both to deliver(), which
 * works through the answer by rescheduling itself. An answer has to be queued before the chat()
 * call it is meant for, because the choice is made there.
 */
#include "ScriptedChatModel.h"

#include <QTimer>

using namespace HalvernQtLib::QtAgent;

namespace {

// step is the index of the next delta. For "Hel", "lo", steps 0 and 1 append the pieces; step 2
// equals the size, so that third pass sets the response and finishes.
void deliver(ChatReply* reply, const ScriptedChatModel::Answer& answer, int step)
{
    // The answer is captured by value, since the caller's local one is gone when the timer fires.
    QTimer::singleShot(0, reply, [reply, answer, step] {
        // Checked in each pass, because a cancel can arrive between two of them.
        if (reply->isCanceled())
            return;
        if (answer.kind == ScriptedChatModel::Answer::Kind::Failure) {
            reply->fail(answer.error);
            return;
        }
        // A handler of the delta or of the response may delete the reply.
        const QPointer<ChatReply> alive(reply);
        if (step == 0 && !answer.reasoning.isEmpty()) {
            reply->appendReasoning(answer.reasoning);
            if (!alive)
                return;
        }
        if (step < answer.deltas.size()) {
            reply->appendDelta(answer.deltas.at(step));
            if (alive)
                deliver(reply, answer, step + 1);
            return;
        }
        if (!answer.response.isEmpty())
            reply->setResponse(answer.response);
        if (alive)
            reply->finish(answer.text);
    });
}

} // namespace

ScriptedChatModel::Answer ScriptedChatModel::text(const QString& text)
{
    Answer answer;
    answer.text = text;
    return answer;
}

ScriptedChatModel::Answer ScriptedChatModel::streamed(const QStringList& deltas)
{
    Answer answer;
    answer.deltas = deltas;
    answer.text = deltas.join(QString());
    return answer;
}

ScriptedChatModel::Answer ScriptedChatModel::toolCalls(const QJsonArray& calls,
                                                       const QString& content)
{
    Answer answer;
    answer.response = chatCompletionJson(calls, content);
    answer.text = content;
    return answer;
}

ScriptedChatModel::Answer ScriptedChatModel::response(const QJsonObject& response,
                                                      const QString& text)
{
    Answer answer;
    answer.response = response;
    answer.text = text;
    return answer;
}

ScriptedChatModel::Answer ScriptedChatModel::failure(const QString& error)
{
    Answer answer;
    answer.kind = Answer::Kind::Failure;
    answer.error = error;
    return answer;
}

ScriptedChatModel::Answer ScriptedChatModel::never()
{
    Answer answer;
    answer.kind = Answer::Kind::Never;
    return answer;
}

ScriptedChatModel::ScriptedChatModel(QObject* parent)
    : ChatModel(parent)
    , m_fallback(failure(QStringLiteral("ScriptedChatModel: no answer scripted.")))
{}

ScriptedChatModel::~ScriptedChatModel() = default;

void ScriptedChatModel::enqueue(const Answer& answer)
{
    m_script.enqueue(answer);
}

void ScriptedChatModel::setFallback(const Answer& answer)
{
    m_fallback = answer;
}

int ScriptedChatModel::pendingAnswers() const
{
    // Calls answered by the fallback do not change this number.
    return m_script.size();
}

int ScriptedChatModel::callCount() const
{
    return m_calls.size();
}

const QVector<ScriptedChatModel::Call>& ScriptedChatModel::calls() const
{
    return m_calls;
}

ChatReply* ScriptedChatModel::lastReply() const
{
    return m_calls.isEmpty() ? nullptr : m_calls.constLast().reply.data();
}

ChatReply* ScriptedChatModel::chat(const QVector<ChatMessage>& messages,
                                   const QVector<ToolSpec>& tools, QObject* parent)
{
    auto* reply = new ChatReply(parent ? parent : this);
    // The fallback is copied, not used up, so it can serve any number of calls.
    const Answer answer = m_script.isEmpty() ? m_fallback : m_script.dequeue();
    m_calls.append(Call{messages, tools, reply});
    if (answer.kind != Answer::Kind::Never)
        deliver(reply, answer, 0);
    // The index is that of the call just appended, 0 for the first. This call's answer is already
    // taken, so a handler that enqueues here affects later calls only.
    emit chatCalled(m_calls.size() - 1);
    return reply;
}
