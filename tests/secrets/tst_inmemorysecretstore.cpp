// The in-memory secret store: the contract every SecretStore keeps, and the failures it can
// be told to give for the code that handles a missing or refusing keychain.

#include <QtAgent/SecretStore.h>

#include "JobWatcher.h"

#include <QtTest>

#include <functional>
#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

// Drives the store through its jobs: each call returns a SecretJob that ends later, not inside the
// call, so a slot waits for the end before it reads the result. Each slot that needs a store makes
// its own, so none sees another's secrets or failure setting.
class tst_InMemorySecretStore : public QObject
{
    Q_OBJECT

private slots:
    void writtenSecretReadsBackAndRemoveForgetsIt();
    void writeReplacesTheSecretOfTheKey();
    void missingKeyFailsAsNotFound_data();
    void missingKeyFailsAsNotFound();
    void jobsAnswerOnlyAfterTheCallerCouldConnect();
    void setFailureFailsEveryCallWithItsKind_data();
    void setFailureFailsEveryCallWithItsKind();
    void errorTextsNameTheKeyButNeverTheSecret();
};

namespace {

// Takes ownership of raw at once, so the job is deleted also when the wait fails and null is
// returned. The watcher is declared after the job and so is destroyed before it on that path. On
// success the caller gets the ended job and may read its secret and error.
std::unique_ptr<SecretJob> run(SecretJob* raw)
{
    std::unique_ptr<SecretJob> job(raw);
    JobWatcher watcher(job.get());
    if (!watcher.waitForEnded())
        return nullptr;
    return job;
}

} // namespace

void tst_InMemorySecretStore::writtenSecretReadsBackAndRemoveForgetsIt()
{
    InMemorySecretStore store;
    auto write =
        run(store.writeSecret(QStringLiteral("工作 profile"), QStringLiteral("sk-密钥 1")));
    // Null means that the job did not end; checked first because the next lines dereference it.
    QVERIFY(write);
    QVERIFY(!write->hasFailed());
    QCOMPARE(write->key(), QStringLiteral("工作 profile"));
    QCOMPARE(store.keys(), QStringList{QStringLiteral("工作 profile")});

    auto read = run(store.readSecret(QStringLiteral("工作 profile")));
    QVERIFY(read);
    QVERIFY(!read->hasFailed());
    QCOMPARE(read->secret(), QStringLiteral("sk-密钥 1"));
    QCOMPARE(read->error(), SecretJob::Error::NoError);

    auto remove = run(store.removeSecret(QStringLiteral("工作 profile")));
    QVERIFY(remove && !remove->hasFailed());
    // Reading a removed key must fail as NotFound, not succeed with an empty secret.
    auto again = run(store.readSecret(QStringLiteral("工作 profile")));
    QVERIFY(again);
    QCOMPARE(again->error(), SecretJob::Error::NotFound);
    QVERIFY(store.keys().isEmpty());
}

void tst_InMemorySecretStore::writeReplacesTheSecretOfTheKey()
{
    InMemorySecretStore store;
    // These three checks show only that the jobs ended; the reads below prove what was stored.
    QVERIFY(run(store.writeSecret(QStringLiteral("a"), QStringLiteral("first"))));
    QVERIFY(run(store.writeSecret(QStringLiteral("b"), QStringLiteral("other"))));
    // Key b was written in between, so the reads can tell replacing one key from replacing the
    // latest entry.
    QVERIFY(run(store.writeSecret(QStringLiteral("a"), QStringLiteral("second"))));
    QCOMPARE(run(store.readSecret(QStringLiteral("a")))->secret(), QStringLiteral("second"));
    QCOMPARE(run(store.readSecret(QStringLiteral("b")))->secret(), QStringLiteral("other"));
}

void tst_InMemorySecretStore::missingKeyFailsAsNotFound_data()
{
    QTest::addColumn<bool>("remove");
    QTest::newRow("read") << false;
    QTest::newRow("remove") << true;
}

void tst_InMemorySecretStore::missingKeyFailsAsNotFound()
{
    QFETCH(bool, remove);
    InMemorySecretStore store;
    // The store holds another key, so NotFound is about the key asked for and not about an empty
    // store.
    QVERIFY(run(store.writeSecret(QStringLiteral("kept"), QStringLiteral("x"))));
    // Does not go through run(), because the test needs the watcher itself for the signals and
    // their order.
    std::unique_ptr<SecretJob> job(remove ? store.removeSecret(QStringLiteral("missing"))
                                          : store.readSecret(QStringLiteral("missing")));
    JobWatcher watcher(job.get());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), JobWatcher::Outcome::Failed);
    // A failed job gives failed first and ended last, with no other signal recorded.
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
    QCOMPARE(job->error(), SecretJob::Error::NotFound);
    QCOMPARE(job->errorString(), QStringLiteral("No secret is kept for \"missing\"."));
    QVERIFY(job->secret().isEmpty());
}

