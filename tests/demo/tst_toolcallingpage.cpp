/*
 * Tests the tool-calling page and the glossary tool behind it. The first tests call lookupTerm,
 * ensureLookupTermTool and formatTraceText directly; the rest run a page with a scripted or mock
 * model and a real ToolRegistry. A click on run registers the tool, creates an AgentExecutor below
 * the page and starts a turn in which model replies and tool calls alternate until a final answer,
 * an error or a stop. The tests watch the answer and trace panes and the two buttons, and several
 * also check that executor and reply are deleted afterwards. Model and registry must outlive the
 * page.
 */
#include "DemoPages.h"
#include "Glossary.h"
#include "ObjectSchema.h"
#include "ScriptedChatModel.h"
#include "ToolCallingPage.h"

#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ChatTypes.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QJsonArray>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Written to the answer pane when a run starts. It stays there, so expected answers are this
// prefix plus the streamed text.
const QString kThinking = QStringLiteral("AI 正在思考...\n\n");
const QString kNotFound = QStringLiteral("没有找到本地术语说明。");
const QString kWorkflow =
    QStringLiteral("Corvane Workflow 用于构建有状态、多步骤、可循环、可恢复的智能体流程。");
// Compared in full with the first message of a request, so a change to the page's prompt has to be
// repeated here.
const QString kSystemPrompt = QStringLiteral(
    "You are an Corvane demo assistant. Use the lookup_term tool when the question needs local "
    "glossary knowledge. After tools return, answer in Chinese and mention which terms were "
    "looked up.");

QJsonObject lookupCall(const QString& id, const QString& term)
{
    return toolCallJson(id, QStringLiteral("lookup_term"),
                        QJsonObject{{QStringLiteral("term"), term}});
}

// Builds the page and looks up its named widgets once. The root owns them, so the raw pointers are
// valid only while this object lives.
struct Page
{
    std::unique_ptr<QWidget> root;
    QPlainTextEdit* question = nullptr;
    QPlainTextEdit* answer = nullptr;
    QPlainTextEdit* trace = nullptr;
    QPushButton* run = nullptr;
    QPushButton* stop = nullptr;

    // Both pointers are captured by the providers without taking ownership, and either may be null
    // for a test that does not start a run.
    Page(ChatModel* model, ToolRegistry* registry)
        : root(
              createToolCallingPage([model]() { return model; }, [registry]() { return registry; }))
    {
        question = root->findChild<QPlainTextEdit*>(QStringLiteral("toolCallingQuestion"));
        answer = root->findChild<QPlainTextEdit*>(QStringLiteral("toolCallingAnswer"));
        trace = root->findChild<QPlainTextEdit*>(QStringLiteral("toolCallingTrace"));
        run = root->findChild<QPushButton*>(QStringLiteral("toolCallingRun"));
        stop = root->findChild<QPushButton*>(QStringLiteral("toolCallingStop"));
        if (!question || !answer || !trace || !run || !stop)
            qFatal("not the tool-calling page");
    }

    // Finds the executor of the current turn. It is null before the first run and again after a
    // finished turn has been cleaned up, so fetch it anew after each click instead of storing it.
    AgentExecutor* executor() const { return root->findChild<AgentExecutor*>(); }
    // Both buttons are checked, so a page that enables run but forgets to disable stop does not
    // count as idle.
    bool idle() const { return run->isEnabled() && !stop->isEnabled(); }
};

// Answers the next modal dialog by pressing the button with the given text.
void pressInNextDialog(const QString& buttonText)
{
    // A timer is used because a modal dialog can hold the caller in its own event loop, where
    // timers still fire. It has to be started before the action that opens the dialog.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, buttonText]() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // No dialog is open yet, so the timer simply tries again in 10 ms.
        if (!dialog)
            return;
        const auto buttons = dialog->findChildren<QPushButton*>();
        for (QPushButton* button : buttons) {
            if (button->text() == buttonText) {
                // The timer is retired before the click, so that events handled while the dialog
                // closes cannot trigger a second press. Deletion is deferred because this lambda
                // belongs to the timer and is still running.
                poll->deleteLater();
                poll->stop();
                button->click();
                return;
            }
        }
    });
    poll->start(10);
}

} // namespace

