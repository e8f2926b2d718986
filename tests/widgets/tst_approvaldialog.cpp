/*
 * Drives the approval dialog the way a user would and checks both what it displays and which
 * decision comes back. The layout tests build a dialog directly and read its child widgets by
 * object name. The decision tests call a blocking static function, so they first queue a callback
 * through whenModal, which clicks or types once the dialog's nested event loop is running. The
 * last test puts an AgentExecutor, a scripted model and a counting tool around the dialog, to show
 * that an answer decides whether the tool runs and whether it is asked about again.
 */
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ToolRegistry.h>

#include "ScriptedChatModel.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace HalvernQtLib::QtAgent;

namespace {

// Baseline request that the tests copy and alter one field at a time. It leaves trustedSource at
// its default, and the tests built on it expect exactly two buttons. One argument value is Chinese
// so that escaping in the JSON view would be noticed.
ApprovalRequest reportRequest()
{
    ApprovalRequest request;
    request.approvalId = QStringLiteral("call_1");
    request.toolName = QStringLiteral("export_report");
    request.permission = ToolPermission::FileSystem;
    request.arguments = QJsonObject{{QStringLiteral("fileName"), QStringLiteral("r.txt")},
                                    {QStringLiteral("title"), QStringLiteral("日报")}};
    request.message = QStringLiteral("工具 export_report 需要审批。");
    return request;
}

// A tool of an MCP server that is not marked trusted.
ApprovalRequest untrustedRequest()
{
    ApprovalRequest request = reportRequest();
    request.toolName = QStringLiteral("files_write_file");
    request.permission = ToolPermission::Write;
    // This flag, not the Write permission, is what brings up the reason label and the session
    // button: the trusted row of untrustedSourceSaysWhyAndOffersTheSession keeps Write and expects
    // neither.
    request.trustedSource = false;
    return request;
}

// A tool whose source is not trusted, counting its calls.
class UntrustedTool : public AgentTool
{
public:
    QString name() const override { return QStringLiteral("remote_write"); }
    QString description() const override { return QStringLiteral("writes remotely"); }
    QJsonObject parameters() const override { return QJsonObject(); }
    ToolPermission permission() const override { return ToolPermission::Write; }
    bool isTrusted() const override { return false; }
    ToolResult invoke(const QJsonObject&) override
    {
        // Counted on entry, so the total shows how many approvals really led to a run; a denied
        // call must leave it unchanged.
        ++calls;
        ToolResult result;
        result.success = true;
        result.content = QStringLiteral("written");
        return result;
    }

    int calls = 0;
};

// A missing label yields a marker text instead of a null dereference, so the caller's QCOMPARE
// fails with a readable value.
QString labelText(QWidget& dialog, const char* name)
{
    auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

// Runs `act` on the modal dialog once its nested event loop is up. Polls, because the
// dialog becomes the active modal widget only after exec() has shown it.
void whenModal(std::function<void(QWidget*)> act)
{
    // The zero timer fires from whichever event loop is running, including the one inside exec(),
    // and queues itself again until a modal widget is active. It therefore has to be called before
    // the blocking call that opens the dialog. The callback is copied into each timer, but locals
    // it captured by reference must still be alive when it runs; here they are, as the caller is
    // still waiting in the blocking call.
    QTimer::singleShot(0, qApp, [act] {
        if (QWidget* modal = QApplication::activeModalWidget())
            act(modal);
        else
            whenModal(act);
    });
}

} // namespace

// QTest runs the private slots as tests. A slot ending in _data fills a table first, and the slot
// of the same name without the suffix then runs once per row. The class has no fields, so no state
// passes from one test to the next.
class tst_ApprovalDialog : public QObject
{
    Q_OBJECT

private slots:
    void showsTheRequest();
    void buttonsAllowOnceThenDeny();
    void labelsShowMarkupAsPlainText();
    void emptyArgumentsShowAnEmptyObject();
    void unknownPermissionShowsUnknown();
    void askApprovalReturnsTheDecision_data();
    void askApprovalReturnsTheDecision();
    void parentDestroyedWhileOpenCountsAsDenial();
    void denyIsTheDefaultButton();
    void keysAllowOnlyDeliberately_data();
    void keysAllowOnlyDeliberately();
    void untrustedSourceSaysWhyAndOffersTheSession_data();
    void untrustedSourceSaysWhyAndOffersTheSession();
    void askDecisionReturnsTheButtonsDecision_data();
    void askDecisionReturnsTheButtonsDecision();
    void askApprovalLeavesOutTheSessionChoice();
    void answerResolvesTheExecutorAsDecided_data();
    void answerResolvesTheExecutorAsDecided();
};

void tst_ApprovalDialog::showsTheRequest()
{
    const ApprovalRequest request = reportRequest();
    ApprovalDialog dialog(request);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("需要工具调用确认"));
    QCOMPARE(dialog.size(), QSize(520, 360));
    QCOMPARE(labelText(dialog, "approvalToolLabel"), QStringLiteral("允许调用工具：export_report"));
    QCOMPARE(labelText(dialog, "approvalPermissionLabel"), QStringLiteral("权限：FileSystem"));
    QCOMPARE(labelText(dialog, "approvalMessageLabel"), request.message);

