// corvane-shots: builds the real demo window offscreen, visits every page, runs the page's
// default action on the mock model, waits for the answer and writes one PNG per page; then the
// window at 640 x 480, and at scale 2 as a 1600 x 1000 screen shows it.
//
//   corvane-shots OUTPUT_FOLDER [--lang en|zh]
//   corvane-shots --scale-2 OUTPUT_FOLDER    only the picture at scale 2 (run by the above)

#include "ApplyStyle.h"
#include "CheckpointReviewPages.h"
#include "ConversationSidebar.h"
#include "CorvaneDemoWindow.h"
#include "DemoPageStack.h"
#include "DemoTranslations.h"
#include "LocalDocumentsPage.h"
#include "LocalProfiles.h"
#include "McpToolsPage.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ElicitationDialog.h>
#include <QtAgent/McpClient.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/SamplingDialog.h>
#include <QtAgent/SqliteConversationStore.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>
#include <functional>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int AnswerLimitMs = 60000;

// "--lang en" pictures show English conversations; the mock model still answers in Chinese.
bool englishShots = false;

QString pick(const QString& chinese, const char* english)
{
    return englishShots ? QString::fromUtf8(english) : chinese;
}

QString basicChatQuestion()
{
    return pick(QStringLiteral("你好，Corvane 可以做什么？"), "Hello, what can Corvane do?");
}

// The basic chat page's picture shows a conversation kept from an earlier session, continued.
QString restoredTitle()
{
    return pick(QStringLiteral("用 Qt 读取串口数据"), "Reading a serial port with Qt");
}
const QString DeviceQuestion = QStringLiteral("查找异常设备并导出报告");
const QString McpQuestion = QStringLiteral("你好，这些 MCP 工具能做什么？");

// The MCP page shows the suite's own test server when it was built beside this program, so the
// picture has a live server and its tools; otherwise the page explains how to add one.
QVector<McpServerConfig> shotMcpServers()
{
    const QString program =
        QCoreApplication::applicationDirPath() + QStringLiteral("/mcp-test-server");
    if (!QFileInfo::exists(program))
        return {};
    McpServerConfig server;
    server.name = QStringLiteral("demo");
    server.command = program;
    return {server};
}

