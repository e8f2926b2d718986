#include "EmbeddingsTransfer_p.h"

#include "OpenAIProtocol_p.h"

#include <QDateTime>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int MaxRedirects = 5;
constexpr int FirstBackoffMs = 500;
constexpr int MaxBackoffMs = 8000;
constexpr int MaxRetryAfterMs = 60000;
constexpr int ReportBodyLimit = 64 * 1024;

int httpStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : -1;
}

bool isRetryableStatus(int status)
{
    return status == 408 || status == 409 || status == 429 || status == 500 || status == 502 ||
           status == 503 || status == 504;
}

bool isRetryableNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

// "retry-after-ms", or "Retry-After" in seconds or as an HTTP date; -1 when none is asked.
int retryAfterMs(const QNetworkReply* reply)
{
    bool ok = false;
    const double milliseconds = reply->rawHeader("retry-after-ms").trimmed().toDouble(&ok);
    if (ok && milliseconds >= 0)
        return int(qMin(milliseconds, double(INT_MAX)));
    const QByteArray retryAfter = reply->rawHeader("Retry-After").trimmed();
    if (retryAfter.isEmpty())
        return -1;
    const double seconds = retryAfter.toDouble(&ok);
    if (ok && seconds >= 0)
        return int(qMin(seconds * 1000.0, double(INT_MAX)));
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(retryAfter),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!date.isValid())
        return -1;
    date.setTimeSpec(Qt::UTC);
    return int(qBound<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(date), qint64(INT_MAX)));
}

} // namespace

EmbeddingsTransfer::EmbeddingsTransfer(const Setup& setup, std::function<void(const Result&)> done,
                                       QObject* parent)
    : QObject(parent)
    , m_manager(setup.manager)
    , m_request(setup.request)
    , m_payload(setup.payload)
    , m_apiKey(setup.apiKey)
    , m_timeoutMs(setup.timeoutMs)
    , m_maxRetries(qMax(0, setup.maxRetries))
    , m_done(std::move(done))
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        if (m_network)
            m_network->abort();
    });
    m_backoff.setSingleShot(true);
    connect(&m_backoff, &QTimer::timeout, this, [this] {
        ++m_attempt;
        send();
    });
    send();
}

EmbeddingsTransfer::~EmbeddingsTransfer()
{
    m_ended = true;
    releaseNetwork(true);
}

void EmbeddingsTransfer::abort()
{
    m_ended = true;
    m_idle.stop();
    m_backoff.stop();
    releaseNetwork(true);
}

int EmbeddingsTransfer::attempts() const
{
    return m_attempt;
}

void EmbeddingsTransfer::send()
{
    if (!m_manager) {
        end({false, {}, QStringLiteral("Network access manager was destroyed."), m_request.url()});
        return;
    }
    m_timedOut = false;
    m_tooLarge = false;
    m_received = 0;
    m_body.clear();
    QNetworkReply* network = m_manager->post(m_request, m_payload);
    m_network = network;
    const auto activity = [this] {
        if (m_timeoutMs > 0 && !m_ended)
            m_idle.start();
    };
    connect(network, &QNetworkReply::uploadProgress, this, activity);
    connect(network, &QNetworkReply::metaDataChanged, this, activity);
    connect(network, &QNetworkReply::readyRead, this, [this, activity] {
        activity();
        read();
    });
    connect(network, &QNetworkReply::finished, this, &EmbeddingsTransfer::finished);
    // Only a manager destroyed under the request gets here: releaseNetwork() disconnects first.
    connect(network, &QObject::destroyed, this, [this] {
        end({false, {}, QStringLiteral("Network access manager was destroyed."), m_request.url()});
    });
    if (m_timeoutMs > 0)
        m_idle.start(m_timeoutMs);
}

void EmbeddingsTransfer::read()
{
    if (!m_network || m_tooLarge)
        return;
    const QByteArray bytes = m_network->readAll();
    m_received += bytes.size();
    const int status = httpStatus(m_network);
    // An error page is kept only as far as a report shows it.
    if (status >= 200 && status < 300) {
        if (m_body.size() + bytes.size() > MaxBodyBytes) {
            m_tooLarge = true;
            m_network->abort();
            return;
        }
        m_body.append(bytes);
    } else {
        m_body.append(bytes.left(int(qMax<qint64>(0, ReportBodyLimit - m_body.size()))));
    }
}

