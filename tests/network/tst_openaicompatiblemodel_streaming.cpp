// Streamed answers: events, framings, splits, how a stream ends, failures inside it and its bounds.

#include <QtAgent/OpenAICompatibleModel.h>

#include "LoopbackModelTest.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;
using namespace LoopbackModelTest;

// Checks how the model turns scripted HTTP answers from a loopback server into text deltas, tool
// calls and one end, finished or failed. A test queues a ScriptedAnswer on the server, points the
// model at the server's address with setConfig(), calls chat() and lets a ReplyWatch run until the
// reply ends; the recorded signals and the reply's own state are then compared. The answer is
// queued before chat() so that the request finds it waiting. Bodies vary in event syntax, HTTP
// framing, split points and the way the connection ends, while the expectations stay in terms of
// text, finish reason and report lines.
class OpenAICompatibleModelStreamingTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds tests through the private slots and runs a slot ending in _data first, to fill
    // the table for the slot with the same stem. Rename both together, or the test loses its rows.
    void streamDeltas_data();
    void streamDeltas();
    void streamFramings_data();
    void streamFramings();
    void streamSplitAtEveryByteBoundary();
    void streamResetMidwayFailsAndKeepsText();
    void closeDelimitedAnswerEndsOnlyAtItsEnd_data();
    void closeDelimitedAnswerEndsOnlyAtItsEnd();
    void errorEventInsideStreamFails();
    void serverIgnoringStreamFlagGivesPlainAnswer_data();
    void serverIgnoringStreamFlagGivesPlainAnswer();
    void answersLargerThanReadBufferArriveWhole_data();
    void answersLargerThanReadBufferArriveWhole();
    void streamEnds_data();
    void streamEnds();
    void errorInsideStreamFails_data();
    void errorInsideStreamFails();
    void overlongStreamLineFails_data();
    void overlongStreamLineFails();
    void streamedToolCallSplitAtEveryByte();
};

