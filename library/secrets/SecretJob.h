#pragma once

#include <QtAgent/AgentJob.h>

#include <QString>

namespace HalvernQtLib::QtAgent {

/// \brief One call to a SecretStore: reading, writing or removing the secret of one key.
///
/// Handed out by SecretStore::readSecret(), writeSecret() and removeSecret(), which return at
/// once; the job then emits finished() or failed(), and ended() as every AgentJob does. A
/// failure is a value: error() says which kind, errorString() says it in words, and neither
/// ever holds the secret.
class QTAGENT_CORE_EXPORT SecretJob : public AgentJob
{
    Q_OBJECT
    Q_DISABLE_COPY(SecretJob)

public:
    /// What went wrong, so a caller can tell a missing service from a missing entry.
    enum class Error
    {
        /// Nothing went wrong (or the job has not ended yet).
        NoError,
        /// The store holds nothing under the key.
        NotFound,
        /// No keychain service answers on this system (no session bus, no secret service).
        NoService,
        /// The keychain is locked and could not be unlocked.
        Locked,
        /// The keychain or its user refused the access.
        Denied,
        /// Anything else; errorString() says what.
        Failed,
    };
    Q_ENUM(Error)

    ~SecretJob() override;

    /// The key this job reads, writes or removes.
    QString key() const;
    /// The secret read by a finished readSecret() job; empty for the other jobs.
    QString secret() const;
    /// The kind of failure of a failed job; NoError otherwise.
    Error error() const;

signals:
    /// The call succeeded; for a read, secret() holds what was read.
    void finished();
    /// The call failed with error (also in errorString()); error() says which kind.
    void failed(const QString& error);

protected:
    /// A running job for key; only stores make one.
    explicit SecretJob(const QString& key, QObject* parent = nullptr);

    /// Ends the job as finished with secret as its result, on the next event-loop pass.
    void finishLater(const QString& secret = QString());
    /// Ends the job as failed with kind and text, on the next event-loop pass.
    void failLater(Error kind, const QString& text);
    /// Ends the job as finished at once; for stores whose answer came asynchronously.
    void finishNow(const QString& secret = QString());
    /// Ends the job as failed at once; for stores whose answer came asynchronously.
    void failNow(Error kind, const QString& text);

private:
    QString m_key;
    QString m_secret;
    Error m_error = Error::NoError;
};

} // namespace HalvernQtLib::QtAgent
