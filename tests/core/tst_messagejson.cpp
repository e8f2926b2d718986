/*
 * Checks the conversion between ChatMessage and its JSON object in both directions. Data tables
 * feed two of the tests: one sends messages through messageToJson and messageFromJson and compares
 * field by field, the other hands over malformed objects and expects a default message plus an
 * error text naming the culprit. The remaining tests cover the trip through JSON text, the stored
 * key names and tolerated input. A recurring concern is the difference between null and empty
 * content, which has to survive storage.
 */
#include <QtAgent/ChatTypes.h>

#include <QJsonDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

QJsonObject parse(const QByteArray& text)
{
    // Malformed text and a root that is not an object both give an empty object here, with no
    // error raised.
    return QJsonDocument::fromJson(text).object();
}

ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// A failed QCOMPARE returns from this helper only, so the calling test runs on, but Qt Test has
// already recorded the failure.
void compareMessages(const ChatMessage& actual, const ChatMessage& expected)
{
    QCOMPARE(actual.role, expected.role);
    QCOMPARE(actual.content, expected.content);
    // QString() == "" is true in Qt, so the content comparison alone would let null turn into
    // empty unnoticed.
    QCOMPARE(actual.content.isNull(), expected.content.isNull());
    QCOMPARE(actual.name, expected.name);
    QCOMPARE(actual.toolCalls, expected.toolCalls);
    QCOMPARE(actual.toolCallId, expected.toolCallId);
    QCOMPARE(actual.reasoningContent, expected.reasoningContent);
}

} // namespace

class tst_MessageJson : public QObject
{
    Q_OBJECT

private slots:
    void everyFieldRoundTrips_data();
    void everyFieldRoundTrips();
    void roundTripSurvivesTextSerialisation();
    void storedFormUsesTheWireKeys();
    void badInputGivesDefaultMessageAndReason_data();
    void badInputGivesDefaultMessageAndReason();
    void unknownKeysAndWireNullContentAreAccepted();
};

void tst_MessageJson::everyFieldRoundTrips_data()
{
    QTest::addColumn<ChatMessage>("message");

    // The second call has no arguments, so the table covers both a filled and an empty argument
    // object.
    const QJsonArray calls{
        toolCallJson(QStringLiteral("call_1"), QStringLiteral("read_device"),
                     QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("Pump-001")}}),
        toolCallJson(QStringLiteral("call_2"), QStringLiteral("export_report"), {})};

    QTest::newRow("system") << message(QStringLiteral("system"), QStringLiteral("你是助手。"));
    QTest::newRow("user, empty content") << message(QStringLiteral("user"), QStringLiteral(""));
    QTest::newRow("user, null content") << message(QStringLiteral("user"), QString());
    // The NUL sits in the middle: a conversion that stopped at a terminator would lose the "d" and
    // the emoji, which itself takes two UTF-16 units.
    QTest::newRow("user, control and quote characters")
        << message(QStringLiteral("user"),
                   QStringLiteral("a\"b\\c\n\t") + QChar(0) + QStringLiteral("d \U0001F600"));

    ChatMessage assistant = message(QStringLiteral("assistant"), QString());
    assistant.toolCalls = calls;
    assistant.reasoningContent = QStringLiteral("先读取设备，再导出报告。");
    // The row stores its own copy, so setting content afterwards for the next row leaves this one
    // null.
    QTest::newRow("assistant, tool calls, reasoning, null content") << assistant;
    assistant.content = QStringLiteral("我来查一下。");
    QTest::newRow("assistant, tool calls and content") << assistant;

    ChatMessage tool = message(QStringLiteral("tool"), QStringLiteral("{\"temperature\":53.2}"));
    tool.name = QStringLiteral("read_device");
    tool.toolCallId = QStringLiteral("call_1");
    QTest::newRow("tool answer") << tool;

    ChatMessage named = message(QStringLiteral("user"), QStringLiteral("hi"));
    named.name = QStringLiteral("operator_7");
    QTest::newRow("user with a name") << named;
}

void tst_MessageJson::everyFieldRoundTrips()
{
    QFETCH(ChatMessage, message);
    // Starting from a non-empty text proves that success clears the error rather than merely
    // leaving it alone.
    QString error = QStringLiteral("stale");
    compareMessages(messageFromJson(messageToJson(message), &error), message);
    QVERIFY(error.isEmpty());
}

void tst_MessageJson::roundTripSurvivesTextSerialisation()
{
    // A stored message is read back from text, where an empty content is nothing but "".
    ChatMessage empty = message(QStringLiteral("user"), QStringLiteral(""));
    const QByteArray text = QJsonDocument(messageToJson(empty)).toJson(QJsonDocument::Compact);
    const ChatMessage back = messageFromJson(parse(text));
    QVERIFY(!back.content.isNull());
    QVERIFY(back.content.isEmpty());

    // Null content is stored by leaving the key out, so parsing the text finds no "content" and
    // must give null back, not "".
    const ChatMessage null = message(QStringLiteral("assistant"), QString());
    const QByteArray nullText = QJsonDocument(messageToJson(null)).toJson(QJsonDocument::Compact);
    QVERIFY(messageFromJson(parse(nullText)).content.isNull());
}