void tst_InMemorySecretStore::jobsAnswerOnlyAfterTheCallerCouldConnect()
{
    InMemorySecretStore store;
    std::unique_ptr<SecretJob> job(store.writeSecret(QStringLiteral("k"), QStringLiteral("v")));
    // Not ended inside the call: a caller connecting now still hears the outcome.
    QVERIFY(!job->isFinished());
    // Connected only after writeSecret() returned; the wait below succeeds because the outcome
    // comes later.
    QSignalSpy finished(job.get(), &SecretJob::finished);
    QVERIFY(finished.wait(JobWaitMs));
    // A read started before a later write still answers what was there when it started.
    std::unique_ptr<SecretJob> read(store.readSecret(QStringLiteral("k")));
    // Started while the read is still pending, so the read yields "v" only if its answer was fixed
    // at its start.
    std::unique_ptr<SecretJob> write(store.writeSecret(QStringLiteral("k"), QStringLiteral("w")));
    JobWatcher watcher(read.get());
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(read->secret(), QStringLiteral("v"));
    // Canceled before its answer: nothing but canceled and ended.
    std::unique_ptr<SecretJob> canceled(store.readSecret(QStringLiteral("k")));
    JobWatcher cancelWatcher(canceled.get());
    // Called before control returns to the event loop, so the answer is still outstanding.
    canceled->cancel();
    settle();
    QCOMPARE(cancelWatcher.signalNames(),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    QVERIFY(canceled->secret().isEmpty());
}

void tst_InMemorySecretStore::setFailureFailsEveryCallWithItsKind_data()
{
    QTest::addColumn<SecretJob::Error>("kind");
    QTest::addColumn<QString>("text");
    // The one text without the key: with no service there is nothing to say about a single secret.
    QTest::newRow("no service") << SecretJob::Error::NoService
                                << QStringLiteral("No keychain service answers on this system.");
    QTest::newRow("locked") << SecretJob::Error::Locked
                            << QStringLiteral(
                                   "The keychain is locked; the secret for \"k\" is out of reach.");
    QTest::newRow("denied") << SecretJob::Error::Denied
                            << QStringLiteral(
                                   "The keychain refused access to the secret for \"k\".");
}

void tst_InMemorySecretStore::setFailureFailsEveryCallWithItsKind()
{
    QFETCH(SecretJob::Error, kind);
    QFETCH(QString, text);
    InMemorySecretStore store;
    // Stored while the store still works, so the last check has a value that a failing write or
    // remove could have changed.
    QVERIFY(run(store.writeSecret(QStringLiteral("k"), QStringLiteral("before"))));
    store.setFailure(kind);
    QCOMPARE(store.failure(), kind);
    // One setFailure() has to hold for all three kinds of call, since it is not set again between
    // them.
    const std::function<SecretJob*()> calls[] = {
        [&store] { return store.readSecret(QStringLiteral("k")); },
        [&store] { return store.writeSecret(QStringLiteral("k"), QStringLiteral("after")); },
        [&store] { return store.removeSecret(QStringLiteral("k")); },
    };
    for (const auto& call : calls) {
        auto job = run(call());
        QVERIFY(job);
        QVERIFY(job->hasFailed());
        QCOMPARE(job->error(), kind);
        QCOMPARE(job->errorString(), text);
    }
    // Nothing changed behind the failures.
    store.setFailure(SecretJob::Error::NoError);
    // NoError turns the failure off again. Reading "before" shows that neither the write of
    // "after" nor the remove took effect.
    QCOMPARE(run(store.readSecret(QStringLiteral("k")))->secret(), QStringLiteral("before"));
}

void tst_InMemorySecretStore::errorTextsNameTheKeyButNeverTheSecret()
{
    // The third argument is the service's own detail, appended after a colon.
    const QString text = secretErrorText(SecretJob::Error::Failed, QStringLiteral("work"),
                                         QStringLiteral("the service hung up"));
    QCOMPARE(text, QStringLiteral("The keychain failed on the secret for \"work\": the service "
                                  "hung up"));
    // Without an error the text is empty, even though a key is given.
    QVERIFY(secretErrorText(SecretJob::Error::NoError, QStringLiteral("work")).isEmpty());
}

QTEST_GUILESS_MAIN(tst_InMemorySecretStore)
#include "tst_inmemorysecretstore.moc"
