#include "DemoPages.h"

#include "OutputPane.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/StateGraph.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTextCursor>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

using HalvernQtLib::QtAgent::ChatReply;
using HalvernQtLib::QtAgent::GraphRunResult;
using HalvernQtLib::QtAgent::GraphStep;
using HalvernQtLib::QtAgent::StateGraph;

namespace {

QString oneLineJson(const QJsonObject& object)
{
    return toIndentedJson(object).simplified();
}

} // namespace

template <typename BoxLayout>
BoxLayout* createPageFrame(QWidget* page, int spacing)
{
    auto* layout = new BoxLayout(page);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(spacing);
    return layout;
}

template QHBoxLayout* createPageFrame<QHBoxLayout>(QWidget* page, int spacing);
template QVBoxLayout* createPageFrame<QVBoxLayout>(QWidget* page, int spacing);

int addDemoPage(QTreeWidgetItem* parent, QStackedWidget* stack, const QString& title, QWidget* page)
{
    const int index = stack->addWidget(page);
    auto* item = new QTreeWidgetItem(parent, QStringList{title});
    item->setData(0, Qt::UserRole, index);
    return index;
}

QPlainTextEdit* createOutputPane(QWidget* parent)
{
    return new OutputPane(parent);
}

QTableWidget* createStepTable(QWidget* parent)
{
    auto* table = new QTableWidget(parent);
    table->setObjectName(QStringLiteral("stepTable"));
    table->setColumnCount(4);
    table->setHorizontalHeaderLabels({QStringLiteral("节点"), QStringLiteral("路由"),
                                      QStringLiteral("输出"), QStringLiteral("状态")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

void renderSteps(QTableWidget* table, const QVector<GraphStep>& steps)
{
    table->setRowCount(0);
    for (const GraphStep& step : steps) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new QTableWidgetItem(step.node));
        table->setItem(row, 1, new QTableWidgetItem(step.route));
        table->setItem(row, 2, new QTableWidgetItem(oneLineJson(step.update)));
        table->setItem(row, 3, new QTableWidgetItem(oneLineJson(step.after)));
    }
}

QWidget* createWorkflowPage(const QString& title, const QJsonObject& initialState,
                            GraphFactory factory)
{
    auto* root = new QWidget;
    auto* layout = createPageFrame<QHBoxLayout>(root);

    auto* group = new QGroupBox(title, root);
    group->setObjectName(QStringLiteral("workflowGroup"));
    group->setMinimumWidth(360);
    auto* groupLayout = new QVBoxLayout(group);
    auto* label = new QLabel(QStringLiteral("初始状态"), group);
    auto* stateEditor = new QPlainTextEdit(group);
    stateEditor->setObjectName(QStringLiteral("workflowState"));
    stateEditor->setPlainText(toIndentedJson(initialState));
    auto* approval = new QCheckBox(QStringLiteral("已审批 / 继续执行路径"), group);
    approval->setObjectName(QStringLiteral("workflowApproval"));
    approval->setChecked(true);
    auto* run = new QPushButton(QStringLiteral("运行流程"), group);
    run->setObjectName(QStringLiteral("workflowRun"));
    groupLayout->addWidget(label, 0);
    groupLayout->addWidget(stateEditor, 1);
    groupLayout->addWidget(approval, 0);
    groupLayout->addWidget(run, 0);

    auto* splitter = new QSplitter(Qt::Vertical, root);
    QPlainTextEdit* result = createOutputPane(splitter);
    result->setObjectName(QStringLiteral("workflowResult"));
    QTableWidget* steps = createStepTable(splitter);
    splitter->addWidget(result);
    splitter->addWidget(steps);

    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    QObject::connect(
        run, &QPushButton::clicked, root, [stateEditor, approval, result, steps, factory]() {
            QJsonParseError parseError;
            const QJsonDocument document =
                QJsonDocument::fromJson(stateEditor->toPlainText().toUtf8(), &parseError);
            if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
                result->setPlainText(
                    QStringLiteral("状态 JSON 无效：%1").arg(parseError.errorString()));
                return;
            }
            if (!factory) {
                renderSteps(steps, {});
                return;
            }
            const StateGraph graph = factory(approval);
            const GraphRunResult outcome = graph.run(document.object(), QString(), nullptr);

            QString text;
            if (outcome.interrupted)
                text += QStringLiteral("在节点前中断：%1\n\n").arg(outcome.interruptedBefore);
            if (!outcome.error.isEmpty())
                text += QStringLiteral("错误：%1\n\n").arg(outcome.error);
            text += toIndentedJson(outcome.state);
            result->setPlainText(text);
            renderSteps(steps, outcome.steps);
        });
    return root;
}

void bindReplyToOutput(ChatReply* reply, QPlainTextEdit* output, bool clearFirst)
{
    if (!reply || !output)
        return;
    if (clearFirst)
        output->clear();

    if (auto* pane = qobject_cast<OutputPane*>(output))
        pane->keepReply(reply);

    // The user may have clicked elsewhere in the pane; pieces still go to the end.
    QObject::connect(reply, &ChatReply::deltaReceived, output,
                     [output](const QString& delta) { appendAtEnd(output, delta); });
    QObject::connect(reply, &ChatReply::failed, output, [output](const QString& error) {
        output->setPlainText(QStringLiteral("错误：%1").arg(error));
    });
    QObject::connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}

void appendAtEnd(QPlainTextEdit* pane, const QString& text)
{
    QTextCursor cursor = pane->textCursor();
    cursor.movePosition(QTextCursor::End);
    pane->setTextCursor(cursor);
    pane->insertPlainText(text);
}

QString toIndentedJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}
