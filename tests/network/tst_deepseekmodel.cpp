/*
 * Checks which blank profile fields DeepSeekModel fills in and that given ones are kept. A test
 * hands a ModelConfig to setConfig(), starts chat(), then compares the stored config, the failure
 * text or the request that LoopbackChatServer recorded. outcome() turns the asynchronous reply
 * into a string by running a local event loop. Two tests steer traffic through the application
 * proxy, which the whole process shares, so cleanup() has to reset it.
 */
#include <QtAgent/DeepSeekModel.h>

#include "LoopbackChatServer.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

QVector<ChatMessage> conversation()
{
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("你好"));
    return messages;
}

// Waits for the reply's end and returns its failure text (empty when it finished).
QString outcome(ChatReply* reply)
{
    // The spies only see signals emitted from here on, so outcome() has to be called right after
    // chat(), before control returns to an event loop.
    QSignalSpy finished(reply, &ChatReply::finished);
    QSignalSpy failed(reply, &ChatReply::failed);
    QEventLoop loop;
    QObject::connect(reply, &ChatReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &ChatReply::failed, &loop, &QEventLoop::quit);
    // Bounds the wait to five seconds, so a reply that never signals cannot hang the test run.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    return failed.isEmpty() ? QString() : failed.first().value(0).toString();
}

} // namespace

// Qt Test runs the private slots in order of declaration. A slot ending in _data supplies the rows
// for the slot of the same name, and cleanup() runs after every row.
class DeepSeekModelTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void blankProfileUsesDeepSeekService();
    void blankFieldsAreFilledIntoStoredProfile_data();
    void blankFieldsAreFilledIntoStoredProfile();
    void customBaseUrlAndModelAreKept();
    void blankBaseUrlFailsOnlyWithoutPreset();
};

void DeepSeekModelTest::cleanup()
{
    // Runs even when a check has ended the test early. A proxy left in place could take the
    // requests that the next test means for its own loopback server.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// The default service is reached through the loopback server acting as proxy, so the request
// names its destination without leaving the machine.
void DeepSeekModelTest::blankProfileUsesDeepSeekService()
{
    // Without TLS support the https request would fail before the proxy sees it, and there would
    // be no CONNECT to look at.
    if (!QSslSocket::supportsSsl())
        QSKIP("This Qt build cannot reach an https service.");

    LoopbackChatServer proxy;
    QVERIFY(proxy.isListening());
    // Refusing the CONNECT ends the exchange before any TLS handshake, so the proxy needs no
    // certificate and the reply is bound to fail.
    proxy.enqueue(ScriptedAnswer::text(403, "Forbidden", QByteArray(), "text/plain"));
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));

    // baseUrl and model stay unset here; both have to come from the DeepSeek defaults.
    ModelConfig profile;
    profile.provider = deepSeekProviderId();
    profile.apiKey = QStringLiteral("sk-deepseek-loopback");
    DeepSeekModel model;
    model.setConfig(profile);

    const QString failure = outcome(model.chat(conversation(), {}));
    // Only the start of the text is compared, because what follows the URL depends on how the
    // network error is worded.
    QVERIFY(failure.startsWith(
        QStringLiteral("OpenAI-compatible request failed.\nURL: %1")
            .arg(defaultDeepSeekBaseUrl() + QStringLiteral("/chat/completions"))));
    QVERIFY(!failure.contains(profile.apiKey));
    // One recorded request also shows that the refused tunnel was not tried again.
    QCOMPARE(proxy.requests().size(), 1);
    const QUrl service(defaultDeepSeekBaseUrl());
    QCOMPARE(proxy.requests().at(0).method, QByteArray("CONNECT"));
    QCOMPARE(proxy.requests().at(0).target,
             service.host().toUtf8() + ':' + QByteArray::number(service.port(443)));
    // The default is written back into the stored config, not just used for the request.
    QCOMPARE(model.config().model, defaultDeepSeekModel());
}

