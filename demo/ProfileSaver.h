#pragma once

#include <QtAgent/ChatTypes.h>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVector>

class FallbackSecretStore;

namespace HalvernQtLib::QtAgent {
class SecretJob;
} // namespace HalvernQtLib::QtAgent

// What "保存" does: each profile's key goes to the secret store (the keychain, or this session
// only when there is none), one after the other, and then the profiles go into the file with
// saveLocalProfiles(), with "apiKeyRef" in place of every key. A keychain that refuses a key
// stops the save before the file is touched, so no key is lost and none lands in the file.
// Without a keychain service a key the file already held as "apiKey" stays there as it was,
// so saving never loses it; a new key is kept for the session only.
class ProfileSaver : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ProfileSaver)

public:
    // secrets is not owned.
    explicit ProfileSaver(FallbackSecretStore* secrets, QObject* parent = nullptr);
    ~ProfileSaver() override;

    // Starts saving; a save still running is dropped first.
    void save(const QString& path, const QVector<HalvernQtLib::QtAgent::ModelConfig>& profiles,
              int currentIndex);
    bool isSaving() const;

signals:
    // The save ended; message says what happened, in the user's words.
    void saved(const QString& message);
    void failed(const QString& message);

private:
    void writeNextKey();
    void writeFile();

    QPointer<FallbackSecretStore> m_secrets;
    QString m_path;
    QVector<HalvernQtLib::QtAgent::ModelConfig> m_profiles;
    int m_currentIndex = 0;
    int m_next = 0;
    QStringList m_keyed;
    HalvernQtLib::QtAgent::SecretJob* m_job = nullptr;
    bool m_saving = false;
};
