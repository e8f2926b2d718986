/*
 * Drives the memory checkpoint page and the human review page as a user would: it fills the
 * fields, clicks buttons found by object name, and compares the result pane, the step table and
 * the labels with exact text. CheckpointPage and ReviewPage wrap one page each and hide the widget
 * lookups, so a test reads as a series of clicks. Results are read straight after a click, which
 * relies on both pages finishing a run inside the click. On the checkpoint page turns build up in
 * a database under a thread ID, so the order of clicks within a test decides the expected history.
 */
#include "CheckpointReviewPages.h"
#include "DemoPages.h"

#include <QtAgent/SqliteCheckpointSaver.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Also the text preset in the message field. It states a name and contains neither 什么 nor "what",
// so the expected reply is saved. secondMessage is the fixed text of the second button and
// contains 什么, so its reply depends on what the thread has been told.
const QString firstMessage = QStringLiteral("请记住：项目名称是 TARVO。");
const QString secondMessage = QStringLiteral("我的项目叫什么？");
const QString saved = QStringLiteral("助手：我已经保存这条记忆。");
const QString project = QStringLiteral("助手：你的项目是 TARVO。");
const QString unknown = QStringLiteral("助手：我还不知道你的项目叫什么。");

// Starts with a line break and ends without one, so the history of several turns is plain
// concatenation: exchange(a, x) + exchange(b, y) gives "\n用户：a\nx\n用户：b\ny".
QString exchange(const QString& message, const QString& reply)
{
    return QStringLiteral("\n用户：") + message + QStringLiteral("\n") + reply;
}

// Reads one column from top to bottom. Each cell must hold an item, even for empty text, because
// item() returns null for a cell that was never set. A table without rows gives an empty list.
QStringList column(QTableWidget* table, int col)
{
    QStringList cells;
    for (int row = 0; row < table->rowCount(); ++row)
        cells << table->item(row, col)->text();
    return cells;
}

// Answers every confirmation with a fixed choice and keeps the questions.
struct Confirmations
{
    // Read at the moment a question is asked, so a test may change it after the page has been
    // built.
    bool answer = true;
    QStringList questions;

    // The returned function captures this, so the object must stay at its address for as long as
    // the page can ask. CheckpointPage ensures that by holding both and destroying the page first.
    ConfirmFunction function()
    {
        return [this](QWidget*, const QString& question) {
            questions << question;
            return answer;
        };
    }
};

// Each page keeps its memory in a database of its own, in a folder that goes with the test.
// Its confirmations are answered by confirmations, yes unless a test says otherwise.
struct CheckpointPage
{
    // Members are initialised in the order they are declared below, not in the order written here:
    // the file path needs folder, and the page needs both the path and confirmations. A given file
    // replaces the path in folder, which is how two pages can share one database.
    explicit CheckpointPage(const QString& file = QString())
        : databaseFile(file.isEmpty() ? folder.filePath(QStringLiteral("memory.db")) : file)
        , page(createMemoryCheckpointPage(databaseFile, confirmations.function()))
    {}

    // Declared first so that it is destroyed last: the page is gone before the folder and the
    // database in it are removed.
    QTemporaryDir folder;
    QString databaseFile;
    Confirmations confirmations;
    // Must stay the last member. It is built from the members above and calls back into
    // confirmations.
    std::unique_ptr<QWidget> page;

    // Editing this text reloads the history table without a run; some tests below depend on that.
    QLineEdit* thread() const
    {
        return page->findChild<QLineEdit*>(QStringLiteral("checkpointThread"));
    }
    // Sent by the first button. The second button ignores it and sends secondMessage.
    QLineEdit* message() const
    {
        return page->findChild<QLineEdit*>(QStringLiteral("checkpointMessage"));
    }
    QTableWidget* steps() const
    {
        return page->findChild<QTableWidget*>(QStringLiteral("stepTable"));
    }

