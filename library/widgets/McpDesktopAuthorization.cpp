#include "McpDesktopAuthorization.h"

#include <QtAgent/McpClient.h>

#include <QDesktopServices>

namespace HalvernQtLib::QtAgent {

void openAuthorizationUrlInBrowser(const QUrl& url)
{
    // A handler that opened anything would let a server start any program of the desktop.
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        return;
    QDesktopServices::openUrl(url);
}

void installDesktopAuthorization(McpClient* client)
{
    if (client)
        client->setAuthorizationUrlHandler(&openAuthorizationUrlInBrowser);
}

} // namespace HalvernQtLib::QtAgent
