#pragma once

#include <QtAgent/ChatModel.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QVector>

// A chat model for tests that answers every chat() call with the next scripted answer.
//
//     ScriptedChatModel model;
//     model.enqueue(ScriptedChatModel::toolCalls({toolCallJson("c1", "lookup", {})}));
//     model.enqueue(ScriptedChatModel::streamed({"Hel", "lo"}));
//     ... drive the code under test ...
//     QTRY_COMPARE(model.callCount(), 2);
//     model.calls().at(1).messages   // what the second request sent
//
// It keeps the ChatReply contract: nothing is emitted before chat() returns, every step of an
// answer runs in its own event-loop pass from a timer whose context is the reply (so deleting
// the reply drops the rest), and a canceled reply emits nothing more. Once the queue is empty
// the fallback answers (by default a failure saying the script ran out, so a test that asks
// more often than it planned fails visibly instead of hanging).
//
// Every call is recorded with its messages, its offered tools and its reply (a guarded
// pointer: null once the consumer deleted it).
class ScriptedChatModel : public HalvernQtLib::QtAgent::ChatModel
{
    Q_OBJECT
    Q_DISABLE_COPY(ScriptedChatModel)

public:
    struct Answer
    {
        enum class Kind
        {
            Reply,
            Failure,
            Never
        };
        Kind kind = Kind::Reply;
        // Reply: each delta is emitted in its own pass, then the response object (when not
        // empty), then finished with text.
        QStringList deltas;
        QJsonObject response;
        QString text;
        // Reply: appended as the reasoning in the first pass, before the first delta.
        QString reasoning;
        // Failure: emitted as failed.
        QString error;
    };

    struct Call
    {
        QVector<HalvernQtLib::QtAgent::ChatMessage> messages;
        QVector<HalvernQtLib::QtAgent::ToolSpec> tools;
        QPointer<HalvernQtLib::QtAgent::ChatReply> reply;
    };

    // Finishes with text, no deltas and no response object.
    static Answer text(const QString& text);
    // Streams the pieces, then finishes with their concatenation.
    static Answer streamed(const QStringList& deltas);
    // A chat-completion response asking for the given tool calls (see toolCallJson), then
    // finished with content.
    static Answer toolCalls(const QJsonArray& calls, const QString& content = QString());
    // Any response object, for malformed or unusual answers.
    static Answer response(const QJsonObject& response, const QString& text = QString());
    static Answer failure(const QString& error);
    // Never emits anything; the reply stays open until canceled or deleted.
    static Answer never();

    explicit ScriptedChatModel(QObject* parent = nullptr);
    ~ScriptedChatModel() override;

    void enqueue(const Answer& answer);
    // Answers every call once the queue is empty.
    void setFallback(const Answer& answer);
    int pendingAnswers() const;

    int callCount() const;
    const QVector<Call>& calls() const;
    // The reply of the latest call, or null when there was none or it has been deleted.
    HalvernQtLib::QtAgent::ChatReply* lastReply() const;

    HalvernQtLib::QtAgent::ChatReply*
    chat(const QVector<HalvernQtLib::QtAgent::ChatMessage>& messages,
         const QVector<HalvernQtLib::QtAgent::ToolSpec>& tools, QObject* parent = nullptr) override;

signals:
    // Emitted inside chat(), after the call is recorded and before the reply is returned.
    void chatCalled(int index);

private:
    QQueue<Answer> m_script;
    Answer m_fallback;
    QVector<Call> m_calls;
};