    // Runs one turn and returns the state from the result pane. The text is parsed, formatted
    // again and compared with itself, so an error line or a prefix around the JSON gives an empty
    // object, and the caller's comparison fails instead of passing on half-read output.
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
    // Not a plain getter: each call clicks the button, so it runs a turn and adds an exchange to
    // the thread's memory. Calling it twice in one comparison would change the result. The same
    // holds for secondHistory().
    QString firstHistory() const { return first().value(QLatin1String("history")).toString(); }
    QString secondHistory() const { return second().value(QLatin1String("history")).toString(); }
    // The table of saved checkpoints, one row per checkpoint of the current thread. It is not the
    // conversation text that firstHistory() and secondHistory() return.
    QTableWidget* history() const
    {
        return page->findChild<QTableWidget*>(QStringLiteral("checkpointHistory"));
    }
    QPushButton* clear() const
    {
        return page->findChild<QPushButton*>(QStringLiteral("checkpointClear"));
    }
    QString status() const
    {
        return page->findChild<QLabel*>(QStringLiteral("checkpointStatus"))->text();
    }
};

// The human review page's buttons and panes.
struct ReviewPage
{
    std::unique_ptr<QWidget> page{createHumanReviewPage()};

    // Matches both type and object name and gives null if either differs. The helpers below
    // dereference the result at once, so a renamed widget crashes the test instead of failing a
    // comparison.
    template <typename T>
    T* child(const char* name) const
    {
        return page->findChild<T*>(QLatin1String(name));
    }
    QPushButton* approveAndContinue() const
    {
        return child<QPushButton>("workflowApproveContinue");
    }
    QPushButton* rejectAndContinue() const { return child<QPushButton>("workflowRejectContinue"); }
    bool canContinue() const
    {
        // The two buttons always go together.
        return approveAndContinue()->isEnabled() && rejectAndContinue()->isEnabled();
    }
    // Not the negation of canContinue(): with just one button enabled both functions return false,
    // so a check of either one catches buttons that have come apart.
    bool cannotContinue() const
    {
        return !approveAndContinue()->isEnabled() && !rejectAndContinue()->isEnabled();
    }
    QString result() const { return child<QPlainTextEdit>("workflowResult")->toPlainText(); }
    QTableWidget* steps() const { return child<QTableWidget>("stepTable"); }
};

} // namespace

// Qt Test runs the private slots in the order declared here and calls a test once per row of the
// slot with the same name plus _data. Each test builds its own page, so they share no state and
// can be run singly.
class tst_WorkflowCheckpointReview : public QObject
{
    Q_OBJECT

private slots:
    void checkpointPagePresets();
    void checkpointHistoryGrowsAcrossClicks();
    void checkpointThreadsKeepSeparateHistories();
    void checkpointBlankThreadSavesNothing();
    void checkpointQuestionsAreAnsweredFromMemory_data();
    void checkpointQuestionsAreAnsweredFromMemory();
    void checkpointMemorySurvivesANewPageOnTheSameFile();
    void checkpointHistoryShowsIdTimeAndNextNode();
    void checkpointClearAsksThenForgetsTheThreadOnly();
    void checkpointClearRefusedKeepsTheMemory();
    void checkpointClearAsksInAMessageBoxByDefault();
    void checkpointClearWithNothingSavedAsksNothing_data();
    void checkpointClearWithNothingSavedAsksNothing();
    void checkpointDefaultFileIsInTheApplicationDataFolder();
    void humanReview_data();
    void humanReview();
    void humanReviewFirstRunPausesAtReview();
    void humanReviewContinueResumesTheStoppedRun_data();
    void humanReviewContinueResumesTheStoppedRun();
    void humanReviewContinueOnlyAfterAnInterrupt();
};

// Other tests rely on these presets: they click without filling in the fields and expect the turn
// to land in demo-thread with firstMessage.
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

