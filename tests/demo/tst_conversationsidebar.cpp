/*
 * Checks the conversation sidebar together with the chat pages it serves: storing, restoring,
 * clearing, regenerating, editing and exporting conversations, and fitting them into the context
 * window. Most tests ask through the panel, then compare three views of the same turn: the request
 * a loopback service recorded, the executor's conversation and the messages in the database. The
 * database file is shared state, so init() removes it before a test, and initTestCase() must first
 * have moved the home folder into a temporary directory.
 */
#include "BasicChatPage.h"
#include "ConversationSidebar.h"
#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"
#include "LoopbackChatServer.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ConversationListWidget.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/SqliteConversationStore.h>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;
using namespace QtAgentTestSupport;

namespace {

const QString MockAnswerStart = QStringLiteral("Corvane 模拟模型正在本地运行。");
// Expected as the first message of the recorded requests. It belongs to the request alone: neither
// the executor's conversation nor the stored one contains it.
const QString SystemPrompt =
    QStringLiteral("你是 Qt Corvane，一个嵌入 Qt Widgets 演示程序的简洁助手。");

// One of the window's two chat pages, found by its object names.
struct ChatPageParts
{
    // The sidebar is looked up below its page because its object name is not unique to one page.
    // The list is found inside the sidebar, so the sidebar member must stay declared first:
    // members are initialised in declaration order. The names passed in must exist in the window.
    ChatPageParts(CorvaneDemoWindow& window, const char* page, const char* panel,
                  const char* executor)
        : sidebar(window.findChild<QWidget*>(QString::fromLatin1(page))
                      ->findChild<ConversationSidebar*>(QStringLiteral("conversationSidebar")))
        , panel(window.findChild<AgentChatPanel*>(QString::fromLatin1(panel)))
        , executor(window.findChild<AgentExecutor*>(QString::fromLatin1(executor)))
        , list(sidebar->findChild<QListWidget*>(QStringLiteral("conversationList")))
    {}

    // Asks the sidebar rather than the list widget. conversations() opens the store if needed, so
    // this works in windows that are never shown.
    QStringList titles() const
    {
        QStringList shown;
        for (const ConversationInfo& info : sidebar->conversations())
            shown << info.title;
        return shown;
    }

    // Borrowed pointers: the window owns the widgets, so these parts must not be used after it is
    // gone.
    ConversationSidebar* sidebar;
    AgentChatPanel* panel;
    AgentExecutor* executor;
    QListWidget* list;
};

ChatPageParts basicChat(CorvaneDemoWindow& window)
{
    return ChatPageParts(window, "basicChatPage", "basicChatPanel", "basicChatExecutor");
}

// Unlike basicChat(), this first switches the window to the device page, so calling it changes
// what the window shows.
ChatPageParts deviceAgent(CorvaneDemoWindow& window)
{
    showPage(&window, chatPageTitle(QStringLiteral("deviceAgentPanel")));
    return ChatPageParts(window, "deviceAgentPage", "deviceAgentPanel", "deviceAgentExecutor");
}

// Sends a question and waits up to ten seconds for the turn to end. True means only that the panel
// is idle again; a turn that failed also counts, which regenerateRetriesATurnThatFailed() relies
// on.
bool ask(AgentChatPanel* panel, const QString& question)
{
    send(panel, question);
    return QTest::qWaitFor([panel] { return isIdle(panel); }, 10000);
}

QStringList contentsOf(const QVector<ChatMessage>& messages)
{
    QStringList contents;
    for (const ChatMessage& message : messages)
        contents << message.content;
    return contents;
}

// The messages a request carried, as their contents.
QStringList sentContents(const RecordedRequest& request)
{
    QStringList contents;
    for (const QJsonValue& message : request.json().value(QLatin1String("messages")).toArray())
        contents << message.toObject().value(QLatin1String("content")).toString();
    return contents;
}

// A loopback service answering "答 1", "答 2", ... in turn, in one piece each.
struct NumberedService
{
    // The request being answered is already in requests(), so the first answer is "答 1". Numbers
    // follow requests, not questions: asking the same question again gives the next number. The
    // lambda holds this, so the object must stay where it was built.
    NumberedService()
    {
        server.setResponder([this](const RecordedRequest&, ScriptedAnswer& answer) {
            answer = ScriptedAnswer::json(
                completionJson(QStringLiteral("答 %1").arg(server.requests().size())));
            return true;
        });
    }

