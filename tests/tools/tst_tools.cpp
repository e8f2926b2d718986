/*
 * Checks the basic parts of tools: permission names and which of them need approval, a tool built
 * from a function, and the text made from a result. Handlers are allowed to be empty or to throw,
 * and invoke() must then return a failed result with a message instead of letting anything escape.
 * Most cases are table-driven, with a data function supplying the rows for the test of the same
 * name.
 */
#include <QtAgent/Tools.h>

#include <QJsonArray>
#include <QtTest>

#include <stdexcept>

using namespace HalvernQtLib::QtAgent;

namespace {

// Overrides what it must and leaves permission() alone, so that the inherited default can be
// tested.
class BareTool : public AgentTool
{
public:
    QString name() const override { return QStringLiteral("bare"); }
    QString description() const override { return QString(); }
    QJsonObject parameters() const override { return QJsonObject(); }
    ToolResult invoke(const QJsonObject&) override { return ToolResult(); }
};

} // namespace

class TestTools : public QObject
{
    Q_OBJECT

private slots:
    void permissionNameAndApproval_data();
    void permissionNameAndApproval();
    void toolWithoutPermissionOverrideIsReadOnly();
    void functionToolKeepsWhatItWasBuiltWith();
    void functionToolWithoutHandlerFails();
    void throwingHandlerBecomesFailedResult_data();
    void throwingHandlerBecomesFailedResult();
    void resultText_data();
    void resultText();
};

void TestTools::permissionNameAndApproval_data()
{
    // The permission travels as a number, so that rows can also hold values outside the
    // enumeration.
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("needsApproval");
    // These rows pin the numeric value of each permission, so reordering the enumeration breaks
    // them. Only 0, ReadOnly, goes without approval.
    QTest::newRow("read-only") << 0 << QStringLiteral("ReadOnly") << false;
    QTest::newRow("write") << 1 << QStringLiteral("Write") << true;
    QTest::newRow("destructive") << 2 << QStringLiteral("Destructive") << true;
    QTest::newRow("network") << 3 << QStringLiteral("ExternalNetwork") << true;
    QTest::newRow("file system") << 4 << QStringLiteral("FileSystem") << true;
    QTest::newRow("command") << 5 << QStringLiteral("SystemCommand") << true;
    // A value with no name, such as 9 or -1, must ask for approval and not pass as harmless.
    QTest::newRow("above range") << 9 << QStringLiteral("Unknown") << true;
    QTest::newRow("negative") << -1 << QStringLiteral("Unknown") << true;
}

void TestTools::permissionNameAndApproval()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    QFETCH(bool, needsApproval);
    const auto permission = static_cast<ToolPermission>(value);
    QCOMPARE(permissionName(permission), name);
    QCOMPARE(requiresApproval(permission), needsApproval);
}

void TestTools::toolWithoutPermissionOverrideIsReadOnly()
{
    BareTool tool;
    QCOMPARE(tool.permission(), ToolPermission::ReadOnly);
    QVERIFY(!requiresApproval(tool.permission()));
}

void TestTools::functionToolKeepsWhatItWasBuiltWith()
{
    QJsonObject parameters;
    parameters.insert(QLatin1String("type"), QStringLiteral("object"));
    QJsonObject seen;
    // Declared before the tool, so the tool is destroyed first and leaves its parent. In the other
    // order the parent would try to delete an object on the stack.
    QObject owner;
    FunctionTool tool(
        QStringLiteral("export"), QStringLiteral("写出报告"), parameters,
        ToolPermission::FileSystem,
        [&seen](const QJsonObject& arguments) {
            // Copies the arguments out, so the test can compare what the handler received with
            // what was passed to invoke().
            seen = arguments;
            ToolResult result;
            result.success = true;
            result.content = QStringLiteral("ok");
            result.metadata.insert(QLatin1String("bytes"), 12);
            return result;
        },
        &owner);

    QCOMPARE(tool.name(), QStringLiteral("export"));
    QCOMPARE(tool.description(), QStringLiteral("写出报告"));
    QCOMPARE(tool.parameters(), parameters);
    QCOMPARE(tool.permission(), ToolPermission::FileSystem);
    QCOMPARE(tool.parent(), &owner);

    QJsonObject arguments;
    arguments.insert(QLatin1String("fileName"), QStringLiteral("a.txt"));
    const ToolResult result = tool.invoke(arguments);
    QCOMPARE(seen, arguments);
    QVERIFY(result.success);
    QCOMPARE(result.content, QStringLiteral("ok"));
    QCOMPARE(result.metadata.value(QLatin1String("bytes")).toInt(), 12);
}

