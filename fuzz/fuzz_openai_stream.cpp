// libFuzzer target: arbitrary bytes as a streamed chat answer, fed to the model's transfer in
// slices through a network reply of our own, and as a body for the error report's extract.
// Besides the sanitizers it checks what a user relies on: at most one terminal signal, a
// finished text equal to the deltas joined, and no API key in a failure text.
//
// The first input byte picks the slice size (low bits) and whether the answer carries an HTTP
// error status (high bit); the rest is the body.

#include "../library/OpenAICompatibleModel.cpp"

#include <QCoreApplication>
#include <QNetworkReply>

#include <cstdint>
#include <cstdlib>

using namespace HalvernQtLib::QtAgent;

namespace {

const QString ApiKey = QStringLiteral("sk-fuzz-0123456789");

// A reply that is fed by hand and behaves like Qt's for everything the transfer looks at.
class FedReply : public QNetworkReply
{
public:
    explicit FedReply(int status)
    {
        open(QIODevice::ReadOnly);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute,
                     status == 200 ? QByteArrayLiteral("OK") : QByteArrayLiteral("Bad Gateway"));
        if (status >= 400)
            setError(QNetworkReply::UnknownServerError, QStringLiteral("Bad Gateway"));
    }

    void abort() override
    {
        if (isFinished())
            return;
        setError(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        close();
        end();
    }

    void push(const QByteArray& bytes)
    {
        m_data.append(bytes);
        emit readyRead();
    }

    void end()
    {
        setFinished(true);
        emit finished();
    }

    qint64 bytesAvailable() const override
    {
        return m_data.size() - m_read + QIODevice::bytesAvailable();
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 size = qMin<qint64>(maxSize, m_data.size() - m_read);
        if (size > 0)
            std::memcpy(data, m_data.constData() + m_read, size_t(size));
        m_read += size;
        return size;
    }

private:
    QByteArray m_data;
    qint64 m_read = 0;
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_openai_stream";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    (void)application;
    if (size == 0)
        return 0;

    const QByteArray body(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    (void)bodyExtract(body);

    const int slice = (data[0] & 0x3f) + 1;
    const int status = data[0] & 0x80 ? 502 : 200;

    auto* reply = new ChatReply;
    QString joined;
    int terminals = 0;
    QObject::connect(reply, &ChatReply::deltaReceived, reply,
                     [&](const QString& delta) { joined += delta; });
    QObject::connect(reply, &ChatReply::finished, reply, [&](const QString& text) {
        ++terminals;
        check(text == joined);
    });
    QObject::connect(reply, &ChatReply::failed, reply, [&](const QString& error) {
        ++terminals;
        check(!error.contains(ApiKey));
    });

    auto* network = new FedReply(status);
    new Transfer(reply, network, QUrl(QStringLiteral("http://127.0.0.1/v1/chat/completions")), true,
                 0, ApiKey);
    QPointer<FedReply> alive(network);
    for (int offset = 0; offset < body.size() && alive && !alive->isFinished(); offset += slice)
        alive->push(body.mid(offset, slice));
    if (alive && !alive->isFinished())
        alive->end();
    check(terminals <= 1);

    delete reply;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
