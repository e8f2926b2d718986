/*
 * Checks the protocol helpers on fixed bytes and strings, with no server and no event loop. Small
 * rules such as redirects, redaction and error reports are compared directly with expected values.
 * Stream data is fed to a new StreamReader, and its text pieces, tool calls, finish reason and
 * state are compared. Common chunks are read up to three ways: by the cheap path, by a reference
 * written here on Qt's JSON parser, and by the StreamReader. The table fixes which rows the cheap
 * path may take and what the reader must make of each.
 */
#include "network/OpenAIProtocol_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace HalvernQtLib::QtAgent::OpenAIProtocol;

namespace {

// Text pieces as they are, reasoning pieces marked with a leading "~".
QStringList described(const QVector<StreamReader::Piece>& pieces)
{
    // The mark lets a plain string comparison tell the two kinds apart, so reasoning that was
    // delivered as text would fail the test.
    QStringList texts;
    for (const StreamReader::Piece& piece : pieces)
        texts.append(piece.kind == StreamReader::Piece::Kind::Reasoning
                         ? QStringLiteral("~") + piece.text
                         : piece.text);
    return texts;
}

// What the full reading makes of a chunk, with Qt's parser: whether it is a common chunk (one
// delta holding content alone, or one piece of a call's arguments alone; no finish reason, no
// error member), and what it holds.
bool commonByTheParser(const QByteArray& data, CommonChunk* common)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject chunk = document.object();
    // Missing or wrongly typed members turn into empty values here, so a chunk without choices
    // ends up with an empty delta and is refused by the size check below. Further choices after
    // the first are ignored.
    const QJsonObject choice = chunk.value(QLatin1String("choices")).toArray().at(0).toObject();
    const QJsonObject delta = choice.value(QLatin1String("delta")).toObject();
    // The mere presence of an error member refuses the chunk, even when it is null. A finish
    // reason counts only when it is a string with content, since null reads as an empty string.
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
    // The default of -1 lets a missing index fall under the same check as a negative one.
    const double index = piece.value(QLatin1String("index")).toDouble(-1);
    // Two members in the piece mean index and arguments alone; an id or a type would make it more.
    // The comparison with int(index) refuses fractions: 0.5 becomes 0 and differs, while 2 stays
    // 2.
    if (calls.size() != 1 || piece.size() != 2 || function.size() != 1 ||
        !function.value(QLatin1String("arguments")).isString() || index < 0 || index != int(index))
        return false;
    common->kind = CommonChunk::Kind::Arguments;
    common->text = function.value(QLatin1String("arguments")).toString();
    common->callIndex = int(index);
    return true;
}

} // namespace

// Qt Test runs a slot once for each row of the _data slot with the same name; the slots without
// one run once.
class tst_OpenAIProtocol : public QObject
{
    Q_OBJECT

private slots:
    void redirectsStayOnTheSameHost_data();
    void redirectsStayOnTheSameHost();
    void redaction_data();
    void redaction();
    void escapedKeyIsRedactedBeforeTheCut();
    void serviceErrorNeedsContent_data();
    void serviceErrorNeedsContent();
    void reportLinesInOrder();
    void streamReaderStopsAtDoneAndAtErrors_data();
    void streamReaderStopsAtDoneAndAtErrors();
    void commonChunkCheapPathAgreesWithTheParser_data();
    void commonChunkCheapPathAgreesWithTheParser();
    void toolCallArgumentsParseOnlyWhenTheyCanBeAnObject_data();
    void toolCallArgumentsParseOnlyWhenTheyCanBeAnObject();
};

