#include "ChatTransfer_p.h"

#include "LowDelaySockets_p.h"

#include <QtAgent/ChatModel.h>

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

using namespace OpenAIProtocol;

namespace {

// An error report never shows more than the extract's 2000 bytes, so a transfer keeps no more
// than this of a body once it is known not to be a whole JSON answer.
constexpr int ReportBodyLimit = 64 * 1024;
// Before the first event the body may still be one whole JSON answer and is kept whole, up to
// the limit of one stream line.
constexpr int WholeBodyLimit = EventStreamDecoder::DefaultLineLimit;
// What Qt's HTTP thread may hold of a stream ahead of the parser. Without a limit it reads the
// socket as fast as the server sends, and a parser slower than the network then holds the whole
// stream in memory several times over. With the common chunks on the cheap path the parser
// drains a small buffer at once, and a small one keeps less in Qt's threads than the few more
// wake-ups cost.
constexpr qint64 StreamReadBuffer = 16 * 1024;
constexpr int MaxRedirects = 5;
constexpr int FirstBackoffMs = 500;
constexpr int MaxBackoffMs = 8000;
constexpr int MaxRetryAfterMs = 60000;
// Qt opens at most this many HTTP/1.1 connections per host and queues further requests.
constexpr int ConnectionsPerHost = 6;
// After "[DONE]" the body usually ends at once; waiting that moment instead of aborting keeps
// the connection for the next call.
constexpr int DoneGraceMs = 1000;

int httpStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : -1;
}

bool isSuccess(int status)
{
    return status >= 200 && status < 300;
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

} // namespace

ChatTransfer::ChatTransfer(ChatReply* reply, const Setup& setup, QObject* owner)
    : QObject(owner)
    , m_reply(reply)
    , m_manager(setup.manager)
    , m_request(setup.request)
    , m_payload(setup.payload)
    , m_apiKey(setup.apiKey)
    , m_timeoutMs(setup.timeoutMs)
    , m_maxRetries(qMax(0, setup.maxRetries))
    , m_streamed(setup.streamed)
    , m_protocol(setup.protocol ? *setup.protocol : ChatTransferProtocol::openAI())
{
    connect(reply, &ChatReply::canceled, this, &ChatTransfer::canceled);
    connect(reply, &QObject::destroyed, this, [this] {
        m_done = true;
        stopTimers();
        m_grace.stop();
        releaseNetwork(true);
        deleteLater();
    });
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &ChatTransfer::idleTimeout);
    m_backoff.setSingleShot(true);
    connect(&m_backoff, &QTimer::timeout, this, [this] {
        ++m_attempt;
        send();
    });
    m_grace.setSingleShot(true);
    connect(&m_grace, &QTimer::timeout, this, [this] {
        if (m_network)
            m_network->abort();
    });
    send();
}

ChatTransfer::~ChatTransfer()
{
    unmarkSent();
    if (!m_network)
        return;
    disconnect(m_network, nullptr, this, nullptr);
    if (m_network->isRunning())
        m_network->abort();
    m_network->deleteLater();
}

void ChatTransfer::abandon()
{
    m_done = true;
    stopTimers();
    if (m_reply)
        m_reply->fail(QStringLiteral("Chat model was destroyed."));
    releaseNetwork(true);
    deleteLater();
}

void ChatTransfer::send()
{
    if (!m_manager) {
        fail(QStringLiteral("Network access manager was destroyed."));
        release();
        return;
    }
    m_sent = false;
    m_timedOut = false;
    m_received = 0;
    m_body.clear();
    m_reader = m_protocol.newReader();
    m_hostKey = hostKey(m_manager, m_request.url());

    QNetworkReply* network = m_manager->post(m_request, m_payload);
    m_network = network;
    if (m_streamed) {
        // Qt's HTTP thread drops a read buffer size set before it has started the request,
        // so the limit is set again once Qt has passed the request on (its start is queued
        // before this timer), once it is under way and when the headers arrive.
        network->setReadBufferSize(StreamReadBuffer);
        QTimer::singleShot(0, network, [network] { network->setReadBufferSize(StreamReadBuffer); });
        connect(network, &QNetworkReply::readyRead, this, &ChatTransfer::readStream);
    }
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
    connect(network, &QNetworkReply::downloadProgress, this, &ChatTransfer::sawActivity);
    connect(network, &QNetworkReply::finished, this, &ChatTransfer::networkFinished);
    // A shared manager destroyed under a running request takes its reply with it.
    connect(network, &QObject::destroyed, this, [this] {
        if (m_done)
            return;
        m_done = true;
        stopTimers();
        unmarkSent();
        fail(QStringLiteral("Network access manager was destroyed."));
        deleteLater();
    });

    if (m_timeoutMs > 0) {
        m_idle.setInterval(m_timeoutMs);
        m_idle.start();
    }
}

