/*
 * Builds the JSON frame around tool parameter definitions; an empty required array leaves just the
 * type and properties members.
 */
#include "ObjectSchema.h"

#include <QString>

QJsonObject objectSchema(const QJsonObject& properties, const QJsonArray& required)
{
    QJsonObject schema{{QLatin1String("type"), QStringLiteral("object")},
                       {QLatin1String("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QLatin1String("required"), required);
    return schema;
}
