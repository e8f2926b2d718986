/*
 * Checks the JSON written for chat messages, tool specs and tool calls, along with message order
 * in ChatMemory, the ModelConfig defaults and the permission table. Messages are built with the
 * add...Message functions, turned into JSON and compared byte by byte with literals. That works
 * because QJsonObject keeps its keys sorted, so the literals must list keys alphabetically. The
 * cases share no state and need no event loop.
 */
#include <QtAgent/ChatTypes.h>

#include <QJsonDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// Compact output has no whitespace between tokens, so a single literal can describe the whole
// object, and an unexpected key fails the comparison just like a missing one.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class tst_ChatTypes : public QObject
{
    Q_OBJECT

private slots:
    void messageJson_data();
    void messageJson();
    void messageListFunctionsKeepNullContent();
    void toolSpecJson();
    void toolCallJson_data();
    void toolCallJson();
    void chatCompletionJsonHasOneToolCallChoice();
    void toolCallsToJsonKeepsTheArgumentsTextAsReceived();
    void chatMemoryKeepsInsertionOrder();
    void defaultModelConfig();
    void permissionNames_data();
    void permissionNames();
};

void tst_ChatTypes::messageJson_data()
{
    QTest::addColumn<ChatMessage>("message");
    QTest::addColumn<QByteArray>("json");

    // The leading :: is required: inside the class, the test slot toolCallJson() hides the library
    // function of the same name.
    const QJsonArray calls{::toolCallJson(QStringLiteral("c1"), QStringLiteral("t"), {})};
    // The rows below pick messages by index, so the order of these add calls matters. Inserting
    // one in the middle would shift the messages under the later row names.
    QVector<ChatMessage> list;
    addSystemMessage(list, QStringLiteral("sys"));
    // QStringLiteral("") is empty but not null, and that difference decides the output: this
    // message keeps "content":"", while one built with QString() has no content key.
    addUserMessage(list, QStringLiteral(""));
    addToolMessage(list, QStringLiteral("c1"), QStringLiteral("lookup"), QStringLiteral("ok"));
    addToolMessage(list, QString(), QString(), QStringLiteral("ok"));
    addAssistantMessage(list, QStringLiteral("hi"), {});
    addAssistantMessage(list, QString(), calls);
    addAssistantMessage(list, QStringLiteral("calling"), calls);

    // The role is written even when it was never set, whereas null content is left out.
    QTest::newRow("never set") << ChatMessage() << QByteArray(R"({"role":""})");
    QTest::newRow("system") << list[0] << QByteArray(R"({"content":"sys","role":"system"})");
    QTest::newRow("user, empty text") << list[1] << QByteArray(R"({"content":"","role":"user"})");
    QTest::newRow("tool") << list[2]
                          << QByteArray(R"({"content":"ok","name":"lookup","role":"tool",)"
                                        R"("tool_call_id":"c1"})");
    // An empty name or call id drops its key instead of writing an empty string.
    QTest::newRow("tool without name and id")
        << list[3] << QByteArray(R"({"content":"ok","role":"tool"})");
    QTest::newRow("assistant, no calls")
        << list[4] << QByteArray(R"({"content":"hi","role":"assistant"})");
    // The expected calls are serialised from the same array the messages were given, so these rows
    // test where the calls go in a message and not the layout of a call, which toolCallJson()
    // covers.
    const QByteArray callsJson = QJsonDocument(calls).toJson(QJsonDocument::Compact);
    QTest::newRow("assistant, calls, null content")
        << list[5] << QByteArray(R"({"role":"assistant","tool_calls":)" + callsJson + "}");
    QTest::newRow("assistant, calls and content")
        << list[6]
        << QByteArray(R"({"content":"calling","role":"assistant","tool_calls":)" + callsJson + "}");
    // Works on a copy, so list[5] stays unchanged for the provider blocks row further down.
    // reasoning_content sorts before role, hence its place in the literal.
    ChatMessage thought = list[5];
    thought.reasoningContent = QStringLiteral("先查设备");
    QTest::newRow("assistant, calls and reasoning")
        << thought
        << QByteArray(R"({"reasoning_content":"先查设备","role":"assistant","tool_calls":)" +
                      callsJson + "}");
    // Only the Anthropic model reads these; the chat-completions form must not carry them.
    ChatMessage failedTool = list[2];
    // The expected bytes are the same as in the "tool" row, which shows that the flag leaves no
    // trace in this form.
    failedTool.toolError = true;
    QTest::newRow("failed tool")
        << failedTool
        << QByteArray(R"({"content":"ok","name":"lookup","role":"tool","tool_call_id":"c1"})");
    ChatMessage signedThought = list[5];
    signedThought.providerBlocks =
        QJsonArray{QJsonObject{{QLatin1String("type"), QStringLiteral("thinking")},
                               {QLatin1String("thinking"), QStringLiteral("先查设备")},
                               {QLatin1String("signature"), QStringLiteral("sig")}}};
    QTest::newRow("assistant with provider blocks")
        << signedThought << QByteArray(R"({"role":"assistant","tool_calls":)" + callsJson + "}");
}