bool waitForMcpServers(McpToolsPage* page)
{
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(AnswerLimitMs);
    while (page->connectingCount() > 0 && limit.isActive()) {
        QEventLoop loop;
        QObject::connect(page, &McpToolsPage::serversChanged, &loop, &QEventLoop::quit);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return page->connectingCount() == 0;
}

// Clicks "允许一次" in every approval dialog once its own event loop runs, after saving a
// picture of it.
class ApprovalClicker : public QObject
{
public:
    explicit ApprovalClicker(const QDir& folder)
        : m_folder(folder)
    {
        qApp->installEventFilter(this);
    }
    ~ApprovalClicker() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<ApprovalDialog*>(watched);
        if (!dialog || event->type() != QEvent::Show)
            return false;
        const QString path = m_folder.filePath(QStringLiteral("approval-dialog.png"));
        QTimer::singleShot(0, dialog, [dialog, path] {
            dialog->grab().save(path);
            if (auto* allow = dialog->findChild<QPushButton*>(QStringLiteral("approvalAllow")))
                allow->click();
        });
        return false;
    }

private:
    QDir m_folder;
};

ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// Conversations of the basic chat page as an earlier session would have left them, the last
// one created the most recent.
bool seedConversations()
{
    SqliteConversationStore store(defaultConversationDatabaseFile());
    ChatMessage answer = message(
        QStringLiteral("assistant"),
        pick(QStringLiteral("用 `QSerialPort` 打开串口，连接 `readyRead` 信号读取数据：\n\n"
                            "```cpp\n"
                            "auto* port = new QSerialPort(QStringLiteral(\"COM3\"), this);\n"
                            "port->setBaudRate(QSerialPort::Baud115200);\n"
                            "connect(port, &QSerialPort::readyRead, this, [port] {\n"
                            "    const QByteArray data = port->readAll();\n"
                            "});\n"
                            "port->open(QIODevice::ReadOnly);\n"
                            "```\n\n"
                            "数据可能分多次到达，按协议的帧边界拼接后再解析。"),
             "Open the port with `QSerialPort` and read in `readyRead`:\n\n"
             "```cpp\n"
             "auto* port = new QSerialPort(QStringLiteral(\"COM3\"), this);\n"
             "port->setBaudRate(QSerialPort::Baud115200);\n"
             "connect(port, &QSerialPort::readyRead, this, [port] {\n"
             "    const QByteArray data = port->readAll();\n"
             "});\n"
             "port->open(QIODevice::ReadOnly);\n"
             "```\n\n"
             "Data may arrive in pieces: join them at the protocol's frame boundaries "
             "before parsing."));
    answer.reasoningContent =
        pick(QStringLiteral("用户要在 Qt 里读串口：QSerialPort 加 readyRead，注意分包。"),
             "Reading a serial port in Qt: QSerialPort plus readyRead; mind split packets.");
    const QString reportTitle =
        pick(QStringLiteral("设备巡检报告怎么写"), "How to write a device inspection report");
    const QString deleteTitle =
        pick(QStringLiteral("ChatReply 什么时候删除"), "When is a ChatReply deleted");
    const QVector<QPair<QString, QVector<ChatMessage>>> conversations = {
        {reportTitle,
         {message(QStringLiteral("user"), reportTitle),
          message(QStringLiteral("assistant"),
                  pick(QStringLiteral("按设备列出状态、告警和处理建议，最后写结论。"),
                       "List each device's state, alerts and advice, then conclude."))}},
        {deleteTitle,
         {message(QStringLiteral("user"), deleteTitle),
          message(QStringLiteral("assistant"),
                  pick(QStringLiteral("连接 `ended` 到 `deleteLater`，结束后自动删除。"),
                       "Connect `ended` to `deleteLater`: it goes once it has ended."))}},
        {restoredTitle(), {message(QStringLiteral("user"), restoredTitle()), answer}},
    };
    for (const auto& conversation : conversations) {
        const QString id = store.create(conversation.first);
        if (id.isEmpty() ||
            !store.setMetadata(
                id, QJsonObject{{QStringLiteral("page"), QStringLiteral("basicChat")}}) ||
            !store.append(id, conversation.second))
            return false;
    }
    return true;
}