class ToolCallingPageTest : public QObject
{
    Q_OBJECT

private slots:
    void lookupTermIsExactAndNeverFails_data();
    void lookupTermIsExactAndNeverFails();
    void lookupToolIsRegisteredOnce();
    void traceTextLines();
    void pageTexts();
    void defaultQuestionWithMockModel();
    void emptyQuestionDoesNothing();
    void twoLookupsGiveTwoTraceBlocks();
    void stopKeepsStreamedText();
    void toolHungryModelHitsTheIterationLimit();
    void modelFailureIsAppended();
    void approvalDialogAnswersCallsThatNeedIt_data();
    void approvalDialogAnswersCallsThatNeedIt();
    void destroyingThePageEndsTheTurn();
};

// Matching is exact: "Chain" is found, but "chain" and " Chain" are not. "Workflow" and "流程" lead
// to the same text. A missing or non-string term is treated as an empty one, so the number 7 comes
// back as an empty string.
void ToolCallingPageTest::lookupTermIsExactAndNeverFails_data()
{
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("term");
    QTest::addColumn<QString>("content");
    QTest::newRow("Chain")
        << QJsonObject{{QStringLiteral("term"), QStringLiteral("Chain")}} << QStringLiteral("Chain")
        << QStringLiteral("Corvane Chain 用于把模型、提示词、工具和输出解析器组合成应用流程。");
    QTest::newRow("lower case") << QJsonObject{{QStringLiteral("term"), QStringLiteral("chain")}}
                                << QStringLiteral("chain") << kNotFound;
    QTest::newRow("leading blank")
        << QJsonObject{{QStringLiteral("term"), QStringLiteral(" Chain")}}
        << QStringLiteral(" Chain") << kNotFound;
    QTest::newRow("RAG") << QJsonObject{{QStringLiteral("term"), QStringLiteral("RAG")}}
                         << QStringLiteral("RAG")
                         << QStringLiteral(
                                "RAG 会先检索相关知识，再把知识作为上下文交给模型回答。");
    QTest::newRow("Workflow") << QJsonObject{{QStringLiteral("term"), QStringLiteral("Workflow")}}
                              << QStringLiteral("Workflow") << kWorkflow;
    QTest::newRow("流程") << QJsonObject{{QStringLiteral("term"), QStringLiteral("流程")}}
                          << QStringLiteral("流程") << kWorkflow;
    QTest::newRow("missing") << QJsonObject() << QString() << kNotFound;
    QTest::newRow("numeric") << QJsonObject{{QStringLiteral("term"), 7}} << QString() << kNotFound;
}

void ToolCallingPageTest::lookupTermIsExactAndNeverFails()
{
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, term);
    QFETCH(QString, content);
    const ToolResult result = lookupTerm(arguments);
    // An unknown term also counts as success. The not-found text is ordinary content for the model
    // to read, and the error field stays empty.
    QVERIFY(result.success);
    QCOMPARE(result.content, content);
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // comma.
    QCOMPARE(result.data, (QJsonObject{{QStringLiteral("term"), term}}));
    QVERIFY(result.error.isEmpty());
    QVERIFY(result.metadata.isEmpty());
}

void ToolCallingPageTest::lookupToolIsRegisteredOnce()
{
    // A null registry must be tolerated and simply ignored.
    ensureLookupTermTool(nullptr);

    ToolRegistry registry;
    ensureLookupTermTool(&registry);
    QPointer<AgentTool> tool = registry.tool(QStringLiteral("lookup_term"));
    QVERIFY(tool);
    // The registry is the tool's parent and therefore deletes it.
    QCOMPARE(tool->parent(), &registry);
    QCOMPARE(tool->permission(), ToolPermission::ReadOnly);
    QCOMPARE(
        tool->description(),
        QStringLiteral("Look up a local Corvane / AI framework glossary term. Use this when the "
                       "user asks about Chain, Workflow, RAG, tool calling, or prompt templates."));
    const QJsonObject properties{
        {QStringLiteral("term"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                     {QStringLiteral("description"), QStringLiteral("The term to look up.")}}}};
    QCOMPARE(tool->parameters(), objectSchema(properties, QJsonArray{QStringLiteral("term")}));
    // Compares the registered tool with a direct call, which shows that invoke passes its
    // arguments through to the lookup.
    QCOMPARE(tool->invoke(QJsonObject{{QStringLiteral("term"), QStringLiteral("RAG")}}).content,
             lookupTerm(QJsonObject{{QStringLiteral("term"), QStringLiteral("RAG")}}).content);

    // A second call must keep the existing tool. The pointer comparison rules out a replacement,
    // and the child count rules out a leftover duplicate.
    ensureLookupTermTool(&registry);
    QCOMPARE(registry.tool(QStringLiteral("lookup_term")), tool.data());
    QCOMPARE(registry.findChildren<AgentTool*>().size(), 1);

    // Another page's tool of the same name is used unchanged.
    ToolRegistry shared;
    auto* other = new FunctionTool(QStringLiteral("lookup_term"), QStringLiteral("other"),
                                   objectSchema({}, {}), ToolPermission::ReadOnly, lookupTerm);
    // Registration makes the registry the tool's parent, as the child count below confirms, so the
    // bare new needs no matching delete.
    QVERIFY(shared.registerTool(other));
    ensureLookupTermTool(&shared);
    QCOMPARE(shared.tool(QStringLiteral("lookup_term")), other);
    QCOMPARE(shared.findChildren<AgentTool*>().size(), 1);
}

