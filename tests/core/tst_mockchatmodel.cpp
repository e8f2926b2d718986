/*
 * Runs MockChatModel through whole chats and checks which answer it picks and how the reply
 * delivers it. Depending on the conversation and the offered tools, the expected outcome is a
 * streamed default text, a streamed summary of tool results, a streamed notice that no suitable
 * tool exists, or a response object holding tool calls. Most tests go through run(), which spins
 * the event loop until the reply has ended and hands back the watcher. The ordering, cancel and
 * delete tests hold the reply directly, relying on nothing being delivered before the event loop
 * runs.
 */
#include <QtAgent/MockChatModel.h>

#include "ReplyWatcher.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::ReplyWatcher;

namespace {

// The adjacent literals form one string whose only space follows "Corvane". Since streaming splits
// at spaces, this text arrives in exactly two pieces.
const QString DefaultAnswer = QStringLiteral(
    "Corvane "
    "模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，因此可以离线测试演示程序。");

ToolSpec toolSpec(const QString& name)
{
    ToolSpec tool;
    tool.name = name;
    return tool;
}

// Deliberately not in the order in which the calls are expected (find, generate, export), so a
// model that merely echoed the offered order would fail.
QVector<ToolSpec> deviceTools()
{
    return {toolSpec(QStringLiteral("export_report")),
            toolSpec(QStringLiteral("generate_alarm_summary")),
            toolSpec(QStringLiteral("find_abnormal_devices"))};
}

QVector<ChatMessage> conversation(const QString& userText)
{
    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("system"));
    addUserMessage(messages, userText);
    return messages;
}

// Runs one chat to its end; the watcher keeps what the reply delivered.
std::unique_ptr<ReplyWatcher> run(MockChatModel& model, const QVector<ChatMessage>& messages,
                                  const QVector<ToolSpec>& tools)
{
    // The watcher takes the reply before any event loop runs, so it misses no signal. Callers
    // declare the model ahead of the result, which means the watcher is destroyed first.
    auto watcher = std::make_unique<ReplyWatcher>(model.chat(messages, tools));
    watcher->waitForEnded();
    return watcher;
}

QStringList callIds(const QJsonObject& response)
{
    // Missing keys and an out-of-range at(0) give undefined values that convert to empty
    // containers. An empty response therefore yields an empty list, which the rows expecting 0
    // tool calls depend on.
    QStringList ids;
    const QJsonArray calls = response.value(QLatin1String("choices"))
                                 .toArray()
                                 .at(0)
                                 .toObject()
                                 .value(QLatin1String("message"))
                                 .toObject()
                                 .value(QLatin1String("tool_calls"))
                                 .toArray();
    for (const QJsonValue& call : calls)
        ids << call.toObject().value(QLatin1String("id")).toString();
    return ids;
}

} // namespace

class tst_MockChatModel : public QObject
{
    Q_OBJECT

private slots:
    void defaultAnswerStreamsInTwoPieces();
    void answerChoice_data();
    void answerChoice();
    void toolCallsFollowTheFixedOrder();
    void singleExportCallCarriesTheFileName();
    void toolResultSummary_data();
    void toolResultSummary();
    void streamingSplitsAtSpacesOnly();
    void cancelDuringStreamStopsAtOnce();
    void cancelBeforeToolAnswerKeepsOnlyTheResponse();
    void deletingTheReplyDropsPendingSteps();
};

void tst_MockChatModel::defaultAnswerStreamsInTwoPieces()
{
    MockChatModel model;
    const auto outcome = run(model, conversation(QStringLiteral("你好")), {});
    // "Corvane " is 8 characters long, so mid(8) starts right at the second piece. Every piece
    // carries a trailing space, the last one included, which is why the full text is one character
    // longer than DefaultAnswer.
    QCOMPARE(outcome->deltas(),
             (QStringList{QStringLiteral("Corvane "), DefaultAnswer.mid(8) + QLatin1Char(' ')}));
    QCOMPARE(outcome->finishedText(), DefaultAnswer + QLatin1Char(' '));
    // A streamed answer leaves the response object empty; it is filled for tool calls.
    QVERIFY(outcome->reply()->response().isEmpty());
}

