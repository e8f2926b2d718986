/*
 * Checks what the demo window's status bar says about the active profile and the last request. One
 * part feeds fixed reports to the static text functions; the other drives a real window, either
 * with the built-in mock model or against a loopback server that is scripted with one answer
 * before the request is sent. A request sets the busy text at once, and its end, a stop, a clear
 * or a profile switch then replaces it. The status bar gives a short summary, while the full
 * report stays in the chat transcript.
 */
#include "CorvaneDemoWindow.h"
#include "DemoStatusBar.h"
#include "DemoWindowDriver.h"
#include "LoopbackChatServer.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ModelConfigWidget.h>

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;
using QtAgentTestSupport::LoopbackChatServer;
using QtAgentTestSupport::ScriptedAnswer;

namespace {

// What the loopback server does with the one request of a row.
enum class Service
{
    None,   // the mock profile: no service at all
    Answer, // a whole completion with usage
    Length, // a whole completion cut off at the token limit
    // A 401 with a JSON error body.
    Unauthorized,
    // No server behind the address at all, so no HTTP status ever arrives.
    Refusing,
    StreamError, // a 200 stream that brings an error after its first piece
    StreamCut,   // a 200 stream whose connection breaks after its first piece
};

// Queues what service means on server.
void script(LoopbackChatServer& server, Service service)
{
    switch (service) {
    // Both cases share one completion with usage of 21 + 4 = 25 tokens; Length differs only in its
    // finish reason.
    case Service::Answer:
    case Service::Length: {
        QJsonObject completion = QtAgentTestSupport::completionJson(QStringLiteral("你好。"));
        completion.insert(QStringLiteral("usage"),
                          QJsonObject{{QStringLiteral("prompt_tokens"), 21},
                                      {QStringLiteral("completion_tokens"), 4},
                                      {QStringLiteral("total_tokens"), 25}});
        if (service == Service::Length) {
            // QJsonValue hands out copies, so the changed choice has to be written back into the
            // array, and the array back into the completion, or the edit would be lost.
            QJsonArray choices = completion.value(QLatin1String("choices")).toArray();
            QJsonObject choice = choices.at(0).toObject();
            choice.insert(QStringLiteral("finish_reason"), QStringLiteral("length"));
            choices.replace(0, choice);
            completion.insert(QStringLiteral("choices"), choices);
        }
        server.enqueue(ScriptedAnswer::json(completion));
        break;
    }
    case Service::Unauthorized:
        server.enqueue(ScriptedAnswer::text(401, "Unauthorized",
                                            R"({"error":{"message":"Incorrect API key"}})"));
        break;
    case Service::StreamError:
        // The HTTP status has already gone out as 200 when the error event arrives, so the status
        // alone cannot tell the client that the request failed.
        server.enqueue(ScriptedAnswer::events(
            {QtAgentTestSupport::contentEvent(QStringLiteral("半句")),
             QByteArray(R"(data: {"error":{"message":"Rate limit reached","type":"rate_limit"}})"
                        "\n\n")}));
        break;
    case Service::StreamCut: {
        ScriptedAnswer answer =
            ScriptedAnswer::events({QtAgentTestSupport::contentEvent(QStringLiteral("半句")),
                                    QtAgentTestSupport::contentEvent(QStringLiteral("never"))},
                                   5);
        // The second piece is queued only so that the cut falls in the middle of the answer; its
        // text "never" should not arrive.
        answer.cutAfterPieces = 1;
        server.enqueue(answer);
        break;
    }
    // Neither case reaches this server: the mock answers locally, and Refusing points at a port
    // without a listener.
    case Service::None:
    case Service::Refusing:
        break;
    }
}

ModelConfig networkProfile(const QString& baseUrl)
{
    ModelConfig profile;
    profile.name = QStringLiteral("本地服务");
    profile.provider = openAiProviderId();
    profile.baseUrl = baseUrl;
    profile.model = QStringLiteral("test-model");
    // A recognizable key, so that the tests can search the status bar and the transcript for it
    // and prove that it does not leak into either.
    profile.apiKey = QStringLiteral("sk-status-bar");
    return profile;
}

DemoStatusBar* statusBar(CorvaneDemoWindow& window)
{
    return window.findChild<DemoStatusBar*>(QStringLiteral("demoStatusBar"));
}

// Points the window at server, or at a port that refuses, unless service is None.
void useService(CorvaneDemoWindow& window, LoopbackChatServer& server, Service service)
{
    // A new window starts with the mock profile, so there is nothing to change.
    if (service == Service::None)
        return;
    const QString baseUrl = service == Service::Refusing ? LoopbackChatServer::refusingBaseUrl()
                                                         : server.baseUrl(QStringLiteral("/v1"));
    window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"))
        ->setProfiles({networkProfile(baseUrl)}, 0);
}

// The page under the navigation item titled title.
QWidget* page(CorvaneDemoWindow& window, const QString& title)
{
    return showPage(&window, title);
}

} // namespace

