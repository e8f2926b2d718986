/*
 * Supplies a fixed list of demo devices and the tools that let a model query it, summarise its
 * alarms and export it as a text file. Each tool function takes the list and, where needed, the
 * call's JSON arguments, and answers with a ToolResult: text and, for some tools, data on success,
 * or an error text on failure. registerDeviceTools wraps these functions with their descriptions,
 * parameter schemas and permissions. The status text "正常" alone decides which devices count as
 * abnormal, for the listing and the alarm summary alike.
 */
#include "DemoDevices.h"

#include "ObjectSchema.h"

#include <QtAgent/ToolRegistry.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>

using HalvernQtLib::QtAgent::FunctionTool;
using HalvernQtLib::QtAgent::ToolPermission;
using HalvernQtLib::QtAgent::ToolRegistry;
using HalvernQtLib::QtAgent::ToolResult;

namespace {

// No conversion takes place: a missing key, or a deviceId sent as the number 1, gives an empty
// string, and the query then ends in its not-found error.
QString stringArgument(const QJsonObject& arguments, QLatin1String key)
{
    const QJsonValue value = arguments.value(key);
    return value.isString() ? value.toString() : QString();
}

QJsonObject stringParameter(const QString& description)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                       {QStringLiteral("description"), description}};
}

// The listing tools share one form: the devices' summaries as data, their ids as text.
ToolResult deviceListResult(const QVector<DemoDevice>& devices, bool onlyAbnormal,
                            const QString& contentTemplate)
{
    QJsonArray summaries;
    QStringList ids;
    for (const DemoDevice& device : devices) {
        if (onlyAbnormal && !isAbnormal(device))
            continue;
        summaries.append(deviceSummaryJson(device));
        ids.append(device.id);
    }
    ToolResult result;
    // Finding nothing is a success too: "devices" is then an empty array and the text ends after
    // its colon. With the demo list the abnormal filter gives "异常设备：Pump-002, Valve-014,
    // Motor-021".
    result.success = true;
    result.data.insert(QLatin1String("devices"), summaries);
    result.content = contentTemplate.arg(ids.join(QStringLiteral(", ")));
    return result;
}

} // namespace

QVector<DemoDevice> demoDevices()
{
    // The values are matched to the fields by position, so reordering the fields of DemoDevice
    // means reordering every row here.
    return {
        {QStringLiteral("Pump-001"), QStringLiteral("主冷却泵"), QStringLiteral("正常"), 53.2, 0.18,
         QString()},
        {QStringLiteral("Pump-002"), QStringLiteral("备用冷却泵"), QStringLiteral("预警"), 74.5,
         0.42, QStringLiteral("温度持续升高")},
        {QStringLiteral("Valve-014"), QStringLiteral("蒸汽阀门"), QStringLiteral("严重"), 88.1,
         0.66, QStringLiteral("压力波动")},
        {QStringLiteral("Fan-008"), QStringLiteral("排风机"), QStringLiteral("正常"), 42.0, 0.12,
         QString()},
        {QStringLiteral("Motor-021"), QStringLiteral("输送电机"), QStringLiteral("预警"), 69.3,
         0.39, QStringLiteral("振动超过阈值")},
    };
}

// Compares with the exact text used in demoDevices, so an empty, misspelt or newly added status
// counts as abnormal.
bool isAbnormal(const DemoDevice& device)
{
    return device.status != QStringLiteral("正常");
}

QJsonObject deviceSummaryJson(const DemoDevice& device)
{
    QJsonObject object;
    object.insert(QLatin1String("id"), device.id);
    object.insert(QLatin1String("status"), device.status);
    object.insert(QLatin1String("alarm"), device.alarm);
    return object;
}

QJsonObject deviceJson(const DemoDevice& device)
{
    // Built on the summary, so the id, status and alarm keys stay the same in the short and the
    // full form.
    QJsonObject object = deviceSummaryJson(device);
    object.insert(QLatin1String("name"), device.name);
    object.insert(QLatin1String("temperature"), device.temperature);
    object.insert(QLatin1String("vibration"), device.vibration);
    return object;
}

ToolResult queryDeviceStatus(const QVector<DemoDevice>& devices, const QJsonObject& arguments)
{
    const QString deviceId = stringArgument(arguments, QLatin1String("deviceId"));
    ToolResult result;
    for (const DemoDevice& device : devices) {
        // Ids must match exactly, including case: "pump-001" does not find "Pump-001". With
        // duplicate ids the first device in the list wins.
        if (device.id == deviceId) {
            result.success = true;
            result.data = deviceJson(device);
            result.content = QStringLiteral("%1 当前状态：%2。").arg(device.id, device.status);
            return result;
        }
    }
    result.error = QStringLiteral("未找到设备：%1").arg(deviceId);
    return result;
}

ToolResult queryAllDevices(const QVector<DemoDevice>& devices)
{
    return deviceListResult(devices, false, QStringLiteral("设备：%1"));
}

ToolResult findAbnormalDevices(const QVector<DemoDevice>& devices)
{
    return deviceListResult(devices, true, QStringLiteral("异常设备：%1"));
}

