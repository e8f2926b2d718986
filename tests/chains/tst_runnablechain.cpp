/*
 * Checks two ways of running a prompt: RunnableChain, which fills a template and passes the
 * messages to a chat model, and RunnableParallel, which calls named functions on one map of
 * variables. The chain tests read the requests recorded by a scripted model and follow replies
 * with a ReplyWatcher. They also fix who owns a reply and that a chain without a model fails
 * later, through the reply's signals, not during the call. The parallel tests expect results as
 * soon as invoke returns.
 */
#include <QtAgent/RunnableChain.h>
#include <QtAgent/RunnableParallel.h>

#include "ReplyWatcher.h"
#include "ScriptedChatModel.h"

#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::ReplyWatcher;

class RunnableChainTest : public QObject
{
    Q_OBJECT

private slots:
    void sendsSystemPromptThenFilledTemplate();
    void systemPromptIsSentOnlyWhenNotEmpty_data();
    void systemPromptIsSentOnlyWhenNotEmpty();
    void returnsTheModelsReplyOwnedByTheCaller();
    void noModelFailsAsynchronously_data();
    void noModelFailsAsynchronously();
    void parallelRunsBranchesInNameOrder();
    void parallelReplacesSameNameAndRefusesEmptyFunction();
    void parallelWithoutBranchesReturnsEmptyMap();
};

void RunnableChainTest::sendsSystemPromptThenFilledTemplate()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::text(QStringLiteral("ok")));
    // Declared after the model, so it is destroyed first and takes its child replies with it while
    // the model still exists.
    RunnableChain chain;
    chain.setModel(&model);
    chain.setSystemPrompt(QStringLiteral("请返回简短、实用的解释。"));
    chain.setPromptTemplate(
        PromptTemplate(QStringLiteral("解释术语 {term}，并给出一个使用场景。")));

    ChatReply* reply = chain.invoke({{QStringLiteral("term"), QStringLiteral("Runnable")}});
    // Checked without running the event loop, so the request has to reach the model inside invoke.
    QCOMPARE(model.callCount(), 1);
    QVERIFY(model.calls().constLast().tools.isEmpty());
    QCOMPARE(model.calls().constLast().messages.size(), 2);
    QCOMPARE(model.calls().constLast().messages.at(0).role, QStringLiteral("system"));
    QCOMPARE(model.calls().constLast().messages.at(0).content,
             QStringLiteral("请返回简短、实用的解释。"));
    QCOMPARE(model.calls().constLast().messages.at(1).role, QStringLiteral("user"));
    QCOMPARE(model.calls().constLast().messages.at(1).content,
             QStringLiteral("解释术语 Runnable，并给出一个使用场景。"));
    // No parent was given, so the chain owns the reply; it lives until the chain is destroyed or
    // someone deletes it earlier.
    QCOMPARE(reply->parent(), &chain);

    // Fields are read at each call.
    chain.setSystemPrompt(QString());
    chain.setPromptTemplate(PromptTemplate(QStringLiteral("{term}!")));
    chain.invoke({{QStringLiteral("term"), QStringLiteral("again")}});
    QCOMPARE(model.callCount(), 2);
    // The emptied system prompt removes its message entirely, leaving the user message at index 0.
    QCOMPARE(model.calls().constLast().messages.size(), 1);
    QCOMPARE(model.calls().constLast().messages.at(0).content, QStringLiteral("again!"));
}

void RunnableChainTest::systemPromptIsSentOnlyWhenNotEmpty_data()
{
    QTest::addColumn<QString>("systemPrompt");
    QTest::addColumn<QString>("templateText");
    QTest::addColumn<int>("messages");

    QTest::newRow("empty system prompt") << QString() << QStringLiteral("hi") << 1;
    // The test is for an empty string, not for visible text: two spaces still produce a system
    // message.
    QTest::newRow("blank system prompt is sent")
        << QStringLiteral("  ") << QStringLiteral("hi") << 2;
    // The user message is sent even with nothing in it, so a request has at least one message.
    QTest::newRow("empty template still sends user message") << QString() << QString() << 1;
}

void RunnableChainTest::systemPromptIsSentOnlyWhenNotEmpty()
{
    QFETCH(QString, systemPrompt);
    QFETCH(QString, templateText);
    QFETCH(int, messages);

    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::text(QStringLiteral("ok")));
    RunnableChain chain;
    chain.setModel(&model);
    chain.setSystemPrompt(systemPrompt);
    chain.setPromptTemplate(PromptTemplate(templateText));
    chain.invoke({});

    QCOMPARE(model.calls().constLast().messages.size(), messages);
    // The user message comes last with or without a system prompt, so this index works for each
    // row.
    QCOMPARE(model.calls().constLast().messages.constLast().role, QStringLiteral("user"));
    QCOMPARE(model.calls().constLast().messages.constLast().content, templateText);
    // With two messages the first one carries the system prompt untrimmed, the two spaces
    // included.
    if (messages == 2)
        QCOMPARE(model.calls().constLast().messages.constFirst().content, systemPrompt);
}