void tst_MockChatModel::answerChoice_data()
{
    QTest::addColumn<QVector<ChatMessage>>("messages");
    QTest::addColumn<QVector<ToolSpec>>("tools");
    QTest::addColumn<QString>("finalText");
    QTest::addColumn<int>("toolCalls");

    const QVector<ToolSpec> none;
    // Without tools the keyword has no effect and the default answer is given. The next row
    // differs: tools are offered, but none the model can use, so it says so.
    QTest::newRow("keyword, no tools offered")
        << conversation(QStringLiteral("find abnormal devices")) << none
        << DefaultAnswer + QLatin1Char(' ') << 0;
    QTest::newRow("keyword, unrelated tools")
        << conversation(QStringLiteral("设备")) << QVector<ToolSpec>{toolSpec(QStringLiteral("x"))}
        << QStringLiteral("当前没有可用的设备分析工具。 ") << 0;
    QTest::newRow("no keyword") << conversation(QStringLiteral("hello")) << deviceTools()
                                << DefaultAnswer + QLatin1Char(' ') << 0;
    // An empty conversation must not trip the search for the latest user message; it counts as
    // having no keyword.
    QTest::newRow("no user message")
        << QVector<ChatMessage>() << deviceTools() << DefaultAnswer + QLatin1Char(' ') << 0;
    // Keywords match regardless of case. A tool call answer finishes with empty text, hence the
    // empty finalText beside 3 calls.
    QTest::newRow("upper-case keyword")
        << conversation(QStringLiteral("Any ABNORMAL units?")) << deviceTools() << QString() << 3;

    // Only the latest user message counts.
    QVector<ChatMessage> older = conversation(QStringLiteral("export the report"));
    addAssistantMessage(older, QStringLiteral("ok"));
    addUserMessage(older, QStringLiteral("thanks"));
    QTest::newRow("keyword only in an older message")
        << older << deviceTools() << DefaultAnswer + QLatin1Char(' ') << 0;

    // A kept conversation: the tool results of an earlier turn answered that turn.
    QVector<ChatMessage> earlierTurn = conversation(QStringLiteral("export the report"));
    addAssistantMessage(
        earlierTurn, QString(),
        {toolCallJson(QStringLiteral("c0"), QStringLiteral("export_report"), QJsonObject())});
    addToolMessage(earlierTurn, QStringLiteral("c0"), QStringLiteral("export_report"),
                   QStringLiteral("exported"));
    addAssistantMessage(earlierTurn, QStringLiteral("done"));
    // Copied before either ending is added, so both rows share the same finished turn. The keyword
    // ending gives 3 new calls, while "hello" below gives the default answer.
    QVector<ChatMessage> again = earlierTurn;
    addUserMessage(again, QStringLiteral("export the report again"));
    QTest::newRow("tool results of an earlier turn, keyword")
        << again << deviceTools() << QString() << 3;
    addUserMessage(earlierTurn, QStringLiteral("hello"));
    QTest::newRow("tool results of an earlier turn, no keyword")
        << earlierTurn << deviceTools() << DefaultAnswer + QLatin1Char(' ') << 0;
}

void tst_MockChatModel::answerChoice()
{
    QFETCH(QVector<ChatMessage>, messages);
    QFETCH(QVector<ToolSpec>, tools);
    QFETCH(QString, finalText);
    QFETCH(int, toolCalls);

    MockChatModel model;
    const auto outcome = run(model, messages, tools);
    // Exactly one finished and one end per chat: a duplicate signal would fail here even if the
    // text were right.
    QCOMPARE(outcome->count(QStringLiteral("finished")), 1);
    QCOMPARE(outcome->endedCount(), 1);
    QCOMPARE(outcome->finishedText(), finalText);
    QCOMPARE(callIds(outcome->reply()->response()).size(), toolCalls);
    // The sentence that accompanies tool calls travels inside the response and must not be
    // streamed as well.
    if (toolCalls > 0)
        QVERIFY(outcome->deltas().isEmpty());
}

