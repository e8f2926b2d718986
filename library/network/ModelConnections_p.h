#pragma once

#include <QList>
#include <QPointer>

#include <memory>

class QNetworkAccessManager;

namespace HalvernQtLib::QtAgent {

class ChatTransfer;
class ModelListTransfer;

// What a network model keeps of its connections: the access manager it was given (or one of
// its own, made on first use) and the transfers still running, so that destroying the model
// fails their replies and jobs instead of leaving them waiting.
class ModelConnections
{
public:
    ModelConnections();
    ~ModelConnections();
    Q_DISABLE_COPY(ModelConnections)

    QNetworkAccessManager* manager();
    void setShared(QNetworkAccessManager* manager);

    void track(ChatTransfer* transfer);
    void track(ModelListTransfer* transfer);
    // Called from the model's destructor, while the model is still whole.
    void abandonAll();

private:
    QPointer<QNetworkAccessManager> m_shared;
    std::unique_ptr<QNetworkAccessManager> m_own;
    QList<QPointer<ChatTransfer>> m_transfers;
    QList<QPointer<ModelListTransfer>> m_listings;
};

} // namespace HalvernQtLib::QtAgent