void OpenAICompatibleModelStreamingTest::streamDeltas_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("deltas");

    // The third piece is outside ASCII, so these rows also cover UTF-8 decoding, not just the line
    // syntax.
    const QStringList hello{QStringLiteral("Hel"), QStringLiteral("lo, "), QStringLiteral("世界")};
    QTest::newRow("line feeds") << roleEvent() + contentEvent(hello.at(0)) +
                                       contentEvent(hello.at(1)) + contentEvent(hello.at(2)) +
                                       doneEvent()
                                << hello;
    // The whole body is converted, so the blank line ending an event becomes "\r\n\r\n". The
    // explicit QByteArray gives replace() a real byte array even where operator+ yields a string
    // builder expression.
    QTest::newRow("carriage returns")
        << QByteArray(roleEvent() + contentEvent(hello.at(0)) + contentEvent(hello.at(1)) +
                      contentEvent(hello.at(2)) + doneEvent())
               .replace("\n", "\r\n")
        << hello;
    // Lines starting with a colon are comments, and id and retry carry no text. The event made
    // from an empty string adds no entry to the expected list, so an empty delta must not be
    // reported.
    QTest::newRow("comments, fields and role-only events")
        << ": keep-alive\n\nevent: message\nid: 1\nretry: 10\n" + roleEvent() + "event: message\n" +
               contentEvent(hello.at(0)) + ": ping\n\n" + tinyEvent(QString()) +
               contentEvent(hello.at(1)) + contentEvent(hello.at(2)) + doneEvent()
        << hello;
    // The body stops after a complete event with no end marker and still counts as finished.
    // Compare the "closed before the end" rows further down, where a close-delimited answer that
    // stops like this fails.
    QTest::newRow("no done marker")
        << contentEvent(hello.at(0)) + contentEvent(hello.at(1)) + contentEvent(hello.at(2))
        << hello;
    // The tail "garbage" has no line end and would be an unfinished line if it were still parsed.
    // Expecting "Hel" and no failure shows that nothing behind the marker is read as part of the
    // answer.
    QTest::newRow("events after done are ignored")
        << contentEvent(hello.at(0)) + doneEvent() + contentEvent(hello.at(1)) + "garbage"
        << QStringList{hello.at(0)};
    // With a bare "\r" as line end, two in a row form the blank line that dispatches an event. A
    // parser that waits for "\n" would see this body as a single line and give no deltas.
    QTest::newRow("lone carriage returns")
        << QByteArray(contentEvent(hello.at(0)) + contentEvent(hello.at(1)) + doneEvent())
               .replace("\n", "\r")
        << QStringList(hello.mid(0, 2));
    // If the three mark bytes were kept, the first field name would no longer be "data" and the
    // event would be lost.
    QTest::newRow("byte order mark before the first event")
        << "\xEF\xBB\xBF" + contentEvent(hello.at(0)) + doneEvent() << QStringList(hello.mid(0, 1));
    // Data lines of one event are joined with a line feed before parsing. Neither line is valid
    // JSON alone; together they read {"choices":[{"delta":, a line feed, then {"content":"a"}}]},
    // where the line feed is plain white space.
    QTest::newRow("one event over two data lines")
        << QByteArray("data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"a\"}}]}\n\n") +
               doneEvent()
        << QStringList{QStringLiteral("a")};
    // The mere presence of an "error" member must not end the stream: null, an empty object, false
    // and an empty string count as no error, and the content beside them is still delivered.
    QTest::newRow("empty error members in ordinary chunks")
        << "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
           "data: {\"error\":{},\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
           "data: {\"error\":false,\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n"
           "data: {\"error\":\"\",\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\n\n" +
               doneEvent()
        << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                       QStringLiteral("d")};
    // trimmed() takes off the blank line and the added "\n" only completes the data line. The
    // event is therefore still pending when the body ends and has to be delivered then. A tail
    // without a complete line is a different case, tested in streamEnds.
    QTest::newRow("pending event dispatched at the end")
        << contentEvent(hello.at(0)) + contentEvent(hello.at(1)).trimmed() + "\n"
        << QStringList(hello.mid(0, 2));
    // Covers broken JSON, an array at the top level, no choices, an empty object and a number as
    // content. None of them gives a delta or a failure, and the valid event behind them still
    // arrives.
    QTest::newRow("unreadable payloads are skipped")
        << "data: {not json\n\ndata: [1]\n\ndata: {\"choices\":[]}\n\ndata: {}\n\n"
           "data:{\"choices\":[{\"delta\":{\"content\":7}}]}\n\n" +
               contentEvent(hello.at(0))
        << QStringList{hello.at(0)};
    // The space after the colon is optional in the event stream format, so the field value must
    // not be cut at a fixed offset.
    QTest::newRow("data without space") << QByteArray("data:{\"choices\":[{\"delta\":{\"content\":"
                                                      "\"a\"}}]}\n\n")
                                        << QStringList{QStringLiteral("a")};
}

void OpenAICompatibleModelStreamingTest::streamDeltas()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, deltas);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::events({body}));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    // Compared before the deltas so that a failed request prints its report instead of only a
    // difference between lists.
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), deltas);
    QCOMPARE(watch.finishedText(), deltas.join(QString()));
    // An event stream never forms a complete response object, so there is no response signal and
    // response() stays empty. The plain answer in serverIgnoringStreamFlagGivesPlainAnswer gives
    // the opposite result.
    QCOMPARE(watch.responses.count(), 0);
    QCOMPARE(watch.reply->response(), QJsonObject());
}

void OpenAICompatibleModelStreamingTest::streamFramings_data()
{
    // QFETCH must name the same type as the column, and the type has to be known to Qt's metatype
    // system.
    QTest::addColumn<ScriptedAnswer::Framing>("framing");

    QTest::newRow("chunked") << ScriptedAnswer::Framing::Chunked;
    QTest::newRow("content length") << ScriptedAnswer::Framing::ContentLength;
    QTest::newRow("close delimited") << ScriptedAnswer::Framing::CloseDelimited;
}

void OpenAICompatibleModelStreamingTest::streamFramings()
{
    QFETCH(ScriptedAnswer::Framing, framing);

    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("one ")), contentEvent(QStringLiteral("two")), doneEvent()},
        5);
    // The three pieces are built first and only this field is then replaced, so the rows differ in
    // nothing but the way HTTP marks the body's end.
    answer.framing = framing;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.deltas(), (QStringList{QStringLiteral("one "), QStringLiteral("two")}));
    QCOMPARE(watch.finishedText(), QStringLiteral("one two"));
}