void tst_OpenAIProtocol::redirectsStayOnTheSameHost_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("followed");

    const QString api = QStringLiteral("https://api.example.com/v1/chat/completions");
    QTest::newRow("same origin") << api << QStringLiteral("https://api.example.com/v2/chat")
                                 << true;
    QTest::newRow("host in other case")
        << api << QStringLiteral("https://API.Example.com/v2") << true;
    // 443 is the default port of https, so the address is the same as without it and a plain
    // comparison of the port fields would not do.
    QTest::newRow("explicit default port")
        << api << QStringLiteral("https://api.example.com:443/v2") << true;
    // A move from http to https is allowed although the default port changes with it, from 80 to
    // 443. The next row keeps an explicit 8080 under both schemes, which is allowed too.
    QTest::newRow("upgrade to https") << QStringLiteral("http://api.example.com/v1")
                                      << QStringLiteral("https://api.example.com/v1") << true;
    QTest::newRow("upgrade keeping the port") << QStringLiteral("http://10.0.0.5:8080/v1")
                                              << QStringLiteral("https://10.0.0.5:8080/v1") << true;
    // Same host, but the request and its key would travel unencrypted.
    QTest::newRow("downgrade to http")
        << api << QStringLiteral("http://api.example.com/v1/chat/completions") << false;
    QTest::newRow("other host") << api << QStringLiteral("https://evil.example.net/v1") << false;
    QTest::newRow("sub-domain") << api << QStringLiteral("https://x.api.example.com/v1") << false;
    QTest::newRow("other port") << api << QStringLiteral("https://api.example.com:8443/v1")
                                << false;
    QTest::newRow("other scheme") << api << QStringLiteral("ftp://api.example.com/v1") << false;
}

void tst_OpenAIProtocol::redirectsStayOnTheSameHost()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, followed);

    QCOMPARE(isSameHostRedirect(QUrl(from), QUrl(to)), followed);
}

void tst_OpenAIProtocol::redaction_data()
{
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("redactedText");

    QTest::newRow("long key everywhere")
        << QStringLiteral("sk-12345678") << QStringLiteral("a sk-12345678 b Bearer sk-12345678")
        << QStringLiteral("a *** b Bearer ***");
    // A short key may turn up inside ordinary words, so it is masked only behind "Bearer ". The x
    // in "max" stays, and "Bearer xy" becomes "Bearer ***y" because the match doesn't look at what
    // follows the key.
    QTest::newRow("short key only after Bearer")
        << QStringLiteral("x") << QStringLiteral("max x: Bearer x, Bearer xy")
        << QStringLiteral("max x: Bearer ***, Bearer ***y");
    // Seven characters are still treated as short, so the bare number after "id" is left alone.
    QTest::newRow("seven characters are short")
        << QStringLiteral("1234567") << QStringLiteral("id 1234567; Bearer 1234567")
        << QStringLiteral("id 1234567; Bearer ***");
    QTest::newRow("no key") << QString() << QStringLiteral("Bearer x")
                            << QStringLiteral("Bearer x");
}

void tst_OpenAIProtocol::redaction()
{
    QFETCH(QString, apiKey);
    QFETCH(QString, text);
    QFETCH(QString, redactedText);

    // The string and the byte array versions must give the same result.
    QCOMPARE(redacted(text, apiKey), redactedText);
    QCOMPARE(redacted(text.toUtf8(), apiKey), redactedText.toUtf8());
}

void tst_OpenAIProtocol::escapedKeyIsRedactedBeforeTheCut()
{
    // The body spells the key with a JSON escape, so only its parsed form shows the key, and
    // the compact form is cut at 2000 characters right inside it.
    const QByteArray body = "[\"" + QByteArray(1995, 'a') + "sk-\\u0030123456789\"]";
    // The parsed form has two characters of JSON and 1995 letters before the key, 1997 in all.
    // Cutting at 2000 first would leave "sk-", which no longer matches the whole key and would
    // stay visible. Masking first puts "***" in those last three places, which gives exactly 2000
    // characters ending in "a***".
    const QString extract = bodyExtract(body, QStringLiteral("sk-0123456789"));
    QVERIFY(!extract.contains(QStringLiteral("sk-")));
    QCOMPARE(extract.size(), 2000);
    QVERIFY(extract.endsWith(QStringLiteral("a***")));
}

void tst_OpenAIProtocol::serviceErrorNeedsContent_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("error");

    QTest::newRow("object") << QByteArray(R"({"error":{"message":"m"}})") << true;
    QTest::newRow("string") << QByteArray(R"({"error":"bad"})") << true;
    // The member alone doesn't make an error: an empty object, an empty string, null and false all
    // count as none, so such an answer is read as usual.
    QTest::newRow("empty object") << QByteArray(R"({"error":{}})") << false;
    QTest::newRow("empty string") << QByteArray(R"({"error":""})") << false;
    QTest::newRow("null") << QByteArray(R"({"error":null})") << false;
    QTest::newRow("false") << QByteArray(R"({"error":false})") << false;
    QTest::newRow("absent") << QByteArray(R"({"choices":[]})") << false;
}