// Three clicks on one thread: the history grows from one exchange to two and then three, while the
// step table is replaced by each run instead of growing.
void tst_WorkflowCheckpointReview::checkpointHistoryGrowsAcrossClicks()
{
    CheckpointPage page;
    const QString one = exchange(firstMessage, saved);
    QCOMPARE(page.first(), (QJsonObject{{QLatin1String("history"), one},
                                        {QLatin1String("input"), firstMessage}}));
    QCOMPARE(column(page.steps(), 0), QStringList{QStringLiteral("chat")});

    // The fixed question asks "什么": it is answered from what the first run saved.
    const QString two = one + exchange(secondMessage, project);
    QCOMPARE(page.second(), (QJsonObject{{QLatin1String("history"), two},
                                         {QLatin1String("input"), secondMessage}}));
    // Still one row after two runs, so the table covers the latest run only.
    QCOMPARE(page.steps()->rowCount(), 1);
    // Column 2 holds what the node changed, on one line. The node returns the whole new history
    // but not the input, which is why input is absent here though the state above has it.
    QCOMPARE(page.steps()->item(0, 2)->text(),
             toIndentedJson(QJsonObject{{QLatin1String("history"), two}}).simplified());

    // The message field still holds firstMessage, so the third turn repeats the first one at the
    // end of the history and does not replace it.
    QCOMPARE(page.firstHistory(), two + exchange(firstMessage, saved));
}

// Two threads take turns on one page and one database. Each history must hold its own exchanges
// only, whichever thread ran last.
void tst_WorkflowCheckpointReview::checkpointThreadsKeepSeparateHistories()
{
    CheckpointPage page;
    page.first();
    // The spaces around both values must be trimmed: the expected history has the bare message,
    // and the later switch to "other" without spaces must find the same thread.
    page.thread()->setText(QStringLiteral("  other  "));
    page.message()->setText(QStringLiteral("  另一条  "));
    QCOMPARE(page.firstHistory(), exchange(QStringLiteral("另一条"), saved));

    // Back on the first thread the history goes on from its single turn, with nothing of the turn
    // just run under the other ID.
    page.thread()->setText(QStringLiteral("demo-thread"));
    QCOMPARE(page.secondHistory(),
             exchange(firstMessage, saved) + exchange(secondMessage, project));
    // The other thread was never told the project.
    page.thread()->setText(QStringLiteral("other"));
    QCOMPARE(page.secondHistory(),
             exchange(QStringLiteral("另一条"), saved) + exchange(secondMessage, unknown));
}

// A blank ID means a run without memory. The first run still answers, but the second starts from
// an empty history: one exchange, not two, and the project is unknown.
void tst_WorkflowCheckpointReview::checkpointBlankThreadSavesNothing()
{
    CheckpointPage page;
    page.thread()->setText(QStringLiteral("   "));
    page.first();
    QCOMPARE(page.secondHistory(), exchange(secondMessage, unknown));
    // Nothing was saved under the preset thread either.
    page.thread()->setText(QStringLiteral("demo-thread"));
    QCOMPARE(page.secondHistory(), exchange(secondMessage, unknown));
}

// Each row tells the page some messages and then sends one question, all through the first button.
// The last column is the reply to that final question alone.
void tst_WorkflowCheckpointReview::checkpointQuestionsAreAnsweredFromMemory_data()
{
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("answer");

    QTest::newRow("什么") << QStringList{firstMessage} << secondMessage << project;
    // The English question word is found whatever its case, and the name told in Chinese serves to
    // answer it.
    QTest::newRow("what in any case")
        << QStringList{firstMessage} << QStringLiteral("WhAt is my project?") << project;
    QTest::newRow("told in English")
        << QStringList{QStringLiteral("My project name is Corvane.")}
        << QStringLiteral("what is it?") << QStringLiteral("助手：你的项目是 Corvane。");
    // Both names are in the history when the question comes, TARVO first and HALVERN second. The
    // later statement has to win.
    QTest::newRow("the latest name")
        << QStringList{firstMessage, QStringLiteral("项目名称是 HALVERN")} << secondMessage
        << QStringLiteral("助手：你的项目是 HALVERN。");
    QTest::newRow("nothing told") << QStringList() << secondMessage << unknown;
    QTest::newRow("told something else")
        << QStringList{QStringLiteral("今天天气不错")} << secondMessage << unknown;
    // A question that spells the statement names nothing.
    QTest::newRow("asked, not told")
        << QStringList{QStringLiteral("我的项目名称是什么？")} << secondMessage << unknown;
    // Ends like a question, but has neither 什么 nor "what", so it is treated as something to
    // remember and gets the saving reply.
    QTest::newRow("a statement without a question")
        << QStringList{firstMessage} << QStringLiteral("项目名称是 TARVO，记住了吗") << saved;
}