void tst_MessageJson::storedFormUsesTheWireKeys()
{
    // Every field is filled, because empty ones are left out of the object and their keys could
    // not be checked.
    ChatMessage full = message(QStringLiteral("assistant"), QStringLiteral("c"));
    full.name = QStringLiteral("n");
    full.toolCalls = QJsonArray{toolCallJson(QStringLiteral("i"), QStringLiteral("f"), {})};
    full.toolCallId = QStringLiteral("t");
    full.reasoningContent = QStringLiteral("r");
    QStringList keys = messageToJson(full).keys();
    keys.sort();
    QCOMPARE(keys, (QStringList{QStringLiteral("content"), QStringLiteral("name"),
                                QStringLiteral("reasoning_content"), QStringLiteral("role"),
                                QStringLiteral("tool_call_id"), QStringLiteral("tool_calls")}));
    // The counterpart: with just a role set, neither the null content nor the empty fields leave a
    // key behind.
    QCOMPARE(messageToJson(message(QStringLiteral("user"), QString())).keys(),
             QStringList{QStringLiteral("role")});
}

void tst_MessageJson::badInputGivesDefaultMessageAndReason_data()
{
    QTest::addColumn<QByteArray>("json");
    // A fragment the error must contain, not the whole text. Key names include their JSON quotes,
    // so "name" cannot match by chance inside another word.
    QTest::addColumn<QString>("reason");

    QTest::newRow("no role") << QByteArray(R"({"content":"x"})") << QStringLiteral("\"role\"");
    // An empty role is refused just like a missing one.
    QTest::newRow("empty role") << QByteArray(R"({"role":""})") << QStringLiteral("\"role\"");
    QTest::newRow("role a number") << QByteArray(R"({"role":3})") << QStringLiteral("\"role\"");
    QTest::newRow("content an object")
        << QByteArray(R"({"role":"user","content":{}})") << QStringLiteral("\"content\"");
    QTest::newRow("name a number")
        << QByteArray(R"({"role":"user","name":1})") << QStringLiteral("\"name\"");
    QTest::newRow("tool_call_id an array")
        << QByteArray(R"({"role":"tool","tool_call_id":[]})") << QStringLiteral("\"tool_call_id\"");
    QTest::newRow("reasoning a bool")
        << QByteArray(R"({"role":"assistant","reasoning_content":true})")
        << QStringLiteral("\"reasoning_content\"");
    QTest::newRow("tool_calls an object") << QByteArray(R"({"role":"assistant","tool_calls":{}})")
                                          << QStringLiteral("\"tool_calls\"");
    QTest::newRow("tool call a text") << QByteArray(R"({"role":"assistant","tool_calls":["x"]})")
                                      << QStringLiteral("tool call 0");
    QTest::newRow("tool call without id")
        << QByteArray(
               R"({"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{}"}}]})")
        << QStringLiteral("tool call 0");
    // Arguments must be a string holding JSON, not an object. The first call is valid, so the
    // reader has to get past index 0 and report the zero-based index 1.
    QTest::newRow("second tool call's arguments an object")
        << QByteArray(R"({"role":"assistant","tool_calls":[)"
                      R"({"id":"a","function":{"name":"f","arguments":"{}"}},)"
                      R"({"id":"b","function":{"name":"f","arguments":{}}}]})")
        << QStringLiteral("tool call 1");
}

void tst_MessageJson::badInputGivesDefaultMessageAndReason()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, reason);
    const QJsonObject object = parse(json);
    // Guards the table itself: a typo in a row would parse to an empty object, which lacks a role
    // and could pass the "role" rows for the wrong reason.
    QVERIFY2(!object.isEmpty(), json.constData());
    QString error;
    const ChatMessage result = messageFromJson(object, &error);
    // Nothing read before the bad key may leak out. For {"role":"user","name":1} the valid role
    // must be dropped too.
    compareMessages(result, ChatMessage());
    QVERIFY2(error.startsWith(QLatin1String("Not a chat message: ")), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Without an error output the call still fails the same way.
    compareMessages(messageFromJson(object), ChatMessage());
}

void tst_MessageJson::unknownKeysAndWireNullContentAreAccepted()
{
    QString error = QStringLiteral("stale");
    const ChatMessage result = messageFromJson(
        parse(R"({"role":"user","content":"hi","extra":{"a":1},"refusal":null})"), &error);
    QVERIFY(error.isEmpty());
    QCOMPARE(result.role, QStringLiteral("user"));
    QCOMPARE(result.content, QStringLiteral("hi"));

    // An explicit null counts as absent content and an empty tool_calls array is no error, unlike
    // the {} refused in the table above.
    const ChatMessage wire =
        messageFromJson(parse(R"({"role":"assistant","content":null,"tool_calls":[]})"), &error);
    QVERIFY(error.isEmpty());
    QVERIFY(wire.content.isNull());
}

// Only a QCoreApplication is created, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_MessageJson)
#include "tst_messagejson.moc"
