/*
 * Checks a table that lists tool calls, one row per trace, by adding traces and reading the cells
 * back as text. The trace helper builds a record with fixed values, and rowTexts turns a row into
 * a string list that can be compared in one step. Column order is part of what is tested: header
 * labels, expected rows and the direct lookups of column 5, the output, all rely on it. Beyond the
 * cell texts, the tests cover the read-only setup, scrolling to the newest row, and emptying the
 * table while its headers stay.
 */
#include <QtAgent/ToolCallTraceView.h>

#include <QHeaderView>
#include <QJsonObject>
#include <QTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// Everything but status, output and error is fixed, so the expected cells can be written as
// literals; tests that need other values change the returned copy.
ToolCallTrace trace(const QString& status, const QString& output, const QString& error)
{
    ToolCallTrace t;
    t.callId = QStringLiteral("call_1");
    t.toolName = QStringLiteral("read_device");
    t.status = status;
    t.permission = ToolPermission::ReadOnly;
    t.input = QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("P-101")},
                          {QStringLiteral("limit"), 3}};
    t.output = output;
    t.error = error;
    t.durationMs = 12;
    // The half second is there on purpose: the time column shows 07:08:09, without date or
    // milliseconds.
    t.timestamp = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 500));
    return t;
}

QStringList rowTexts(const QTableWidget& table, int row)
{
    QStringList texts;
    for (int column = 0; column < table.columnCount(); ++column) {
        const QTableWidgetItem* item = table.item(row, column);
        // A cell without an item becomes a marker text, so the comparison fails with a readable
        // difference instead of a null pointer being used.
        texts << (item ? item->text() : QStringLiteral("<no item>"));
    }
    return texts;
}

} // namespace

class tst_ToolCallTraceView : public QObject
{
    Q_OBJECT

private slots:
    void tableIsSetUpReadOnly();
    void rowShowsTheTrace_data();
    void rowShowsTheTrace();
    void newestRowIsAtTheBottomAndInView();
    void clearTracesEmptiesAndRefills();
};

