/*
 * Drives the capability demo pages through their widgets. A test builds one page, and open() takes
 * ownership and finds the input, output pane and run button by object name; most tests then click
 * run and compare the pane with exact text. Pages that talk to a model receive a provider
 * callback, so a test can hand in ScriptedChatModel for chosen replies and recorded calls,
 * MockChatModel for a fixed answer, or null. Model output is awaited through the event loop, while
 * the parser, structured and parallel pages are compared right after the click. A model is
 * declared before its page so that it outlives it.
 */
#include "DemoPages.h"
#include "ModelCapabilityPages.h"
#include "ScriptedChatModel.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/MockChatModel.h>

#include <QGroupBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using HalvernQtLib::QtAgent::ChatMessage;
using HalvernQtLib::QtAgent::ChatModel;
using HalvernQtLib::QtAgent::ChatReply;
using HalvernQtLib::QtAgent::MockChatModel;

namespace {

// The trailing space belongs to the answer: the tests compare the whole pane with this string, so
// trimming it would make them fail.
const QString kMockAnswer = QStringLiteral(
    "Corvane "
    "模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，因此可以离线测试演示程序。 ");

using PageBuilder = std::function<QWidget*(ModelProvider)>;

} // namespace

// Lets a PageBuilder travel through a QVariant, which addColumn and QFETCH rely on. The macro
// specializes a Qt template and so must stand at global scope, which is why the unnamed namespace
// is closed before it and reopened after it.
Q_DECLARE_METATYPE(PageBuilder)

namespace {

// A page under test together with the three widgets the tests touch.
struct Page
{
    // Owns the whole widget tree. The raw pointers below refer to descendants of this widget and
    // dangle once it is reset.
    std::unique_ptr<QWidget> root;
    QPlainTextEdit* input = nullptr;
    QPlainTextEdit* output = nullptr;
    QPushButton* run = nullptr;