void TestTools::functionToolWithoutHandlerFails()
{
    // A default-constructed handler holds no function, and calling it directly would throw;
    // invoke() has to report it with its own message.
    FunctionTool tool(QStringLiteral("empty"), QString(), QJsonObject(), ToolPermission::ReadOnly,
                      ToolHandler());
    const ToolResult result = tool.invoke(QJsonObject());
    QVERIFY(!result.success);
    QCOMPARE(result.error, QStringLiteral("Tool handler is empty."));
    // A failure carries only the error, with no leftover content, data or metadata.
    QVERIFY(result.content.isEmpty());
    QVERIFY(result.data.isEmpty());
    QVERIFY(result.metadata.isEmpty());
}

void TestTools::throwingHandlerBecomesFailedResult_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("std::exception with text")
        << 0 << QStringLiteral("Tool lookup threw an exception: 磁盘已满");
    // Without any text the message ends in a full stop and not in a colon with nothing after it.
    QTest::newRow("std::exception without text")
        << 1 << QStringLiteral("Tool lookup threw an exception.");
    QTest::newRow("not a std::exception") << 2 << QStringLiteral("Tool lookup threw an exception.");
}

void TestTools::throwingHandlerBecomesFailedResult()
{
    QFETCH(int, kind);
    QFETCH(QString, error);
    // The return type is spelled out because each path throws; without it the lambda would be
    // deduced to return void and would not fit the handler type.
    FunctionTool tool(QStringLiteral("lookup"), QString(), QJsonObject(), ToolPermission::ReadOnly,
                      [kind](const QJsonObject&) -> ToolResult {
                          if (kind == 0)
                              throw std::runtime_error("磁盘已满");
                          if (kind == 1)
                              throw std::runtime_error("");
                          // An int is not derived from std::exception, so this row passes only if
                          // invoke() catches everything.
                          throw 42;
                      });
    const ToolResult result = tool.invoke(QJsonObject());
    QVERIFY(!result.success);
    QCOMPARE(result.error, error);
    // The result has no content, so its text falls back to the error.
    QCOMPARE(toolResultText(result), error);
}

void TestTools::resultText_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("text");

    QJsonObject count;
    count.insert(QLatin1String("count"), 3);
    QJsonObject device;
    device.insert(QStringLiteral("设备"), QStringLiteral("泵"));

    // The rows fix the order in which a text is chosen: content, then error, then data, then a
    // fixed sentence. Here all three are filled in and the content is used, even though the result
    // is a failure.
    QTest::newRow("content wins over error") << false << count << QStringLiteral("结果")
                                             << QStringLiteral("oops") << QStringLiteral("结果");
    // The data holds a count of 3, but the error comes before it, so the text is "oops".
    QTest::newRow("error when no content")
        << false << count << QString() << QStringLiteral("oops") << QStringLiteral("oops");
    QTest::newRow("data as compact json")
        << true << count << QString() << QString() << QStringLiteral("{\"count\":3}");
    // Non-ASCII keys and values must appear as they are and not as escape sequences.
    QTest::newRow("data keeps non-ascii text")
        << true << device << QString() << QString() << QStringLiteral("{\"设备\":\"泵\"}");
    // With nothing to show, the success flag alone picks between the two fixed sentences of this
    // row and the next.
    QTest::newRow("empty success")
        << true << QJsonObject() << QString() << QString() << QStringLiteral("工具执行完成。");
    QTest::newRow("default result")
        << false << QJsonObject() << QString() << QString() << QStringLiteral("工具执行失败。");
}

void TestTools::resultText()
{
    QFETCH(bool, success);
    QFETCH(QJsonObject, data);
    QFETCH(QString, content);
    QFETCH(QString, error);
    QFETCH(QString, text);
    ToolResult result;
    result.success = success;
    result.data = data;
    result.content = content;
    result.error = error;
    QCOMPARE(toolResultText(result), text);
}

QTEST_GUILESS_MAIN(TestTools)
#include "tst_tools.moc"
