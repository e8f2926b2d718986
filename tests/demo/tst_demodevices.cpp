/*
 * Checks the demo device list, the queries that run over it, the report export and the tools built
 * on these functions. Most tests hand demoDevices() to a free function and compare the ToolResult
 * it returns: success flag, content or error text, and JSON data. initTestCase first points the
 * temporary location at m_temp, and the export tests then look for their files there. The last
 * test goes through a ToolRegistry instead and reaches the same answers by tool name.
 */
#include "DemoDevices.h"

#include <QtAgent/ToolRegistry.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

class tst_DemoDevices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void devicesAndAbnormalOnes();
    void queryDeviceStatus_data();
    void queryDeviceStatus();
    void listsKeepDeviceOrder();
    void alarmSummaryJoinsAbnormalDevicesInOrder();
    void noAbnormalDeviceStillSucceeds();
    void percentInAlarmTextIsNotSubstitutedAgain();

    void exportWritesTheDefaultReport();
    void exportOverwritesAnOlderReport();
    void exportFileNamePath_data();
    void exportFileNamePath();
    void exportWithEmptyFileNameFails();

    void registeredTools();

private:
    // One directory serves the whole run, so a file written by one slot is still there for the
    // next. It is removed together with the test object.
    QTemporaryDir m_temp;
    QString expectedReport() const;
};

void tst_DemoDevices::initTestCase()
{
    // Reports land in the temporary directory: give this run its own, so parallel tests and
    // older files of the same name cannot interfere.
    QVERIFY(m_temp.isValid());
    // On Unix Qt takes its temporary location from TMPDIR, so this has to be set before the first
    // export.
    qputenv("TMPDIR", QFile::encodeName(m_temp.path()));
    // Canonical paths are compared because the directory may be reached through a symbolic link.
    // If this check fails, QtTest skips the test slots, so no report lands in the shared temporary
    // directory.
    QCOMPARE(QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).canonicalPath(),
             QDir(m_temp.path()).canonicalPath());
}

QString tst_DemoDevices::expectedReport() const
{
    // A title, an empty line, then id, name, status and alarm for each device. The alarm field is
    // written even when empty, so the Fan-008 line ends in a comma and a blank that belong to the
    // format.
    return QStringLiteral("Tesmer Corvane 演示报告\n\n"
                          "Pump-001, 主冷却泵, 正常, \n"
                          "Pump-002, 备用冷却泵, 预警, 温度持续升高\n"
                          "Valve-014, 蒸汽阀门, 严重, 压力波动\n"
                          "Fan-008, 排风机, 正常, \n"
                          "Motor-021, 输送电机, 预警, 振动超过阈值\n");
}

void tst_DemoDevices::devicesAndAbnormalOnes()
{
    const QVector<DemoDevice> devices = demoDevices();
    QStringList ids;
    QStringList abnormal;
    for (const DemoDevice& device : devices) {
        ids << device.id;
        if (isAbnormal(device))
            abnormal << device.id;
    }
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    QCOMPARE(ids, (QStringList{QStringLiteral("Pump-001"), QStringLiteral("Pump-002"),
                               QStringLiteral("Valve-014"), QStringLiteral("Fan-008"),
                               QStringLiteral("Motor-021")}));
    QCOMPARE(abnormal, (QStringList{QStringLiteral("Pump-002"), QStringLiteral("Valve-014"),
                                    QStringLiteral("Motor-021")}));
    QCOMPARE(devices.at(2).temperature, 88.1);
    QCOMPARE(devices.at(2).vibration, 0.66);

    // The status is matched exactly and not trimmed: one trailing blank after 正常 is enough to make
    // the device abnormal.
    DemoDevice spaced = devices.first();
    spaced.status = QStringLiteral("正常 ");
    QVERIFY(isAbnormal(spaced));
}

