/*
 * Sets TCP_NODELAY on sockets this process already has open to a port at given addresses. The URL
 * overload works out the port and addresses, with a lookup when the host is a name, and passes
 * them to the address overload. On Linux that one walks the descriptor list and picks sockets by
 * their peer. Connections opened later are not reached, so the call belongs after connecting.
 */
#include "LowDelaySockets_p.h"

#include <QHostInfo>
#include <QUrl>

#if defined(Q_OS_LINUX)
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#endif

namespace HalvernQtLib::QtAgent {

#if defined(Q_OS_LINUX)

namespace {

bool isConnectionTo(int descriptor, quint16 port, const QList<QHostAddress>& addresses)
{
    int type = 0;
    socklen_t length = sizeof(type);
    // Fails for descriptors that are not sockets, such as plain files, which rules them out here.
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer{};
    length = sizeof(peer);
    // A listening or unconnected socket has no peer and drops out.
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return false;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        return false;
    // The port is in network byte order: 443 is stored as 01 BB, which a little-endian machine
    // would read as 47873 without ntohs().
    const quint16 peerPort =
        ntohs(peer.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_port
                                        : reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    if (peerPort != port)
        return false;
    const QHostAddress peerAddress(reinterpret_cast<const sockaddr*>(&peer));
    for (const QHostAddress& address : addresses) {
        // A dual-stack IPv6 socket reports an IPv4 peer in mapped form, which would otherwise not
        // equal the plain IPv4 address.
        if (address.isEqual(peerAddress, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    }
    return false;
}

} // namespace

void enableLowDelayTowards(quint16 port, const QList<QHostAddress>& addresses)
{
    if (addresses.isEmpty())
        return;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return;
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which hold no digits, and the descriptor opendir() itself opened for
        // this listing.
        if (end == entry->d_name || *end != '\0' || descriptor == own)
            continue;
        if (!isConnectionTo(int(descriptor), port, addresses))
            continue;
        int enabled = 0;
        socklen_t length = sizeof(enabled);
        if (getsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &enabled, &length) == 0 &&
            !enabled) {
            enabled = 1;
            setsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &enabled, sizeof(enabled));
        }
    }
    closedir(directory);
}

#else

void enableLowDelayTowards(quint16, const QList<QHostAddress>&) {}

#endif

void enableLowDelayTowards(const QUrl& url, QObject* context)
{
    // An explicit port wins; without one, https gives 443 and any other scheme 80.
    const quint16 port = quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    const QHostAddress address(url.host());
    if (!address.isNull()) {
        enableLowDelayTowards(port, {address});
        return;
    }
    if (url.host().isEmpty() || !context)
        return;
    // Only the port is captured, by value, since url may be gone when the lookup answers.
    QHostInfo::lookupHost(url.host(), context, [port](const QHostInfo& info) {
        if (info.error() == QHostInfo::NoError)
            enableLowDelayTowards(port, info.addresses());
    });
}

} // namespace HalvernQtLib::QtAgent