void ChatTransfer::underWay()
{
    if (m_streamed && m_network)
        m_network->setReadBufferSize(StreamReadBuffer);
    sawActivity();
}

void ChatTransfer::sawActivity()
{
    if (m_timeoutMs > 0 && !m_done)
        m_idle.start();
}

void ChatTransfer::markSent()
{
    if (m_sent)
        return;
    m_sent = true;
    ++sentPerHost()[m_hostKey];
}

void ChatTransfer::unmarkSent()
{
    if (!m_sent)
        return;
    m_sent = false;
    auto count = sentPerHost().find(m_hostKey);
    if (count != sentPerHost().end() && --count.value() <= 0)
        sentPerHost().erase(count);
}

void ChatTransfer::idleTimeout()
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

void ChatTransfer::canceled()
{
    m_done = true;
    stopTimers();
    if (m_network && m_network->isRunning())
        m_network->abort();
    else
        release();
}

void ChatTransfer::readStream()
{
    if (m_done || !m_network || !m_network->isOpen())
        return;
    const qint64 available = m_network->bytesAvailable();
    if (available <= 0)
        return;
    // Every read goes into one buffer, kept between reads; a handler that reads again in the
    // meantime (from a nested event loop) finds it taken and gets one of its own.
    QByteArray bytes;
    bytes.swap(m_readBuffer);
    bytes.reserve(int(qMax<qint64>(available, StreamReadBuffer)));
    bytes.resize(int(available));
    const qint64 read = m_network->read(bytes.data(), available);
    bytes.resize(int(qMax<qint64>(0, read)));
    if (!bytes.isEmpty())
        readStreamBytes(bytes);
    // A read larger than the limit (one before Qt applied it) is not kept.
    if (m_readBuffer.isNull() && bytes.capacity() <= 2 * StreamReadBuffer) {
        bytes.resize(0);
        m_readBuffer.swap(bytes);
    }
}

void ChatTransfer::readStreamBytes(const QByteArray& bytes)
{
    m_received += bytes.size();
    sawActivity();
    // Error pages and redirects are kept for the report, never read as events.
    if (!isSuccess(httpStatus(m_network))) {
        keepHead(bytes);
        return;
    }
    // Before the first event the body is kept whole and bounded, slice by slice, so the
    // bound holds however much one read brings.
    int offset = 0;
    while (offset < bytes.size() && !m_reader->sawEvent()) {
        const QByteArray slice = bytes.mid(offset, int(StreamReadBuffer));
        offset += slice.size();
        m_body.append(slice);
        if (m_body.size() > WholeBodyLimit) {
            failInsideStream(m_body.left(ReportBodyLimit), QStringLiteral("Stream line too long."));
            return;
        }
        if (!deliverPieces(m_reader->feed(slice)))
            return;
        if (m_reader->sawEvent()) {
            m_body.truncate(qMin(m_body.size(), ReportBodyLimit));
            m_body.squeeze();
        }
        if (m_reader->state() != ChatTransferProtocol::State::Reading)
            break;
    }
    if (offset < bytes.size() && m_reader->state() == ChatTransferProtocol::State::Reading) {
        const QByteArray rest = offset == 0 ? bytes
                                            : QByteArray::fromRawData(bytes.constData() + offset,
                                                                      bytes.size() - offset);
        keepHead(rest);
        if (!deliverPieces(m_reader->feed(rest)))
            return;
    }
    afterReading(false);
}

// False when the reply has ended meanwhile (a handler canceled or deleted it).
bool ChatTransfer::deliverPieces(const QVector<ChatTransferProtocol::Piece>& pieces)
{
    for (const ChatTransferProtocol::Piece& piece : pieces) {
        if (!m_reply || m_reply->isFinished())
            return false;
        m_emitted = true;
        if (piece.kind == ChatTransferProtocol::Piece::Kind::Reasoning)
            m_reply->appendReasoning(piece.text);
        else
            m_reply->appendDelta(piece.text);
    }
    return m_reply && !m_reply->isFinished();
}

