/*
 * Exercises ChatReply from the producer's side and the caller's side: how it gathers text, keeps
 * or builds a response object, and ends with one outcome. Most cases call appendDelta(),
 * setResponse(), setAnswer(), finish(), fail() or cancel() directly on a reply with no model and
 * record the signals that come out. Cases about timing, ownership and deletion take the reply from
 * MockChatModel::chat() instead and need a running event loop. The expected flow is text pieces
 * first, then one of finished, failed or canceled, then ended. Spies are attached after chat()
 * returns, so those cases depend on the model staying silent until then.
 */
#include <QtAgent/ChatModel.h>
#include <QtAgent/MockChatModel.h>

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

// Qt Test runs the private slots in declaration order. A slot ending in _data is not a case
// itself; it supplies the rows for the slot of the same name.
class tst_ChatReply : public QObject
{
    Q_OBJECT

private slots:
    void signalsAreDeclaredInContractOrder();
    void producerCallsUpdateTextAndEmit();
    void endsExactlyOnce_data();
    void endsExactlyOnce();
    void deletingTheReplyInItsFinishedHandlerIsSafe();
    void endedDeletesAReplyWhateverHappened_data();
    void endedDeletesAReplyWhateverHappened();
    void toolCallsAndFinishReasonComeFromTheResponse();
    void cancelEmitsOnce();
    void cancelSuppressesLaterOutcomes();
    void responseStaysReadableAfterCancel();
    void nullParentMeansTheModelOwnsTheReply();
    void chatEmitsNothingBeforeReturning_data();
    void chatEmitsNothingBeforeReturning();
    void setConfigReplacesTheWholeProfile();
    void typedAnswerBuildsItsResponseWhenRead_data();
    void typedAnswerBuildsItsResponseWhenRead();
    void receivedResponseIsKeptAsGiven();
    void responseContentOutlivesAnEmptyFinishedText();
};

void tst_ChatReply::signalsAreDeclaredInContractOrder()
{
    // canceled, ended and cancel come from the job base, the rest is the reply's own.
    const QMetaObject& meta = ChatReply::staticMetaObject;
    QStringList names;
    // methodOffset() counts the inherited methods, so starting there leaves out what AgentJob
    // inherits. Starting at ChatReply's own offset would lose canceled, ended and cancel. moc
    // lists signals before slots within a class, which is why cancel() comes after both signals of
    // the base; adding or moving a signal in either class changes this list.
    for (int i = AgentJob::staticMetaObject.methodOffset(); i < meta.methodCount(); ++i)
        names << QString::fromLatin1(meta.method(i).methodSignature());
    QCOMPARE(names,
             (QStringList{QStringLiteral("canceled()"), QStringLiteral("ended()"),
                          QStringLiteral("cancel()"), QStringLiteral("deltaReceived(QString)"),
                          QStringLiteral("reasoningDelta(QString)"),
                          QStringLiteral("responseReceived(QJsonObject)"),
                          QStringLiteral("finished(QString)"), QStringLiteral("failed(QString)")}));
}

void tst_ChatReply::producerCallsUpdateTextAndEmit()
{
    ChatReply reply;
    QSignalSpy deltas(&reply, &ChatReply::deltaReceived);
    QSignalSpy responses(&reply, &ChatReply::responseReceived);
    QSignalSpy finished(&reply, &ChatReply::finished);
    QSignalSpy failed(&reply, &ChatReply::failed);

    reply.appendDelta(QStringLiteral("ab"));
    reply.appendDelta(QStringLiteral("c"));
    QCOMPARE(reply.text(), QStringLiteral("abc"));
    QCOMPARE(deltas.count(), 2);
    // The signal carries the new piece alone: the second one says "c", while text() already says
    // "abc".
    QCOMPARE(deltas.at(1).at(0).toString(), QStringLiteral("c"));

    const QJsonObject response{{QStringLiteral("id"), QStringLiteral("r")}};
    reply.setResponse(response);
    QCOMPARE(reply.response(), response);
    QCOMPARE(responses.count(), 1);

    // finish() replaces the gathered text and does not append to it, so "abc" becomes "final", and
    // the signal carries the same final text.
    reply.finish(QStringLiteral("final"));
    QCOMPARE(reply.text(), QStringLiteral("final"));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("final"));

    QVERIFY(!reply.isCanceled());
    QVERIFY(reply.isFinished());
}

