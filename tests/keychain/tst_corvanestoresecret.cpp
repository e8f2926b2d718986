// corvane-demo --store-secret NAME against a real secret service (see
// with-secret-service.sh): the line on stdin lands in the keychain under the demo's service,
// and never on the program's output.

#include <QtAgent/KeychainSecretStore.h>

#include "JobWatcher.h"

#include <QProcess>
#include <QUuid>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

class tst_CorvaneStoreSecret : public QObject
{
    Q_OBJECT

private slots:
    void lineOnStdinLandsInTheDemosKeychain();
};

void tst_CorvaneStoreSecret::lineOnStdinLandsInTheDemosKeychain()
{
#ifndef CORVANE_DEMO_BINARY
    QSKIP("The demo is not built.");
#else
    // The service name has to match the one the demo writes under, or the read at the end would
    // look among another service's entries.
    KeychainSecretStore store(QStringLiteral("corvane-demo"));
    // A fresh UUID keeps an entry left by an earlier run from passing for the one the demo writes.
    const QString name =
        QStringLiteral("tracker ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        // Whether a service answers here at all.
        std::unique_ptr<SecretJob> probe(store.readSecret(name));
        // Nothing is stored under this name yet, so a probe that fails for a reason other than
        // NoService still lets the test go on.
        QtAgentTestSupport::JobWatcher watcher(probe.get());
        QVERIFY(watcher.waitForEnded(30000));
        if (probe->error() == SecretJob::Error::NoService) {
            if (qEnvironmentVariableIsSet("QTAGENT_SECRET_SERVICE_STARTED"))
                QFAIL("The secret service was started but does not answer.");
            QSKIP("No secret service could be started here (see with-secret-service.sh).");
        }
    }
    QProcess demo;
    demo.start(QStringLiteral(CORVANE_DEMO_BINARY), {QStringLiteral("--store-secret"), name});
    QVERIFY(demo.waitForStarted());
    demo.write("Bearer tk-from-stdin\n");
    // Closing the channel gives the demo end of input right after its one line.
    demo.closeWriteChannel();
    QVERIFY(demo.waitForFinished(60000));
    // Both streams are joined so that the secret is noticed on either one.
    const QByteArray output = demo.readAllStandardOutput() + demo.readAllStandardError();
    QCOMPARE(demo.exitCode(), 0);
    QVERIFY(!output.contains("tk-from-stdin"));

    std::unique_ptr<SecretJob> read(store.readSecret(name));
    QtAgentTestSupport::JobWatcher watcher(read.get());
    QVERIFY(watcher.waitForEnded(30000));
    // The newline that ended the input line is not part of the kept secret, while the space after
    // "Bearer" is.
    QCOMPARE(read->secret(), QStringLiteral("Bearer tk-from-stdin"));
    std::unique_ptr<SecretJob> remove(store.removeSecret(name));
    QtAgentTestSupport::JobWatcher removed(remove.get());
    QVERIFY(removed.waitForEnded(30000));
#endif
}

QTEST_GUILESS_MAIN(tst_CorvaneStoreSecret)
#include "tst_corvanestoresecret.moc"
