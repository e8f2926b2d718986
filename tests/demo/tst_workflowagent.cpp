/*
 * Drives the agent workflow page through its widgets and compares the JSON in its output pane with
 * the state finalState builds. The tool output in that expected state comes from lookupTerm
 * itself, so page and test share one glossary. Each test owns a ToolRegistry and passes a provider
 * returning it, which lets the test inspect the registered lookup tool after a run. The registry
 * is declared before the pages, so the pages are destroyed first.
 */
#include "AgentWorkflowPage.h"
#include "DemoPages.h"
#include "Glossary.h"
#include "WorkflowPages.h"

#include <QtAgent/ToolRegistry.h>
#include <QtAgent/Tools.h>

#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

QString glossaryText(const QString& term)
{
    return lookupTerm(QJsonObject{{QLatin1String("term"), term}}).content;
}

// Reads the pane right after click() without turning the event loop, so it suits only pages that
// finish their run inside the click handler.
QString run(QWidget* page, const QString& input)
{
    page->findChild<QPlainTextEdit*>(QStringLiteral("capabilityInput"))->setPlainText(input);
    page->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();
    return page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"))->toPlainText();
}

// needsTool is true for any question, so even one without a keyword is expected to pass through
// the tool.
QJsonObject finalState(const QString& question, const QString& term)
{
    // The explicit QString keeps the concatenation convertible to a JSON value even if
    // QStringBuilder makes + return a proxy type.
    return QJsonObject{
        {QLatin1String("question"), question},
        {QLatin1String("term"), term},
        {QLatin1String("needsTool"), true},
        {QLatin1String("toolOutput"), glossaryText(term)},
        {QLatin1String("answer"), QString(QStringLiteral("最终回答：") + glossaryText(term))}};
}

} // namespace

class tst_WorkflowAgent : public QObject
{
    Q_OBJECT

private slots:
    void defaultRunEndsWithTheChainAnswer();
    void termChoice_data();
    void termChoice();
    void lookupToolRegisteredOnceAcrossPages();
    void anExistingLookupToolIsUsedUnchanged();
};

void tst_WorkflowAgent::defaultRunEndsWithTheChainAnswer()
{
    ToolRegistry registry;
    std::unique_ptr<QWidget> page(createAgentWorkflowPage([&] { return &registry; }));
    auto* input = page->findChild<QPlainTextEdit*>(QStringLiteral("capabilityInput"));
    QCOMPARE(input->toPlainText(), QStringLiteral("解释流程路由以及适合使用的场景。"));
    page->findChild<QPushButton*>(QStringLiteral("capabilityRun"))->click();

    const QString question = QStringLiteral("解释流程路由以及适合使用的场景。");
    QCOMPARE(page->findChild<QPlainTextEdit*>(QStringLiteral("outputPane"))->toPlainText(),
             toIndentedJson(finalState(question, QStringLiteral("Chain"))));
    // Pins the wording itself: the comparison above takes its expected text from the same glossary
    // and would not notice a change there.
    QCOMPARE(glossaryText(QStringLiteral("Chain")),
             QStringLiteral("Corvane Chain 用于把模型、提示词、工具和输出解析器组合成应用流程。"));
}

void tst_WorkflowAgent::termChoice_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("term");

    // RAG wins although "workflow" comes first in the question, and "Rag" matches in mixed case.
    QTest::newRow("both terms pick RAG")
        << QStringLiteral("workflow 和 Rag 有何不同") << QStringLiteral("RAG");
    // The match is on substrings: both "drag" and "fragment" contain "rag".
    QTest::newRow("rag inside a word")
        << QStringLiteral("How do I drag a fragment?") << QStringLiteral("RAG");
    QTest::newRow("workflow in capitals")
        << QStringLiteral("WORKFLOW 是什么") << QStringLiteral("Workflow");
    QTest::newRow("neither keyword") << QStringLiteral("什么是流程？") << QStringLiteral("Chain");
}

void tst_WorkflowAgent::termChoice()
{
    QFETCH(QString, question);
    QFETCH(QString, term);

    ToolRegistry registry;
    std::unique_ptr<QWidget> page(createAgentWorkflowPage([&] { return &registry; }));
    // The padding is missing from the expected question, so the page must trim its input before
    // storing it.
    QCOMPARE(run(page.get(), QStringLiteral("  ") + question + QStringLiteral("\n")),
             toIndentedJson(finalState(question, term)));
}

void tst_WorkflowAgent::lookupToolRegisteredOnceAcrossPages()
{
    ToolRegistry registry;
    const RegistryProvider provider = [&] {
        return &registry;
    };
    std::unique_ptr<QWidget> agentPage(createAgentWorkflowPage(provider));
    std::unique_ptr<QWidget> toolPage(createToolNodePage(provider));

    // The agent workflow page runs first, before any other page registered the tool.
    run(agentPage.get(), QStringLiteral("RAG"));
    AgentTool* tool = registry.tool(QStringLiteral("lookup_term"));
    QVERIFY(tool);
    QCOMPARE(tool->description(), QStringLiteral("查询本地 AI 框架术语。"));

    run(toolPage.get(), QStringLiteral("RAG"));
    run(agentPage.get(), QStringLiteral("RAG"));
    ensureLookupTermTool(&registry);
    // One spec and an unchanged pointer together rule out both a second registration and a
    // replacement of the first tool.
    QCOMPARE(registry.toolSpecs().size(), 1);
    QCOMPARE(registry.tool(QStringLiteral("lookup_term")), tool);
}

void tst_WorkflowAgent::anExistingLookupToolIsUsedUnchanged()
{
    ToolRegistry registry;
    // The tool-calling page got there first, with its own description and schema.
    ensureLookupTermTool(&registry);
    AgentTool* tool = registry.tool(QStringLiteral("lookup_term"));
    QVERIFY(tool);
    const QString description = tool->description();

    std::unique_ptr<QWidget> page(createAgentWorkflowPage([&] { return &registry; }));
    const QString question = QStringLiteral("什么是 workflow");
    QCOMPARE(run(page.get(), question),
             toIndentedJson(finalState(question, QStringLiteral("Workflow"))));
    QCOMPARE(registry.toolSpecs().size(), 1);
    QCOMPARE(registry.tool(QStringLiteral("lookup_term"))->description(), description);
}

QTEST_MAIN(tst_WorkflowAgent)
#include "tst_workflowagent.moc"
