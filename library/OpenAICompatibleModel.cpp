#include "OpenAICompatibleModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cstring>

namespace HalvernQtLib::QtAgent {

namespace {

// An error report never shows more than the extract's 2000 bytes, so a stream keeps no more
// than this of its body once it is known not to be a whole JSON answer.
constexpr int ReportBodyLimit = 64 * 1024;
constexpr int ExtractLimit = 2000;
// What Qt's HTTP thread may hold of a stream ahead of the parser. Without a limit it reads the
// socket as fast as the server sends, and a parser slower than the network then holds the whole
// stream in memory several times over.
constexpr qint64 StreamReadBuffer = 64 * 1024;

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

QString bodyExtract(const QByteArray& body)
{
    const QByteArray trimmed = body.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("(empty response body)");

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return QString::fromUtf8(trimmed.left(ExtractLimit));

    if (document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue error = object.value(QLatin1String("error"));
        if (error.isObject()) {
            const QJsonObject errorObject = error.toObject();
            QStringList parts;
            const QString message = errorObject.value(QLatin1String("message")).toString();
            const QString type = errorObject.value(QLatin1String("type")).toString();
            const QString code = errorObject.value(QLatin1String("code")).toString();
            if (!message.isEmpty())
                parts.append(message);
            if (!type.isEmpty())
                parts.append(QStringLiteral("type=%1").arg(type));
            if (!code.isEmpty())
                parts.append(QStringLiteral("code=%1").arg(code));
            if (!parts.isEmpty())
                return parts.join(QStringLiteral("; "));
        } else if (error.isString()) {
            return error.toString();
        } else {
            const QString message = object.value(QLatin1String("message")).toString();
            if (!message.isEmpty())
                return message;
        }
    }
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact)).left(ExtractLimit);
}

QString completionContent(const QJsonObject& completion)
{
    const QJsonArray choices = completion.value(QLatin1String("choices")).toArray();
    if (choices.isEmpty())
        return QString();
    return choices.at(0)
        .toObject()
        .value(QLatin1String("message"))
        .toObject()
        .value(QLatin1String("content"))
        .toString();
}

int httpStatus(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : -1;
}

bool hasFailed(const QNetworkReply* reply)
{
    return reply->error() != QNetworkReply::NoError || httpStatus(reply) >= 400;
}

// Cuts bytes into lines at line feeds. Each byte is scanned once and each chunk is moved at
// most once, so a long stream costs time linear in its size however it is split.
class LineSplitter
{
public:
    // handle(const char* data, int size) sees each complete line without its line feed and
    // returns false to drop everything that follows.
    template <typename Handler>
    void feed(const QByteArray& bytes, Handler&& handle)
    {
        m_pending.append(bytes);
        int start = 0;
        int newline = m_pending.indexOf('\n', m_scanFrom);
        while (newline >= 0) {
            if (!handle(m_pending.constData() + start, newline - start)) {
                m_pending.clear();
                m_scanFrom = 0;
                return;
            }
            start = newline + 1;
            newline = m_pending.indexOf('\n', start);
        }
        if (start > 0)
            m_pending.remove(0, start);
        m_scanFrom = m_pending.size();
    }

private:
    QByteArray m_pending;
    int m_scanFrom = 0;
};

// The state of one call, from the post until the network reply has finished. It is a child of
// the chat reply, so destroying the reply ends the transfer instead of leaving it running with
// nobody to hear it.
class Transfer : public QObject
{
public:
    Transfer(ChatReply* reply, QNetworkReply* network, const QUrl& url, bool streamed,
             int timeoutMs, const QString& apiKey)
        : QObject(reply)
        , m_reply(reply)
        , m_network(network)
        , m_url(url)
        , m_apiKey(apiKey)
        , m_timeoutMs(timeoutMs)
        , m_streamed(streamed)
    {
        connect(reply, &ChatReply::canceled, network, &QNetworkReply::abort);
        if (streamed) {
            // Qt's HTTP thread drops a read buffer size set before it has started the request,
            // so the limit is set again once the request is under way and when the headers
            // arrive.
            network->setReadBufferSize(StreamReadBuffer);
            connect(network, &QNetworkReply::uploadProgress, this, &Transfer::limitReadBuffer);
            connect(network, &QNetworkReply::metaDataChanged, this, &Transfer::limitReadBuffer);
            connect(network, &QNetworkReply::readyRead, this, &Transfer::readStream);
        }
        connect(network, &QNetworkReply::finished, this, &Transfer::networkFinished);

        if (m_timeoutMs > 0) {
            m_idle.setSingleShot(true);
            m_idle.setInterval(m_timeoutMs);
            connect(&m_idle, &QTimer::timeout, this, &Transfer::timedOut);
            connect(network, &QNetworkReply::metaDataChanged, this, &Transfer::sawActivity);
            connect(network, &QNetworkReply::readyRead, this, &Transfer::sawActivity);
            connect(network, &QNetworkReply::downloadProgress, this, &Transfer::sawActivity);
            connect(network, &QNetworkReply::uploadProgress, this, &Transfer::sawActivity);
            m_idle.start();
        }
    }