void tst_DemoDevices::queryDeviceStatus_data()
{
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("text");

    QTest::newRow("existing") << QJsonObject{{QStringLiteral("deviceId"),
                                              QStringLiteral("Valve-014")}}
                              << true << QStringLiteral("Valve-014 当前状态：严重。");
    // The lookup is case-sensitive, and the error repeats the id as it was asked for.
    QTest::newRow("lower-case id")
        << QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("valve-014")}} << false
        << QStringLiteral("未找到设备：valve-014");
    QTest::newRow("no arguments") << QJsonObject() << false << QStringLiteral("未找到设备：");
    // The number 14 is not converted to text. It reads as an empty id and gives the same error as
    // a missing argument.
    QTest::newRow("not a string") << QJsonObject{{QStringLiteral("deviceId"), 14}} << false
                                  << QStringLiteral("未找到设备：");
}

void tst_DemoDevices::queryDeviceStatus()
{
    QFETCH(QJsonObject, arguments);
    QFETCH(bool, success);
    QFETCH(QString, text);

    // The leading :: is required: inside this slot the plain name would find the slot itself,
    // which takes no arguments and hides the free function.
    const ToolResult result = ::queryDeviceStatus(demoDevices(), arguments);
    QCOMPARE(result.success, success);
    QCOMPARE(success ? result.content : result.error, text);
    // Whichever of content and error is not used by the outcome must stay empty.
    QCOMPARE(success ? result.error : result.content, QString());
    QVERIFY(result.metadata.isEmpty());
    // These values belong to Valve-014, the one row that succeeds. A successful row for another
    // device would need its own expected values.
    if (success) {
        QCOMPARE(result.data.value(QLatin1String("name")).toString(), QStringLiteral("蒸汽阀门"));
        QCOMPARE(result.data.value(QLatin1String("temperature")).toDouble(), 88.1);
        QCOMPARE(result.data.value(QLatin1String("vibration")).toDouble(), 0.66);
        QCOMPARE(result.data.value(QLatin1String("alarm")).toString(), QStringLiteral("压力波动"));
        // Counting the keys makes the test fail when a field is added to the answer, which the
        // single lookups above would not notice.
        QCOMPARE(result.data.size(), 6);
    } else {
        QVERIFY(result.data.isEmpty());
    }
}

void tst_DemoDevices::listsKeepDeviceOrder()
{
    const ToolResult all = queryAllDevices(demoDevices());
    QVERIFY(all.success);
    QCOMPARE(all.content,
             QStringLiteral("设备：Pump-001, Pump-002, Valve-014, Fan-008, Motor-021"));
    const QJsonArray allDevices = all.data.value(QLatin1String("devices")).toArray();
    QCOMPARE(allDevices.size(), 5);
    // Comparing the whole object pins an entry to these three keys, and shows that a device
    // without an alarm still carries the key with an empty string.
    QCOMPARE(allDevices.at(0).toObject(),
             (QJsonObject{{QStringLiteral("id"), QStringLiteral("Pump-001")},
                          {QStringLiteral("status"), QStringLiteral("正常")},
                          {QStringLiteral("alarm"), QString()}}));

    const ToolResult abnormal = findAbnormalDevices(demoDevices());
    QVERIFY(abnormal.success);
    QCOMPARE(abnormal.content, QStringLiteral("异常设备：Pump-002, Valve-014, Motor-021"));
    const QJsonArray abnormalDevices = abnormal.data.value(QLatin1String("devices")).toArray();
    QCOMPARE(abnormalDevices.size(), 3);
    // Index 2 is Motor-021: the filter drops Pump-001 and Fan-008, and the other three close up in
    // their old order.
    QCOMPARE(abnormalDevices.at(2).toObject().value(QLatin1String("alarm")).toString(),
             QStringLiteral("振动超过阈值"));
}

void tst_DemoDevices::alarmSummaryJoinsAbnormalDevicesInOrder()
{
    const ToolResult result = generateAlarmSummary(demoDevices());
    QVERIFY(result.success);
    QVERIFY(result.data.isEmpty());
    QCOMPARE(result.content, QStringLiteral("告警摘要：Pump-002 (预警): 温度持续升高; "
                                            "Valve-014 (严重): 压力波动; "
                                            "Motor-021 (预警): 振动超过阈值"));
}

