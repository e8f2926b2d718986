// The keychain store against a real secret service: tests/keychain/with-secret-service.sh
// gives the test a session bus and an unlocked GNOME Keyring of its own. Where none could be
// started the test skips with the reason; where one was, a missing service is a failure.

#include <QtAgent/KeychainSecretStore.h>

#include "JobWatcher.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUuid>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// The secret service may need a while to open its collection on a loaded machine.
constexpr int KeychainWaitMs = 30000;

std::unique_ptr<SecretJob> run(SecretJob* raw)
{
    std::unique_ptr<SecretJob> job(raw);
    JobWatcher watcher(job.get());
    if (!watcher.waitForEnded(KeychainWaitMs))
        return nullptr;
    return job;
}

// Keys of their own per run, so a keyring left from an earlier run cannot answer for this one.
QString freshKey(const QString& name)
{
    return name + QLatin1Char(' ') + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Run in a child process (QTAGENT_KEYCHAIN_PROBE=read or write): one call on the key "probe",
// its error kind and text on stdout.
int probe(const QByteArray& call)
{
    KeychainSecretStore store(QStringLiteral("qtagent-test"));
    auto job = run(call == "write" ? store.writeSecret(QStringLiteral("probe"), QStringLiteral("p"))
                                   : store.readSecret(QStringLiteral("probe")));
    if (!job)
        return 2;
    std::printf("%d\n%s\n", int(job->error()), qPrintable(job->errorString()));
    return 0;
}

} // namespace

class tst_KeychainSecretStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writtenSecretReadsBackAndRemoveForgetsIt();
    void writeReplacesTheSecretOfTheKey();
    void missingKeyFailsAsNotFound();
    void servicesKeepTheirEntriesApart();
    void deletingAJobEarlyDropsItsAnswer();
    // Last of those that need the keyring: it stays locked, no prompt can open it here.
    void lockedKeychainFailsAWriteAsLocked();
    void noSessionBusFailsAsNoService_data();
    void noSessionBusFailsAsNoService();

private:
    KeychainSecretStore m_store{QStringLiteral("qtagent-test")};
};

void tst_KeychainSecretStore::initTestCase()
{
    // One write tells whether a service answers at all.
    auto probe = run(m_store.writeSecret(freshKey(QStringLiteral("probe")), QStringLiteral("p")));
    QVERIFY(probe);
    if (probe->error() == SecretJob::Error::NoService) {
        if (qEnvironmentVariableIsSet("QTAGENT_SECRET_SERVICE_STARTED"))
            QFAIL(
                qPrintable(QStringLiteral("The secret service was started but does not answer: ") +
                           probe->errorString()));
        QSKIP("No secret service could be started here (needs dbus-run-session and "
              "gnome-keyring-daemon, see tests/keychain/with-secret-service.sh).");
    }
    QVERIFY2(!probe->hasFailed(), qPrintable(probe->errorString()));
}

void tst_KeychainSecretStore::writtenSecretReadsBackAndRemoveForgetsIt()
{
    const QString key = freshKey(QStringLiteral("工作 profile"));
    const QString secret = QStringLiteral("sk-密钥 \"quoted\" 1");
    auto write = run(m_store.writeSecret(key, secret));
    QVERIFY(write);
    QVERIFY2(!write->hasFailed(), qPrintable(write->errorString()));

    auto read = run(m_store.readSecret(key));
    QVERIFY(read);
    QVERIFY2(!read->hasFailed(), qPrintable(read->errorString()));
    QCOMPARE(read->secret(), secret);
    QCOMPARE(read->key(), key);

    auto remove = run(m_store.removeSecret(key));
    QVERIFY(remove);
    QVERIFY2(!remove->hasFailed(), qPrintable(remove->errorString()));
    auto again = run(m_store.readSecret(key));
    QVERIFY(again);
    QCOMPARE(again->error(), SecretJob::Error::NotFound);
    QVERIFY(again->secret().isEmpty());
}

void tst_KeychainSecretStore::writeReplacesTheSecretOfTheKey()
{
    const QString key = freshKey(QStringLiteral("replace"));
    QVERIFY(run(m_store.writeSecret(key, QStringLiteral("first"))));
    auto second = run(m_store.writeSecret(key, QStringLiteral("second")));
    QVERIFY(second && !second->hasFailed());
    auto read = run(m_store.readSecret(key));
    QVERIFY(read);
    QCOMPARE(read->secret(), QStringLiteral("second"));
    QVERIFY(run(m_store.removeSecret(key)));
}

