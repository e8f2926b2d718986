/*
 * Drives the whole demo window in-process and checks its basic chat page, from the choice of a
 * model to the text in the transcript. A profile reaches the window from corvane.local.json, from
 * setProfiles() or from the form's fields, and its provider decides which model answers. A
 * question sent through the panel then ends as an answer, a stop, a clear or a failure. The tests
 * build a fresh CorvaneDemoWindow, find its parts by object name, and use either the mock model or
 * a LoopbackChatServer that records requests. The temporary directory is the one thing they share,
 * so a test that writes a profile file there removes it before its checks.
 */
#include "BasicChatPage.h"
#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"
#include "LoopbackChatServer.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;

namespace {

// The opening sentence of the mock's answer. Counting it counts mock answers, and its absence
// proves an answer was cut, because the first streamed piece is only "Corvane ".
const QString MockAnswerStart = QStringLiteral("Corvane 模拟模型正在本地运行。");

// Builds a filled-in profile, so a test names only what it varies. An empty baseUrl becomes the
// OpenAI default whatever the provider is, so profile("deepseek") carries the OpenAI address too;
// a test that really sends passes its own address.
ModelConfig profile(const QString& provider, const QString& baseUrl = QString())
{
    ModelConfig config;
    config.name = QStringLiteral("测试 %1").arg(provider);
    config.provider = provider;
    config.baseUrl = baseUrl.isEmpty() ? defaultOpenAiBaseUrl() : baseUrl;
    config.model = QStringLiteral("test-model");
    // Two tests look for this key later: the network test expects it in the Authorization header,
    // and the failure test expects it to stay out of the transcript.
    config.apiKey = QStringLiteral("sk-basic-chat");
    return config;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase() once before
// the others. No window outlives its test, so a conversation cannot leak from one test into the
// next through the widgets.
class tst_BasicChatPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pageLayout();
    void profilesFileReachesTheEditorAndTheModels();
    // A slot ending in _data is not a test. Qt Test calls it first to fill a table, then runs the
    // slot of the same name without the suffix once for each row.
    void currentModelFollowsTheProvider_data();
    void currentModelFollowsTheProvider();
    void providerSwitchReachesModelsExecutorAndPages();
    void mockAnswerStreamsAndReplyIsDeleted();
    void stopThenSendAgain();
    void clearWhileStreamingCancelsTheReply();
    void failureThenSendAgain();
    void thinkingAnswerShowsItsReasoningFirst();
    void networkAnswerStreamsWithEditedProfile();
    void profileFieldsTheEditorHidesReachTheModel_data();
    void profileFieldsTheEditorHidesReachTheModel();
    void stopDuringNetworkStreamDropsReplyAndConnection();
    void offlineHintShowsOnlyWhileTheMockModelIsCurrent();

private:
    // Lives as long as the test object, so the directory stays valid through the last test and is
    // deleted with it.
    QTemporaryDir m_workingDirectory;
};

// A failed check here makes Qt Test skip the other tests, which is wanted: without a valid
// directory they would have no isolated place for profiles.
void tst_BasicChatPage::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    // Has to happen before the first window is built, because a window loads its profiles while it
    // is constructed. Otherwise checks such as the single mock profile in pageLayout() would
    // depend on the machine's own setup.
    isolateFromUserProfiles(m_workingDirectory);
}