// What the reader's state means once its bytes have been passed on.
void ChatTransfer::afterReading(bool bodyEnded)
{
    if (m_done)
        return;
    switch (m_reader->state()) {
    case ChatTransferProtocol::State::Reading:
        if (bodyEnded)
            endOfStream();
        return;
    case ChatTransferProtocol::State::Done:
        m_done = true;
        stopTimers();
        finishWithAnswer();
        if (m_network && m_network->isRunning())
            m_grace.start(DoneGraceMs);
        return;
    case ChatTransferProtocol::State::ServiceError:
        if (retryErrorEvent())
            return;
        failInsideStream(m_reader->errorData(), QString());
        return;
    case ChatTransferProtocol::State::LineTooLong:
        failInsideStream(m_body.left(ReportBodyLimit), QStringLiteral("Stream line too long."));
        return;
    }
}

void ChatTransfer::keepHead(const QByteArray& bytes)
{
    const int room = ReportBodyLimit - m_body.size();
    if (room > 0)
        m_body.append(bytes.constData(), qMin(room, bytes.size()));
}

void ChatTransfer::networkFinished()
{
    if (!m_network)
        return;
    if (m_done || !m_reply || m_reply->isFinished()) {
        m_done = true;
        release();
        return;
    }
    const int status = httpStatus(m_network);
    if (m_streamed && isSuccess(status)) {
        readStream();
        if (m_done) {
            release();
            return;
        }
        // An error event in the stream has scheduled another attempt.
        if (!m_network)
            return;
    } else if (m_network->isOpen()) {
        const QByteArray rest = m_network->readAll();
        m_received += rest.size();
        if (m_streamed)
            keepHead(rest);
        else
            m_body.append(rest);
    }

    if (isFollowedRedirect(status) && followRedirect())
        return;
    if (retryLater(status))
        return;

    stopTimers();
    if (status >= 300 && status < 400) {
        const QUrl target =
            m_request.url().resolved(QUrl::fromEncoded(m_network->rawHeader("Location").trimmed()));
        fail(report(m_body, {QStringLiteral("Redirect not followed: %1")
                                 .arg(target.toDisplayString(QUrl::RemoveUserInfo))}));
    } else if (m_network->error() != QNetworkReply::NoError || status >= 400) {
        fail(report(m_body));
    } else if (m_streamed) {
        deliverPieces(m_reader->finish());
        afterReading(true);
    } else {
        finishPlain();
    }
    m_done = true;
    release();
}

bool ChatTransfer::followRedirect()
{
    const QUrl from = m_request.url();
    const QUrl target =
        from.resolved(QUrl::fromEncoded(m_network->rawHeader("Location").trimmed()));
    if (m_redirects >= MaxRedirects || !isSameHostRedirect(from, target))
        return false;
    ++m_redirects;
    m_request.setUrl(target);
    releaseNetwork(false);
    send();
    return true;
}

bool ChatTransfer::retryLater(int status)
{
    if (m_attempt > m_maxRetries || m_emitted || m_timedOut)
        return false;
    const bool retryable =
        m_protocol.isRetryableStatus(status) ||
        (status < 0 && m_received == 0 && isRetryableNetworkError(m_network->error()));
    if (!retryable)
        return false;
    const int delay = retryDelay();
    if (delay < 0)
        return false;
    releaseNetwork(false);
    m_backoff.start(delay);
    return true;
}

// An overload reported as the stream's first event, inside a 200 answer, is worth another
// attempt as the same status would be; once a delta is out, the answer has begun.
bool ChatTransfer::retryErrorEvent()
{
    if (m_attempt > m_maxRetries || m_emitted || m_timedOut || !m_reader->errorIsRetryable())
        return false;
    const int delay = retryDelay();
    if (delay < 0)
        return false;
    releaseNetwork(true);
    m_backoff.start(delay);
    return true;
}

// The service's delay, or a growing one; -1 when the service asks for more than we wait.
int ChatTransfer::retryDelay() const
{
    int delay = m_network ? retryAfterMs(m_network) : -1;
    if (delay > MaxRetryAfterMs)
        return -1;
    if (delay < 0) {
        const int base = qMin(MaxBackoffMs, FirstBackoffMs << qMin(m_attempt - 1, 8));
        // Jitter keeps many clients that failed together from retrying together.
        delay = base - int(QRandomGenerator::global()->bounded(base / 4 + 1));
    }
    return delay;
}

void ChatTransfer::endOfStream()
{
    if (!m_reader->sawEvent()) {
        // A server that ignores "stream": true answers with one whole completion object.
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(m_body, &parseError);
        if (parseError.error == QJsonParseError::NoError && document.isObject())
            deliverCompletion(document.object());
        else
            fail(report(m_body));
        return;
    }
    if (m_reader->finishReason().isEmpty()) {
        if (m_reader->endedInsideEvent()) {
            fail(report(m_body, {QStringLiteral("The stream ended inside an event.")}));
            return;
        }
        // Qt reports a reset connection as a closed one, so a body that only the close ends
        // is complete only where the answer itself says so.
        if (!m_reader->sawDone() && (m_protocol.needsEndOfMessage() || endedByClose())) {
            fail(
                report(m_body, {QStringLiteral("The connection closed before the answer's end.")}));
            return;
        }
    }
    finishWithAnswer();
}

