#pragma once

#include "OpenAIProtocol_p.h"
#include "PostTransfer_p.h"

#include <QtAgent/ChatTypes.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

// What the chat transfer needs to know of a wire format: how a stream is read, which statuses
// deserve another attempt, how a failure is reported and what a whole answer says. One
// transfer then serves the chat-completions and the Messages formats alike.
class QTAGENT_CORE_PRIVATE_EXPORT ChatTransferProtocol : public PostTransfer::Protocol
{
public:
    using Piece = ChatStreamReader::Piece;
    using State = ChatStreamReader::State;

    // One attempt's stream; every attempt gets a fresh one.
    class Reader
    {
    public:
        virtual ~Reader() = default;
        virtual QVector<Piece> feed(const QByteArray& bytes) = 0;
        virtual QVector<Piece> finish() = 0;
        virtual State state() const = 0;
        virtual bool sawEvent() const = 0;
        virtual bool sawDone() const = 0;
        virtual bool endedInsideEvent() const = 0;
        virtual QString finishReason() const = 0;
        virtual bool hasToolCalls() const = 0;
        virtual QVector<ToolCall> takeToolCalls() = 0;
        virtual QJsonObject usage() const = 0;
        virtual QJsonArray providerBlocks() const { return {}; }
        virtual QByteArray errorData() const = 0;
        // An error event that a new attempt may not meet, before anything was passed on.
        virtual bool errorIsRetryable() const { return false; }
    };

    // What one whole answer says; empty when it says nothing.
    struct Plain
    {
        QString text;
        QString reasoning;
        QVector<ToolCall> toolCalls;
        QString finishReason;
        QJsonObject usage;
        QJsonArray providerBlocks;
        // The chat-completion object the reply hands out; empty to build it from the fields.
        QJsonObject response;
        bool failed = false; // the body is an error, or says nothing
    };

    virtual std::unique_ptr<Reader> newReader() const = 0;
    virtual Plain decodePlain(const QJsonObject& body) const = 0;
    // Whether a stream without its end marker is cut even when its framing ended it: the
    // Messages stream always ends with message_stop or a stop reason.
    virtual bool needsEndOfMessage() const = 0;

    // The formats, shared by every transfer.
    static const ChatTransferProtocol& openAI();
    static const ChatTransferProtocol& anthropic();
};

} // namespace HalvernQtLib::QtAgent