// Opens the seeded conversation on the basic chat page, as a user picking it from the list.
bool openRestoredConversation(QWidget* page)
{
    auto* list = page->findChild<QListWidget*>(QStringLiteral("conversationList"));
    // The sidebar lists its conversations once its first frame is out.
    QList<QListWidgetItem*> found;
    QElapsedTimer waited;
    waited.start();
    while ((found = list->findItems(restoredTitle(), Qt::MatchExactly)).isEmpty()) {
        if (waited.elapsed() > AnswerLimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    list->setCurrentItem(found.first());
    return true;
}

// Returns once done() holds, re-checking whenever one of the replies alive at that moment is
// destroyed or one of the given objects emits; false when the limit passed first.
bool waitForRepliesGone(QWidget* window)
{
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(AnswerLimitMs);
    while (limit.isActive()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<ChatReply*> replies = window->findChildren<ChatReply*>();
        if (replies.isEmpty())
            return true;
        QEventLoop loop;
        for (ChatReply* reply : replies)
            QObject::connect(reply, &QObject::destroyed, &loop, &QEventLoop::quit);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}

bool waitForAgentTurn(AgentExecutor* executor)
{
    QEventLoop loop;
    bool ended = false;
    // Pages that make an executor per run may delete it as soon as the turn ends.
    QObject::connect(executor, &QObject::destroyed, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QObject::connect(executor, &AgentExecutor::assistantFinished, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QObject::connect(executor, &AgentExecutor::failed, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QTimer::singleShot(AnswerLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return ended;
}

void sendToPanel(AgentChatPanel* panel, const QString& text)
{
    panel->findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"))->setPlainText(text);
    panel->findChild<QPushButton*>(QStringLiteral("agentChatSend"))->click();
}

// A few notes for the local-documents page to index and answer from.
bool writeSampleNotes(const QString& folder)
{
    const QList<QPair<QString, QString>> notes{
        {QStringLiteral("账号/重置密码.md"),
         QStringLiteral("# 账号\n\n## 重置密码\n\n在登录页点击“忘记密码”，输入注册邮箱，"
                        "按邮件中的链接设置新密码。新密码至少八个字符。\n")},
        {QStringLiteral("设备/导出报告.md"),
         QStringLiteral("# 设备\n\n## 导出报告\n\n在设备列表中选择设备，点击“导出”，"
                        "报告以 CSV 格式保存到下载文件夹。\n")},
        {QStringLiteral("release-notes.txt"),
         QStringLiteral("Release 2.3 adds password reset by e-mail and CSV export of device "
                        "reports.\n")}};
    for (const auto& note : notes) {
        const QString path = QDir(folder).filePath(note.first);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(note.second.toUtf8()) < 0)
            return false;
    }
    return true;
}

bool waitForRun(LocalDocumentsPage* page)
{
    if (!page->isRunning())
        return true;
    QEventLoop loop;
    QObject::connect(page, &LocalDocumentsPage::runEnded, &loop, &QEventLoop::quit);
    QTimer::singleShot(AnswerLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return !page->isRunning();
}

// Indexes the sample notes and asks about them, as a user would with the page's buttons.
bool runLocalDocuments(LocalDocumentsPage* page)
{
    static QTemporaryDir folder;
    if (!folder.isValid() || !writeSampleNotes(folder.path()))
        return false;
    page->findChild<QLineEdit*>(QStringLiteral("localDocsFolder"))->setText(folder.path());
    page->findChild<QPushButton*>(QStringLiteral("localDocsIndex"))->click();
    if (!waitForRun(page) || page->indexedChunks() == 0)
        return false;
    page->findChild<QLineEdit*>(QStringLiteral("localDocsQuestion"))
        ->setText(QStringLiteral("怎样重置密码？"));
    page->findChild<QPushButton*>(QStringLiteral("localDocsAsk"))->click();
    return waitForRun(page);
}

// The page's default action, if it has one; returns false when its answer never completed.
bool runDefaultAction(CorvaneDemoWindow& window, QWidget* page)
{
    if (page->objectName() == QStringLiteral("basicChatPage")) {
        if (!openRestoredConversation(page))
            return false;
        sendToPanel(page->findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel")),
                    basicChatQuestion());
        return waitForRepliesGone(&window);
    }
    if (page->objectName() == QStringLiteral("deviceAgentPage")) {
        // Connected before the question goes out, so even an instant failure is seen.
        auto* executor = window.findChild<AgentExecutor*>(QStringLiteral("deviceAgentExecutor"));
        QTimer::singleShot(0, page, [page] {
            sendToPanel(page->findChild<AgentChatPanel*>(QStringLiteral("deviceAgentPanel")),
                        DeviceQuestion);
        });
        return waitForAgentTurn(executor);
    }
    if (auto* documentsPage = qobject_cast<LocalDocumentsPage*>(page))
        return runLocalDocuments(documentsPage);
    if (auto* mcpPage = qobject_cast<McpToolsPage*>(page)) {
        // Servers start only on the user's click, as a user would give it.
        if (auto* connectButton = page->findChild<QPushButton*>(QStringLiteral("mcpReconnect"));
            connectButton && connectButton->isEnabled())
            connectButton->click();
        if (!waitForMcpServers(mcpPage))
            return false;
        auto* executor = page->findChild<AgentExecutor*>(QStringLiteral("mcpAgentExecutor"));
        QTimer::singleShot(0, page, [page] {
            sendToPanel(page->findChild<AgentChatPanel*>(QStringLiteral("mcpAgentPanel")),
                        McpQuestion);
        });
        return waitForAgentTurn(executor);
    }
    // Elsewhere the first button that starts something is the page's action.
    const QList<QPushButton*> buttons = page->findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        const QString text = button->text();
        if (!button->isEnabled() || text == QStringLiteral("停止") ||
            text == QStringLiteral("清空") || text == QLatin1String("Stop") ||
            text == QLatin1String("Clear"))
            continue;
        button->click();
        // A page that runs an agent of its own has it from the click on; between its model
        // requests no reply may be alive, so its turn is awaited first.
        const QList<AgentExecutor*> executors = page->findChildren<AgentExecutor*>();
        for (AgentExecutor* executor : executors) {
            if (!waitForAgentTurn(executor))
                return false;
        }
        return waitForRepliesGone(&window);
    }
    return true;
}

QString fileNameFor(int number, const QString& title, const QWidget* page)
{
    QString name = page->objectName();
    if (name.endsWith(QStringLiteral("Page")))
        name.chop(4);
    QString slug;
    for (const QChar c : name) {
        if (c.isUpper() && !slug.isEmpty())
            slug += QLatin1Char('-');
        slug += c.toLower();
    }
    if (slug.isEmpty())
        slug = title;
    return QStringLiteral("%1-%2.png").arg(number, 2, 10, QLatin1Char('0')).arg(slug);
}

// Spins the event loop until done() holds; false when the limit passed first.
bool waitUntil(const std::function<bool()>& done)
{
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(AnswerLimitMs);
    while (!done() && limit.isActive()) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// The test server asks the client one request through its "ask" tool; true once answered.
bool askThroughTestServer(McpClient* client, const QJsonObject& request)
{
    QPointer<ToolInvocation> call = client->callTool(QStringLiteral("ask"), request);
    QObject::connect(call, &ToolInvocation::ended, call, &QObject::deleteLater);
    return waitUntil([call] { return !call; });
}

// The dialogs of a server's question (elicitation) and of its request for the model
// (sampling), as the test server asks them of the MCP page; each is answered after its picture.
bool shootMcpDialogs(QWidget& window, const QDir& folder)
{
    auto* page = window.findChild<McpToolsPage*>(QStringLiteral("mcpToolsPage"));
    McpClient* client = page ? page->findChild<McpClient*>() : nullptr;
    if (!client || !client->isReady())
        return true; // no test server beside this program: the page shows its hint instead
    const auto property = [](const QString& type, const QString& title) {
        return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("title"), title}};
    };
    QJsonObject email = property(QStringLiteral("string"), QStringLiteral("邮箱"));
    email.insert(QStringLiteral("format"), QStringLiteral("email"));
    QJsonObject count = property(QStringLiteral("integer"), QStringLiteral("设备数量"));
    count.insert(QStringLiteral("minimum"), 1);
    count.insert(QStringLiteral("maximum"), 50);
    count.insert(QStringLiteral("default"), 5);
    QJsonObject level = property(QStringLiteral("string"), QStringLiteral("报告级别"));
    level.insert(QStringLiteral("oneOf"),
                 QJsonArray{QJsonObject{{QStringLiteral("const"), QStringLiteral("brief")},
                                        {QStringLiteral("title"), QStringLiteral("简要")}},
                            QJsonObject{{QStringLiteral("const"), QStringLiteral("full")},
                                        {QStringLiteral("title"), QStringLiteral("完整")}}});
    level.insert(QStringLiteral("default"), QStringLiteral("brief"));
    QJsonObject notify = property(QStringLiteral("boolean"), QStringLiteral("完成后通知我"));
    notify.insert(QStringLiteral("default"), true);
    const QJsonObject schema{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"), QJsonObject{{QStringLiteral("email"), email},
                                                   {QStringLiteral("count"), count},
                                                   {QStringLiteral("level"), level},
                                                   {QStringLiteral("notify"), notify}}},
        {QStringLiteral("required"), QJsonArray{QStringLiteral("email")}}};
    bool shot = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &window, [&] {
        auto* dialog = page->findChild<ElicitationDialog*>();
        if (!dialog || !dialog->isVisible() || shot)
            return;
        shot = true;
        if (auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("elicitationField_email")))
            line->setText(QStringLiteral("ops@corvane.example"));
        QCoreApplication::processEvents();
        shot = dialog->grab().save(folder.filePath(QStringLiteral("elicitation-dialog.png")));
        dialog->reject();
    });
    watch.start(20);
    const bool elicited = askThroughTestServer(
        client,
        {{QStringLiteral("method"), QStringLiteral("elicitation/create")},
         {QStringLiteral("params"),
          QJsonObject{{QStringLiteral("message"), QStringLiteral("导出报告前，请补充以下信息。")},
                      {QStringLiteral("requestedSchema"), schema}}}});
    if (!elicited || !shot)
        return false;

    shot = false;
    watch.disconnect(&window);
    QObject::connect(&watch, &QTimer::timeout, &window, [&] {
        auto* dialog = page->findChild<SamplingDialog*>();
        if (!dialog || !dialog->isVisible() || shot)
            return;
        shot = dialog->grab().save(folder.filePath(QStringLiteral("sampling-dialog.png")));
        dialog->accept();
    });
    const auto text = [](const QString& role, const QString& content) {
        return QJsonObject{{QStringLiteral("role"), role},
                           {QStringLiteral("content"),
                            QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                        {QStringLiteral("text"), content}}}};
    };
    const bool sampled = askThroughTestServer(
        client,
        {{QStringLiteral("method"), QStringLiteral("sampling/createMessage")},
         {QStringLiteral("params"),
          QJsonObject{{QStringLiteral("messages"),
                       QJsonArray{text(QStringLiteral("user"),
                                       QStringLiteral("用一句话总结设备 D-03 的告警。"))}},
                      {QStringLiteral("systemPrompt"), QStringLiteral("你是设备运维助手。")},
                      {QStringLiteral("maxTokens"), 200}}}});
    return sampled && shot;
}