// "calls" is replayed in order on one reply, and "signalsSeen" is the complete trace expected, not
// a subset. The row with finish, fail, cancel and delta shows that the first outcome wins and that
// text arriving after the end is dropped too: four calls leave just finished and ended.
void tst_ChatReply::endsExactlyOnce_data()
{
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("signalsSeen");

    const auto list = [](std::initializer_list<const char*> texts) {
        QStringList result;
        for (const char* text : texts)
            result.append(QString::fromLatin1(text));
        return result;
    };
    QTest::newRow("finish") << list({"finish"}) << list({"finished", "ended"});
    QTest::newRow("fail") << list({"fail"}) << list({"failed", "ended"});
    QTest::newRow("cancel") << list({"cancel"}) << list({"canceled", "ended"});
    QTest::newRow("finish, then fail and cancel")
        << list({"finish", "fail", "cancel", "delta"}) << list({"finished", "ended"});
    QTest::newRow("fail, then finish") << list({"fail", "finish"}) << list({"failed", "ended"});
    QTest::newRow("cancel twice, then finish")
        << list({"cancel", "cancel", "finish"}) << list({"canceled", "ended"});
}

void tst_ChatReply::endsExactlyOnce()
{
    QFETCH(QStringList, calls);
    QFETCH(QStringList, signalsSeen);

    ChatReply reply;
    QStringList seen;
    connect(&reply, &ChatReply::deltaReceived, [&] { seen << QStringLiteral("delta"); });
    connect(&reply, &ChatReply::finished, [&] { seen << QStringLiteral("finished"); });
    connect(&reply, &ChatReply::failed, [&] { seen << QStringLiteral("failed"); });
    connect(&reply, &ChatReply::canceled, [&] { seen << QStringLiteral("canceled"); });
    // isFinished() has to be true already when ended is emitted, so a handler can rely on the
    // state. A failing QVERIFY returns from the lambda alone; "ended" is then never recorded and
    // the comparison at the end fails as well.
    connect(&reply, &ChatReply::ended, [&] {
        QVERIFY(reply.isFinished());
        seen << QStringLiteral("ended");
    });
    QVERIFY(!reply.isFinished());
    // Words other than finish, fail and cancel go to appendDelta(), so the rows must spell those
    // three exactly.
    for (const QString& call : calls) {
        if (call == QLatin1String("finish"))
            reply.finish(QStringLiteral("t"));
        else if (call == QLatin1String("fail"))
            reply.fail(QStringLiteral("e"));
        else if (call == QLatin1String("cancel"))
            reply.cancel();
        else
            reply.appendDelta(QStringLiteral("d"));
    }
    QCOMPARE(seen, signalsSeen);
}

// finish() is still on the stack when its own signal handler destroys the object. It must
// therefore notice the deletion and return without touching a member or emitting again, which is
// why the count for ended stays at 0.
void tst_ChatReply::deletingTheReplyInItsFinishedHandlerIsSafe()
{
    QPointer<ChatReply> reply = new ChatReply;
    QSignalSpy ended(reply.data(), &ChatReply::ended);
    connect(reply.data(), &ChatReply::finished, reply.data(), [&reply] { delete reply.data(); });
    reply->finish(QString());
    QVERIFY(reply.isNull());
    QCOMPARE(ended.count(), 0);
}

void tst_ChatReply::endedDeletesAReplyWhateverHappened_data()
{
    QTest::addColumn<bool>("cancelIt");

    QTest::newRow("finished") << false;
    QTest::newRow("canceled mid-stream") << true;
}