// Lets QTest store a Service in a data column. The macro specializes a template of Qt and must
// therefore stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Service)

class tst_DemoStatusBar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void failureSummaryOfReports_data();
    void failureSummaryOfReports();
    void usageText_data();
    void usageText();

    void showsTheAppliedProfile();
    void lastRequestState_data();
    void lastRequestState();
    void stopShowsStoppedAndClearResets_data();
    void stopShowsStoppedAndClearResets();
    void clearAfterTheRequestResets_data();
    void clearAfterTheRequestResets();
    void profileSwitchResets();
    void capabilityPagesReport_data();
    void capabilityPagesReport();

private:
    // Lives as long as the test object, so the directory stays in place for every window the tests
    // open.
    QTemporaryDir m_workingDirectory;
};

// Runs before the other tests and keeps them away from the user's own profiles. Without it, the
// expected starting profile would depend on the machine.
void tst_DemoStatusBar::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    isolateFromUserProfiles(m_workingDirectory);
}

// Each report is the multi-line text a chat model gives on failure. The rows fix which line wins
// when several could explain it.
void tst_DemoStatusBar::failureSummaryOfReports_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("summary");

    // The status wins over the network error that Qt reports alongside it; URL and response body
    // stay out of the summary.
    QTest::newRow("http status")
        << QStringLiteral(
               "OpenAI-compatible request failed.\nURL: http://127.0.0.1:1/v1/chat/completions\n"
               "HTTP status: 401 Unauthorized\nNetwork error: 204 (Host requires authentication)\n"
               "Response: {\"error\":{\"message\":\"bad key\"}}")
        << QStringLiteral("请求失败：HTTP 401 Unauthorized");
    // Without a reason phrase the summary ends after the number, with no trailing blank.
    QTest::newRow("status without reason")
        << QStringLiteral("OpenAI-compatible request failed.\nURL: x\nHTTP status: 502\n"
                          "Response: (empty response body)")
        << QStringLiteral("请求失败：HTTP 502");
    // No status line means that the service did not answer, so the network error is read as a
    // failed connection.
    QTest::newRow("no connection")
        << QStringLiteral("OpenAI-compatible request failed.\nURL: http://127.0.0.1:9/v1\n"
                          "Network error: 1 (Connection refused)\nResponse: (empty response body)")
        << QStringLiteral("无法连接到服务");
    // A timeout aborts the request, so the report also holds a cancelled network error. The
    // timeout line has to be looked at first, or this would read as an unreachable service.
    QTest::newRow("timeout")
        << QStringLiteral(
               "OpenAI-compatible request failed.\nURL: x\nNetwork error: 5 (Operation canceled)\n"
               "Timeout: no data for 300 ms.\nResponse: (empty response body)")
        << QStringLiteral("请求超时");
    // A stream the service accepted and then broke off: the 200 says nothing.
    QTest::newRow("error inside a 200 stream")
        << QStringLiteral("OpenAI-compatible request failed.\nURL: x\nHTTP status: 200 OK\n"
                          "Response: Rate limit reached; type=rate_limit")
        << QStringLiteral("请求失败：Rate limit reached; type=rate_limit");
    QTest::newRow("anthropic error inside a 200 stream")
        << QStringLiteral("Anthropic request failed.\nURL: x\nHTTP status: 200 OK\n"
                          "Response: Overloaded; type=overloaded_error")
        << QStringLiteral("请求失败：Overloaded; type=overloaded_error");
    // The same kind of network error line as for a refused connection, but after a 200 it means
    // that the answer had already begun.
    QTest::newRow("200 stream cut")
        << QStringLiteral("OpenAI-compatible request failed.\nURL: x\nHTTP status: 200 OK\n"
                          "Network error: 2 (Connection closed)\nResponse: data: {\"choices\"")
        << QStringLiteral("回答途中连接中断");
    // A detail line of its own wins over the response, which here is only raw stream data.
    QTest::newRow("200 stream with a detail")
        << QStringLiteral("OpenAI-compatible request failed.\nURL: x\nHTTP status: 200 OK\n"
                          "Stream line too long.\nResponse: data: xxxx")
        << QStringLiteral("请求失败：Stream line too long.");
    // The placeholder for an empty body is not a message, so the general text stands without a
    // colon.
    QTest::newRow("200 without a message")
        << QStringLiteral("OpenAI-compatible request failed.\nURL: x\nHTTP status: 200 OK\n"
                          "Response: (empty response body)")
        << QStringLiteral("请求失败");
    // Text that does not have the form of a report is shown whole after the general heading.
    QTest::newRow("other text") << QStringLiteral("Missing baseUrl or model.")
                                << QStringLiteral("请求失败：Missing baseUrl or model.");
    QTest::newRow("chinese text") << QStringLiteral("智能体模型尚未配置。")
                                  << QStringLiteral("请求失败：智能体模型尚未配置。");
    QTest::newRow("empty") << QString() << QStringLiteral("请求失败");
}