void tst_OpenAIProtocol::serviceErrorNeedsContent()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, error);

    QCOMPARE(carriesServiceError(QJsonDocument::fromJson(json).object()), error);
}

void tst_OpenAIProtocol::reportLinesInOrder()
{
    // All the fields used here are filled, so each optional line appears and its place can be
    // checked. The details stand between the network error and the attempts.
    Failure failure;
    failure.url = QUrl(QStringLiteral("http://127.0.0.1:1/chat/completions"));
    failure.status = 429;
    failure.reason = QStringLiteral("Too Many Requests");
    failure.networkError = 204;
    failure.networkErrorText = QStringLiteral("busy");
    failure.details = QStringList{QStringLiteral("Timeout: no data for 5 ms.")};
    failure.attempts = 3;
    // The report shows only the message from inside the JSON, not the whole body, and masks the
    // key within it.
    failure.body = R"({"error":{"message":"slow down, sk-secret-key-1"}})";
    // The extra parentheses around the expected list keep the macro from taking its commas for
    // separators between arguments.
    QCOMPARE(
        failureReport(failure, QStringLiteral("sk-secret-key-1")).split(QLatin1Char('\n')),
        (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                     QStringLiteral("URL: http://127.0.0.1:1/chat/completions"),
                     QStringLiteral("HTTP status: 429 Too Many Requests"),
                     QStringLiteral("Network error: 204 (busy)"),
                     QStringLiteral("Timeout: no data for 5 ms."), QStringLiteral("Attempts: 3"),
                     QStringLiteral("Response: slow down, ***")}));
}

void tst_OpenAIProtocol::streamReaderStopsAtDoneAndAtErrors_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("finishReason");

    // The line feeds stand in an ordinary literal of their own, because a raw string would keep
    // the backslashes as text. The blank line they make ends the event.
    const QByteArray a = R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                         "\n\n";
    const QByteArray stop = R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                            "\n\n";
    // In the rows that end the stream, another "a" follows in the same input. It must not come
    // out, so a reader that only looked at its state between calls of feed() would fail.
    QTest::newRow("done") << a + stop + "data: [DONE]\n\n" + a << QStringList{QStringLiteral("a")}
                          << int(StreamReader::State::Done) << QStringLiteral("stop");
    QTest::newRow("error chunk") << a +
                                        R"(data: {"error":{"message":"x"}})"
                                        "\n\n" +
                                        a
                                 << QStringList{QStringLiteral("a")}
                                 << int(StreamReader::State::ServiceError) << QString();
    // The data is not JSON here, so the name of the event has to be enough to report a service
    // error.
    QTest::newRow("error event") << "event: error\ndata: x\n\n" + a << QStringList()
                                 << int(StreamReader::State::ServiceError) << QString();
    QTest::newRow("open") << a + a << QStringList{QStringLiteral("a"), QStringLiteral("a")}
                          << int(StreamReader::State::Reading) << QString();
}

void tst_OpenAIProtocol::streamReaderStopsAtDoneAndAtErrors()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, pieces);
    QFETCH(int, state);
    QFETCH(QString, finishReason);

    StreamReader reader;
    QCOMPARE(described(reader.feed(stream)), pieces);
    QCOMPARE(int(reader.state()), state);
    QCOMPARE(reader.finishReason(), finishReason);
    // Feeding the same stream again must give nothing once the reader has stopped. Only the open
    // stream may go on giving pieces.
    QVERIFY(reader.feed(stream).isEmpty() || state == int(StreamReader::State::Reading));
}