// Every split point, including those inside the UTF-8 bytes of the Chinese text and between
// the carriage return and line feed, must give the same deltas as the whole stream.
void OpenAICompatibleModelStreamingTest::streamSplitAtEveryByteBoundary()
{
    const QStringList expected{QStringLiteral("温度"), QStringLiteral(" ok"),
                               QStringLiteral("报警")};
    // Mixes "\r\n" and a lone "\r" within one stream, so the parser cannot settle on the first
    // line end it sees. The loop below makes one request per split point, so a longer body
    // directly lengthens the test.
    const QByteArray body = tinyEvent(expected.at(0), "\r\n") + tinyEvent(expected.at(1), "\r") +
                            tinyEvent(expected.at(2), "\r\n") + doneEvent();

    LoopbackChatServer server;
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));
    // Runs from 1 to size - 1, so both parts hold at least one byte. left(split) and mid(split)
    // together are always exactly the body.
    for (int split = 1; split < body.size(); ++split) {
        ScriptedAnswer answer = ScriptedAnswer::events({body.left(split)});
        answer.withPiece(body.mid(split), 2);
        server.enqueue(answer);

        ReplyWatch watch(model.chat(conversation(), {}));
        QVERIFY(watch.waitForEnd());
        QCOMPARE(watch.failure(), QString());
        // The message carries the split offset, without which a failure would not say which of the
        // many requests broke.
        QVERIFY2(watch.deltas() == expected, qPrintable(QString::number(split)));
        QCOMPARE(watch.finishedText(), expected.join(QString()));
        // Every pass creates a new reply. Deletion is deferred to the event loop, so the reply
        // still exists when watch is destroyed at the end of the pass.
        watch.reply->deleteLater();
    }

    // And one byte at a time.
    ScriptedAnswer answer = ScriptedAnswer::events({});
    // The answer starts without pieces and gets one per byte. A three-byte character now spans
    // three pieces, so the parser must carry an unfinished sequence over more than one read, which
    // a single split never requires.
    for (int i = 0; i < body.size(); ++i)
        answer.withPiece(body.mid(i, 1), 1);
    server.enqueue(answer);
    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.deltas(), expected);
}

void OpenAICompatibleModelStreamingTest::streamResetMidwayFailsAndKeepsText()
{
    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events({contentEvent(QStringLiteral("部分")),
                                                    contentEvent(QStringLiteral("答案")),
                                                    contentEvent(QStringLiteral("never"))},
                                                   5);
    // Two of the three pieces are sent, so "never" must not show up in the text.
    answer.cutAfterPieces = 2;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 200 OK"));
    // Only the prefix is fixed, because the rest of the line is the network layer's own wording.
    // The report's order is heading, URL, HTTP status, then the cause.
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("Network error: ")), qPrintable(lines.at(3)));
    // The failure does not clear what had already arrived: both delivered pieces remain readable
    // from the reply.
    QCOMPARE(watch.reply->text(), QStringLiteral("部分答案"));
}

// Without a length or chunks only the answer itself says where it ends: Qt reports a reset
// connection like a closed one, so a close-delimited stream that stops before "[DONE]" or a
// finish reason may have been cut anywhere, whether the request asked for a stream or not.
void OpenAICompatibleModelStreamingTest::closeDelimitedAnswerEndsOnlyAtItsEnd_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QByteArray>("last");
    QTest::addColumn<bool>("finishes");

    // An empty delta with a finish reason: it adds no text, but it marks the answer as complete
    // just as "[DONE]" does.
    const QByteArray stop = chunkEvent(QJsonObject(), QStringLiteral("stop"));
    // Gives eight rows, four endings for each request mode. The mode is part of the row name, as
    // in "plain, cut by a reset", which keeps the names distinct.
    for (const bool streamed : {false, true}) {
        const char* mode = streamed ? "streamed" : "plain";
        QTest::addRow("%s, cut by a reset", mode) << streamed << true << QByteArray() << false;
        QTest::addRow("%s, closed before the end", mode)
            << streamed << false << QByteArray() << false;
        QTest::addRow("%s, reset after [DONE]", mode) << streamed << true << doneEvent() << true;
        QTest::addRow("%s, reset after the finish reason", mode)
            << streamed << true << stop << true;
    }
}

