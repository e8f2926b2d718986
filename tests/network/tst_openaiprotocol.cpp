#include "network/OpenAIProtocol_p.h"

#include <QJsonDocument>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using namespace HalvernQtLib::QtAgent::OpenAIProtocol;

namespace {

// Text pieces as they are, reasoning pieces marked with a leading "~".
QStringList described(const QVector<StreamReader::Piece>& pieces)
{
    QStringList texts;
    for (const StreamReader::Piece& piece : pieces)
        texts.append(piece.kind == StreamReader::Piece::Kind::Reasoning
                         ? QStringLiteral("~") + piece.text
                         : piece.text);
    return texts;
}

} // namespace

class tst_OpenAIProtocol : public QObject
{
    Q_OBJECT

private slots:
    void redirectsStayOnTheSameHost_data();
    void redirectsStayOnTheSameHost();
    void redaction_data();
    void redaction();
    void escapedKeyIsRedactedBeforeTheCut();
    void serviceErrorNeedsContent_data();
    void serviceErrorNeedsContent();
    void reportLinesInOrder();
    void streamReaderStopsAtDoneAndAtErrors_data();
    void streamReaderStopsAtDoneAndAtErrors();
};

void tst_OpenAIProtocol::redirectsStayOnTheSameHost_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("followed");

    const QString api = QStringLiteral("https://api.example.com/v1/chat/completions");
    QTest::newRow("same origin") << api << QStringLiteral("https://api.example.com/v2/chat")
                                 << true;
    QTest::newRow("host in other case")
        << api << QStringLiteral("https://API.Example.com/v2") << true;
    QTest::newRow("explicit default port")
        << api << QStringLiteral("https://api.example.com:443/v2") << true;
    QTest::newRow("upgrade to https") << QStringLiteral("http://api.example.com/v1")
                                      << QStringLiteral("https://api.example.com/v1") << true;
    QTest::newRow("upgrade keeping the port") << QStringLiteral("http://10.0.0.5:8080/v1")
                                              << QStringLiteral("https://10.0.0.5:8080/v1") << true;
    QTest::newRow("downgrade to http")
        << api << QStringLiteral("http://api.example.com/v1/chat/completions") << false;
    QTest::newRow("other host") << api << QStringLiteral("https://evil.example.net/v1") << false;
    QTest::newRow("sub-domain") << api << QStringLiteral("https://x.api.example.com/v1") << false;
    QTest::newRow("other port") << api << QStringLiteral("https://api.example.com:8443/v1")
                                << false;
    QTest::newRow("other scheme") << api << QStringLiteral("ftp://api.example.com/v1") << false;
}

void tst_OpenAIProtocol::redirectsStayOnTheSameHost()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, followed);

    QCOMPARE(isSameHostRedirect(QUrl(from), QUrl(to)), followed);
}

void tst_OpenAIProtocol::redaction_data()
{
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("redactedText");

    QTest::newRow("long key everywhere")
        << QStringLiteral("sk-12345678") << QStringLiteral("a sk-12345678 b Bearer sk-12345678")
        << QStringLiteral("a *** b Bearer ***");
    QTest::newRow("short key only after Bearer")
        << QStringLiteral("x") << QStringLiteral("max x: Bearer x, Bearer xy")
        << QStringLiteral("max x: Bearer ***, Bearer ***y");
    QTest::newRow("seven characters are short")
        << QStringLiteral("1234567") << QStringLiteral("id 1234567; Bearer 1234567")
        << QStringLiteral("id 1234567; Bearer ***");
    QTest::newRow("no key") << QString() << QStringLiteral("Bearer x")
                            << QStringLiteral("Bearer x");
}

void tst_OpenAIProtocol::redaction()
{
    QFETCH(QString, apiKey);
    QFETCH(QString, text);
    QFETCH(QString, redactedText);

    QCOMPARE(redacted(text, apiKey), redactedText);
    QCOMPARE(redacted(text.toUtf8(), apiKey), redactedText.toUtf8());
}

