#pragma once

#include "ChatStreamReader_p.h"
#include "EventStreamDecoder_p.h"

#include <QtAgent/ChatTypes.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

// The OpenAI chat-completions wire format: what a request carries and what its answers mean.
// Kept apart from the transfer so that the reply, the model, the tests and the fuzzer share one
// reading of it; the JSON forms of ChatTypes.h are written here too.
namespace HalvernQtLib::QtAgent::OpenAIProtocol {

// What one whole completion, or one streamed chunk, says.
struct Answer
{
    QString text;
    QString reasoning; // "reasoning_content", or "reasoning" as some servers name it
    QVector<ToolCall> toolCalls;
    QString finishReason;
    QJsonObject usage;

    bool isEmpty() const { return text.isEmpty() && toolCalls.isEmpty() && finishReason.isEmpty(); }
};

// A message as the service reads it. A null content, an empty name, tool-call id, tool calls
// or reasoning are left out.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject messageJson(const ChatMessage& message);
// {"type": "function", "function": {name, description, parameters}}; the permission stays here.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject toolSpecJson(const ToolSpec& tool);
// {"id", "type": "function", "function": {name, arguments}}, the arguments' text as given.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject toolCallJson(const QString& id, const QString& name,
                                                     const QString& argumentsText);

// <baseUrl>/chat/completions; the base trimmed and stripped of trailing slashes.
QTAGENT_CORE_PRIVATE_EXPORT QUrl requestUrl(const QString& baseUrl);
// A streamed request asks for a usage chunk when the profile says so.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject requestBody(const ModelConfig& profile,
                                                    const QVector<ChatMessage>& messages,
                                                    const QVector<ToolSpec>& tools, bool streamed);

// The tool calls of "tool_calls" as sent; the arguments are parsed when they are a JSON object.
QTAGENT_CORE_PRIVATE_EXPORT QVector<ToolCall> toolCallsFromJson(const QJsonArray& calls);
// The tool calls in the form the service expects them back in an assistant message.
QTAGENT_CORE_PRIVATE_EXPORT QJsonArray toolCallsJson(const QVector<ToolCall>& calls);
// The "content" string of choices[0]'s message; null when there is none.
QTAGENT_CORE_PRIVATE_EXPORT QString messageContent(const QJsonObject& completion);
// choices[0] of a whole completion: message content, tool calls and finish reason.
QTAGENT_CORE_PRIVATE_EXPORT Answer decodeCompletion(const QJsonObject& completion);
// The chat-completion object of one answer, in the form a plain request gets it.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject completionJson(const Answer& answer);
// A completion whose one choice asks for these tool calls with this content (a string, also
// when empty), finish reason "tool_calls": what a scripted model answers.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject toolCallCompletionJson(const QJsonArray& toolCalls,
                                                               const QString& content);

// Whether an answer object reports a failure: an "error" that is a non-empty object or a
// non-empty string. Some services put "error": null or {} into ordinary chunks.
QTAGENT_CORE_PRIVATE_EXPORT bool carriesServiceError(const QJsonObject& object);

// A short, readable text for a response body: the service's own error message when it sent
// one, else the body itself, cut to 2000 bytes. The key is redacted before any cut, also where
// the body spelt it with JSON escapes.
QTAGENT_CORE_PRIVATE_EXPORT QString bodyExtract(const QByteArray& body,
                                                const QString& apiKey = QString());

// The key in a text replaced by "***". A key of 8 or more characters goes wherever it occurs;
// a shorter one (a placeholder such as "x") only where it follows "Bearer ", so a report stays
// readable.
QTAGENT_CORE_PRIVATE_EXPORT QString redacted(QString text, const QString& apiKey);
QTAGENT_CORE_PRIVATE_EXPORT QByteArray redacted(QByteArray bytes, const QString& apiKey);

// Whether a redirect may carry the key: only to the same host and port, or from http to https
// on the same host.
QTAGENT_CORE_PRIVATE_EXPORT bool isSameHostRedirect(const QUrl& from, const QUrl& to);

// Everything a failure report says; see failureReport().
struct Failure
{
    QUrl url;
    int status = -1; // no HTTP status line when negative
    QString reason;
    int networkError = 0; // no network error line when 0
    QString networkErrorText;
    QStringList details; // lines between the network error and the attempts
    int attempts = 1;
    QByteArray body;
    QString heading; // the first line; the chat-completions one when empty
};

// The multi-line report of a failed request, redacted as a whole; the body is redacted before
// its extract is cut, so no part of the key survives the cut.
QTAGENT_CORE_PRIVATE_EXPORT QString failureReport(const Failure& failure, const QString& apiKey);

// What the cheap path reads from the two chunks nearly every event of a streamed answer is:
// one choice whose delta holds a piece of content alone, or one piece of a tool call's
// arguments alone ({"index": n, "function": {"arguments": "..."}}), with no finish reason and
// no error.
struct CommonChunk
{
    enum class Kind
    {
        Content,
        Arguments
    };
    Kind kind = Kind::Content;
    QString text; // the content, or the piece of the arguments
    int callIndex = 0;
};

// True for a common chunk, read into chunk; false for anything else and for anything the path
// does not vouch for (other fields in the delta, unusual escapes, fractions, ...), which the
// full reading then takes. Never true where the JSON parser would read the data otherwise.
QTAGENT_CORE_PRIVATE_EXPORT bool readCommonChunk(const QByteArray& data, CommonChunk* chunk);

// Reads a streamed answer as it arrives: events, their chunks, the end marker, failures
// reported inside the stream. It stops at "[DONE]" or at the first failure and ignores what
// follows.
class QTAGENT_CORE_PRIVATE_EXPORT StreamReader : public ChatStreamReader
{
public:
    explicit StreamReader(int lineLimit = EventStreamDecoder::DefaultLineLimit);

    QString finishReason() const;
    bool hasToolCalls() const;
    // The tool calls assembled from their pieces, in index order.
    QVector<ToolCall> toolCalls() const;
    // The same, handed over once the stream has ended: the assembled texts move into the calls
    // instead of being shared with the reader, which keeps no copy.
    QVector<ToolCall> takeToolCalls();
    // The last usage object the stream reported; empty when none.
    QJsonObject usage() const;
    // The data of the event that reported a failure.
    QByteArray errorData() const;

private:
    struct PartialCall
    {
        QString id;
        QString name;
        QString arguments;
    };

    void take(const QVector<ServerSentEvent>& events, QVector<Piece>* pieces) override;
    void takeToolCalls(const QJsonArray& pieces);

    QString m_finishReason;
    QJsonObject m_usage;
    QMap<int, PartialCall> m_calls;
    int m_lastCall = -1;
    QByteArray m_errorData;
};

} // namespace HalvernQtLib::QtAgent::OpenAIProtocol