// The cheap path reads the common chunks without the JSON parser. Wherever it answers, it must
// answer as the parser does; everything unusual it leaves to the full reading, which must then
// still give the same text pieces and tool calls ("call:" and the arguments).
void tst_OpenAIProtocol::commonChunkCheapPathAgreesWithTheParser_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("cheap");
    QTest::addColumn<QStringList>("outcome");

    // Here "around" goes in front of the choices and must bring its own trailing comma, as must
    // "rest" in the next helper. The choice is inserted as raw JSON, so a row can also pass two
    // choices or broken text.
    const auto chunk = [](const QByteArray& choice,
                          const QByteArray& around = QByteArray()) -> QByteArray {
        return "{\"id\":\"c-1\",\"object\":\"chat.completion.chunk\",\"created\":1718000000," +
               around + "\"choices\":[" + choice + "]}";
    };
    const auto content = [](const QByteArray& text,
                            const QByteArray& rest = QByteArray()) -> QByteArray {
        return "{\"index\":0,\"delta\":{\"content\":" + text + "}," + rest +
               "\"logprobs\":null,\"finish_reason\":null}";
    };
    const QString chinese = QStringLiteral("温度正常，😀");

    QTest::newRow("as services send it")
        << chunk(content("\"The pump\"")) << true << QStringList{QStringLiteral("The pump")};
    QTest::newRow("Chinese and emoji")
        << chunk(content("\"" + chinese.toUtf8() + "\"")) << true << QStringList{chinese};
    QTest::newRow("blanks everywhere")
        << QByteArray(" {\n\t\"choices\" : [ { \"delta\" : { \"content\" : \"a\" } ,\n "
                      "\"finish_reason\" : null } ] } \n")
        << true << QStringList{QStringLiteral("a")};
    QTest::newRow("no finish reason, no other field")
        << QByteArray("{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}") << true
        << QStringList{QStringLiteral("a")};
    // The cheap path accepts the chunk, but an empty text makes no piece, so the outcome is empty.
    QTest::newRow("empty content") << chunk(content("\"\"")) << true << QStringList();
    // Neither a null usage nor one nested in an unknown member may keep a chunk off the cheap
    // path.
    QTest::newRow("usage null and usage given")
        << chunk(content("\"a\""), "\"usage\":null,\"x\":{\"usage\":{\"total_tokens\":3}},") << true
        << QStringList{QStringLiteral("a")};
    // The added text closes the first choice and opens a second one, whose "b" is ignored by both
    // readings.
    QTest::newRow("second choice") << chunk(content("\"a\"") + ",{\"delta\":{\"content\":\"b\"}}")
                                   << true << QStringList{QStringLiteral("a")};
    QTest::newRow("nested unknown values")
        << chunk(content("\"a\"", "\"x\":[true,false,null,-12,0,{\"y\":[[]]},{}],")) << true
        << QStringList{QStringLiteral("a")};
    // JSON forbids raw control characters only below U+0020, so DEL may stand in a string as it
    // is.
    QTest::newRow("control character DEL")
        << chunk(content("\"a\x7f\"")) << true << QStringList{QStringLiteral("a\x7f")};

    // The last two escapes are a surrogate pair, d83d and de00, which together make one emoji.
    QTest::newRow("standard escapes")
        << chunk(content("\"a\\\"b\\\\\\/\\b\\f\\n\\r\\t\\u4e2d\\ud83d\\ude00\"")) << true
        << QStringList{QStringLiteral("a\"b\\/\b\f\n\r\t中😀")};

    const auto arguments = [](const QByteArray& piece) -> QByteArray {
        return "{\"index\":0,\"delta\":{\"tool_calls\":[" + piece +
               "]},\"logprobs\":null,\"finish_reason\":null}";
    };
    QTest::newRow("arguments piece")
        << chunk(arguments("{\"index\":0,\"function\":{\"arguments\":\"{\\\"id\\\":\"}}")) << true
        << QStringList{QStringLiteral("call:{\"id\":")};
    // The outcome doesn't show the index; the comparison of callIndex with the parser's value
    // does. The reader gives a single call here, although the index is 2.
    QTest::newRow("arguments of the third call, keys swapped")
        << chunk(arguments("{\"function\":{\"arguments\":\"温\"},\"index\":2}")) << true
        << QStringList{QStringLiteral("call:温")};
    // Unlike an empty content, an empty arguments piece leaves a trace: the call exists, with
    // empty arguments.
    QTest::newRow("empty arguments piece")
        << chunk(arguments("{\"index\":0,\"function\":{\"arguments\":\"\"}}")) << true
        << QStringList{QStringLiteral("call:")};

    // Left to the full reading.
    QTest::newRow("first piece of a call")
        << chunk(arguments("{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":"
                           "{\"name\":\"lookup\",\"arguments\":\"\"}}"))
        << false << QStringList{QStringLiteral("call:")};
    QTest::newRow("piece without index") << chunk(arguments("{\"function\":{\"arguments\":\"x\"}}"))
                                         << false << QStringList{QStringLiteral("call:x")};
    QTest::newRow("negative index")
        << chunk(arguments("{\"index\":-5,\"function\":{\"arguments\":\"x\"}}")) << false
        << QStringList{QStringLiteral("call:x")};
    QTest::newRow("index with a fraction")
        << chunk(arguments("{\"index\":0.5,\"function\":{\"arguments\":\"x\"}}")) << false
        << QStringList{QStringLiteral("call:x")};
    // A common chunk has room for one text and one index, so two pieces need the full reading.
    QTest::newRow("two pieces") << chunk(arguments(
                                       "{\"index\":0,\"function\":{\"arguments\":\"a\"}},"
                                       "{\"index\":1,\"function\":{\"arguments\":\"b\"}}"))
                                << false
                                << QStringList{QStringLiteral("call:a"), QStringLiteral("call:b")};
    // Qt's parser drops the backslash of an escape it doesn't know and keeps the letter.
    QTest::newRow("unknown escape")
        << chunk(content("\"a\\x\"")) << false << QStringList{QStringLiteral("ax")};
    QTest::newRow("lone surrogate escape")
        << chunk(content("\"\\ud83d!\"")) << false
        << QStringList{QString(QChar(0xd83d)) + QLatin1Char('!')};
    // The full reading keeps a byte order mark in the middle of a text as U+FEFF but drops one
    // that starts it, as the row that begins with it shows. The cheap path leaves both cases
    // alone.
    QTest::newRow("byte order mark after an escape")
        << chunk(content("\"a\\n\xef\xbb\xbf!\"")) << false
        << QStringList{QStringLiteral("a\n") + QChar(0xfeff) + QLatin1Char('!')};
    QTest::newRow("byte order mark after an escaped quote")
        << chunk(arguments(
               "{\"index\":0,\"function\":{\"arguments\":\"{\\\"id\\\"\xef\xbb\xbf: 1\"}}"))
        << false
        << QStringList{QStringLiteral("call:{\"id\"") + QChar(0xfeff) + QStringLiteral(": 1")};
    // The literal is split because a hexadecimal escape in C++ takes every hex digit that follows,
    // so "\xbfa" would be read as one escape. The rows with "!" need no such split.
    QTest::newRow("byte order mark starting the text")
        << chunk(content(QByteArray("\"\xef\xbb\xbf") + "a\"")) << false
        << QStringList{QStringLiteral("a")};
    QTest::newRow("byte order mark inside the text")
        << chunk(content("\"a\xef\xbb\xbf!\"")) << false
        << QStringList{QStringLiteral("a") + QChar(0xfeff) + QLatin1Char('!')};
    QTest::newRow("escaped NUL") << chunk(content("\"a\\u0000\"")) << false
                                 << QStringList{QStringLiteral("a") + QChar(0)};
    QTest::newRow("role next to the content")
        << chunk("{\"delta\":{\"role\":\"assistant\",\"content\":\"a\"}}") << false
        << QStringList{QStringLiteral("a")};

    QTest::newRow("escaped key") << QByteArray(
                                        "{\"cho\\u0069ces\":[{\"delta\":{\"content\":\"a\"}}]}")
                                 << false << QStringList{QStringLiteral("a")};
    QTest::newRow("finish reason")
        << chunk("{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}") << false
        << QStringList{QStringLiteral("a")};
    // The reference above would accept an empty finish reason. The cheap path may be stricter than
    // the parser, since whatever it refuses still gets the full reading.
    QTest::newRow("empty finish reason")
        << chunk("{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"\"}") << false
        << QStringList{QStringLiteral("a")};
    QTest::newRow("error null") << chunk(content("\"a\""), "\"error\":null,") << false
                                << QStringList{QStringLiteral("a")};
    QTest::newRow("fraction") << chunk(content("\"a\""), "\"x\":1.5,") << false
                              << QStringList{QStringLiteral("a")};
    QTest::newRow("exponent") << chunk(content("\"a\""), "\"x\":1e3,") << false
                              << QStringList{QStringLiteral("a")};
    QTest::newRow("twenty digits") << chunk(content("\"a\""), "\"x\":70000000003709551615,")
                                   << false << QStringList{QStringLiteral("a")};
    // A valid number that the cheap path still leaves alone, whereas the ten digits of "created"
    // in every chunk made by the helper don't stop it.
    QTest::newRow("sixteen digits") << chunk(content("\"a\""), "\"x\":1234567890123456,") << false
                                    << QStringList{QStringLiteral("a")};
    // Twenty arrays inside each other are valid JSON, and the parser reads them. The row with
    // nested unknown values shows that a few levels stay on the cheap path.
    QTest::newRow("deep unknown value")
        << chunk(content("\"a\"", "\"x\":" + QByteArray(20, '[') + QByteArray(20, ']') + ","))
        << false << QStringList{QStringLiteral("a")};
    QTest::newRow("content not a string") << chunk(content("7")) << false << QStringList();
    QTest::newRow("empty delta") << chunk("{\"delta\":{}}") << false << QStringList();
    QTest::newRow("no choices") << QByteArray("{\"choices\":[]}") << false << QStringList();
    // When a key repeats, the parser takes the last value, so "b" wins. A path that answered at
    // the first match would give "a", and must therefore refuse repeated keys.
    QTest::newRow("choices twice") << QByteArray("{\"choices\":[{\"delta\":{\"content\":\"a\"}}],"
                                                 "\"choices\":[{\"delta\":{\"content\":\"b\"}}]}")
                                   << false << QStringList{QStringLiteral("b")};
    QTest::newRow("finish reason twice")
        << chunk(
               "{\"delta\":{\"content\":\"a\"},\"finish_reason\":null,\"finish_reason\":\"stop\"}")
        << false << QStringList{QStringLiteral("a")};
    QTest::newRow("delta twice")
        << chunk("{\"delta\":{\"content\":\"a\"},\"delta\":{\"content\":\"b\"}}") << false
        << QStringList{QStringLiteral("b")};
    // JSON doesn't allow a raw tab in a string, but Qt's parser lets it through, and the text
    // keeps it.
    QTest::newRow("raw tab in the text")
        << chunk(content("\"a\tb\"")) << false << QStringList{QStringLiteral("a\tb")};
    QTest::newRow("tool call next to the content")
        << chunk("{\"delta\":{\"content\":\"a\",\"tool_calls\":[]}}") << false
        << QStringList{QStringLiteral("a")};

    // Not JSON at all: nothing, by either reading.
    QTest::newRow("leading zero") << chunk(content("\"a\""), "\"x\":012,") << false
                                  << QStringList();
    QTest::newRow("garbage after the object")
        << chunk(content("\"a\"")) + "x" << false << QStringList();
    // Only the closing brace is missing, so the content was already complete when the data ended.
    // It still must not be delivered.
    QTest::newRow("cut short") << chunk(content("\"a\"")).chopped(1) << false << QStringList();

    QTest::newRow("misspelt literal")
        << chunk(content("\"a\""), "\"x\":tru,") << false << QStringList();
    // From here on the bytes are not valid UTF-8: a continuation byte without its lead byte, "/"
    // spelt in two bytes instead of one, the surrogate U+D800, and U+110000, just past the last
    // code point. Such a chunk is dropped whole.
    QTest::newRow("lone continuation byte")
        << chunk(content("\"a\x80\"")) << false << QStringList();
    QTest::newRow("overlong slash") << chunk(content("\"\xc0\xaf\"")) << false << QStringList();
    QTest::newRow("encoded surrogate")
        << chunk(content("\"\xed\xa0\x80\"")) << false << QStringList();
    QTest::newRow("beyond U+10FFFF")
        << chunk(content("\"\xf4\x90\x80\x80\"")) << false << QStringList();
    QTest::newRow("top-level array") << QByteArray("[{\"choices\":[]}]") << false << QStringList();
}