const QString MarkdownQuestion = QStringLiteral("用一小段代码说明怎样接收流式回答");
const QString MarkdownAnswer =
    QStringLiteral("## 接收流式回答\n\n"
                   "`ChatReply` 会**逐段**送来文本：\n\n"
                   "1. 连接 `deltaReceived`，把每段追加到界面；\n"
                   "2. 连接 `ended`，回答结束后删除回复。\n\n"
                   "```cpp\n"
                   "ChatReply* reply = model->chat(messages, {}, this);\n"
                   "connect(reply, &ChatReply::deltaReceived, panel,\n"
                   "        &AgentChatPanel::appendAssistantDelta);\n"
                   "connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);\n"
                   "```\n\n"
                   "| 信号 | 含义 |\n"
                   "|---|---|\n"
                   "| `finished` | 回答完整 |\n"
                   "| `failed` | 请求失败 |\n");

// The basic chat page while its answer streams: the status bar says so.
bool shootStreaming(CorvaneDemoWindow& window, QWidget* page, const QDir& folder)
{
    auto* panel = page->findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    sendToPanel(panel, basicChatQuestion());
    ChatReply* reply = window.findChild<ChatReply*>();
    if (!reply)
        return false;
    QEventLoop loop;
    bool streaming = false;
    QObject::connect(reply, &ChatReply::deltaReceived, &loop, [&] {
        streaming = true;
        loop.quit();
    });
    QObject::connect(reply, &ChatReply::ended, &loop, &QEventLoop::quit);
    QTimer::singleShot(AnswerLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();
    const bool saved =
        streaming && window.grab().save(folder.filePath(QStringLiteral("status-streaming.png")));
    return waitForRepliesGone(&window) && saved;
}

// A rendered Markdown answer with a code block and a table, shown through the same panel calls
// a streamed answer makes; the mock model itself answers in plain text.
bool shootMarkdown(CorvaneDemoWindow& window, QWidget* page, const QDir& folder)
{
    auto* panel = page->findChild<AgentChatPanel*>(QStringLiteral("basicChatPanel"));
    panel->findChild<QPushButton*>(QStringLiteral("agentChatClear"))->click();
    panel->appendUserMessage(MarkdownQuestion);
    panel->beginAssistantMessage();
    for (const QString& line : MarkdownAnswer.split(QLatin1Char('\n')))
        panel->appendAssistantDelta(line + QLatin1Char('\n'));
    panel->finishAssistantMessage();
    QCoreApplication::processEvents();
    return window.grab().save(folder.filePath(QStringLiteral("markdown-answer.png")));
}

// The mock model's profile in the editor, the only one.
void useMockProfile(CorvaneDemoWindow& window)
{
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    ModelConfig mock = profileFromEnvironment(QProcessEnvironment());
    fillProfileDefaults(mock);
    editor->setProfiles({mock}, 0);
}

// Spins the event loop until the window has been shown and painted once.
void waitForFirstFrame(QWidget& window)
{
    window.show();
    for (int pass = 0; pass < 10; ++pass)
        QCoreApplication::processEvents();
}

// Before the application exists: scale 2, and on Qt 6 an offscreen screen of 1600 x 1000
// pixels, which its offscreen platform reads from a file. Returns that file, or nothing.
QString prepareScale2()
{
    qputenv("QT_SCALE_FACTOR", "2");
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        const QString path = QDir::temp().filePath(
            QStringLiteral("corvane-shots-screen-%1.json").arg(QCoreApplication::applicationPid()));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly) &&
            file.write(R"({"screens": [{"name": "shots", "width": 1600, "height": 1000,
                           "logicalDpi": 96, "logicalBaseDpi": 96}]})") > 0) {
            file.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(path));
            return path;
        }
    }
