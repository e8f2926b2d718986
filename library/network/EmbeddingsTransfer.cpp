/*
 * Posts one request and gathers its answer in memory, then hands the callback a single Result. The
 * base class drives the attempts through the overridden hooks: attemptStarted() connects read(),
 * and attemptFinished() judges the outcome. Success and failure both leave through end(), while
 * abort() ends without a callback.
 */
#include "EmbeddingsTransfer_p.h"

#include "ChatTransferProtocol_p.h"

#include <QNetworkReply>

namespace HalvernQtLib::QtAgent {

EmbeddingsTransfer::EmbeddingsTransfer(const Setup& setup, std::function<void(const Result&)> done,
                                       QObject* parent)
    : PostTransfer(setup, ChatTransferProtocol::openAI(), parent)
    , m_callback(std::move(done))
{
    // By now m_callback is set and virtual calls reach this class's overrides.
    send();
}

EmbeddingsTransfer::~EmbeddingsTransfer() = default;

void EmbeddingsTransfer::abort()
{
    m_done = true;
    stopTimers();
    releaseNetwork(true);
}

void EmbeddingsTransfer::attemptStarted(QNetworkReply* network)
{
    // Left set from an earlier attempt, the flag would make read() ignore this one's bytes.
    m_tooLarge = false;
    connect(network, &QNetworkReply::readyRead, this, &EmbeddingsTransfer::read);
}

void EmbeddingsTransfer::cannotSend()
{
    fail(QStringLiteral("Network access manager was destroyed."));
}

// Only a manager destroyed under the request gets here: releaseNetwork() disconnects first.
void EmbeddingsTransfer::networkDestroyed()
{
    fail(QStringLiteral("Network access manager was destroyed."));
}

void EmbeddingsTransfer::read()
{
    QNetworkReply* const network = this->network();
    if (!network || m_tooLarge)
        return;
    const QByteArray bytes = network->readAll();
    m_received += bytes.size();
    // An error page is kept only as far as a report shows it.
    if (!isSuccess(status())) {
        keepHead(bytes);
        return;
    }
    // Checked before appending: with 268,435,000 bytes held, a piece of 456 still fits and one of
    // 457 aborts.
    if (m_body.size() + bytes.size() > MaxBodyBytes) {
        // Set before abort(), which can emit finished() before it returns; attemptFinished() then
        // reports the size.
        m_tooLarge = true;
        network->abort();
        return;
    }
    m_body.append(bytes);
}

void EmbeddingsTransfer::attemptFinished()
{
    if (m_done || !network())
        return;
    // Takes what arrived since the last readyRead, which may itself cross the limit.
    read();
    if (m_tooLarge) {
        // The abort was ours; its error says nothing of the service.
        OpenAIProtocol::Failure failure = this->failure(
            m_body,
            {QStringLiteral("The answer is larger than %1 MB.").arg(MaxBodyBytes / (1024 * 1024))});
        failure.networkError = 0;
        failure.networkErrorText.clear();
        fail(protocol().failureReport(failure, apiKey()));
        return;
    }
    const int status = this->status();
    if (tryAgain(status))
        return;
    QString report = failureOf(status);
    if (report.isEmpty() && !isSuccess(status))
        report = this->report(m_body);
    if (!report.isEmpty()) {
        fail(report);
        return;
    }
    end({true, m_body, QString(), request().url()});
}

void EmbeddingsTransfer::fail(const QString& report)
{
    end({false, {}, report, request().url()});
}

void EmbeddingsTransfer::end(const Result& result)
{
    if (m_done)
        return;
    // Set before the release and the callback, so an ending reached from either returns above.
    m_done = true;
    stopTimers();
    releaseNetwork(false);
    // The callback may delete this transfer.
    const auto callback = std::move(m_callback);
    if (callback)
        callback(result);
}

} // namespace HalvernQtLib::QtAgent
