#pragma once

#include <QtAgent/ChatTypes.h>

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

// The asynchronous answer of one chat call. It is handed out before anything happens, so the
// caller can always connect first; it then emits deltas, at most one response object and
// exactly one of finished or failed, unless cancel() came first. Whichever of the three comes,
// ended() follows once, so an owner needs only
//   connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
// The consumer owns the reply.
class QTAGENT_CORE_EXPORT ChatReply : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ChatReply)

public:
    explicit ChatReply(QObject* parent = nullptr);
    ~ChatReply() override;

    QString text() const;
    /// The answer's chat-completion object: the one the producer set, or one built from the
    /// typed fields below when the producer handed those instead (see setAnswer()).
    QJsonObject response() const;
    /// The "content" string of the response's message: what the answer said next to its tool
    /// calls, also when the producer finished with another or no text. Null without a response.
    QString responseContent() const;
    // The tool calls the answer asks for, in the order given.
    QVector<ToolCall> toolCalls() const;
    // "stop", "length", "tool_calls", "content_filter", ... or empty when the answer named none.
    QString finishReason() const;
    // What a thinking model reasoned before its answer, received so far.
    QString reasoning() const;
    // The answer's "usage" object as the service sent it (prompt_tokens, completion_tokens,
    // total_tokens, ...); empty when it sent none.
    QJsonObject usage() const;
    bool isCanceled() const;
    // True once finished, failed or canceled.
    bool isFinished() const;

    // Producer side, used by models and chains. setResponse also takes the tool calls, the
    // finish reason and the usage from a chat-completion object; the setters below override
    // them.
    void appendDelta(const QString& delta);
    void appendReasoning(const QString& delta);
    void setResponse(const QJsonObject& response);
    /// For a producer that has read the answer itself: sets the tool calls, the finish reason
    /// and the usage as the setters below do, with no JSON to decode, and emits
    /// responseReceived(). \a response is the answer's object as received; when it is empty,
    /// response() builds one from the reply's text, reasoning, tool calls, finish reason and
    /// usage when it is first read (and for responseReceived() only when something listens).
    void setAnswer(const QVector<ToolCall>& toolCalls, const QString& finishReason,
                   const QJsonObject& usage, const QJsonObject& response = QJsonObject());
    void setToolCalls(const QVector<ToolCall>& toolCalls);
    void setFinishReason(const QString& finishReason);
    void setUsage(const QJsonObject& usage);
    void finish(const QString& text);
    void fail(const QString& error);

signals:
    void deltaReceived(const QString& delta);
    void reasoningDelta(const QString& delta);
    void responseReceived(const QJsonObject& response);
    void finished(const QString& text);
    void failed(const QString& error);
    void canceled();
    void ended();

public slots:
    void cancel();

private:
    class Private;
    std::unique_ptr<Private> d;
};

// A chat service. chat() returns at once; the answer arrives through the reply.
class QTAGENT_CORE_EXPORT ChatModel : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ChatModel)

public:
    explicit ChatModel(QObject* parent = nullptr);
    ~ChatModel() override;

    ModelConfig config() const;
    // Takes effect from the next chat() on; running replies keep what they started with.
    void setConfig(const ModelConfig& config);

    // The reply is a child of parent, or of the model when parent is null.
    virtual ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                            QObject* parent = nullptr) = 0;

private:
    ModelConfig m_config;
};

} // namespace HalvernQtLib::QtAgent
