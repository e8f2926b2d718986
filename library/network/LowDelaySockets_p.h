#pragma once

#include <QtGlobal>

class QUrl;

namespace HalvernQtLib::QtAgent {

// Turns Nagle's algorithm off (TCP_NODELAY) on this process's TCP connections to the URL's
// port (and address, when the host is an address). Qt 5's HTTP stack writes a request's headers
// and body in two writes and offers no way to reach its sockets; on a kept-alive connection the
// kernel then holds the body back until the server's delayed ACK, some 40 ms per request. Qt
// does the same itself from Qt 6 on. Does nothing where the descriptors cannot be listed.
void enableLowDelayTowards(const QUrl& url);

} // namespace HalvernQtLib::QtAgent
