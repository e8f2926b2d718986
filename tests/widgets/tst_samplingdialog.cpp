#include <QtAgent/McpClient.h>
#include <QtAgent/SamplingDialog.h>

#include "McpTestConnection.h"
#include "ScriptedChatModel.h"
#include "ToolResults.h"

#include <QApplication>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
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

QJsonObject samplingRequest()
{
    return QJsonObject{
        {QStringLiteral("method"), QStringLiteral("sampling/createMessage")},
        {QStringLiteral("params"),
         QJsonObject{
             {QStringLiteral("messages"),
              QJsonArray{QJsonObject{
                  {QStringLiteral("role"), QStringLiteral("user")},
                  {QStringLiteral("content"),
                   QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                               {QStringLiteral("text"), QStringLiteral("<i>Sum 2+2</i>")}}}}}},
             {QStringLiteral("systemPrompt"), QStringLiteral("Be brief.")},
             {QStringLiteral("maxTokens"), 32}}}};
}

class Asked
{
public:
    Asked()
        : connection(McpTestConnection::Transport::Http, script())
    {
        model.enqueue(ScriptedChatModel::text(QStringLiteral("four")));
        client = std::make_unique<McpClient>(connection.config());
        client->setSamplingModel(&model);
        QObject::connect(client.get(), &McpClient::samplingRequested, client.get(),
                         [this](McpSamplingRequest* asked) { request = asked; });
        QSignalSpy ready(client.get(), &McpClient::ready);
        client->connectToServer();
        if (!ready.wait(10000))
            return;
        call = client->callTool(QStringLiteral("ask"), samplingRequest());
        QTRY_VERIFY_WITH_TIMEOUT(request, 10000);
    }
    // An unanswered call is the caller's to delete, as any invocation is.
    ~Asked() { delete call.data(); }
    Q_DISABLE_COPY(Asked)
    QString answer() { return resultOf(call).content; }

    McpTestConnection connection;
    ScriptedChatModel model;
    std::unique_ptr<McpClient> client;
    QPointer<McpSamplingRequest> request;
    QPointer<ToolInvocation> call;
};

} // namespace

class TestSamplingDialog : public QObject
{
    Q_OBJECT

private slots:
    void showsTheRequestAsPlainText();
    void approvalLetsTheModelAnswer();
    void enterAndEscapeDeny_data();
    void enterAndEscapeDeny();
};

void TestSamplingDialog::showsTheRequestAsPlainText()
{
    Asked asked;
    QVERIFY(asked.request);
    SamplingDialog dialog(asked.request);
    auto* messages = dialog.findChild<QPlainTextEdit*>(QStringLiteral("samplingMessages"));
    QVERIFY(messages);
    QCOMPARE(messages->toPlainText(), QStringLiteral("[系统] Be brief.\n\n[用户] <i>Sum 2+2</i>"));
    QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("samplingMaxTokens"))
                ->text()
                .contains(QLatin1String("32")));
    dialog.reject();
    QCOMPARE(asked.answer(), QStringLiteral("-1"));
}

void TestSamplingDialog::approvalLetsTheModelAnswer()
{
    Asked asked;
    QVERIFY(asked.request);
    SamplingDialog dialog(asked.request);
    dialog.show();
    QCOMPARE(asked.model.callCount(), 0);
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("samplingApprove")),
                      Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(asked.answer().contains(QLatin1String("\"text\":\"four\"")));
    QCOMPARE(asked.model.callCount(), 1);
}

void TestSamplingDialog::enterAndEscapeDeny_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("enter") << int(Qt::Key_Return);
    QTest::newRow("escape") << int(Qt::Key_Escape);
}

void TestSamplingDialog::enterAndEscapeDeny()
{
    QFETCH(int, key);
    Asked asked;
    QVERIFY(asked.request);
    SamplingDialog dialog(asked.request);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key(key));
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(asked.answer(), QStringLiteral("-1"));
    QCOMPARE(asked.model.callCount(), 0);
}

QTEST_MAIN(TestSamplingDialog)
#include "tst_samplingdialog.moc"
