// libFuzzer target: arbitrary bytes as a streamed Anthropic message, read whole and in slices,
// and as a body for the failure report. Besides the sanitizers it checks what a user relies
// on: what the reader makes of a stream does not depend on how the transport splits the bytes,
// nothing is passed on after message_stop or a failure, a read answer always builds a request
// again, and no API key survives in a report.
//
// The first input byte picks the slice size (low six bits) and whether the reader's limit is
// tiny (bit 6, to reach the limit's paths) and the key a short placeholder (bit 7).

#include "network/AnthropicProtocol_p.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

using namespace HalvernQtLib::QtAgent;
using namespace HalvernQtLib::QtAgent::AnthropicProtocol;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Read
{
    QVector<StreamReader::Piece> pieces;
    StreamReader::State state = StreamReader::State::Reading;
    QByteArray answer;
    bool retryable = false;
};

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Read readInSlices(const QByteArray& body, int slice, int lineLimit)
{
    StreamReader reader(lineLimit);
    Read read;
    for (int offset = 0; offset < body.size(); offset += slice) {
        const QVector<StreamReader::Piece> pieces = reader.feed(body.mid(offset, slice));
        // Once the reader has stopped, it passes nothing more on.
        check(pieces.isEmpty() || read.state == StreamReader::State::Reading);
        read.pieces += pieces;
        read.state = reader.state();
    }
    const QVector<StreamReader::Piece> last = reader.finish();
    check(last.isEmpty() || read.state == StreamReader::State::Reading);
    read.pieces += last;
    read.state = reader.state();
    QString text;
    for (const StreamReader::Piece& piece : read.pieces) {
        if (piece.kind == StreamReader::Piece::Kind::Text)
            text += piece.text;
    }
    const Answer answer = reader.answer(text);
    read.answer = compact(messageJson(answer));
    read.retryable = reader.errorIsRetryable();

    // Whatever was read goes back as the echoed assistant message without tripping anything.
    ChatMessage echoed;
    echoed.role = QStringLiteral("assistant");
    echoed.content = answer.text;
    echoed.toolCalls = toolCallsToJson(answer.toolCalls);
    echoed.providerBlocks = answer.providerBlocks;
    ModelConfig profile;
    profile.thinkingBudget = 2048;
    profile.promptCaching = true;
    (void)requestBody(profile, {echoed}, {}, true);
    return read;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    const int slice = (data[0] & 0x3f) + 1;
    const int lineLimit = data[0] & 0x40 ? 64 : EventStreamDecoder::DefaultLineLimit;
    const QString apiKey =
        data[0] & 0x80 ? QStringLiteral("x") : QStringLiteral("sk-ant-fuzz-0123");

    const Read a = readInSlices(body, qMax(1, body.size()), lineLimit);
    const Read b = readInSlices(body, slice, lineLimit);
    check(a.pieces == b.pieces);
    check(a.state == b.state);
    check(a.answer == b.answer);
    check(a.retryable == b.retryable);

    (void)decodeMessage(QJsonDocument::fromJson(body).object());
    OpenAIProtocol::Failure failure;
    failure.url = requestUrl(QStringLiteral("http://127.0.0.1"));
    failure.status = 529;
    failure.body = body + apiKey.toUtf8() + body;
    const QString report = AnthropicProtocol::failureReport(failure, apiKey);
    if (apiKey.size() >= 8)
        check(!report.contains(apiKey));
    return 0;
}
