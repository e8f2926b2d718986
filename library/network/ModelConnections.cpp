/*
 * Supplies the access manager and remembers running transfers through weak pointers, so
 * abandonAll() can end them without owning them.
 */
#include "ModelConnections_p.h"

#include "ChatTransfer_p.h"
#include "ModelListTransfer_p.h"

#include <QNetworkAccessManager>

namespace HalvernQtLib::QtAgent {

ModelConnections::ModelConnections() = default;

ModelConnections::~ModelConnections() = default;

QNetworkAccessManager* ModelConnections::manager()
{
    // A shared manager destroyed elsewhere reads as null here, and the own one takes over.
    if (m_shared)
        return m_shared;
    if (!m_own)
        m_own = std::make_unique<QNetworkAccessManager>();
    return m_own.get();
}

void ModelConnections::setShared(QNetworkAccessManager* manager)
{
    m_shared = manager;
}

void ModelConnections::track(ChatTransfer* transfer)
{
    // Deleted transfers have turned into null pointers; dropping them on each call keeps the list
    // from growing.
    m_transfers.removeAll(QPointer<ChatTransfer>());
    m_transfers.append(transfer);
}

void ModelConnections::track(ModelListTransfer* transfer)
{
    m_listings.removeAll(QPointer<ModelListTransfer>());
    m_listings.append(transfer);
}

void ModelConnections::abandonAll()
{
    // Taken first: abandoning ends a reply, whose handlers may start another call.
    const QList<QPointer<ChatTransfer>> transfers = m_transfers;
    m_transfers.clear();
    for (const QPointer<ChatTransfer>& transfer : transfers) {
        // A handler run by an earlier abandon() may have deleted this one.
        if (transfer)
            transfer->abandon();
    }
    // Copied only now, so listings started by handlers in the loop above are abandoned too.
    const QList<QPointer<ModelListTransfer>> listings = m_listings;
    m_listings.clear();
    for (const QPointer<ModelListTransfer>& listing : listings) {
        if (listing)
            listing->abandon();
    }
}

} // namespace HalvernQtLib::QtAgent