void OpenAICompatibleModelStreamingTest::closeDelimitedAnswerEndsOnlyAtItsEnd()
{
    QFETCH(bool, streamed);
    QFETCH(bool, reset);
    QFETCH(QByteArray, last);
    QFETCH(bool, finishes);

    LoopbackChatServer server;
    // The initial body counts as the first piece, so a cut after two pieces falls behind the
    // second text and its ending but before "never". The content type is an event stream even in
    // the rows whose request did not ask for one.
    ScriptedAnswer answer =
        ScriptedAnswer::text(200, "OK", contentEvent(QStringLiteral("部分")), "text/event-stream");
    answer.framing = ScriptedAnswer::Framing::CloseDelimited;
    // The ending travels in the same piece as the second text, so it has been sent before the
    // connection is cut. In the "[DONE]" rows the reset follows a complete answer and must not
    // turn it into a failure.
    answer.withPiece(contentEvent(QStringLiteral("答案")) + last, 10);
    answer.withPiece(contentEvent(QStringLiteral("never")), 20);
    answer.cutAfterPieces = 2;
    answer.cutWithReset = reset;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl(), streamed));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.reply->text(), QStringLiteral("部分答案"));
    // Joined before comparing, so the test fixes the text but not how it is divided into deltas.
    QCOMPARE(watch.deltas().join(QString()), QStringLiteral("部分答案"));
    if (finishes) {
        QCOMPARE(watch.failure(), QString());
        QCOMPARE(watch.finishedText(), QStringLiteral("部分答案"));
        return;
    }
    QCOMPARE(watch.finished.count(), 0);
    const QStringList lines = reportLines(watch.failure());
    // Searched for anywhere in the report, because this sentence is the requirement here and not
    // its position.
    QVERIFY2(lines.contains(QStringLiteral("The connection closed before the answer's end.")),
             qPrintable(watch.failure()));
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 200 OK"));
}

void OpenAICompatibleModelStreamingTest::errorEventInsideStreamFails()
{
    LoopbackChatServer server;
    // The error and the "after" event share one piece, so "after" may already be in the client's
    // buffer when the error is recognised. It must be dropped all the same.
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("Hel")),
         errorEvent(R"({"message":"Rate limit reached","type":"rate_limit"})") +
             contentEvent(QStringLiteral("after"))});
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.finished.count(), 0);
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    // Comparing the whole list also fixes the number of lines. The status is still 200 OK because
    // the error arrives in the body, after the headers have been sent.
    QCOMPARE(lines, (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                                 QStringLiteral("URL: %1").arg(
                                     server.baseUrl(QStringLiteral("/chat/completions"))),
                                 QStringLiteral("HTTP status: 200 OK"),
                                 QStringLiteral("Response: Rate limit reached; type=rate_limit")}));
    QCOMPARE(watch.deltas(), QStringList{QStringLiteral("Hel")});
    // The client has to drop the connection itself instead of waiting for the remaining piece. The
    // server notices this only as events are processed, hence the retrying comparison.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    // Checked after the connection has closed, so a second end signal caused by the closing would
    // be counted too.
    QCOMPARE(watch.terminalCount(), 1);
}

void OpenAICompatibleModelStreamingTest::serverIgnoringStreamFlagGivesPlainAnswer_data()
{
    QTest::addColumn<QJsonObject>("completion");
    QTest::addColumn<QString>("content");

    QTest::newRow("text") << completionJson(QStringLiteral("整段回答"))
                          << QStringLiteral("整段回答");
}

