#pragma once

#include <QJsonArray>
#include <QJsonObject>

// A tool parameter schema: {"type": "object", "properties": ..., "required": ...}, the
// last member only when required is not empty.
QJsonObject objectSchema(const QJsonObject& properties, const QJsonArray& required);
