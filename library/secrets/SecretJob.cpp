/*
 * Holds the outcome of one secret call and announces it: each ending passes AgentJob a closure
 * that first records the secret or error kind and then emits the signal, so slots already see the
 * result.
 */
#include "SecretJob.h"

namespace HalvernQtLib::QtAgent {

SecretJob::SecretJob(const QString& key, QObject* parent)
    : AgentJob(parent)
    , m_key(key)
{}

SecretJob::~SecretJob() = default;

QString SecretJob::key() const
{
    return m_key;
}

QString SecretJob::secret() const
{
    return m_secret;
}

SecretJob::Error SecretJob::error() const
{
    return m_error;
}

void SecretJob::finishLater(const QString& secret)
{
    finishJobLater([this, secret] {
        m_secret = secret;
        emit finished();
    });
}

void SecretJob::failLater(Error kind, const QString& text)
{
    // The kind is set inside the closure, so error() stays NoError until the failure is delivered.
    failJobLater(text, [this, kind, text] {
        m_error = kind;
        emit failed(text);
    });
}

void SecretJob::finishNow(const QString& secret)
{
    finishJob([this, secret] {
        m_secret = secret;
        emit finished();
    });
}

void SecretJob::failNow(Error kind, const QString& text)
{
    failJob(text, [this, kind, text] {
        m_error = kind;
        emit failed(text);
    });
}

} // namespace HalvernQtLib::QtAgent
