#pragma once

#include "PostTransfer_p.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

namespace HalvernQtLib::QtAgent {

// One POST whose whole answer is wanted, under the chat model's transport rules and its
// chat-completions statuses and report; the body is bounded.
class EmbeddingsTransfer : public PostTransfer
{
    Q_DISABLE_COPY(EmbeddingsTransfer)

public:
    using Setup = PostTransfer::Setup;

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
    // deleted.
    EmbeddingsTransfer(const Setup& setup, std::function<void(const Result&)> done,
                       QObject* parent = nullptr);
    ~EmbeddingsTransfer() override;

    // Stops the request; done is not called.
    void abort();

private:
    void attemptStarted(QNetworkReply* network) override;
    void attemptFinished() override;
    void cannotSend() override;
    void networkDestroyed() override;
    void read();
    void fail(const QString& report);
    void end(const Result& result);

    std::function<void(const Result&)> m_callback;
    bool m_tooLarge = false;
};

} // namespace HalvernQtLib::QtAgent