void tst_ChatTypes::messageJson()
{
    QFETCH(ChatMessage, message);
    QFETCH(QByteArray, json);
    QCOMPARE(compact(message.toJson()), json);
}

// The add functions must pass a null text on as null. Turning it into "" would make toJson() write
// a content key. The tool message also shows that the id and name are kept when the content is
// missing.
void tst_ChatTypes::messageListFunctionsKeepNullContent()
{
    QVector<ChatMessage> list;
    addUserMessage(list, QString());
    addToolMessage(list, QStringLiteral("id"), QStringLiteral("n"), QString());
    QCOMPARE(list.size(), 2);
    QVERIFY(list[0].content.isNull());
    QVERIFY(!list[0].toJson().contains(QLatin1String("content")));
    QVERIFY(!list[1].toJson().contains(QLatin1String("content")));
    QCOMPARE(list[1].toolCallId, QStringLiteral("id"));
    QCOMPARE(list[1].name, QStringLiteral("n"));
}

void tst_ChatTypes::toolSpecJson()
{
    ToolSpec toolSpec;
    toolSpec.name = QStringLiteral("find");
    toolSpec.description = QStringLiteral("Finds things");
    // The permission is set but does not appear in the expected JSON, so it stays on this side and
    // is not sent with the tool. The parameters were never set and still come out as an empty
    // object, not as a missing key.
    toolSpec.permission = ToolPermission::Destructive;
    QCOMPARE(compact(toolSpecToJson(toolSpec)),
             QByteArray(R"({"function":{"description":"Finds things","name":"find",)"
                        R"("parameters":{}},"type":"function"})"));
}

// argumentsText is the exact string expected inside the call: compact, with sorted keys, and with
// spaces kept inside values such as "a b.txt". No arguments give "{}", not an empty string.
void tst_ChatTypes::toolCallJson_data()
{
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("argumentsText");

    QTest::newRow("no arguments") << QJsonObject() << QStringLiteral("{}");
    QTest::newRow("one argument") << QJsonObject{{QStringLiteral("fileName"),
                                                  QStringLiteral("a b.txt")}}
                                  << QStringLiteral(R"({"fileName":"a b.txt"})");
    QTest::newRow("nested") << QJsonObject{{QStringLiteral("n"), 1},
                                           {QStringLiteral("o"),
                                            QJsonObject{{QStringLiteral("k"), true}}}}
                            << QStringLiteral(R"({"n":1,"o":{"k":true}})");
}

void tst_ChatTypes::toolCallJson()
{
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, argumentsText);
    const QJsonObject call = ::toolCallJson(QStringLiteral("id1"), QStringLiteral("fn"), arguments);
    // Comparing the full key list, which Qt returns sorted, also catches a key that should not be
    // there.
    QCOMPARE(call.keys(), (QStringList{QStringLiteral("function"), QStringLiteral("id"),
                                       QStringLiteral("type")}));
    QCOMPARE(call.value(QLatin1String("id")).toString(), QStringLiteral("id1"));
    QCOMPARE(call.value(QLatin1String("type")).toString(), QStringLiteral("function"));
    const QJsonObject function = call.value(QLatin1String("function")).toObject();
    QCOMPARE(function.keys(), (QStringList{QStringLiteral("arguments"), QStringLiteral("name")}));
    QCOMPARE(function.value(QLatin1String("name")).toString(), QStringLiteral("fn"));
    // The arguments must be JSON text inside a string. If they were a nested object, toString()
    // would return an empty string and the comparison would fail.
    QCOMPARE(function.value(QLatin1String("arguments")).toString(), argumentsText);
}

void tst_ChatTypes::chatCompletionJsonHasOneToolCallChoice()
{
    const QJsonArray calls{::toolCallJson(QStringLiteral("a"), QStringLiteral("x"), {})};
    const QJsonObject response = chatCompletionJson(calls, QStringLiteral("text"));
    // choices is the sole top-level key; the helper adds no id or usage.
    QCOMPARE(response.keys(), QStringList{QStringLiteral("choices")});
    const QJsonArray choices = response.value(QLatin1String("choices")).toArray();
    QCOMPARE(choices.size(), 1);
    const QJsonObject choice = choices.first().toObject();
    // The fallback of -1 keeps a missing index from passing as 0, which is what toInt() would
    // return without it.
    QCOMPARE(choice.value(QLatin1String("index")).toInt(-1), 0);
    QCOMPARE(choice.value(QLatin1String("finish_reason")).toString(), QStringLiteral("tool_calls"));
    const QJsonObject message = choice.value(QLatin1String("message")).toObject();
    QCOMPARE(message.value(QLatin1String("role")).toString(), QStringLiteral("assistant"));
    QCOMPARE(message.value(QLatin1String("content")).toString(), QStringLiteral("text"));
    QCOMPARE(message.value(QLatin1String("tool_calls")).toArray(), calls);
}

