#pragma once

#include "EventStreamDecoder_p.h"
#include "OpenAIProtocol_p.h"

#include <QtAgent/ChatTypes.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVector>

// Anthropic's Messages wire format: what a request carries and what its answers mean. Kept
// apart from the transfer, as the chat-completions format is, so that the model, the tests and
// the benchmark share one reading of it.
namespace HalvernQtLib::QtAgent::AnthropicProtocol {

// What an "error" body or stream event says: {"type":"error","error":{"type","message"}}.
struct ServiceError
{
    QString type; // "overloaded_error", "invalid_request_error", ...
    QString message;

    bool isEmpty() const { return type.isEmpty() && message.isEmpty(); }
};

// What one whole message, or one stream read to its end, says.
struct Answer
{
    QString text;      // the text blocks, joined
    QString reasoning; // the thinking blocks' text, joined
    QVector<ToolCall> toolCalls;
    // The thinking and redacted_thinking blocks as received, signatures included: what the
    // echoed assistant message must send back.
    QJsonArray providerBlocks;
    QString stopReason;   // as the service named it
    QString finishReason; // in chat-completions terms, see mappedFinishReason()
    QJsonObject usage;    // see mappedUsage()
    // The message object the service sent (for a stream: message_start's with message_delta's
    // fields), without the assembly of content and usage messageJson() adds.
    QJsonObject message;

    bool isEmpty() const
    {
        return text.isEmpty() && toolCalls.isEmpty() && providerBlocks.isEmpty() &&
               stopReason.isEmpty();
    }
};

// The version every request names in "anthropic-version".
QTAGENT_CORE_PRIVATE_EXPORT QByteArray apiVersion();

// <baseUrl>/v1/messages, the base trimmed and stripped of trailing slashes; a base that
// already ends in "/v1" gets no second one.
QTAGENT_CORE_PRIVATE_EXPORT QUrl requestUrl(const QString& baseUrl);
// x-api-key (left out when the key is empty, for a local proxy that needs none),
// anthropic-version and content-type. The key goes as given: trim it first, and redact the
// same text.
QTAGENT_CORE_PRIVATE_EXPORT QVector<QPair<QByteArray, QByteArray>>
requestHeaders(const QString& apiKey);
// The Messages request. System messages are joined into "system"; consecutive messages of
// one role (tool results count as the user's) become one; an assistant's tool calls become
// tool_use blocks after its provider blocks and text; arguments that are not a JSON object go
// as {}. Messages that leave no block (an empty text) are dropped, as the service refuses
// empty content.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject requestBody(const ModelConfig& profile,
                                                    const QVector<ChatMessage>& messages,
                                                    const QVector<ToolSpec>& tools, bool streamed);

// A stop_reason in chat-completions terms: "end_turn" and "stop_sequence" are "stop",
// "max_tokens" and "model_context_window_exceeded" are "length", "tool_use" is "tool_calls",
// "refusal" is "content_filter"; any other goes through unchanged.
QTAGENT_CORE_PRIVATE_EXPORT QString mappedFinishReason(const QString& stopReason);
// The service's usage object with what the status bar and the executor read beside it:
// "prompt_tokens" (input + cache creation + cache read), "completion_tokens" (output) and
// "total_tokens". Empty stays empty.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject mappedUsage(const QJsonObject& serviceUsage);

// One whole message, as a request without streaming gets it.
QTAGENT_CORE_PRIVATE_EXPORT Answer decodeMessage(const QJsonObject& message);
// The message object ChatReply::response() hands out: the message as received, with usage as
// mappedUsage() gives it; a streamed one gets its content assembled (provider blocks, the text, the
// tool_use blocks) and its stop reason.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject messageJson(const Answer& answer);

// Whether a body or event is an error: "type": "error", or a non-empty "error" object.
QTAGENT_CORE_PRIVATE_EXPORT bool carriesServiceError(const QJsonObject& object);
QTAGENT_CORE_PRIVATE_EXPORT ServiceError serviceError(const QJsonObject& object);

// Statuses worth another attempt: 429, 500 and 529 (overloaded) as the service sends them,
// and 408, 502, 503 and 504 from what stands in front of it.
QTAGENT_CORE_PRIVATE_EXPORT bool isRetryableStatus(int status);
// Errors a stream reports that a new attempt may not meet: "overloaded_error" and its
// siblings of 429 and 500, "rate_limit_error" and "api_error". Only before any delta.
QTAGENT_CORE_PRIVATE_EXPORT bool isRetryable(const ServiceError& error);

// The chat-completions failure report under this service's heading, redacted alike.
QTAGENT_CORE_PRIVATE_EXPORT QString failureReport(OpenAIProtocol::Failure failure,
                                                  const QString& apiKey);

// Reads a streamed message as it arrives: text and thinking go out as pieces, tool input and
// signatures are assembled per content block. It stops at message_stop or at the first
// failure and ignores what follows; unknown events, block and delta types are skipped, as the
// service's versioning asks.
// The state and pieces are the chat-completions reader's, so one transfer passes either on.
class QTAGENT_CORE_PRIVATE_EXPORT StreamReader : public ChatStreamReader
{
public:
    explicit StreamReader(int lineLimit = EventStreamDecoder::DefaultLineLimit);

    // Any content_block_delta, of whatever kind, or a block that started with content. An
    // error after one is not retried: part of the answer may already be out.
    bool sawDelta() const;

    QString stopReason() const;
    QString finishReason() const;
    // The tool_use blocks in index order; input pieces joined, "{}" when none came.
    QVector<ToolCall> toolCalls() const;
    // The thinking and redacted_thinking blocks in index order, as sent back.
    QJsonArray providerBlocks() const;
    // The thinking text of all blocks, joined.
    QString reasoning() const;
    // message_start's usage updated by message_delta's, mapped by mappedUsage(); empty when none.
    QJsonObject usage() const;

    ServiceError error() const;
    // The data of the error event, for the report.
    QByteArray errorData() const;
    // An error event worth another attempt that came before any delta.
    bool errorIsRetryable() const;

    // The answer so far. The text is what the caller gathered from the text pieces: the
    // reader keeps no copy, so a long answer is held once.
    Answer answer(const QString& text) const;

private:
    struct Block
    {
        enum class Kind
        {
            Other,
            Text,
            ToolUse,
            Thinking,
            RedactedThinking
        };
        Kind kind = Kind::Other;
        QJsonObject start; // content_block_start's block, for what the deltas do not carry
        QString input;
        QString thinking;
        QString signature;
    };

    void take(const QVector<ServerSentEvent>& events, QVector<Piece>* pieces) override;
    void startBlock(const QJsonObject& event, QVector<Piece>* pieces);
    void takeDelta(const QJsonObject& event, QVector<Piece>* pieces);
    void takePiece(int index, const QString& type, const QString& field, const QString& piece,
                   QVector<Piece>* pieces);
    bool grow(QString& assembled, const QString& piece);

    const int m_limit;
    bool m_sawDelta = false;
    bool m_errorBeforeDelta = false;
    QJsonObject m_message;
    QJsonObject m_usage;
    QMap<int, Block> m_blocks;
    ServiceError m_error;
    QByteArray m_errorData;
};

} // namespace HalvernQtLib::QtAgent::AnthropicProtocol
