/*
 * Answers secret calls from a hash in memory and words the failures that stores report. Each call
 * does its work on the hash at once, but the job it returns ends only on a later event-loop pass,
 * which leaves the caller time to connect. A failure set through setFailure() is checked before
 * the hash is touched, so a call made to fail changes nothing.
 */
#include "SecretStore.h"

namespace HalvernQtLib::QtAgent {

namespace {

// The in-memory store's job: ended on the next pass, so the caller connects first.
class InMemorySecretJob : public SecretJob
{
public:
    InMemorySecretJob(const QString& key, SecretJob::Error failure, QObject* parent)
        : SecretJob(key, parent)
    {
        // With a failure given, the job's ending is already scheduled here, so the store must not
        // schedule another one.
        if (failure != Error::NoError)
            failLater(failure, secretErrorText(failure, key));
    }

    void finishWith(const QString& secret) { finishLater(secret); }
    void failWith(Error kind) { failLater(kind, secretErrorText(kind, key())); }
};

} // namespace

SecretStore::SecretStore(QObject* parent)
    : QObject(parent)
{}

SecretStore::~SecretStore() = default;

InMemorySecretStore::InMemorySecretStore(QObject* parent)
    : SecretStore(parent)
{}

InMemorySecretStore::~InMemorySecretStore() = default;

SecretJob* InMemorySecretStore::readSecret(const QString& key)
{
    // No parent is given because the caller owns the job; it outlives the store if need be.
    auto* job = new InMemorySecretJob(key, m_failure, nullptr);
    if (m_failure != SecretJob::Error::NoError)
        return job;
    // Read now, so a write that follows does not change what this read returns.
    const auto found = m_secrets.constFind(key);
    if (found == m_secrets.constEnd())
        job->failWith(SecretJob::Error::NotFound);
    else
        job->finishWith(found.value());
    return job;
}

SecretJob* InMemorySecretStore::writeSecret(const QString& key, const QString& secret)
{
    auto* job = new InMemorySecretJob(key, m_failure, nullptr);
    if (m_failure != SecretJob::Error::NoError)
        return job;
    // An existing entry is replaced, so a key holds one secret at most and writing twice is no
    // error.
    m_secrets.insert(key, secret);
    job->finishWith(QString());
    return job;
}

SecretJob* InMemorySecretStore::removeSecret(const QString& key)
{
    auto* job = new InMemorySecretJob(key, m_failure, nullptr);
    if (m_failure != SecretJob::Error::NoError)
        return job;
    // remove() returns how many entries went: 1 for a kept key, 0 for an unknown one, which
    // becomes NotFound.
    if (m_secrets.remove(key) == 0)
        job->failWith(SecretJob::Error::NotFound);
    else
        job->finishWith(QString());
    return job;
}

void InMemorySecretStore::setFailure(SecretJob::Error error)
{
    // Jobs already handed out keep their outcome, since each call copies the failure when it makes
    // its job.
    m_failure = error;
}

SecretJob::Error InMemorySecretStore::failure() const
{
    return m_failure;
}

QStringList InMemorySecretStore::keys() const
{
    return m_secrets.keys();
}

QString secretErrorText(SecretJob::Error kind, const QString& key, const QString& detail)
{
    switch (kind) {
    case SecretJob::Error::NoError:
        return QString();
    case SecretJob::Error::NotFound:
        return QStringLiteral("No secret is kept for \"%1\".").arg(key);
    case SecretJob::Error::NoService:
        return QStringLiteral("No keychain service answers on this system.");
    case SecretJob::Error::Locked:
        return QStringLiteral("The keychain is locked; the secret for \"%1\" is out of reach.")
            .arg(key);
    case SecretJob::Error::Denied:
        return QStringLiteral("The keychain refused access to the secret for \"%1\".").arg(key);
    case SecretJob::Error::Failed:
        break;
    }
    // Only Failed gets this far; the kinds above return without using detail.
    if (detail.isEmpty())
        return QStringLiteral("The keychain failed on the secret for \"%1\".").arg(key);
    // Both values go in with one arg() call, so a key such as "a%2" is kept literally instead of
    // having detail put into it.
    return QStringLiteral("The keychain failed on the secret for \"%1\": %2").arg(key, detail);
}

} // namespace HalvernQtLib::QtAgent
