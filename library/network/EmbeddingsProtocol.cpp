/*
 * Builds the address and body of an embeddings request, checks and decodes its answer, and adds up
 * the usage of several answers. The functions share no state. Decoding is all or nothing: the
 * first check that fails puts its reason in the error and returns without vectors. On success the
 * vectors stand in the order of the texts that were sent, whatever order the service listed them
 * in.
 */
#include "EmbeddingsProtocol_p.h"

#include "OpenAIProtocol_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace HalvernQtLib::QtAgent::EmbeddingsProtocol {

namespace {

// Checked before narrowing: 1e39 is a finite double but lies beyond the largest float, about
// 3.4e38, and converting it would be undefined.
bool isFiniteFloat(double value)
{
    return std::isfinite(value) && std::abs(value) <= double(std::numeric_limits<float>::max());
}

// Accepts both encodings of an embedding, base64 text and an array of numbers. On false the error
// is set and the vector may be partly filled, so it must not be used.
bool decodeVector(const QJsonValue& embedding, QVector<float>* vector, QString* error)
{
    if (embedding.isString()) {
        const QByteArray text = embedding.toString().toLatin1();
        const QByteArray bytes = QByteArray::fromBase64(text);
        // Four bytes make one float: 12 bytes give 3 numbers, 10 bytes are refused. Text that
        // decodes to no bytes at all is refused here too, so that it is not taken for an empty
        // embedding.
        if (bytes.size() % 4 != 0 || (bytes.isEmpty() && !text.isEmpty())) {
            *error = QStringLiteral("a base64 embedding is not a whole number of 32-bit floats");
            return false;
        }
        vector->resize(bytes.size() / 4);
        const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
        for (int i = 0; i < vector->size(); ++i) {
            // The bytes are little-endian whatever the machine's own order is, so they are read
            // one float at a time instead of being copied as a block.
            const float value = qFromLittleEndian<float>(data + 4 * i);
            // Raw bits can spell infinity or NaN, which a JSON number cannot.
            if (!std::isfinite(value)) {
                *error = QStringLiteral("an embedding holds a number that is not finite");
                return false;
            }
            (*vector)[i] = value;
        }
        return true;
    }
    if (!embedding.isArray()) {
        *error = QStringLiteral("an item has no \"embedding\" array or base64 text");
        return false;
    }
    const QJsonArray numbers = embedding.toArray();
    vector->resize(numbers.size());
    for (int i = 0; i < numbers.size(); ++i) {
        const QJsonValue number = numbers.at(i);
        if (!number.isDouble()) {
            *error = QStringLiteral("an embedding holds something other than a number");
            return false;
        }
        if (!isFiniteFloat(number.toDouble())) {
            *error = QStringLiteral("an embedding holds a number that is not finite");
            return false;
        }
        (*vector)[i] = float(number.toDouble());
    }
    return true;
}

} // namespace

QUrl requestUrl(const QString& baseUrl)
{
    QString base = baseUrl.trimmed();
    // Removes every trailing slash, so that a base ending in /v1 and one ending in /v1// both lead
    // to /v1/embeddings.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QStringLiteral("/embeddings"), QUrl::TolerantMode);
}

// The order of the texts matters: decodeAnswer() returns the vectors by position in this list.
QJsonObject requestBody(const QString& model, const QStringList& texts)
{
    return QJsonObject{{QLatin1String("model"), model},
                       {QLatin1String("input"), QJsonArray::fromStringList(texts)}};
}

