#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

// How to reach one MCP server: a program to start (stdio), or a URL (Streamable HTTP) when
// command is empty. Only ever built from the user's own configuration.
struct QTAGENT_CORE_EXPORT McpServerConfig
{
    QString name;
    // stdio: started directly, never through a shell. The child sees the listed variables plus
    // PATH and HOME of this process, nothing else.
    QString command;
    QStringList arguments;
    QMap<QString, QString> environment;
    QString workingDirectory;
    // Streamable HTTP.
    QUrl url;
    QMap<QString, QString> headers;
    // Whether the server's tool annotations may lower the permission below "needs approval".
    bool trusted = false;
    // Per request; 0 means no limit.
    int requestTimeoutMs = 60000;
};

} // namespace HalvernQtLib::QtAgent
