#pragma once

#include <QtAgent/Tools.h>

#include <QJsonObject>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {
class ToolRegistry;
} // namespace HalvernQtLib::QtAgent

// One simulated plant device of the monitoring demo.
struct DemoDevice
{
    QString id;
    QString name;
    QString status; // "正常", "预警" or "严重"
    double temperature = 0;
    double vibration = 0;
    QString alarm; // empty when there is none
};

// The five devices the demo monitors, in the order the window shows them.
QVector<DemoDevice> demoDevices();

// Anything but exactly "正常" counts as abnormal.
bool isAbnormal(const DemoDevice& device);
// {"id", "status", "alarm"}: what the list tools report per device.
QJsonObject deviceSummaryJson(const DemoDevice& device);
// Every field, readings as numbers.
QJsonObject deviceJson(const DemoDevice& device);

// The device tools' operations. They need no window, so they can be tested and reused alone.
HalvernQtLib::QtAgent::ToolResult queryDeviceStatus(const QVector<DemoDevice>& devices,
                                                    const QJsonObject& arguments);
HalvernQtLib::QtAgent::ToolResult queryAllDevices(const QVector<DemoDevice>& devices);
HalvernQtLib::QtAgent::ToolResult findAbnormalDevices(const QVector<DemoDevice>& devices);
HalvernQtLib::QtAgent::ToolResult generateAlarmSummary(const QVector<DemoDevice>& devices);
// Writes the report into the system temporary directory, under the last part of "fileName"
// (default "corvane-demo-report.txt"), replacing an older file of that name.
HalvernQtLib::QtAgent::ToolResult exportReport(const QVector<DemoDevice>& devices,
                                               const QJsonObject& arguments);
// Where exportReport writes for that fileName argument: directory parts are dropped, so the
// report always lands directly in the temporary directory.
QString reportPath(const QString& fileName);

// Registers query_device_status, find_abnormal_devices, generate_alarm_summary, export_report
// and query_all_device, in that order, as children of registry. The tools work on their own
// copy of devices.
void registerDeviceTools(HalvernQtLib::QtAgent::ToolRegistry* registry,
                         const QVector<DemoDevice>& devices);