    ~Transfer() override
    {
        if (!m_network)
            return;
        disconnect(m_network, nullptr, this, nullptr);
        if (m_network->isRunning())
            m_network->abort();
        m_network->deleteLater();
    }

private:
    void sawActivity() { m_idle.start(); }

    void limitReadBuffer()
    {
        if (m_network)
            m_network->setReadBufferSize(StreamReadBuffer);
    }

    void timedOut()
    {
        m_timedOut = true;
        if (m_network)
            m_network->abort();
    }

    void readStream()
    {
        if (m_done || !m_network)
            return;
        const QByteArray bytes = readAvailable();
        keepBody(bytes);
        parseEvents(bytes);
    }

    void networkFinished()
    {
        if (m_done || !m_reply || m_reply->isCanceled()) {
            m_done = true;
            release();
            return;
        }
        if (m_streamed) {
            readStream();
            if (m_done) {
                release();
                return;
            }
        }
        m_done = true;
        m_idle.stop();

        if (m_streamed)
            finishStream();
        else
            finishPlain(readAvailable());
        release();
    }

    // An aborted reply is closed, and reading a closed device complains on the console.
    QByteArray readAvailable() const
    {
        return m_network->isOpen() ? m_network->readAll() : QByteArray();
    }

    void finishPlain(const QByteArray& body)
    {
        if (hasFailed(m_network)) {
            m_reply->fail(failureReport(body));
            return;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            m_reply->fail(redacted(QStringLiteral("Invalid JSON response: %1\nResponse: %2")
                                       .arg(parseError.errorString(), bodyExtract(body))));
            return;
        }
        deliverCompletion(document.object());
    }

    void finishStream()
    {
        if (hasFailed(m_network)) {
            m_reply->fail(failureReport(m_body.left(ReportBodyLimit)));
            return;
        }
        // A server that ignores "stream": true answers with one whole completion object;
        // finishing with an empty text would silently lose its answer.
        const int status = httpStatus(m_network);
        if (!m_sawDataEvent && status >= 200 && status < 300) {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(m_body, &parseError);
            if (parseError.error == QJsonParseError::NoError && document.isObject()) {
                deliverCompletion(document.object());
                return;
            }
        }
        m_reply->finish(m_reply->text());
    }

    void deliverCompletion(const QJsonObject& completion)
    {
        m_reply->setResponse(completion);
        const QString content = completionContent(completion);
        m_reply->appendDelta(content);
        m_reply->finish(content);
    }

    // Until the first event arrives the body may still turn out to be one whole JSON answer, so
    // it is kept whole; after that only the head that an error report could show.
    void keepBody(const QByteArray& bytes)
    {
        if (!m_sawDataEvent && httpStatus(m_network) < 400) {
            m_body.append(bytes);
            return;
        }
        capBody();
        const int room = ReportBodyLimit - m_body.size();
        if (room > 0)
            m_body.append(bytes.constData(), qMin(room, bytes.size()));
    }

    void capBody()
    {
        if (m_body.size() > ReportBodyLimit) {
            m_body.truncate(ReportBodyLimit);
            m_body.squeeze();
        }
    }

    void parseEvents(const QByteArray& bytes)
    {
        m_lines.feed(bytes, [this](const char* data, int size) {
            handleLine(data, size);
            return !m_done;
        });
    }

    void handleLine(const char* data, int size)
    {
        int begin = 0;
        int end = size;
        while (begin < end && isAsciiSpace(data[begin]))
            ++begin;
        while (end > begin && isAsciiSpace(data[end - 1]))
            --end;
        static const char prefix[] = "data:";
        constexpr int prefixSize = int(sizeof(prefix)) - 1;
        if (end - begin < prefixSize || std::memcmp(data + begin, prefix, prefixSize) != 0)
            return;
        begin += prefixSize;
        while (begin < end && isAsciiSpace(data[begin]))
            ++begin;

        if (!m_sawDataEvent) {
            m_sawDataEvent = true;
            capBody();
        }
        // The line stays untouched until the splitter moves on, so the payload can be parsed
        // in place.
        const QByteArray payload = QByteArray::fromRawData(data + begin, end - begin);
        if (payload == "[DONE]")
            return;
        const QJsonDocument document = QJsonDocument::fromJson(payload);
        if (!document.isObject())
            return;
        const QJsonObject event = document.object();
        const QJsonValue error = event.value(QLatin1String("error"));
        if (!error.isUndefined() && !error.isNull()) {
            failInsideStream(payload);
            return;
        }
        const QJsonArray choices = event.value(QLatin1String("choices")).toArray();
        if (choices.isEmpty())
            return;
        const QString content = choices.at(0)
                                    .toObject()
                                    .value(QLatin1String("delta"))
                                    .toObject()
                                    .value(QLatin1String("content"))
                                    .toString();
        if (!content.isEmpty() && m_reply && !m_reply->isCanceled())
            m_reply->appendDelta(content);
    }