void tst_DemoStatusBar::failureSummaryOfReports()
{
    QFETCH(QString, report);
    QFETCH(QString, summary);
    QCOMPARE(DemoStatusBar::failureSummary(report), summary);
}

void tst_DemoStatusBar::usageText_data()
{
    QTest::addColumn<QJsonObject>("usage");
    QTest::addColumn<QString>("text");

    QTest::newRow("complete") << QJsonObject{{QStringLiteral("prompt_tokens"), 12},
                                             {QStringLiteral("completion_tokens"), 5},
                                             {QStringLiteral("total_tokens"), 17}}
                              << QStringLiteral("输入 12 · 输出 5 · 共 17 tokens");
    // Without a total the sum is worked out: 3 + 4 = 7.
    QTest::newRow("no total") << QJsonObject{{QStringLiteral("prompt_tokens"), 3},
                                             {QStringLiteral("completion_tokens"), 4}}
                              << QStringLiteral("输入 3 · 输出 4 · 共 7 tokens");
    // The reverse does not work: input and output cannot be derived from a total, so only the
    // total is shown.
    QTest::newRow("total only") << QJsonObject{{QStringLiteral("total_tokens"), 9}}
                                << QStringLiteral("共 9 tokens");
    // The string "3" is not converted. A usage object without a single number gives empty text, so
    // the state line shows no token part.
    QTest::newRow("not numbers") << QJsonObject{{QStringLiteral("prompt_tokens"),
                                                 QStringLiteral("3")}}
                                 << QString();
    QTest::newRow("none") << QJsonObject() << QString();
}

void tst_DemoStatusBar::usageText()
{
    QFETCH(QJsonObject, usage);
    QFETCH(QString, text);
    QCOMPARE(DemoStatusBar::usageText(usage), text);
}

