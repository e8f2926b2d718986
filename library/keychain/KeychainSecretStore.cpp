#include "KeychainSecretStore.h"

#include <QPointer>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <qt6keychain/keychain.h>
#else
#include <qt5keychain/keychain.h>
#endif

namespace HalvernQtLib::QtAgent {

namespace {

// QtKeychain reports a missing session bus or secret service in several ways, depending on the
// backend it picked; all of them mean that no keychain answers here.
bool meansNoService(const QString& text)
{
    static const char* const markers[] = {
        "Could not connect",                         // a bus address that leads nowhere
        "The given address is empty",                // DBUS_SESSION_BUS_ADDRESS set but empty
        "autolaunch D-Bus",                          // no address and no display to start a bus for
        "org.freedesktop.DBus.Error.ServiceUnknown", // nobody provides the secret service
        "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoServer",
        "org.freedesktop.DBus.Error.Spawn", // the bus could not start the service
        "org.freedesktop.DBus.Error.Disconnected",
    };
    for (const char* marker : markers) {
        if (text.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

SecretJob::Error kindOf(QKeychain::Error error, const QString& text)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretJob::Error::NoError;
    case QKeychain::EntryNotFound:
        return SecretJob::Error::NotFound;
    case QKeychain::AccessDeniedByUser:
        return SecretJob::Error::Denied;
    case QKeychain::AccessDenied:
        return text.contains(QLatin1String("locked"), Qt::CaseInsensitive)
                   ? SecretJob::Error::Locked
                   : SecretJob::Error::Denied;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return SecretJob::Error::NoService;
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError:
        break;
    }
    if (text.contains(QLatin1String("locked"), Qt::CaseInsensitive))
        return SecretJob::Error::Locked;
    return meansNoService(text) ? SecretJob::Error::NoService : SecretJob::Error::Failed;
}

// One QtKeychain job behind one SecretJob. QtKeychain's job is owned here and deleted with it,
// so a SecretJob deleted or canceled early takes its answer along.
class KeychainSecretJob : public SecretJob
{
public:
    KeychainSecretJob(const QString& key, QKeychain::Job* job)
        : SecretJob(key)
        , m_job(job)
    {
        m_job->setAutoDelete(false);
        m_job->setKey(key);
        // Never an unencrypted file in place of the keychain.
        m_job->setInsecureFallback(false);
        QObject::connect(m_job, &QKeychain::Job::finished, this, [this] { answer(); });
    }

    ~KeychainSecretJob() override
    {
        if (!m_job)
            return;
        // A started call may still be inside the backend, which holds on to its job: that job
        // is left to delete itself once the backend is done with it.
        if (m_running) {
            QObject::disconnect(m_job, nullptr, this, nullptr);
            m_job->setAutoDelete(true);
        } else {
            delete m_job.data();
        }
    }

    // Started on the next pass: some backends answer inside start(), before the caller could
    // connect to this job.
    void startLater()
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_job && !isFinished()) {
                    m_running = true;
                    m_job->start();
                }
            },
            Qt::QueuedConnection);
    }

protected:
    void doCancel() override
    {
        if (m_job)
            QObject::disconnect(m_job, nullptr, this, nullptr);
    }

private:
    void answer()
    {
        m_running = false;
        if (!m_job)
            return;
        const QKeychain::Error error = m_job->error();
        if (error == QKeychain::NoError) {
            auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(m_job.data());
            finishNow(read ? read->textData() : QString());
            return;
        }
        // The service's own words never hold the secret: it was not understood or not found.
        const QString detail = m_job->errorString();
        const Error kind = kindOf(error, detail);
        failNow(kind, secretErrorText(kind, key(), detail));
    }

    QPointer<QKeychain::Job> m_job;
    bool m_running = false;
};

} // namespace

KeychainSecretStore::KeychainSecretStore(const QString& service, QObject* parent)
    : SecretStore(parent)
    , m_service(service)
{}

KeychainSecretStore::~KeychainSecretStore() = default;

QString KeychainSecretStore::service() const
{
    return m_service;
}

SecretJob* KeychainSecretStore::readSecret(const QString& key)
{
    auto* job = new KeychainSecretJob(key, new QKeychain::ReadPasswordJob(m_service));
    job->startLater();
    return job;
}

SecretJob* KeychainSecretStore::writeSecret(const QString& key, const QString& secret)
{
    auto* write = new QKeychain::WritePasswordJob(m_service);
    write->setTextData(secret);
    auto* job = new KeychainSecretJob(key, write);
    job->startLater();
    return job;
}

SecretJob* KeychainSecretStore::removeSecret(const QString& key)
{
    auto* job = new KeychainSecretJob(key, new QKeychain::DeletePasswordJob(m_service));
    job->startLater();
    return job;
}

} // namespace HalvernQtLib::QtAgent