    // Streaming is off to match the responder, which returns whole JSON documents.
    ModelConfig profile() const
    {
        ModelConfig config;
        config.name = QStringLiteral("loopback");
        config.provider = openAiProviderId();
        config.baseUrl = server.baseUrl(QStringLiteral("/v1"));
        config.apiKey = QStringLiteral("sk-conversations");
        config.model = QStringLiteral("loopback-model");
        config.stream = false;
        return config;
    }

    LoopbackChatServer server;
};

// Replaces the editor's whole profile list with one current profile. Called in the middle of a
// test it changes the service, while the conversation goes on.
void useProfile(CorvaneDemoWindow& window, const ModelConfig& profile)
{
    window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"))
        ->setProfiles({profile}, 0);
}

} // namespace

class tst_ConversationSidebar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void storeOpensOnceTheSidebarIsShown();
    void conversationsAreRestoredAfterARestart();
    void followUpCarriesTheConversation();
    void clearAndNewStartAFreshConversation();
    void regenerateReplacesTheLastAnswer();
    void regenerateRetriesATurnThatFailed();
    void editAsksTheEditedQuestionInstead();
    void exportWritesTheConversationAsMarkdown();
    void exportWithoutAChosenFileWritesNothing();
    void markdownHoldsEveryMessage();
    void contextBudgetComesFromTheProfile_data();
    void contextBudgetComesFromTheProfile();
    void answerCutAtItsLengthIsMarked();
    void requestOverTheContextWindowLeavesOutTheOldest();

private:
    QTemporaryDir m_home;
};

void tst_ConversationSidebar::initTestCase()
{
    QVERIFY(m_home.isValid());
    isolateFromUserProfiles(m_home);
    // The data folder of test mode lies in the home folder: this run's own.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Test mode works out its folders from the home folder, so HOME has to be set already for the
    // database to land in the temporary one.
    QStandardPaths::setTestModeEnabled(true);
    // Guards the user's data: init() deletes this file before a test, so the run must stop if the
    // path lies outside the temporary home.
    QVERIFY(defaultConversationDatabaseFile().startsWith(m_home.path()));
}

// Runs before each test function and each data row. The windows of earlier tests are destroyed by
// then, and a file that does not exist yet is no problem for QFile::remove().
void tst_ConversationSidebar::init()
{
    // Every test starts without stored conversations.
    QFile::remove(defaultConversationDatabaseFile());
}

// Covers both triggers that open the store: the first display of the sidebar and a direct request
// for its conversations.
void tst_ConversationSidebar::storeOpensOnceTheSidebarIsShown()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString stored = folder.filePath(QStringLiteral("stored.db"));
    {
        // The inner block closes this store before a sidebar opens the same file.
        SqliteConversationStore store(stored);
        const QString id = store.create(QStringLiteral("已存的对话"));
        QVERIFY(!id.isEmpty());
        // The "page" entry ties the conversation to the sidebar that was constructed with the same
        // name, "p"; this is how two pages can share one database.
        QVERIFY(store.setMetadata(id, QJsonObject{{QStringLiteral("page"), QStringLiteral("p")}}));
    }
    // Neither the file nor the list is touched before the first frame.
    const QString fresh = folder.filePath(QStringLiteral("not yet/fresh.db"));
    // The folder "not yet" does not exist either, so opening the store has to create it along with
    // the file, as the last check shows.
    ConversationSidebar unshown(QStringLiteral("p"), fresh, nullptr, nullptr);
    ConversationSidebar sidebar(QStringLiteral("p"), stored, nullptr, nullptr);
    auto* list = sidebar.findChild<QListWidget*>(QStringLiteral("conversationList"));
    // Still empty although the file holds one conversation: constructing the sidebar does not read
    // it.
    QCOMPARE(list->count(), 0);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    // The list is filled after the first frame, not inside show(), so the test has to wait for it.
    QTRY_COMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text(), QStringLiteral("已存的对话"));
    QVERIFY(!QFileInfo::exists(fresh));
    // Asked for its conversations, it opens the store at once.
    QVERIFY(unshown.conversations().isEmpty());
    QVERIFY(QFileInfo::exists(fresh));
}