void tst_ChatReply::endedDeletesAReplyWhateverHappened()
{
    QFETCH(bool, cancelIt);

    MockChatModel model;
    QPointer<ChatReply> reply = model.chat({}, {});
    // One connection to ended covers both rows, because ended follows a cancel as well as a normal
    // finish. deleteLater() only posts the deletion, so the reply stays valid until control is
    // back in the event loop.
    connect(reply.data(), &ChatReply::ended, reply.data(), &QObject::deleteLater);
    if (cancelIt) {
        // Waiting for the first piece puts the cancel in the middle of the stream; without the
        // wait it would come before the model had sent anything.
        QSignalSpy deltas(reply.data(), &ChatReply::deltaReceived);
        QVERIFY(deltas.wait(5000));
        reply->cancel();
    }
    // The retrying macro keeps processing events, which the deferred deletion needs. A plain check
    // here would run before the deletion.
    QTRY_VERIFY_WITH_TIMEOUT(reply.isNull(), 10000);
}

void tst_ChatReply::toolCallsAndFinishReasonComeFromTheResponse()
{
    QJsonObject arguments;
    arguments.insert(QLatin1String("id"), QStringLiteral("P-101"));
    // toolCallJson() writes the arguments as a string, so the second call is changed by hand to
    // hold an object. QJsonObject values are copies: the inner object is taken out, edited and
    // inserted again, or the edit would be lost.
    QJsonObject raw = toolCallJson(QStringLiteral("c2"), QStringLiteral("b"), {});
    QJsonObject function = raw.value(QLatin1String("function")).toObject();
    // Some local servers send the arguments as an object.
    function.insert(QLatin1String("arguments"), arguments);
    raw.insert(QLatin1String("function"), function);
    const QJsonObject response = chatCompletionJson(
        QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("a"), arguments), raw},
        QString());

    ChatReply reply;
    QCOMPARE(reply.finishReason(), QString());
    reply.setResponse(response);
    QCOMPARE(reply.finishReason(), QStringLiteral("tool_calls"));
    // Both forms must read alike. The string form is parsed into arguments, and the object form is
    // written as compact JSON into argumentsText, so both calls end up with {"id":"P-101"} as text
    // and the same parsed object.
    const QVector<ToolCall> calls = reply.toolCalls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).id, QStringLiteral("c1"));
    QCOMPARE(calls.at(0).name, QStringLiteral("a"));
    QCOMPARE(calls.at(0).arguments, arguments);
    QCOMPARE(calls.at(0).argumentsText, QStringLiteral("{\"id\":\"P-101\"}"));
    QCOMPARE(calls.at(1).name, QStringLiteral("b"));
    QCOMPARE(calls.at(1).arguments, arguments);
    QCOMPARE(calls.at(1).argumentsText, calls.at(0).argumentsText);

    // A new response replaces the old one completely; an empty object leaves no tool calls or
    // finish reason behind from the earlier one.
    reply.setResponse(QJsonObject());
    QVERIFY(reply.toolCalls().isEmpty());
    QCOMPARE(reply.finishReason(), QString());
}

void tst_ChatReply::cancelEmitsOnce()
{
    ChatReply reply;
    QSignalSpy canceled(&reply, &ChatReply::canceled);
    reply.cancel();
    reply.cancel();
    QCOMPARE(canceled.count(), 1);
    QVERIFY(reply.isCanceled());
}

