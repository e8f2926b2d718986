/*
 * Runs the elicitation dialog against a real client connected to a test server over HTTP. A helper
 * connects, calls a tool, and waits until the server's question arrives in the middle of that
 * call; the dialog is then built on the pending question. Whatever the dialog answers travels back
 * to the server and returns as the content of the tool result, so tests compare the JSON the
 * server received and not just the state of the dialog. The helper must exist before the dialog,
 * and its question must be checked for null first.
 */
#include <QtAgent/ElicitationDialog.h>
#include <QtAgent/McpClient.h>

#include "McpTestConnection.h"
#include "ToolResults.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// A stateless server over HTTP asks inside the event stream of the request.
McpTestScript script()
{
    McpTestScript script;
    script.eventStreamAnswers = true;
    return script;
}

// One property for each kind of control: line edit, spin box, check box, combo box and checkable
// list. Only "name" is required, and only "age" and "news" have defaults. "email" has no title, so
// messages fall back to its key.
QJsonObject schema()
{
    const QJsonObject properties{
        {QStringLiteral("name"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                             {QStringLiteral("title"), QStringLiteral("Name")},
                                             {QStringLiteral("minLength"), 2}}},
        {QStringLiteral("email"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                                              {QStringLiteral("format"), QStringLiteral("email")}}},
        {QStringLiteral("age"), QJsonObject{{QStringLiteral("type"), QStringLiteral("integer")},
                                            {QStringLiteral("minimum"), 18},
                                            {QStringLiteral("maximum"), 120},
                                            {QStringLiteral("default"), 30}}},
        {QStringLiteral("news"), QJsonObject{{QStringLiteral("type"), QStringLiteral("boolean")},
                                             {QStringLiteral("default"), true}}},
        {QStringLiteral("plan"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                     {QStringLiteral("oneOf"),
                      QJsonArray{QJsonObject{{QStringLiteral("const"), QStringLiteral("free")},
                                             {QStringLiteral("title"), QStringLiteral("Free")}},
                                 QJsonObject{{QStringLiteral("const"), QStringLiteral("pro")},
                                             {QStringLiteral("title"), QStringLiteral("Pro")}}}}}},
        {QStringLiteral("topics"),
         QJsonObject{
             {QStringLiteral("type"), QStringLiteral("array")},
             {QStringLiteral("items"),
              QJsonObject{
                  {QStringLiteral("anyOf"),
                   QJsonArray{QJsonObject{{QStringLiteral("const"), QStringLiteral("qt")},
                                          {QStringLiteral("title"), QStringLiteral("Qt")}},
                              QJsonObject{{QStringLiteral("const"), QStringLiteral("mcp")},
                                          {QStringLiteral("title"), QStringLiteral("MCP")}}}}}}}},
    };
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                       {QStringLiteral("properties"), properties},
                       {QStringLiteral("required"), QJsonArray{QStringLiteral("name")}}};
}

// No mode is given, which makes this a form. The markup in the message is there to show that the
// dialog displays it literally.
QJsonObject formRequest()
{
    return QJsonObject{{QStringLiteral("method"), QStringLiteral("elicitation/create")},
                       {QStringLiteral("params"),
                        QJsonObject{{QStringLiteral("message"), QStringLiteral("<b>Sign up?</b>")},
                                    {QStringLiteral("requestedSchema"), schema()}}}};
}

// URL mode carries an address in place of a schema, so the dialog has no fields to build.
QJsonObject urlRequest()
{
    return QJsonObject{
        {QStringLiteral("method"), QStringLiteral("elicitation/create")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("mode"), QStringLiteral("url")},
                     {QStringLiteral("message"), QStringLiteral("Log in first.")},
                     {QStringLiteral("url"), QStringLiteral("https://auth.example.invalid/go")},
                     {QStringLiteral("elicitationId"), QStringLiteral("e-9")}}}};
}

