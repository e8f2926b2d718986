#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QHostAddress>
#include <QList>

class QObject;
class QUrl;

namespace HalvernQtLib::QtAgent {

// Turns Nagle's algorithm off (TCP_NODELAY) on the TCP connections of this process to the
// port at one of the addresses. Qt 5's HTTP stack writes a request's headers and body in two
// writes and offers no way to reach its sockets; on a kept-alive connection the kernel then
// holds the body back until the server's delayed ACK, some 40 ms per request. Qt does the same
// itself from Qt 6 on.
//
// The effect is process-wide: it reaches every connection of the process to that address and
// port, whoever opened it, not only Qt's HTTP connections. Does nothing where the descriptors
// cannot be listed (anywhere but Linux).
QTAGENT_CORE_PRIVATE_EXPORT void enableLowDelayTowards(quint16 port,
                                                       const QList<QHostAddress>& addresses);

// The same for the URL's host and port. A host given as an address is used at once; a name is
// looked up first (Qt's host cache answers at once for a host its connection has just
// resolved), and the option is set on the next event-loop pass, unless context is gone by then.
QTAGENT_CORE_PRIVATE_EXPORT void enableLowDelayTowards(const QUrl& url, QObject* context);

} // namespace HalvernQtLib::QtAgent