// Checks the state of a window started without a profile file: the page is first and current, the
// editor shows the mock profile, the hint is on and the panel waits for input.
void tst_BasicChatPage::pageLayout()
{
    CorvaneDemoWindow window;
    auto* stack = window.findChild<DemoPageStack*>(QStringLiteral("pageStack"));
    QWidget* page = window.findChild<QWidget*>(QStringLiteral("basicChatPage"));
    QVERIFY(page);
    QCOMPARE(stack->indexOfPage(page), 0);
    QCOMPARE(stack->currentPage(), page);

    auto* box = page->findChild<QGroupBox*>();
    QCOMPARE(box->title(), QStringLiteral("模型配置"));
    // Two lower bounds: a fixed 320, and whatever the layout needs for its contents. The second
    // catches a width that satisfies the first but would squeeze the editor.
    QVERIFY(box->minimumSizeHint().width() >= 320);
    QVERIFY(box->minimumSizeHint().width() >= box->layout()->minimumSize().width());
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    QCOMPARE(editor->parentWidget(), box);
    // No file and no keys: the editor holds the single mock profile from the environment step.
    QCOMPARE(editor->currentProvider(), QStringLiteral("mock"));
    QCOMPARE(editor->currentConfig().name, QStringLiteral("模拟模型"));
    QCOMPARE(editor->currentConfig().baseUrl, defaultOpenAiBaseUrl());
    QCOMPARE(editor->currentConfig().model, defaultOpenAiModel());

    auto* panel = page->findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    QVERIFY(panel);
    // The offline hint sits above the transcript, which starts empty.
    auto* hint = page->findChild<QLabel*>(QStringLiteral("basicChatOfflineHint"));
    QVERIFY(hint);
    QCOMPARE(hint->text(),
             QStringLiteral("Corvane 可以使用模拟模型离线运行。将 corvane.local.json 放到 "
                            "HalvernCorvane 目录，或设置 "
                            "OPENAI_* / DEEPSEEK_* 环境变量后，可测试真实模型接口。"));
    // The window is never shown here, so isVisible() would be false for any child.
    // isVisibleTo(page) tells whether the label would appear once the page does.
    QVERIFY(hint->isVisibleTo(page));
    QVERIFY(!transcript(panel).contains(QStringLiteral("模拟模型离线运行")));
    QVERIFY(isIdle(panel));
}

// Follows a profile file through start-up. Index 1 counts from zero, so "second" must become the
// current profile, and its provider must make the DeepSeekModel current.
void tst_BasicChatPage::profilesFileReachesTheEditorAndTheModels()
{
    const QString path =
        QDir(m_workingDirectory.path()).filePath(QStringLiteral("corvane.local.json"));
    {
        // The inner block destroys the QFile before the window is built. That closes and flushes
        // it; without it the window could read a file whose text is still in the buffer.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Neither profile names a baseUrl or a model, which leaves both for the loading step to
        // fill in and for the checks below to verify.
        file.write(R"({"currentProfile": 1, "profiles": [
            {"name": "first", "provider": "openai", "apiKey": "sk-first"},
            {"name": "second", "provider": "deepseek", "apiKey": "sk-second"}]})");
    }
    // The environment is not read when the file gives profiles.
    qputenv("OPENAI_API_KEY", "sk-environment");
    CorvaneDemoWindow window;
    // The key and the file are taken away before the first check. A failing QCOMPARE returns from
    // the function at once, and anything left behind would change the windows of later tests.
    qunsetenv("OPENAI_API_KEY");
    QFile::remove(path);

    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    auto* profiles = editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"));
    QCOMPARE(profiles->count(), 2);
    QCOMPARE(editor->currentConfig().name, QStringLiteral("second"));
    auto* deepSeek = window.findChild<DeepSeekModel*>();
    QCOMPARE(window.currentModel(), deepSeek);
    // Applied once at start-up, defaults filled in by the loading step.
    QCOMPARE(deepSeek->config().apiKey, QStringLiteral("sk-second"));
    // The type looked up is OpenAICompatibleModel, yet the address expected is DeepSeek's default:
    // the address follows from the provider of the profile in use, not from the class asked for.
    QCOMPARE(window.findChild<OpenAICompatibleModel*>()->config().baseUrl,
             defaultDeepSeekBaseUrl());
    QCOMPARE(deepSeek->config().model, defaultDeepSeekModel());
}

// Only the exact ids "openai" and "deepseek" lead to a network model. An unknown id such as
// "ollama", and "OpenAI" with capitals, fall back to the mock instead of leaving the window
// without a model.
void tst_BasicChatPage::currentModelFollowsTheProvider_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("modelClass");

    QTest::newRow("mock") << QStringLiteral("mock") << QStringLiteral("MockChatModel");
    QTest::newRow("unknown") << QStringLiteral("ollama") << QStringLiteral("MockChatModel");
    QTest::newRow("case counts") << QStringLiteral("OpenAI") << QStringLiteral("MockChatModel");
    QTest::newRow("openai") << QStringLiteral("openai") << QStringLiteral("OpenAICompatibleModel");
    QTest::newRow("deepseek") << QStringLiteral("deepseek") << QStringLiteral("DeepSeekModel");
}