    // Slots connected directly to the button run before this returns, so a test can look at
    // synchronous effects on the next line. A disabled button ignores the call.
    void click() { run->click(); }
    QString text() const { return output->toPlainText(); }
};

// Takes ownership of the widget, so each widget can be opened once. A missing child ends the
// program through qFatal, because QVERIFY expands to a plain return and cannot be used in a
// function that returns a value.
Page open(QWidget* widget)
{
    Page page;
    page.root.reset(widget);
    page.input = widget->findChild<QPlainTextEdit*>(QStringLiteral("capabilityInput"));
    page.output = widget->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"));
    page.run = widget->findChild<QPushButton*>(QStringLiteral("capabilityRun"));
    if (!page.input || !page.output || !page.run)
        qFatal("not a capability page");
    return page;
}

// Wraps a raw pointer without owning it. The page may call the provider as long as it lives, so
// the model has to be destroyed after the page.
ModelProvider provide(ChatModel* model)
{
    return [model]() {
        return model;
    };
}

// Flattens the messages to their roles in sending order, so one QCOMPARE checks both the count and
// the sequence.
QStringList roles(const QVector<ChatMessage>& messages)
{
    QStringList list;
    for (const ChatMessage& message : messages)
        list << message.role;
    return list;
}

QStringList contents(const QVector<ChatMessage>& messages)
{
    QStringList list;
    for (const ChatMessage& message : messages)
        list << message.content;
    return list;
}

// Waits up to five seconds for the latest reply to finish, and returns false at once when there is
// none. The spy is attached only here, so call this directly after the click: a finished signal
// emitted earlier would be missed and the wait would time out.
bool waitForAnswer(ScriptedChatModel& model)
{
    ChatReply* reply = model.lastReply();
    if (!reply)
        return false;
    QSignalSpy finished(reply, &ChatReply::finished);
    return finished.wait(5000);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data fills the table for
// the test of the same name.
class ModelCapabilityPagesTest : public QObject
{
    Q_OBJECT

private slots:
    void pagesShowTheirTexts_data();
    void pagesShowTheirTexts();
    void modelPagesSendTheirMessages_data();
    void modelPagesSendTheirMessages();
    void modelPagesStreamTheMockAnswer_data();
    void modelPagesStreamTheMockAnswer();
    void modelFailureReplacesThePane_data();
    void modelFailureReplacesThePane();
    void missingModelShowsAnError_data();
    void missingModelShowsAnError();
    void conversationHistoryDoesNotAccumulate();
    void quickSecondRunStartsTwoRequestsButShowsOneAnswer();
    void outputParser_data();
    void outputParser();
    void structuredOutput_data();
    void structuredOutput();
    void parallelRun_data();
    void parallelRun();
    void simpleRagShowsContextThenAnswer_data();
    void simpleRagShowsContextThenAnswer();
    void simpleRagFailureRemovesTheHeading();
};

// These rows carry finished widgets instead of builders, because the page functions differ in
// signature: three of them take no provider. All the pages are therefore built before the first
// row runs. The null provider is enough since this test does not click.
void ModelCapabilityPagesTest::pagesShowTheirTexts_data()
{
    QTest::addColumn<QWidget*>("widget");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("input");
    const ModelProvider none = []() -> ChatModel* {
        return nullptr;
    };
    QTest::newRow("basic") << createBasicChatPage(none) << QStringLiteral("基础聊天模型")
                           << QStringLiteral("用户消息")
                           << QStringLiteral("用一句话介绍 Corvane。");
    QTest::newRow("template") << createPromptTemplatePage(none) << QStringLiteral("提示词模板")
                              << QStringLiteral("主题") << QStringLiteral("PromptTemplate");
    QTest::newRow("chain") << createRunnableChainPage(none) << QStringLiteral("可运行链")
                           << QStringLiteral("术语") << QStringLiteral("Runnable");
    QTest::newRow("parser")
        << createOutputParserPage() << QStringLiteral("输出解析器") << QStringLiteral("原始 JSON")
        << QStringLiteral(
               "{\"name\":\"OutputParser\",\"purpose\":\"把模型文本转换为程序可用数据\"}");
    QTest::newRow("stream") << createStreamingOutputPage(none) << QStringLiteral("流式输出")
                            << QStringLiteral("用户消息")
                            << QStringLiteral("流式输出一段简短的 Corvane 状态消息。");
    QTest::newRow("history") << createConversationHistoryPage(none) << QStringLiteral("对话历史")
                             << QStringLiteral("追问")
                             << QStringLiteral("我刚才提到的项目叫什么？");
    QTest::newRow("structured")
        << createStructuredOutputPage() << QStringLiteral("结构化输出")
        << QStringLiteral("原始 JSON")
        << QStringLiteral(
               "{\"name\":\"Corvane\",\"purpose\":\"构建 Qt 原生智能体应用\",\"confidence\":0.92}");
    QTest::newRow("parallel") << createParallelRunPage() << QStringLiteral("并行运行")
                              << QStringLiteral("主题") << QStringLiteral("Corvane Chain");
    QTest::newRow("rag") << createSimpleRagPage(none) << QStringLiteral("简单 RAG")
                         << QStringLiteral("问题") << QStringLiteral("状态流程适合做什么？");
}

void ModelCapabilityPagesTest::pagesShowTheirTexts()
{
    QFETCH(QWidget*, widget);
    QFETCH(QString, title);
    QFETCH(QString, label);
    QFETCH(QString, input);
    // From here the page is owned by the local variable and is deleted at the end of the row, so
    // the widget pointer is valid only inside this function.
    Page page = open(widget);
    // findChild without a name returns the first match, so the title and the field label must be
    // the first group box and the first label found in the page.
    QCOMPARE(widget->findChild<QGroupBox*>()->title(), title);
    QCOMPARE(widget->findChild<QLabel*>()->text(), label);
    QCOMPARE(page.input->toPlainText(), input);
}

// The expected messages follow from each page's default input, which the test leaves untouched.
// For example, the template page starts with "PromptTemplate" and must send it as the tail of its
// user message. The stream row has no system message, and the history row puts a fixed exchange
// before the question.
void ModelCapabilityPagesTest::modelPagesSendTheirMessages_data()
{
    QTest::addColumn<PageBuilder>("builder");
    QTest::addColumn<QStringList>("roles");
    QTest::addColumn<QStringList>("contents");
    QTest::newRow("basic") << PageBuilder(createBasicChatPage)
                           << QStringList{QStringLiteral("system"), QStringLiteral("user")}
                           << QStringList{QStringLiteral("你是一个简洁的 Qt Corvane 助手。"),
                                          QStringLiteral("用一句话介绍 Corvane。")};
    QTest::newRow("template") << PageBuilder(createPromptTemplatePage)
                              << QStringList{QStringLiteral("system"), QStringLiteral("user")}
                              << QStringList{
                                     QStringLiteral("你是面向 Qt/C++ 工程师的简洁教学助手。"),
                                     QStringLiteral("请用实用、紧凑风格解释：PromptTemplate")};
    QTest::newRow("chain") << PageBuilder(createRunnableChainPage)
                           << QStringList{QStringLiteral("system"), QStringLiteral("user")}
                           << QStringList{
                                  QStringLiteral("请返回简短、实用的解释。"),
                                  QStringLiteral("解释术语 Runnable，并给出一个使用场景。")};
    QTest::newRow("stream") << PageBuilder(createStreamingOutputPage)
                            << QStringList{QStringLiteral("user")}
                            << QStringList{QStringLiteral("流式输出一段简短的 Corvane 状态消息。")};
    QTest::newRow("history") << PageBuilder(createConversationHistoryPage)
                             << QStringList{QStringLiteral("system"), QStringLiteral("user"),
                                            QStringLiteral("assistant"), QStringLiteral("user")}
                             << QStringList{
                                    QStringLiteral("你是一个简洁助手。"),
                                    QStringLiteral("请记住：TARVO 是一个 2D/3D 集成平台。"),
                                    QStringLiteral("我会记住 TARVO 是一个 2D/3D 集成平台。"),
                                    QStringLiteral("我刚才提到的项目叫什么？")};
}

void ModelCapabilityPagesTest::modelPagesSendTheirMessages()
{
    QFETCH(PageBuilder, builder);
    QFETCH(QStringList, roles);
    QFETCH(QStringList, contents);
    ScriptedChatModel model;
    // Two chunks, so that the pane has to join them: "答" and "案" must end up as "答案".
    model.enqueue(ScriptedChatModel::streamed({QStringLiteral("答"), QStringLiteral("案")}));
    // Counts how often the page asks for its model. Building the page must not ask at all, and one
    // click must ask exactly once, so a model chosen between construction and click would still be
    // used.
    int provided = 0;
    Page page = open(builder([&]() -> ChatModel* {
        ++provided;
        return &model;
    }));
    QCOMPARE(provided, 0);
    page.click();
    QCOMPARE(provided, 1);
    QCOMPARE(model.callCount(), 1);
    // The leading :: is required, since the QFETCH variables named roles and contents hide the
    // helper functions inside this test.
    QCOMPARE(::roles(model.calls().at(0).messages), roles);
    QCOMPARE(::contents(model.calls().at(0).messages), contents);
    QVERIFY(model.calls().at(0).tools.isEmpty());
    QVERIFY(waitForAnswer(model));
    QCOMPARE(page.text(), QStringLiteral("答案"));
    // The recorded reply pointer turns null when the reply is deleted. That can happen after the
    // answer is complete, so it is polled, and a page that kept its finished replies would fail
    // here.
    QTRY_VERIFY_WITH_TIMEOUT(!model.calls().at(0).reply, 5000);
}

void ModelCapabilityPagesTest::modelPagesStreamTheMockAnswer_data()
{
    QTest::addColumn<PageBuilder>("builder");
    QTest::newRow("basic") << PageBuilder(createBasicChatPage);
    QTest::newRow("template") << PageBuilder(createPromptTemplatePage);
    QTest::newRow("chain") << PageBuilder(createRunnableChainPage);
    QTest::newRow("stream") << PageBuilder(createStreamingOutputPage);
    QTest::newRow("history") << PageBuilder(createConversationHistoryPage);
}

// The mock answer arrives over time, so the pane is polled until it equals the complete text; a
// partly streamed answer just means another round.
void ModelCapabilityPagesTest::modelPagesStreamTheMockAnswer()
{
    QFETCH(PageBuilder, builder);
    MockChatModel model;
    Page page = open(builder(provide(&model)));
    page.click();
    QTRY_COMPARE_WITH_TIMEOUT(page.text(), kMockAnswer, 5000);
}

// The RAG page appears here but not in the plain streaming table, because its successful output
// starts with the retrieved context. On failure it must behave like the others and show only the
// error.
void ModelCapabilityPagesTest::modelFailureReplacesThePane_data()
{
    QTest::addColumn<PageBuilder>("builder");
    QTest::newRow("basic") << PageBuilder(createBasicChatPage);
    QTest::newRow("template") << PageBuilder(createPromptTemplatePage);
    QTest::newRow("chain") << PageBuilder(createRunnableChainPage);
    QTest::newRow("stream") << PageBuilder(createStreamingOutputPage);
    QTest::newRow("history") << PageBuilder(createConversationHistoryPage);
    QTest::newRow("rag") << PageBuilder(createSimpleRagPage);
}

void ModelCapabilityPagesTest::modelFailureReplacesThePane()
{
    QFETCH(PageBuilder, builder);
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::failure(QStringLiteral("HTTP 401")));
    Page page = open(builder(provide(&model)));
    page.click();
    // Equality with the full pane text proves that the error stands alone, with no earlier content
    // left in front of it.
    QTRY_COMPARE_WITH_TIMEOUT(page.text(), QStringLiteral("错误：HTTP 401"), 5000);
}

// The chain row expects its own wording, while the other two rows share one message, so the error
// text depends on which layer notices the missing model.
void ModelCapabilityPagesTest::missingModelShowsAnError_data()
{
    QTest::addColumn<PageBuilder>("builder");
    QTest::addColumn<QString>("error");
    QTest::newRow("basic") << PageBuilder(createBasicChatPage) << QStringLiteral("No chat model.");
    QTest::newRow("template") << PageBuilder(createPromptTemplatePage)
                              << QStringLiteral("No chat model.");
    QTest::newRow("chain") << PageBuilder(createRunnableChainPage)
                           << QStringLiteral("RunnableChain has no model.");
}

void ModelCapabilityPagesTest::missingModelShowsAnError()
{
    QFETCH(PageBuilder, builder);
    QFETCH(QString, error);
    Page page = open(builder([]() -> ChatModel* { return nullptr; }));
    page.click();
    QTRY_COMPARE_WITH_TIMEOUT(page.text(), QStringLiteral("错误：%1").arg(error), 5000);
}

// Sends two questions from one page and checks that the second request is as long as the first. If
// the page kept earlier turns, the second list would hold more than the four fixed and current
// messages.
void ModelCapabilityPagesTest::conversationHistoryDoesNotAccumulate()
{
    ScriptedChatModel model;
    // Nothing is queued, so the fallback reply serves both runs.
    model.setFallback(ScriptedChatModel::text(QStringLiteral("TARVO")));
    Page page = open(createConversationHistoryPage(provide(&model)));
    page.click();
    QVERIFY(waitForAnswer(model));
    // The blanks around the question must be trimmed before sending; the expected list below
    // contains the bare text.
    page.input->setPlainText(QStringLiteral("  再问一次  "));
    page.click();
    QVERIFY(waitForAnswer(model));
    QCOMPARE(model.callCount(), 2);
    // The second request must equal the first except for its last entry, so the expectation is
    // derived from the recorded call rather than spelled out again.
    QStringList expected = contents(model.calls().at(0).messages);
    expected.last() = QStringLiteral("再问一次");
    QCOMPARE(contents(model.calls().at(1).messages), expected);
}

// Starts a second run while the first is still streaming. The first reply must be dropped and its
// partial text must not leak into the second answer.
void ModelCapabilityPagesTest::quickSecondRunStartsTwoRequestsButShowsOneAnswer()
{
    ScriptedChatModel model;
    // This reply does not finish by itself. It stays open until the test feeds it by hand, which
    // fixes the moment of the second click.
    model.enqueue(ScriptedChatModel::never());
    model.enqueue(
        ScriptedChatModel::streamed({QStringLiteral("second "), QStringLiteral("answer")}));
    Page page = open(createStreamingOutputPage(provide(&model)));
    page.click();
    // A guarded pointer, because the second click may cancel the reply and may also have it
    // deleted.
    QPointer<ChatReply> first = model.lastReply();
    first->appendDelta(QStringLiteral("first "));
    QCOMPARE(page.text(), QStringLiteral("first "));

    page.click();
    QCOMPARE(model.callCount(), 2);
    // Either outcome is accepted: the old reply is already gone, or it still exists but is
    // canceled.
    QVERIFY(!first || first->isCanceled());
    QVERIFY(waitForAnswer(model));
    QCOMPARE(page.text(), QStringLiteral("second answer"));
    // Both replies must be destroyed in the end, the abandoned one as well as the finished one.
    QTRY_VERIFY_WITH_TIMEOUT(!first && !model.calls().at(1).reply, 5000);
}

void ModelCapabilityPagesTest::outputParser_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    const QString defaultInput =
        QStringLiteral("{\"name\":\"OutputParser\",\"purpose\":\"把模型文本转换为程序可用数据\"}");
    // The shape of QJsonDocument's indented output: four blanks per level and a closing line
    // break. The keys are in sorted order, which here equals the input order.
    const QString object = QStringLiteral("{\n    \"name\": \"OutputParser\",\n    \"purpose\": "
                                          "\"把模型文本转换为程序可用数据\"\n}\n");
    QTest::newRow("default")
        << defaultInput
        << QStringLiteral("字符串解析结果：\n%1\n\nJSON 解析结果：\n%2").arg(defaultInput, object);
    // With a Markdown fence around the JSON, the string section must still show the fence, while
    // the JSON section must give the same object as the unfenced row.
    const QString fenced = QStringLiteral("```json\n%1\n```").arg(defaultInput);
    QTest::newRow("fenced")
        << fenced
        << QStringLiteral("字符串解析结果：\n%1\n\nJSON 解析结果：\n%2").arg(fenced, object);
    // Valid JSON is not enough: an array root is reported as an error inside the JSON section, and
    // the string section is still printed.
    QTest::newRow("array") << QStringLiteral("[1,2]")
                           << QStringLiteral(
                                  "字符串解析结果：\n[1,2]\n\nJSON 解析结果：\n错误：JSON "
                                  "root is not an object.");
    // Takes the message from Qt's own parser, so the expectation does not depend on how the
    // installed Qt words it.
    QJsonParseError invalid;
    QJsonDocument::fromJson("%2 %1", &invalid);
    // The input looks like QString placeholders. It must reach the pane unchanged, so the
    // expectation is joined with + instead of arg().
    QTest::newRow("percent") << QStringLiteral("%2 %1")
                             << QStringLiteral(
                                    "字符串解析结果：\n%2 %1\n\nJSON 解析结果：\n错误：") +
                                    invalid.errorString();
}