void OpenAICompatibleModelStreamingTest::serverIgnoringStreamFlagGivesPlainAnswer()
{
    QFETCH(QJsonObject, completion);
    QFETCH(QString, content);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completion));
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    // Confirms that the request did ask for a stream; otherwise a plain JSON answer would be the
    // ordinary case and the test would prove nothing.
    QCOMPARE(server.requests().value(0).json().value(QLatin1String("stream")).toBool(), true);
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.responses.count(), 1);
    QCOMPARE(watch.reply->response(), completion);
    // The complete content is reported as one delta, so a caller that listens only to deltas still
    // gets the whole text.
    QCOMPARE(watch.deltas(), QStringList{content});
    QCOMPARE(watch.finishedText(), content);
}

// A stream is read through a bounded buffer, so the transfer waits for the parser; an answer
// many times that buffer, in one piece or whole-object, must still arrive complete.
void OpenAICompatibleModelStreamingTest::answersLargerThanReadBufferArriveWhole_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<QString>("text");

    QString text;
    QByteArray events;
    // i = 0 gives "温度", 1 and 2 give " valve", 3 gives "温度" again. Both pieces are 6 bytes in
    // UTF-8, so the text alone is 120000 bytes and the JSON around each piece makes the event body
    // several times larger.
    for (int i = 0; i < 20000; ++i) {
        const QString piece = i % 3 ? QStringLiteral(" valve") : QStringLiteral("温度");
        text += piece;
        events += contentEvent(piece);
    }
    events += doneEvent();
    const QVector<QPair<const char*, ScriptedAnswer::Framing>> framings{
        {"events, Content-Length", ScriptedAnswer::Framing::ContentLength},
        {"events, chunked", ScriptedAnswer::Framing::Chunked},
        {"events, close-delimited", ScriptedAnswer::Framing::CloseDelimited},
    };
    for (const auto& framing : framings) {
        ScriptedAnswer answer = ScriptedAnswer::text(200, "OK", events, "text/event-stream");
        answer.framing = framing.second;
        QTest::newRow(framing.first) << answer << text;
    }
    // The test function uses the same profile as for the event rows, so this plain object answers
    // a streaming request.
    QTest::newRow("whole object") << ScriptedAnswer::json(completionJson(text)) << text;
}

void OpenAICompatibleModelStreamingTest::answersLargerThanReadBufferArriveWhole()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(QString, text);

    LoopbackChatServer server;
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(20000));
    QCOMPARE(watch.failure(), QString());
    QCOMPARE(watch.finishedText(), text);
}

void OpenAICompatibleModelStreamingTest::streamEnds_data()
{
    QTest::addColumn<ScriptedAnswer>("answer");
    QTest::addColumn<QStringList>("deltas");
    QTest::addColumn<QString>("finishReason");
    QTest::addColumn<QString>("failureLine"); // empty: the answer finishes

    const QByteArray a = contentEvent(QStringLiteral("a"));
    // Written out by hand with an empty delta: it sets the finish reason to "length" without
    // adding to the expected deltas.
    const QByteArray lengthEvent =
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n";
    // The connection never signals an end here, so the done marker alone must finish the reply.
    ScriptedAnswer heldOpen = ScriptedAnswer::events({a, doneEvent()});
    heldOpen.holdOpen = true;
    QTest::newRow("done while the connection stays open")
        << heldOpen << QStringList{QStringLiteral("a")} << QString() << QString();
    ScriptedAnswer keptAlive = ScriptedAnswer::events({a, doneEvent()});
    keptAlive.keepAlive = true;
    QTest::newRow("done on a kept-alive connection")
        << keptAlive << QStringList{QStringLiteral("a")} << QString() << QString();
    QTest::newRow("cut by the token limit")
        << ScriptedAnswer::events({a, lengthEvent, doneEvent()}) << QStringList{QStringLiteral("a")}
        << QStringLiteral("length") << QString();
    // The first event is complete and the second stops within its JSON, without a line end. The
    // "a" is still delivered, but the torn rest makes the reply fail instead of being skipped like
    // an unreadable payload.
    ScriptedAnswer cut =
        ScriptedAnswer::text(200, "OK", a + "data: {\"choices\":[{\"del", "text/event-stream");
    cut.framing = ScriptedAnswer::Framing::CloseDelimited;
    QTest::newRow("close-delimited stream cut inside an event")
        << cut << QStringList{QStringLiteral("a")} << QString()
        << QStringLiteral("The stream ended inside an event.");
    // The finish reason has already completed the answer, so the torn "[DO" behind it is no
    // failure. It differs from the row above only in what came before the cut.
    ScriptedAnswer cutAfterFinish =
        ScriptedAnswer::text(200, "OK", a + lengthEvent + "data: [DO", "text/event-stream");
    cutAfterFinish.framing = ScriptedAnswer::Framing::CloseDelimited;
    QTest::newRow("cut after the finish reason")
        << cutAfterFinish << QStringList{QStringLiteral("a")} << QStringLiteral("length")
        << QString();
}