// What goes back to the service is what it sent, not the parsed arguments written anew.
void tst_ChatTypes::toolCallsToJsonKeepsTheArgumentsTextAsReceived()
{
    ToolCall spaced;
    spaced.id = QStringLiteral("c1");
    spaced.name = QStringLiteral("lookup");
    // The odd spacing is the point of the case: writing the parsed object anew would give
    // {"id":"P-101"} and lose it.
    spaced.argumentsText = QStringLiteral("{ \"id\" : \"P-101\" }");
    spaced.arguments = QJsonObject{{QStringLiteral("id"), QStringLiteral("P-101")}};
    // A call with nothing but a name still gets all its keys. Here the empty id and arguments are
    // written as "", unlike the empty name and id of a ChatMessage, which are left out.
    ToolCall bare;
    bare.name = QStringLiteral("ping");

    const QJsonArray calls = toolCallsToJson({spaced, bare});
    QCOMPARE(calls.size(), 2);
    const QJsonObject function = calls.at(0).toObject().value(QLatin1String("function")).toObject();
    QCOMPARE(function.value(QLatin1String("arguments")).toString(), spaced.argumentsText);
    QCOMPARE(calls.at(0).toObject().value(QLatin1String("id")).toString(), QStringLiteral("c1"));
    QCOMPARE(
        compact(calls.at(1).toObject()),
        QByteArray(R"({"function":{"arguments":"","name":"ping"},"id":"","type":"function"})"));
    QVERIFY(toolCallsToJson({}).isEmpty());
}

// Two user messages with an assistant message between them show that entries are neither grouped
// nor merged by role. Roles and contents are collected as parallel lists, so a swapped pair fails
// in both comparisons.
void tst_ChatTypes::chatMemoryKeepsInsertionOrder()
{
    ChatMemory memory;
    QVERIFY(memory.messages().isEmpty());
    memory.addSystem(QStringLiteral("s"));
    memory.addUser(QStringLiteral("u1"));
    memory.addAssistant(QStringLiteral("a"));
    memory.addUser(QStringLiteral("u2"));
    const QVector<ChatMessage> messages = memory.messages();
    QStringList roles, contents;
    for (const ChatMessage& message : messages) {
        roles << message.role;
        contents << message.content;
        QVERIFY(message.toolCalls.isEmpty());
    }
    QCOMPARE(roles, (QStringList{QStringLiteral("system"), QStringLiteral("user"),
                                 QStringLiteral("assistant"), QStringLiteral("user")}));
    QCOMPARE(contents, (QStringList{QStringLiteral("s"), QStringLiteral("u1"), QStringLiteral("a"),
                                    QStringLiteral("u2")}));
}

void tst_ChatTypes::defaultModelConfig()
{
    // These values apply wherever a caller leaves a field unset, so changing one here means
    // changing the behaviour of every such caller. 0.2 can be compared directly because QCOMPARE
    // is fuzzy for doubles.
    const ModelConfig config;
    QCOMPARE(config.provider, QStringLiteral("mock"));
    QCOMPARE(config.temperature, 0.2);
    QCOMPARE(config.maxTokens, 1024);
    QCOMPARE(config.timeoutMs, 60000);
    QVERIFY(config.stream);
    QVERIFY(config.name.isEmpty());
    QVERIFY(config.baseUrl.isEmpty());
    QVERIFY(config.apiKey.isEmpty());
    QVERIFY(config.model.isEmpty());
    QCOMPARE(config.thinkingBudget, 0);
    QVERIFY(!config.promptCaching);
    // The two base URLs differ in shape: one already ends in /v1, the other has no path. Code that
    // appends an endpoint path has to work with both.
    QVERIFY(QUrl(defaultOpenAiBaseUrl()).path() == QStringLiteral("/v1"));
    QVERIFY(QUrl(defaultDeepSeekBaseUrl()).path().isEmpty());
}

// The value is an int so that rows can also hold numbers outside the enum. Rows 0 to 5 fix the
// number of each name, so reordering the enum fails here. 9 and -1 both give "Unknown" and still
// need approval: an unrecognised permission is treated like a risky one, and ReadOnly alone goes
// without asking.
void tst_ChatTypes::permissionNames_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("needsApproval");

    QTest::newRow("0") << 0 << QStringLiteral("ReadOnly") << false;
    QTest::newRow("1") << 1 << QStringLiteral("Write") << true;
    QTest::newRow("2") << 2 << QStringLiteral("Destructive") << true;
    QTest::newRow("3") << 3 << QStringLiteral("ExternalNetwork") << true;
    QTest::newRow("4") << 4 << QStringLiteral("FileSystem") << true;
    QTest::newRow("5") << 5 << QStringLiteral("SystemCommand") << true;
    QTest::newRow("9") << 9 << QStringLiteral("Unknown") << true;
    QTest::newRow("-1") << -1 << QStringLiteral("Unknown") << true;
}

void tst_ChatTypes::permissionNames()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    QFETCH(bool, needsApproval);
    QCOMPARE(permissionName(static_cast<ToolPermission>(value)), name);
    QCOMPARE(requiresApproval(static_cast<ToolPermission>(value)), needsApproval);
}

QTEST_GUILESS_MAIN(tst_ChatTypes)
#include "tst_chattypes.moc"