// A server asking one question of a connected client; the dialog answers it.
class Asked
{
public:
    // Returns with the question pending. If the connection or the question takes longer than 10
    // seconds, elicitation stays null, which is why each test checks it before building a dialog.
    explicit Asked(const QJsonObject& request)
        : connection(McpTestConnection::Transport::Http, script())
    {
        client = std::make_unique<McpClient>(connection.config());
        // Connected before the tool is called, so the question cannot arrive unnoticed. With the
        // client as context, the connection ends with the client.
        QObject::connect(client.get(), &McpClient::elicitationRequested, client.get(),
                         [this](McpElicitation* asked) { elicitation = asked; });
        // The spy is set up before connecting so that an early ready signal is not missed.
        QSignalSpy ready(client.get(), &McpClient::ready);
        client->connectToServer();
        if (!ready.wait(10000))
            return;
        call = client->callTool(QStringLiteral("ask"), request);
        QTRY_VERIFY_WITH_TIMEOUT(elicitation, 10000);
    }
    // What the server got back, as compact JSON.
    // An unanswered call is the caller's to delete, as any invocation is.
    ~Asked() { delete call.data(); }
    // The lambda connected in the constructor holds this, so the object must not be copied.
    Q_DISABLE_COPY(Asked)
    QString answer() { return resultOf(call).content; }

    // The client is configured from the connection, so the connection is declared first; members
    // are destroyed in reverse, and the client goes before it.
    McpTestConnection connection;
    std::unique_ptr<McpClient> client;
    // Guarded pointers, since neither object is owned through them: they turn null when the
    // request or the call is deleted elsewhere, and deleting a null call in the destructor does
    // nothing.
    QPointer<McpElicitation> elicitation;
    QPointer<ToolInvocation> call;
};

// The type is part of the lookup: asking for a QSpinBox finds nothing if the dialog built another
// control for that key, and the result is null.
template <typename T>
T* field(QWidget& dialog, const char* key)
{
    return dialog.findChild<T*>(QStringLiteral("elicitationField_%1").arg(QLatin1String(key)));
}

QPushButton* button(QWidget& dialog, const char* name)
{
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

} // namespace

// Each test sets up its own server, client and question, because a question can be answered only
// once.
class TestElicitationDialog : public QObject
{
    Q_OBJECT

private slots:
    void formIsBuiltFromTheSchemaWithItsDefaults();
    void untouchedFieldsTakeTheirDefaults();
    void invalidFormStaysOpenAndSaysWhy_data();
    void invalidFormStaysOpenAndSaysWhy();
    void enumsAreChosenByTitle();
    void declineAndEscapeAnswerAsSuch();
    void urlIsOpenedOnlyAfterConfirmation();
    void dialogClosesWhenTheRequestGoesAway();
};

void TestElicitationDialog::formIsBuiltFromTheSchemaWithItsDefaults()
{
    Asked asked(formRequest());
    QVERIFY(asked.elicitation);
    ElicitationDialog dialog(asked.elicitation);
    auto* message = dialog.findChild<QLabel*>(QStringLiteral("elicitationMessage"));
    QVERIFY(message);
    // The message comes from the server, so it is shown as plain text and its tags stay visible
    // instead of being rendered.
    QCOMPARE(message->textFormat(), Qt::PlainText);
    QCOMPARE(message->text(), QStringLiteral("<b>Sign up?</b>"));
    QVERIFY(field<QLineEdit>(dialog, "name"));
    QCOMPARE(field<QLineEdit>(dialog, "email")->placeholderText(),
             QStringLiteral("name@example.com"));
    QCOMPARE(field<QSpinBox>(dialog, "age")->value(), 30);
    QCOMPARE(field<QSpinBox>(dialog, "age")->maximum(), 120);
    QVERIFY(field<QCheckBox>(dialog, "news")->isChecked());
    QCOMPARE(field<QComboBox>(dialog, "plan")->count(), 3); // "choose", Free, Pro
    QCOMPARE(field<QListWidget>(dialog, "topics")->count(), 2);
    // The button that opens a page belongs to URL mode and must not appear on a form.
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("elicitationOpen")));
    // Closing without a decision is reported to the server as "cancel", which is distinct from
    // "decline".
    dialog.reject();
    QCOMPARE(asked.answer(), QStringLiteral("{\"action\":\"cancel\"}"));
}