void ModelCapabilityPagesTest::outputParser()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    Page page = open(createOutputParserPage());
    page.input->setPlainText(input);
    page.click();
    QCOMPARE(page.text(), expected);
}

// QJsonObject keeps its keys sorted, so input in the order name, purpose, confidence is printed as
// confidence, name, purpose. Without the required purpose field the pane holds just the error.
void ModelCapabilityPagesTest::structuredOutput_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default")
        << QStringLiteral(
               "{\"name\":\"Corvane\",\"purpose\":\"构建 Qt 原生智能体应用\",\"confidence\":0.92}")
        << QStringLiteral(
               "{\n    \"confidence\": 0.92,\n    \"name\": \"Corvane\",\n    \"purpose\": "
               "\"构建 Qt 原生智能体应用\"\n}\n");
    QTest::newRow("no purpose") << QStringLiteral("{\"name\":\"Corvane\",\"confidence\":0.92}")
                                << QStringLiteral("错误：Missing required field: purpose");
}

void ModelCapabilityPagesTest::structuredOutput()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    Page page = open(createStructuredOutputPage());
    page.input->setPlainText(input);
    page.click();
    QCOMPARE(page.text(), expected);
}

// An empty topic must still produce all three entries, and "%1" checks that a topic is inserted as
// plain text rather than expanded again.
void ModelCapabilityPagesTest::parallelRun_data()
{
    QTest::addColumn<QString>("topic");
    QTest::newRow("default") << QStringLiteral("Corvane Chain");
    QTest::newRow("empty") << QString();
    QTest::newRow("placeholder") << QStringLiteral("%1");
}