void ToolCallingPageTest::traceTextLines()
{
    ToolCallTrace trace;
    trace.toolName = QStringLiteral("lookup_term");
    trace.status = QStringLiteral("success");
    trace.durationMs = 12;
    trace.input = QJsonObject{{QStringLiteral("term"), QStringLiteral("Chain")}};
    // The "%1" must appear literally in the result, so the formatter may not feed tool output
    // through a further arg() step.
    trace.output = QStringLiteral("out %1");
    QCOMPARE(formatTraceText(trace),
             QStringLiteral("Tool: lookup_term\nStatus: success\nDuration: 12 ms\nInput:\n{\n    "
                            "\"term\": \"Chain\"\n}\n\nOutput:\nout %1\n"));

    // The same trace is reused with its output cleared and an error set. The Output section must
    // then vanish and an Error section take its place, while the empty input still prints as a
    // pair of braces.
    trace.status = QStringLiteral("denied");
    trace.durationMs = 0;
    trace.input = QJsonObject();
    trace.output.clear();
    trace.error = QStringLiteral("用户拒绝了审批。");
    QCOMPARE(formatTraceText(trace),
             QStringLiteral("Tool: lookup_term\nStatus: denied\nDuration: 0 ms\nInput:\n{\n}\n\n"
                            "Error:\n用户拒绝了审批。\n"));
}

void ToolCallingPageTest::pageTexts()
{
    // With neither model nor registry, this shows that building the page and reading its texts
    // depends on neither.
    Page page(nullptr, nullptr);
    QCOMPARE(page.root->findChild<QGroupBox*>()->title(), QStringLiteral("AI 工具调用"));
    QCOMPARE(
        page.question->toPlainText(),
        QStringLiteral("请解释 Corvane Workflow 和 Chain 的区别，并说明什么时候需要工具调用。"));
    QCOMPARE(page.run->text(), QStringLiteral("让 AI 调用工具"));
    QCOMPARE(page.stop->text(), QStringLiteral("停止"));
    QCOMPARE(page.answer->placeholderText(), QStringLiteral("AI 最终回答"));
    QCOMPARE(page.trace->placeholderText(), QStringLiteral("工具调用轨迹"));
    QVERIFY(page.answer->isReadOnly() && page.trace->isReadOnly());
    QVERIFY(page.idle());
}

void ToolCallingPageTest::defaultQuestionWithMockModel()
{
    MockChatModel model;
    ToolRegistry registry;
    Page page(&model, &registry);
    page.run->click();
    // Checked without waiting: the buttons switch, the tool is registered and the thinking line
    // appears before the click returns.
    QVERIFY(!page.run->isEnabled() && page.stop->isEnabled());
    QVERIFY(registry.tool(QStringLiteral("lookup_term")));
    QCOMPARE(page.answer->toPlainText(), kThinking);
    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    QCOMPARE(page.answer->toPlainText(),
             kThinking + QStringLiteral(
                             "Corvane 模拟模型正在本地运行。本回复无需网络请求，会以流式方式输出，"
                             "因此可以离线测试演示程序。 "));
    // The mock model answers without asking for a tool, so no trace is written although the tool
    // was on offer.
    QVERIFY(page.trace->toPlainText().isEmpty());
    // The executor goes away only after the page is idle again, so its removal is polled
    // separately.
    QTRY_VERIFY_WITH_TIMEOUT(!page.executor(), 5000);

    // Remembered so that the second run can be shown to reuse the registered tool instead of
    // adding another.
    AgentTool* tool = registry.tool(QStringLiteral("lookup_term"));
    page.run->click();
    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    QCOMPARE(registry.tool(QStringLiteral("lookup_term")), tool);
    QCOMPARE(registry.findChildren<AgentTool*>().size(), 1);
}

