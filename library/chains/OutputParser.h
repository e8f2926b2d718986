#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

// The answer text, trimmed at both ends.
class QTAGENT_CORE_EXPORT StringOutputParser
{
public:
    QString parse(const QString& text) const;
};

// A JSON object, also when the answer wraps it in a Markdown code fence. On failure the result
// is empty and the error sink (cleared on every call) says why; an empty object is also a valid
// answer, so tell success from failure by the sink.
class QTAGENT_CORE_EXPORT JsonOutputParser
{
public:
    QJsonObject parse(const QString& text, QString* error = nullptr) const;
};

// A JSON object that must hold every required key (any value, null included). Only the first
// missing key, in the order given, is reported.
class QTAGENT_CORE_EXPORT StructuredOutputParser
{
public:
    explicit StructuredOutputParser(const QStringList& requiredKeys);

    QJsonObject parse(const QString& text, QString* error = nullptr) const;

private:
    QStringList m_requiredKeys;
};

} // namespace HalvernQtLib::QtAgent
