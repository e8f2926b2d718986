#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

// The OpenAI embeddings wire format: {"model", "input": [...]} to <baseUrl>/embeddings, and
// {"data": [{"index", "embedding"}], "usage"} back, the embedding as floats or as base64 of
// little-endian 32-bit floats ("encoding_format": "base64"). Kept apart from the transfer so
// the model, the tests and a fuzzer share one reading of it.
namespace HalvernQtLib::QtAgent::EmbeddingsProtocol {

// <baseUrl>/embeddings; the base trimmed and stripped of trailing slashes.
QTAGENT_CORE_PRIVATE_EXPORT QUrl requestUrl(const QString& baseUrl);
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject requestBody(const QString& model, const QStringList& texts);

struct Answer
{
    QVector<QVector<float>> vectors; // in input order
    QJsonObject usage;
    QString error; // empty when the answer is good
};

// The answer to a request of expectedCount texts. expectedDimensions > 0 requires that size;
// otherwise every vector must have the size of the first. Items are put in order by "index"
// (all given, each once, 0 to count - 1), or taken in order when none has one. Any other
// shape, a number that is not finite as a float, or a service error is an error.
QTAGENT_CORE_PRIVATE_EXPORT Answer decodeAnswer(const QByteArray& body, int expectedCount,
                                                int expectedDimensions);

// usage objects added key by key where both hold numbers, so a job of several requests
// reports one total.
QTAGENT_CORE_PRIVATE_EXPORT QJsonObject addedUsage(const QJsonObject& total,
                                                   const QJsonObject& more);

} // namespace HalvernQtLib::QtAgent::EmbeddingsProtocol