void EmbeddingsTransfer::finished()
{
    if (m_ended || !m_network)
        return;
    m_idle.stop();
    read();
    const int status = httpStatus(m_network);
    if (m_tooLarge) {
        end({false,
             {},
             report({QStringLiteral("The answer is larger than %1 MB.")
                         .arg(MaxBodyBytes / (1024 * 1024))}),
             m_request.url()});
        return;
    }
    if ((status == 301 || status == 302 || status == 307 || status == 308) && followRedirect())
        return;
    if (retryLater(status))
        return;
    if (status >= 300 && status < 400) {
        const QUrl target =
            m_request.url().resolved(QUrl::fromEncoded(m_network->rawHeader("Location").trimmed()));
        end({false,
             {},
             report({QStringLiteral("Redirect not followed: %1")
                         .arg(target.toDisplayString(QUrl::RemoveUserInfo))}),
             m_request.url()});
        return;
    }
    if (m_network->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        end({false, {}, report(), m_request.url()});
        return;
    }
    end({true, m_body, QString(), m_request.url()});
}

bool EmbeddingsTransfer::followRedirect()
{
    const QUrl from = m_request.url();
    const QUrl target =
        from.resolved(QUrl::fromEncoded(m_network->rawHeader("Location").trimmed()));
    if (m_redirects >= MaxRedirects || !OpenAIProtocol::isSameHostRedirect(from, target))
        return false;
    ++m_redirects;
    m_request.setUrl(target);
    releaseNetwork(false);
    send();
    return true;
}

bool EmbeddingsTransfer::retryLater(int status)
{
    if (m_attempt > m_maxRetries || m_timedOut)
        return false;
    const bool retryable =
        isRetryableStatus(status) ||
        (status < 0 && m_received == 0 && isRetryableNetworkError(m_network->error()));
    if (!retryable)
        return false;
    int delay = retryAfterMs(m_network);
    if (delay > MaxRetryAfterMs)
        return false;
    if (delay < 0) {
        const int base = qMin(MaxBackoffMs, FirstBackoffMs << qMin(m_attempt - 1, 8));
        // Jitter keeps many clients that failed together from retrying together.
        delay = base - int(QRandomGenerator::global()->bounded(base / 4 + 1));
    }
    releaseNetwork(false);
    m_backoff.start(delay);
    return true;
}

QString EmbeddingsTransfer::report(QStringList details) const
{
    OpenAIProtocol::Failure failure;
    failure.url = m_request.url();
    failure.body = m_body;
    failure.attempts = m_attempt;
    if (m_network) {
        failure.status = httpStatus(m_network);
        failure.reason = QString::fromUtf8(
            m_network->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        if (m_network->error() != QNetworkReply::NoError && !m_tooLarge) {
            failure.networkError = int(m_network->error());
            failure.networkErrorText = m_network->errorString();
        }
    }
    if (m_timedOut)
        details.prepend(
            QStringLiteral("Timeout: no data for %1 ms.").arg(QString::number(m_timeoutMs)));
    failure.details = details;
    return OpenAIProtocol::failureReport(failure, m_apiKey);
}

void EmbeddingsTransfer::end(const Result& result)
{
    if (m_ended)
        return;
    m_ended = true;
    m_idle.stop();
    m_backoff.stop();
    releaseNetwork(false);
    // The callback may delete this transfer.
    const auto done = std::move(m_done);
    if (done)
        done(result);
}

void EmbeddingsTransfer::releaseNetwork(bool abort)
{
    if (!m_network)
        return;
    QNetworkReply* network = m_network;
    m_network = nullptr;
    disconnect(network, nullptr, this, nullptr);
    if (abort && network->isRunning())
        network->abort();
    network->deleteLater();
}

} // namespace HalvernQtLib::QtAgent
