/*
 * Fetches a model list as a chain of GETs, one in flight at a time, and hands the collected ids to
 * a ModelListJob. The constructor sends the first request; each finished reply lands in
 * pageFinished(), which follows a same-host redirect, asks for the next page or ends the transfer.
 * What a page looks like is left to the readPage callback, so this code deals only in ids and a
 * next URL. An ending reached here goes through stop(), which drops the open reply and schedules
 * the object's deletion.
 */
#include "ModelListTransfer_p.h"

#include "ModelListJob.h"
#include "OpenAIProtocol_p.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace HalvernQtLib::QtAgent {

namespace {

// A service that keeps answering "more" with the same cursor must not hold the job for ever.
constexpr int MaxPages = 100;
// Counted over the whole transfer, not per page: five hops are followed and a sixth is reported as
// a failure.
constexpr int MaxRedirects = 5;
constexpr int ReportBodyLimit = 64 * 1024;

} // namespace

ModelListTransfer::ModelListTransfer(ModelListJob* job, const Setup& setup, QObject* owner)
    : QObject(owner)
    , m_job(job)
    , m_manager(setup.manager)
    , m_setup(setup)
{
    connect(job, &ModelListJob::canceled, this, &ModelListTransfer::stop);
    connect(job, &QObject::destroyed, this, &ModelListTransfer::stop);
    get(setup.url);
}

ModelListTransfer::~ModelListTransfer()
{
    // Disconnected before abort(), because abort() emits finished() at once and would run
    // pageFinished() on an object being destroyed.
    if (m_network) {
        disconnect(m_network, nullptr, this, nullptr);
        m_network->abort();
        m_network->deleteLater();
    }
}

void ModelListTransfer::abandon()
{
    if (m_job)
        m_job->fail(QStringLiteral("Chat model was destroyed."));
    stop();
}

void ModelListTransfer::get(const QUrl& url)
{
    // A shared manager belongs to the application and can vanish between two pages.
    if (!m_manager) {
        fail(QStringLiteral("Network access manager was destroyed."));
        stop();
        return;
    }
    // Kept as the base for a relative Location, for the reports, and to notice a next page that
    // points at itself.
    m_url = url;
    QNetworkRequest request(url);
    for (const auto& header : m_setup.headers)
        request.setRawHeader(header.first, header.second);
    // The key goes only where it was meant to go.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    if (m_setup.timeoutMs > 0)
        request.setTransferTimeout(m_setup.timeoutMs);
    m_network = m_manager->get(request);
    connect(m_network, &QNetworkReply::finished, this, &ModelListTransfer::pageFinished);
}

void ModelListTransfer::pageFinished()
{
    QNetworkReply* network = m_network;
    // Cleared first, so that get() can store the next reply and stop() does not abort the one
    // being read.
    m_network = nullptr;
    if (!network)
        return;
    network->deleteLater();
    disconnect(network, nullptr, this, nullptr);
    if (!m_job || m_job->isFinished()) {
        stop();
        return;
    }
    const int status = network->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = network->readAll();
    OpenAIProtocol::Failure failure;
    failure.heading = QStringLiteral("Model list request failed.");
    failure.url = m_url;
    failure.body = body.left(ReportBodyLimit);
    // A missing status would read as 0, and failureReport() prints any status from 0 up, so it is
    // set only when an HTTP response came.
    if (network->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        failure.status = status;
        failure.reason = QString::fromUtf8(
            network->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    }
    if (network->error() != QNetworkReply::NoError) {
        failure.networkError = int(network->error());
        failure.networkErrorText = network->errorString();
    }

    if (status >= 300 && status < 400) {
        const QUrl target =
            m_url.resolved(QUrl::fromEncoded(network->rawHeader("Location").trimmed()));
        if (m_redirects < MaxRedirects && OpenAIProtocol::isSameHostRedirect(m_url, target)) {
            ++m_redirects;
            get(target);
            return;
        }
        failure.details.append(QStringLiteral("Redirect not followed: %1")
                                   .arg(target.toDisplayString(QUrl::RemoveUserInfo)));
        fail(OpenAIProtocol::failureReport(failure, m_setup.apiKey));
        stop();
        return;
    }
    if (network->error() != QNetworkReply::NoError || status >= 400) {
        fail(OpenAIProtocol::failureReport(failure, m_setup.apiKey));
        stop();
        return;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    QStringList ids;
    QUrl next;
    // An error object sent with a success status fails the job just like a page the reader
    // refuses.
    if (parseError.error != QJsonParseError::NoError || !document.isObject() ||
        OpenAIProtocol::carriesServiceError(document.object()) ||
        !m_setup.readPage(document.object(), m_url, &ids, &next)) {
        failure.details.append(QStringLiteral("The answer is not a list of models."));
        fail(OpenAIProtocol::failureReport(failure, m_setup.apiKey));
        stop();
        return;
    }
    m_ids.append(ids);
    ++m_pages;
    // A next URL equal to this one, or a page without ids, counts as the end of the list. If page
    // 100 still names another page, the job fails instead of finishing with a shortened list.
    if (next.isValid() && !next.isEmpty() && next != m_url && !ids.isEmpty()) {
        if (m_pages >= MaxPages) {
            failure.details.append(
                QStringLiteral("More than %1 pages of models.").arg(QString::number(MaxPages)));
            fail(OpenAIProtocol::failureReport(failure, m_setup.apiKey));
            stop();
            return;
        }
        get(next);
        return;
    }
    // The transfer is wound up before finish(), so a handler run from there finds no request open.
    // m_ids is still valid, since stop() only schedules the deletion.
    QPointer<ModelListJob> job(m_job);
    stop();
    if (job)
        job->finish(m_ids);
}

void ModelListTransfer::fail(const QString& text)
{
    if (m_job)
        m_job->fail(text);
}

// May run more than once: the second time there is no reply left, and repeated deleteLater() calls
// delete once.
void ModelListTransfer::stop()
{
    if (m_network) {
        disconnect(m_network, nullptr, this, nullptr);
        m_network->abort();
        m_network->deleteLater();
        m_network = nullptr;
    }
    deleteLater();
}

} // namespace HalvernQtLib::QtAgent
