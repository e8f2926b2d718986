/*
 * Checks that destroying a demo page cancels the model requests it started. Each row holds a
 * function that builds a page on a shared Fixture and presses its send or run button, plus the
 * number of requests that should follow. The test waits until those requests are open, puts a spy
 * on each reply, deletes the page and expects one canceled signal per reply. The model's replies
 * stay open throughout, so nothing finishes before the page goes away.
 */
#include "BasicChatPage.h"
#include "DemoDevices.h"
#include "DeviceAgentPage.h"
#include "ModelCapabilityPages.h"
#include "ParallelBranchesPage.h"
#include "ScriptedChatModel.h"
#include "ToolCallingPage.h"
#include "WorkflowPages.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ToolRegistry.h>

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// What a row needs to build its page against a model that never answers.
struct Fixture
{
    ScriptedChatModel model;
    ToolRegistry registry;
    // Declared last and so destroyed first, while the model and registry that the device agent row
    // hands to it still exist.
    AgentExecutor executor;

    ModelProvider modelProvider()
    {
        // Captures this, so the fixture must stay at its address and outlive the page.
        return [this]() -> ChatModel* {
            return &model;
        };
    }
    RegistryProvider registryProvider()
    {
        return [this]() -> ToolRegistry* {
            return &registry;
        };
    }
};

// Builds the page and starts its default run.
using PageStarter = std::function<QWidget*(Fixture&)>;

void click(QWidget* page, const char* name)
{
    auto* button = page->findChild<QPushButton*>(QString::fromLatin1(name));
    // A failed check returns only from this helper; the row is marked as failed, but its starter
    // carries on and returns the page.
    QVERIFY2(button, name);
    button->click();
}

void sendToPanel(QWidget* page, const char* panelName)
{
    auto* panel = page->findChild<AgentChatPanel*>(QString::fromLatin1(panelName));
    QVERIFY2(panel, panelName);
    // The input and the send button are searched inside the panel, so their names need to be
    // unique only there.
    panel->findChild<QPlainTextEdit*>(QStringLiteral("agentChatInput"))
        ->setPlainText(QStringLiteral("你好"));
    click(panel, "agentChatSend");
}

} // namespace

Q_DECLARE_METATYPE(PageStarter)

class tst_PageRuns : public QObject
{
    Q_OBJECT

private slots:
    void pageCancelsItsRunWhenDestroyed_data();
    void pageCancelsItsRunWhenDestroyed();
};

void tst_PageRuns::pageCancelsItsRunWhenDestroyed_data()
{
    QTest::addColumn<PageStarter>("start");
    // One request per run, except for the parallel page, which opens one for each of its three
    // branches.
    QTest::addColumn<int>("requests");

    QTest::newRow("basic chat") << PageStarter([](Fixture& fixture) -> QWidget* {
        auto* page = new BasicChatPage(fixture.modelProvider());
        sendToPanel(page, "basicChatPanel");
        return page;
    }) << 1;
    QTest::newRow("device agent") << PageStarter([](Fixture& fixture) -> QWidget* {
        // The window's executor outlives the page; its turn must not.
        fixture.executor.setModel(&fixture.model);
        fixture.executor.setToolRegistry(&fixture.registry);
        auto* page = new DeviceAgentPage(demoDevices(), &fixture.executor);
        sendToPanel(page, "deviceAgentPanel");
        return page;
    }) << 1;
    QTest::newRow("capability") << PageStarter([](Fixture& fixture) -> QWidget* {
        QWidget* page = createStreamingOutputPage(fixture.modelProvider());
        click(page, "capabilityRun");
        return page;
    }) << 1;
    QTest::newRow("tool calling") << PageStarter([](Fixture& fixture) -> QWidget* {
        QWidget* page = createToolCallingPage(fixture.modelProvider(), fixture.registryProvider());
        click(page, "toolCallingRun");
        return page;
    }) << 1;
    QTest::newRow("model node, through a graph run")
        << PageStarter([](Fixture& fixture) -> QWidget* {
               QWidget* page = createModelNodePage(fixture.modelProvider());
               click(page, "capabilityRun");
               return page;
           })
        << 1;
    QTest::newRow("parallel branches") << PageStarter([](Fixture& fixture) -> QWidget* {
        QWidget* page = createParallelBranchesPage(fixture.modelProvider());
        click(page, "parallelRun");
        return page;
    }) << 3;
}

void tst_PageRuns::pageCancelsItsRunWhenDestroyed()
{
    QFETCH(PageStarter, start);
    QFETCH(int, requests);

    Fixture fixture;
    fixture.model.setFallback(ScriptedChatModel::never());
    // Declared after the fixture, so when a check below fails and returns early, the page still
    // goes first.
    std::unique_ptr<QWidget> page(start(fixture));
    // Polled because a page may issue its requests only after control has returned to the event
    // loop.
    QTRY_COMPARE_WITH_TIMEOUT(fixture.model.callCount(), requests, 5000);

    std::vector<std::unique_ptr<QSignalSpy>> canceled;
    for (const ScriptedChatModel::Call& call : fixture.model.calls()) {
        QVERIFY(call.reply);
        // Rules out a request canceled earlier, which the spy installed next would miss.
        QVERIFY(!call.reply->isCanceled());
        canceled.push_back(std::make_unique<QSignalSpy>(call.reply.data(), &ChatReply::canceled));
    }
    page.reset();
    // The event loop does not run between the reset and this check, so cancellation has to happen
    // during destruction itself, and once per reply.
    for (const auto& spy : canceled)
        QCOMPARE(spy->size(), 1);
}

QTEST_MAIN(tst_PageRuns)
#include "tst_pageruns.moc"