void DeepSeekModelTest::blankFieldsAreFilledIntoStoredProfile_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("expectedProvider");
    QTest::addColumn<QString>("expectedModel");

    // A model made of spaces counts as blank and is replaced, while a provider is replaced only
    // when it is truly empty: " " stays " ".
    QTest::newRow("empty provider and model")
        << QString() << QString() << deepSeekProviderId() << defaultDeepSeekModel();
    QTest::newRow("model of spaces") << deepSeekProviderId() << QStringLiteral("  ")
                                     << deepSeekProviderId() << defaultDeepSeekModel();
    QTest::newRow("provider of spaces is kept")
        << QStringLiteral(" ") << QStringLiteral("deepseek-reasoner") << QStringLiteral(" ")
        << QStringLiteral("deepseek-reasoner");
}

void DeepSeekModelTest::blankFieldsAreFilledIntoStoredProfile()
{
    QFETCH(QString, provider);
    QFETCH(QString, model);
    QFETCH(QString, expectedProvider);
    QFETCH(QString, expectedModel);

    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile;
    profile.provider = provider;
    profile.baseUrl = server.baseUrl();
    profile.model = model;
    // The server answers with one JSON completion, so the request must not ask for an event
    // stream.
    profile.stream = false;
    DeepSeekModel chatModel;
    chatModel.setConfig(profile);

    QCOMPARE(outcome(chatModel.chat(conversation(), {})), QString());
    QCOMPARE(chatModel.config().provider, expectedProvider);
    QCOMPARE(chatModel.config().model, expectedModel);
    QCOMPARE(chatModel.config().baseUrl, server.baseUrl());
    // value(0) gives an empty record when no request arrived, so the checks below fail normally
    // instead of reading past the end of the list.
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.json().value(QLatin1String("model")).toString(), expectedModel);
    // The key is never defaulted.
    QVERIFY(!request.hasHeader("Authorization"));
}

void DeepSeekModelTest::customBaseUrlAndModelAreKept()
{
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::json(completionJson(QStringLiteral("ok"))));
    ModelConfig profile;
    profile.provider = deepSeekProviderId();
    // The trailing slash is deliberate: the joined target below must be "/beta/chat/completions"
    // with a single slash, while the stored base URL keeps its slash.
    profile.baseUrl = server.baseUrl(QStringLiteral("/beta/"));
    profile.model = QStringLiteral("deepseek-custom");
    profile.apiKey = QStringLiteral("sk-custom");
    DeepSeekModel model;
    model.setConfig(profile);

    QCOMPARE(outcome(model.chat(conversation(), {})), QString());
    const RecordedRequest request = server.requests().value(0);
    QCOMPARE(request.target, QByteArray("/beta/chat/completions"));
    QCOMPARE(request.json().value(QLatin1String("model")).toString(),
             QStringLiteral("deepseek-custom"));
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-custom"));
    QCOMPARE(model.config().baseUrl, profile.baseUrl);
    QCOMPARE(model.config().model, profile.model);
}

// Gives the same profile, with a base URL of three spaces, to the plain OpenAI-compatible model
// and to the DeepSeek one. The first must refuse it and leave it as it is; the second must replace
// it with its default and keep the given model name.
void DeepSeekModelTest::blankBaseUrlFailsOnlyWithoutPreset()
{
    ModelConfig profile;
    profile.provider = deepSeekProviderId();
    profile.baseUrl = QStringLiteral("   ");
    profile.model = QStringLiteral("deepseek-chat");

    OpenAICompatibleModel plain;
    plain.setConfig(profile);
    QCOMPARE(outcome(plain.chat(conversation(), {})), QStringLiteral("Missing baseUrl or model."));
    QCOMPARE(plain.config().baseUrl, profile.baseUrl);

    // Even if the transfer got under way before the cancel, it could only reach a closed
    // loopback port.
    const QUrl nowhere(LoopbackChatServer::refusingBaseUrl());
    // port() returns an int, hence the cast to the 16-bit port that QNetworkProxy takes.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, nowhere.host(), quint16(nowhere.port())));
    DeepSeekModel preset;
    preset.setConfig(profile);
    ChatReply* reply = preset.chat(conversation(), {});
    // The result of the transfer does not matter here. Only the stored config is examined, so the
    // reply is cancelled rather than awaited.
    reply->cancel();
    QCOMPARE(preset.config().baseUrl, defaultDeepSeekBaseUrl());
    QCOMPARE(preset.config().model, QStringLiteral("deepseek-chat"));
}

// Networking and the event loops need a QCoreApplication, which this macro creates without
// requiring a display.
QTEST_GUILESS_MAIN(DeepSeekModelTest)
#include "tst_deepseekmodel.moc"
