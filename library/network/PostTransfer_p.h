#pragma once

#include "OpenAIProtocol_p.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

namespace HalvernQtLib::QtAgent {

// One POST to a model service under the transport rules every model shares: an inactivity
// limit that does not run while the request waits for one of Qt's connections, retries of
// transient failures (the protocol's statuses, a connection error before any byte) with a
// growing, jittered delay or the one the service asks for, redirects only to the same host,
// and one redacted failure report. What an answer holds and who hears of it is the subclass's.
class PostTransfer : public QObject
{
    Q_DISABLE_COPY(PostTransfer)

public:
    // What a wire format decides of a failure.
    class Protocol
    {
    public:
        virtual ~Protocol() = default;
        virtual bool isRetryableStatus(int status) const = 0;
        virtual QString failureReport(const OpenAIProtocol::Failure& failure,
                                      const QString& apiKey) const = 0;
    };

    struct Setup
    {
        QNetworkAccessManager* manager = nullptr;
        // With the manual redirect policy: the key goes only where it was meant to go.
        QNetworkRequest request;
        QByteArray payload;
        QString apiKey;
        int timeoutMs = 0;
        int maxRetries = 0;
    };

    // An error report never shows more than the extract's 2000 bytes, so a transfer keeps no
    // more than this of a body that is not an answer.
    static constexpr int ReportBodyLimit = 64 * 1024;

protected:
    PostTransfer(const Setup& setup, const Protocol& protocol, QObject* parent);
    ~PostTransfer() override;

    // Posts one attempt; the subclass calls it once it is whole, the backoff and redirects again.
    void send();
    // What Qt's HTTP thread may hold ahead of the reader, from the next attempt on.
    void setReadBufferSize(qint64 bytes);

    // The attempt's reply is posted; connect what the subclass reads.
    virtual void attemptStarted(QNetworkReply* network) = 0;
    // The attempt's reply has finished.
    virtual void attemptFinished() = 0;
    // No access manager to post with.
    virtual void cannotSend() = 0;
    // The access manager was destroyed under a running attempt, taking its reply with it.
    virtual void networkDestroyed() = 0;

    QNetworkReply* network() const;
    // The attempt's HTTP status; -1 before its status line, or without an attempt.
    int status() const;
    static bool isSuccess(int status) { return status >= 200 && status < 300; }
    const QNetworkRequest& request() const;
    const QString& apiKey() const;
    const Protocol& protocol() const;

    // Follows a redirect to the same host, or schedules another attempt; true when it did.
    bool tryAgain(int status);
    // Whether another attempt may still be made: retries left, nothing passed on, no timeout.
    bool mayRetry() const;
    // Another attempt after the delay; false when the service asks for more than we wait.
    bool retryAfterDelay(bool abort);
    // The report of an attempt that brought no answer (a redirect not followed, an error
    // status, a network error); empty when it brought one.
    QString failureOf(int status) const;
    QString report(const QByteArray& body, QStringList details = {}) const;
    OpenAIProtocol::Failure failure(const QByteArray& body, QStringList details = {}) const;
    void keepHead(const QByteArray& bytes);
    void sawActivity();
    void unmarkSent();
    void stopTimers();
    void releaseNetwork(bool abort);

    // The transfer has reached its end; no limit runs any more.
    bool m_done = false;
    // Something of the answer was passed on, so another attempt would repeat it.
    bool m_emitted = false;
    qint64 m_received = 0;
    // What is kept of the attempt's body; emptied by every attempt.
    QByteArray m_body;

private:
    void underWay();
    void markSent();
    void idleTimeout();
    bool followRedirect();
    bool retryLater(int status);

    QPointer<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_network;
    QNetworkRequest m_request;
    const QByteArray m_payload;
    const QString m_apiKey;
    const int m_timeoutMs;
    const int m_maxRetries;
    const Protocol& m_protocol;
    qint64 m_readBufferSize = 0;
    QString m_hostKey;
    int m_attempt = 1;
    int m_redirects = 0;
    bool m_sent = false;
    bool m_timedOut = false;
    QTimer m_idle;
    QTimer m_backoff;
};

} // namespace HalvernQtLib::QtAgent