// The history after the told messages is taken as it comes and becomes the start of the expected
// text, so a row checks its final exchange and not the replies before it. With nothing told,
// expected stays empty and the history is that one exchange.
void tst_WorkflowCheckpointReview::checkpointQuestionsAreAnsweredFromMemory()
{
    QFETCH(QStringList, told);
    QFETCH(QString, question);
    QFETCH(QString, answer);

    CheckpointPage page;
    QString expected;
    for (const QString& message : told) {
        page.message()->setText(message);
        expected = page.firstHistory();
    }
    page.message()->setText(question);
    QCOMPARE(page.firstHistory(), expected + exchange(question, answer));
}

// The folder is declared outside the inner block because the file must outlive the first page.
// That page is destroyed at the end of the block, so the second can know the conversation only
// through the database.
void tst_WorkflowCheckpointReview::checkpointMemorySurvivesANewPageOnTheSameFile()
{
    QString file;
    QTemporaryDir folder;
    file = folder.filePath(QStringLiteral("kept.db"));
    {
        CheckpointPage first(file);
        first.first();
    }
    // As after a restart: a new page on the same file continues the thread.
    CheckpointPage again(file);
    // Checked before any click: a new page fills its history table from the file as it is built.
    QCOMPARE(again.history()->rowCount(), 1);
    QCOMPARE(again.secondHistory(),
             exchange(firstMessage, saved) + exchange(secondMessage, project));
}