    auto* tool = dialog.findChild<QLabel*>(QStringLiteral("approvalToolLabel"));
    auto* plain = dialog.findChild<QLabel*>(QStringLiteral("approvalPermissionLabel"));
    QVERIFY(tool->font().bold());
    QVERIFY(!plain->font().bold());
    // Relative to the permission label rather than a fixed size, so the check holds whatever the
    // platform's default font is.
    QCOMPARE(tool->font().pointSizeF(), plain->font().pointSizeF() + 1);

    auto* arguments = dialog.findChild<QPlainTextEdit*>(QStringLiteral("approvalArguments"));
    QVERIFY(arguments);
    QVERIFY(arguments->isReadOnly());
    QCOMPARE(arguments->minimumHeight(), 140);
    const QString text = arguments->toPlainText();
    // Indented, one key per line, Chinese readable rather than escaped.
    QVERIFY(text.contains(QStringLiteral("\n    \"fileName\": \"r.txt\"")));
    QVERIFY(text.contains(QStringLiteral("日报")));
    // Parsing the text back compares the objects by content, so key order and whitespace do not
    // matter here.
    QCOMPARE(QJsonDocument::fromJson(text.toUtf8()).object(), request.arguments);

    // Top to bottom: tool, permission, message, arguments, buttons.
    dialog.show();
    // The layout gives the widgets their final positions only when the dialog is shown, so the y()
    // comparisons have to come after this wait. As y() is relative to the parent widget, they also
    // depend on the widgets sharing one parent.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* message = dialog.findChild<QLabel*>(QStringLiteral("approvalMessageLabel"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("approvalButtons"));
    QVERIFY(tool->y() < plain->y());
    QVERIFY(plain->y() < message->y());
    QVERIFY(message->y() < arguments->y());
    QVERIFY(arguments->y() < buttons->y());
}

void tst_ApprovalDialog::buttonsAllowOnceThenDeny()
{
    ApprovalDialog dialog(reportRequest());
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("approvalButtons"));
    QVERIFY(buttons);
    const QList<QAbstractButton*> list = buttons->buttons();
    QCOMPARE(list.size(), 2);
    auto* allow = dialog.findChild<QPushButton*>(QStringLiteral("approvalAllow"));
    auto* deny = dialog.findChild<QPushButton*>(QStringLiteral("approvalDeny"));
    QCOMPARE(allow->text(), QStringLiteral("允许一次"));
    QCOMPARE(deny->text(), QStringLiteral("拒绝"));
    // The roles matter as much as the texts: the button box emits accepted() or rejected()
    // according to the role of the clicked button.
    QCOMPARE(buttons->buttonRole(allow), QDialogButtonBox::AcceptRole);
    QCOMPARE(buttons->buttonRole(deny), QDialogButtonBox::RejectRole);
}

void tst_ApprovalDialog::labelsShowMarkupAsPlainText()
{
    ApprovalRequest request = reportRequest();
    request.toolName = QStringLiteral("<font color=red>safe_tool</font>");
    request.message = QStringLiteral("<a href='https://example.invalid'>点这里</a> & <b>ok</b>");
    ApprovalDialog dialog(request);
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // A lower bound, because further labels may be added; the loop below then holds those to plain
    // text as well.
    QVERIFY(labels.size() >= 3);
    // QLabel::text() returns the string as it was set, even if it is drawn as rich text. The text
    // comparisons further down could not tell the difference, so the format check is what proves
    // that tags in a tool name or message are not rendered.
    for (QLabel* label : labels)
        QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(labelText(dialog, "approvalToolLabel"),
             QStringLiteral("允许调用工具：<font color=red>safe_tool</font>"));
    QCOMPARE(labelText(dialog, "approvalMessageLabel"), request.message);
}