// expectedCount is the number of texts sent. An expectedDimensions of 0 or less means the size is
// not known; the first vector then sets it for the rest.
Answer decodeAnswer(const QByteArray& body, int expectedCount, int expectedDimensions)
{
    Answer answer;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        answer.error = QStringLiteral("the answer is not a JSON object");
        return answer;
    }
    const QJsonObject object = document.object();
    // Comes before the look at "data", so that the service's own message is reported and not
    // merely that the array is missing.
    if (OpenAIProtocol::carriesServiceError(object)) {
        answer.error = OpenAIProtocol::bodyExtract(body);
        return answer;
    }
    const QJsonValue data = object.value(QLatin1String("data"));
    if (!data.isArray()) {
        answer.error = QStringLiteral("the answer has no \"data\" array");
        return answer;
    }
    const QJsonArray items = data.toArray();
    // With the count exact and repeated indexes refused below, every slot of the result is filled
    // exactly once.
    if (items.size() != expectedCount) {
        answer.error = QStringLiteral("%1 embeddings came for %2 texts")
                           .arg(QString::number(items.size()), QString::number(expectedCount));
        return answer;
    }

    QVector<QVector<float>> vectors(expectedCount);
    QVector<bool> seen(expectedCount, false);
    int indexed = 0;
    for (const QJsonValue& value : items)
        indexed += value.toObject().contains(QLatin1String("index")) ? 1 : 0;
    // Either all items are placed by index or all by position. In a mixture, an item without an
    // index could claim the slot that another one names.
    if (indexed != 0 && indexed != items.size()) {
        answer.error = QStringLiteral("some items have an \"index\" and some have none");
        return answer;
    }
    int dimensions = expectedDimensions;
    for (int position = 0; position < items.size(); ++position) {
        const QJsonObject item = items.at(position).toObject();
        int index = position;
        if (indexed) {
            const QJsonValue given = item.value(QLatin1String("index"));
            // Anything but a number becomes -1 here. The whole-number and range tests come before
            // the cast to int, so 1.5, -1 and, for two texts, 2 are all refused.
            const double number = given.toDouble(-1);
            if (!given.isDouble() || number != std::floor(number) || number < 0 ||
                number >= expectedCount) {
                answer.error = QStringLiteral("an item's \"index\" is not one of 0 to %1")
                                   .arg(expectedCount - 1);
                return answer;
            }
            index = int(number);
            if (seen.at(index)) {
                answer.error = QStringLiteral("two items have the \"index\" %1").arg(index);
                return answer;
            }
        }
        seen[index] = true;
        QVector<float> vector;
        if (!decodeVector(item.value(QLatin1String("embedding")), &vector, &answer.error))
            return answer;
        if (vector.isEmpty()) {
            answer.error = QStringLiteral("an embedding is empty");
            return answer;
        }
        // With no expected size and vectors of 3, 3 and 2 numbers, the first sets 3 and the last
        // fails with "3 and 2 dimensions".
        if (dimensions <= 0)
            dimensions = vector.size();
        if (vector.size() != dimensions) {
            answer.error =
                expectedDimensions > 0
                    ? QStringLiteral("an embedding has %1 dimensions where %2 were expected")
                          .arg(QString::number(vector.size()), QString::number(dimensions))
                    : QStringLiteral("the embeddings differ in size (%1 and %2 dimensions)")
                          .arg(QString::number(dimensions), QString::number(vector.size()));
            return answer;
        }
        // Stored by index, not by arrival: items that come with the indexes 1 and 0 end up in the
        // order of their texts.
        vectors[index] = vector;
    }
    // Assigned only after the last item has passed, which keeps a partial result out of a failed
    // answer.
    answer.vectors = vectors;
    answer.usage = object.value(QLatin1String("usage")).toObject();
    return answer;
}

// Adds numbers key by key and takes over keys the total lacks: 5 prompt tokens plus 3 give 8. If a
// key is in both but either value is not a number, as with nested objects, the earlier value
// stays.
QJsonObject addedUsage(const QJsonObject& total, const QJsonObject& more)
{
    QJsonObject sum = total;
    for (auto it = more.constBegin(); it != more.constEnd(); ++it) {
        const QJsonValue earlier = sum.value(it.key());
        if (earlier.isDouble() && it.value().isDouble())
            sum.insert(it.key(), earlier.toDouble() + it.value().toDouble());
        else if (!sum.contains(it.key()))
            sum.insert(it.key(), it.value());
    }
    return sum;
}

} // namespace HalvernQtLib::QtAgent::EmbeddingsProtocol
