#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QUrl>

namespace HalvernQtLib::QtAgent {

class McpClient;

/// \file
/// The desktop's way of opening an OAuth login page for McpClient.

/// Opens url, the login page of an MCP server's authorization server, in the desktop's
/// browser with QDesktopServices::openUrl(). Nothing happens for a URL that is not http(s).
QTAGENT_WIDGETS_EXPORT void openAuthorizationUrlInBrowser(const QUrl& url);

/// Makes client open its OAuth logins in the desktop's browser: a shorthand for
/// client->setAuthorizationUrlHandler(&openAuthorizationUrlInBrowser). Call it before
/// McpClient::connectToServer().
///
/// \code
/// auto* client = new McpClient(config, this);
/// installDesktopAuthorization(client);
/// client->connectToServer();
/// \endcode
QTAGENT_WIDGETS_EXPORT void installDesktopAuthorization(McpClient* client);

} // namespace HalvernQtLib::QtAgent