void tst_BasicChatPage::currentModelFollowsTheProvider()
{
    QFETCH(QString, provider);
    QFETCH(QString, modelClass);

    CorvaneDemoWindow window;
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    editor->setProfiles({profile(provider)}, 0);
    ChatModel* model = window.currentModel();
    QVERIFY(model);
    // className() returns the name with its namespaces, and section("::", -1) keeps the last part,
    // so "A::B::DeepSeekModel" becomes "DeepSeekModel". Comparing the name demands the exact
    // class, where a cast would also accept a subclass.
    QCOMPARE(
        QString::fromLatin1(model->metaObject()->className()).section(QStringLiteral("::"), -1),
        modelClass);
    // The window is the model's parent and so deletes it; callers of currentModel() only borrow
    // the pointer.
    QCOMPARE(model->parent(), &window);
}

// Changes the form's fields the way a user would, instead of calling setProfiles(), to show that
// single edits reach the models as well.
void tst_BasicChatPage::providerSwitchReachesModelsExecutorAndPages()
{
    CorvaneDemoWindow window;
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    auto* deepSeek = window.findChild<DeepSeekModel*>();
    auto* mock = window.findChild<MockChatModel*>();
    QVERIFY(deepSeek);
    QVERIFY(mock);
    QCOMPARE(window.currentModel(), mock);

    auto* providers = editor->findChild<QComboBox*>(QStringLiteral("modelProviderCombo"));
    // Finds the entry by the provider id stored as item data, so the test does not depend on the
    // label shown to the user.
    providers->setCurrentIndex(providers->findData(QStringLiteral("deepseek")));
    editor->findChild<QLineEdit*>(QStringLiteral("modelApiKeyEdit"))
        ->setText(QStringLiteral("sk-switched"));

    // The change signal has pushed the edited profile into every model.
    QCOMPARE(window.currentModel(), deepSeek);
    QCOMPARE(deepSeek->config().apiKey, QStringLiteral("sk-switched"));
    // The mock is no longer current but still receives the edited key, so an inactive model does
    // not keep an outdated profile.
    QCOMPARE(mock->config().apiKey, QStringLiteral("sk-switched"));
    QCOMPARE(deepSeek->config().provider, QStringLiteral("deepseek"));

    // modelProvider() returns a callable rather than a model. Calling it must give the same model
    // as currentModel().
    const ModelProvider provider = window.modelProvider();
    QCOMPARE(provider(), deepSeek);
    // Two calls: the first fetches the callable, the second runs it and yields the registry.
    QCOMPARE(window.registryProvider()(), window.findChild<ToolRegistry*>());
}

void tst_BasicChatPage::mockAnswerStreamsAndReplyIsDeleted()
{
    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));

    // The second turn shows that the first left nothing behind: a surviving reply would raise the
    // count below from 1 to 2.
    for (int turn = 1; turn <= 2; ++turn) {
        send(panel, QStringLiteral("第 %1 个问题").arg(turn));
        // send() only starts the turn. The answer arrives through the event loop, so right after
        // the call the panel must still be busy and exactly one reply must exist.
        QVERIFY(!isIdle(panel));
        QCOMPARE(window.findChildren<ChatReply*>().size(), 1);
        // Becoming idle and deleting the reply are waited for separately, because the panel may be
        // idle while the reply object still awaits deletion.
        QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<ChatReply*>().size(), 0, 5000);
    }
    const QString text = transcript(panel);
    QVERIFY(text.contains(QStringLiteral("第 1 个问题")));
    QVERIFY(text.contains(QStringLiteral("第 2 个问题")));
    QCOMPARE(occurrences(text, MockAnswerStart), 2);
    QVERIFY(text.contains(QStringLiteral("因此可以离线测试演示程序。")));
    // "智能体" heads an answer. Two headers for two turns mean that the pieces of one answer are
    // joined under one header.
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 2);
}