void tst_OpenAIProtocol::commonChunkCheapPathAgreesWithTheParser()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, cheap);
    QFETCH(QStringList, outcome);

    CommonChunk common;
    // The comparison works both ways: taking an unusual chunk fails the row, and so does leaving a
    // common one to the slower reading.
    QCOMPARE(readCommonChunk(data, &common), cheap);
    if (cheap) {
        // A content chunk sets no callIndex in the reference, so comparing it also requires the
        // cheap path to leave the initial value alone.
        CommonChunk parsed;
        QVERIFY(commonByTheParser(data, &parsed));
        QCOMPARE(int(common.kind), int(parsed.kind));
        QCOMPARE(common.text, parsed.text);
        QCOMPARE(common.callIndex, parsed.callIndex);
    }
    // Qt 5's parser leaks when a key repeats and its earlier value is an object or an array;
    // the full reading of these rows runs on Qt 6 only.
    const QByteArray tag = QTest::currentDataTag();
    if (QT_VERSION < QT_VERSION_CHECK(6, 0, 0) && (tag == "choices twice" || tag == "delta twice"))
        return;
    // An event's data lines are joined with line feeds, so the data can hold them too.
    QByteArray event;
    // The row with blanks everywhere holds three line feeds and becomes four data lines, the last
    // of them empty. The reader has to join them into the same JSON again.
    for (const QByteArray& line : data.split('\n'))
        event += "data: " + line + '\n';
    StreamReader reader;
    // The additional line feed makes the blank line that ends the event; without it the reader
    // would still be waiting for more.
    QStringList read = described(reader.feed(event + '\n'));
    // Arguments don't come out of feed() as pieces but collect in the reader, so they are added
    // after the text.
    for (const ToolCall& call : reader.toolCalls())
        read.append(QStringLiteral("call:") + call.argumentsText);
    QCOMPARE(read, outcome);
    // Even data that is no JSON leaves the reader in the Reading state: a broken chunk is skipped
    // and doesn't end the stream.
    QCOMPARE(int(reader.state()), int(StreamReader::State::Reading));
}