// Plays a restart with two windows, one after the other, on the same database.
void tst_ConversationSidebar::conversationsAreRestoredAfterARestart()
{
    const QString first =
        QStringLiteral("请用三句话介绍一下 Corvane 演示程序的基础对话页面和它的用法");
    {
        // The end of this block destroys the first window, which stands for closing the program.
        CorvaneDemoWindow window;
        ChatPageParts chat = basicChat(window);
        QVERIFY(chat.titles().isEmpty());
        QVERIFY(ask(chat.panel, first));
        QVERIFY(ask(chat.panel, QStringLiteral("还有呢？")));
        ChatPageParts device = deviceAgent(window);
        QVERIFY(ask(device.panel, QStringLiteral("你好，分析页")));
        // The title is the first question cut to 30 characters. This one has 34, so the last four
        // are dropped, and the second question does not alter the title.
        QCOMPARE(chat.titles(), QStringList{first.left(30)});
        QCOMPARE(device.titles(), QStringList{QStringLiteral("你好，分析页")});
    }

    CorvaneDemoWindow window;
    ChatPageParts chat = basicChat(window);
    // Each page lists its own; the window opens on a new conversation.
    QCOMPARE(chat.titles(), QStringList{first.left(30)});
    QCOMPARE(deviceAgent(window).titles(), QStringList{QStringLiteral("你好，分析页")});
    QCOMPARE(chat.list->count(), 1);
    // Listing is not opening: until a row is chosen there is no current conversation, and the next
    // question would start a new one.
    QVERIFY(chat.sidebar->currentConversationId().isEmpty());
    QVERIFY(chat.executor->conversation().isEmpty());
    QVERIFY(!transcript(chat.panel).contains(first));

    // Selecting the row is what loads the conversation, into both the executor and the panel.
    chat.list->setCurrentRow(0);
    QCOMPARE(chat.sidebar->currentConversationId(), chat.sidebar->conversations().at(0).id);
    const QVector<ChatMessage> restored = chat.executor->conversation();
    // Two questions and two answers, so index 2 is the second question and index 3 its answer.
    QCOMPARE(restored.size(), 4);
    QCOMPARE(restored.at(0).content, first);
    QCOMPARE(restored.at(2).content, QStringLiteral("还有呢？"));
    QVERIFY(restored.at(3).content.startsWith(MockAnswerStart));
    const QString shown = transcript(chat.panel);
    QVERIFY(shown.contains(first));
    QVERIFY(shown.contains(QStringLiteral("还有呢？")));
    QCOMPARE(occurrences(shown, MockAnswerStart), 2);

    // The restored conversation goes on where it stopped.
    NumberedService service;
    // Switches from the mock to the loopback service, because only there can the request be
    // inspected. The restored messages must travel with it.
    useProfile(window, service.profile());
    QVERIFY(ask(chat.panel, QStringLiteral("第三问")));
    QCOMPARE(service.server.requests().size(), 1);
    QCOMPARE(
        sentContents(service.server.requests().at(0)),
        (QStringList{SystemPrompt} + contentsOf(restored) + QStringList{QStringLiteral("第三问")}));
    // A second connection to the same file reads what was really written, independent of the
    // sidebar's own state.
    SqliteConversationStore store(defaultConversationDatabaseFile());
    QCOMPARE(
        contentsOf(store.messages(chat.sidebar->currentConversationId())),
        (contentsOf(restored) + QStringList{QStringLiteral("第三问"), QStringLiteral("答 1")}));
}