void tst_OpenAIProtocol::escapedKeyIsRedactedBeforeTheCut()
{
    // The body spells the key with a JSON escape, so only its parsed form shows the key, and
    // the compact form is cut at 2000 characters right inside it.
    const QByteArray body = "[\"" + QByteArray(1995, 'a') + "sk-\\u0030123456789\"]";
    const QString extract = bodyExtract(body, QStringLiteral("sk-0123456789"));
    QVERIFY(!extract.contains(QStringLiteral("sk-")));
    QCOMPARE(extract.size(), 2000);
    QVERIFY(extract.endsWith(QStringLiteral("a***")));
}

void tst_OpenAIProtocol::serviceErrorNeedsContent_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("error");

    QTest::newRow("object") << QByteArray(R"({"error":{"message":"m"}})") << true;
    QTest::newRow("string") << QByteArray(R"({"error":"bad"})") << true;
    QTest::newRow("empty object") << QByteArray(R"({"error":{}})") << false;
    QTest::newRow("empty string") << QByteArray(R"({"error":""})") << false;
    QTest::newRow("null") << QByteArray(R"({"error":null})") << false;
    QTest::newRow("false") << QByteArray(R"({"error":false})") << false;
    QTest::newRow("absent") << QByteArray(R"({"choices":[]})") << false;
}

void tst_OpenAIProtocol::serviceErrorNeedsContent()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, error);

    QCOMPARE(carriesServiceError(QJsonDocument::fromJson(json).object()), error);
}

void tst_OpenAIProtocol::reportLinesInOrder()
{
    Failure failure;
    failure.url = QUrl(QStringLiteral("http://127.0.0.1:1/chat/completions"));
    failure.status = 429;
    failure.reason = QStringLiteral("Too Many Requests");
    failure.networkError = 204;
    failure.networkErrorText = QStringLiteral("busy");
    failure.details = QStringList{QStringLiteral("Timeout: no data for 5 ms.")};
    failure.attempts = 3;
    failure.body = R"({"error":{"message":"slow down, sk-secret-key-1"}})";
    QCOMPARE(
        failureReport(failure, QStringLiteral("sk-secret-key-1")).split(QLatin1Char('\n')),
        (QStringList{QStringLiteral("OpenAI-compatible request failed."),
                     QStringLiteral("URL: http://127.0.0.1:1/chat/completions"),
                     QStringLiteral("HTTP status: 429 Too Many Requests"),
                     QStringLiteral("Network error: 204 (busy)"),
                     QStringLiteral("Timeout: no data for 5 ms."), QStringLiteral("Attempts: 3"),
                     QStringLiteral("Response: slow down, ***")}));
}

void tst_OpenAIProtocol::streamReaderStopsAtDoneAndAtErrors_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("finishReason");

    const QByteArray a = R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                         "\n\n";
    const QByteArray stop = R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                            "\n\n";
    QTest::newRow("done") << a + stop + "data: [DONE]\n\n" + a << QStringList{QStringLiteral("a")}
                          << int(StreamReader::State::Done) << QStringLiteral("stop");
    QTest::newRow("error chunk") << a +
                                        R"(data: {"error":{"message":"x"}})"
                                        "\n\n" +
                                        a
                                 << QStringList{QStringLiteral("a")}
                                 << int(StreamReader::State::ServiceError) << QString();
    QTest::newRow("error event") << "event: error\ndata: x\n\n" + a << QStringList()
                                 << int(StreamReader::State::ServiceError) << QString();
    QTest::newRow("open") << a + a << QStringList{QStringLiteral("a"), QStringLiteral("a")}
                          << int(StreamReader::State::Reading) << QString();
}

void tst_OpenAIProtocol::streamReaderStopsAtDoneAndAtErrors()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, pieces);
    QFETCH(int, state);
    QFETCH(QString, finishReason);

    StreamReader reader;
    QCOMPARE(described(reader.feed(stream)), pieces);
    QCOMPARE(int(reader.state()), state);
    QCOMPARE(reader.finishReason(), finishReason);
    QVERIFY(reader.feed(stream).isEmpty() || state == int(StreamReader::State::Reading));
}

QTEST_APPLESS_MAIN(tst_OpenAIProtocol)
#include "tst_openaiprotocol.moc"