void ModelCapabilityPagesTest::parallelRun()
{
    QFETCH(QString, topic);
    Page page = open(createParallelRunPage());
    page.input->setPlainText(topic);
    page.click();
    // Built by concatenation, because arg() would treat the topic "%1" as a placeholder. The three
    // keys appear in alphabetical order.
    const QString expected =
        QStringLiteral("{\n    \"architect\": \"架构视角：") + topic +
        QStringLiteral(" 有助于组合清晰的应用边界。\",\n    \"engineer\": \"工程视角：") + topic +
        QStringLiteral(" 应该易于调试和测试。\",\n    \"teacher\": \"教学视角：") + topic +
        QStringLiteral(" 适合通过小型可运行示例学习。\"\n}\n");
    QCOMPARE(page.text(), expected);
}

// Both entries are expected for either question, and only their order differs: naming "workflow"
// in the question moves the Workflow entry to the front.
void ModelCapabilityPagesTest::simpleRagShowsContextThenAnswer_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("context");
    const QString chain =
        QStringLiteral("- Corvane Chain 用于把模型、提示词、工具和解析器组合成应用流程。");
    const QString workflow =
        QStringLiteral("- Corvane Workflow 适合构建有状态、多步骤、可循环、可中断的智能体流程。");
    QTest::newRow("default") << QStringLiteral("状态流程适合做什么？")
                             << chain + QLatin1Char('\n') + workflow;
    QTest::newRow("workflow") << QStringLiteral("workflow 适合做什么？")
                              << workflow + QLatin1Char('\n') + chain;
}