void tst_DemoStatusBar::showsTheAppliedProfile()
{
    CorvaneDemoWindow window;
    DemoStatusBar* bar = statusBar(window);
    QVERIFY(bar);
    // The bar must be installed as the window's own status bar, not just exist somewhere in it.
    QCOMPARE(window.statusBar(), bar);
    QCOMPARE(bar->profileText(),
             QStringLiteral("配置：模拟模型 · 服务：mock · 模型：gpt-4.1-mini"));
    QCOMPARE(bar->requestText(), QStringLiteral("就绪"));
    // The accessors and the visible labels have to agree, since the other tests read only the
    // accessors.
    QCOMPARE(bar->findChild<QLabel*>(QStringLiteral("statusProfile"))->text(), bar->profileText());
    QCOMPARE(bar->findChild<QLabel*>(QStringLiteral("statusRequest"))->text(), bar->requestText());

    // No request is sent here: applying a profile alone must update the text.
    window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"))
        ->setProfiles({networkProfile(QStringLiteral("http://127.0.0.1:1"))}, 0);
    QCOMPARE(bar->profileText(),
             QStringLiteral("配置：本地服务 · 服务：openai · 模型：test-model"));
    QVERIFY(!bar->profileText().contains(QStringLiteral("sk-status-bar")));
}

// answerHeaders is the number of answer headings expected in the transcript: 1 when some text
// arrived, 0 when the request failed before that.
void tst_DemoStatusBar::lastRequestState_data()
{
    QTest::addColumn<Service>("service");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("inTranscript");
    QTest::addColumn<int>("answerHeaders");

    QTest::newRow("mock finished") << Service::None << QStringLiteral("已完成")
                                   << QStringLiteral("Corvane 模拟模型正在本地运行。") << 1;
    // The counts come from the usage object that script() puts into the completion.
    QTest::newRow("finished with usage")
        << Service::Answer << QStringLiteral("已完成 · 输入 21 · 输出 4 · 共 25 tokens")
        << QStringLiteral("你好。") << 1;
    // Reaching the limit still counts as finished and keeps the token counts; only the note in
    // brackets is added.
    QTest::newRow("cut off at the length limit")
        << Service::Length
        << QStringLiteral("已完成（达到长度上限） · 输入 21 · 输出 4 · 共 25 tokens")
        << QStringLiteral("你好。") << 1;
    // A request that fails before any text leaves no empty answer header.
    QTest::newRow("http 401") << Service::Unauthorized
                              << QStringLiteral("请求失败：HTTP 401 Unauthorized")
                              << QStringLiteral("HTTP status: 401 Unauthorized") << 0;
    QTest::newRow("refused") << Service::Refusing << QStringLiteral("无法连接到服务")
                             << QStringLiteral("Network error:") << 0;
    // The partial answer keeps its header.
    QTest::newRow("error inside a 200 stream")
        << Service::StreamError << QStringLiteral("请求失败：Rate limit reached; type=rate_limit")
        << QStringLiteral("HTTP status: 200 OK") << 1;
    QTest::newRow("200 stream cut")
        << Service::StreamCut << QStringLiteral("回答途中连接中断") << QStringLiteral("半句") << 1;
}

// Sends one request from the basic chat page and compares the status bar while it runs and after
// it has ended, then looks for the longer report in the transcript.
void tst_DemoStatusBar::lastRequestState()
{
    QFETCH(Service, service);
    QFETCH(QString, state);
    QFETCH(QString, inTranscript);
    QFETCH(int, answerHeaders);

    // Declared before the window, so the server outlives any request the window still holds when
    // it is destroyed.
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    // The answer must be queued before the request goes out.
    script(server, service);

    CorvaneDemoWindow window;
    DemoStatusBar* bar = statusBar(window);
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    useService(window, server, service);

    send(panel, QStringLiteral("状态栏"));
    // Read without running the event loop, so send() itself has to set the busy text.
    QCOMPARE(bar->requestText(), QStringLiteral("正在生成回答…"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    QCOMPARE(bar->requestText(), state);
    // The summary is the status bar's; the transcript keeps the whole report.
    const QString text = transcript(panel);
    QVERIFY2(text.contains(inTranscript), qPrintable(text));
    // The transcript shows the full report, which makes it the likeliest place for the key to turn
    // up.
    QVERIFY(!text.contains(QStringLiteral("sk-status-bar")));
    // Counts the speaker name that heads an answer. The question therefore must not contain that
    // word, or the count would be off by one.
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), answerHeaders);
}

