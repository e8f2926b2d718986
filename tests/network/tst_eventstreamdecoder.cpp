/*
 * Feeds server-sent event streams to EventStreamDecoder and compares the decoded events as short
 * strings. Table rows give a byte stream and the expected events; splits() cuts the stream in many
 * ways, decodeInPieces() runs a new decoder over each cut, and describe() renders the events.
 * Complete events come out of feed(), and finish() must follow the last piece because it may
 * release one more. Separate tests cover the id and retry values that outlive an event, and the
 * size limit that stops a decoder for good.
 */
#include "network/EventStreamDecoder_p.h"

#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// One line per event: "type|data|id", the data's line feeds shown as "\n".
QString describe(const ServerSentEvent& event)
{
    // An event without type or id whose data is "a", a line feed and "b" becomes "|a\nb|", with
    // the line feed spelled as a backslash and an n.
    QString data = QString::fromUtf8(event.data);
    data.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QStringList{event.type, data, event.id}.join(QLatin1Char('|'));
}

struct Decoded
{
    QStringList events;
    bool endedInsideEvent = false;
};

Decoded decodeInPieces(const QList<QByteArray>& pieces)
{
    // The decoder keeps unfinished lines and the last id between calls, so each way of splitting
    // needs a new one.
    EventStreamDecoder decoder;
    Decoded decoded;
    for (const QByteArray& piece : pieces) {
        for (const ServerSentEvent& event : decoder.feed(piece))
            decoded.events.append(describe(event));
    }
    // An event whose lines are complete but which no blank line has closed, such as a trailing
    // "data: b\n", only appears here.
    for (const ServerSentEvent& event : decoder.finish())
        decoded.events.append(describe(event));
    // Read after finish(), when it is settled whether the input stopped in the middle of a line.
    decoded.endedInsideEvent = decoder.endedInsideEvent();
    return decoded;
}

// The stream whole, cut once at every position, and one byte at a time: the events must not
// depend on where the transport splits the bytes.
QVector<QList<QByteArray>> splits(const QByteArray& stream)
{
    // For the 8 bytes of "data: a\r" this gives 9 splits: the whole, 7 cuts and the single bytes.
    // An empty stream gives two: one empty piece, and no piece at all.
    QVector<QList<QByteArray>> result{{stream}};
    for (int cut = 1; cut < stream.size(); ++cut)
        result.append({stream.left(cut), stream.mid(cut)});
    QList<QByteArray> bytes;
    // The constructor with a count keeps a NUL byte as a piece of length one, which the row with a
    // NUL in the id relies on.
    for (char c : stream)
        bytes.append(QByteArray(1, c));
    result.append(bytes);
    return result;
}

QStringList lines(std::initializer_list<const char*> texts)
{
    QStringList result;
    for (const char* text : texts)
        result.append(QString::fromUtf8(text));
    return result;
}

} // namespace

class tst_EventStreamDecoder : public QObject
{
    Q_OBJECT

private slots:
    void eventsDoNotDependOnHowTheStreamIsSplit_data();
    void eventsDoNotDependOnHowTheStreamIsSplit();
    void streamEnd_data();
    void streamEnd();
    void lastEventIdAndRetryCarryOver();
    void lineOverTheLimitStopsTheDecoder_data();
    void lineOverTheLimitStopsTheDecoder();
    void defaultLimitIsSixteenMebibytes();
};