// Neither a length nor chunks framed the body, so the connection's close ended it.
bool ChatTransfer::endedByClose() const
{
    if (m_network->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool())
        return false;
    return !m_network->hasRawHeader("Content-Length") &&
           !m_network->rawHeader("Transfer-Encoding").toLower().contains("chunked");
}

void ChatTransfer::finishWithAnswer()
{
    if (!m_reply)
        return;
    const QString finishReason = m_reader->finishReason();
    if (m_reply->text().isEmpty() && !m_reader->hasToolCalls() && finishReason.isEmpty()) {
        fail(report(m_body));
        return;
    }
    // No report follows now; what was kept for one goes before the calls' arguments are
    // parsed, the largest step of a long call.
    m_body = QByteArray();
    m_readBuffer = QByteArray();
    const QVector<ToolCall> toolCalls = m_reader->takeToolCalls();
    QPointer<ChatReply> reply(m_reply);
    // Tool calls end in a response object, so a streamed one ends as a plain one does; the
    // reply builds that object from the fields only when someone reads it.
    const QJsonArray providerBlocks = m_reader->providerBlocks();
    if (!providerBlocks.isEmpty())
        reply->setProviderBlocks(providerBlocks);
    if (!toolCalls.isEmpty()) {
        reply->setAnswer(toolCalls, finishReason, m_reader->usage());
    } else {
        reply->setFinishReason(finishReason);
        if (!m_reader->usage().isEmpty())
            reply->setUsage(m_reader->usage());
    }
    if (reply)
        reply->finish(reply->text());
}

void ChatTransfer::finishPlain()
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(m_body, &parseError);
    if (parseError.error != QJsonParseError::NoError && looksLikeEventStream()) {
        // A server that streams although it was not asked to.
        m_reader = m_protocol.newReader();
        if (deliverPieces(m_reader->feed(m_body)) && deliverPieces(m_reader->finish()))
            afterReading(true);
        return;
    }
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(redacted(QStringLiteral("Invalid JSON response: %1\nResponse: %2")
                          .arg(parseError.errorString(), bodyExtract(m_body, m_apiKey)),
                      m_apiKey));
        return;
    }
    deliverCompletion(document.object());
}

bool ChatTransfer::looksLikeEventStream() const
{
    const QByteArray type = m_network->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    return type.contains("text/event-stream") || m_body.trimmed().startsWith("data:");
}

// A 2xx answer that carries an error, or nothing at all (a proxy's page, an empty object),
// is a failure; passing it off as an empty answer would hide the cause.
void ChatTransfer::deliverCompletion(const QJsonObject& completion)
{
    const ChatTransferProtocol::Plain answer = m_protocol.decodePlain(completion);
    if (answer.failed) {
        fail(report(m_body));
        return;
    }
    QPointer<ChatReply> reply(m_reply);
    if (!answer.providerBlocks.isEmpty())
        reply->setProviderBlocks(answer.providerBlocks);
    reply->setAnswer(answer.toolCalls, answer.finishReason, answer.usage, answer.response);
    if (reply && !answer.reasoning.isEmpty())
        reply->appendReasoning(answer.reasoning);
    if (reply)
        reply->appendDelta(answer.text);
    if (reply)
        reply->finish(answer.text);
}

// A service that fails half-way through a stream reports it as an event; taking that for
// the end of the answer would pass a truncated text off as complete.
void ChatTransfer::failInsideStream(const QByteArray& body, const QString& detail)
{
    m_done = true;
    stopTimers();
    fail(report(body, detail.isEmpty() ? QStringList() : QStringList{detail}));
    if (m_network && m_network->isRunning())
        m_network->abort();
}

QString ChatTransfer::report(const QByteArray& body, QStringList details) const
{
    Failure failure;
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
    return m_protocol.failureReport(failure, m_apiKey);
}

void ChatTransfer::fail(const QString& text)
{
    if (m_reply)
        m_reply->fail(text);
}

void ChatTransfer::stopTimers()
{
    m_idle.stop();
    m_backoff.stop();
}

void ChatTransfer::releaseNetwork(bool abort)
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

void ChatTransfer::release()
{
    stopTimers();
    m_grace.stop();
    m_body.clear();
    m_readBuffer = QByteArray();
    releaseNetwork(false);
    deleteLater();
}

} // namespace HalvernQtLib::QtAgent