// Two panels with two buttons each. Stop leaves a trace of the request, while clear returns the
// bar to its initial text, as if nothing had been sent.
void tst_DemoStatusBar::stopShowsStoppedAndClearResets_data()
{
    QTest::addColumn<QString>("panelName");
    QTest::addColumn<QByteArray>("buttonName");
    QTest::addColumn<QString>("state");

    const QString stopped = QStringLiteral("已停止");
    const QString ready = QStringLiteral("就绪");
    QTest::newRow("basic chat, stop")
        << QStringLiteral("basicChatPanel") << QByteArray("agentChatStop") << stopped;
    QTest::newRow("basic chat, clear")
        << QStringLiteral("basicChatPanel") << QByteArray("agentChatClear") << ready;
    QTest::newRow("device agent, stop")
        << QStringLiteral("deviceAgentPanel") << QByteArray("agentChatStop") << stopped;
    QTest::newRow("device agent, clear")
        << QStringLiteral("deviceAgentPanel") << QByteArray("agentChatClear") << ready;
}

void tst_DemoStatusBar::stopShowsStoppedAndClearResets()
{
    QFETCH(QString, panelName);
    QFETCH(QByteArray, buttonName);
    QFETCH(QString, state);

    CorvaneDemoWindow window;
    DemoStatusBar* bar = statusBar(window);
    auto* panel = showChatPanel(&window, panelName);

    send(panel, QStringLiteral("你好"));
    QCOMPARE(bar->requestText(), QStringLiteral("正在生成回答…"));
    // No events are processed between sending and this click, so the request is ended before its
    // first piece can arrive.
    button(panel, buttonName.constData())->click();
    // The panel must be idle as soon as the click returns; no wait is allowed here.
    QVERIFY(isIdle(panel));
    QCOMPARE(bar->requestText(), state);
    // Stopped before its first piece, the answer still says where it stopped (the basic chat
    // page offers "重新生成" on the line after it).
    if (buttonName == "agentChatStop") {
        const QString text = transcript(panel);
        // The speaker name is three characters long, so + 3 skips past the last heading to the
        // answer's own text.
        QVERIFY(text.mid(text.lastIndexOf(QStringLiteral("智能体")) + 3)
                    .trimmed()
                    .startsWith(QStringLiteral("（已停止）")));
    }

    // A later answer replaces the state again.
    send(panel, QStringLiteral("再来"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    // Also shows that the request ended above does not report late and overwrite the state of the
    // new one.
    QCOMPARE(bar->requestText(), QStringLiteral("已完成"));
}

// Neither row needs a scripted answer: the mock replies locally, and the refused request does not
// get to a server.
void tst_DemoStatusBar::clearAfterTheRequestResets_data()
{
    QTest::addColumn<Service>("service");
    QTest::newRow("after an answer") << Service::None;
    QTest::newRow("after a failure") << Service::Refusing;
}

void tst_DemoStatusBar::clearAfterTheRequestResets()
{
    QFETCH(Service, service);
    LoopbackChatServer server;
    CorvaneDemoWindow window;
    DemoStatusBar* bar = statusBar(window);
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    useService(window, server, service);

    send(panel, QStringLiteral("你好"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    // Makes sure that there is something to reset; otherwise the final comparison would pass
    // without the clear button doing anything.
    QVERIFY(bar->requestText() != QStringLiteral("就绪"));
    button(panel, "agentChatClear")->click();
    QCOMPARE(bar->requestText(), QStringLiteral("就绪"));
}

// A switch of profile resets a finished state, because that state describes the previous service.
// It must not touch a running request, and applying the profile already in use is not a switch.
void tst_DemoStatusBar::profileSwitchResets()
{
    CorvaneDemoWindow window;
    DemoStatusBar* bar = statusBar(window);
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    ModelConfig other;
    other.name = QStringLiteral("另一个模拟");
    other.provider = mockProviderId();
    // Keeps the current mock profile at index 0 and adds a second one, so that the combo box can
    // change profiles without a network service.
    editor->setProfiles({editor->currentConfig(), other}, 0);

    send(panel, QStringLiteral("你好"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    QCOMPARE(bar->requestText(), QStringLiteral("已完成"));
    // The next request applies the same profile again, which resets nothing.
    send(panel, QStringLiteral("再来"));
    QCOMPARE(bar->requestText(), QStringLiteral("正在生成回答…"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);

    auto* combo = editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"));
    combo->setCurrentIndex(1);
    QCOMPARE(bar->requestText(), QStringLiteral("就绪"));

    // While a request runs, a switch leaves its state to the request's own end.
    send(panel, QStringLiteral("第三次"));
    // Switches back to the first profile in the middle of a request; the busy text has to survive
    // until that request has finished.
    combo->setCurrentIndex(0);
    QCOMPARE(bar->requestText(), QStringLiteral("正在生成回答…"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    QCOMPARE(bar->requestText(), QStringLiteral("已完成"));
}

// Picks pages that reach the model in different ways: plain, streamed, after a retrieval step and
// from inside a graph node. Whichever way is taken, the wording must match that of the chat page
// for the same outcome.
void tst_DemoStatusBar::capabilityPagesReport_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<Service>("service");
    QTest::addColumn<QString>("state");

    QTest::newRow("basic chat model, mock")
        << QStringLiteral("基础聊天模型") << Service::None << QStringLiteral("已完成");
    QTest::newRow("streaming output, length")
        << QStringLiteral("流式输出") << Service::Length
        << QStringLiteral("已完成（达到长度上限） · 输入 21 · 输出 4 · 共 25 tokens");
    QTest::newRow("simple rag, 401") << QStringLiteral("简单 RAG") << Service::Unauthorized
                                     << QStringLiteral("请求失败：HTTP 401 Unauthorized");
    QTest::newRow("model node, mock")
        << QStringLiteral("模型节点") << Service::None << QStringLiteral("已完成");
    // The failed node's own report, not the run's wrapper around it.
    QTest::newRow("model node, refused")
        << QStringLiteral("模型节点") << Service::Refusing << QStringLiteral("无法连接到服务");
    QTest::newRow("model node, error inside a 200 stream")
        << QStringLiteral("模型节点") << Service::StreamError
        << QStringLiteral("请求失败：Rate limit reached; type=rate_limit");
}

// Runs a page's button once and compares the busy and final texts. These pages have no chat panel
// to ask whether it is idle, so the end is recognized by the busy text going away.
void tst_DemoStatusBar::capabilityPagesReport()
{
    QFETCH(QString, title);
    QFETCH(Service, service);
    QFETCH(QString, state);

    LoopbackChatServer server;
    QVERIFY(server.isListening());
    script(server, service);
    CorvaneDemoWindow window;
    DemoStatusBar* bar = statusBar(window);
    useService(window, server, service);

    // Showing the page gives the widget that holds the run button.
    QWidget* capability = page(window, title);
    QVERIFY(capability);
    capability->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();
    QCOMPARE(bar->requestText(), QStringLiteral("正在生成回答…"));
    QTRY_VERIFY_WITH_TIMEOUT(bar->requestText() != QStringLiteral("正在生成回答…"), 10000);
    QCOMPARE(bar->requestText(), state);

    // Running again cancels the first run silently: only the second reports.
    if (service == Service::None) {
        auto* run = capability->findChild<QPushButton*>(QStringLiteral("capabilityRun"));
        run->click();
        // The second click follows without any event processing, so the run before it is still
        // busy. Its cancellation must leave the busy text alone, and the final state has to come
        // from the last run.
        run->click();
        QCOMPARE(bar->requestText(), QStringLiteral("正在生成回答…"));
        QTRY_COMPARE_WITH_TIMEOUT(bar->requestText(), state, 10000);
    }
}

// The window and its pages are widgets, so a QApplication is needed.
QTEST_MAIN(tst_DemoStatusBar)
#include "tst_demostatusbar.moc"