void tst_EventStreamDecoder::eventsDoNotDependOnHowTheStreamIsSplit_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("events");

    const QStringList twoEvents = lines({"|a|", "|b|"});
    // Line ends.
    QTest::newRow("lf") << QByteArray("data: a\n\ndata: b\n\n") << twoEvents;
    // One of the cuts falls between CR and LF. The LF that opens the next piece must not count as
    // a second line end, or it would close the event early.
    QTest::newRow("crlf") << QByteArray("data: a\r\n\r\ndata: b\r\n\r\n") << twoEvents;
    QTest::newRow("lone cr") << QByteArray("data: a\r\rdata: b\r\r") << twoEvents;
    // The first event ends with CR LF and then a lone LF, the second with a lone CR and then CR
    // LF.
    QTest::newRow("mixed") << QByteArray("data: a\r\n\ndata: b\r\r\n") << twoEvents;
    // Were CR and LF two line ends, a blank line would follow "data: a" and split this into two
    // events.
    QTest::newRow("cr then lf is one line end")
        << QByteArray("data: a\r\ndata: b\r\n\r\n") << QStringList{QStringLiteral("|a\\nb|")};
    // Fields.
    QTest::newRow("bom skipped") << QByteArray("\xEF\xBB\xBF"
                                               "data: a\n\n")
                                 << QStringList{QStringLiteral("|a|")};
    // A later byte order mark becomes part of the field name, so that line is an unknown field and
    // the second event has no data to dispatch. The literal is broken in two because a hex escape
    // would otherwise swallow the "da" of "data" as further digits.
    QTest::newRow("bom only at the start") << QByteArray("data: a\n\n\xEF\xBB\xBF"
                                                         "data: b\n\n")
                                           << QStringList{QStringLiteral("|a|")};
    QTest::newRow("comments ignored")
        << QByteArray(": keep-alive\ndata: a\n: inside\n\n:\n\n") << lines({"|a|"});
    // Only one space is removed, so the two spaces before "b" leave " b".
    QTest::newRow("one optional space after the colon")
        << QByteArray("data:a\n\ndata:  b\n\n") << lines({"|a|", "| b|"});
    QTest::newRow("data lines joined with line feeds")
        << QByteArray("data: {\"a\":\ndata: 1}\n\n") << lines({"|{\"a\":\\n1}|"});
    // A field name without a colon counts as a field with an empty value. An empty data line still
    // makes an event, unlike no data line at all.
    QTest::newRow("empty data line gives an empty event")
        << QByteArray("data\n\ndata:\n\n") << lines({"||", "||"});
    QTest::newRow("empty data lines keep their line feeds")
        << QByteArray("data:\ndata:\ndata: x\n\n") << lines({"|\\n\\nx|"});
    QTest::newRow("event without data is not dispatched")
        << QByteArray("event: ping\n\nid: 4\n\nretry: 10\n\n") << QStringList();
    // The type applies to one event only; the second event is back to an empty type.
    QTest::newRow("event type") << QByteArray("event: error\ndata: x\n\ndata: y\n\n")
                                << lines({"error|x|", "|y|"});
    QTest::newRow("colon inside the value")
        << QByteArray("data: http://h:1/\n\n") << lines({"|http://h:1/|"});
    // Field names are matched exactly: "Data" differs in case, and "data " has a space before the
    // colon.
    QTest::newRow("unknown and misspelt fields ignored")
        << QByteArray("foo: 1\nData: 2\ndata : 3\ndata: 4\n\n") << lines({"|4|"});
    // The id stays in force until another id line. A bare "id" sets it to empty, so the third
    // event has none.
    QTest::newRow("id carries to later events")
        << QByteArray("id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n")
        << lines({"|a|7", "|b|7", "|c|"});
    // The length is passed because the text contains a NUL, where a plain C string would end: 7 +
    // 8 + 9 = 24 bytes. The bad id is ignored, so "1" stays, although the block that set it
    // dispatched no event.
    QTest::newRow("id with a NUL ignored")
        << QByteArray("id: 1\n\nid: 2\0x\ndata: a\n\n", 24) << lines({"|a|1"});
    // Some cuts fall inside a character's UTF-8 sequence, so the bytes must be joined before they
    // are decoded as text.
    QTest::newRow("multibyte text") << QByteArray("data: 你好\n\n") << lines({"|你好|"});
}

void tst_EventStreamDecoder::eventsDoNotDependOnHowTheStreamIsSplit()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, events);
    for (const QList<QByteArray>& pieces : splits(stream)) {
        const Decoded decoded = decodeInPieces(pieces);
        QCOMPARE(decoded.events, events);
        // The streams in the table all finish their last line, so nothing may be left half read.
        QVERIFY(!decoded.endedInsideEvent);
    }
}

void tst_EventStreamDecoder::streamEnd_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("endedInsideEvent");

    // Complete lines are enough at the end of the stream; the closing blank line may be absent.
    QTest::newRow("pending event dispatched at the end")
        << QByteArray("data: a\n\ndata: b\n") << lines({"|a|", "|b|"}) << false;
    QTest::newRow("pending event of several lines")
        << QByteArray("data: a\ndata: b\r\n") << lines({"|a\\nb|"}) << false;
    // No LF can follow any more, so the CR alone has to complete the line.
    QTest::newRow("final cr ends the line") << QByteArray("data: a\r") << lines({"|a|"}) << false;
    QTest::newRow("last line without line end is dropped")
        << QByteArray("data: a\n\ndata: b") << lines({"|a|"}) << true;
    // The complete line "data: a" is discarded too, so a truncated event is never passed on as if
    // it were whole.
    QTest::newRow("whole event dropped with its cut line")
        << QByteArray("data: a\ndata: b") << QStringList() << true;
    // The flag is about the cut line, not about pending data: an unfinished comment sets it as
    // well.
    QTest::newRow("cut comment") << QByteArray("data: a\n\n: ping") << lines({"|a|"}) << true;
    QTest::newRow("empty stream") << QByteArray() << QStringList() << false;
    QTest::newRow("only a bom") << QByteArray("\xEF\xBB\xBF") << QStringList() << false;
    // Two of the mark's three bytes could still have become something else, so they count as an
    // unfinished line, whereas the whole mark leaves nothing behind.
    QTest::newRow("part of a bom") << QByteArray("\xEF\xBB") << QStringList() << true;
}