// Compares the history table with what a separate saver reads from the same file, so the rows are
// checked against the stored data and not against the page's own copy.
void tst_WorkflowCheckpointReview::checkpointHistoryShowsIdTimeAndNextNode()
{
    CheckpointPage page;
    QTableWidget* history = page.history();
    QCOMPARE(history->columnCount(), 3);
    QCOMPARE(history->horizontalHeaderItem(0)->text(), QStringLiteral("检查点 ID"));
    QCOMPARE(history->horizontalHeaderItem(1)->text(), QStringLiteral("时间"));
    QCOMPARE(history->horizontalHeaderItem(2)->text(), QStringLiteral("下一节点"));
    QCOMPARE(history->rowCount(), 0);

    page.first();
    page.second();
    QCOMPARE(history->rowCount(), 2);

    // Opened on the same file while the page is still alive, so the turns must already be written
    // when the click returns.
    HalvernQtLib::QtAgent::SqliteCheckpointSaver saver(page.databaseFile);
    const auto saved = saver.history(QStringLiteral("demo-thread"));
    // Guards the at() calls below, which need two entries. Here saved is the local list and hides
    // the reply constant of the same name.
    QCOMPARE(saved.size(), 2);
    for (int row = 0; row < 2; ++row) {
        QCOMPARE(history->item(row, 0)->text(), saved.at(row).id);
        // The stored time is converted to local time before it is formatted, so the test does not
        // depend on the time zone of the machine.
        QCOMPARE(history->item(row, 1)->text(), saved.at(row).createdAt.toLocalTime().toString(
                                                    QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        // The graph has the single node chat, so after each turn there is no node left to run and
        // both checkpoints name the end marker.
        QCOMPARE(history->item(row, 2)->text(), QStringLiteral("__end__"));
    }
    // Rows run from oldest to newest, and each turn's checkpoint links back to the one before it.
    QCOMPARE(saved.at(1).parentId, saved.at(0).id);

    // Another thread shows its own history.
    page.thread()->setText(QStringLiteral("other"));
    QCOMPARE(history->rowCount(), 0);
}

// Sets up two checkpoints under demo-thread and one under other, then clears the first thread. The
// different counts show which thread the question, the status and the table refer to.
void tst_WorkflowCheckpointReview::checkpointClearAsksThenForgetsTheThreadOnly()
{
    CheckpointPage page;
    page.first();
    page.thread()->setText(QStringLiteral("other"));
    page.first();
    // The thread shown in the field at the moment of the click is the one cleared, so the test has
    // to switch back first.
    page.thread()->setText(QStringLiteral("demo-thread"));
    page.second();
    QCOMPARE(page.history()->rowCount(), 2);

    QCOMPARE(page.clear()->text(), QStringLiteral("清除记忆"));
    page.clear()->click();
    // Exactly one question is expected, and it names the thread and the number of checkpoints that
    // would be lost.
    QCOMPARE(page.confirmations.questions,
             QStringList{QStringLiteral("清除线程“demo-thread”的 2 个检查点？清除后无法恢复。")});
    QCOMPARE(page.status(), QStringLiteral("已清除线程“demo-thread”的 2 个检查点。"));
    QCOMPARE(page.history()->rowCount(), 0);
    // The step table is emptied as well, so no step of a forgotten turn stays on screen.
    QCOMPARE(page.steps()->rowCount(), 0);
    // The project is forgotten with the thread.
    QCOMPARE(page.secondHistory(), exchange(secondMessage, unknown));

    // The other thread still has its one checkpoint, so clearing removed rows by thread and did
    // not empty the database.
    page.thread()->setText(QStringLiteral("other"));
    QCOMPARE(page.history()->rowCount(), 1);
}

// The question is asked once and answered with no. The status says so, the checkpoint stays, and
// the next turn can still answer from it.
void tst_WorkflowCheckpointReview::checkpointClearRefusedKeepsTheMemory()
{
    CheckpointPage page;
    page.confirmations.answer = false;
    page.first();
    page.clear()->click();
    QCOMPARE(page.confirmations.questions.size(), 1);
    QCOMPARE(page.status(), QStringLiteral("未清除记忆。"));
    QCOMPARE(page.history()->rowCount(), 1);
    QCOMPARE(page.secondHistory(),
             exchange(firstMessage, saved) + exchange(secondMessage, project));
}

// The page is created without a confirm function here, so it falls back to a real message box. The
// test therefore looks widgets up itself instead of using CheckpointPage, which always passes its
// own function.
void tst_WorkflowCheckpointReview::checkpointClearAsksInAMessageBoxByDefault()
{
    QTemporaryDir folder;
    std::unique_ptr<QWidget> page(
        createMemoryCheckpointPage(folder.filePath(QStringLiteral("memory.db"))));
    page->findChild<QPushButton*>(QStringLiteral("checkpointFirstRun"))->click();

    // The box is modal: it is answered from inside its own event loop.
    QString asked;
    bool defaultIsNo = false;
    QTimer answerer;
    // Runs on each tick while the Clear click is blocked. As long as no message box is the active
    // modal widget it does nothing and waits for the next tick. If no box ever appears, asked
    // stays empty and the comparison below fails.
    connect(&answerer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        asked = box->windowTitle() + QLatin1Char('|') + box->text();
        // No must be the default button, so that pressing Enter by habit does not erase memory
        // that cannot be restored.
        defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
        box->button(QMessageBox::No)->click();
    });
    // Has to start before the click: click() returns only once the box is closed, and the timer is
    // what closes it.
    answerer.start(10);
    page->findChild<QPushButton*>(QStringLiteral("checkpointClear"))->click();
    answerer.stop();
    QCOMPARE(asked,
             QStringLiteral("清除记忆|清除线程“demo-thread”的 1 个检查点？清除后无法恢复。"));
    QVERIFY(defaultIsNo);
    QCOMPARE(page->findChild<QTableWidget*>(QStringLiteral("checkpointHistory"))->rowCount(), 1);
}

// Two reasons for having nothing to clear, each with its own status text: a usable ID without
// checkpoints, shown trimmed as fresh, and an ID that is blank after trimming.
void tst_WorkflowCheckpointReview::checkpointClearWithNothingSavedAsksNothing_data()
{
    QTest::addColumn<QString>("thread");
    QTest::addColumn<QString>("status");
    QTest::newRow("no checkpoints")
        << QStringLiteral("  fresh  ") << QStringLiteral("线程“fresh”没有检查点，无需清除。");
    QTest::newRow("blank thread") << QStringLiteral("   ")
                                  << QStringLiteral("线程 ID 为空，没有可清除的记忆。");
}

// One turn is saved under demo-thread first, so there is memory in the file that a careless clear
// could hit. No question may be asked, and that checkpoint must still be there afterwards.
void tst_WorkflowCheckpointReview::checkpointClearWithNothingSavedAsksNothing()
{
    QFETCH(QString, thread);
    QFETCH(QString, status);
    CheckpointPage page;
    page.first();
    page.thread()->setText(thread);
    page.clear()->click();
    QVERIFY(page.confirmations.questions.isEmpty());
    QCOMPARE(page.status(), status);
    // The thread that has memory keeps it.
    page.thread()->setText(QStringLiteral("demo-thread"));
    QCOMPARE(page.history()->rowCount(), 1);
}

void tst_WorkflowCheckpointReview::checkpointDefaultFileIsInTheApplicationDataFolder()
{
    // Test mode points the standard locations at a separate place, so the real data folder of the
    // user is not touched. It must be on before the folder is looked up.
    QStandardPaths::setTestModeEnabled(true);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QCOMPARE(defaultMemoryDatabaseFile(),
             QDir(folder).filePath(QStringLiteral("memory-checkpoints.db")));
    // Removes what an earlier run may have left. Without this the exists check below could pass on
    // an old file.
    QFile::remove(defaultMemoryDatabaseFile());

    std::unique_ptr<QWidget> page(createMemoryCheckpointPage());
    page->findChild<QPushButton*>(QStringLiteral("checkpointFirstRun"))->click();
    // The page is destroyed before the file is checked and removed, since some platforms refuse to
    // delete a file that is still open.
    page.reset();
    QVERIFY(QFileInfo::exists(defaultMemoryDatabaseFile()));
    QVERIFY(QFile::remove(defaultMemoryDatabaseFile()));
    QStandardPaths::setTestModeEnabled(false);
}

// approved is raw JSON text and not a bool, so a row can supply a value of the wrong type. nodes
// and routes are columns 0 and 1 of the step table; a route is empty for a node that makes no
// choice.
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
    // Only the JSON value true approves. The string "true" and, in the next row, the number 1 both
    // take the reject path.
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
    // Without the tick the run stops before review, so approved has no influence: both values
    // leave draft as the single step, the bare draft text as result, and the interrupt line above
    // the state.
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
    // The preset state already says approved, yet the box starts unticked, so an untouched page
    // stops for a person all the same.
    const QJsonObject initial{{QLatin1String("approved"), true},
                              {QLatin1String("result"), QString()},
                              {QLatin1String("task"), QStringLiteral("导出报告")}};
    QCOMPARE(editor->toPlainText(), toIndentedJson(initial));
    auto* box = page->findChild<QCheckBox*>(QStringLiteral("workflowApproval"));
    QVERIFY(!box->isChecked());

    // The row's text is put in unquoted, so true, "true" and 1 arrive as a bool, a string and a
    // number.
    QJsonObject state = QJsonDocument::fromJson(
                            QStringLiteral(R"({"approved": %1, "result": "", "task": "导出报告"})")
                                .arg(approved)
                                .toUtf8())
                            .object();
    editor->setPlainText(toIndentedJson(state));
    box->setChecked(ticked);
    page->findChild<QPushButton*>(QStringLiteral("workflowRun"))->click();

    // Only result changes during the run. The approved value must come back with the type it was
    // given, even where it was a string or a number.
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
        // Three rows for either value of approved: draft, review, and then execute or reject. A
        // resumed run would show two, starting at review.
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("draft"));
    }
}