// Stops an answer between its two pieces, then checks that the partial text stays and that the
// panel accepts another question.
void tst_BasicChatPage::stopThenSendAgain()
{
    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));

    send(panel, QStringLiteral("请停下"));
    // The lookup works without waiting because send() has already created the reply. It has to
    // come before the event loop runs, or the first piece could be missed.
    auto* reply = window.findChild<ChatReply*>();
    QVERIFY(reply);
    // The mock streams its answer in two pieces, "Corvane " and the rest.
    QSignalSpy deltas(reply, &ChatReply::deltaReceived);
    // wait() runs the event loop until the first piece arrives, so the click below lands after
    // "Corvane " and before the rest.
    QVERIFY(deltas.wait(5000));
    button(panel, "agentChatStop")->click();
    QVERIFY(isIdle(panel));
    // This snapshot is compared again once the reply is deleted, which shows that no late piece or
    // extra line is added after the stop.
    const QString stopped = transcript(panel);
    // The partial answer stays, marked as stopped.
    QVERIFY(stopped.contains(QStringLiteral("智能体\nCorvane")));
    // The last message is the stopped line; the page offers to regenerate after it.
    QVERIFY(panel->transcriptText().endsWith(QStringLiteral("（已停止）")));
    QVERIFY(stopped.trimmed().endsWith(QStringLiteral("（已停止）\n重新生成")));
    QVERIFY(!stopped.contains(MockAnswerStart));
    // The canceled reply is gone instead of waiting under the window until it closes.
    QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<ChatReply*>().size(), 0, 5000);
    QCOMPARE(transcript(panel), stopped);

    send(panel, QStringLiteral("再来一次"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    const QString text = transcript(panel);
    // One header from the stopped answer and one from the complete one: the new answer must not
    // continue under the old header.
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 2);
    QVERIFY(panel->transcriptText().endsWith(QStringLiteral("因此可以离线测试演示程序。 ")));
}

// Clearing is a stronger stop: it cancels the running reply and also removes the question and the
// partial answer.
void tst_BasicChatPage::clearWhileStreamingCancelsTheReply()
{
    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));

    send(panel, QStringLiteral("请清空"));
    auto* reply = window.findChild<ChatReply*>();
    QVERIFY(reply);
    QSignalSpy deltas(reply, &ChatReply::deltaReceived);
    QSignalSpy canceled(reply, &ChatReply::canceled);
    QVERIFY(deltas.wait(5000));
    button(panel, "agentChatClear")->click();
    // Checked without waiting, so the cancel must happen inside the click itself, and once only.
    // The spy keeps its record even after the reply is deleted.
    QCOMPARE(canceled.size(), 1);
    QVERIFY(isIdle(panel));
    QVERIFY(transcript(panel).trimmed().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<ChatReply*>().size(), 0, 5000);

    send(panel, QStringLiteral("重新开始"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    const QString text = transcript(panel);
    // With the cancelled turn gone, only the new one counts: one header and one answer, where a
    // leftover would give two headers.
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 1);
    QCOMPARE(occurrences(text, MockAnswerStart), 1);
    QVERIFY(!text.contains(QStringLiteral("请清空")));
}

