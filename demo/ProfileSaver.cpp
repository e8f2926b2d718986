/*
 * Saves model profiles in two stages: the keys go one by one into a secret store, then the file is
 * written. Each finished job advances m_next and calls writeNextKey() again, so at most one job is
 * alive, held in m_job. A failed job ends the save before writeFile() is reached.
 */
#include "ProfileSaver.h"

#include "FallbackSecretStore.h"
#include "LocalProfiles.h"

#include <QDir>

using namespace HalvernQtLib::QtAgent;

ProfileSaver::ProfileSaver(FallbackSecretStore* secrets, QObject* parent)
    : QObject(parent)
    , m_secrets(secrets)
{}

ProfileSaver::~ProfileSaver()
{
    // Deleting the job also drops its connections, so no handler runs on a saver that is going
    // away.
    delete m_job;
}

void ProfileSaver::save(const QString& path, const QVector<ModelConfig>& profiles, int currentIndex)
{
    delete m_job;
    m_job = nullptr;
    m_path = path;
    m_profiles = profiles;
    m_currentIndex = currentIndex;
    m_next = 0;
    m_keyed.clear();
    m_saving = true;
    writeNextKey();
}

bool ProfileSaver::isSaving() const
{
    return m_saving;
}

void ProfileSaver::writeNextKey()
{
    // Profiles without a key need no job. With keys "", "k", "" the index goes to 1, one job runs,
    // and the index then moves to 3, which leads to writeFile().
    while (m_next < m_profiles.size() && m_profiles.at(m_next).apiKey.isEmpty())
        ++m_next;
    if (m_next >= m_profiles.size() || !m_secrets) {
        writeFile();
        return;
    }
    const ModelConfig& profile = m_profiles.at(m_next);
    m_job = m_secrets->writeSecret(profile.name, profile.apiKey);
    connect(m_job, &SecretJob::finished, this, [this] {
        m_keyed.append(m_profiles.at(m_next).name);
        ++m_next;
        // The job is still emitting this signal, so it may not be deleted directly. Clearing m_job
        // keeps a later save() from deleting it a second time.
        m_job->deleteLater();
        m_job = nullptr;
        writeNextKey();
    });
    connect(m_job, &SecretJob::failed, this, [this](const QString& error) {
        m_job->deleteLater();
        m_job = nullptr;
        // Cleared before the signal, so a slot may start a new save. Keys stored before the
        // failing one stay in the store.
        m_saving = false;
        emit failed(tr("无法把配置“%1”的 API Key 存入系统钥匙串，未保存：%2")
                        .arg(m_profiles.at(m_next).name, error));
    });
}

void ProfileSaver::writeFile()
{
    m_saving = false;
    const bool keychainMissing = m_secrets && m_secrets->keychainMissing();
    QString error;
    QStringList keptPlain;
    if (!saveLocalProfiles(m_path, m_profiles, m_currentIndex, m_keyed, &error, keychainMissing,
                           &keptPlain)) {
        emit failed(error);
        return;
    }
    const QString file = QDir::toNativeSeparators(m_path);
    // Tested first, because with no keys at all the sizes compared next would be equal, 0 and 0.
    // With three keys of which one was kept in the file, the third message applies.
    if (m_keyed.isEmpty())
        emit saved(tr("已保存到 %1。").arg(file));
    else if (keychainMissing && keptPlain.size() == m_keyed.size())
        emit saved(
            tr("已保存到 %1。未找到系统钥匙串服务，文件中原有的 API Key 保持不变。").arg(file));
    else if (keychainMissing && !keptPlain.isEmpty())
        emit saved(tr("已保存到 %1。未找到系统钥匙串服务：新输入的 API Key "
                      "只在本次会话中保留，没有写入文件；文件中原有的 API Key 保持不变。")
                       .arg(file));
    else if (keychainMissing)
        emit saved(
            tr("已保存到 %1。未找到系统钥匙串服务，API Key 只在本次会话中保留，没有写入文件。")
                .arg(file));
    else
        emit saved(tr("已保存到 %1，API Key 存入系统钥匙串。").arg(file));
}