    // A service that fails half-way through a stream reports it as an event; taking that for
    // the end of the answer would pass a truncated text off as complete.
    void failInsideStream(const QByteArray& payload)
    {
        m_done = true;
        m_idle.stop();
        const QString report = failureReport(payload, QString());
        if (m_reply)
            m_reply->fail(report);
        if (m_network && m_network->isRunning())
            m_network->abort();
    }

    QString failureReport(const QByteArray& body) const
    {
        return failureReport(
            body,
            m_timedOut
                ? QStringLiteral("Timeout: no data for %1 ms.").arg(QString::number(m_timeoutMs))
                : QString());
    }

    QString failureReport(const QByteArray& body, const QString& timeoutLine) const
    {
        QStringList lines;
        lines.append(QStringLiteral("OpenAI-compatible request failed."));
        lines.append(QStringLiteral("URL: %1").arg(m_url.toDisplayString()));
        const int status = httpStatus(m_network);
        if (status >= 0) {
            const QString reason = QString::fromUtf8(
                m_network->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
            lines.append(
                QStringLiteral("HTTP status: %1%2")
                    .arg(QString::number(status),
                         reason.isEmpty() ? QString() : QStringLiteral(" %1").arg(reason)));
        }
        if (m_network->error() != QNetworkReply::NoError)
            lines.append(
                QStringLiteral("Network error: %1 (%2)")
                    .arg(QString::number(int(m_network->error())), m_network->errorString()));
        if (!timeoutLine.isEmpty())
            lines.append(timeoutLine);
        lines.append(QStringLiteral("Response: %1").arg(bodyExtract(body)));
        return redacted(lines.join(QLatin1Char('\n')));
    }

    // A proxy or a misbehaving service may echo the request headers back in its error page.
    QString redacted(QString text) const
    {
        if (!m_apiKey.isEmpty())
            text.replace(m_apiKey, QStringLiteral("***"));
        return text;
    }

    void release()
    {
        m_idle.stop();
        m_body.clear();
        m_lines = LineSplitter();
        if (m_network) {
            disconnect(m_network, nullptr, this, nullptr);
            m_network->deleteLater();
            m_network = nullptr;
        }
        deleteLater();
    }

    QPointer<ChatReply> m_reply;
    QPointer<QNetworkReply> m_network;
    const QUrl m_url;
    const QString m_apiKey;
    const int m_timeoutMs;
    const bool m_streamed;
    bool m_sawDataEvent = false;
    bool m_done = false;
    bool m_timedOut = false;
    QTimer m_idle;
    QByteArray m_body;
    LineSplitter m_lines;
};

} // namespace

OpenAICompatibleModel::OpenAICompatibleModel(QObject* parent)
    : ChatModel(parent)
{}

OpenAICompatibleModel::~OpenAICompatibleModel() = default;

ChatReply* OpenAICompatibleModel::chat(const QVector<ChatMessage>& messages,
                                       const QVector<ToolSpec>& tools, QObject* parent)
{
    auto* reply = new ChatReply(parent ? parent : this);
    const ModelConfig profile = config();

    if (profile.baseUrl.trimmed().isEmpty() || profile.model.trimmed().isEmpty()) {
        QTimer::singleShot(0, reply,
                           [reply] { reply->fail(QStringLiteral("Missing baseUrl or model.")); });
        return reply;
    }

    // Tool calls are only ever read from a complete response, so offering tools turns
    // streaming off whatever the profile says.
    const bool streamed = profile.stream && tools.isEmpty();

    QString base = profile.baseUrl.trimmed();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl url(base + QStringLiteral("/chat/completions"), QUrl::TolerantMode);

    QJsonArray messageArray;
    for (const ChatMessage& message : messages)
        messageArray.append(message.toJson());
    QJsonObject body;
    body.insert(QLatin1String("model"), profile.model);
    body.insert(QLatin1String("messages"), messageArray);
    body.insert(QLatin1String("temperature"), profile.temperature);
    body.insert(QLatin1String("max_tokens"), profile.maxTokens);
    body.insert(QLatin1String("stream"), streamed);
    if (!tools.isEmpty()) {
        QJsonArray toolArray;
        for (const ToolSpec& tool : tools)
            toolArray.append(toolSpecToJson(tool));
        body.insert(QLatin1String("tools"), toolArray);
        body.insert(QLatin1String("tool_choice"), QStringLiteral("auto"));
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!profile.apiKey.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Bearer ") + profile.apiKey.toUtf8());

    QNetworkReply* network =
        m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    new Transfer(reply, network, url, streamed, profile.timeoutMs, profile.apiKey);
    return reply;
}

} // namespace HalvernQtLib::QtAgent