void OpenAICompatibleModelStreamingTest::streamEnds()
{
    QFETCH(ScriptedAnswer, answer);
    QFETCH(QStringList, deltas);
    QFETCH(QString, finishReason);
    QFETCH(QString, failureLine);

    LoopbackChatServer server;
    server.enqueue(answer);
    ModelConfig profile = profileFor(server.baseUrl());
    // Set above the 10000 allowed to waitForEnd() below, so a held-open answer that ended merely
    // by running into the model's timeout would fail the test.
    profile.timeoutMs = 20000;
    OpenAICompatibleModel model;
    model.setConfig(profile);

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(10000));
    QCOMPARE(watch.deltas(), deltas);
    // Holds for failed rows too: the reply keeps the text received before the cut.
    QCOMPARE(watch.reply->text(), deltas.join(QString()));
    if (failureLine.isEmpty()) {
        QCOMPARE(watch.failure(), QString());
        QCOMPARE(watch.finishedText(), deltas.join(QString()));
        QCOMPARE(watch.reply->finishReason(), finishReason);
    } else {
        QVERIFY2(reportLines(watch.failure()).contains(failureLine), qPrintable(watch.failure()));
    }
    // The model must not send the request again, neither after a cut nor on the connection that
    // stays open.
    QCOMPARE(server.requests().size(), 1);
}

void OpenAICompatibleModelStreamingTest::errorInsideStreamFails_data()
{
    QTest::addColumn<QByteArray>("errorEvent");
    QTest::addColumn<QString>("responseLine");

    QTest::newRow("error object") << errorEvent(R"({"message":"Overloaded","type":"server"})")
                                  << QStringLiteral("Response: Overloaded; type=server");
    // The raw string keeps its inner quotes, so the error value is a JSON string and not an object
    // with a message.
    QTest::newRow("error string") << errorEvent(R"("upstream gone")")
                                  << QStringLiteral("Response: upstream gone");
    // The payload has no "error" member; the event name alone marks it as a failure.
    QTest::newRow("error event") << QByteArray(
                                        "event: error\ndata: {\"message\":\"Model busy\"}\n\n")
                                 << QStringLiteral("Response: Model busy");
    // The two data lines join to "Model busy" and "try later" with a line feed between them. Only
    // the first goes into the response line.
    QTest::newRow("error event with plain text")
        << QByteArray("event: error\ndata: Model busy\ndata: try later\n\n")
        << QStringLiteral("Response: Model busy");
}

void OpenAICompatibleModelStreamingTest::errorInsideStreamFails()
{
    // Within this function the fetched column hides the errorEvent() helper that built most of the
    // rows.
    QFETCH(QByteArray, errorEvent);
    QFETCH(QString, responseLine);

    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events(
        {contentEvent(QStringLiteral("Hel")), errorEvent + contentEvent(QStringLiteral("x"))});
    answer.withPiece(contentEvent(QStringLiteral("never")), 20000);
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd());
    QCOMPARE(watch.failed.count(), 1);
    const QStringList lines = reportLines(watch.failure());
    QCOMPARE(lines.at(2), QStringLiteral("HTTP status: 200 OK"));
    // A text error keeps its first line in the extract; the report stays one line per item.
    QVERIFY2(watch.failure().endsWith(responseLine) ||
                 watch.failure().contains(responseLine + QLatin1Char('\n')),
             qPrintable(watch.failure()));
    QCOMPARE(watch.deltas(), QStringList{QStringLiteral("Hel")});
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
}

