#include "CheckpointReviewPages.h"
#include "DemoPages.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <memory>

namespace {

const QString firstMessage = QStringLiteral("请记住：项目名称是 TARVO。");
const QString secondMessage = QStringLiteral("我的项目叫什么？");
const QString saved = QStringLiteral("助手：我已经保存这条记忆。");
const QString project = QStringLiteral("助手：你的项目是 TARVO。");

QString exchange(const QString& message, const QString& reply)
{
    return QStringLiteral("\n用户：") + message + QStringLiteral("\n") + reply;
}

QStringList column(QTableWidget* table, int col)
{
    QStringList cells;
    for (int row = 0; row < table->rowCount(); ++row)
        cells << table->item(row, col)->text();
    return cells;
}

struct CheckpointPage
{
    std::unique_ptr<QWidget> page{createMemoryCheckpointPage()};

    QLineEdit* thread() const
    {
        return page->findChild<QLineEdit*>(QStringLiteral("checkpointThread"));
    }
    QLineEdit* message() const
    {
        return page->findChild<QLineEdit*>(QStringLiteral("checkpointMessage"));
    }
    QTableWidget* steps() const
    {
        return page->findChild<QTableWidget*>(QStringLiteral("stepTable"));
    }

    QJsonObject click(const char* button) const
    {
        page->findChild<QPushButton*>(QLatin1String(button))->click();
        const QString text =
            page->findChild<QPlainTextEdit*>(QStringLiteral("checkpointResult"))->toPlainText();
        const QJsonObject state = QJsonDocument::fromJson(text.toUtf8()).object();
        // The pane shows nothing but the state.
        return toIndentedJson(state) == text ? state : QJsonObject();
    }
    QJsonObject first() const { return click("checkpointFirstRun"); }
    QJsonObject second() const { return click("checkpointSecondRun"); }
};

} // namespace

class tst_WorkflowCheckpointReview : public QObject
{
    Q_OBJECT

private slots:
    void checkpointPagePresets();
    void checkpointHistoryGrowsAcrossClicks();
    void checkpointThreadsKeepSeparateHistories();
    void checkpointBlankThreadSavesNothing();
    void checkpointWhatInAnyCaseGetsTheProject();
    void humanReview_data();
    void humanReview();
};

void tst_WorkflowCheckpointReview::checkpointPagePresets()
{
    CheckpointPage page;
    QCOMPARE(page.page->findChild<QGroupBox*>()->title(), QStringLiteral("记忆检查点"));
    QCOMPARE(page.thread()->text(), QStringLiteral("demo-thread"));
    QCOMPARE(page.message()->text(), firstMessage);
    QCOMPARE(page.page->findChild<QPushButton*>(QStringLiteral("checkpointFirstRun"))->text(),
             QStringLiteral("运行第一轮"));
    QCOMPARE(page.page->findChild<QPushButton*>(QStringLiteral("checkpointSecondRun"))->text(),
             QStringLiteral("运行第二轮"));
}

void tst_WorkflowCheckpointReview::checkpointHistoryGrowsAcrossClicks()
{
    CheckpointPage page;
    const QString one = exchange(firstMessage, saved);
    QCOMPARE(page.first(), (QJsonObject{{QLatin1String("history"), one},
                                        {QLatin1String("input"), firstMessage}}));
    QCOMPARE(column(page.steps(), 0), QStringList{QStringLiteral("chat")});

    // The fixed question holds no "what", so the reply stays the saving one.
    const QString two = one + exchange(secondMessage, saved);
    QCOMPARE(page.second(), (QJsonObject{{QLatin1String("history"), two},
                                         {QLatin1String("input"), secondMessage}}));
    QCOMPARE(page.steps()->rowCount(), 1);
    QCOMPARE(page.steps()->item(0, 2)->text(),
             toIndentedJson(QJsonObject{{QLatin1String("history"), two}}).simplified());

    QCOMPARE(page.first().value(QLatin1String("history")).toString(),
             two + exchange(firstMessage, saved));
}

void tst_WorkflowCheckpointReview::checkpointThreadsKeepSeparateHistories()
{
    CheckpointPage page;
    page.first();
    page.thread()->setText(QStringLiteral("  other  "));
    page.message()->setText(QStringLiteral("  另一条  "));
    QCOMPARE(page.first().value(QLatin1String("history")).toString(),
             exchange(QStringLiteral("另一条"), saved));

    page.thread()->setText(QStringLiteral("demo-thread"));
    QCOMPARE(page.second().value(QLatin1String("history")).toString(),
             exchange(firstMessage, saved) + exchange(secondMessage, saved));
    page.thread()->setText(QStringLiteral("other"));
    QCOMPARE(page.second().value(QLatin1String("history")).toString(),
             exchange(QStringLiteral("另一条"), saved) + exchange(secondMessage, saved));
}