void tst_MockChatModel::toolCallsFollowTheFixedOrder()
{
    MockChatModel model;
    ChatReply* reply = model.chat(conversation(QStringLiteral("ABNORMAL")), deviceTools());
    // Both signals append to one list, which records their relative order; two separate spies
    // would only give counts.
    QStringList order;
    connect(reply, &ChatReply::responseReceived, this,
            [&] { order << QStringLiteral("response"); });
    connect(reply, &ChatReply::finished, this,
            [&](const QString& text) { order << QStringLiteral("finished:") + text; });
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 5000);
    // The response has to come first, so that a finished handler can already read the tool calls.
    // Nothing follows the colon because the final text is empty.
    QCOMPARE(order, (QStringList{QStringLiteral("response"), QStringLiteral("finished:")}));
    QCOMPARE(callIds(reply->response()), (QStringList{QStringLiteral("mock_find_abnormal_devices"),
                                                      QStringLiteral("mock_generate_alarm_summary"),
                                                      QStringLiteral("mock_export_report")}));
    const QJsonObject choice =
        reply->response().value(QLatin1String("choices")).toArray().at(0).toObject();
    QCOMPARE(choice.value(QLatin1String("finish_reason")).toString(), QStringLiteral("tool_calls"));
    // The message does carry a sentence next to the calls, although finished() reported empty
    // text.
    QCOMPARE(choice.value(QLatin1String("message")).toObject().value(QLatin1String("content")),
             QJsonValue(QStringLiteral("我将调用工具完成设备分析。")));
}

void tst_MockChatModel::singleExportCallCarriesTheFileName()
{
    MockChatModel model;
    // With a single known tool offered, the model calls just that one instead of its full set of
    // three.
    const auto outcome = run(model, conversation(QStringLiteral("导出报告")),
                             {toolSpec(QStringLiteral("export_report"))});
    QCOMPARE(callIds(outcome->reply()->response()),
             QStringList{QStringLiteral("mock_export_report")});
    const QJsonObject function = outcome->reply()
                                     ->response()
                                     .value(QLatin1String("choices"))
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value(QLatin1String("message"))
                                     .toObject()
                                     .value(QLatin1String("tool_calls"))
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value(QLatin1String("function"))
                                     .toObject();
    QCOMPARE(function.value(QLatin1String("name")).toString(), QStringLiteral("export_report"));
    // Arguments are JSON text inside a string, not a nested object. The comparison is character by
    // character, so the compact form without spaces matters.
    QCOMPARE(function.value(QLatin1String("arguments")).toString(),
             QStringLiteral(R"({"fileName":"corvane-demo-report.txt"})"));
}

void tst_MockChatModel::toolResultSummary_data()
{
    QTest::addColumn<QStringList>("toolContents");
    QTest::addColumn<QString>("finalText");

    // Each result becomes "- name: content" on its own line. The space after "B2" is the one
    // streaming adds to the last piece.
    QTest::newRow("two results") << QStringList{QStringLiteral("A1"), QStringLiteral("B2")}
                                 << QStringLiteral(
                                        "工具调用已完成，结果如下：\n- t0: A1\n- t1: B2 ");
    QTest::newRow("empty result left out")
        << QStringList{QString(), QStringLiteral("B2")}
        << QStringLiteral("工具调用已完成，结果如下：\n- t1: B2 ");
    // With no results left, the heading and a bare "- " remain. Its space already ends the piece,
    // so no second one is appended.
    QTest::newRow("all empty") << QStringList{QString(), QString()}
                               << QStringLiteral("工具调用已完成，结果如下：\n- ");
}

