/*
 * Runs whole device turns from the typed question to the exported report, once with the mock model
 * and once against a loopback HTTP server that plays scripted answers. Both paths go through the
 * chat panel, the executor, the tools and the approval dialog, and are checked at each end:
 * signals, trace table, transcript and the file on disk. The network test also inspects the
 * requests the server recorded. Environment variables and report files outlive a window, so
 * cleanup removes them after each run.
 */
#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"
#include "LoopbackChatServer.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/ToolCallTraceView.h>

#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;
using namespace QtAgentTestSupport;

namespace {

const QString DeviceQuestion = QStringLiteral("查找异常设备并导出报告");

// One line per device in the form id, name, status, alarm. A device without an alarm keeps the
// separator, so its line ends in a comma and a space.
const QString ExpectedReport = QStringLiteral("Tesmer Corvane 演示报告\n\n"
                                              "Pump-001, 主冷却泵, 正常, \n"
                                              "Pump-002, 备用冷却泵, 预警, 温度持续升高\n"
                                              "Valve-014, 蒸汽阀门, 严重, 压力波动\n"
                                              "Fan-008, 排风机, 正常, \n"
                                              "Motor-021, 输送电机, 预警, 振动超过阈值\n");

QString reportFile(const QString& name)
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).filePath(name);
}

// Reads one column from top to bottom. Unlike a lookup that tolerates gaps, it requires an item in
// every row.
QStringList column(QTableWidget* table, int column)
{
    QStringList cells;
    for (int row = 0; row < table->rowCount(); ++row)
        cells << table->item(row, column)->text();
    return cells;
}

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void offlineDeviceTurn_data();
    void offlineDeviceTurn();
    void deviceTurnOverTheNetwork();

private:
    QTemporaryDir m_workingDirectory;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    isolateFromUserProfiles(m_workingDirectory);
}

// QtTest runs this after each test function and each data row, also after a failure. The "denied"
// row relies on it: its check that no report exists would otherwise find the file left by "allowed
// once".
void tst_EndToEnd::cleanup()
{
    for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL"})
        qunsetenv(name);
    QFile::remove(reportFile(QStringLiteral("corvane-demo-report.txt")));
    QFile::remove(reportFile(QStringLiteral("network-report.txt")));
}

void tst_EndToEnd::offlineDeviceTurn_data()
{
    QTest::addColumn<bool>("allow");
    QTest::newRow("allowed once") << true;
    QTest::newRow("denied") << false;
}