void tst_BasicChatPage::failureThenSendAgain()
{
    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    // The current profile points to an address that refuses connections; the mock profile waits at
    // index 1, so the test can recover by switching profiles in the same window.
    editor->setProfiles({profile(QStringLiteral("openai"),
                                 QtAgentTestSupport::LoopbackChatServer::refusingBaseUrl()),
                         profile(QStringLiteral("mock"))},
                        0);

    send(panel, QStringLiteral("会失败"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<ChatReply*>().size(), 0, 5000);
    const QString failed = transcript(panel);
    // The failure's report is the only system line: the offline hint is not in the transcript.
    QCOMPARE(occurrences(failed, QStringLiteral("系统")), 1);
    // The failure left no empty answer header behind.
    QCOMPARE(occurrences(failed, QStringLiteral("智能体")), 0);
    // The failure report is shown to the user, so it must not carry the API key of the request
    // that failed.
    QVERIFY(!failed.contains(QStringLiteral("sk-basic-chat")));

    editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"))->setCurrentIndex(1);
    send(panel, QStringLiteral("这次正常"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    const QString text = transcript(panel);
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 1);
    // Looks only at the text from the last answer header on, so the match must come from the
    // answer that followed the failure.
    QVERIFY(text.mid(text.lastIndexOf(QStringLiteral("智能体"))).contains(MockAnswerStart));
}

// Checks the order of a thinking answer in the transcript: the label, then the reasoning, then the
// answer itself.
void tst_BasicChatPage::thinkingAnswerShowsItsReasoningFirst()
{
    QtAgentTestSupport::LoopbackChatServer server;
    QVERIFY(server.isListening());
    // The first event is written out by hand because its delta carries reasoning_content instead
    // of content. The blank line that ends an event sits in a separate literal, since a raw string
    // would keep "\n" as a backslash and a letter.
    server.enqueue(QtAgentTestSupport::ScriptedAnswer::events(
        {QByteArray(R"(data: {"choices":[{"delta":{"reasoning_content":"先想一想"}}]})"
                    "\n\n"),
         QtAgentTestSupport::contentEvent(QStringLiteral("想好了。")),
         QtAgentTestSupport::doneEvent()},
        10));

    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    editor->setProfiles({profile(QStringLiteral("openai"), server.baseUrl(QStringLiteral("/v1")))},
                        0);

    send(panel, QStringLiteral("想一想"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    const QString text = transcript(panel);
    // The position must be above 0, not merely found: a header has to stand before the reasoning.
    // On failure the whole transcript is printed.
    const int reasoning = int(text.indexOf(QStringLiteral("先想一想")));
    QVERIFY2(reasoning > 0, qPrintable(text));
    // Searches backwards from the reasoning. The question itself does not contain "思考", so a match
    // can only be the label placed ahead of it.
    QVERIFY(text.lastIndexOf(QStringLiteral("思考"), reasoning) > 0);
    // This also fails when the answer is missing, because indexOf() then returns -1, which is
    // smaller than any valid position.
    QVERIFY(reasoning < text.indexOf(QStringLiteral("想好了。")));
}

void tst_BasicChatPage::networkAnswerStreamsWithEditedProfile()
{
    QtAgentTestSupport::LoopbackChatServer server;
    QVERIFY(server.isListening());
    // The sentence is split over two content events, so finding it whole in the transcript proves
    // that the pieces are joined without a gap.
    server.enqueue(QtAgentTestSupport::ScriptedAnswer::events(
        {QtAgentTestSupport::roleEvent(),
         QtAgentTestSupport::contentEvent(QStringLiteral("你好，")),
         QtAgentTestSupport::contentEvent(QStringLiteral("我是 Corvane。")),
         QtAgentTestSupport::doneEvent()},
        20));

    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    editor->setProfiles({profile(QStringLiteral("openai"), server.baseUrl(QStringLiteral("/v1")))},
                        0);

    send(panel, QStringLiteral("介绍一下你自己"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    QVERIFY(transcript(panel).contains(QStringLiteral("你好，我是 Corvane。")));

    QCOMPARE(server.requests().size(), 1);
    const QtAgentTestSupport::RecordedRequest request = server.requests().first();
    // The profile's base address ends in "/v1", and the model adds "/chat/completions" to it.
    QCOMPARE(request.target, QByteArray("/v1/chat/completions"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-basic-chat"));
    const QJsonObject body = request.json();
    QCOMPARE(body.value(QLatin1String("stream")).toBool(), true);
    // The basic chat offers no tools, and the key must be absent rather than hold an empty list.
    QVERIFY(!body.contains(QLatin1String("tools")));
    const QJsonArray messages = body.value(QLatin1String("messages")).toArray();
    // A first question sends two messages: the system prompt at index 0 and the question at index
    // 1.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("你是 Qt Corvane，一个嵌入 Qt Widgets 演示程序的简洁助手。"));
    QCOMPARE(messages.at(1).toObject().value(QLatin1String("content")).toString(),
             QStringLiteral("介绍一下你自己"));
}

// The first row expects the default of ModelConfig instead of a written number, so it stays right
// if that default changes. The second uses 0.7 to show that a value given to the editor survives.
void tst_BasicChatPage::profileFieldsTheEditorHidesReachTheModel_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<double>("temperature");

    // The file has no temperature key; a profile handed to the editor may carry one.
    QTest::newRow("corvane.local.json") << true << ModelConfig().temperature;
    QTest::newRow("given to the editor") << false << 0.7;
}

void tst_BasicChatPage::profileFieldsTheEditorHidesReachTheModel()
{
    QFETCH(bool, fromFile);
    QFETCH(double, temperature);

    QtAgentTestSupport::LoopbackChatServer server;
    QVERIFY(server.isListening());
    // The profile turns streaming off, so the server answers with one JSON document instead of a
    // series of events.
    server.enqueue(QtAgentTestSupport::ScriptedAnswer::json(
        QtAgentTestSupport::completionJson(QStringLiteral("整段回答。"))));

    const QString path =
        QDir(m_workingDirectory.path()).filePath(QStringLiteral("corvane.local.json"));
    ModelConfig edited = profile(QStringLiteral("openai"), server.baseUrl(QStringLiteral("/v1")));
    edited.stream = false;
    edited.temperature = temperature;
    // The two ways in need different moments: the file must exist before the window is built,
    // while setProfiles() needs the finished window. The file leaves out the temperature.
    if (fromFile) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("provider"), edited.provider},
                                             {QStringLiteral("apiKey"), edited.apiKey},
                                             {QStringLiteral("baseUrl"), edited.baseUrl},
                                             {QStringLiteral("model"), edited.model},
                                             {QStringLiteral("stream"), false}})
                       .toJson());
    }
    CorvaneDemoWindow window;
    QFile::remove(path);
    if (!fromFile)
        window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"))
            ->setProfiles({edited}, 0);

    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    send(panel, QStringLiteral("不要流式"));
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(panel), 10000);
    QVERIFY(transcript(panel).contains(QStringLiteral("整段回答。")));

    QCOMPARE(server.requests().size(), 1);
    const QJsonObject body = server.requests().first().json();
    // The default passed to toBool() is true, so a request without the "stream" key fails too: the
    // model has to send an explicit false.
    QCOMPARE(body.value(QLatin1String("stream")).toBool(true), false);
    QCOMPARE(body.value(QLatin1String("temperature")).toDouble(), temperature);
}

// Stops a network answer halfway and follows the stop to both ends: the reply object in the window
// and the connection at the server.
void tst_BasicChatPage::stopDuringNetworkStreamDropsReplyAndConnection()
{
    QtAgentTestSupport::LoopbackChatServer server;
    QVERIFY(server.isListening());
    auto answer = QtAgentTestSupport::ScriptedAnswer::events(
        {QtAgentTestSupport::contentEvent(QStringLiteral("开头"))});
    // A second piece that must still be outstanding at the moment of the stop; otherwise the test
    // would race against the natural end of the answer.
    answer.withPiece(QtAgentTestSupport::contentEvent(QStringLiteral("永远不会显示")), 30000);
    server.enqueue(answer);

    CorvaneDemoWindow window;
    auto* panel = window.findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"))
        ->setProfiles({profile(QStringLiteral("openai"), server.baseUrl(QStringLiteral("/v1")))},
                      0);

    send(panel, QStringLiteral("讲个长故事"));
    // Waits for the text itself, not for a signal, so the first piece has travelled all the way to
    // the transcript before the stop.
    QTRY_VERIFY_WITH_TIMEOUT(transcript(panel).contains(QStringLiteral("开头")), 5000);
    button(panel, "agentChatStop")->click();
    QVERIFY(isIdle(panel));
    QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<ChatReply*>().size(), 0, 5000);
    // Seen from the server: stopping must close the connection, not just ignore what still arrives
    // on it.
    QTRY_COMPARE_WITH_TIMEOUT(server.closedConnections(), 1, 5000);
    QVERIFY(!transcript(panel).contains(QStringLiteral("永远不会显示")));
}

