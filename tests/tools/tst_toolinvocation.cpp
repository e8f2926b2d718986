#include <QtAgent/ToolInvocation.h>
#include <QtAgent/Tools.h>

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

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
        ToolResult result;
        result.success = true;
        result.content = arguments.value(QLatin1String("text")).toString();
        return result;
    }
    int calls = 0;
};

struct Spies
{
    explicit Spies(ToolInvocation* invocation)
        : finished(invocation, &ToolInvocation::finished)
        , canceled(invocation, &ToolInvocation::canceled)
        , ended(invocation, &ToolInvocation::ended)
        , progress(invocation, &ToolInvocation::progress)
    {}
    QSignalSpy finished;
    QSignalSpy canceled;
    QSignalSpy ended;
    QSignalSpy progress;
};

ToolResult okResult(const QString& content)
{
    ToolResult result;
    result.success = true;
    result.content = content;
    return result;
}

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
    QObject owner;
    ToolInvocation* invocation =
        tool.start(QJsonObject{{QStringLiteral("text"), QStringLiteral("hi")}}, &owner);
    QCOMPARE(invocation->parent(), &owner);
    Spies spies(invocation);
    QCOMPARE(tool.calls, 0);
    QVERIFY(!invocation->isFinished());

    QVERIFY(spies.ended.wait(10000));
    QCOMPARE(tool.calls, 1);
    QCOMPARE(spies.finished.count(), 1);
    QCOMPARE(spies.canceled.count(), 0);
    QVERIFY(invocation->isFinished());
    QVERIFY(invocation->result().success);
    QCOMPARE(invocation->result().content, QStringLiteral("hi"));
    QCOMPARE(spies.finished.at(0).at(0).value<ToolResult>().content, QStringLiteral("hi"));
    QCoreApplication::processEvents();
    QCOMPARE(spies.ended.count(), 1);
}

void TestToolInvocation::cancelBeforeThePassSkipsInvoke()
{
    CountingTool tool;
    std::unique_ptr<ToolInvocation> invocation(tool.start(QJsonObject()));
    Spies spies(invocation.get());
    invocation->cancel();
    QCOMPARE(spies.canceled.count(), 1);
    QCOMPARE(spies.ended.count(), 1);
    QVERIFY(invocation->isFinished());
    QVERIFY(invocation->isCanceled());
    QTest::qWait(20);
    QCOMPARE(tool.calls, 0);
    QCOMPARE(spies.finished.count(), 0);
    QCOMPARE(spies.ended.count(), 1);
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
    Spies spies(&invocation);
    if (cancelFirst) {
        invocation.cancel();
        invocation.finish(okResult(QStringLiteral("late")));
    } else {
        invocation.finish(okResult(QStringLiteral("first")));
        invocation.cancel();
        invocation.finish(okResult(QStringLiteral("second")));
    }
    QCOMPARE(spies.ended.count(), 1);
    QCOMPARE(spies.finished.count(), cancelFirst ? 0 : 1);
    QCOMPARE(spies.canceled.count(), cancelFirst ? 1 : 0);
    QCOMPARE(invocation.isCanceled(), cancelFirst);
    QCOMPARE(invocation.result().content, cancelFirst ? QString() : QStringLiteral("first"));
}

void TestToolInvocation::progressIsForwardedUntilTheEnd()
{
    ToolInvocation invocation;
    Spies spies(&invocation);
    invocation.reportProgress(1, 4, QStringLiteral("one"));
    invocation.reportProgress(2, 0, QString());
    invocation.finish(okResult(QString()));
    invocation.reportProgress(3, 4, QStringLiteral("late"));
    QCOMPARE(spies.progress.count(), 2);
    QCOMPARE(spies.progress.at(0).at(0).toDouble(), 1.0);
    QCOMPARE(spies.progress.at(0).at(1).toDouble(), 4.0);
    QCOMPARE(spies.progress.at(0).at(2).toString(), QStringLiteral("one"));
}

void TestToolInvocation::toolDeletedBeforeThePassFailsTheCall()
{
    auto* tool = new CountingTool;
    std::unique_ptr<ToolInvocation> invocation(tool->start(QJsonObject()));
    Spies spies(invocation.get());
    delete tool;
    QVERIFY(spies.ended.wait(10000));
    QCOMPARE(spies.finished.count(), 1);
    QVERIFY(!invocation->result().success);
    QCOMPARE(invocation->result().error, QStringLiteral("Tool counting no longer exists."));
}

void TestToolInvocation::deletingTheInvocationDropsTheCall()
{
    CountingTool tool;
    QPointer<ToolInvocation> invocation = tool.start(QJsonObject());
    delete invocation.data();
    QTest::qWait(20);
    QCOMPARE(tool.calls, 0);
}

QTEST_GUILESS_MAIN(TestToolInvocation)
#include "tst_toolinvocation.moc"
