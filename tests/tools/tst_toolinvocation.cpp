/*
 * Checks the life of a tool invocation: start() hands it out at once, the tool runs on a later
 * pass of the event loop, and exactly one outcome is kept. The tests step in before that pass by
 * canceling, deleting the tool or deleting the invocation, and then let the loop run to see what
 * still happens. A counter in the test tool shows whether the tool was really run, and a watcher
 * notes the signals in order.
 */
#include <QtAgent/ToolInvocation.h>
#include <QtAgent/Tools.h>

#include "JobWatcher.h"
#include "ToolResults.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

class CountingTool : public AgentTool
{
public:
    QString name() const override { return QStringLiteral("counting"); }
    QString description() const override { return QString(); }
    QJsonObject parameters() const override { return QJsonObject(); }
    ToolResult invoke(const QJsonObject& arguments) override
    {
        ++calls;
        return okResult(arguments.value(QLatin1String("text")).toString());
    }
    // Tells a call that was skipped from one that ran and returned an empty result.
    int calls = 0;
};

} // namespace

class TestToolInvocation : public QObject
{
    Q_OBJECT

private slots:
    void defaultStartRunsInvokeOnNextPass();
    void cancelBeforeThePassSkipsInvoke();
    void onlyTheFirstOutcomeCounts_data();
    void onlyTheFirstOutcomeCounts();
    void progressIsForwardedUntilTheEnd();
    void toolDeletedBeforeThePassFailsTheCall();
    void deletingTheInvocationDropsTheCall();
};

void TestToolInvocation::defaultStartRunsInvokeOnNextPass()
{
    CountingTool tool;
    // Declared after the tool, so it is destroyed first and takes the invocation with it while the
    // tool still exists.
    QObject owner;
    ToolInvocation* invocation =
        tool.start(QJsonObject{{QStringLiteral("text"), QStringLiteral("hi")}}, &owner);
    QCOMPARE(invocation->parent(), &owner);
    JobWatcher watcher(invocation);
    QSignalSpy finished(invocation, &ToolInvocation::finished);
    // No event has been processed since start(), so the tool can't have run yet. This fails if
    // start() ever calls invoke() directly.
    QCOMPARE(tool.calls, 0);
    QVERIFY(!invocation->isFinished());

    QVERIFY(watcher.waitForEnded());
    QCOMPARE(tool.calls, 1);
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("finished"), QStringLiteral("ended")}));
    QVERIFY(invocation->isFinished());
    QVERIFY(invocation->result().success);
    QCOMPARE(invocation->result().content, QStringLiteral("hi"));
    QCOMPARE(finished.at(0).at(0).value<ToolResult>().content, QStringLiteral("hi"));
    // One more pass gives a wrongly repeated "ended" the chance to show up before the count is
    // checked.
    QCoreApplication::processEvents();
    QCOMPARE(watcher.endedCount(), 1);
}

void TestToolInvocation::cancelBeforeThePassSkipsInvoke()
{
    CountingTool tool;
    std::unique_ptr<ToolInvocation> invocation(tool.start(QJsonObject()));
    JobWatcher watcher(invocation.get());
    invocation->cancel();
    // Checked without running the event loop: cancel() has to emit both signals before it returns.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    QVERIFY(invocation->isFinished());
    QVERIFY(invocation->isCanceled());
    // Lets the pass that was scheduled by start() come round; without the wait the zero calls
    // below would prove nothing.
    QTest::qWait(20);
    QCOMPARE(tool.calls, 0);
    QCOMPARE(watcher.count(QStringLiteral("finished")), 0);
    QCOMPARE(watcher.endedCount(), 1);
}

void TestToolInvocation::onlyTheFirstOutcomeCounts_data()
{
    QTest::addColumn<bool>("cancelFirst");
    QTest::newRow("finish then cancel") << false;
    QTest::newRow("cancel then finish") << true;
}

void TestToolInvocation::onlyTheFirstOutcomeCounts()
{
    QFETCH(bool, cancelFirst);
    ToolInvocation invocation;
    JobWatcher watcher(&invocation);
    if (cancelFirst) {
        invocation.cancel();
        invocation.finish(okResult(QStringLiteral("late")));
    } else {
        invocation.finish(okResult(QStringLiteral("first")));
        invocation.cancel();
        // A second finish() must neither emit again nor replace the stored result, which stays
        // "first".
        invocation.finish(okResult(QStringLiteral("second")));
    }
    QCOMPARE(watcher.endedCount(), 1);
    QCOMPARE(watcher.count(QStringLiteral("finished")), cancelFirst ? 0 : 1);
    QCOMPARE(watcher.count(QStringLiteral("canceled")), cancelFirst ? 1 : 0);
    QCOMPARE(invocation.isCanceled(), cancelFirst);
    // A canceled invocation keeps an empty result, even though finish() was called afterwards with
    // "late".
    QCOMPARE(invocation.result().content, cancelFirst ? QString() : QStringLiteral("first"));
}

void TestToolInvocation::progressIsForwardedUntilTheEnd()
{
    ToolInvocation invocation;
    QSignalSpy progress(&invocation, &ToolInvocation::progress);
    invocation.reportProgress(1, 4, QStringLiteral("one"));
    // A total of 0 is still forwarded, so the spy sees two reports; the one made after finish() is
    // dropped.
    invocation.reportProgress(2, 0, QString());
    invocation.finish(okResult(QString()));
    invocation.reportProgress(3, 4, QStringLiteral("late"));
    QCOMPARE(progress.count(), 2);
    QCOMPARE(progress.at(0).at(0).toDouble(), 1.0);
    QCOMPARE(progress.at(0).at(1).toDouble(), 4.0);
    QCOMPARE(progress.at(0).at(2).toString(), QStringLiteral("one"));
}

void TestToolInvocation::toolDeletedBeforeThePassFailsTheCall()
{
    auto* tool = new CountingTool;
    std::unique_ptr<ToolInvocation> invocation(tool->start(QJsonObject()));
    JobWatcher watcher(invocation.get());
    // The call is still pending here. It has to end as a failure and not hang or touch the deleted
    // tool.
    delete tool;
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.count(QStringLiteral("finished")), 1);
    QVERIFY(!invocation->result().success);
    // The message names the tool, so its name must have been kept from before the deletion.
    QCOMPARE(invocation->result().error, QStringLiteral("Tool counting no longer exists."));
}

void TestToolInvocation::deletingTheInvocationDropsTheCall()
{
    CountingTool tool;
    // Started without a parent, so the test deletes the invocation itself; the wait below then
    // shows that the pending call went with it.
    QPointer<ToolInvocation> invocation = tool.start(QJsonObject());
    delete invocation.data();
    QTest::qWait(20);
    QCOMPARE(tool.calls, 0);
}

QTEST_GUILESS_MAIN(TestToolInvocation)
#include "tst_toolinvocation.moc"
