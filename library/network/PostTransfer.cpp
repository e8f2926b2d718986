#include "PostTransfer_p.h"

#include "LowDelaySockets_p.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr int MaxRedirects = 5;
constexpr int FirstBackoffMs = 500;
constexpr int MaxBackoffMs = 8000;
constexpr int MaxRetryAfterMs = 60000;
// Qt opens at most this many HTTP/1.1 connections per host and queues further requests.
constexpr int ConnectionsPerHost = 6;

int httpStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : -1;
}

// Failures of the connection itself, worth another attempt when no byte of an answer came.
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

bool isFollowedRedirect(int status)
{
    return status == 301 || status == 302 || status == 307 || status == 308;
}

// The delay a service asks for: "retry-after-ms", or "Retry-After" in seconds or as an HTTP
// date. -1 when it asks for none.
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

// Requests sent and still running, per access manager and host, over all models: a request
// that finds all of Qt's connections to its host busy waits in Qt's queue, and its inactivity
// limit must not run out there.
QHash<QString, int>& sentPerHost()
{
    static QHash<QString, int> counts;
    return counts;
}

QString hostKey(const QNetworkAccessManager* manager, const QUrl& url)
{
    return QStringLiteral("%1 %2:%3")
        .arg(QString::number(quintptr(manager)), url.host().toLower(),
             QString::number(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)));
}

QUrl redirectTarget(const QUrl& from, const QNetworkReply* reply)
{
    return from.resolved(QUrl::fromEncoded(reply->rawHeader("Location").trimmed()));
}

} // namespace

PostTransfer::PostTransfer(const Setup& setup, const Protocol& protocol, QObject* parent)
    : QObject(parent)
    , m_manager(setup.manager)
    , m_request(setup.request)
    , m_payload(setup.payload)
    , m_apiKey(setup.apiKey)
    , m_timeoutMs(setup.timeoutMs)
    , m_maxRetries(qMax(0, setup.maxRetries))
    , m_protocol(protocol)
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &PostTransfer::idleTimeout);
    m_backoff.setSingleShot(true);
    connect(&m_backoff, &QTimer::timeout, this, [this] {
        ++m_attempt;
        send();
    });
}

PostTransfer::~PostTransfer()
{
    unmarkSent();
    if (!m_network)
        return;
    disconnect(m_network, nullptr, this, nullptr);
    if (m_network->isRunning())
        m_network->abort();
    m_network->deleteLater();
}

void PostTransfer::send()
{
    if (!m_manager) {
        cannotSend();
        return;
    }
    m_sent = false;
    m_timedOut = false;
    m_received = 0;
    m_body.clear();
    m_hostKey = hostKey(m_manager, m_request.url());

    QNetworkReply* network = m_manager->post(m_request, m_payload);
    m_network = network;
    if (m_readBufferSize > 0) {
        // Qt's HTTP thread drops a read buffer size set before it has started the request,
        // so the limit is set again once Qt has passed the request on (its start is queued
        // before this timer), once it is under way and when the headers arrive.
        const qint64 size = m_readBufferSize;
        network->setReadBufferSize(size);
        QTimer::singleShot(0, network, [network, size] { network->setReadBufferSize(size); });
    }
    attemptStarted(network);
    connect(network, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        if (sent > 0)
            markSent();
        underWay();
    });
    connect(network, &QNetworkReply::metaDataChanged, this, [this] {
        markSent();
        underWay();
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // Qt 5 writes a request's headers and body in two writes; on a kept-alive
        // connection Nagle's algorithm then holds the body until the server's delayed ACK.
        // The connection belongs to the manager and outlives this request.
        enableLowDelayTowards(m_request.url(), m_manager.data());
#endif
    });
    connect(network, &QNetworkReply::downloadProgress, this, &PostTransfer::sawActivity);
    connect(network, &QNetworkReply::finished, this, &PostTransfer::attemptFinished);
    connect(network, &QObject::destroyed, this, &PostTransfer::networkDestroyed);

    if (m_timeoutMs > 0) {
        m_idle.setInterval(m_timeoutMs);
        m_idle.start();
    }
}

void PostTransfer::setReadBufferSize(qint64 bytes)
{
    m_readBufferSize = bytes;
}

QNetworkReply* PostTransfer::network() const
{
    return m_network;
}

int PostTransfer::status() const
{
    return m_network ? httpStatus(m_network) : -1;
}

const QNetworkRequest& PostTransfer::request() const
{
    return m_request;
}

const QString& PostTransfer::apiKey() const
{
    return m_apiKey;
}

const PostTransfer::Protocol& PostTransfer::protocol() const
{
    return m_protocol;
}

