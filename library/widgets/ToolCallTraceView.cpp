#include "ToolCallTraceView.h"

#include <QHeaderView>
#include <QJsonDocument>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

ToolCallTraceView::ToolCallTraceView(QWidget* parent)
    : QTableWidget(parent)
{
    const QStringList headers = {QStringLiteral("工具"), QStringLiteral("状态"),
                                 QStringLiteral("权限"), QStringLiteral("耗时"),
                                 QStringLiteral("输入"), QStringLiteral("输出"),
                                 QStringLiteral("时间")};
    setColumnCount(int(headers.size()));
    setHorizontalHeaderLabels(headers);
    horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    horizontalHeader()->setStretchLastSection(true);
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
        QString::number(trace.durationMs) + QStringLiteral(" ms"),
        QString::fromUtf8(QJsonDocument(trace.input).toJson(QJsonDocument::Compact)),
        trace.error.isEmpty() ? trace.output : trace.error,
        trace.timestamp.toString(QStringLiteral("HH:mm:ss")),
    };
    const int row = rowCount();
    insertRow(row);
    for (int column = 0; column < cells.size(); ++column)
        setItem(row, column, new QTableWidgetItem(cells.at(column)));
    scrollToBottom();
}

void ToolCallTraceView::clearTraces()
{
    setRowCount(0);
}

} // namespace HalvernQtLib::QtAgent
