#pragma once

#include "ChatTransferProtocol_p.h"
#include "OpenAIProtocol_p.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace HalvernQtLib::QtAgent {

class ChatReply;

// The state of one call, from the first post until the last network reply has finished. It
// belongs to the model; destroying the chat reply ends it instead of leaving it running with
// nobody to hear it, and a handler that deletes the reply while the transfer is still working
// on it leaves the transfer safe.
class ChatTransfer : public QObject
{
    Q_DISABLE_COPY(ChatTransfer)

public:
    struct Setup
    {
        QNetworkAccessManager* manager = nullptr;
        QNetworkRequest request;
        QByteArray payload;
        QString apiKey;
        int timeoutMs = 0;
        int maxRetries = 0;
        bool streamed = false;
        // The wire format; chat-completions when none is given.
        const ChatTransferProtocol* protocol = nullptr;
    };

    // Posts at once; the reply hears of the outcome.
    ChatTransfer(ChatReply* reply, const Setup& setup, QObject* owner);
    ~ChatTransfer() override;

    // The model is going away, and with it (perhaps) the access manager.
    void abandon();

private:
    void send();
    void underWay();
    void sawActivity();
    void markSent();
    void unmarkSent();
    void idleTimeout();
    void canceled();
    void readStream();
    void readStreamBytes(const QByteArray& bytes);
    bool deliverPieces(const QVector<ChatTransferProtocol::Piece>& pieces);
    void afterReading(bool bodyEnded);
    void keepHead(const QByteArray& bytes);
    void networkFinished();
    bool followRedirect();
    bool retryLater(int status);
    bool retryErrorEvent();
    int retryDelay() const;
    void endOfStream();
    bool endedByClose() const;
    void finishWithAnswer();
    void finishPlain();
    bool looksLikeEventStream() const;
    void deliverCompletion(const QJsonObject& completion);
    void failInsideStream(const QByteArray& body, const QString& detail);
    QString report(const QByteArray& body, QStringList details = {}) const;
    void fail(const QString& text);
    void stopTimers();
    void releaseNetwork(bool abort);
    void release();

    QPointer<ChatReply> m_reply;
    QPointer<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_network;
    QNetworkRequest m_request;
    const QByteArray m_payload;
    const QString m_apiKey;
    const int m_timeoutMs;
    const int m_maxRetries;
    const bool m_streamed;
    const ChatTransferProtocol& m_protocol;
    QString m_hostKey;
    int m_attempt = 1;
    int m_redirects = 0;
    qint64 m_received = 0;
    bool m_sent = false;
    bool m_done = false;
    bool m_timedOut = false;
    bool m_emitted = false;
    QTimer m_idle;
    QTimer m_backoff;
    QTimer m_grace;
    QByteArray m_body;
    QByteArray m_readBuffer;
    std::unique_ptr<ChatTransferProtocol::Reader> m_reader;
};

} // namespace HalvernQtLib::QtAgent
