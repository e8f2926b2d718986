#include "CheckpointReviewPages.h"

#include "DemoPages.h"

#include <QtAgent/StateGraph.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QWidget>

using namespace HalvernQtLib::QtAgent;

namespace {

StateGraph buildMemoryGraph()
{
    StateGraph graph;
    graph.addNode(QStringLiteral("chat"), [](const QJsonObject& state) {
        const QString input = state.value(QLatin1String("input")).toString();
        const QString reply = input.contains(QStringLiteral("what"), Qt::CaseInsensitive)
                                  ? QStringLiteral("助手：你的项目是 TARVO。")
                                  : QStringLiteral("助手：我已经保存这条记忆。");
        const QString history = state.value(QLatin1String("history")).toString() +
                                QStringLiteral("\n用户：") + input + QStringLiteral("\n") + reply;
        return QJsonObject{{QLatin1String("history"), history}};
    });
    graph.addEdge(StateGraph::START(), QStringLiteral("chat"));
    graph.addEdge(QStringLiteral("chat"), StateGraph::END());
    return graph;
}

QString textOf(const QJsonObject& state, const char* key)
{
    return state.value(QLatin1String(key)).toString();
}

QJsonObject appendToResult(const QJsonObject& state, const QString& suffix)
{
    return QJsonObject{{QLatin1String("result"), QString(textOf(state, "result") + suffix)}};
}

// Keeps the checkpoint store for as long as the page lives, so each click continues the
// thread's history.
class MemoryCheckpointPage : public QWidget
{
public:
    MemoryCheckpointPage();

private:
    void run(const QString& message);

    CheckpointStore m_store;
    QLineEdit* m_threadEdit = nullptr;
    QPlainTextEdit* m_resultPane = nullptr;
    QTableWidget* m_stepTable = nullptr;
};

MemoryCheckpointPage::MemoryCheckpointPage()
{
    auto* layout = createPageFrame<QHBoxLayout>(this);

    auto* group = new QGroupBox(QStringLiteral("记忆检查点"), this);
    group->setMinimumWidth(360);
    auto* form = new QFormLayout(group);
    m_threadEdit = new QLineEdit(QStringLiteral("demo-thread"), group);
    auto* messageEdit = new QLineEdit(QStringLiteral("请记住：项目名称是 TARVO。"), group);
    auto* firstButton = new QPushButton(QStringLiteral("运行第一轮"), group);
    auto* secondButton = new QPushButton(QStringLiteral("运行第二轮"), group);
    m_threadEdit->setObjectName(QStringLiteral("checkpointThread"));
    messageEdit->setObjectName(QStringLiteral("checkpointMessage"));
    firstButton->setObjectName(QStringLiteral("checkpointFirstRun"));
    secondButton->setObjectName(QStringLiteral("checkpointSecondRun"));
    form->addRow(QStringLiteral("线程 ID"), m_threadEdit);
    form->addRow(QStringLiteral("消息"), messageEdit);
    form->addRow(firstButton);
    form->addRow(secondButton);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_resultPane = createOutputPane(splitter);
    m_resultPane->setObjectName(QStringLiteral("checkpointResult"));
    m_stepTable = createStepTable(splitter);
    splitter->addWidget(m_resultPane);
    splitter->addWidget(m_stepTable);

    layout->addWidget(group, 0);
    layout->addWidget(splitter, 1);

    connect(firstButton, &QPushButton::clicked, this,
            [this, messageEdit] { run(messageEdit->text().trimmed()); });
    connect(secondButton, &QPushButton::clicked, this,
            [this] { run(QStringLiteral("我的项目叫什么？")); });
}

void MemoryCheckpointPage::run(const QString& message)
{
    const GraphRunResult result = buildMemoryGraph().run(
        QJsonObject{{QLatin1String("input"), message}}, m_threadEdit->text().trimmed(), &m_store);
    m_resultPane->setPlainText(toIndentedJson(result.state));
    renderSteps(m_stepTable, result.steps);
}

} // namespace

QWidget* createMemoryCheckpointPage()
{
    return new MemoryCheckpointPage;
}

QWidget* createHumanReviewPage()
{
    const QJsonObject initial{{QLatin1String("task"), QStringLiteral("导出报告")},
                              {QLatin1String("approved"), true},
                              {QLatin1String("result"), QString()}};
    return createWorkflowPage(QStringLiteral("人工审核"), initial, [](QCheckBox* approvalBox) {
        StateGraph graph;
        graph.addNode(QStringLiteral("draft"), [](const QJsonObject& state) {
            return QJsonObject{{QLatin1String("result"),
                                QStringLiteral("动作草稿：%1").arg(textOf(state, "task"))}};
        });
        graph.addNode(QStringLiteral("review"), [](const QJsonObject& state) {
            return appendToResult(state, QStringLiteral("；已进入人工审核"));
        });
        graph.addNode(QStringLiteral("execute"), [](const QJsonObject& state) {
            return appendToResult(state, QStringLiteral("；审核通过并已执行"));
        });
        graph.addNode(QStringLiteral("reject"), [](const QJsonObject& state) {
            return appendToResult(state, QStringLiteral("；审核拒绝并已停止"));
        });
        graph.addEdge(StateGraph::START(), QStringLiteral("draft"));
        graph.addEdge(QStringLiteral("draft"), QStringLiteral("review"));
        // Only a JSON true approves; "true" as a string or the number 1 is a rejection.
        graph.addConditionalEdges(QStringLiteral("review"),
                                  [](const QJsonObject& state) {
                                      return state.value(QLatin1String("approved")).toBool(false)
                                                 ? QStringLiteral("execute")
                                                 : QStringLiteral("reject");
                                  },
                                  {{QStringLiteral("execute"), QStringLiteral("execute")},
                                   {QStringLiteral("reject"), QStringLiteral("reject")}});
        graph.addEdge(QStringLiteral("execute"), StateGraph::END());
        graph.addEdge(QStringLiteral("reject"), StateGraph::END());
        if (!approvalBox || !approvalBox->isChecked())
            graph.addInterruptBefore(QStringLiteral("review"));
        return graph;
    });
}