// Text gathered before the cancel survives, but nothing after it gets through. The spies are
// created after cancel() so they count late calls alone, and the check on text() shows that "more"
// and "final" are not stored quietly either.
void tst_ChatReply::cancelSuppressesLaterOutcomes()
{
    ChatReply reply;
    reply.appendDelta(QStringLiteral("kept"));
    reply.cancel();

    QSignalSpy deltas(&reply, &ChatReply::deltaReceived);
    QSignalSpy finished(&reply, &ChatReply::finished);
    QSignalSpy failed(&reply, &ChatReply::failed);
    reply.appendDelta(QStringLiteral("more"));
    reply.finish(QStringLiteral("final"));
    reply.fail(QStringLiteral("error"));

    QCOMPARE(deltas.count(), 0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(reply.text(), QStringLiteral("kept"));
}

// setResponse() is the exception to the silence after a cancel: it still stores the object and
// emits responseReceived, unlike appendDelta(), finish() and fail().
void tst_ChatReply::responseStaysReadableAfterCancel()
{
    ChatReply reply;
    reply.cancel();
    QSignalSpy responses(&reply, &ChatReply::responseReceived);
    const QJsonObject response{{QStringLiteral("k"), 1}};
    reply.setResponse(response);
    QCOMPARE(responses.count(), 1);
    QCOMPARE(reply.response(), response);
}

void tst_ChatReply::nullParentMeansTheModelOwnsTheReply()
{
    auto* model = new MockChatModel;
    QPointer<ChatReply> owned = model->chat({}, {});
    QObject other;
    // An explicit parent takes ownership, so this reply is deleted when other goes out of scope at
    // the end of the test.
    QPointer<ChatReply> adopted = model->chat({}, {}, &other);
    QCOMPARE(owned->parent(), model);
    QCOMPARE(adopted->parent(), &other);
    // No event loop has run, so neither reply has ended when the model is destroyed. The owned one
    // goes with it, while the adopted one has to outlive the model that created it.
    delete model;
    QVERIFY(owned.isNull());
    QVERIFY(!adopted.isNull());
}

// offerTools is both input and expectation: it selects the tool offered and says whether a
// response object should exist at the end. The last row sends the same text as the second but
// offers a tool with another name, so no object is expected.
void tst_ChatReply::chatEmitsNothingBeforeReturning_data()
{
    QTest::addColumn<QString>("userText");
    QTest::addColumn<bool>("offerTools");

    QTest::newRow("streamed text") << QStringLiteral("hello") << false;
    QTest::newRow("tool calls") << QStringLiteral("device") << true;
    QTest::newRow("no usable tool") << QStringLiteral("device") << false;
}

void tst_ChatReply::chatEmitsNothingBeforeReturning()
{
    QFETCH(QString, userText);
    QFETCH(bool, offerTools);

    MockChatModel model;
    QVector<ChatMessage> messages;
    addUserMessage(messages, userText);
    QVector<ToolSpec> tools;
    if (offerTools)
        tools.append(ToolSpec{QStringLiteral("find_abnormal_devices"), {}, {}, {}});
    else
        tools.append(ToolSpec{QStringLiteral("other"), {}, {}, {}});

    // The "hello" row passes no tools at all, although a list was filled above; the two "device"
    // rows pass theirs. The three rows thus cover no tools, a matching tool and one that does not
    // match.
    ChatReply* reply =
        model.chat(messages, userText == QStringLiteral("hello") ? QVector<ToolSpec>() : tools);
    // Nothing may have happened yet: the caller connects only now.
    QVERIFY(reply->text().isEmpty());
    QVERIFY(reply->response().isEmpty());
    QSignalSpy deltas(reply, &ChatReply::deltaReceived);
    QSignalSpy finished(reply, &ChatReply::finished);
    // wait() runs the event loop, which is when the model gets to send. Spies attached after
    // chat() returned still see every piece, because nothing was emitted earlier.
    QVERIFY(finished.wait(5000));
    QString streamed;
    for (const QList<QVariant>& delta : deltas)
        streamed += delta.at(0).toString();
    // The joined pieces must equal the final text, so a caller may show either one. If no piece
    // was sent, finished has to carry empty text.
    QCOMPARE(streamed, finished.at(0).at(0).toString());
    QCOMPARE(offerTools, !reply->response().isEmpty());
}

void tst_ChatReply::setConfigReplacesTheWholeProfile()
{
    MockChatModel model;
    QCOMPARE(model.config().provider, QStringLiteral("mock"));
    // Each field set below gets a value unlike its default, for example 7 instead of 1024 for
    // maxTokens and false instead of true for stream, so a field that is not copied shows up in
    // the comparison.
    ModelConfig config;
    config.name = QStringLiteral("n");
    config.provider = QStringLiteral("openai");
    config.baseUrl = QStringLiteral("http://127.0.0.1:1");
    config.apiKey = QStringLiteral("k");
    config.model = QStringLiteral("m");
    config.temperature = 0.7;
    config.maxTokens = 7;
    config.timeoutMs = 9;
    config.stream = false;
    model.setConfig(config);
    const ModelConfig read = model.config();
    QCOMPARE(read.name, config.name);
    QCOMPARE(read.provider, config.provider);
    QCOMPARE(read.baseUrl, config.baseUrl);
    QCOMPARE(read.apiKey, config.apiKey);
    QCOMPARE(read.model, config.model);
    QCOMPARE(read.temperature, config.temperature);
    QCOMPARE(read.maxTokens, config.maxTokens);
    QCOMPARE(read.timeoutMs, config.timeoutMs);
    QCOMPARE(read.stream, config.stream);
}

namespace {

// The total is derived, not passed in: usageOf(7, 3) gives a total_tokens of 10.
QJsonObject usageOf(int prompt, int completion)
{
    return QJsonObject{{QStringLiteral("prompt_tokens"), prompt},
                       {QStringLiteral("completion_tokens"), completion},
                       {QStringLiteral("total_tokens"), prompt + completion}};
}

// argumentsText has a space after the colon that compact JSON would not have. Comparing this text
// therefore reveals whether the arguments were kept as received or written anew from the parsed
// object.
QVector<ToolCall> lookupCall()
{
    ToolCall call;
    call.id = QStringLiteral("c1");
    call.name = QStringLiteral("lookup");
    call.argumentsText = QStringLiteral("{\"id\": \"P-101\"}");
    call.arguments = QJsonObject{{QStringLiteral("id"), QStringLiteral("P-101")}};
    return {call};
}

// A missing level does not crash: Qt JSON returns an undefined value for an absent key or index,
// and that turns into an empty object. The callers' comparisons then fail on the missing fields.
QJsonObject messageOf(const QJsonObject& completion)
{
    return completion.value(QLatin1String("choices"))
        .toArray()
        .at(0)
        .toObject()
        .value(QLatin1String("message"))
        .toObject();
}

} // namespace

// A streamed answer has no object of its own; the reply makes the one a plain request would
// have got, from what it holds when the object is read, and only for a listener or a reader.
void tst_ChatReply::typedAnswerBuildsItsResponseWhenRead_data()
{
    QTest::addColumn<bool>("listening");

    QTest::newRow("nobody listens") << false;
    QTest::newRow("responseReceived connected") << true;
}

void tst_ChatReply::typedAnswerBuildsItsResponseWhenRead()
{
    QFETCH(bool, listening);

    ChatReply reply;
    QJsonObject heard;
    int emitted = 0;
    if (listening) {
        // The connection is made in the listening row alone. A QSignalSpy would be a connection
        // too, so it could not be used to prove that the other row has no listener.
        connect(&reply, &ChatReply::responseReceived, this, [&](const QJsonObject& response) {
            heard = response;
            ++emitted;
        });
    }
    reply.appendReasoning(QStringLiteral("先想"));
    reply.appendDelta(QStringLiteral("查一下"));
    // No response object is passed here, so response() has to be put together from the reasoning
    // and text appended above plus these calls, finish reason and usage. The signal is emitted
    // inside this call, once with a listener and not at all without one.
    reply.setAnswer(lookupCall(), QStringLiteral("tool_calls"), usageOf(7, 3));
    QCOMPARE(emitted, listening ? 1 : 0);
    QCOMPARE(reply.toolCalls().size(), 1);
    QCOMPARE(reply.toolCalls().at(0).argumentsText, lookupCall().at(0).argumentsText);
    QCOMPARE(reply.toolCalls().at(0).arguments, lookupCall().at(0).arguments);
    QCOMPARE(reply.finishReason(), QStringLiteral("tool_calls"));
    QCOMPARE(reply.usage(), usageOf(7, 3));
    QCOMPARE(reply.responseContent(), QStringLiteral("查一下"));

    const QJsonObject response = reply.response();
    if (listening)
        QCOMPARE(heard, response);
    const QJsonObject choice = response.value(QLatin1String("choices")).toArray().at(0).toObject();
    QCOMPARE(choice.value(QLatin1String("finish_reason")).toString(), QStringLiteral("tool_calls"));
    const QJsonObject message = messageOf(response);
    QCOMPARE(message.value(QLatin1String("role")).toString(), QStringLiteral("assistant"));
    QCOMPARE(message.value(QLatin1String("content")).toString(), QStringLiteral("查一下"));
    QCOMPARE(message.value(QLatin1String("reasoning_content")).toString(), QStringLiteral("先想"));
    QCOMPARE(message.value(QLatin1String("tool_calls")).toArray(), toolCallsToJson(lookupCall()));
    QCOMPARE(response.value(QLatin1String("usage")).toObject(), usageOf(7, 3));

    // Read again after a field changed, it says what the reply says now.
    reply.setUsage(usageOf(9, 3));
    // An object stored at the first read would still report 7 prompt tokens and a total of 10; the
    // rebuilt one reports 9 and 12.
    QCOMPARE(reply.response().value(QLatin1String("usage")).toObject(), usageOf(9, 3));
    reply.finish(reply.text());
    QCOMPARE(messageOf(reply.response()).value(QLatin1String("content")).toString(),
             QStringLiteral("查一下"));
}

// A producer that decoded the object itself hands both; the object is not read again.
void tst_ChatReply::receivedResponseIsKeptAsGiven()
{
    // This object disagrees with the typed values on purpose: its call has the id "other" and its
    // finish reason is tool_calls, while setAnswer() is given "c1" and "stop". The checks can then
    // tell which source each getter uses.
    const QJsonObject completion = chatCompletionJson(
        QJsonArray{toolCallJson(QStringLiteral("other"), QStringLiteral("x"), QJsonObject())},
        QStringLiteral("原文"));
    ChatReply reply;
    QSignalSpy responses(&reply, &ChatReply::responseReceived);
    reply.setAnswer(lookupCall(), QStringLiteral("stop"), QJsonObject(), completion);
    QCOMPARE(responses.count(), 1);
    QCOMPARE(responses.at(0).at(0).toJsonObject(), completion);
    QCOMPARE(reply.response(), completion);
    // Calls and finish reason follow the typed values. responseContent() comes from the object,
    // since no text was ever appended to this reply.
    QCOMPARE(reply.toolCalls().size(), 1);
    QCOMPARE(reply.toolCalls().at(0).id, QStringLiteral("c1"));
    QCOMPARE(reply.finishReason(), QStringLiteral("stop"));
    QCOMPARE(reply.responseContent(), QStringLiteral("原文"));
}

void tst_ChatReply::responseContentOutlivesAnEmptyFinishedText()
{
    ChatReply reply;
    // Before an answer arrives the content is null, not merely empty.
    QVERIFY(reply.responseContent().isNull());
    reply.setResponse(chatCompletionJson(
        QJsonArray{toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"), QJsonObject())},
        QStringLiteral("我将调用工具完成设备分析。")));
    // Finishing with an empty text clears text(), but the words sent beside the tool call remain
    // available through responseContent().
    reply.finish(QString());
    QCOMPARE(reply.text(), QString());
    QCOMPARE(reply.responseContent(), QStringLiteral("我将调用工具完成设备分析。"));

    ChatReply nullContent;
    QJsonObject completion = chatCompletionJson(QJsonArray(), QString());
    QJsonArray choices = completion.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    QJsonObject message = choice.value(QLatin1String("message")).toObject();
    // The content is set to JSON null explicitly, so the case does not depend on how the helper
    // writes a null QString. Each level is a copy and is put back from the inside out: message,
    // choice, choices, completion.
    message.insert(QLatin1String("content"), QJsonValue::Null);
    choice.insert(QLatin1String("message"), message);
    choices.replace(0, choice);
    completion.insert(QLatin1String("choices"), choices);
    nullContent.setResponse(completion);
    QVERIFY(nullContent.responseContent().isNull());
}

// The guiless main creates a QCoreApplication, which the waits above need for their event loop,
// and requires no display. The .moc include has to come after the class because Q_OBJECT is used
// in a source file.
QTEST_GUILESS_MAIN(tst_ChatReply)
#include "tst_chatreply.moc"
