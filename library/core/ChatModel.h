#pragma once

#include <QtAgent/AgentJob.h>
#include <QtAgent/ChatTypes.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief The asynchronous answer of one chat call.
///
/// It is handed out before anything happens, so the caller can always connect first; it then
/// emits deltas, at most one response object and exactly one of finished or failed, unless
/// cancel() came first. Whichever of the three comes, ended() follows once, so an owner needs
/// only
/// \code
/// connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
/// \endcode
/// The consumer owns the reply. A failed reply keeps its failure text in errorString().
///
/// The producer side (appendDelta(), setResponse(), finish(), ...) is for models and chains.
/// Once the reply has ended, the pieces and the outcomes are ignored; the setters still store
/// what they are given, so a response stays readable after a cancel.
class QTAGENT_CORE_EXPORT ChatReply : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(ChatReply)

public:
    /// An empty, running reply; models create it and hand it out from ChatModel::chat().
    explicit ChatReply(QObject* parent = nullptr);
    /// Deleting a running reply drops it; the model stops the work behind it.
    ~ChatReply() override;

    /// The answer's text: the pieces received so far, then what finish() delivered.
    QString text() const;
    /// The answer's chat-completion object: the one the producer set, or one built from the
    /// typed fields below when the producer handed those instead (see setAnswer()).
    QJsonObject response() const;
    /// The "content" string of the response's message: what the answer said next to its tool
    /// calls, also when the producer finished with another or no text. Null without a response.
    QString responseContent() const;
    /// The tool calls the answer asks for, in the order given.
    QVector<ToolCall> toolCalls() const;
    /// "stop", "length", "tool_calls", "content_filter", ... or empty when the answer named none.
    QString finishReason() const;
    /// What a thinking model reasoned before its answer, received so far.
    QString reasoning() const;
    /// The answer's "usage" object as the service sent it (prompt_tokens, completion_tokens,
    /// total_tokens, ...); empty when it sent none.
    QJsonObject usage() const;
    /// The provider's own blocks the answer carried that must go back unchanged with the
    /// echoed assistant message (Anthropic's signed thinking blocks); empty for other services.
    /// The executor copies them onto ChatMessage::providerBlocks.
    QJsonArray providerBlocks() const;

    /// Producer side: appends a piece of the answer's text and emits deltaReceived().
    void appendDelta(const QString& delta);
    /// Producer side: appends a piece of the reasoning and emits reasoningDelta().
    void appendReasoning(const QString& delta);
    /// Producer side: stores the chat-completion object, takes the tool calls, the finish
    /// reason and the usage from it, and emits responseReceived(). The setters below override
    /// what it took.
    void setResponse(const QJsonObject& response);
    /// For a producer that has read the answer itself: sets the tool calls, the finish reason
    /// and the usage as the setters below do, with no JSON to decode, and emits
    /// responseReceived(). \a response is the answer's object as received; when it is empty,
    /// response() builds one from the reply's text, reasoning, tool calls, finish reason and
    /// usage when it is first read (and for responseReceived() only when something listens).
    void setAnswer(const QVector<ToolCall>& toolCalls, const QString& finishReason,
                   const QJsonObject& usage, const QJsonObject& response = QJsonObject());
    /// Producer side: replaces the tool calls.
    void setToolCalls(const QVector<ToolCall>& toolCalls);
    /// Producer side: replaces the finish reason.
    void setFinishReason(const QString& finishReason);
    /// Producer side: replaces the usage object.
    void setUsage(const QJsonObject& usage);
    /// Producer side: replaces the provider blocks (see providerBlocks()).
    void setProviderBlocks(const QJsonArray& blocks);
    /// Producer side: ends the reply with its final text; emits finished(), then ended().
    void finish(const QString& text);
    /// Producer side: ends the reply as failed; emits failed(), then ended().
    void fail(const QString& error);
    /// Producer side: finish() on the next event-loop pass, for a reply that is done before
    /// its factory returns. Dropped when the reply is deleted or has ended by then.
    void finishLater(const QString& text);
    /// Producer side: fail() on the next event-loop pass, dropped like finishLater().
    void failLater(const QString& error);

signals:
    /// A piece of the answer's text arrived.
    void deltaReceived(const QString& delta);
    /// A piece of the reasoning arrived.
    void reasoningDelta(const QString& delta);
    /// The answer's chat-completion object arrived; response() now returns it.
    void responseReceived(const QJsonObject& response);
    /// The answer is complete; text is its final text. ended() follows.
    void finished(const QString& text);
    /// The call failed with a readable error; ended() follows.
    void failed(const QString& error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

/// \brief A chat service.
///
/// chat() returns at once; the answer arrives through the reply, never before the caller got
/// it back. A subclass talks to one kind of service (OpenAICompatibleModel, DeepSeekModel, the
/// offline MockChatModel).
///
/// \code
/// auto* model = new OpenAICompatibleModel(this);
/// model->setConfig(profile);
///
/// QVector<ChatMessage> messages;
/// addSystemMessage(messages, QStringLiteral("Answer briefly."));
/// addUserMessage(messages, question);
///
/// ChatReply* reply = model->chat(messages, {}, this);
/// connect(reply, &ChatReply::deltaReceived, this, [this](const QString& piece) {
///     m_answer->insertPlainText(piece);
/// });
/// connect(reply, &ChatReply::failed, this, [this](const QString& error) {
///     m_status->setText(error);
/// });
/// connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT ChatModel : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ChatModel)

public:
    /// A model with the default profile.
    explicit ChatModel(QObject* parent = nullptr);
    /// Replies the model owns (those made without a parent) go with it.
    ~ChatModel() override;

    /// The profile the next chat() uses.
    ModelConfig config() const;
    /// Takes effect from the next chat() on; running replies keep what they started with.
    void setConfig(const ModelConfig& config);

    /// Asks the service for the answer to messages, offering tools. Returns a running reply
    /// at once; a call that cannot be made fails the reply on the next event-loop pass. The
    /// reply is a child of parent, or of the model when parent is null.
    virtual ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                            QObject* parent = nullptr) = 0;

private:
    ModelConfig m_config;
};

} // namespace HalvernQtLib::QtAgent