// The buttons that continue a run are disabled on a new page and become enabled once a run has
// stopped before review.
void tst_WorkflowCheckpointReview::humanReviewFirstRunPausesAtReview()
{
    ReviewPage page;
    QVERIFY(!page.child<QCheckBox>("workflowApproval")->isChecked());
    QVERIFY(page.cannotContinue());
    QCOMPARE(page.approveAndContinue()->text(), QStringLiteral("批准并继续"));
    QCOMPARE(page.rejectAndContinue()->text(), QStringLiteral("拒绝并继续"));

    page.child<QPushButton>("workflowRun")->click();
    QVERIFY(page.result().startsWith(QStringLiteral("在节点前中断：review")));
    QCOMPARE(column(page.steps(), 0), QStringList{QStringLiteral("draft")});
    QVERIFY(page.canContinue());
}

// edited is the approved value typed before the run, and approved is the one expected after the
// button. Two rows make them differ, to show that the click overrides the editor. path is the node
// that follows review.
void tst_WorkflowCheckpointReview::humanReviewContinueResumesTheStoppedRun_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QString>("edited");
    QTest::addColumn<bool>("approved");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("outcome");

    const QString executed = QStringLiteral("；审核通过并已执行");
    const QString rejected = QStringLiteral("；审核拒绝并已停止");
    // The button decides, whatever the editor said before the run.
    QTest::newRow("approve") << QByteArray("workflowApproveContinue") << QStringLiteral("true")
                             << true << QStringLiteral("execute") << executed;
    QTest::newRow("approve what was not yet approved")
        << QByteArray("workflowApproveContinue") << QStringLiteral("false") << true
        << QStringLiteral("execute") << executed;
    QTest::newRow("reject") << QByteArray("workflowRejectContinue") << QStringLiteral("true")
                            << false << QStringLiteral("reject") << rejected;
    QTest::newRow("reject what was not approved")
        << QByteArray("workflowRejectContinue") << QStringLiteral("false") << false
        << QStringLiteral("reject") << rejected;
}

