/*
 * Turns the JSON a server sends about tools, resources and prompts into the client's records. The
 * functions share no state: each reads the fields it knows, and a field that is missing or of the
 * wrong type becomes an empty or default value instead of an error. Only resourceContents() can
 * report a failure. Descriptions, titles and message texts go through the redactor, while a tool's
 * name or a resource's URI is copied as sent, so it still matches what the server knows.
 */
#include "McpContent_p.h"

#include <QJsonArray>

namespace HalvernQtLib::QtAgent::McpContent {

namespace {

// A missing key, or one that holds no string, reads as an empty string.
QString text(const QJsonObject& object, const char* key, const McpRedactor& redactor)
{
    return redactor.redact(object.value(QLatin1String(key)).toString());
}

} // namespace

// Does not redact: toolResult() and promptMessages() do that once on the joined text, and a new
// caller has to do the same.
QString partText(const QJsonObject& part)
{
    const QString type = part.value(QLatin1String("type")).toString();
    if (type == QLatin1String("text"))
        return part.value(QLatin1String("text")).toString();
    // An image of type image/png becomes "[image/png]"; without a mimeType it becomes "[image]".
    if (type == QLatin1String("image") || type == QLatin1String("audio")) {
        const QString mime = part.value(QLatin1String("mimeType")).toString();
        return QStringLiteral("[%1]").arg(mime.isEmpty() ? type : mime);
    }
    if (type == QLatin1String("resource_link"))
        return QStringLiteral("[resource_link %1]")
            .arg(part.value(QLatin1String("uri")).toString());
    if (type == QLatin1String("resource")) {
        const QJsonObject resource = part.value(QLatin1String("resource")).toObject();
        return QStringLiteral("[resource %1]").arg(resource.value(QLatin1String("uri")).toString());
    }
    // An unknown type keeps its name in brackets, so the reader still sees that something was
    // there. A part without a type, or a value that was no object, ends up as "[unknown content]".
    return QStringLiteral("[%1]").arg(type.isEmpty() ? QStringLiteral("unknown content") : type);
}

ToolResult toolResult(const QJsonObject& result, const McpRedactor& redactor)
{
    QStringList texts;
    const QJsonArray content = result.value(QLatin1String("content")).toArray();
    for (const QJsonValue& value : content)
        texts.append(partText(value.toObject()));
    ToolResult out;
    const QString joined = redactor.redact(texts.join(QLatin1Char('\n')));
    // Filled before the isError check, so a failed call carries its structured data too. Anything
    // but an object leaves data empty.
    out.data = redactor.redact(result.value(QLatin1String("structuredContent"))).toObject();
    // A missing isError, or one that is not a boolean, counts as success.
    if (result.value(QLatin1String("isError")).toBool()) {
        // An error without any content still gets a text to show. On this path content stays at
        // its default; the joined text goes into error instead.
        out.error = joined.isEmpty() ? QStringLiteral("The tool reported an error.") : joined;
        return out;
    }
    out.success = true;
    out.content = joined;
    return out;
}

McpToolInfo toolInfo(const QJsonObject& tool, const McpRedactor& redactor)
{
    McpToolInfo info;
    info.name = tool.value(QLatin1String("name")).toString();
    info.title = tool.value(QLatin1String("title")).toString();
    info.description = text(tool, "description", redactor);
    info.inputSchema = tool.value(QLatin1String("inputSchema")).toObject();
    info.annotations = tool.value(QLatin1String("annotations")).toObject();
    // The tool's own title wins over the one in its annotations. Redaction waits until one is
    // chosen, so it covers both sources.
    if (info.title.isEmpty())
        info.title = info.annotations.value(QLatin1String("title")).toString();
    info.title = redactor.redact(info.title);
    return info;
}

McpResourceInfo resourceInfo(const QJsonObject& resource, const McpRedactor& redactor)
{
    McpResourceInfo info;
    info.uri = QUrl(resource.value(QLatin1String("uri")).toString());
    info.name = text(resource, "name", redactor);
    info.title = text(resource, "title", redactor);
    info.description = text(resource, "description", redactor);
    info.mimeType = resource.value(QLatin1String("mimeType")).toString();
    const QJsonValue size = resource.value(QLatin1String("size"));
    // A missing, negative or non-numeric size leaves info.size at its default.
    if (size.isDouble() && size.toDouble() >= 0)
        info.size = static_cast<qint64>(size.toDouble());
    return info;
}

McpResourceTemplate resourceTemplate(const QJsonObject& resourceTemplate,
                                     const McpRedactor& redactor)
{
    McpResourceTemplate info;
    info.uriTemplate = resourceTemplate.value(QLatin1String("uriTemplate")).toString();
    info.name = text(resourceTemplate, "name", redactor);
    info.title = text(resourceTemplate, "title", redactor);
    info.description = text(resourceTemplate, "description", redactor);
    info.mimeType = resourceTemplate.value(QLatin1String("mimeType")).toString();
    return info;
}

// Appends as it goes: when the third part is broken, the first two are already in contents, so the
// list is complete only if this returns true. A result without parts is no error and appends
// nothing.
bool resourceContents(const QJsonObject& result, const McpRedactor& redactor,
                      QVector<McpResourceContent>* contents, QString* error)
{
    for (const QJsonValue& value : result.value(QLatin1String("contents")).toArray()) {
        const QJsonObject part = value.toObject();
        McpResourceContent content;
        content.uri = QUrl(part.value(QLatin1String("uri")).toString());
        content.mimeType = part.value(QLatin1String("mimeType")).toString();
        // A blob string decides the kind, even an empty one; a text beside it is ignored.
        if (part.value(QLatin1String("blob")).isString()) {
            // Without the abort flag Qt skips characters that are not base64 and would hand back
            // damaged bytes as if they were good.
            const auto decoded = QByteArray::fromBase64Encoding(
                part.value(QLatin1String("blob")).toString().toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) {
                *error = QStringLiteral("a part of %1 is not base64")
                             .arg(part.value(QLatin1String("uri")).toString());
                return false;
            }
            content.blob = *decoded;
            content.isBlob = true;
        } else {
            content.text = text(part, "text", redactor);
        }
        contents->append(content);
    }
    return true;
}

McpPromptInfo promptInfo(const QJsonObject& prompt, const McpRedactor& redactor)
{
    McpPromptInfo info;
    info.name = prompt.value(QLatin1String("name")).toString();
    info.title = text(prompt, "title", redactor);
    info.description = text(prompt, "description", redactor);
    for (const QJsonValue& value : prompt.value(QLatin1String("arguments")).toArray()) {
        const QJsonObject argument = value.toObject();
        McpPromptArgument entry;
        entry.name = argument.value(QLatin1String("name")).toString();
        entry.description = text(argument, "description", redactor);
        entry.required = argument.value(QLatin1String("required")).toBool();
        // An argument without a name is dropped, as there is nothing to pass its value under.
        if (!entry.name.isEmpty())
            info.arguments.append(entry);
    }
    return info;
}

QVector<ChatMessage> promptMessages(const QJsonObject& result, const McpRedactor& redactor)
{
    QVector<ChatMessage> messages;
    for (const QJsonValue& value : result.value(QLatin1String("messages")).toArray()) {
        const QJsonObject message = value.toObject();
        ChatMessage out;
        // Only the two roles a prompt may have; a server does not get to write system text.
        out.role = message.value(QLatin1String("role")).toString() == QLatin1String("assistant")
                       ? QStringLiteral("assistant")
                       : QStringLiteral("user");
        // One part by the protocol; some servers send a list.
        const QJsonValue content = message.value(QLatin1String("content"));
        QStringList texts;
        if (content.isArray()) {
            for (const QJsonValue& part : content.toArray())
                texts.append(partText(part.toObject()));
        } else {
            // A bare string or a missing content is no object, so it reads as an empty part and
            // gives "[unknown content]". An empty list, in contrast, gives a message with no text;
            // neither drops the message.
            texts.append(partText(content.toObject()));
        }
        out.content = redactor.redact(texts.join(QLatin1Char('\n')));
        messages.append(out);
    }
    return messages;
}

} // namespace HalvernQtLib::QtAgent::McpContent