void tst_ApprovalDialog::emptyArgumentsShowAnEmptyObject()
{
    ApprovalRequest request = reportRequest();
    request.arguments = QJsonObject();
    ApprovalDialog dialog(request);
    const QString text =
        dialog.findChild<QPlainTextEdit*>(QStringLiteral("approvalArguments"))->toPlainText();
    // simplified() trims the ends and turns each inner run of whitespace into one space, so an
    // indented empty object, a brace, a newline and a brace, becomes "{ }".
    QCOMPARE(text.simplified(), QStringLiteral("{ }"));
    const QJsonDocument parsed = QJsonDocument::fromJson(text.toUtf8());
    QVERIFY(parsed.isObject());
    QVERIFY(parsed.object().isEmpty());
}

void tst_ApprovalDialog::unknownPermissionShowsUnknown()
{
    ApprovalRequest request = reportRequest();
    // Forces a value for which the dialog is expected to have no name, so it must fall back to a
    // visible word instead of an empty permission.
    request.permission = static_cast<ToolPermission>(42);
    ApprovalDialog dialog(request);
    QCOMPARE(labelText(dialog, "approvalPermissionLabel"), QStringLiteral("权限：Unknown"));
}

void tst_ApprovalDialog::askApprovalReturnsTheDecision_data()
{
    // Column names and types must match the QFETCH lines of the test, which looks them up by name
    // at run time.
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("approved");
    QTest::newRow("allow once") << QStringLiteral("allow") << true;
    QTest::newRow("deny") << QStringLiteral("deny") << false;
    QTest::newRow("escape") << QStringLiteral("escape") << false;
    QTest::newRow("close window") << QStringLiteral("close") << false;
}

void tst_ApprovalDialog::askApprovalReturnsTheDecision()
{
    QFETCH(QString, action);
    QFETCH(bool, approved);

    QWidget parent;
    parent.show();
    QString seenTitle;
    bool seenParent = false;
    // Queued before askApproval, which does not return until the dialog ends. The checks on title
    // and parent are stored here and compared afterwards, since the dialog no longer exists by
    // then.
    whenModal([&](QWidget* modal) {
        seenTitle = modal->windowTitle();
        seenParent = modal->parentWidget() == &parent;
        if (action == QLatin1String("allow"))
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("approvalAllow")),
                              Qt::LeftButton);
        else if (action == QLatin1String("deny"))
            QTest::mouseClick(modal->findChild<QPushButton*>(QStringLiteral("approvalDeny")),
                              Qt::LeftButton);
        else if (action == QLatin1String("escape"))
            QTest::keyClick(modal, Qt::Key_Escape);
        else
            modal->close();
    });
    // A guard, so a dialog the action failed to end cannot hang the test.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    // Long enough not to fire in a normal run; the action normally ends the dialog well before
    // five seconds are up.
    guard.start(5000);

    QCOMPARE(ApprovalDialog::askApproval(reportRequest(), &parent), approved);
    // A single-shot timer is inactive once it has fired. Without this check the denying rows would
    // pass even if their action did nothing, because the guard's close() also yields false.
    QVERIFY(guard.isActive());
    QCOMPARE(seenTitle, QStringLiteral("需要工具调用确认"));
    QVERIFY(seenParent);
    // The dialog is gone once the answer is in; the next call asks afresh.
    QVERIFY(parent.findChildren<ApprovalDialog*>().isEmpty());
}

// The dialog is a child of the parent, so deleting the parent destroys the dialog while
// askApproval is still inside its event loop. The call has to notice this, avoid touching the dead
// dialog and report a denial.
void tst_ApprovalDialog::parentDestroyedWhileOpenCountsAsDenial()
{
    // On the heap because the callback deletes it mid-call; a stack widget would be destroyed a
    // second time at the end of the scope. The QPointer turns null on deletion, which the last
    // check uses to confirm that the deletion really took place.
    QPointer<QWidget> parent = new QWidget;
    parent->show();
    whenModal([&](QWidget*) { delete parent.data(); });
    QVERIFY(!ApprovalDialog::askApproval(reportRequest(), parent));
    QVERIFY(parent.isNull());
}