void tst_DemoDevices::noAbnormalDeviceStillSucceeds()
{
    QVector<DemoDevice> devices = demoDevices();
    // Only the status is reset; the alarm texts stay. The empty results below therefore show that
    // the status decides, not the presence of an alarm text.
    for (DemoDevice& device : devices)
        device.status = QStringLiteral("正常");
    const ToolResult abnormal = findAbnormalDevices(devices);
    QVERIFY(abnormal.success);
    QCOMPARE(abnormal.content, QStringLiteral("异常设备："));
    QVERIFY(abnormal.data.value(QLatin1String("devices")).toArray().isEmpty());
    QCOMPARE(generateAlarmSummary(devices).content, QStringLiteral("告警摘要："));
}

void tst_DemoDevices::percentInAlarmTextIsNotSubstitutedAgain()
{
    // Placeholders inside the data must survive. With chained arg() calls on "%1 (%2): %3",
    // inserting the id A-%2 first would let the second call replace the %2 inside it too, giving
    // "A-预警 (预警): %3".
    const QVector<DemoDevice> devices = {
        {QStringLiteral("A-%2"), QStringLiteral("a"), QStringLiteral("预警"), 0, 0,
         QStringLiteral("%1 升高 100%")},
    };
    QCOMPARE(generateAlarmSummary(devices).content,
             QStringLiteral("告警摘要：A-%2 (预警): %1 升高 100%"));
}

void tst_DemoDevices::exportWritesTheDefaultReport()
{
    const QString path = QDir(m_temp.path()).filePath(QStringLiteral("corvane-demo-report.txt"));
    const ToolResult result = exportReport(demoDevices(), QJsonObject());
    QVERIFY2(result.success, qPrintable(result.error));
    // The path is cleaned only for this comparison; the message checked next has to quote it
    // exactly as the result returned it.
    QCOMPARE(QDir::cleanPath(result.data.value(QLatin1String("path")).toString()), path);
    QCOMPARE(
        result.content,
        QStringLiteral("报告已导出到 %1").arg(result.data.value(QLatin1String("path")).toString()));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), expectedReport());
}

void tst_DemoDevices::exportOverwritesAnOlderReport()
{
    const QString path = QDir(m_temp.path()).filePath(QStringLiteral("overwrite.txt"));
    {
        QFile older(path);
        QVERIFY(older.open(QIODevice::WriteOnly));
        // The old content is far longer than the report, so a write that did not truncate the file
        // would leave a tail of x after the text. The inner scope closes the file before the
        // export opens it.
        older.write(QByteArray(4096, 'x'));
    }
    const QJsonObject arguments{{QStringLiteral("fileName"), QStringLiteral("overwrite.txt")}};
    QVERIFY(exportReport(demoDevices(), arguments).success);
    // The second export has to replace the first: appending would leave two copies and fail the
    // comparison below.
    QVERIFY(exportReport(demoDevices(), arguments).success);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), expectedReport());
}

// Only the last part of the given path is used, so "../../etc/passwd-report.txt" is written as
// "passwd-report.txt" inside the temporary directory. Blanks around a name are kept, and a value
// that is not a string falls back to the default name.
void tst_DemoDevices::exportFileNamePath_data()
{
    QTest::addColumn<QJsonValue>("fileName");
    QTest::addColumn<QString>("writtenAs");

    QTest::newRow("plain") << QJsonValue(QStringLiteral("day.txt")) << QStringLiteral("day.txt");
    QTest::newRow("relative directories")
        << QJsonValue(QStringLiteral("../../etc/passwd-report.txt"))
        << QStringLiteral("passwd-report.txt");
    QTest::newRow("absolute path")
        << QJsonValue(QStringLiteral("/var/lib/elsewhere/abs.txt")) << QStringLiteral("abs.txt");
    QTest::newRow("blank kept as it is")
        << QJsonValue(QStringLiteral(" spaced.txt ")) << QStringLiteral(" spaced.txt ");
    QTest::newRow("not a string") << QJsonValue(7) << QStringLiteral("corvane-demo-report.txt");
}