void tst_OpenAIProtocol::toolCallArgumentsParseOnlyWhenTheyCanBeAnObject_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QJsonObject>("parsed");

    const QJsonObject object{{QStringLiteral("id"), QStringLiteral("P-101")}};
    QTest::newRow("object") << QStringLiteral("{\"id\":\"P-101\"}") << object;
    // Blanks and a byte order mark before the brace must not hide the object from the parsing.
    QTest::newRow("blanks and byte order mark before it")
        << QString(QChar(0xfeff)) + QStringLiteral(" \n\t{\"id\":\"P-101\"}") << object;
    // An object further on in the text doesn't count; the first character that isn't skipped has
    // to open it.
    QTest::newRow("text") << QStringLiteral("The pump {\"id\":1}") << QJsonObject();
    QTest::newRow("array") << QStringLiteral("[{\"id\":\"P-101\"}]") << QJsonObject();
    // This one starts like an object but doesn't parse. The result is an empty object, while
    // argumentsText still holds the text as it was sent.
    QTest::newRow("broken object") << QStringLiteral("{\"id\":") << QJsonObject();
    QTest::newRow("empty") << QString() << QJsonObject();
}

void tst_OpenAIProtocol::toolCallArgumentsParseOnlyWhenTheyCanBeAnObject()
{
    QFETCH(QString, arguments);
    QFETCH(QJsonObject, parsed);

    // The arguments are a string that itself contains JSON. Building the chunk from Qt's JSON
    // types leaves the escaping to toJson(), so each row can give its text as it is.
    QJsonObject function{{QStringLiteral("arguments"), arguments},
                         {QStringLiteral("name"), QStringLiteral("lookup")}};
    const QJsonObject call{{QStringLiteral("index"), 0},
                           {QStringLiteral("id"), QStringLiteral("c1")},
                           {QStringLiteral("function"), function}};
    const QJsonObject chunk{
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("delta"),
                                 QJsonObject{{QStringLiteral("tool_calls"), QJsonArray{call}}}}}}}};
    StreamReader reader;
    reader.feed("data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n");
    // The order matters: takeToolCalls() empties the reader, as the check after the loop shows, so
    // the copy from toolCalls() has to be fetched first. Both must hold the same call.
    const QVector<ToolCall> shared = reader.toolCalls();
    const QVector<ToolCall> taken = reader.takeToolCalls();
    for (const QVector<ToolCall>& calls : {shared, taken}) {
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.at(0).argumentsText, arguments);
        QCOMPARE(calls.at(0).arguments, parsed);
    }
    QVERIFY(reader.toolCalls().isEmpty());
    // The same call read as part of a plain answer must give the same arguments, and the index,
    // which belongs to streamed pieces, does no harm there.
    const QVector<ToolCall> plain = toolCallsFromJson(QJsonArray{call});
    QCOMPARE(plain.value(0).arguments, parsed);
}

// Nothing here needs an event loop, so no application object is created.
QTEST_APPLESS_MAIN(tst_OpenAIProtocol)
#include "tst_openaiprotocol.moc"