void tst_ToolCallTraceView::tableIsSetUpReadOnly()
{
    ToolCallTraceView view;
    QCOMPARE(view.columnCount(), 7);
    QCOMPARE(view.rowCount(), 0);
    const QStringList labels = {QStringLiteral("工具"), QStringLiteral("状态"),
                                QStringLiteral("权限"), QStringLiteral("耗时"),
                                QStringLiteral("输入"), QStringLiteral("输出"),
                                QStringLiteral("时间")};
    for (int column = 0; column < labels.size(); ++column)
        QCOMPARE(view.horizontalHeaderItem(column)->text(), labels.at(column));
    // All columns size themselves to their contents, and the stretch flag checked next lets the
    // last one take up the remaining width.
    for (int column = 0; column < labels.size(); ++column)
        QCOMPARE(view.horizontalHeader()->sectionResizeMode(column), QHeaderView::ResizeToContents);
    QVERIFY(view.horizontalHeader()->stretchLastSection());
    QVERIFY(view.alternatingRowColors());
    QCOMPARE(view.editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(view.selectionBehavior(), QAbstractItemView::SelectRows);
}

void tst_ToolCallTraceView::rowShowsTheTrace_data()
{
    // A custom type can be a data column only if Qt's meta-type system knows it. The column name
    // must match the variable name given to QFETCH in the test.
    QTest::addColumn<ToolCallTrace>("trace");
    QTest::addColumn<QStringList>("cells");

    // The input cell is compact JSON on one line. QJsonObject keeps its keys sorted, so deviceId
    // comes before limit whatever the insertion order.
    const QString input = QStringLiteral("{\"deviceId\":\"P-101\",\"limit\":3}");
    QTest::newRow("success") << trace(QStringLiteral("success"), QStringLiteral("温度 71.5"),
                                      QString())
                             << QStringList{QStringLiteral("read_device"),
                                            QStringLiteral("success"),
                                            QStringLiteral("ReadOnly"),
                                            QStringLiteral("12 ms"),
                                            input,
                                            QStringLiteral("温度 71.5"),
                                            QStringLiteral("07:08:09")};

    // Has both an output and an error; the output cell must show the error and drop the partial
    // output.
    ToolCallTrace failed =
        trace(QStringLiteral("failed"), QStringLiteral("partial"), QStringLiteral("Disk full"));
    QTest::newRow("failed shows the error") << failed
                                            << QStringList{QStringLiteral("read_device"),
                                                           QStringLiteral("failed"),
                                                           QStringLiteral("ReadOnly"),
                                                           QStringLiteral("12 ms"),
                                                           input,
                                                           QStringLiteral("Disk full"),
                                                           QStringLiteral("07:08:09")};

    // Covers the small values: an empty input object is shown as {} and not as a blank cell, and a
    // duration of zero still reads 0 ms.
    ToolCallTrace denied =
        trace(QStringLiteral("denied"), QString(), QStringLiteral("用户拒绝了审批。"));
    denied.toolName = QStringLiteral("export_report");
    denied.permission = ToolPermission::FileSystem;
    denied.durationMs = 0;
    denied.input = QJsonObject();
    QTest::newRow("denied, empty input")
        << denied << QStringList{QStringLiteral("export_report"),
                                 QStringLiteral("denied"),
                                 QStringLiteral("FileSystem"),
                                 QStringLiteral("0 ms"),
                                 QStringLiteral("{}"),
                                 QStringLiteral("用户拒绝了审批。"),
                                 QStringLiteral("07:08:09")};

    ToolCallTrace unknown = trace(QStringLiteral("success"), QStringLiteral("ok"), QString());
    // The cast makes a value that must be shown as Unknown. The duration is beyond the 32-bit
    // limit of 2147483647, so a narrower conversion on the way to the cell would change its
    // digits.
    unknown.permission = static_cast<ToolPermission>(-1);
    unknown.durationMs = 123456789012;
    QTest::newRow("unknown permission, long duration")
        << unknown
        << QStringList{QStringLiteral("read_device"),
                       QStringLiteral("success"),
                       QStringLiteral("Unknown"),
                       QStringLiteral("123456789012 ms"),
                       input,
                       QStringLiteral("ok"),
                       QStringLiteral("07:08:09")};
}

void tst_ToolCallTraceView::rowShowsTheTrace()
{
    // The fetched variable hides the helper function of the same name for the rest of this test.
    QFETCH(ToolCallTrace, trace);
    QFETCH(QStringList, cells);

    ToolCallTraceView view;
    view.addTrace(trace);
    QCOMPARE(view.rowCount(), 1);
    QCOMPARE(rowTexts(view, 0), cells);
}

void tst_ToolCallTraceView::newestRowIsAtTheBottomAndInView()
{
    ToolCallTraceView view;
    // At a height of 160 pixels the thirty rows cannot all fit, so the last one is visible only if
    // the view has scrolled.
    view.resize(500, 160);
    view.show();
    // Geometry is reliable only once the window is really on screen, so the test waits before
    // adding rows.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 30; ++i) {
        // The loop index is stored as the output, which lets the checks below prove the order: row
        // 0 holds 0 and row 29 holds 29.
        ToolCallTrace t = trace(QStringLiteral("success"), QString::number(i), QString());
        view.addTrace(t);
    }
    QCOMPARE(view.rowCount(), 30);
    QCOMPARE(view.item(0, 5)->text(), QStringLiteral("0"));
    QCOMPARE(view.item(29, 5)->text(), QStringLiteral("29"));
    // Retries while events are processed, since layout and scrolling may finish after addTrace
    // returns. The whole cell rectangle has to lie inside the viewport; the first column is used
    // because a later one could be cut off sideways.
    QTRY_VERIFY_WITH_TIMEOUT(
        view.viewport()->rect().contains(view.visualItemRect(view.item(29, 0))), 5000);
}

void tst_ToolCallTraceView::clearTracesEmptiesAndRefills()
{
    ToolCallTraceView view;
    // Clearing a view that has never held a row must work and leave it empty.
    view.clearTraces();
    QCOMPARE(view.rowCount(), 0);
    view.addTrace(trace(QStringLiteral("success"), QStringLiteral("a"), QString()));
    view.addTrace(trace(QStringLiteral("success"), QStringLiteral("b"), QString()));
    view.clearTraces();
    QCOMPARE(view.rowCount(), 0);
    // Only the rows may go. QTableWidget::clear would also remove the header items, so the columns
    // and the first label are checked again.
    QCOMPARE(view.columnCount(), 7);
    QCOMPARE(view.horizontalHeaderItem(0)->text(), QStringLiteral("工具"));
    // After clearing, a new trace must start again at row 0.
    view.addTrace(trace(QStringLiteral("success"), QStringLiteral("c"), QString()));
    QCOMPARE(view.rowCount(), 1);
    QCOMPARE(view.item(0, 5)->text(), QStringLiteral("c"));
}

QTEST_MAIN(tst_ToolCallTraceView)
#include "tst_toolcalltraceview.moc"