// The second request must hold the first question and its answer ahead of the new question, or the
// service could not tell what "那" refers to.
void tst_ConversationSidebar::followUpCarriesTheConversation()
{
    NumberedService service;
    CorvaneDemoWindow window;
    useProfile(window, service.profile());
    ChatPageParts chat = basicChat(window);

    QVERIFY(ask(chat.panel, QStringLiteral("用 C++ 怎么写？")));
    QVERIFY(ask(chat.panel, QStringLiteral("那 Python 呢？")));
    QCOMPARE(service.server.requests().size(), 2);
    QCOMPARE(sentContents(service.server.requests().at(0)),
             (QStringList{SystemPrompt, QStringLiteral("用 C++ 怎么写？")}));
    QCOMPARE(sentContents(service.server.requests().at(1)),
             (QStringList{SystemPrompt, QStringLiteral("用 C++ 怎么写？"), QStringLiteral("答 1"),
                          QStringLiteral("那 Python 呢？")}));
    QVERIFY(transcript(chat.panel).contains(QStringLiteral("答 2")));
}

// Clear and the new-conversation button do the same for the next request: it starts from the
// system prompt alone. The earlier conversations stay in the list.
void tst_ConversationSidebar::clearAndNewStartAFreshConversation()
{
    NumberedService service;
    CorvaneDemoWindow window;
    useProfile(window, service.profile());
    ChatPageParts chat = basicChat(window);

    QVERIFY(ask(chat.panel, QStringLiteral("第一个对话")));
    button(chat.panel, "agentChatClear")->click();
    QVERIFY(ask(chat.panel, QStringLiteral("第二个对话")));
    chat.sidebar->findChild<QPushButton*>(QStringLiteral("newConversationButton"))->click();
    QVERIFY(transcript(chat.panel).isEmpty());
    QVERIFY(ask(chat.panel, QStringLiteral("第三个对话")));

    QCOMPARE(service.server.requests().size(), 3);
    QCOMPARE(sentContents(service.server.requests().at(1)),
             (QStringList{SystemPrompt, QStringLiteral("第二个对话")}));
    QCOMPARE(sentContents(service.server.requests().at(2)),
             (QStringList{SystemPrompt, QStringLiteral("第三个对话")}));
    QStringList titles = chat.titles();
    // Sorted so that this check concerns only which titles exist. The order is by character code,
    // where 三 comes before 二, hence the unusual sequence expected.
    titles.sort();
    QCOMPARE(titles, (QStringList{QStringLiteral("第一个对话"), QStringLiteral("第三个对话"),
                                  QStringLiteral("第二个对话")}));
    // Most recent first, the one shown current.
    QCOMPARE(chat.list->currentItem()->text(), QStringLiteral("第三个对话"));
}

void tst_ConversationSidebar::regenerateReplacesTheLastAnswer()
{
    NumberedService service;
    CorvaneDemoWindow window;
    // The tests that follow a link in the transcript show the window and wait for its exposure
    // first; those that only send and read do without.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    useProfile(window, service.profile());
    ChatPageParts chat = basicChat(window);

    QVERIFY(ask(chat.panel, QStringLiteral("第一问")));
    QVERIFY(ask(chat.panel, QStringLiteral("第二问")));
    QVERIFY(followLink(chat.panel, QStringLiteral("qtagent:regenerate")));
    // Waits for the third request before waiting for idle. Right after the link the panel might
    // not be busy yet, and an idle check alone could pass too early.
    QTRY_COMPARE_WITH_TIMEOUT(service.server.requests().size(), 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(chat.panel), 10000);

    // Asked again without the answer it replaces.
    QCOMPARE(sentContents(service.server.requests().at(2)),
             (QStringList{SystemPrompt, QStringLiteral("第一问"), QStringLiteral("答 1"),
                          QStringLiteral("第二问")}));
    const QString shown = transcript(chat.panel);
    QCOMPARE(occurrences(shown, QStringLiteral("第二问")), 1);
    // The service numbers its answers by request, so the repeated question gets "答 3", and "答 2"
    // must disappear from the transcript, the executor and the database.
    QVERIFY(!shown.contains(QStringLiteral("答 2")));
    QVERIFY(shown.contains(QStringLiteral("答 3")));
    const QStringList kept = {QStringLiteral("第一问"), QStringLiteral("答 1"),
                              QStringLiteral("第二问"), QStringLiteral("答 3")};
    QCOMPARE(contentsOf(chat.executor->conversation()), kept);
    SqliteConversationStore store(defaultConversationDatabaseFile());
    QCOMPARE(contentsOf(store.messages(chat.sidebar->currentConversationId())), kept);
}