// Push buttons inside a QDialog are autoDefault unless told otherwise, and such a button becomes
// the default when it gets the focus. That is why allow is checked for both properties.
void tst_ApprovalDialog::denyIsTheDefaultButton()
{
    ApprovalDialog dialog(reportRequest());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* allow = dialog.findChild<QPushButton*>(QStringLiteral("approvalAllow"));
    auto* deny = dialog.findChild<QPushButton*>(QStringLiteral("approvalDeny"));
    QVERIFY(deny->isDefault());
    QVERIFY(!allow->isDefault());
    // Focus on "允许一次" must not make it the target of Enter.
    QVERIFY(!allow->autoDefault());
    // focusWidget() on a window names the child that has or would get the focus, so this does not
    // depend on the window being activated.
    QCOMPARE(dialog.focusWidget(), deny);
}

// Focus starts on deny. Space presses the focused button, while Enter goes to the default one. So
// Tab then Enter moves to allow but still clicks deny and gives false, whereas Tab then Space
// clicks allow and gives true, the one approving row.
void tst_ApprovalDialog::keysAllowOnlyDeliberately_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("approved");
    QTest::newRow("Enter") << QList<int>{Qt::Key_Return} << false;
    QTest::newRow("keypad Enter") << QList<int>{Qt::Key_Enter} << false;
    QTest::newRow("Escape") << QList<int>{Qt::Key_Escape} << false;
    QTest::newRow("Space on the initial focus") << QList<int>{Qt::Key_Space} << false;
    QTest::newRow("Tab then Enter") << QList<int>{Qt::Key_Tab, Qt::Key_Return} << false;
    QTest::newRow("Tab then Space") << QList<int>{Qt::Key_Tab, Qt::Key_Space} << true;
}

