#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

/// One resource (a file, a record...) as an MCP server lists it; see McpClient::resources().
struct QTAGENT_CORE_EXPORT McpResourceInfo
{
    /// Where it is read from, as McpClient::readResource() takes it.
    QUrl uri;
    /// The server's name for it.
    QString name;
    /// A display name; may be empty.
    QString title;
    /// What it holds; may be empty.
    QString description;
    /// Its MIME type; empty when the server does not say.
    QString mimeType;
    /// Its size in bytes as the server gives it; -1 when it does not.
    qint64 size = -1;
};

/// A family of resources named by an RFC 6570 URI template ("file:///logs/{day}.txt"); the
/// caller expands it and reads the result with McpClient::readResource().
struct QTAGENT_CORE_EXPORT McpResourceTemplate
{
    /// The template, as the server gives it.
    QString uriTemplate;
    /// The server's name for the family.
    QString name;
    /// A display name; may be empty.
    QString title;
    /// What its resources hold; may be empty.
    QString description;
    /// The MIME type of its resources; empty when the server does not say.
    QString mimeType;
};

/// One part of a resource as McpResourceJob::contents() gives it: text or binary.
struct QTAGENT_CORE_EXPORT McpResourceContent
{
    /// The part's own URI (a resource may answer with several, a folder with its files).
    QUrl uri;
    /// Its MIME type; empty when the server does not say.
    QString mimeType;
    /// The text of a text part.
    QString text;
    /// The decoded bytes of a binary part.
    QByteArray blob;
    /// True for a binary part (blob), false for a text part (text).
    bool isBlob = false;
};

} // namespace HalvernQtLib::QtAgent