// First runs with the box unticked so that the graph stops before review, then continues with one
// of the two buttons. The box stays unticked throughout, so the button alone lets the run past
// review.
void tst_WorkflowCheckpointReview::humanReviewContinueResumesTheStoppedRun()
{
    QFETCH(QByteArray, button);
    QFETCH(QString, edited);
    QFETCH(bool, approved);
    QFETCH(QString, path);
    QFETCH(QString, outcome);

    ReviewPage page;
    page.child<QPlainTextEdit>("workflowState")
        ->setPlainText(
            QStringLiteral(R"({"approved": %1, "result": "", "task": "导出报告"})").arg(edited));
    page.child<QPushButton>("workflowRun")->click();
    QVERIFY(page.canContinue());

    page.child<QPushButton>(button.constData())->click();
    // The continuation: review runs once, with the decision, and its path follows.
    QCOMPARE(column(page.steps(), 0), (QStringList{QStringLiteral("review"), path}));
    QCOMPARE(column(page.steps(), 1), (QStringList{path, QString()}));
    const QJsonObject state{
        {QLatin1String("approved"), approved},
        {QLatin1String("result"),
         QString(QStringLiteral("动作草稿：导出报告；已进入人工审核") + outcome)},
        {QLatin1String("task"), QStringLiteral("导出报告")}};
    // The pane is the bare state again, without the interrupt line. A finished continuation
    // disables both buttons, so one stop can be decided once.
    QCOMPARE(page.result(), toIndentedJson(state));
    QVERIFY(page.cannotContinue());
}

// Follows the buttons through three runs: complete, interrupted, complete. They are enabled after
// the middle one only.
void tst_WorkflowCheckpointReview::humanReviewContinueOnlyAfterAnInterrupt()
{
    ReviewPage page;
    QVERIFY(page.cannotContinue());
    page.child<QCheckBox>("workflowApproval")->setChecked(true);
    page.child<QPushButton>("workflowRun")->click();
    QVERIFY(page.cannotContinue());
    QCOMPARE(page.steps()->rowCount(), 3);

    // Only the latest run can be continued: an interrupted run followed by a complete one
    // leaves nothing to decide.
    page.child<QCheckBox>("workflowApproval")->setChecked(false);
    page.child<QPushButton>("workflowRun")->click();
    QVERIFY(page.canContinue());
    page.child<QCheckBox>("workflowApproval")->setChecked(true);
    page.child<QPushButton>("workflowRun")->click();
    QVERIFY(page.cannotContinue());
}

// The tests create widgets, so main() has to set up a QApplication. The .moc file is included
// below because the class with Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(tst_WorkflowCheckpointReview)
#include "tst_workflowcheckpointreview.moc"