void tst_WorkflowCheckpointReview::checkpointBlankThreadSavesNothing()
{
    CheckpointPage page;
    page.thread()->setText(QStringLiteral("   "));
    page.first();
    QCOMPARE(page.second().value(QLatin1String("history")).toString(),
             exchange(secondMessage, saved));
    // Nothing was saved under the preset thread either.
    page.thread()->setText(QStringLiteral("demo-thread"));
    QCOMPARE(page.second().value(QLatin1String("history")).toString(),
             exchange(secondMessage, saved));
}

void tst_WorkflowCheckpointReview::checkpointWhatInAnyCaseGetsTheProject()
{
    CheckpointPage page;
    page.message()->setText(QStringLiteral("WhAt is my project?"));
    QCOMPARE(page.first().value(QLatin1String("history")).toString(),
             exchange(QStringLiteral("WhAt is my project?"), project));
}

void tst_WorkflowCheckpointReview::humanReview_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("approved");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QStringList>("nodes");
    QTest::addColumn<QStringList>("routes");
    QTest::addColumn<QString>("result");

    const QString draft = QStringLiteral("动作草稿：导出报告");
    const QString reviewed = draft + QStringLiteral("；已进入人工审核");
    const QStringList path{QStringLiteral("draft"), QStringLiteral("review")};
    const QString interrupt = QStringLiteral("在节点前中断：review\n\n");

    QTest::newRow("ticked, approved")
        << true << QStringLiteral("true") << QString()
        << (path + QStringList{QStringLiteral("execute")})
        << QStringList{QString(), QStringLiteral("execute"), QString()}
        << reviewed + QStringLiteral("；审核通过并已执行");
    QTest::newRow("ticked, approved false")
        << true << QStringLiteral("false") << QString()
        << (path + QStringList{QStringLiteral("reject")})
        << QStringList{QString(), QStringLiteral("reject"), QString()}
        << reviewed + QStringLiteral("；审核拒绝并已停止");
    QTest::newRow("ticked, approved as a string")
        << true << QStringLiteral("\"true\"") << QString()
        << (path + QStringList{QStringLiteral("reject")})
        << QStringList{QString(), QStringLiteral("reject"), QString()}
        << reviewed + QStringLiteral("；审核拒绝并已停止");
    QTest::newRow("ticked, approved as a number")
        << true << QStringLiteral("1") << QString()
        << (path + QStringList{QStringLiteral("reject")})
        << QStringList{QString(), QStringLiteral("reject"), QString()}
        << reviewed + QStringLiteral("；审核拒绝并已停止");
    QTest::newRow("unticked, approved")
        << false << QStringLiteral("true") << interrupt << QStringList{QStringLiteral("draft")}
        << QStringList{QString()} << draft;
    QTest::newRow("unticked, approved false")
        << false << QStringLiteral("false") << interrupt << QStringList{QStringLiteral("draft")}
        << QStringList{QString()} << draft;
}

void tst_WorkflowCheckpointReview::humanReview()
{
    QFETCH(bool, ticked);
    QFETCH(QString, approved);
    QFETCH(QString, prefix);
    QFETCH(QStringList, nodes);
    QFETCH(QStringList, routes);
    QFETCH(QString, result);

    std::unique_ptr<QWidget> page(createHumanReviewPage());
    QCOMPARE(page->findChild<QGroupBox*>()->title(), QStringLiteral("人工审核"));
    auto* editor = page->findChild<QPlainTextEdit*>(QStringLiteral("workflowState"));
    const QJsonObject initial{{QLatin1String("approved"), true},
                              {QLatin1String("result"), QString()},
                              {QLatin1String("task"), QStringLiteral("导出报告")}};
    QCOMPARE(editor->toPlainText(), toIndentedJson(initial));
    auto* box = page->findChild<QCheckBox*>(QStringLiteral("workflowApproval"));
    QVERIFY(box->isChecked());

    QJsonObject state = QJsonDocument::fromJson(
                            QStringLiteral(R"({"approved": %1, "result": "", "task": "导出报告"})")
                                .arg(approved)
                                .toUtf8())
                            .object();
    editor->setPlainText(toIndentedJson(state));
    box->setChecked(ticked);
    page->findChild<QPushButton*>(QStringLiteral("workflowRun"))->click();

    state.insert(QLatin1String("result"), result);
    QCOMPARE(page->findChild<QPlainTextEdit*>(QStringLiteral("workflowResult"))->toPlainText(),
             prefix + toIndentedJson(state));
    auto* table = page->findChild<QTableWidget*>(QStringLiteral("stepTable"));
    QCOMPARE(column(table, 0), nodes);
    QCOMPARE(column(table, 1), routes);

    // Ticking the box afterwards starts over from the editor and runs the whole path.
    if (!ticked) {
        box->setChecked(true);
        page->findChild<QPushButton*>(QStringLiteral("workflowRun"))->click();
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("draft"));
    }
}

QTEST_MAIN(tst_WorkflowCheckpointReview)
#include "tst_workflowcheckpointreview.moc"