void ModelCapabilityPagesTest::simpleRagShowsContextThenAnswer()
{
    QFETCH(QString, question);
    QFETCH(QString, context);
    MockChatModel model;
    Page page = open(createSimpleRagPage(provide(&model)));
    page.input->setPlainText(question);
    page.click();
    const QString heading = QStringLiteral("检索到的上下文：\n%1\n\n回答：\n").arg(context);
    // The context must be visible as soon as the click returns, before the model has delivered
    // anything; the answer is then appended below the same heading.
    QCOMPARE(page.text(), heading);
    QTRY_COMPARE_WITH_TIMEOUT(page.text(), heading + kMockAnswer, 5000);
}

void ModelCapabilityPagesTest::simpleRagFailureRemovesTheHeading()
{
    Page page = open(createSimpleRagPage([]() -> ChatModel* { return nullptr; }));
    page.click();
    // Right after the click the pane may show the heading or still be empty. An error already
    // present would fail this check, so it has to be delivered later, when the event loop runs,
    // and then replace the heading.
    QVERIFY(page.text().startsWith(QStringLiteral("检索到的上下文：")) || page.text().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(page.text(), QStringLiteral("错误：SimpleRagChain has no model."),
                              5000);
}

// Supplies main() with an application object, which widgets need. The .moc include below is
// required because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(ModelCapabilityPagesTest)
#include "tst_modelcapabilitypages.moc"
