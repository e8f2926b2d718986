/*
 * Fills a table with one row of text per trace. The constructor sets up the columns and switches
 * editing off, addTrace() turns a trace into strings and appends them as a row, and clearTraces()
 * drops the rows. The strings must keep the order of the header labels, because a cell finds its
 * column by index alone.
 */
#include "ToolCallTraceView.h"

#include <QHeaderView>
#include <QJsonDocument>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

ToolCallTraceView::ToolCallTraceView(QWidget* parent)
    : QTableWidget(parent)
{
    const QStringList headers = {tr("工具"), tr("状态"), tr("权限"), tr("耗时"),
                                 tr("输入"), tr("输出"), tr("时间")};
    setColumnCount(int(headers.size()));
    setHorizontalHeaderLabels(headers);
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setStretchLastSection(true);
    setAccessibleName(tr("工具调用记录"));
    setAlternatingRowColors(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

ToolCallTraceView::~ToolCallTraceView() = default;

void ToolCallTraceView::addTrace(const ToolCallTrace& trace)
{
    const QStringList cells = {
        trace.toolName,
        trace.status,
        permissionName(trace.permission),
        tr("%1 ms").arg(trace.durationMs),
        QString::fromUtf8(QJsonDocument(trace.input).toJson(QJsonDocument::Compact)),
        trace.error.isEmpty() ? trace.output : trace.error,
        trace.timestamp.toString(QStringLiteral("HH:mm:ss")),
    };
    const int row = rowCount();
    insertRow(row);
    // The table owns the items it is given, so removing the rows in clearTraces() deletes them
    // too.
    for (int column = 0; column < cells.size(); ++column)
        setItem(row, column, new QTableWidgetItem(cells.at(column)));
    scrollToBottom();
}

void ToolCallTraceView::clearTraces()
{
    setRowCount(0);
}

} // namespace HalvernQtLib::QtAgent