ToolResult generateAlarmSummary(const QVector<DemoDevice>& devices)
{
    QStringList items;
    for (const DemoDevice& device : devices) {
        // One substitution for all three, so a "%1" inside an alarm text stays as it is.
        if (isAbnormal(device))
            items.append(QStringLiteral("%1 (%2): %3").arg(device.id, device.status, device.alarm));
    }
    ToolResult result;
    result.success = true;
    // Entries follow the order of the list: "Pump-002 (预警): 温度持续升高; Valve-014 (严重): 压力波动;
    // Motor-021 (预警): 振动超过阈值". Without abnormal devices the text stops after the colon and is
    // still a success.
    result.content = QStringLiteral("告警摘要：%1").arg(items.join(QStringLiteral("; ")));
    return result;
}

// Drops any folders from the given name and places what is left in the temporary folder, so
// "reports/a.txt" becomes "a.txt" there.
QString reportPath(const QString& fileName)
{
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    // An empty last part leaves the directory itself, which then fails to open as a file.
    return QDir(directory).filePath(QFileInfo(fileName).fileName());
}

ToolResult exportReport(const QVector<DemoDevice>& devices, const QJsonObject& arguments)
{
    const QJsonValue given = arguments.value(QLatin1String("fileName"));
    // The default applies when the name is missing or not a string. An empty string counts as
    // given, so it is not replaced and ends in the open error below.
    const QString fileName =
        given.isString() ? given.toString() : QStringLiteral("corvane-demo-report.txt");
    const QString path = reportPath(fileName);

    ToolResult result;
    QFile file(path);
    // Truncate replaces an earlier report of the same name. Text mode writes the platform's line
    // ends for each '\n'.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        result.error = QStringLiteral("无法写入报告：%1").arg(path);
        return result;
    }
    QTextStream stream(&file);
    stream << QStringLiteral("Tesmer Corvane 演示报告") << "\n\n";
    for (const DemoDevice& device : devices) {
        // The alarm is joined even when empty, so the line of a normal device ends in a separator:
        // "Pump-001, 主冷却泵, 正常, ".
        const QString line = QStringList{device.id, device.name, device.status, device.alarm}.join(
            QStringLiteral(", "));
        stream << line << '\n';
    }
    // The stream buffers its text, so without this flush a failed write could surface only after
    // the check below.
    stream.flush();
    // A full disk must not be reported to the model as an exported report.
    if (stream.status() != QTextStream::Ok || file.error() != QFileDevice::NoError) {
        file.close();
        result.error = QStringLiteral("无法写入报告：%1").arg(path);
        return result;
    }
    file.close();

    result.success = true;
    result.data.insert(QLatin1String("path"), path);
    result.content = QStringLiteral("报告已导出到 %1").arg(path);
    return result;
}

// Each tool's function captures its own copy of the list, so it does not depend on the caller's
// vector staying alive, and later changes to that vector do not reach the tools.
void registerDeviceTools(ToolRegistry* registry, const QVector<DemoDevice>& devices)
{
    const QJsonObject deviceIdSchema =
        objectSchema(QJsonObject{{QStringLiteral("deviceId"),
                                  stringParameter(QStringLiteral("设备 id，例如 Pump-001"))}},
                     QJsonArray{QStringLiteral("deviceId")});
    // fileName is not named in the second argument, unlike deviceId above, because exportReport
    // has a default for it while a query without an id cannot match a device.
    const QJsonObject fileNameSchema = objectSchema(
        QJsonObject{{QStringLiteral("fileName"), stringParameter(QStringLiteral("输出文件名"))}},
        QJsonArray());
    const QJsonObject noParameters = objectSchema(QJsonObject(), QJsonArray());

    // export_report is the one tool that writes a file and so asks for FileSystem; the other four
    // only read their copy of the list.
    const QVector<FunctionTool*> tools = {
        new FunctionTool(
            QStringLiteral("query_device_status"),
            QStringLiteral("按 deviceId 查询单个演示设备状态。"), deviceIdSchema,
            ToolPermission::ReadOnly,
            [devices](const QJsonObject& arguments) {
                return queryDeviceStatus(devices, arguments);
            },
            registry),
        new FunctionTool(
            QStringLiteral("find_abnormal_devices"),
            QStringLiteral("查找预警或严重状态的演示设备。"), noParameters,
            ToolPermission::ReadOnly,
            [devices](const QJsonObject&) { return findAbnormalDevices(devices); }, registry),
        new FunctionTool(
            QStringLiteral("generate_alarm_summary"),
            QStringLiteral("为异常设备生成简要告警摘要。"), noParameters, ToolPermission::ReadOnly,
            [devices](const QJsonObject&) { return generateAlarmSummary(devices); }, registry),
        new FunctionTool(
            QStringLiteral("export_report"), QStringLiteral("将演示报告导出到系统临时目录。"),
            fileNameSchema, ToolPermission::FileSystem,
            [devices](const QJsonObject& arguments) { return exportReport(devices, arguments); },
            registry),
        new FunctionTool(
            QStringLiteral("query_all_device"), QStringLiteral("查询所有的设备。"), noParameters,
            ToolPermission::ReadOnly,
            [devices](const QJsonObject&) { return queryAllDevices(devices); }, registry),
    };
    for (FunctionTool* tool : tools)
        registry->registerTool(tool);
}