void OpenAICompatibleModelStreamingTest::overlongStreamLineFails_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("filler");
    QTest::addColumn<QStringList>("deltas");

    // The data line never ends, so the limit is reached on a single line. The event before it is
    // complete and its delta stays.
    QTest::newRow("one line over 16 MiB")
        << contentEvent(QStringLiteral("a")) + "data: " << QByteArray(64 * 1024, 'x')
        << QStringList{QStringLiteral("a")};
    // Each filler is a short line of 1024 bytes, so no line is too long by itself. The limit must
    // also count input that never forms an event.
    QTest::newRow("16 MiB before the first event") << QByteArray() << QByteArray(1023, 'y') + '\n'
                                                   << QStringList();
}

void OpenAICompatibleModelStreamingTest::overlongStreamLineFails()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, filler);
    QFETCH(QStringList, deltas);

    LoopbackChatServer server;
    ScriptedAnswer answer = ScriptedAnswer::events({head});
    // The division reaches 16 MiB and the 2 extra pieces go past it: 256 + 2 = 258 pieces of 64
    // KiB, or 16384 + 2 = 16386 pieces of 1 KiB.
    const int fillers = (16 * 1024 * 1024) / filler.size() + 2;
    for (int i = 0; i < fillers; ++i)
        answer.withPiece(filler);
    // Ends the line and the stream properly, so without the limit the reply could finish normally
    // and the failure check would catch it.
    answer.withPiece("\n\n" + doneEvent());
    server.enqueue(answer);
    OpenAICompatibleModel model;
    model.setConfig(profileFor(server.baseUrl()));

    ReplyWatch watch(model.chat(conversation(), {}));
    QVERIFY(watch.waitForEnd(20000));
    QCOMPARE(watch.failed.count(), 1);
    // The printed report is cut to 300 characters to keep a failing run readable.
    QVERIFY2(reportLines(watch.failure()).contains(QStringLiteral("Stream line too long.")),
             qPrintable(watch.failure().left(300)));
    QCOMPARE(watch.deltas(), deltas);
}

// A streamed tool call must come out whole however the transport splits it.
void OpenAICompatibleModelStreamingTest::streamedToolCallSplitAtEveryByte()
{
    // The arguments come in two fragments with the same index, {"a": and "温"}, which join to
    // {"a":"温"}. The second fragment has an empty id and name, and these must not overwrite "c"
    // and "f".
    const QByteArray body =
        callsEvent(
            {callPiece(0, QStringLiteral("c"), QStringLiteral("f"), QStringLiteral("{\"a\":"))}) +
        callsEvent({callPiece(0, QString(), QString(), QStringLiteral("\"温\"}"))}) +
        chunkEvent({}, QStringLiteral("tool_calls")) + doneEvent();
    LoopbackChatServer server;
    ModelConfig profile = profileFor(server.baseUrl());
    profile.streamToolCalls = true;
    OpenAICompatibleModel model;
    model.setConfig(profile);
    // Takes the split points 1, 4, 7 and so on, every third offset, which keeps the number of
    // requests down.
    for (int split = 1; split < body.size(); split += 3) {
        ScriptedAnswer answer = ScriptedAnswer::events({body.left(split)});
        answer.withPiece(body.mid(split), 1);
        server.enqueue(answer);
        ReplyWatch watch(model.chat(conversation(), oneTool()));
        QVERIFY(watch.waitForEnd());
        // Compares id, name and the argument text as one string, so a lost, doubled or reordered
        // fragment shows up at once.
        QCOMPARE(describeCalls(watch.reply->toolCalls()), QStringLiteral("c|f|{\"a\":\"温\"}"));
        // Checks the parsed arguments as well as their text. value(0) returns a default call when
        // the list is empty, so a missing call fails the comparison without an invalid access.
        QCOMPARE(watch.reply->toolCalls().value(0).arguments.value(QLatin1String("a")).toString(),
                 QStringLiteral("温"));
        watch.reply->deleteLater();
    }
}

// Runs with a QCoreApplication: the sockets and signals need an event loop but no display. The
// .moc include below supplies the meta-object code for the Q_OBJECT class declared in this source
// file.
QTEST_GUILESS_MAIN(OpenAICompatibleModelStreamingTest)
#include "tst_openaicompatiblemodel_streaming.moc"