void RunnableChainTest::returnsTheModelsReplyOwnedByTheCaller()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::text(QStringLiteral("ok")));
    QObject owner;
    // Created on the heap because the test has to delete it while the reply is still pending.
    auto* chain = new RunnableChain;
    chain->setModel(&model);
    ChatReply* reply = chain->invoke({}, &owner);
    // The chain hands on the model's own reply, not a wrapper around it, and the given parent
    // takes the place of the chain as owner.
    QCOMPARE(reply, model.lastReply());
    QCOMPARE(reply->parent(), &owner);

    // The reply outlives the chain when the caller owns it.
    ReplyWatcher watcher(reply);
    // The reply belongs to owner, so deleting the chain doesn't delete it as a child. It must also
    // finish without calling back into the chain.
    delete chain;
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.finishedText(), QStringLiteral("ok"));
}

void RunnableChainTest::noModelFailsAsynchronously_data()
{
    QTest::addColumn<bool>("destroyedModel");
    QTest::addColumn<bool>("withParent");

    QTest::newRow("never set") << false << false;
    QTest::newRow("never set, caller's parent") << false << true;
    QTest::newRow("destroyed after setModel") << true << false;
}

void RunnableChainTest::noModelFailsAsynchronously()
{
    QFETCH(bool, destroyedModel);
    QFETCH(bool, withParent);

    RunnableChain chain;
    // The chain isn't told about the deletion, so it has to notice by itself that the model is
    // gone. Keeping the plain address would leave a dangling pointer for invoke to use.
    if (destroyedModel) {
        auto* model = new ScriptedChatModel;
        chain.setModel(model);
        delete model;
    }
    QObject owner;
    ChatReply* reply = chain.invoke({}, withParent ? &owner : nullptr);
    // Even without a model the caller gets a real reply, so one code path handles both success and
    // failure.
    QVERIFY(reply);
    QCOMPARE(reply->parent(), withParent ? &owner : static_cast<QObject*>(&chain));

    // The failure must not be reported before invoke returns: signals sent earlier would be lost,
    // because the watcher connects afterwards.
    QVERIFY(!reply->isFinished());
    ReplyWatcher watcher(reply);
    QVERIFY(watcher.waitForEnded());
    // The whole list is compared, so failed has to come first, ended has to follow, and no further
    // recorded signal may appear.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
    QCOMPARE(watcher.failure(), QStringLiteral("RunnableChain has no model."));
    QCOMPARE(watcher.outcome(), ReplyWatcher::Outcome::Failed);
    QCOMPARE(watcher.errorString(), watcher.failure());
}

void RunnableChainTest::parallelRunsBranchesInNameOrder()
{
    QStringList calls;
    RunnableParallel parallel;
    for (const QString& name :
         {QStringLiteral("teacher"), QStringLiteral("architect"), QStringLiteral("engineer")}) {
        // The name is captured by value because the loop variable is gone when the branch runs;
        // calls is captured by reference and outlives invoke.
        parallel.addBranch(
            name, [&calls, name](const QMap<QString, QString>& variables) -> QString {
                calls.append(name);
                return name + QLatin1Char(':') + variables.value(QStringLiteral("topic"));
            });
    }

    // Runs the branches before it returns, so calls is complete on the next line. Each branch
    // receives the same variables.
    const QMap<QString, QString> results =
        parallel.invoke({{QStringLiteral("topic"), QStringLiteral("Qt")}});
    const QStringList order{QStringLiteral("architect"), QStringLiteral("engineer"),
                            QStringLiteral("teacher")};
    QCOMPARE(calls, order);
    // A QMap lists its keys sorted in any case, so this line says nothing about the order of
    // execution; the comparison of calls does that.
    QCOMPARE(results.keys(), order);
    QCOMPARE(results.value(QStringLiteral("teacher")), QStringLiteral("teacher:Qt"));
}

void RunnableChainTest::parallelReplacesSameNameAndRefusesEmptyFunction()
{
    RunnableParallel parallel;
    parallel.addBranch(QStringLiteral("a"),
                       [](const QMap<QString, QString>&) { return QStringLiteral("first"); });
    // The same name replaces the earlier branch instead of adding a second one. This one returns
    // an empty string so that the result differs from "first".
    parallel.addBranch(QStringLiteral("a"),
                       [](const QMap<QString, QString>&) { return QString(); });
    // An empty function is ignored in both roles: it doesn't remove the existing a, and the next
    // line doesn't create b.
    parallel.addBranch(QStringLiteral("a"), BranchFunction());
    parallel.addBranch(QStringLiteral("b"), BranchFunction());

    const QMap<QString, QString> results = parallel.invoke({});
    QCOMPARE(results.keys(), QStringList{QStringLiteral("a")});
    QVERIFY(results.contains(QStringLiteral("a")));
    // value() also returns an empty string for a missing key, so the checks above are what prove
    // that the branch ran and its empty result was kept.
    QCOMPARE(results.value(QStringLiteral("a")), QString());
}

void RunnableChainTest::parallelWithoutBranchesReturnsEmptyMap()
{
    // Having no branches is no error: the variables go unused and the map comes back empty.
    QVERIFY(RunnableParallel().invoke({{QStringLiteral("x"), QStringLiteral("y")}}).isEmpty());
}

// No GUI is needed, but the application object is, since the pending replies above are waited for
// with its event loop.
QTEST_GUILESS_MAIN(RunnableChainTest)
#include "tst_runnablechain.moc"