void ToolCallingPageTest::emptyQuestionDoesNothing()
{
    ScriptedChatModel model;
    ToolRegistry registry;
    Page page(&model, &registry);
    // Blanks and line breaks count as an empty question. The click must then leave no request, no
    // executor and no registered tool, and the buttons must not change.
    page.question->setPlainText(QStringLiteral("  \n "));
    page.run->click();
    QCOMPARE(model.callCount(), 0);
    QVERIFY(!page.executor());
    QVERIFY(!registry.tool(QStringLiteral("lookup_term")));
    QVERIFY(page.idle());
}

void ToolCallingPageTest::twoLookupsGiveTwoTraceBlocks()
{
    ScriptedChatModel model;
    // The first reply asks for two lookups at once, and the second is the final answer after both
    // results have gone back. That makes two model calls in total, not three.
    model.enqueue(ScriptedChatModel::toolCalls(
        QJsonArray{lookupCall(QStringLiteral("c1"), QStringLiteral("Chain")),
                   lookupCall(QStringLiteral("c2"), QStringLiteral("Workflow"))}));
    model.enqueue(
        ScriptedChatModel::streamed({QStringLiteral("查了 "), QStringLiteral("两个术语")}));
    ToolRegistry registry;
    Page page(&model, &registry);
    page.run->click();
    // The executor exists only once run has been clicked, so the spy cannot be attached earlier.
    // This works because the tool calls are carried out later, from the event loop.
    QSignalSpy traces(page.executor(), &AgentExecutor::traceAdded);
    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);

    QCOMPARE(model.callCount(), 2);
    const QVector<ChatMessage> first = model.calls().at(0).messages;
    QCOMPARE(first.at(0).role, QStringLiteral("system"));
    QCOMPARE(first.at(0).content, kSystemPrompt);
    QCOMPARE(
        first.at(1).content,
        QStringLiteral("请解释 Corvane Workflow 和 Chain 的区别，并说明什么时候需要工具调用。"));
    QCOMPARE(model.calls().at(0).tools.size(), 1);
    QCOMPARE(model.calls().at(0).tools.at(0).name, QStringLiteral("lookup_term"));

    QCOMPARE(traces.count(), 2);
    // The traces are taken from the signal because their durations vary; formatting these same
    // objects gives exactly the text the pane should show.
    const ToolCallTrace one = traces.at(0).at(0).value<ToolCallTrace>();
    const ToolCallTrace two = traces.at(1).at(0).value<ToolCallTrace>();
    QCOMPARE(two.output, kWorkflow);
    // The separator stands between blocks only, with none before the first or after the last.
    QCOMPARE(page.trace->toPlainText(),
             formatTraceText(one) + QStringLiteral("\n\n---\n\n") + formatTraceText(two));
    QCOMPARE(page.answer->toPlainText(), kThinking + QStringLiteral("查了 两个术语"));
}

void ToolCallingPageTest::stopKeepsStreamedText()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::never());
    ToolRegistry registry;
    Page page(&model, &registry);
    page.run->click();
    QPointer<ChatReply> reply = model.lastReply();
    QVERIFY(reply);
    // Feeds partial text by hand into a reply that does not finish by itself, so the stop is
    // certain to fall in the middle of the stream.
    reply->appendDelta(QStringLiteral("半截"));
    QCOMPARE(page.answer->toPlainText(), kThinking + QStringLiteral("半截"));

    page.stop->click();
    // Stopping takes effect at once, without waiting for events. The text received so far is kept,
    // and no error line is added.
    QVERIFY(page.idle());
    QCOMPARE(page.answer->toPlainText(), kThinking + QStringLiteral("半截"));
    QTRY_VERIFY_WITH_TIMEOUT(!page.executor() && !reply, 5000);
}

