// libFuzzer target: arbitrary bytes as a streamed chat answer, read by the private protocol
// unit whole and in slices, and as a body for the failure report. Besides the sanitizers it
// checks what a user relies on: the events and the text do not depend on how the transport
// splits the bytes, nothing follows "[DONE]" or a failure, and no API key survives in a report.
//
// The cheap path for the common chunks must agree with the JSON parser wherever it answers:
// for every event's data, and for the whole input taken as one chunk.
//
// The first input byte picks the slice size (low six bits) and whether the reader's line limit
// is tiny (bit 6, to reach the limit's paths) and the key a short placeholder (bit 7).

#include "network/EventStreamDecoder_p.h"
#include "network/OpenAIProtocol_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

using namespace HalvernQtLib::QtAgent;
using namespace HalvernQtLib::QtAgent::OpenAIProtocol;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool sameEvents(const QVector<ServerSentEvent>& a, const QVector<ServerSentEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i).type != b.at(i).type || a.at(i).data != b.at(i).data ||
            a.at(i).id != b.at(i).id || a.at(i).retry != b.at(i).retry)
            return false;
    }
    return true;
}

// The parser's reading of a common chunk: one delta holding content alone, or one piece of a
// call's arguments alone; no finish reason, no error member.
bool commonByTheParser(const QByteArray& data, CommonChunk* common)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject chunk = document.object();
    const QJsonObject choice = chunk.value(QLatin1String("choices")).toArray().at(0).toObject();
    const QJsonObject delta = choice.value(QLatin1String("delta")).toObject();
    if (chunk.contains(QLatin1String("error")) || delta.size() != 1 ||
        !choice.value(QLatin1String("finish_reason")).toString().isEmpty())
        return false;
    if (delta.value(QLatin1String("content")).isString()) {
        common->kind = CommonChunk::Kind::Content;
        common->text = delta.value(QLatin1String("content")).toString();
        return true;
    }
    const QJsonArray calls = delta.value(QLatin1String("tool_calls")).toArray();
    const QJsonObject piece = calls.at(0).toObject();
    const QJsonObject function = piece.value(QLatin1String("function")).toObject();
    const double index = piece.value(QLatin1String("index")).toDouble(-1);
    if (calls.size() != 1 || piece.size() != 2 || function.size() != 1 ||
        !function.value(QLatin1String("arguments")).isString() || index < 0 || index != int(index))
        return false;
    common->kind = CommonChunk::Kind::Arguments;
    common->text = function.value(QLatin1String("arguments")).toString();
    common->callIndex = int(index);
    return true;
}

void checkCheapPath(const QByteArray& data)
{
    CommonChunk cheap;
    if (!readCommonChunk(data, &cheap))
        return;
    CommonChunk parsed;
    check(commonByTheParser(data, &parsed));
    check(cheap.kind == parsed.kind && cheap.text == parsed.text &&
          cheap.callIndex == parsed.callIndex);
}

struct Read
{
    QVector<StreamReader::Piece> pieces;
    StreamReader::State state = StreamReader::State::Reading;
    QString finishReason;
    QStringList toolCalls;
    bool endedInsideEvent = false;
};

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
    read.pieces += reader.finish();
    read.state = reader.state();
    read.finishReason = reader.finishReason();
    for (const ToolCall& call : reader.toolCalls())
        read.toolCalls << call.id + QLatin1Char('|') + call.name + QLatin1Char('|') +
                              call.argumentsText;
    read.endedInsideEvent = reader.endedInsideEvent();
    return read;
}

QVector<ServerSentEvent> decodeInSlices(const QByteArray& body, int slice, int lineLimit,
                                        bool* endedInside, bool* failed)
{
    EventStreamDecoder decoder(lineLimit);
    QVector<ServerSentEvent> events;
    for (int offset = 0; offset < body.size(); offset += slice)
        events += decoder.feed(body.mid(offset, slice));
    events += decoder.finish();
    *endedInside = decoder.endedInsideEvent();
    *failed = decoder.hasError();
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    const int slice = (data[0] & 0x3f) + 1;
    const int lineLimit = data[0] & 0x40 ? 64 : EventStreamDecoder::DefaultLineLimit;
    const QString apiKey = data[0] & 0x80 ? QStringLiteral("x") : QStringLiteral("sk-fuzz-0123");

    bool wholeInside = false;
    bool wholeFailed = false;
    bool slicedInside = false;
    bool slicedFailed = false;
    const QVector<ServerSentEvent> whole =
        decodeInSlices(body, qMax(1, body.size()), lineLimit, &wholeInside, &wholeFailed);
    const QVector<ServerSentEvent> sliced =
        decodeInSlices(body, slice, lineLimit, &slicedInside, &slicedFailed);
    check(sameEvents(whole, sliced));
    check(wholeFailed == slicedFailed);
    check(wholeFailed || wholeInside == slicedInside);
    for (const ServerSentEvent& event : whole)
        checkCheapPath(event.data);
    checkCheapPath(body);

    const Read a = readInSlices(body, qMax(1, body.size()), lineLimit);
    const Read b = readInSlices(body, slice, lineLimit);
    check(a.pieces == b.pieces);
    check(a.state == b.state);
    check(a.finishReason == b.finishReason);
    check(a.toolCalls == b.toolCalls);

    Failure failure;
    failure.url = QUrl(QStringLiteral("http://127.0.0.1/v1/chat/completions"));
    failure.status = 200;
    failure.body = body + apiKey.toUtf8() + body;
    const QString report = failureReport(failure, apiKey);
    if (apiKey.size() >= 8)
        check(!report.contains(apiKey));
    check(!report.contains(QStringLiteral("Bearer ") + apiKey));
    (void)bodyExtract(body);
    return 0;
}
