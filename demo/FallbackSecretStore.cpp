/*
 * Sends each secret operation to the keychain and repeats it on the in-memory store when the
 * keychain reports that it has no service. The three operations differ only in the function they
 * hand to forward(), which can run it against either store. The caller gets one ForwardedSecretJob
 * that stands for whichever store's job answers in the end. m_keychainMissing is shared by all
 * operations: once set, later ones go to the session store directly.
 */
#include "FallbackSecretStore.h"

using namespace HalvernQtLib::QtAgent;

namespace {

// Ends as the store's job it follows ends; owns it.
class ForwardedSecretJob : public SecretJob
{
public:
    explicit ForwardedSecretJob(const QString& key)
        : SecretJob(key)
    {}
    ~ForwardedSecretJob() override { delete m_inner; }

    // onNoService gets a second chance at the answer; without one a failure is passed on.
    void follow(SecretJob* inner, std::function<SecretJob*()> onNoService)
    {
        // On a second follow() this removes the keychain's job together with its connections, so
        // only the current inner job can end this one.
        delete m_inner;
        m_inner = inner;
        connect(inner, &SecretJob::finished, this, [this, inner] { finishNow(inner->secret()); });
        connect(inner, &SecretJob::failed, this,
                [this, inner, onNoService = std::move(onNoService)](const QString& error) {
                    // Only NoService leads to a retry; other errors are passed on unchanged. The
                    // retry follows with a null onNoService, so it cannot start another one.
                    if (inner->error() == Error::NoService && onNoService) {
                        // Replaced after this handler returns: the inner job is emitting.
                        QMetaObject::invokeMethod(
                            this,
                            [this, onNoService, error] {
                                if (SecretJob* next = onNoService())
                                    follow(next, nullptr);
                                else
                                    failNow(Error::NoService, error);
                            },
                            Qt::QueuedConnection);
                        return;
                    }
                    failNow(inner->error(), error);
                });
    }

protected:
    // Cuts the link without cancelling the inner job: its later signals no longer end this job,
    // but a write already under way may still take effect.
    void doCancel() override
    {
        if (m_inner)
            disconnect(m_inner, nullptr, this, nullptr);
    }

private:
    SecretJob* m_inner = nullptr;
};

} // namespace

FallbackSecretStore::FallbackSecretStore(SecretStore* keychain, QObject* parent)
    : SecretStore(parent)
    , m_keychain(keychain)
    , m_session(new InMemorySecretStore(this))
    , m_keychainMissing(!keychain)
{}

FallbackSecretStore::~FallbackSecretStore() = default;

SecretJob* FallbackSecretStore::readSecret(const QString& key)
{
    return forward(key, [key](SecretStore* store) { return store->readSecret(key); });
}

SecretJob* FallbackSecretStore::writeSecret(const QString& key, const QString& secret)
{
    return forward(key,
                   [key, secret](SecretStore* store) { return store->writeSecret(key, secret); });
}

SecretJob* FallbackSecretStore::removeSecret(const QString& key)
{
    return forward(key, [key](SecretStore* store) { return store->removeSecret(key); });
}

// The pointer is tested as well, because a keychain destroyed during the session counts as missing
// too.
bool FallbackSecretStore::keychainMissing() const
{
    return m_keychainMissing || !m_keychain;
}

InMemorySecretStore* FallbackSecretStore::sessionStore() const
{
    return m_session;
}

SecretJob* FallbackSecretStore::forward(const QString& key, const Call& call)
{
    auto* job = new ForwardedSecretJob(key);
    if (keychainMissing()) {
        job->follow(call(m_session), nullptr);
        return job;
    }
    // The job has no parent here and may outlive this store, so the retry checks a QPointer. If
    // the store is gone, it returns null and the keychain's error is reported.
    const QPointer<FallbackSecretStore> self(this);
    job->follow(call(m_keychain), [self, call]() -> SecretJob* {
        if (!self)
            return nullptr;
        self->m_keychainMissing = true;
        return call(self->m_session);
    });
    return job;
}