// A failed turn can be repeated too, although it has left no answer to replace.
void tst_ConversationSidebar::regenerateRetriesATurnThatFailed()
{
    NumberedService service;
    CorvaneDemoWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    useProfile(window, service.profile());
    ChatPageParts chat = basicChat(window);
    QVERIFY(ask(chat.panel, QStringLiteral("第一问")));

    // The service is gone for the second question.
    ModelConfig refusing = service.profile();
    refusing.baseUrl = LoopbackChatServer::refusingBaseUrl();
    useProfile(window, refusing);
    QVERIFY(ask(chat.panel, QStringLiteral("第二问")));
    // Only the first question and its answer remain: the failed turn is not part of the executor's
    // conversation. Regenerating still has to know the question that failed.
    QCOMPARE(chat.executor->conversation().size(), 2);

    useProfile(window, service.profile());
    QVERIFY(followLink(chat.panel, QStringLiteral("qtagent:regenerate")));
    // The refused question never reached this service, so the retry is its second request, not its
    // third, and is answered with "答 2".
    QTRY_COMPARE_WITH_TIMEOUT(service.server.requests().size(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(isIdle(chat.panel), 10000);
    QCOMPARE(sentContents(service.server.requests().at(1)),
             (QStringList{SystemPrompt, QStringLiteral("第一问"), QStringLiteral("答 1"),
                          QStringLiteral("第二问")}));
    // The failure is gone with the failed turn.
    QCOMPARE(occurrences(transcript(chat.panel), QStringLiteral("系统")), 0);
    QCOMPARE(contentsOf(chat.executor->conversation()),
             (QStringList{QStringLiteral("第一问"), QStringLiteral("答 1"),
                          QStringLiteral("第二问"), QStringLiteral("答 2")}));
}

// Editing replaces the last question and its answer, while the turns before it stay and are sent
// again.
void tst_ConversationSidebar::editAsksTheEditedQuestionInstead()
{
    NumberedService service;
    CorvaneDemoWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    useProfile(window, service.profile());
    ChatPageParts chat = basicChat(window);

    QVERIFY(ask(chat.panel, QStringLiteral("第一问")));
    QVERIFY(ask(chat.panel, QStringLiteral("第二问有错别字")));
    QVERIFY(followLink(chat.panel, QStringLiteral("qtagent:edit")));
    auto* input = chat.panel->findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"));
    // The link puts the old question back into the input. Sending afterwards replaces that text,
    // as the stored wording below confirms.
    QCOMPARE(input->toPlainText(), QStringLiteral("第二问有错别字"));
    QVERIFY(ask(chat.panel, QStringLiteral("第二问改好了")));

    QCOMPARE(service.server.requests().size(), 3);
    QCOMPARE(sentContents(service.server.requests().at(2)),
             (QStringList{SystemPrompt, QStringLiteral("第一问"), QStringLiteral("答 1"),
                          QStringLiteral("第二问改好了")}));
    const QString shown = transcript(chat.panel);
    QVERIFY(!shown.contains(QStringLiteral("错别字")));
    // The old answer goes together with the question it belonged to, so request 3 contains
    // neither.
    QVERIFY(!shown.contains(QStringLiteral("答 2")));
    const QStringList kept = {QStringLiteral("第一问"), QStringLiteral("答 1"),
                              QStringLiteral("第二问改好了"), QStringLiteral("答 3")};
    SqliteConversationStore store(defaultConversationDatabaseFile());
    QCOMPARE(contentsOf(store.messages(chat.sidebar->currentConversationId())), kept);
    // The title is still the first question's.
    QCOMPARE(chat.titles(), QStringList{QStringLiteral("第一问")});
}

void tst_ConversationSidebar::exportWritesTheConversationAsMarkdown()
{
    CorvaneDemoWindow window;
    ChatPageParts chat = basicChat(window);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QString suggested;
    const QString path = folder.filePath(QStringLiteral("对话.md"));
    // Takes the place of the file dialog, which would block the test. The lambda refers to local
    // variables, so it must not be called after they go out of scope.
    chat.sidebar->setSavePathChooser([&](QWidget*, const QString& name) {
        suggested = name;
        return path;
    });

    QVERIFY(ask(chat.panel, QStringLiteral("导出/测试: 一下")));
    chat.sidebar->findChild<QPushButton*>(QStringLiteral("conversationExport"))->click();
    // The title is data: nothing of it makes the suggested name a path.
    QCOMPARE(suggested, QStringLiteral("导出_测试_ 一下.md"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());
    // The file must match markdownOf() for the same title and messages exactly, so export adds
    // nothing of its own.
    QCOMPARE(written, ConversationSidebar::markdownOf(QStringLiteral("导出/测试: 一下"),
                                                      chat.executor->conversation()));
    // Inside the file the title keeps its slash and colon; only the suggested file name has them
    // replaced by underscores.
    QVERIFY(written.startsWith(QStringLiteral("# 导出/测试: 一下\n\n**用户**\n\n导出/测试: 一下\n\n"
                                              "**智能体**\n\n") +
                               MockAnswerStart));
    QVERIFY(chat.sidebar->findChild<QLabel*>(QStringLiteral("conversationStatus"))
                ->text()
                .contains(QDir::toNativeSeparators(path)));
}

void tst_ConversationSidebar::exportWithoutAChosenFileWritesNothing()
{
    CorvaneDemoWindow window;
    ChatPageParts chat = basicChat(window);
    int asked = 0;
    chat.sidebar->setSavePathChooser([&](QWidget*, const QString&) {
        // An empty path stands for a user who closed the dialog without choosing a file.
        ++asked;
        return QString();
    });
    auto* exportButton =
        chat.sidebar->findChild<QPushButton*>(QStringLiteral("conversationExport"));
    // Nothing to export yet: not even the question where to.
    exportButton->click();
    QCOMPARE(asked, 0);
    QVERIFY(ask(chat.panel, QStringLiteral("问")));
    exportButton->click();
    QCOMPARE(asked, 1);
    // After the cancelled choice the status must not claim that an export took place.
    QVERIFY(!chat.sidebar->findChild<QLabel*>(QStringLiteral("conversationStatus"))
                 ->text()
                 .contains(QStringLiteral("已导出")));
}

// Compares the whole Markdown text for one message of each kind: question, reasoning with a tool
// call, tool result and answer.
void tst_ConversationSidebar::markdownHoldsEveryMessage()
{
    // This assistant message has reasoning and a tool call but no content, so the expected text
    // has no "智能体" heading for it.
    ChatMessage call;
    call.role = QStringLiteral("assistant");
    call.reasoningContent = QStringLiteral("先查\n再答");
    call.toolCalls.append(
        toolCallJson(QStringLiteral("c1"), QStringLiteral("lookup"),
                     QJsonObject{{QStringLiteral("q"), QStringLiteral("a```b")}}));
    ChatMessage result;
    result.role = QStringLiteral("tool");
    result.name = QStringLiteral("lookup");
    result.toolCallId = QStringLiteral("c1");
    // The fence must be longer than any run of backticks inside. The call's argument has three, so
    // its fence has four; this result has four, so its fence has five.
    result.content = QStringLiteral("````\nfound");
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("查一下"));
    messages << call << result;
    addAssistantMessage(messages, QStringLiteral("找到了"));

    // The title is trimmed and its line break becomes a space, which keeps the heading on one
    // line. Both lines of the reasoning get the quote mark.
    QCOMPARE(ConversationSidebar::markdownOf(QStringLiteral("  标题\n二行 "), messages),
             QStringLiteral("# 标题 二行\n\n"
                            "**用户**\n\n查一下\n\n"
                            "> 思考：先查\n> 再答\n\n"
                            "调用工具 `lookup`：\n````json\n{\"q\":\"a```b\"}\n````\n\n"
                            "工具结果 `lookup`：\n`````\n````\nfound\n`````\n\n"
                            "**智能体**\n\n找到了\n"));
}

// Zero means that the profile gives no window size, and the budget is then 16000. A given size is
// used unchanged.
void tst_ConversationSidebar::contextBudgetComesFromTheProfile_data()
{
    QTest::addColumn<int>("contextTokens");
    QTest::addColumn<int>("budget");
    QTest::newRow("not given") << 0 << 16000;
    QTest::newRow("given") << 128000 << 128000;
}

void tst_ConversationSidebar::contextBudgetComesFromTheProfile()
{
    QFETCH(int, contextTokens);
    QFETCH(int, budget);
    NumberedService service;
    CorvaneDemoWindow window;
    ModelConfig profile = service.profile();
    profile.contextTokens = contextTokens;
    useProfile(window, profile);

    // The device executor is checked without a question, the basic one after a question, so the
    // budget must be right there at the latest when a request has been sent.
    QCOMPARE(deviceAgent(window).executor->contextBudget(), budget);
    ChatPageParts chat = basicChat(window);
    QVERIFY(ask(chat.panel, QStringLiteral("问")));
    QCOMPARE(chat.executor->contextBudget(), budget);
}

// An answer that ends with finish_reason "length" was cut by the service, and the transcript has
// to say so below the text.
void tst_ConversationSidebar::answerCutAtItsLengthIsMarked()
{
    LoopbackChatServer server;
    QJsonObject cut = completionJson(QStringLiteral("写到一半"));
    // toArray() and toObject() return copies, so the changed choice has to be put back into the
    // array, and the array back into the object.
    QJsonArray choices = cut.value(QLatin1String("choices")).toArray();
    QJsonObject choice = choices.at(0).toObject();
    choice.insert(QStringLiteral("finish_reason"), QStringLiteral("length"));
    choices[0] = choice;
    cut.insert(QStringLiteral("choices"), choices);
    server.enqueue(ScriptedAnswer::json(cut));
    // Only lends its profile. The base address is replaced by that of the scripted server, which
    // gives the cut answer.
    NumberedService service;
    ModelConfig profile = service.profile();
    profile.baseUrl = server.baseUrl(QStringLiteral("/v1"));

    CorvaneDemoWindow window;
    useProfile(window, profile);
    ChatPageParts chat = basicChat(window);
    QVERIFY(ask(chat.panel, QStringLiteral("写一篇长文")));
    QVERIFY(chat.panel->transcriptText().endsWith(
        QStringLiteral("写到一半\n\n（回答达到长度上限，已截断）")));
}

void tst_ConversationSidebar::requestOverTheContextWindowLeavesOutTheOldest()
{
    NumberedService service;
    CorvaneDemoWindow window;
    ModelConfig profile = service.profile();
    // Room for the system prompt and about one long question besides the answer's.
    profile.contextTokens = profile.maxTokens + 80;
    useProfile(window, profile);
    ChatPageParts chat = basicChat(window);
    // Each question is 3 characters repeated 15 times, 45 in all: long enough that the two
    // together do not fit into the small window.
    const QString first = QStringLiteral("第一问").repeated(15);
    const QString second = QStringLiteral("第二问").repeated(15);
    auto* status = chat.sidebar->findChild<QLabel*>(QStringLiteral("conversationStatus"));

    QVERIFY(ask(chat.panel, first));
    // The first question fits, so there is no notice. isHidden() is used because the window itself
    // is never shown.
    QVERIFY(status->isHidden());
    QVERIFY(ask(chat.panel, second));
    // The first question and its answer are left out together, while the system prompt and the new
    // question are sent.
    QCOMPARE(sentContents(service.server.requests().at(1)), (QStringList{SystemPrompt, second}));
    QVERIFY(!status->isHidden());
    // The 2 counts messages, not turns: the first question and "答 1".
    QCOMPARE(status->text(), QStringLiteral("较早的 2 条消息超出上下文窗口，这次没有发送。"));
    // The stored conversation keeps them.
    SqliteConversationStore store(defaultConversationDatabaseFile());
    QCOMPARE(contentsOf(store.messages(chat.sidebar->currentConversationId())),
             (QStringList{first, QStringLiteral("答 1"), second, QStringLiteral("答 2")}));
}

QTEST_MAIN(tst_ConversationSidebar)
#include "tst_conversationsidebar.moc"
