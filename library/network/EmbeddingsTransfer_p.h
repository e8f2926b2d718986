#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace HalvernQtLib::QtAgent {

// One POST whose whole answer is wanted, with the chat model's transport rules: an inactivity
// limit, retries of transient failures (408, 409, 429, 5xx, a connection error before any
// byte) with a growing, jittered delay or the one the service asks for, redirects only to the
// same host, a bounded body and the same redacted failure report. It stands apart from the
// chat model's streaming transfer so it can move onto a shared one.
class QTAGENT_CORE_PRIVATE_EXPORT EmbeddingsTransfer : public QObject
{
public:
    struct Setup
    {
        QNetworkAccessManager* manager = nullptr;
        QNetworkRequest request;
        QByteArray payload;
        QString apiKey;
        int timeoutMs = 0;
        int maxRetries = 0;
    };

    // ok: body holds a 2xx answer; otherwise report is the failure report.
    struct Result
    {
        bool ok = false;
        QByteArray body;
        QString report;
        QUrl url;
    };

    // Answers bigger than this fail instead of filling memory.
    static constexpr qint64 MaxBodyBytes = 256 * 1024 * 1024;

    // Starts at once; done is called once, unless abort() comes first or the transfer is
    // deleted. Setup::request must use the manual redirect policy.
    EmbeddingsTransfer(const Setup& setup, std::function<void(const Result&)> done,
                       QObject* parent = nullptr);
    ~EmbeddingsTransfer() override;

    // Stops the request; done is not called.
    void abort();
    int attempts() const;

private:
    void send();
    void read();
    void finished();
    bool followRedirect();
    bool retryLater(int status);
    QString report(QStringList details = {}) const;
    void end(const Result& result);
    void releaseNetwork(bool abort);

    QPointer<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_network;
    QNetworkRequest m_request;
    QByteArray m_payload;
    QString m_apiKey;
    int m_timeoutMs = 0;
    int m_maxRetries = 0;
    std::function<void(const Result&)> m_done;
    int m_attempt = 1;
    int m_redirects = 0;
    qint64 m_received = 0;
    bool m_timedOut = false;
    bool m_tooLarge = false;
    bool m_ended = false;
    QByteArray m_body;
    QTimer m_idle;
    QTimer m_backoff;
};

} // namespace HalvernQtLib::QtAgent
