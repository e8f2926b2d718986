#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace HalvernQtLib::QtAgent {

class ModelListJob;

// The GETs of one model list, page after page, until the job has every id. It belongs to the
// model; the job's cancel or destruction stops it, and so does the model's.
class ModelListTransfer : public QObject
{
    Q_DISABLE_COPY(ModelListTransfer)

public:
    // What one page says: its ids, and the URL of the next page (empty when it was the last).
    // False when the page is not a list at all.
    using PageReader =
        std::function<bool(const QJsonObject& page, const QUrl& url, QStringList* ids, QUrl* next)>;

    struct Setup
    {
        QNetworkAccessManager* manager = nullptr;
        QUrl url;
        QList<QPair<QByteArray, QByteArray>> headers;
        QString apiKey;
        int timeoutMs = 0;
        PageReader readPage;
    };

    ModelListTransfer(ModelListJob* job, const Setup& setup, QObject* owner);
    ~ModelListTransfer() override;

    // The model is going away.
    void abandon();

private:
    void get(const QUrl& url);
    void pageFinished();
    void fail(const QString& text);
    void stop();

    QPointer<ModelListJob> m_job;
    QPointer<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_network;
    const Setup m_setup;
    QUrl m_url;
    QStringList m_ids;
    int m_pages = 0;
    int m_redirects = 0;
};

} // namespace HalvernQtLib::QtAgent