QTEST_MAIN(tst_BasicChatPage)
void tst_BasicChatPage::offlineHintShowsOnlyWhileTheMockModelIsCurrent()
{
    CorvaneDemoWindow window;
    auto* page = window.findChild<BasicChatPage*>(QStringLiteral("basicChatPage"));
    auto* hint = page->findChild<QLabel*>(QStringLiteral("basicChatOfflineHint"));
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    auto* profiles = editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"));
    auto* provider = editor->findChild<QComboBox*>(QStringLiteral("modelProviderCombo"));
    // The network profile comes first, so the hint has to disappear although the window started
    // with the mock model and showed it.
    editor->setProfiles({profile(QStringLiteral("openai")), profile(QStringLiteral("mock"))}, 0);
    QVERIFY(!hint->isVisibleTo(page));
    profiles->setCurrentIndex(1);
    QVERIFY(hint->isVisibleTo(page));
    // Choosing another provider in the form counts as much as another profile.
    provider->setCurrentIndex(provider->findData(deepSeekProviderId()));
    QVERIFY(!hint->isVisibleTo(page));
    // Back to the mock through the form, which shows that the hint can return as well as vanish on
    // a provider change.
    provider->setCurrentIndex(provider->findData(mockProviderId()));
    QVERIFY(hint->isVisibleTo(page));
}

#include "tst_basicchatpage.moc"
