/*
 * Plays scripted answers through ChatReply objects without a real model behind them. chat() logs
 * the request, picks an answer and schedules step(), which reschedules itself until the pieces run
 * out and then fails or finishes the reply. Tests queue answers beforehand and inspect requests
 * and replies afterwards.
 */
#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/ChatTypes.h>

#include <QJsonArray>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVector>

// A chat model for the page tests: records every request and answers from a queue of
// scripted answers (streamed pieces, tool calls, a failure, or nothing at all). An empty
// queue repeats the last answer. Pieces come one per event-loop pass from timers whose
// context is the reply, as a real model's would.
class RecordingChatModel : public HalvernQtLib::QtAgent::ChatModel
{
public:
    // An error wins over tool calls, and both take effect only after the pieces have been
    // streamed.
    struct Answer
    {
        QStringList pieces;
        QJsonArray toolCalls;
        QString error;
        bool never = false;
        // Delay after each piece; the first piece does not wait for it.
        int intervalMs = 0;
    };

    struct Request
    {
        QVector<HalvernQtLib::QtAgent::ChatMessage> messages;
        QVector<HalvernQtLib::QtAgent::ToolSpec> tools;
    };

    static Answer text(const QStringList& pieces) { return Answer{pieces, {}, {}, false, 0}; }
    static Answer tools(const QJsonArray& calls) { return Answer{{}, calls, {}, false, 0}; }
    static Answer failure(const QString& error) { return Answer{{}, {}, error, false, 0}; }
    static Answer silence() { return Answer{{}, {}, {}, true, 0}; }

    explicit RecordingChatModel(QObject* parent = nullptr)
        : ChatModel(parent)
    {}

    void enqueue(const Answer& answer) { m_answers.append(answer); }

    HalvernQtLib::QtAgent::ChatReply*
    chat(const QVector<HalvernQtLib::QtAgent::ChatMessage>& messages,
         const QVector<HalvernQtLib::QtAgent::ToolSpec>& tools, QObject* parent = nullptr) override
    {
        using HalvernQtLib::QtAgent::ChatReply;
        requests.append(Request{messages, tools});
        // The last answer stays queued: with A and B, three calls get A, B, B. If nothing was ever
        // queued, the reply finishes with empty text.
        Answer answer = m_answers.size() > 1 ? m_answers.takeFirst()
                                             : (m_answers.isEmpty() ? Answer{} : m_answers.first());
        auto* reply = new ChatReply(parent ? parent : this);
        // Added for silent answers too, so replies and requests share indexes; an entry turns null
        // once its reply is deleted.
        replies.append(reply);
        if (answer.never)
            return reply;
        // Deferred so the caller can connect to the reply before anything arrives. The answer is
        // captured by value because the queue may change meanwhile.
        QTimer::singleShot(0, reply, [reply, answer]() { step(reply, answer, 0); });
        return reply;
    }

    QVector<Request> requests;
    QVector<QPointer<HalvernQtLib::QtAgent::ChatReply>> replies;

private:
    static void step(HalvernQtLib::QtAgent::ChatReply* reply, const Answer& answer, int index)
    {
        // Checked on every pass, so a cancel between pieces ends the chain without a finish or
        // failure from here.
        if (reply->isCanceled())
            return;
        // For pieces "a" and "b", indexes 0 and 1 stream them and index 2 finishes with "ab".
        if (index < answer.pieces.size()) {
            reply->appendDelta(answer.pieces.at(index));
            QTimer::singleShot(answer.intervalMs, reply,
                               [reply, answer, index]() { step(reply, answer, index + 1); });
            return;
        }
        if (!answer.error.isEmpty()) {
            reply->fail(answer.error);
            return;
        }
        // Set before finish(), so the response is in place when the reply completes; the final
        // text is then empty even if pieces were streamed.
        if (!answer.toolCalls.isEmpty())
            reply->setResponse(
                HalvernQtLib::QtAgent::chatCompletionJson(answer.toolCalls, QString()));
        reply->finish(answer.toolCalls.isEmpty() ? answer.pieces.join(QString()) : QString());
    }

    QVector<Answer> m_answers;
};