void ToolCallingPageTest::toolHungryModelHitsTheIterationLimit()
{
    ScriptedChatModel model;
    // Since the fallback asks for another lookup every time, the model never gives a final answer
    // and only the iteration limit can end the turn.
    model.setFallback(ScriptedChatModel::toolCalls(
        QJsonArray{lookupCall(QStringLiteral("again"), QStringLiteral("RAG"))}));
    ToolRegistry registry;
    Page page(&model, &registry);
    page.run->click();
    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    // Four model calls are made before the executor gives up, so this number changes with the
    // page's iteration limit.
    QCOMPARE(model.callCount(), 4);
    QVERIFY2(page.answer->toPlainText().endsWith(
                 QStringLiteral("\n\n错误：Agent exceeded max iterations.")),
             qPrintable(page.answer->toPlainText()));
    QTRY_VERIFY_WITH_TIMEOUT(!page.executor(), 5000);
}

void ToolCallingPageTest::modelFailureIsAppended()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::failure(QStringLiteral("HTTP 503 %1")));
    ToolRegistry registry;
    Page page(&model, &registry);
    page.run->click();
    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    // Here the error follows the existing text instead of replacing it. The prefix ends with two
    // line breaks and the error starts with two more, so four stand between them. The "%1" must
    // survive unexpanded.
    QCOMPARE(page.answer->toPlainText(), kThinking + QStringLiteral("\n\n错误：HTTP 503 %1"));
}

void ToolCallingPageTest::approvalDialogAnswersCallsThatNeedIt_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("invocations");
    // Allowing the call runs the tool once and records success; denying it must leave the tool
    // untouched and record the status as denied.
    QTest::newRow("allow") << QStringLiteral("允许一次") << QStringLiteral("success") << 1;
    QTest::newRow("deny") << QStringLiteral("拒绝") << QStringLiteral("denied") << 0;
}

void ToolCallingPageTest::approvalDialogAnswersCallsThatNeedIt()
{
    QFETCH(QString, button);
    QFETCH(QString, status);
    QFETCH(int, invocations);

    // The shared registry also holds the device tools; the report export needs approval.
    ToolRegistry registry;
    int calls = 0;
    // The FileSystem permission is what brings up the approval dialog here; the read-only lookups
    // in the other tests finish without one. The counter is captured by reference and shows
    // whether the function really ran.
    registry.registerTool(new FunctionTool(
        QStringLiteral("export_report"), QStringLiteral("Export"), objectSchema({}, {}),
        ToolPermission::FileSystem, [&calls](const QJsonObject&) {
            ++calls;
            ToolResult result;
            result.success = true;
            result.content = QStringLiteral("written");
            return result;
        }));
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::toolCalls(
        QJsonArray{toolCallJson(QStringLiteral("r1"), QStringLiteral("export_report"), {})}));
    // The same final reply serves both rows, because a denial does not end the turn: the model is
    // asked again and can still answer.
    model.enqueue(ScriptedChatModel::streamed({QStringLiteral("好了")}));
    Page page(&model, &registry);
    page.question->setPlainText(QStringLiteral("导出报告"));

    // Must come before the click, so that something is ready to press the button once the dialog
    // opens.
    pressInNextDialog(button);
    page.run->click();
    QSignalSpy traces(page.executor(), &AgentExecutor::traceAdded);
    QTRY_VERIFY_WITH_TIMEOUT(page.idle(), 5000);
    QCOMPARE(calls, invocations);
    // A denied call leaves a trace too, so the user can see in the pane what was refused.
    QCOMPARE(traces.count(), 1);
    QCOMPARE(traces.at(0).at(0).value<ToolCallTrace>().status, status);
    QVERIFY(page.trace->toPlainText().contains(QStringLiteral("Status: %1\n").arg(status)));
    QCOMPARE(page.answer->toPlainText(), kThinking + QStringLiteral("好了"));
}

void ToolCallingPageTest::destroyingThePageEndsTheTurn()
{
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::never());
    ToolRegistry registry;
    // Held by pointer so that it can be destroyed in the middle of a turn while the model and
    // registry live on.
    auto page = std::make_unique<Page>(&model, &registry);
    page->run->click();
    QPointer<ChatReply> reply = model.lastReply();
    QVERIFY(reply);
    page.reset();
    // With the page gone, the unanswered reply must be deleted as well. Deletion may be deferred,
    // so it is polled rather than checked at once.
    QTRY_VERIFY_WITH_TIMEOUT(!reply, 5000);
}

// The dialogs, buttons and timers used above need the application object that this macro creates.
QTEST_MAIN(ToolCallingPageTest)
#include "tst_toolcallingpage.moc"
