#pragma once

#include <QtAgent/SecretJob.h>

#include <QHash>
#include <QObject>
#include <QString>

namespace HalvernQtLib::QtAgent {

/// \brief Keeps secrets (API keys, tokens) under keys, out of configuration files.
///
/// Every call returns a SecretJob at once and answers through it, never blocking and never
/// running a nested event loop; the caller owns the job. A store never shows a secret in an
/// error text. InMemorySecretStore keeps them for as long as it lives; KeychainSecretStore
/// (the QtAgent::Keychain component) keeps them in the system keychain.
///
/// \code
/// SecretJob* job = store->readSecret(QStringLiteral("work"));
/// connect(job, &SecretJob::ended, job, &QObject::deleteLater);
/// connect(job, &SecretJob::finished, this, [job, model] {
///     ModelConfig config = model->config();
///     config.apiKey = job->secret();
///     model->setConfig(config);
/// });
/// \endcode
class QTAGENT_CORE_EXPORT SecretStore : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SecretStore)

public:
    ~SecretStore() override;

    /// Reads the secret kept under key; fails with SecretJob::Error::NotFound when there is
    /// none.
    virtual SecretJob* readSecret(const QString& key) = 0;
    /// Keeps secret under key, replacing what was there.
    virtual SecretJob* writeSecret(const QString& key, const QString& secret) = 0;
    /// Forgets the secret under key; removing a key that holds nothing fails with NotFound.
    virtual SecretJob* removeSecret(const QString& key) = 0;

protected:
    /// A store; only subclasses make one.
    explicit SecretStore(QObject* parent = nullptr);
};

/// \brief A SecretStore that keeps secrets in memory, for as long as it lives: for tests, and
/// for machines with no keychain service, where a key is kept for the session only.
class QTAGENT_CORE_EXPORT InMemorySecretStore : public SecretStore
{
    Q_OBJECT
    Q_DISABLE_COPY(InMemorySecretStore)

public:
    /// An empty store.
    explicit InMemorySecretStore(QObject* parent = nullptr);
    ~InMemorySecretStore() override;

    SecretJob* readSecret(const QString& key) override;
    SecretJob* writeSecret(const QString& key, const QString& secret) override;
    SecretJob* removeSecret(const QString& key) override;

    /// Makes every later call fail with error and its usual text, as a keychain would that is
    /// missing, locked or refusing; NoError (the default) lets calls succeed again. For tests
    /// of the code that handles those failures.
    void setFailure(SecretJob::Error error);
    /// The failure set by setFailure().
    SecretJob::Error failure() const;

    /// The keys that hold a secret, in no particular order.
    QStringList keys() const;

private:
    QHash<QString, QString> m_secrets;
    SecretJob::Error m_failure = SecretJob::Error::NoError;
};

/// The English text a store gives for a failure of kind on key; detail (the service's own
/// words, if any) is appended to the texts of Failed. Stores use it so their texts agree.
QTAGENT_CORE_EXPORT QString secretErrorText(SecretJob::Error kind, const QString& key,
                                            const QString& detail = QString());

} // namespace HalvernQtLib::QtAgent