void tst_KeychainSecretStore::missingKeyFailsAsNotFound()
{
    const QString key = freshKey(QStringLiteral("missing"));
    std::unique_ptr<SecretJob> job(m_store.readSecret(key));
    JobWatcher watcher(job.get());
    QVERIFY(watcher.waitForEnded(KeychainWaitMs));
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
    QCOMPARE(job->error(), SecretJob::Error::NotFound);
    QCOMPARE(job->errorString(), QStringLiteral("No secret is kept for \"%1\".").arg(key));
}

void tst_KeychainSecretStore::servicesKeepTheirEntriesApart()
{
    const QString key = freshKey(QStringLiteral("shared name"));
    KeychainSecretStore other(QStringLiteral("qtagent-test-other"));
    QCOMPARE(other.service(), QStringLiteral("qtagent-test-other"));
    QVERIFY(run(m_store.writeSecret(key, QStringLiteral("mine"))));
    QVERIFY(run(other.writeSecret(key, QStringLiteral("theirs"))));
    QCOMPARE(run(m_store.readSecret(key))->secret(), QStringLiteral("mine"));
    QCOMPARE(run(other.readSecret(key))->secret(), QStringLiteral("theirs"));
    QVERIFY(run(other.removeSecret(key)));
    QCOMPARE(run(other.readSecret(key))->error(), SecretJob::Error::NotFound);
    QCOMPARE(run(m_store.readSecret(key))->secret(), QStringLiteral("mine"));
    QVERIFY(run(m_store.removeSecret(key)));
}

void tst_KeychainSecretStore::deletingAJobEarlyDropsItsAnswer()
{
    const QString key = freshKey(QStringLiteral("dropped"));
    QVERIFY(run(m_store.writeSecret(key, QStringLiteral("x"))));
    {
        // Deleted before the service answered, and canceled: neither may crash nor emit.
        std::unique_ptr<SecretJob> deleted(m_store.readSecret(key));
        QSignalSpy finished(deleted.get(), &SecretJob::finished);
        std::unique_ptr<SecretJob> canceled(m_store.readSecret(key));
        JobWatcher watcher(canceled.get());
        canceled->cancel();
        deleted.reset();
        // A later read on the same store is answered as usual.
        auto read = run(m_store.readSecret(key));
        QVERIFY(read);
        QCOMPARE(read->secret(), QStringLiteral("x"));
        QCOMPARE(watcher.signalNames(),
                 (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    }
    QVERIFY(run(m_store.removeSecret(key)));
}

void tst_KeychainSecretStore::lockedKeychainFailsAWriteAsLocked()
{
    // Never the keyring of a developer's own session: only the private one the script started.
    if (!qEnvironmentVariableIsSet("QTAGENT_SECRET_SERVICE_STARTED"))
        QSKIP("Locks the keyring, so it runs only on the one with-secret-service.sh starts.");
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (dbusSend.isEmpty())
        QSKIP("dbus-send is not installed.");
    const QString key = freshKey(QStringLiteral("locked"));
    QVERIFY(run(m_store.writeSecret(key, QStringLiteral("before"))));
    const int locked = QProcess::execute(
        dbusSend, {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.secrets"),
                   QStringLiteral("/org/freedesktop/secrets"),
                   QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                   QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    QCOMPARE(locked, 0);
    // Unlocking needs a prompt, and there is no display for one.
    auto write = run(m_store.writeSecret(key, QStringLiteral("after")));
    QVERIFY(write);
    QCOMPARE(write->error(), SecretJob::Error::Locked);
    QCOMPARE(
        write->errorString(),
        QStringLiteral("The keychain is locked; the secret for \"%1\" is out of reach.").arg(key));
    QVERIFY(!write->errorString().contains(QStringLiteral("after")));
}

void tst_KeychainSecretStore::noSessionBusFailsAsNoService_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("address leads nowhere") << QStringLiteral("unix:path=/nonexistent/qtagent-bus");
    // As on CI: no address, and no display a bus could be started for.
    QTest::newRow("no address") << QString();
}

void tst_KeychainSecretStore::noSessionBusFailsAsNoService()
{
    QFETCH(QString, address);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (!address.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("QTAGENT_KEYCHAIN_PROBE"), QStringLiteral("read"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(KeychainWaitMs * 2));
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join(QLatin1Char('|'))));
    QCOMPARE(lines.at(0).toInt(), int(SecretJob::Error::NoService));
    QCOMPARE(lines.at(1), QStringLiteral("No keychain service answers on this system."));
}

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    if (qEnvironmentVariableIsSet("QTAGENT_KEYCHAIN_PROBE"))
        return probe(qgetenv("QTAGENT_KEYCHAIN_PROBE"));
    tst_KeychainSecretStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keychainsecretstore.moc"