void tst_ApprovalDialog::keysAllowOnlyDeliberately()
{
    QFETCH(QList<int>, keys);
    QFETCH(bool, approved);

    QWidget parent;
    parent.show();
    whenModal([keys](QWidget* modal) {
        // Keys go where the user's would: to the widget with the focus.
        for (int key : keys) {
            // Looked up again for each key, because Tab moves the focus and keyClick sends to the
            // widget it is given. With a target fixed before the loop, the Space after Tab would
            // land on deny.
            QWidget* target = modal->focusWidget() ? modal->focusWidget() : modal;
            QTest::keyClick(target, Qt::Key(key));
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start(5000);

    QCOMPARE(ApprovalDialog::askApproval(reportRequest(), &parent), approved);
    QVERIFY(guard.isActive());
}

void tst_ApprovalDialog::untrustedSourceSaysWhyAndOffersTheSession_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("trusted source") << true;
    QTest::newRow("untrusted MCP server") << false;
}

// Both rows use the same Write request and differ only in trustedSource, so any difference in the
// dialog comes from that flag. The trusted row ends early, as it has no reason label or session
// button to examine.
void tst_ApprovalDialog::untrustedSourceSaysWhyAndOffersTheSession()
{
    QFETCH(bool, trusted);
    ApprovalRequest request = untrustedRequest();
    request.trustedSource = trusted;
    ApprovalDialog dialog(request);
    auto* reason = dialog.findChild<QLabel*>(QStringLiteral("approvalReasonLabel"));
    auto* session = dialog.findChild<QPushButton*>(QStringLiteral("approvalAllowSession"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("approvalButtons"));
    if (trusted) {
        QVERIFY(!reason);
        QVERIFY(!session);
        QCOMPARE(buttons->buttons().size(), 2);
        return;
    }
    QVERIFY(reason);
    QCOMPARE(reason->text(), QStringLiteral("服务器未标记为可信，按写入权限确认"));
    QCOMPARE(reason->textFormat(), Qt::PlainText);
    QVERIFY(session);
    QCOMPARE(session->text(), QStringLiteral("本次会话始终允许"));
    QCOMPARE(buttons->buttons().size(), 3);
    QCOMPARE(buttons->buttonRole(session), QDialogButtonBox::AcceptRole);
    // Enter still denies: the session choice is never the default either.
    QVERIFY(!session->isDefault());
    QVERIFY(!session->autoDefault());
    // Before any answer the decision is already a denial, so consent has to be set by an explicit
    // step.
    QCOMPARE(dialog.decision(), ApprovalDialog::Denied);

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The reason stands under the permission it explains, above the request's message.
    auto* permission = dialog.findChild<QLabel*>(QStringLiteral("approvalPermissionLabel"));
    auto* message = dialog.findChild<QLabel*>(QStringLiteral("approvalMessageLabel"));
    QVERIFY(permission->y() < reason->y());
    QVERIFY(reason->y() < message->y());
    // Visibility is true only while the dialog itself is shown, so this check belongs after
    // show().
    QVERIFY(reason->isVisible());
    // Tab order: deny, allow once, then the wider consent last.
    auto* deny = dialog.findChild<QPushButton*>(QStringLiteral("approvalDeny"));
    auto* allow = dialog.findChild<QPushButton*>(QStringLiteral("approvalAllow"));
    QCOMPARE(dialog.focusWidget(), deny);
    QTest::keyClick(deny, Qt::Key_Tab);
    QCOMPARE(dialog.focusWidget(), allow);
    QTest::keyClick(allow, Qt::Key_Tab);
    QCOMPARE(dialog.focusWidget(), session);
}

void tst_ApprovalDialog::askDecisionReturnsTheButtonsDecision_data()
{
    // The decision is stored as an int and cast on both sides of the comparison, so the table
    // needs no metatype for the enum. The action is either a keyword or the object name of the
    // button to click.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("decision");
    QTest::newRow("allow once") << QStringLiteral("approvalAllow")
                                << int(ApprovalDialog::AllowedOnce);
    QTest::newRow("allow for the session")
        << QStringLiteral("approvalAllowSession") << int(ApprovalDialog::AllowedForSession);
    QTest::newRow("deny") << QStringLiteral("approvalDeny") << int(ApprovalDialog::Denied);
    QTest::newRow("escape") << QStringLiteral("escape") << int(ApprovalDialog::Denied);
    // accept() called without a click says nothing about which button was meant, so the narrower
    // consent is expected.
    QTest::newRow("accepted by the program")
        << QStringLiteral("accept") << int(ApprovalDialog::AllowedOnce);
    // The session button has the focus but is neither default nor autoDefault, so Enter goes to
    // deny.
    QTest::newRow("Enter on the session button")
        << QStringLiteral("enter-on-session") << int(ApprovalDialog::Denied);
}

void tst_ApprovalDialog::askDecisionReturnsTheButtonsDecision()
{
    QFETCH(QString, action);
    QFETCH(int, decision);

    QWidget parent;
    parent.show();
    whenModal([action](QWidget* modal) {
        if (action == QLatin1String("escape")) {
            QTest::keyClick(modal, Qt::Key_Escape);
        } else if (action == QLatin1String("accept")) {
            // activeModalWidget() returns a plain QWidget, so the cast is needed to reach
            // accept().
            qobject_cast<QDialog*>(modal)->accept();
        } else if (action == QLatin1String("enter-on-session")) {
            auto* session = modal->findChild<QPushButton*>(QStringLiteral("approvalAllowSession"));
            session->setFocus();
            QTest::keyClick(session, Qt::Key_Return);
        } else {
            // The remaining rows carry the button's object name itself as the action.
            QTest::mouseClick(modal->findChild<QPushButton*>(action), Qt::LeftButton);
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] {
        if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });
    guard.start(5000);

    // The untrusted request is needed here, because only then does the dialog contain the session
    // button that two of the rows use.
    QCOMPARE(int(ApprovalDialog::askDecision(untrustedRequest(), &parent)), decision);
    QVERIFY(guard.isActive());
    QVERIFY(parent.findChildren<ApprovalDialog*>().isEmpty());
}

void tst_ApprovalDialog::askApprovalLeavesOutTheSessionChoice()
{
    QWidget parent;
    parent.show();
    // The starting values of the flag and the count are the opposite of what is expected, so the
    // checks fail if the callback never ran.
    bool sessionOffered = true;
    QString reason;
    int buttonCount = 0;
    whenModal([&](QWidget* modal) {
        // The pointer converts to bool: null, meaning no such button, gives false.
        sessionOffered = modal->findChild<QPushButton*>(QStringLiteral("approvalAllowSession"));
        reason = labelText(*modal, "approvalReasonLabel");
        buttonCount = modal->findChild<QDialogButtonBox*>(QStringLiteral("approvalButtons"))
                          ->buttons()
                          .size();
        // Tab from "拒绝" still reaches "允许一次".
        QTest::keyClick(modal->focusWidget(), Qt::Key_Tab);
        // The focus is read again after Tab, so Space reaches the button that Tab moved to. With
        // the session button left out, that has to be allow, or the call would not return true.
        QTest::keyClick(modal->focusWidget(), Qt::Key_Space);
    });
    // A bool answer could not carry a consent for the session on, so it is not offered; the
    // reason is still given.
    QVERIFY(ApprovalDialog::askApproval(untrustedRequest(), &parent));
    QVERIFY(!sessionOffered);
    QCOMPARE(buttonCount, 2);
    QCOMPARE(reason, QStringLiteral("服务器未标记为可信，按写入权限确认"));
}

// The rows count dialogs and tool runs over four calls, c1 to c4. Allowing once gives 4 dialogs
// and 4 runs. Allowing for the session asks for c1 only and lets c2, c3 and c4 through, giving 1
// and 4. Denying gives 4 dialogs and 0 runs, so a denial is not remembered either.
void tst_ApprovalDialog::answerResolvesTheExecutorAsDecided_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("dialogs");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QStringList>("sessionTools");
    // Three calls of the tool in one turn, then one in the next.
    QTest::newRow("allow once asks every time")
        << QStringLiteral("approvalAllow") << 4 << 4 << QStringList();
    QTest::newRow("allow for the session asks once")
        << QStringLiteral("approvalAllowSession") << 1 << 4
        << QStringList{QStringLiteral("remote_write")};
    QTest::newRow("deny runs nothing") << QStringLiteral("approvalDeny") << 4 << 0 << QStringList();
}

void tst_ApprovalDialog::answerResolvesTheExecutorAsDecided()
{
    QFETCH(QString, button);
    QFETCH(int, dialogs);
    QFETCH(int, calls);
    QFETCH(QStringList, sessionTools);

    QWidget parent;
    parent.show();
    // The model and registry are declared before the executor that is given their addresses.
    // Locals are destroyed in reverse order, so both outlive it.
    ScriptedChatModel model;
    ToolRegistry registry;
    // The raw pointer is kept so that the run counter can be read once both turns are over.
    auto* tool = new UntrustedTool;
    registry.registerTool(tool);
    AgentExecutor executor;
    executor.setModel(&model);
    executor.setToolRegistry(&registry);
    int shown = 0;
    connect(&executor, &AgentExecutor::approvalRequired, &parent,
            [&](const ApprovalRequest& request) {
                // Queued before answer() so that the poll is already pending when the dialog
                // opens. One callback is queued per approval signal, which makes the number of
                // clicks equal the number of dialogs answered.
                whenModal([&](QWidget* modal) {
                    ++shown;
                    QTest::mouseClick(modal->findChild<QPushButton*>(button), Qt::LeftButton);
                });
                ApprovalDialog::answer(&executor, request, &parent);
            });
    // Created before run() so that no signal is missed. The count adds up over both runs, which is
    // why the second wait expects 2.
    QSignalSpy finished(&executor, &AgentExecutor::assistantFinished);
    // The replies are queued before the run starts. Three calls to the same tool in one reply show
    // whether a consent given for the first also covers those still waiting in that turn.
    model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c1"), tool->name(), QJsonObject()),
         toolCallJson(QStringLiteral("c2"), tool->name(), QJsonObject()),
         toolCallJson(QStringLiteral("c3"), tool->name(), QJsonObject())}));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    executor.run(QStringLiteral("write it"));
    // Keeps the event loop turning while it waits, which the zero timers of whenModal need in
    // order to fire.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);

    // A separate run with one more call shows that a session consent outlasts the turn in which it
    // was given, while a single consent does not.
    model.enqueue(ScriptedChatModel::toolCalls(
        {toolCallJson(QStringLiteral("c4"), tool->name(), QJsonObject())}));
    model.enqueue(ScriptedChatModel::text(QStringLiteral("done")));
    executor.run(QStringLiteral("and again"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 5000);

    QCOMPARE(shown, dialogs);
    QCOMPARE(tool->calls, calls);
    // Only the session button may leave a name here; allowing once and denying must both leave the
    // list empty.
    QCOMPARE(executor.sessionApprovedTools(), sessionTools);
}

// Supplies main() with a QApplication, which the widgets and the qApp context in whenModal need.
// The moc include below is required because the Q_OBJECT class is defined in a source file rather
// than a header.
QTEST_MAIN(tst_ApprovalDialog)
#include "tst_approvaldialog.moc"