void tst_DemoDevices::exportFileNamePath()
{
    QFETCH(QJsonValue, fileName);
    QFETCH(QString, writtenAs);

    const ToolResult result =
        exportReport(demoDevices(), QJsonObject{{QStringLiteral("fileName"), fileName}});
    QVERIFY2(result.success, qPrintable(result.error));
    const QString expected = QDir(m_temp.path()).filePath(writtenAs);
    QCOMPARE(QDir::cleanPath(result.data.value(QLatin1String("path")).toString()), expected);
    QVERIFY(QFile::exists(expected));
}

// An empty string is still a string, so the default name does not step in. The target is then the
// temporary directory itself, which cannot be opened as a file, and the error names that path
// after its prefix.
void tst_DemoDevices::exportWithEmptyFileNameFails()
{
    const ToolResult result =
        exportReport(demoDevices(), QJsonObject{{QStringLiteral("fileName"), QString()}});
    QVERIFY(!result.success);
    QVERIFY(result.content.isEmpty());
    QVERIFY(result.error.startsWith(QStringLiteral("无法写入报告：")));
    const QString path = result.error.mid(QStringLiteral("无法写入报告：").size());
    QCOMPARE(QDir(path).canonicalPath(), QDir(m_temp.path()).canonicalPath());
}

void tst_DemoDevices::registeredTools()
{
    ToolRegistry registry;
    registerDeviceTools(&registry, demoDevices());

    const QStringList names = {QStringLiteral("query_device_status"),
                               QStringLiteral("find_abnormal_devices"),
                               QStringLiteral("generate_alarm_summary"),
                               QStringLiteral("export_report"), QStringLiteral("query_all_device")};
    // The count catches an extra tool, while the loop below catches a missing one.
    QCOMPARE(registry.toolSpecs().size(), names.size());
    for (const QString& name : names) {
        AgentTool* tool = registry.tool(name);
        QVERIFY2(tool, qPrintable(name));
        // The registry is the parent of its tools, so they are deleted with it and must not be
        // used after it goes.
        QCOMPARE(tool->parent(), &registry);
        QCOMPARE(requiresApproval(tool->permission()), name == QStringLiteral("export_report"));
        const QJsonObject schema = tool->parameters();
        QCOMPARE(schema.value(QLatin1String("type")).toString(), QStringLiteral("object"));
        QVERIFY(schema.value(QLatin1String("properties")).isObject());
        // The key is left out altogether when a tool has no mandatory argument, instead of being
        // an empty array.
        QCOMPARE(schema.contains(QLatin1String("required")),
                 name == QStringLiteral("query_device_status"));
    }
    QCOMPARE(registry.tool(QStringLiteral("export_report"))->permission(),
             ToolPermission::FileSystem);
    QCOMPARE(registry.tool(QStringLiteral("query_device_status"))
                 ->parameters()
                 .value(QLatin1String("required"))
                 .toArray(),
             QJsonArray{QStringLiteral("deviceId")});
    QCOMPARE(registry.tool(QStringLiteral("export_report"))
                 ->parameters()
                 .value(QLatin1String("properties"))
                 .toObject()
                 .value(QLatin1String("fileName"))
                 .toObject()
                 .value(QLatin1String("description"))
                 .toString(),
             QStringLiteral("输出文件名"));

    // The device list passed at registration was a temporary and is gone by now, so a tool must
    // not depend on the caller keeping it alive.
    const ToolResult status =
        registry.tool(QStringLiteral("query_device_status"))
            ->invoke(QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("Fan-008")}});
    QCOMPARE(status.content, QStringLiteral("Fan-008 当前状态：正常。"));
    QCOMPARE(registry.tool(QStringLiteral("query_all_device"))->invoke(QJsonObject()).content,
             QStringLiteral("设备：Pump-001, Pump-002, Valve-014, Fan-008, Motor-021"));
}

// No widget is involved, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(tst_DemoDevices)
#include "tst_demodevices.moc"
