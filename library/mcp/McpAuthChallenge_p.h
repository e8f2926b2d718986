#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// One challenge of a WWW-Authenticate header: its scheme and its parameters (names in lower
// case, quoted values unescaped).
struct QTAGENT_CORE_PRIVATE_EXPORT McpAuthChallenge
{
    QString scheme;
    QHash<QString, QString> params;

    QString param(const QString& name) const { return params.value(name); }
    QStringList scopes() const;
    bool isBearer() const;
};

// Every challenge of header, in order; a header may hold several ("Basic realm=..., Bearer
// scope=..."), and Qt joins repeated headers with ", ".
QTAGENT_CORE_PRIVATE_EXPORT QVector<McpAuthChallenge> parseAuthenticate(const QByteArray& header);
// The Bearer challenge of header, or an empty one (no scheme) when it has none.
QTAGENT_CORE_PRIVATE_EXPORT McpAuthChallenge bearerChallenge(const QByteArray& header);

} // namespace HalvernQtLib::QtAgent