void tst_EventStreamDecoder::streamEnd()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, events);
    QFETCH(bool, endedInsideEvent);
    for (const QList<QByteArray>& pieces : splits(stream)) {
        const Decoded decoded = decodeInPieces(pieces);
        QCOMPARE(decoded.events, events);
        QCOMPARE(decoded.endedInsideEvent, endedInsideEvent);
    }
}

void tst_EventStreamDecoder::lastEventIdAndRetryCarryOver()
{
    EventStreamDecoder decoder;
    // -1 means that no valid retry line has been seen yet.
    QCOMPARE(decoder.retry(), -1);
    // "soon" and "2x" are not purely digits and are ignored, so the second event still carries
    // 1500 along with the id of the first.
    QVector<ServerSentEvent> events =
        decoder.feed("retry: 1500\nid: e1\ndata: a\n\nretry: soon\nretry: 2x\ndata: b\n\n");
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).retry, 1500);
    QCOMPARE(events.at(1).retry, 1500);
    QCOMPARE(events.at(1).id, QStringLiteral("e1"));
    QCOMPARE(decoder.lastEventId(), QStringLiteral("e1"));

    // The value does not fit an int and is clamped to the largest one instead of wrapping or being
    // dropped.
    events = decoder.feed("retry: 99999999999999\ndata: c\n\n");
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.at(0).retry, std::numeric_limits<int>::max());
}

void tst_EventStreamDecoder::lineOverTheLimitStopsTheDecoder_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("stopped");

    const QByteArray tenBytes("0123456789");
    // The limit in these rows is 10 bytes. "data:" plus five digits is exactly 10, so the line end
    // itself is not counted.
    QTest::newRow("line at the limit passes")
        << QList<QByteArray>{"data:" + tenBytes.left(5) + "\n\n"} << lines({"|01234|"}) << false;
    // The long line has 15 bytes. The event before it is still delivered, but the one after it is
    // lost, even though it came in the same piece.
    QTest::newRow("one line over the limit")
        << QList<QByteArray>{"data: a\n\ndata:" + tenBytes + "\n\ndata: b\n\n"} << lines({"|a|"})
        << true;
    // After the second piece the line is "data:0", 6 bytes; the third brings it to 11, so the
    // decoder stops without waiting for a line end.
    QTest::newRow("line without end grows over the limit")
        << QList<QByteArray>{"data: a\n\nda", "ta:0", "12345", "6\n\n"} << lines({"|a|"}) << true;
    QTest::newRow("comment over the limit")
        << QList<QByteArray>{": " + tenBytes + "\n"} << QStringList() << true;
    // Every line is below 10 bytes, but the joined data is 4 + 4 + 2 digits plus 2 line feeds, 12
    // bytes.
    QTest::newRow("data of one event over the limit")
        << QList<QByteArray>{"data:0123\ndata:4567\ndata:89\n\n"} << QStringList() << true;
}

void tst_EventStreamDecoder::lineOverTheLimitStopsTheDecoder()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, events);
    QFETCH(bool, stopped);

    EventStreamDecoder decoder(10);
    QStringList seen;
    for (const QByteArray& piece : pieces) {
        for (const ServerSentEvent& event : decoder.feed(piece))
            seen.append(describe(event));
    }
    QCOMPARE(decoder.hasError(), stopped);
    if (stopped) {
        QCOMPARE(decoder.error(), EventStreamDecoder::Error::LineTooLong);
        // The error is permanent: a well-formed event fed afterwards yields nothing, and neither
        // does finish().
        QVERIFY(decoder.feed("data: late\n\n").isEmpty());
        QVERIFY(decoder.finish().isEmpty());
    }
    for (const ServerSentEvent& event : decoder.finish())
        seen.append(describe(event));
    QCOMPARE(seen, events);
}

void tst_EventStreamDecoder::defaultLimitIsSixteenMebibytes()
{
    EventStreamDecoder decoder;
    const QByteArray prefix("data: ");
    QVERIFY(decoder.feed(prefix).isEmpty());
    // Fills the line to exactly 16777216 bytes, the "data: " prefix included. It has no line end,
    // so the limit is tested on a line still growing, and one more byte must trip it.
    decoder.feed(QByteArray(16 * 1024 * 1024 - prefix.size(), 'x'));
    QVERIFY(!decoder.hasError());
    decoder.feed("x");
    QVERIFY(decoder.hasError());
}

// The decoder works on bytes alone and needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(tst_EventStreamDecoder)
#include "tst_eventstreamdecoder.moc"
