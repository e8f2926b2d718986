/*
 * Checks how three output parsers turn a model's text into a string or a JSON object. The string
 * parser trims; the JSON parser also removes a surrounding code fence and insists on an object
 * root; the structured parser adds a check for required keys. Failures come back as an empty
 * object plus a message in an optional sink string, which a success has to clear. As an empty
 * object is also a valid result, the tests compare both the value and the sink.
 */
#include <QtAgent/OutputParser.h>

#include <QJsonDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// Builds expected values. Invalid JSON or a root that isn't an object gives an empty object
// without any complaint, so a typo in a literal would look like an expected failure.
QJsonObject parsed(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Asks Qt's own JSON reader for its message, so the tests don't fix wording that belongs to Qt. An
// empty result means the reader accepted the text.
QString readerError(const QString& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError ? QString() : error.errorString();
}

} // namespace

class OutputParserTest : public QObject
{
    Q_OBJECT

private slots:
    void stringParserTrimsOnlyTheEnds();
    void jsonParser_data();
    void jsonParser();
    void bareScalarIsNotAnObject();
    void sinkIsClearedOnSuccess();
    void structuredParser_data();
    void structuredParser();
    void structuredParserWithoutSinkReturnsEmpty();
};

void OutputParserTest::stringParserTrimsOnlyTheEnds()
{
    QCOMPARE(StringOutputParser().parse(QStringLiteral(" \n\t Qt  Agent \r\n ")),
             QStringLiteral("Qt  Agent"));
    // QString treats null and empty as equal, so this accepts either for text made of blanks
    // alone.
    QCOMPARE(StringOutputParser().parse(QStringLiteral("   ")), QString());
}

void OutputParserTest::jsonParser_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonObject>("expected");
    // Empty means success; "reader" stands for the JSON reader's own description.
    QTest::addColumn<QString>("error");

    const QJsonObject object = parsed(R"({"name":"Corvane","n":1})");
    const QString reader = QStringLiteral("reader");

    QTest::newRow("plain object") << QStringLiteral(R"({"name":"Corvane","n":1})") << object
                                  << QString();
    QTest::newRow("surrounding blanks")
        << QStringLiteral("\n  {\"name\":\"Corvane\",\"n\":1}  \n") << object << QString();
    QTest::newRow("json fence") << QStringLiteral("```json\n{\"name\":\"Corvane\",\"n\":1}\n```")
                                << object << QString();
    // Blanks are trimmed outside the fence first, so that the text starts with the backticks; the
    // rest of the opening line is then dropped, with or without a language name.
    QTest::newRow("bare fence, blanks inside")
        << QStringLiteral("  ```\n\n  {\"name\":\"Corvane\",\"n\":1}  \n```  ") << object
        << QString();
    // The content ends at the last fence, and anything behind it is ignored, even on the same
    // line.
    QTest::newRow("text after the last fence is dropped")
        << QStringLiteral("```json\n{\"name\":\"Corvane\",\"n\":1}\n```trailing") << object
        << QString();
    // The expected value spells the same two characters as UTF-8 bytes, three for each, since
    // parsed takes a narrow string.
    QTest::newRow("chinese values")
        << QStringLiteral("```json\n{\"purpose\":\"构建\"}\n```")
        << parsed("{\"purpose\":\"\xe6\x9e\x84\xe5\xbb\xba\"}") << QString();
    // The returned object is the same as after a failure; the empty error column is what marks
    // this row as a success.
    QTest::newRow("empty object") << QStringLiteral("{}") << QJsonObject() << QString();
    // Without a line feed there is no opening line to remove, so the text reaches the reader with
    // its backticks and is refused.
    QTest::newRow("fence without line feed")
        << QStringLiteral("```{\"name\":\"Corvane\"}```") << QJsonObject() << reader;
    // The last fence found is the opening one, so there is no closed block and the text is left as
    // it is.
    QTest::newRow("fence not closed after first line")
        << QStringLiteral("```json\n{\"name\":\"Corvane\"}") << QJsonObject() << reader;
    // A fence counts only at the start of the trimmed text; the parser doesn't search through
    // prose for one.
    QTest::newRow("prose before fence")
        << QStringLiteral("Here it is:\n```json\n{\"name\":\"Corvane\"}\n```") << QJsonObject()
        << reader;
    QTest::newRow("array root") << QStringLiteral("[1, 2]") << QJsonObject()
                                << QStringLiteral("JSON root is not an object.");
    // The fence is removed before the root check, so the message is about the array and not about
    // the backticks.
    QTest::newRow("fenced array") << QStringLiteral("```json\n[{}]\n```") << QJsonObject()
                                  << QStringLiteral("JSON root is not an object.");
    QTest::newRow("empty text") << QString() << QJsonObject() << reader;
    QTest::newRow("blank text") << QStringLiteral(" \n ") << QJsonObject() << reader;
    QTest::newRow("broken json") << QStringLiteral("{\"name\":}") << QJsonObject() << reader;
}