// Runs the same question with approval granted and refused. A refusal is a normal outcome: the
// turn still finishes, failed stays silent, and only the last trace status, the report file and
// the last summary line differ.
void tst_EndToEnd::offlineDeviceTurn()
{
    QFETCH(bool, allow);

    CorvaneDemoWindow window;
    auto* panel = showChatPanel(&window, QStringLiteral("deviceAgentPanel"));
    auto* traces = window.findChild<ToolCallTraceView*>(QStringLiteral("toolCallTrace"));
    auto* executor = window.findChild<AgentExecutor*>(QStringLiteral("deviceAgentExecutor"));
    ApprovalAnswerer answerer(allow);
    QSignalSpy traceSpy(executor, &AgentExecutor::traceAdded);
    QSignalSpy finished(executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(executor, &AgentExecutor::failed);

    send(panel, DeviceQuestion);
    QVERIFY(!isIdle(panel));
    QVERIFY(finished.wait(10000));
    QVERIFY(isIdle(panel));
    QCOMPARE(failed.size(), 0);

    QCOMPARE(answerer.asked(), 1);
    // Each entry of shown() holds the texts of one dialog: here the tool at 0, its permission at 1
    // and the reason at 2.
    const QStringList dialog = answerer.shown().first();
    QCOMPARE(dialog.at(0), QStringLiteral("允许调用工具：export_report"));
    QCOMPARE(dialog.at(1), QStringLiteral("权限：FileSystem"));
    QCOMPARE(dialog.at(2), QStringLiteral("该工具拥有 FileSystem 权限，需要用户确认后才能执行。"));

    const QString exportStatus = allow ? QStringLiteral("success") : QStringLiteral("denied");
    QCOMPARE(traceSpy.size(), 3);
    QStringList tools;
    QStringList statuses;
    for (const QList<QVariant>& arguments : traceSpy) {
        // The signal carries the trace as a QVariant, so it is unpacked by type. The order of the
        // signals gives the order of the calls.
        const auto trace = arguments.first().value<ToolCallTrace>();
        tools << trace.toolName;
        statuses << trace.status;
    }
    QCOMPARE(tools, (QStringList{QStringLiteral("find_abnormal_devices"),
                                 QStringLiteral("generate_alarm_summary"),
                                 QStringLiteral("export_report")}));
    QCOMPARE(statuses,
             (QStringList{QStringLiteral("success"), QStringLiteral("success"), exportStatus}));
    // The trace view must show the same three calls in the same order as the signals, tool names
    // in column 0 and statuses in column 1.
    QCOMPARE(column(traces, 0), tools);
    QCOMPARE(column(traces, 1), statuses);

    const QString path = reportFile(QStringLiteral("corvane-demo-report.txt"));
    // Covers both rows in one check: the file must exist when allowed and must not when denied.
    QCOMPARE(QFile::exists(path), allow);
    if (allow) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), ExpectedReport);
    }

    // The mock's summary of the tool messages, streamed word by word.
    const QString exportLine =
        allow ? QStringLiteral("报告已导出到 %1").arg(path) : QStringLiteral("用户拒绝了审批。");
    // The space after %1 belongs to the expected text: the streamed answer ends with one, and the
    // finished signal passes it on. The transcript check below trims it.
    const QString summary =
        QStringLiteral("工具调用已完成，结果如下：\n"
                       "- find_abnormal_devices: 异常设备：Pump-002, Valve-014, Motor-021\n"
                       "- generate_alarm_summary: 告警摘要：Pump-002 (预警): 温度持续升高; "
                       "Valve-014 (严重): 压力波动; Motor-021 (预警): 振动超过阈值\n"
                       "- export_report: %1 ")
            .arg(exportLine);
    QCOMPARE(finished.first().first().toString(), summary);
    const QString text = transcript(panel);
    // The summary is a Markdown list; the panel shows it rendered and keeps its source.
    QVERIFY(panel->transcriptText().contains(summary.trimmed()));
    QCOMPARE(occurrences(text, QStringLiteral("智能体")), 1);
}