#endif
    return QString();
}

// The window as it opens at scale 2 on a 1600 x 1000 screen: 800 x 500 logical pixels.
int shootScale2(const QDir& folder)
{
    QStandardPaths::setTestModeEnabled(true);
    applyStyle(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    CorvaneDemoWindow window;
    useMockProfile(window);
    // Qt 5's offscreen screen keeps its own size: the window gets what that screen would give.
    if (window.screen()->availableGeometry().size() != QSize(800, 500))
        window.resize(CorvaneDemoWindow::startSize(QSize(800, 500)));
    waitForFirstFrame(window);
    const QString path = folder.filePath(QStringLiteral("window-scale2.png"));
    if (!window.grab().save(path)) {
        QTextStream(stderr) << "Cannot write " << path << '\n';
        return 1;
    }
    QTextStream(stdout) << path << '\n';
    return 0;
}

void collectPageItems(QTreeWidgetItem* item, QList<QTreeWidgetItem*>& items)
{
    if (item->data(0, Qt::UserRole).isValid())
        items.append(item);
    for (int i = 0; i < item->childCount(); ++i)
        collectPageItems(item->child(i), items);
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The pictures show the offline demo: no key of the user's reaches the window.
    for (const char* name : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY"})
        qunsetenv(name);

    const bool scale2 = argc == 3 && std::strcmp(argv[1], "--scale-2") == 0;
    const QString screenFile = scale2 ? prepareScale2() : QString();
    QApplication application(argc, argv);
    if (scale2) {
        const int result = shootScale2(QDir(QCoreApplication::arguments().at(2)));
        if (!screenFile.isEmpty())
            QFile::remove(screenFile);
        return result;
    }
    QTextStream err(stderr);
    const QStringList arguments = QCoreApplication::arguments();
    const bool withLanguage = arguments.size() == 4 && arguments.at(2) == QLatin1String("--lang");
    if (arguments.size() != 2 && !withLanguage) {
        err << "Usage: corvane-shots OUTPUT_FOLDER [--lang en|zh]\n";
        return 2;
    }
    // The pictures show the source texts unless a language is asked for.
    if (withLanguage) {
        englishShots = demoLanguage(arguments) == QLatin1String("en");
        installDemoTranslations(application, demoLanguage(arguments));
    }
    QDir folder(arguments.at(1));
    if (!folder.mkpath(QStringLiteral("."))) {
        err << "Cannot create " << folder.path() << '\n';
        return 1;
    }

    // The memory checkpoint page and the chat pages keep what they saved; every set of pictures
    // starts afresh and leaves the user's own data alone.
    QStandardPaths::setTestModeEnabled(true);
    QFile::remove(defaultMemoryDatabaseFile());
    QFile::remove(defaultLocalDocumentsDatabaseFile());
    QFile::remove(defaultConversationDatabaseFile());
    QDir().mkpath(QFileInfo(defaultConversationDatabaseFile()).absolutePath());
    if (!seedConversations()) {
        err << "Cannot write the conversations of " << defaultConversationDatabaseFile() << '\n';
        return 1;
    }

    applyStyle(application);
    CorvaneDemoWindow window;
    // A corvane.local.json beside the build may name a real service; the pictures use the
    // mock model whatever it says.
    useMockProfile(window);
    // The pages' pictures are of the full-sized window, whatever the offscreen screen offers.
    window.resize(1280, 820);
    // The window builds a page when it is first shown; the MCP page gets its servers before.
    auto* pages = window.findChild<DemoPageStack*>(QStringLiteral("pageStack"));
    for (int i = 0; i < pages->count(); ++i)
        pages->page(i);
    if (auto* mcpPage = window.findChild<McpToolsPage*>(QStringLiteral("mcpToolsPage")))
        mcpPage->setServers(shotMcpServers());
    window.show();

    ApprovalClicker clicker(folder);
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("navigationTree"));
    QList<QTreeWidgetItem*> items;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        collectPageItems(tree->topLevelItem(i), items);

    int failures = 0;
    for (int i = 0; i < items.size(); ++i) {
        QTreeWidgetItem* item = items.at(i);
        tree->setCurrentItem(item);
        QWidget* page = pages->currentPage();
        const QString title = item->text(0);
        if (!runDefaultAction(window, page)) {
            err << "No complete answer on page " << title << '\n';
            ++failures;
        }
        QCoreApplication::processEvents();
        const QString path = folder.filePath(fileNameFor(i + 1, title, page));
        if (!window.grab().save(path)) {
            err << "Cannot write " << path << '\n';
            ++failures;
            continue;
        }
        QTextStream(stdout) << path << '\n';
    }
    // Two states no default action leaves on screen, both on the basic chat page.
    tree->setCurrentItem(items.first());
    QWidget* chatPage = pages->currentPage();
    if (!shootStreaming(window, chatPage, folder)) {
        err << "No streaming answer on the basic chat page\n";
        ++failures;
    }
    if (!shootMarkdown(window, chatPage, folder)) {
        err << "Cannot write the Markdown picture\n";
        ++failures;
    }
    if (!shootMcpDialogs(window, folder)) {
        err << "Cannot write the pictures of the MCP dialogs\n";
        ++failures;
    }
    // The smallest window the demo is made for: the page scrolls where it is short of room.
    tree->setCurrentItem(items.first());
    window.resize(640, 480);
    QCoreApplication::processEvents();
    const QString small = folder.filePath(QStringLiteral("window-640x480.png"));
    if (!window.grab().save(small)) {
        err << "Cannot write " << small << '\n';
        ++failures;
    }
    // Scale 2 needs an application of its own.
    if (QProcess::execute(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--scale-2"), folder.path()}) != 0) {
        err << "Cannot write the picture at scale 2\n";
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