void tst_MockChatModel::toolResultSummary()
{
    QFETCH(QStringList, toolContents);
    QFETCH(QString, finalText);

    // Keywords in the user text and offered tools do not matter once tool results exist; an
    // earlier turn's results are not summed up again.
    QVector<ChatMessage> messages = conversation(QStringLiteral("导出报告"));
    // This result stands before the latest user message and so belongs to an earlier turn: "E0"
    // must not show up in any expected text.
    addToolMessage(messages, QStringLiteral("old"), QStringLiteral("earlier"),
                   QStringLiteral("E0"));
    addAssistantMessage(messages, QStringLiteral("done"));
    addUserMessage(messages, QStringLiteral("导出报告"));
    // Index 0 gives call id "c0" and tool name "t0", which produces the line "- t0: A1" in the
    // first row.
    for (int i = 0; i < toolContents.size(); ++i)
        addToolMessage(messages, QStringLiteral("c%1").arg(i), QStringLiteral("t%1").arg(i),
                       toolContents.at(i));
    MockChatModel model;
    const auto outcome = run(model, messages, deviceTools());
    QCOMPARE(outcome->finishedText(), finalText);
    // The keyword and the offered tools would otherwise lead to tool calls, so an empty response
    // shows that the results took precedence.
    QVERIFY(outcome->reply()->response().isEmpty());
}

void tst_MockChatModel::streamingSplitsAtSpacesOnly()
{
    // There is no user message at all; a lone tool result is enough to get the summary.
    QVector<ChatMessage> messages;
    addToolMessage(messages, QStringLiteral("c"), QStringLiteral("t"),
                   QStringLiteral("a  b\nc   d"));
    MockChatModel model;
    const auto outcome = run(model, messages, {});
    // The summary is "…\n- t: a  b\nc   d". Newlines stay inside a piece, as in "b\nc ", and a run
    // of spaces produces no empty pieces: the two after "a" and the three after "c" each shrink to
    // one.
    QCOMPARE(outcome->deltas(),
             (QStringList{QStringLiteral("工具调用已完成，结果如下：\n- "), QStringLiteral("t: "),
                          QStringLiteral("a "), QStringLiteral("b\nc "), QStringLiteral("d ")}));
}

void tst_MockChatModel::cancelDuringStreamStopsAtOnce()
{
    MockChatModel model;
    ChatReply* reply = model.chat(conversation(QStringLiteral("hi")), {});
    // Connecting after chat() is early enough, because the first piece is delivered from the event
    // loop.
    QSignalSpy deltas(reply, &ChatReply::deltaReceived);
    QSignalSpy finished(reply, &ChatReply::finished);
    // Returns once the first piece has arrived. The default answer has two, so one is still
    // outstanding when cancel() is called.
    QVERIFY(deltas.wait(5000));
    reply->cancel();
    // Gives the second piece time to arrive if cancelling failed to stop it; checking at once
    // would prove nothing.
    QTest::qWait(200);
    QCOMPARE(deltas.count(), 1);
    QCOMPARE(finished.count(), 0);
    // Cancelling keeps the text received so far instead of clearing it.
    QCOMPARE(reply->text(), QStringLiteral("Corvane "));
}

void tst_MockChatModel::cancelBeforeToolAnswerKeepsOnlyTheResponse()
{
    MockChatModel model;
    ChatReply* reply = model.chat(conversation(QStringLiteral("report")), deviceTools());
    QSignalSpy responses(reply, &ChatReply::responseReceived);
    QSignalSpy finished(reply, &ChatReply::finished);
    // Called before the event loop has run, so nothing has been delivered yet. The response still
    // arrives afterwards, with all 3 calls, but finished() is held back.
    reply->cancel();
    QVERIFY(responses.wait(5000));
    // Lets a finished() queued right behind the response come through before it is counted.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
    QCOMPARE(callIds(reply->response()).size(), 3);
}

void tst_MockChatModel::deletingTheReplyDropsPendingSteps()
{
    MockChatModel model;
    QObject owner;
    ChatReply* reply = model.chat(conversation(QStringLiteral("hi")), {}, &owner);
    QSignalSpy destroyed(reply, &QObject::destroyed);
    // Deleted directly rather than with deleteLater(), while the first step is still waiting. The
    // destroyed signal is emitted during the delete, so the spy can be checked without running the
    // loop.
    delete reply;
    QCOMPARE(destroyed.count(), 1);
    // Pending timers had the reply as context; running the loop must not touch it.
    QTest::qWait(150);
}

QTEST_GUILESS_MAIN(tst_MockChatModel)
#include "tst_mockchatmodel.moc"
