#pragma once

#include <QtAgent/SecretStore.h>

#include <QPointer>

// The demo's secrets: the system keychain when one answers, else an in-memory store that keeps
// them for this session only. The first call the keychain answers with "no service" switches
// the store to the session for good, and keychainMissing() tells the editor to say so. A
// locked or refusing keychain is reported as it is, never worked around.
class FallbackSecretStore : public HalvernQtLib::QtAgent::SecretStore
{
    Q_OBJECT
    Q_DISABLE_COPY(FallbackSecretStore)

public:
    // keychain is not owned and may be null (a build without QtAgent::Keychain).
    explicit FallbackSecretStore(HalvernQtLib::QtAgent::SecretStore* keychain,
                                 QObject* parent = nullptr);
    ~FallbackSecretStore() override;

    HalvernQtLib::QtAgent::SecretJob* readSecret(const QString& key) override;
    HalvernQtLib::QtAgent::SecretJob* writeSecret(const QString& key,
                                                  const QString& secret) override;
    HalvernQtLib::QtAgent::SecretJob* removeSecret(const QString& key) override;

    // True once there is no keychain to use: none given, or it said there is no service.
    bool keychainMissing() const;
    // Where the secrets go without a keychain.
    HalvernQtLib::QtAgent::InMemorySecretStore* sessionStore() const;

private:
    using Call =
        std::function<HalvernQtLib::QtAgent::SecretJob*(HalvernQtLib::QtAgent::SecretStore*)>;
    HalvernQtLib::QtAgent::SecretJob* forward(const QString& key, const Call& call);

    QPointer<HalvernQtLib::QtAgent::SecretStore> m_keychain;
    HalvernQtLib::QtAgent::InMemorySecretStore* m_session = nullptr;
    bool m_keychainMissing = false;
};
