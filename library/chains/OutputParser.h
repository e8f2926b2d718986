#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

/// The answer text, trimmed at both ends.
class QTAGENT_CORE_EXPORT StringOutputParser
{
public:
    /// text without leading and trailing white space.
    QString parse(const QString& text) const;
};

/// A JSON object, also when the answer wraps it in a Markdown code fence. On failure the result
/// is empty and the error sink (cleared on every call) says why; an empty object is also a valid
/// answer, so tell success from failure by the sink.
class QTAGENT_CORE_EXPORT JsonOutputParser
{
public:
    /// The object text holds; on failure an empty one, and error (when given) says why: the JSON
    /// parser's message or "JSON root is not an object.".
    QJsonObject parse(const QString& text, QString* error = nullptr) const;
};

/// A JSON object that must hold every required key (any value, null included). Only the first
/// missing key, in the order given, is reported.
class QTAGENT_CORE_EXPORT StructuredOutputParser
{
public:
    /// A parser that asks for each of requiredKeys.
    explicit StructuredOutputParser(const QStringList& requiredKeys);

    /// As JsonOutputParser::parse(), and also empty with "Missing required field: <key>" when
    /// a required key is missing.
    QJsonObject parse(const QString& text, QString* error = nullptr) const;

private:
    QStringList m_requiredKeys;
};

} // namespace HalvernQtLib::QtAgent
