#include "DemoPages.h"

#include "ModelCapabilityPages.h"
#include "ToolCallingPage.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/StateGraph.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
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

// Remembers the replies streaming into one pane. A child of the pane, so it ends with it.
class BoundReplies : public QObject
{
public:
    explicit BoundReplies(QObject* parent)
        : QObject(parent)
    {
        setObjectName(QStringLiteral("boundReplies"));
    }

    QList<QPointer<ChatReply>> replies;
};

BoundReplies* boundReplies(QPlainTextEdit* output, bool create)
{
    const auto children = output->children();
    for (QObject* child : children) {
        if (auto* tracker = dynamic_cast<BoundReplies*>(child))
            return tracker;
    }
    return create ? new BoundReplies(output) : nullptr;
}

QString oneLineJson(const QJsonObject& object)
{
    return toIndentedJson(object).simplified();
}

} // namespace

int addDemoPage(QTreeWidgetItem* parent, QStackedWidget* stack, const QString& title, QWidget* page)
{
    const int index = stack->addWidget(page);
    auto* item = new QTreeWidgetItem(parent, QStringList{title});
    item->setData(0, Qt::UserRole, index);
    return index;
}

void buildModelCapabilityPages(QTreeWidgetItem* parent, QStackedWidget* stack,
                               ModelProvider modelProvider, RegistryProvider registryProvider)
{
    addDemoPage(parent, stack, QStringLiteral("基础聊天模型"), createBasicChatPage(modelProvider));
    addDemoPage(parent, stack, QStringLiteral("提示词模板"),
                createPromptTemplatePage(modelProvider));
    addDemoPage(parent, stack, QStringLiteral("可运行链"), createRunnableChainPage(modelProvider));
    addDemoPage(parent, stack, QStringLiteral("输出解析器"), createOutputParserPage());
    addDemoPage(parent, stack, QStringLiteral("流式输出"),
                createStreamingOutputPage(modelProvider));
    addDemoPage(parent, stack, QStringLiteral("对话历史"),
                createConversationHistoryPage(modelProvider));
    addDemoPage(parent, stack, QStringLiteral("工具调用"),
                createToolCallingPage(modelProvider, registryProvider));
    addDemoPage(parent, stack, QStringLiteral("结构化输出"), createStructuredOutputPage());
    addDemoPage(parent, stack, QStringLiteral("并行运行"), createParallelRunPage());
    addDemoPage(parent, stack, QStringLiteral("简单 RAG"), createSimpleRagPage(modelProvider));
}

QWidget* createCapabilityPage(const QString& title, const QString& inputLabel,
                              const QString& defaultInput, RunHandler handler)
{
    auto* root = new QWidget;
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);

    auto* group = new QGroupBox(title, root);
    group->setObjectName(QStringLiteral("capabilityGroup"));
    auto* groupLayout = new QVBoxLayout(group);
    auto* label = new QLabel(inputLabel, group);
    auto* input = new QPlainTextEdit(group);
    input->setObjectName(QStringLiteral("capabilityInput"));
    input->setPlainText(defaultInput);
    input->setMinimumWidth(320);
    input->setMinimumHeight(160);
    auto* run = new QPushButton(QStringLiteral("运行"), group);
    run->setObjectName(QStringLiteral("capabilityRun"));
    groupLayout->addWidget(label, 0);
    groupLayout->addWidget(input, 1);
    groupLayout->addWidget(run, 0);

    QPlainTextEdit* output = createOutputPane(root);
    layout->addWidget(group, 0);
    layout->addWidget(output, 1);

    QObject::connect(run, &QPushButton::clicked, root, [input, output, handler]() {
        // Without this, the pieces still due from the previous answer would keep landing in
        // the cleared pane, interleaved with the new one.
        cancelBoundReplies(output);
        output->clear();
        if (handler)
            handler(input->toPlainText().trimmed(), output);
    });
    return root;
}

QPlainTextEdit* createOutputPane(QWidget* parent)
{
    auto* pane = new QPlainTextEdit(parent);
    pane->setObjectName(QStringLiteral("outputPane"));
    pane->setReadOnly(true);
    pane->setMinimumHeight(220);
    return pane;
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
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);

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

    BoundReplies* tracker = boundReplies(output, true);
    tracker->replies.removeAll(QPointer<ChatReply>());
    tracker->replies.append(reply);

    QObject::connect(reply, &ChatReply::deltaReceived, output, [output](const QString& delta) {
        // The user may have clicked elsewhere in the pane; pieces still go to the end.
        QTextCursor cursor = output->textCursor();
        cursor.movePosition(QTextCursor::End);
        output->setTextCursor(cursor);
        output->insertPlainText(delta);
    });
    QObject::connect(reply, &ChatReply::failed, output, [output](const QString& error) {
        output->setPlainText(QStringLiteral("错误：%1").arg(error));
    });
    QObject::connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
}

void cancelBoundReplies(QPlainTextEdit* output)
{
    BoundReplies* tracker = output ? boundReplies(output, false) : nullptr;
    if (!tracker)
        return;
    const QList<QPointer<ChatReply>> replies = tracker->replies;
    tracker->replies.clear();
    for (const QPointer<ChatReply>& reply : replies) {
        if (!reply)
            continue;
        QObject::disconnect(reply.data(), nullptr, output, nullptr);
        reply->cancel();
    }
}

QString toIndentedJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

QJsonObject objectSchema(const QJsonObject& properties, const QJsonArray& required)
{
    QJsonObject schema{{QLatin1String("type"), QStringLiteral("object")},
                       {QLatin1String("properties"), properties}};
    if (!required.isEmpty())
        schema.insert(QLatin1String("required"), required);
    return schema;
}
