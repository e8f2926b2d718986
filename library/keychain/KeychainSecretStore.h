#pragma once

#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/SecretStore.h>

#include <QString>

namespace HalvernQtLib::QtAgent {

/// \brief A SecretStore in the system keychain, through QtKeychain: the Secret Service
/// (GNOME Keyring, KWallet) on Linux, the Keychain on macOS, the Credential Store on Windows.
///
/// Each secret is an entry of the store's service, its account the key (such as a profile
/// name). A call that finds no keychain service fails with SecretJob::Error::NoService, so a
/// program can fall back to keeping the secret for its session only and say so; a locked or
/// refusing keychain fails with Locked or Denied, a missing entry with NotFound. The store
/// never falls back to an unencrypted file by itself. On the Secret Service, a locked keychain
/// that cannot show its unlock prompt fails a write with Locked, but QtKeychain reports a read
/// as NotFound there.
///
/// \code
/// auto* store = new KeychainSecretStore(QStringLiteral("corvane-demo"), this);
/// SecretJob* job = store->writeSecret(profile.name, profile.apiKey);
/// connect(job, &SecretJob::ended, job, &QObject::deleteLater);
/// connect(job, &SecretJob::failed, this, [job](const QString& error) {
///     if (job->error() == SecretJob::Error::NoService)
///         ; // keep the key for this session only
/// });
/// \endcode
class QTAGENT_KEYCHAIN_EXPORT KeychainSecretStore : public SecretStore
{
    Q_OBJECT
    Q_DISABLE_COPY(KeychainSecretStore)

public:
    /// A store whose entries belong to service (the name the keychain shows them under).
    explicit KeychainSecretStore(const QString& service, QObject* parent = nullptr);
    ~KeychainSecretStore() override;

    /// The service given at construction.
    QString service() const;

    SecretJob* readSecret(const QString& key) override;
    SecretJob* writeSecret(const QString& key, const QString& secret) override;
    SecretJob* removeSecret(const QString& key) override;

private:
    QString m_service;
};

} // namespace HalvernQtLib::QtAgent
