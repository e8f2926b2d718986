#pragma once

#include "ChatTransferProtocol_p.h"
#include "PostTransfer_p.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

namespace HalvernQtLib::QtAgent {

class ChatReply;

// The state of one call, from the first post until the last network reply has finished. It
// belongs to the model; destroying the chat reply ends it instead of leaving it running with
// nobody to hear it, and a handler that deletes the reply while the transfer is still working
// on it leaves the transfer safe.
class ChatTransfer : public PostTransfer
{
    Q_DISABLE_COPY(ChatTransfer)

public:
    struct Setup : PostTransfer::Setup
    {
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
    void attemptStarted(QNetworkReply* network) override;
    void attemptFinished() override;
    void cannotSend() override;
    void networkDestroyed() override;
    void canceled();
    void readStream();
    void readStreamBytes(const QByteArray& bytes);
    bool deliverPieces(const QVector<ChatTransferProtocol::Piece>& pieces);
    void afterReading(bool bodyEnded);
    bool retryErrorEvent();
    void endOfStream();
    bool endedByClose() const;
    void finishWithAnswer();
    void finishPlain();
    bool looksLikeEventStream() const;
    void deliverCompletion(const QJsonObject& completion);
    void failInsideStream(const QByteArray& body, const QString& detail);
    void fail(const QString& text);
    void release();

    QPointer<ChatReply> m_reply;
    const bool m_streamed;
    const ChatTransferProtocol& m_protocol;
    QTimer m_grace;
    QByteArray m_readBuffer;
    std::unique_ptr<ChatTransferProtocol::Reader> m_reader;
};

} // namespace HalvernQtLib::QtAgent