void TestElicitationDialog::untouchedFieldsTakeTheirDefaults()
{
    Asked asked(formRequest());
    QVERIFY(asked.elicitation);
    ElicitationDialog dialog(asked.elicitation);
    dialog.show();
    QTest::keyClicks(field<QLineEdit>(dialog, "name"), QStringLiteral("Ada"));
    // email, plan and topics were neither touched nor given defaults, so they are left out
    // entirely instead of being sent as empty values.
    QCOMPARE(dialog.content(), (QJsonObject{{QStringLiteral("name"), QStringLiteral("Ada")},
                                            {QStringLiteral("age"), 30},
                                            {QStringLiteral("news"), true}}));
    QTest::mouseClick(button(dialog, "elicitationSubmit"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // QJsonObject keeps its keys sorted, so the text runs age, name, news whatever the order of
    // the fields on screen.
    QCOMPARE(asked.answer(), QStringLiteral("{\"action\":\"accept\",\"content\":{\"age\":30,"
                                            "\"name\":\"Ada\",\"news\":true}}"));
}

void TestElicitationDialog::invalidFormStaysOpenAndSaysWhy_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("why");
    // An empty name is also shorter than two characters, but the missing value is the error
    // reported.
    QTest::newRow("required left empty")
        << QString() << QString() << QStringLiteral("'Name' is required.");
    // "A" has one character against a minLength of 2.
    QTest::newRow("too short") << QStringLiteral("A") << QString()
                               << QStringLiteral("'Name' needs at least 2 characters.");
    // The name is valid here, so the email is the only possible complaint. It is named by its key,
    // having no title.
    QTest::newRow("bad email") << QStringLiteral("Ada") << QStringLiteral("ada-at-home")
                               << QStringLiteral("'email' is not a valid email.");
}

void TestElicitationDialog::invalidFormStaysOpenAndSaysWhy()
{
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, why);
    Asked asked(formRequest());
    QVERIFY(asked.elicitation);
    ElicitationDialog dialog(asked.elicitation);
    dialog.show();
    // An empty string sends no keystrokes, so that row submits an untouched field.
    QTest::keyClicks(field<QLineEdit>(dialog, "name"), name);
    QTest::keyClicks(field<QLineEdit>(dialog, "email"), email);
    QTest::mouseClick(button(dialog, "elicitationSubmit"), Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.errorText(), why);
    // A refused submit must not use up the question: it is still there and still open for an
    // answer.
    QVERIFY(asked.elicitation && !asked.elicitation->isAnswered());
    // Put right, the same dialog submits.
    field<QLineEdit>(dialog, "name")->clear();
    // keyClicks types at the cursor, so without the clear above a leftover "A" would turn this
    // into "AAda".
    QTest::keyClicks(field<QLineEdit>(dialog, "name"), QStringLiteral("Ada"));
    field<QLineEdit>(dialog, "email")->clear();
    QTest::keyClicks(field<QLineEdit>(dialog, "email"), QStringLiteral("ada@x.org"));
    QTest::mouseClick(button(dialog, "elicitationSubmit"), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QVERIFY(asked.answer().contains(QLatin1String("\"email\":\"ada@x.org\"")));
}

void TestElicitationDialog::enumsAreChosenByTitle()
{
    Asked asked(formRequest());
    QVERIFY(asked.elicitation);
    ElicitationDialog dialog(asked.elicitation);
    dialog.show();
    QTest::keyClicks(field<QLineEdit>(dialog, "name"), QStringLiteral("Ada"));
    auto* plan = field<QComboBox>(dialog, "plan");
    QCOMPARE(plan->itemText(2), QStringLiteral("Pro"));
    // Index 0 is the "choose" entry and 1 is Free, so 2 is Pro.
    plan->setCurrentIndex(2);
    // setCurrentIndex does not emit activated, which Qt keeps for choices made by the user, so the
    // test emits it to imitate one.
    emit plan->activated(2);
    auto* topics = field<QListWidget>(dialog, "topics");
    QCOMPARE(topics->item(1)->text(), QStringLiteral("MCP"));
    topics->item(1)->setCheckState(Qt::Checked);
    // The box starts checked from its default, so one click makes it false, and false must be sent
    // and not dropped.
    field<QCheckBox>(dialog, "news")->click();
    QTest::mouseClick(button(dialog, "elicitationSubmit"), Qt::LeftButton);
    // The titles Pro and MCP were picked, but the server gets the const values "pro" and "mcp".
    QCOMPARE(asked.answer(), QStringLiteral("{\"action\":\"accept\",\"content\":{\"age\":30,"
                                            "\"name\":\"Ada\",\"news\":false,\"plan\":\"pro\","
                                            "\"topics\":[\"mcp\"]}}"));
}

void TestElicitationDialog::declineAndEscapeAnswerAsSuch()
{
    {
        Asked asked(formRequest());
        QVERIFY(asked.elicitation);
        ElicitationDialog dialog(asked.elicitation);
        dialog.show();
        QTest::mouseClick(button(dialog, "elicitationDecline"), Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(asked.answer(), QStringLiteral("{\"action\":\"decline\"}"));
    }
    Asked asked(formRequest());
    QVERIFY(asked.elicitation);
    ElicitationDialog dialog(asked.elicitation);
    dialog.show();
    // QDialog turns Escape into reject, so this ends as "cancel", whereas the button above gives
    // "decline".
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(asked.answer(), QStringLiteral("{\"action\":\"cancel\"}"));
}

void TestElicitationDialog::urlIsOpenedOnlyAfterConfirmation()
{
    // Both passes press Enter on a first dialog. The false pass checks that this cancelled; the
    // true pass goes on to confirm with a second request.
    for (const bool confirm : {false, true}) {
        Asked asked(urlRequest());
        QVERIFY(asked.elicitation);
        ElicitationDialog dialog(asked.elicitation);
        QList<QUrl> opened;
        // Replaces the real opening of a page, so the test can count the addresses and nothing is
        // launched.
        dialog.setUrlOpener([&opened](const QUrl& url) { opened.append(url); });
        dialog.show();
        auto* url = dialog.findChild<QLabel*>(QStringLiteral("elicitationUrl"));
        QVERIFY(url);
        // The full address is on display, so the user can judge it before agreeing.
        QCOMPARE(url->text(), QStringLiteral("https://auth.example.invalid/go"));
        QVERIFY(!dialog.findChild<QWidget*>(QStringLiteral("elicitationSubmit")));
        // Enter does not open the page.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QVERIFY(opened.isEmpty());
        if (!confirm) {
            QCOMPARE(asked.answer(), QStringLiteral("{\"action\":\"cancel\"}"));
            continue;
        }
        // Enter cancelled the first dialog; a second request is confirmed by click.
        Asked again(urlRequest());
        QVERIFY(again.elicitation);
        ElicitationDialog confirmDialog(again.elicitation);
        confirmDialog.setUrlOpener([&opened](const QUrl& url) { opened.append(url); });
        confirmDialog.show();
        QTest::mouseClick(button(confirmDialog, "elicitationOpen"), Qt::LeftButton);
        // The list was empty after Enter, so the single entry comes from this click.
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://auth.example.invalid/go"))});
        // Accepting a URL has no form data, so the answer carries no "content" key.
        QCOMPARE(again.answer(), QStringLiteral("{\"action\":\"accept\"}"));
    }
}

void TestElicitationDialog::dialogClosesWhenTheRequestGoesAway()
{
    Asked asked(formRequest());
    QVERIFY(asked.elicitation);
    ElicitationDialog dialog(asked.elicitation);
    dialog.show();
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    // Destroying the client while the question is pending takes the question away beneath the open
    // dialog.
    asked.client.reset();
    // No events are processed in between, so the dialog has to react during the reset itself, and
    // exactly once.
    QCOMPARE(rejected.count(), 1);
    QVERIFY(!dialog.isVisible());
}

QTEST_MAIN(TestElicitationDialog)
#include "tst_elicitationdialog.moc"
