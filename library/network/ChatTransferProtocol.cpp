/*
 * Adapts two wire formats, chat-completions and Messages, to the one interface a chat transfer
 * works with. The format objects hold no state and hand out a new reader on request, so what is
 * known of a stream lives in its reader and a second attempt begins clean. The readers pass each
 * call on to the stream reader of their own protocol namespace. A body that came whole goes
 * through decodePlain() instead, which copies the decoded answer into the common Plain.
 */
#include "ChatTransferProtocol_p.h"

#include "AnthropicProtocol_p.h"

namespace HalvernQtLib::QtAgent {

namespace {

// Leaves providerBlocks() and errorIsRetryable() at their defaults: this format reports no
// provider blocks, and an error event in its stream is not called retryable.
class OpenAIReader final : public ChatTransferProtocol::Reader
{
public:
    QVector<ChatTransferProtocol::Piece> feed(const QByteArray& bytes) override
    {
        return m_reader.feed(bytes);
    }
    QVector<ChatTransferProtocol::Piece> finish() override { return m_reader.finish(); }
    ChatTransferProtocol::State state() const override { return m_reader.state(); }
    bool sawEvent() const override { return m_reader.sawEvent(); }
    bool sawDone() const override { return m_reader.sawDone(); }
    bool endedInsideEvent() const override { return m_reader.endedInsideEvent(); }
    QString finishReason() const override { return m_reader.finishReason(); }
    bool hasToolCalls() const override { return m_reader.hasToolCalls(); }
    QVector<ToolCall> takeToolCalls() override { return m_reader.takeToolCalls(); }
    QJsonObject usage() const override { return m_reader.usage(); }
    QByteArray errorData() const override { return m_reader.errorData(); }

private:
    OpenAIProtocol::StreamReader m_reader;
};

class OpenAIFormat final : public ChatTransferProtocol
{
public:
    std::unique_ptr<Reader> newReader() const override { return std::make_unique<OpenAIReader>(); }

    // 409 is what some compatible services answer for a request they could not yet take.
    bool isRetryableStatus(int status) const override
    {
        // Retrying is limited to the listed codes. 503 gets another attempt, while 501, 400 and
        // 401 reach the default and do not.
        switch (status) {
        case 408:
        case 409:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
        }
    }

    QString failureReport(const OpenAIProtocol::Failure& failure,
                          const QString& apiKey) const override
    {
        return OpenAIProtocol::failureReport(failure, apiKey);
    }

    Plain decodePlain(const QJsonObject& body) const override
    {
        const OpenAIProtocol::Answer answer = OpenAIProtocol::decodeCompletion(body);
        Plain plain;
        // A service error wins over any content: a body with both an error and some text still
        // counts as failed. The fields below are filled either way, so failed has to be looked at
        // before them.
        plain.failed = OpenAIProtocol::carriesServiceError(body) || answer.isEmpty();
        plain.text = answer.text;
        plain.reasoning = answer.reasoning;
        plain.toolCalls = answer.toolCalls;
        plain.finishReason = answer.finishReason;
        plain.usage = answer.usage;
        // The body already is a chat-completion object, so it is handed on whole and nothing has
        // to be rebuilt from the fields.
        plain.response = body;
        return plain;
    }

    bool needsEndOfMessage() const override { return false; }
};

// Unlike its chat-completions counterpart, it also overrides the two optional calls, so provider
// blocks and the retry verdict on an error event reach the transfer.
class AnthropicReader final : public ChatTransferProtocol::Reader
{
public:
    QVector<ChatTransferProtocol::Piece> feed(const QByteArray& bytes) override
    {
        return m_reader.feed(bytes);
    }
    QVector<ChatTransferProtocol::Piece> finish() override { return m_reader.finish(); }
    ChatTransferProtocol::State state() const override { return m_reader.state(); }
    bool sawEvent() const override { return m_reader.sawEvent(); }
    bool sawDone() const override { return m_reader.sawDone(); }
    bool endedInsideEvent() const override { return m_reader.endedInsideEvent(); }
    QString finishReason() const override { return m_reader.finishReason(); }
    // Worked out from the list of calls itself, so the answer turns true once that list holds an
    // entry.
    bool hasToolCalls() const override { return !m_reader.toolCalls().isEmpty(); }
    QVector<ToolCall> takeToolCalls() override { return m_reader.toolCalls(); }
    QJsonObject usage() const override { return m_reader.usage(); }
    QJsonArray providerBlocks() const override { return m_reader.providerBlocks(); }
    QByteArray errorData() const override { return m_reader.errorData(); }
    bool errorIsRetryable() const override { return m_reader.errorIsRetryable(); }

private:
    AnthropicProtocol::StreamReader m_reader;
};

class AnthropicFormat final : public ChatTransferProtocol
{
public:
    std::unique_ptr<Reader> newReader() const override
    {
        return std::make_unique<AnthropicReader>();
    }

    bool isRetryableStatus(int status) const override
    {
        return AnthropicProtocol::isRetryableStatus(status);
    }

    // The failure type is the one both formats share; what differs is the report made of it.
    QString failureReport(const OpenAIProtocol::Failure& failure,
                          const QString& apiKey) const override
    {
        // Qualified: the argument's namespace offers OpenAIProtocol's overload as well.
        return AnthropicProtocol::failureReport(failure, apiKey);
    }

    Plain decodePlain(const QJsonObject& body) const override
    {
        const AnthropicProtocol::Answer answer = AnthropicProtocol::decodeMessage(body);
        Plain plain;
        plain.failed = AnthropicProtocol::carriesServiceError(body) || answer.isEmpty();
        plain.text = answer.text;
        plain.reasoning = answer.reasoning;
        plain.toolCalls = answer.toolCalls;
        plain.finishReason = answer.finishReason;
        plain.usage = answer.usage;
        // Needed here because these blocks have no place in the common text, reasoning and tool
        // call fields; the chat-completions format leaves them empty.
        plain.providerBlocks = answer.providerBlocks;
        // ChatReply::response() is a chat-completion object everywhere; the reply builds it.
        return plain;
    }

    bool needsEndOfMessage() const override { return true; }
};

} // namespace

const ChatTransferProtocol& ChatTransferProtocol::openAI()
{
    // Built on the first call, which C++ makes thread-safe, and kept until the program ends. A
    // transfer can therefore hold a plain reference instead of owning its format.
    static const OpenAIFormat format;
    return format;
}

const ChatTransferProtocol& ChatTransferProtocol::anthropic()
{
    static const AnthropicFormat format;
    return format;
}

} // namespace HalvernQtLib::QtAgent