void OutputParserTest::jsonParser()
{
    QFETCH(QString, text);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, error);

    // Starts with old text, so a success that leaves the sink alone fails the comparison.
    QString sink = QStringLiteral("stale");
    const QJsonObject result = JsonOutputParser().parse(text, &sink);
    QCOMPARE(result, expected);
    if (error == QLatin1String("reader")) {
        // Needed besides the comparison: if the reader accepted the text and the sink stayed
        // empty, two empty strings would compare equal.
        QVERIFY(!sink.isEmpty());
        // The reader gets the whole trimmed text, fence included, which matches because in the
        // "reader" rows no fence is removed.
        QCOMPARE(sink, readerError(text.trimmed()));
    } else {
        QCOMPARE(sink, error);
    }
    // The sink is optional, and leaving it out must not change the result.
    QCOMPARE(JsonOutputParser().parse(text), expected);
}

void OutputParserTest::bareScalarIsNotAnObject()
{
    // Qt 5's reader rejects a bare scalar outright; a reader that accepts it still has no object.
    for (const QString& text : {QStringLiteral("42"), QStringLiteral("\"text\"")}) {
        QString sink;
        QVERIFY(JsonOutputParser().parse(text, &sink).isEmpty());
        QVERIFY(!sink.isEmpty());
        // The expected message depends on the reader in use: its own error if it refuses the
        // scalar, otherwise the message about the root.
        const QString reader = readerError(text);
        QCOMPARE(sink, reader.isEmpty() ? QStringLiteral("JSON root is not an object.") : reader);
    }
}

void OutputParserTest::sinkIsClearedOnSuccess()
{
    QString sink;
    JsonOutputParser().parse(QStringLiteral("nope"), &sink);
    QVERIFY(!sink.isEmpty());
    // Reuses the sink filled by the failure above. The result is empty in both cases, so the
    // cleared sink is the sole sign that this call succeeded.
    QCOMPARE(JsonOutputParser().parse(QStringLiteral("{}"), &sink), QJsonObject());
    QVERIFY(sink.isEmpty());

    StructuredOutputParser structured({QStringLiteral("a")});
    // The JSON is valid here and the required key is what is missing, so this covers clearing
    // after an error raised by the structured check itself.
    structured.parse(QStringLiteral("{}"), &sink);
    QVERIFY(!sink.isEmpty());
    structured.parse(QStringLiteral("{\"a\":1}"), &sink);
    QVERIFY(sink.isEmpty());
}

void OutputParserTest::structuredParser_data()
{
    QTest::addColumn<QStringList>("required");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QJsonObject>("expected");
    QTest::addColumn<QString>("error");

    const QStringList namePurpose{QStringLiteral("name"), QStringLiteral("purpose")};
    const QString full = QStringLiteral(
        "{\"name\":\"Corvane\",\"purpose\":\"构建 Qt 原生智能体应用\",\"confidence\":0.92}");

    // Required keys are a minimum, not a filter: confidence isn't in the list and still appears in
    // the result.
    QTest::newRow("all keys, extras kept")
        << namePurpose << full << QJsonDocument::fromJson(full.toUtf8()).object() << QString();
    // Both keys are missing, but the check follows the order of the required list and stops at the
    // first gap, so purpose isn't mentioned.
    QTest::newRow("empty object reports first key")
        << namePurpose << QStringLiteral("{}") << QJsonObject()
        << QStringLiteral("Missing required field: name");
    // One missing key discards the whole object; the name that was found isn't returned.
    QTest::newRow("second key missing")
        << namePurpose << QStringLiteral("{\"name\":\"x\"}") << QJsonObject()
        << QStringLiteral("Missing required field: purpose");
    // The check looks for the key, not for a usable value, so callers still have to handle null
    // themselves.
    QTest::newRow("null counts as present")
        << namePurpose << QStringLiteral("{\"name\":null,\"purpose\":1}")
        << parsed("{\"name\":null,\"purpose\":1}") << QString();
    QTest::newRow("fenced") << namePurpose
                            << QStringLiteral("```json\n{\"name\":1,\"purpose\":2}\n```")
                            << parsed("{\"name\":1,\"purpose\":2}") << QString();
    // The key check must not run after a JSON failure: the empty result would lack name, and that
    // message would replace the real cause.
    QTest::newRow("json error stands") << namePurpose << QStringLiteral("[]") << QJsonObject()
                                       << QStringLiteral("JSON root is not an object.");
    QTest::newRow("no required keys")
        << QStringList() << QStringLiteral("{}") << QJsonObject() << QString();
}

void OutputParserTest::structuredParser()
{
    QFETCH(QStringList, required);
    QFETCH(QString, text);
    QFETCH(QJsonObject, expected);
    QFETCH(QString, error);

    QString sink = QStringLiteral("stale");
    QCOMPARE(StructuredOutputParser(required).parse(text, &sink), expected);
    QCOMPARE(sink, error);
}

void OutputParserTest::structuredParserWithoutSinkReturnsEmpty()
{
    // Both failure paths, broken JSON and a missing key, run without a sink here, so neither may
    // write through it unchecked.
    const StructuredOutputParser parser({QStringLiteral("name")});
    QVERIFY(parser.parse(QStringLiteral("not json")).isEmpty());
    QVERIFY(parser.parse(QStringLiteral("{\"other\":1}")).isEmpty());
    QCOMPARE(parser.parse(QStringLiteral("{\"name\":1}")), parsed("{\"name\":1}"));
    QString sink;
    parser.parse(QStringLiteral("not json"), &sink);
    // The reader's message passes through the structured parser unchanged.
    QCOMPARE(sink, readerError(QStringLiteral("not json")));
}

QTEST_GUILESS_MAIN(OutputParserTest)
#include "tst_outputparser.moc"
