#include "ChatTransfer_p.h"

#include <QtAgent/ChatModel.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>

namespace HalvernQtLib::QtAgent {

using namespace OpenAIProtocol;

namespace {

// Before the first event the body may still be one whole JSON answer and is kept whole, up to
// the limit of one stream line.
constexpr int WholeBodyLimit = EventStreamDecoder::DefaultLineLimit;
// What Qt's HTTP thread may hold of a stream ahead of the parser. Without a limit it reads the
// socket as fast as the server sends, and a parser slower than the network then holds the whole
// stream in memory several times over. With the common chunks on the cheap path the parser
// drains a small buffer at once, and a small one keeps less in Qt's threads than the few more
// wake-ups cost.
constexpr qint64 StreamReadBuffer = 16 * 1024;
// After "[DONE]" the body usually ends at once; waiting that moment instead of aborting keeps
// the connection for the next call.
constexpr int DoneGraceMs = 1000;

} // namespace

ChatTransfer::ChatTransfer(ChatReply* reply, const Setup& setup, QObject* owner)
    : PostTransfer(setup, setup.protocol ? *setup.protocol : ChatTransferProtocol::openAI(), owner)
    , m_reply(reply)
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
    m_grace.setSingleShot(true);
    connect(&m_grace, &QTimer::timeout, this, [this] {
        if (network())
            network()->abort();
    });
    if (m_streamed)
        setReadBufferSize(StreamReadBuffer);
    send();
}

ChatTransfer::~ChatTransfer() = default;

void ChatTransfer::abandon()
{
    m_done = true;
    stopTimers();
    if (m_reply)
        m_reply->fail(QStringLiteral("Chat model was destroyed."));
    releaseNetwork(true);
    deleteLater();
}

void ChatTransfer::attemptStarted(QNetworkReply* network)
{
    m_reader = m_protocol.newReader();
    if (m_streamed)
        connect(network, &QNetworkReply::readyRead, this, &ChatTransfer::readStream);
}

void ChatTransfer::cannotSend()
{
    fail(QStringLiteral("Network access manager was destroyed."));
    release();
}

void ChatTransfer::networkDestroyed()
{
    if (m_done)
        return;
    m_done = true;
    stopTimers();
    unmarkSent();
    fail(QStringLiteral("Network access manager was destroyed."));
    deleteLater();
}

void ChatTransfer::canceled()
{
    m_done = true;
    stopTimers();
    if (network() && network()->isRunning())
        network()->abort();
    else
        release();
}

void ChatTransfer::readStream()
{
    QNetworkReply* const network = this->network();
    if (m_done || !network || !network->isOpen())
        return;
    const qint64 available = network->bytesAvailable();
    if (available <= 0)
        return;
    // Every read goes into one buffer, kept between reads; a handler that reads again in the
    // meantime (from a nested event loop) finds it taken and gets one of its own.
    QByteArray bytes;
    bytes.swap(m_readBuffer);
    bytes.reserve(int(qMax<qint64>(available, StreamReadBuffer)));
    bytes.resize(int(available));
    const qint64 read = network->read(bytes.data(), available);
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
    if (!isSuccess(status())) {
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
        if (network() && network()->isRunning())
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

void ChatTransfer::attemptFinished()
{
    QNetworkReply* network = this->network();
    if (!network)
        return;
    if (m_done || !m_reply || m_reply->isFinished()) {
        m_done = true;
        release();
        return;
    }
    const int status = this->status();
    if (m_streamed && isSuccess(status)) {
        readStream();
        if (m_done) {
            release();
            return;
        }
        // An error event in the stream has scheduled another attempt.
        if (!this->network())
            return;
    } else if (network->isOpen()) {
        const QByteArray rest = network->readAll();
        m_received += rest.size();
        if (m_streamed)
            keepHead(rest);
        else
            m_body.append(rest);
    }

    if (tryAgain(status))
        return;

    stopTimers();
    const QString failed = failureOf(status);
    if (!failed.isEmpty()) {
        fail(failed);
    } else if (m_streamed) {
        deliverPieces(m_reader->finish());
        afterReading(true);
    } else {
        finishPlain();
    }
    m_done = true;
    release();
}

// An overload reported as the stream's first event, inside a 200 answer, is worth another
// attempt as the same status would be; once a delta is out, the answer has begun.
bool ChatTransfer::retryErrorEvent()
{
    return mayRetry() && m_reader->errorIsRetryable() && retryAfterDelay(true);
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
    const QNetworkReply* network = this->network();
    if (network->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool())
        return false;
    return !network->hasRawHeader("Content-Length") &&
           !network->rawHeader("Transfer-Encoding").toLower().contains("chunked");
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
                          .arg(parseError.errorString(), bodyExtract(m_body, apiKey())),
                      apiKey()));
        return;
    }
    deliverCompletion(document.object());
}

bool ChatTransfer::looksLikeEventStream() const
{
    const QByteArray type = network()->header(QNetworkRequest::ContentTypeHeader).toByteArray();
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
    if (network() && network()->isRunning())
        network()->abort();
}

void ChatTransfer::fail(const QString& text)
{
    if (m_reply)
        m_reply->fail(text);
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