void PostTransfer::underWay()
{
    if (m_readBufferSize > 0 && m_network)
        m_network->setReadBufferSize(m_readBufferSize);
    sawActivity();
}

void PostTransfer::sawActivity()
{
    if (m_timeoutMs > 0 && !m_done)
        m_idle.start();
}

void PostTransfer::markSent()
{
    if (m_sent)
        return;
    m_sent = true;
    ++sentPerHost()[m_hostKey];
}

void PostTransfer::unmarkSent()
{
    if (!m_sent)
        return;
    m_sent = false;
    auto count = sentPerHost().find(m_hostKey);
    if (count != sentPerHost().end() && --count.value() <= 0)
        sentPerHost().erase(count);
}

void PostTransfer::idleTimeout()
{
    // Still waiting for one of Qt's connections to the host: the limit has not begun.
    if (!m_sent && sentPerHost().value(m_hostKey) >= ConnectionsPerHost) {
        m_idle.start();
        return;
    }
    m_timedOut = true;
    if (m_network)
        m_network->abort();
}

bool PostTransfer::tryAgain(int status)
{
    return (isFollowedRedirect(status) && followRedirect()) || retryLater(status);
}

bool PostTransfer::followRedirect()
{
    const QUrl from = m_request.url();
    const QUrl target = redirectTarget(from, m_network);
    if (m_redirects >= MaxRedirects || !OpenAIProtocol::isSameHostRedirect(from, target))
        return false;
    ++m_redirects;
    m_request.setUrl(target);
    releaseNetwork(false);
    send();
    return true;
}

bool PostTransfer::mayRetry() const
{
    return m_attempt <= m_maxRetries && !m_emitted && !m_timedOut;
}

bool PostTransfer::retryLater(int status)
{
    if (!mayRetry())
        return false;
    const bool retryable =
        m_protocol.isRetryableStatus(status) ||
        (status < 0 && m_received == 0 && isRetryableNetworkError(m_network->error()));
    return retryable && retryAfterDelay(false);
}

// The service's delay, or a growing one.
bool PostTransfer::retryAfterDelay(bool abort)
{
    int delay = m_network ? retryAfterMs(m_network) : -1;
    if (delay > MaxRetryAfterMs)
        return false;
    if (delay < 0) {
        const int base = qMin(MaxBackoffMs, FirstBackoffMs << qMin(m_attempt - 1, 8));
        // Jitter keeps many clients that failed together from retrying together.
        delay = base - int(QRandomGenerator::global()->bounded(base / 4 + 1));
    }
    releaseNetwork(abort);
    m_backoff.start(delay);
    return true;
}

QString PostTransfer::failureOf(int status) const
{
    if (status >= 300 && status < 400) {
        const QUrl target = redirectTarget(m_request.url(), m_network);
        return report(m_body, {QStringLiteral("Redirect not followed: %1")
                                   .arg(target.toDisplayString(QUrl::RemoveUserInfo))});
    }
    if (m_network->error() != QNetworkReply::NoError || status >= 400)
        return report(m_body);
    return QString();
}

QString PostTransfer::report(const QByteArray& body, QStringList details) const
{
    return m_protocol.failureReport(failure(body, std::move(details)), m_apiKey);
}

OpenAIProtocol::Failure PostTransfer::failure(const QByteArray& body, QStringList details) const
{
    OpenAIProtocol::Failure failure;
    failure.url = m_request.url();
    failure.body = body;
    failure.attempts = m_attempt;
    if (m_network) {
        failure.status = httpStatus(m_network);
        failure.reason = QString::fromUtf8(
            m_network->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        if (m_network->error() != QNetworkReply::NoError) {
            failure.networkError = int(m_network->error());
            failure.networkErrorText = m_network->errorString();
        }
    }
    if (m_timedOut)
        details.prepend(
            QStringLiteral("Timeout: no data for %1 ms.").arg(QString::number(m_timeoutMs)));
    failure.details = details;
    return failure;
}

void PostTransfer::keepHead(const QByteArray& bytes)
{
    const int room = ReportBodyLimit - m_body.size();
    if (room > 0)
        m_body.append(bytes.constData(), qMin(room, bytes.size()));
}

void PostTransfer::stopTimers()
{
    m_idle.stop();
    m_backoff.stop();
}

void PostTransfer::releaseNetwork(bool abort)
{
    unmarkSent();
    if (!m_network)
        return;
    disconnect(m_network, nullptr, this, nullptr);
    if (abort && m_network->isRunning())
        m_network->abort();
    m_network->deleteLater();
    m_network = nullptr;
}

} // namespace HalvernQtLib::QtAgent