void tst_EndToEnd::deviceTurnOverTheNetwork()
{
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    // Both calls come in one model reply, so the executor has to run two tools before it asks the
    // model again.
    const QJsonArray toolCalls = {
        toolCallJson(QStringLiteral("call_find"), QStringLiteral("find_abnormal_devices"),
                     QJsonObject()),
        toolCallJson(QStringLiteral("call_export"), QStringLiteral("export_report"),
                     QJsonObject{{QStringLiteral("fileName"),
                                  QStringLiteral("../outside/network-report.txt")}}),
    };
    // Answers are served in the order they are queued: the first request gets the tool calls, the
    // second gets the closing text.
    server.enqueue(ScriptedAnswer::json(completionJson(QString(), toolCalls)));
    // The executor offers its tools on every request, so the closing answer comes in one
    // piece too; it still reaches the panel through the executor's delta.
    server.enqueue(
        ScriptedAnswer::json(completionJson(QStringLiteral("三台设备异常，报告已导出。"))));

    // These must be set before the window is built, since the environment profile is already the
    // current one right after construction.
    qputenv("OPENAI_BASE_URL", server.baseUrl(QStringLiteral("/v1")).toUtf8());
    qputenv("OPENAI_API_KEY", "sk-loopback-e2e");
    qputenv("OPENAI_MODEL", "loopback-model");

    CorvaneDemoWindow window;
    auto* editor = window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
    QCOMPARE(editor->currentConfig().name, QStringLiteral("OpenAI 环境变量"));
    QCOMPARE(editor->currentProvider(), QStringLiteral("openai"));

    auto* panel = showChatPanel(&window, QStringLiteral("deviceAgentPanel"));
    auto* traces = window.findChild<ToolCallTraceView*>(QStringLiteral("toolCallTrace"));
    auto* executor = window.findChild<AgentExecutor*>(QStringLiteral("deviceAgentExecutor"));
    ApprovalAnswerer answerer(true);
    QSignalSpy finished(executor, &AgentExecutor::assistantFinished);
    QSignalSpy failed(executor, &AgentExecutor::failed);

    send(panel, DeviceQuestion);
    QVERIFY(finished.wait(10000));
    QCOMPARE(failed.size(), 0);
    QVERIFY(isIdle(panel));
    QCOMPARE(finished.first().first().toString(), QStringLiteral("三台设备异常，报告已导出。"));
    QVERIFY(transcript(panel).contains(QStringLiteral("三台设备异常，报告已导出。")));
    QVERIFY(!transcript(panel).contains(QStringLiteral("sk-loopback-e2e")));
    QCOMPARE(column(traces, 1),
             (QStringList{QStringLiteral("success"), QStringLiteral("success")}));
    // Two tools ran but only one question was asked: finding devices needs no approval, exporting
    // does.
    QCOMPARE(answerer.asked(), 1);

    // The model's directory parts are dropped: the report stays in the temporary directory.
    const QString path = reportFile(QStringLiteral("network-report.txt"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), ExpectedReport);

    const QVector<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    for (const RecordedRequest& request : requests) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/v1/chat/completions"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-loopback-e2e"));
        const QJsonObject body = request.json();
        QCOMPARE(body.value(QLatin1String("model")).toString(), QStringLiteral("loopback-model"));
        // The default of true makes a missing or non-boolean "stream" fail as well; the request
        // has to say false explicitly.
        QCOMPARE(body.value(QLatin1String("stream")).toBool(true), false);
        QStringList offered;
        for (const QJsonValue& tool : body.value(QLatin1String("tools")).toArray())
            offered << tool.toObject()
                           .value(QLatin1String("function"))
                           .toObject()
                           .value(QLatin1String("name"))
                           .toString();
        offered.sort();
        QCOMPARE(offered, (QStringList{QStringLiteral("export_report"),
                                       QStringLiteral("find_abnormal_devices"),
                                       QStringLiteral("generate_alarm_summary"),
                                       QStringLiteral("query_all_device"),
                                       QStringLiteral("query_device_status")}));
    }

    const QJsonArray first = requests.at(0).json().value(QLatin1String("messages")).toArray();
    // The first request holds just the system prompt and the question, so the question is at index
    // 1.
    QCOMPARE(first.size(), 2);
    QCOMPARE(first.at(1).toObject().value(QLatin1String("content")).toString(), DeviceQuestion);

    const QJsonArray second = requests.at(1).json().value(QLatin1String("messages")).toArray();
    QStringList roles;
    for (const QJsonValue& message : second)
        roles << message.toObject().value(QLatin1String("role")).toString();
    // The second request repeats the conversation and adds the assistant's tool calls and one tool
    // message per call. With two calls that makes 2 + 1 + 2 = 5 messages.
    QCOMPARE(roles, (QStringList{QStringLiteral("system"), QStringLiteral("user"),
                                 QStringLiteral("assistant"), QStringLiteral("tool"),
                                 QStringLiteral("tool")}));
    QCOMPARE(second.at(2).toObject().value(QLatin1String("tool_calls")).toArray().size(), 2);
    const QJsonObject findMessage = second.at(3).toObject();
    // The id ties a result to its call. Results follow the order of the calls, so call_find is at
    // index 3 and call_export at index 4.
    QCOMPARE(findMessage.value(QLatin1String("tool_call_id")).toString(),
             QStringLiteral("call_find"));
    QCOMPARE(findMessage.value(QLatin1String("content")).toString(),
             QStringLiteral("异常设备：Pump-002, Valve-014, Motor-021"));
    const QJsonObject exportMessage = second.at(4).toObject();
    QCOMPARE(exportMessage.value(QLatin1String("tool_call_id")).toString(),
             QStringLiteral("call_export"));
    // The model is told the path actually written, which lies directly in the temporary directory,
    // and not the "../outside/" path it asked for.
    QCOMPARE(exportMessage.value(QLatin1String("content")).toString(),
             QStringLiteral("报告已导出到 %1").arg(path));
}

QTEST_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
