/*
 * Pins down how a ChatReply behaves for the code that feeds it and for the code that listens to
 * it. Some tests call the producer methods on a bare reply and check text and signals at once,
 * without an event loop. The others get replies from a MockChatModel, which answers only after
 * chat() has returned, so they must connect first and then let the event loop run. Cancellation is
 * the dividing line: after it, text and outcomes are frozen, but the response can still be set.
 */
#include <QtAgent/ChatModel.h>
#include <QtAgent/MockChatModel.h>

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

class tst_ChatReply : public QObject
{
    Q_OBJECT

private slots:
    void signalsAreDeclaredInContractOrder();
    void producerCallsUpdateTextAndEmit();
    void cancelEmitsOnce();
    void cancelSuppressesLaterOutcomes();
    void responseStaysReadableAfterCancel();
    void nullParentMeansTheModelOwnsTheReply();
    void chatEmitsNothingBeforeReturning_data();
    void chatEmitsNothingBeforeReturning();
    void setConfigReplacesTheWholeProfile();
};

void tst_ChatReply::signalsAreDeclaredInContractOrder()
{
    // Starting at methodOffset() leaves out what QObject itself declares. moc lists signals before
    // slots, each group in declaration order, which is why cancel() comes last; adding, renaming
    // or reordering a signal or slot changes this list.
    const QMetaObject& meta = ChatReply::staticMetaObject;
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        names << QString::fromLatin1(meta.method(i).methodSignature());
    QCOMPARE(names,
             (QStringList{QStringLiteral("deltaReceived(QString)"),
                          QStringLiteral("responseReceived(QJsonObject)"),
                          QStringLiteral("finished(QString)"), QStringLiteral("failed(QString)"),
                          QStringLiteral("canceled()"), QStringLiteral("cancel()")}));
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
    // Each signal carries only its own piece, here "c", while text() holds the sum "abc".
    QCOMPARE(deltas.at(1).at(0).toString(), QStringLiteral("c"));

    const QJsonObject response{{QStringLiteral("id"), QStringLiteral("r")}};
    reply.setResponse(response);
    QCOMPARE(reply.response(), response);
    QCOMPARE(responses.count(), 1);

    // The final text replaces what was streamed: text() goes from "abc" to "final", not to
    // "abcfinal".
    reply.finish(QStringLiteral("final"));
    QCOMPARE(reply.text(), QStringLiteral("final"));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("final"));

    // An earlier finish() does not silence fail(), and failing does not mark the reply as
    // canceled.
    reply.fail(QStringLiteral("boom"));
    QCOMPARE(failed.count(), 1);
    QVERIFY(!reply.isCanceled());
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

void tst_ChatReply::cancelSuppressesLaterOutcomes()
{
    ChatReply reply;
    reply.appendDelta(QStringLiteral("kept"));
    reply.cancel();

    // The spies are attached after cancel(), so a count of 0 speaks only of the calls below. The
    // text gathered before the cancel stays "kept", as neither the late delta nor the final text
    // reaches it.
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

// Unlike deltas and outcomes, a response that arrives after cancel() is still stored and
// announced.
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
    // The QPointers turn null when their reply is destroyed, so they can be checked after the
    // model is gone.
    QPointer<ChatReply> owned = model->chat({}, {});
    QObject other;
    QPointer<ChatReply> adopted = model->chat({}, {}, &other);
    QCOMPARE(owned->parent(), model);
    QCOMPARE(adopted->parent(), &other);
    // Takes its child reply along, while the reply parented to other outlives the model and goes
    // when other leaves scope.
    delete model;
    QVERIFY(owned.isNull());
    QVERIFY(!adopted.isNull());
}

void tst_ChatReply::chatEmitsNothingBeforeReturning_data()
{
    QTest::addColumn<QString>("userText");
    QTest::addColumn<bool>("offerTools");

    QTest::newRow("streamed text") << QStringLiteral("hello") << false;
    QTest::newRow("tool calls") << QStringLiteral("device") << true;
    // Here offerTools being false does not mean an empty list: the test offers a tool named
    // "other", which the mock does not call.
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

    // The "hello" row passes no tools at all; both "device" rows pass the single one chosen above.
    ChatReply* reply =
        model.chat(messages, userText == QStringLiteral("hello") ? QVector<ToolSpec>() : tools);
    // Nothing may have happened yet: the caller connects only now.
    QVERIFY(reply->text().isEmpty());
    QVERIFY(reply->response().isEmpty());
    // Anything emitted inside chat() would be missed by these spies: a lost delta would make the
    // sum below differ from the final text, and a lost finished would let the wait time out.
    QSignalSpy deltas(reply, &ChatReply::deltaReceived);
    QSignalSpy finished(reply, &ChatReply::finished);
    QVERIFY(finished.wait(5000));
    QString streamed;
    for (const QList<QVariant>& delta : deltas)
        streamed += delta.at(0).toString();
    QCOMPARE(streamed, finished.at(0).at(0).toString());
    // Of the three rows, only the one with the matching tool ends with a response set.
    QCOMPARE(offerTools, !reply->response().isEmpty());
}

void tst_ChatReply::setConfigReplacesTheWholeProfile()
{
    MockChatModel model;
    QCOMPARE(model.config().provider, QStringLiteral("mock"));
    // Values differ from field to field, such as 7 for maxTokens and 9 for timeoutMs, so two
    // swapped fields would show. The provider also changes from "mock" to "openai", which shows
    // that the model does not hold on to its initial one.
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

QTEST_GUILESS_MAIN(tst_ChatReply)
#include "tst_chatreply.moc"
