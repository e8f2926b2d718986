/*
 * Turns a model's answer into trimmed text or a JSON object. The structured parser runs the JSON
 * parser first and then looks for its required keys, so a syntax error is reported before a
 * missing field.
 */
#include "OutputParser.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace HalvernQtLib::QtAgent {

namespace {

// Only a fence that opens the answer and closes after its first line counts; the first line,
// language tag included, is dropped. Anything else is left as it is and fails to parse.
QString withoutCodeFence(const QString& trimmed)
{
    const QString fence = QStringLiteral("```");
    if (!trimmed.startsWith(fence))
        return trimmed;
    const int firstLineFeed = trimmed.indexOf(QLatin1Char('\n'));
    const int lastFence = trimmed.lastIndexOf(fence);
    if (firstLineFeed < 0 || lastFence <= firstLineFeed)
        return trimmed;
    // For "```json\n{}\n```" the line feed is at 7 and the last fence at 11, so 3 characters from
    // index 8 are taken and trimmed to "{}". Text after the last fence is dropped.
    return trimmed.mid(firstLineFeed + 1, lastFence - firstLineFeed - 1).trimmed();
}

void report(QString* sink, const QString& message)
{
    if (sink)
        *sink = message;
}

} // namespace

QString StringOutputParser::parse(const QString& text) const
{
    return text.trimmed();
}

QJsonObject JsonOutputParser::parse(const QString& text, QString* error) const
{
    if (error)
        error->clear();

    // Trimmed first, because the fence is recognized only at the very start.
    const QString json = withoutCodeFence(text.trimmed());
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        report(error, parseError.errorString());
        return QJsonObject();
    }
    if (!document.isObject()) {
        report(error, QStringLiteral("JSON root is not an object."));
        return QJsonObject();
    }
    return document.object();
}

StructuredOutputParser::StructuredOutputParser(const QStringList& requiredKeys)
    : m_requiredKeys(requiredKeys)
{}

QJsonObject StructuredOutputParser::parse(const QString& text, QString* error) const
{
    // A local sink, since the caller's may be null and the outcome must be known here: an empty
    // object alone does not mean failure.
    QString jsonError;
    const QJsonObject object = JsonOutputParser().parse(text, &jsonError);
    if (!jsonError.isEmpty()) {
        report(error, jsonError);
        return QJsonObject();
    }
    if (error)
        error->clear();

    for (const QString& key : m_requiredKeys) {
        if (!object.contains(key)) {
            report(error, QStringLiteral("Missing required field: %1").arg(key));
            return QJsonObject();
        }
    }
    return object;
}

} // namespace HalvernQtLib::QtAgent
