/*
 * Checks the token estimates that TokenEstimator gives for text, for whole messages and for
 * conversations. Table-driven tests fix the cost of single pieces of text and of single message
 * fields; later ones cover the settings, the calibration against reported counts and the virtual
 * call from total to count. The last two tests load a JSON corpus through readJson and corpus,
 * then compare estimated totals with reference counts, first uncalibrated and then after replaying
 * the user turns as reports. Expected values are worked out by hand from the default weights, so a
 * changed default shows up in many rows.
 */
#include <QtAgent/TokenEstimator.h>

#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <cmath>

using namespace HalvernQtLib::QtAgent;

namespace {

// Leaves the fields other than role and content at their defaults, so a test that adds one more
// field measures the cost of that field alone.
ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// Returns an empty object when the file can't be opened or holds no valid JSON. Nothing is
// reported here; the callers notice it through their checks on the number of conversations and of
// reference counts.
QJsonObject readJson(const QString& name)
{
    // The directory macro has to expand to a string literal, because it is joined with the slash
    // at compile time inside QStringLiteral.
    QFile file(QStringLiteral(QTAGENT_TOKEN_CORPUS_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // An array root is wrapped under the key "list", so that one return type serves both corpus
    // files. corpus() has to read the conversations back under that same key.
    if (document.isArray())
        return QJsonObject{{QStringLiteral("list"), document.array()}};
    return document.object();
}

// One conversation with its counts side by side: reference[i] is the count for messages[i], so
// both vectors are expected to have the same length.
struct CorpusConversation
{
    QString id;
    QVector<ChatMessage> messages;
    QVector<int> reference;
};

// The committed corpus with one encoding's per-message reference counts.
QVector<CorpusConversation> corpus(const QString& encoding)
{
    const QJsonArray conversations =
        readJson(QStringLiteral("corpus.json")).value(QLatin1String("list")).toArray();
    // Each lookup on a missing key yields an empty object, so an unknown encoding name gives
    // conversations with empty reference vectors instead of an error.
    const QJsonObject counts = readJson(QStringLiteral("reference-counts.json"))
                                   .value(QLatin1String("encodings"))
                                   .toObject()
                                   .value(encoding)
                                   .toObject();
    QVector<CorpusConversation> result;
    for (const QJsonValue& value : conversations) {
        CorpusConversation conversation;
        conversation.id = value.toObject().value(QLatin1String("id")).toString();
        for (const QJsonValue& json : value.toObject().value(QLatin1String("messages")).toArray())
            conversation.messages.append(messageFromJson(json.toObject()));
        // Counts are matched to the conversation by id, not by position, so the two files may list
        // conversations in different orders. An id without counts leaves reference empty.
        for (const QJsonValue& count : counts.value(conversation.id).toArray())
            conversation.reference.append(count.toInt());
        result.append(conversation);
    }
    return result;
}

// Adds the first count values, which gives the size of a request made of that many leading
// messages. The count must not exceed values.size(), since at() doesn't allow an index past the
// end; a count of 0 gives 0.
int sum(const QVector<int>& values, int count)
{
    int total = 0;
    for (int i = 0; i < count; ++i)
        total += values.at(i);
    return total;
}

} // namespace

class tst_TokenEstimator : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each
    // row, so the two names must change together.
    void textIsCountedByItsPieces_data();
    void textIsCountedByItsPieces();
    void everyTextAMessageSendsCounts_data();
    void everyTextAMessageSendsCounts();
    void settingsApplyAndStayInRange();
    void calibrationMovesHalfWayWithinBounds_data();
    void calibrationMovesHalfWayWithinBounds();
    void calibrationScalesEveryEstimateAndCopies();
    void subclassCountIsWhatTotalSums();
    void corpusWithinFifteenPercentOfO200k();
    void calibrationBringsCl100kWithinFifteenPercent();
};

void tst_TokenEstimator::textIsCountedByItsPieces_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("tokens");

    // With no overhead, the estimate of one message's content alone, rounded up.
    QTest::newRow("empty is still one token") << QString() << 1;
    // Four characters at the default 0.8 give 3.2, rounded up to 4.
    QTest::newRow("four Han characters") << QStringLiteral("你好世界") << 4;
    // Six characters at the same 0.8 give 4.8, so 5: punctuation and full-width letters are
    // weighed like ideographs, not like ASCII punctuation or words.
    QTest::newRow("CJK punctuation and full-width forms") << QStringLiteral("。，（）ＡＢ") << 5;
    QTest::newRow("kana and Hangul") << QStringLiteral("かなカナ한국") << 5;
    // Each of these is a surrogate pair in QString. Counted as two characters, 2 x 0.8 = 1.6
    // rounds to 2; counted as four UTF-16 units it would be 3.2 and round to 4.
    QTest::newRow("ideograph outside the BMP") << QStringLiteral("\U00020000\U00020001") << 2;
    QTest::newRow("a word") << QStringLiteral("hello") << 1;
    QTest::newRow("spaces fold into words") << QStringLiteral("hello   big\tworld") << 3;
    // 20 letters need three groups of up to eight (8 + 8 + 4).
    QTest::newRow("a long word takes a token per eight letters")
        << QStringLiteral("internationalization") << 3;
    QTest::newRow("accented letters are letters") << QStringLiteral("café naïve") << 2;
    // Seven digits make three groups (3, 3 and 1), yet 5 tokens are expected, so a group has to
    // weigh more than one token.
    QTest::newRow("digits go in threes") << QStringLiteral("1234567") << 5;
    // Two words and two marks: 2 + 2 x 0.4 = 2.8, rounded up to 3. Rounding happens once on the
    // sum; rounding each mark by itself would give 4.
    QTest::newRow("punctuation is two fifths of a token") << QStringLiteral("a, b.") << 3;
    // The blank between the line breaks doesn't split the run: a, the run and b make 3.
    QTest::newRow("a run of line breaks is one token") << QStringLiteral("a\n\n \nb") << 3;
    QTest::newRow("an emoji is one symbol, not two halves") << QStringLiteral("\U0001F600") << 2;
    // Three words give 3 and three CJK characters, the full-width colon among them, give 2.4. The
    // digits bring the 5.4 up to a sum that rounds to 7.
    QTest::newRow("mixed") << QStringLiteral("Qt 的 signal 和 slot：42") << 7;
}

void tst_TokenEstimator::textIsCountedByItsPieces()
{
    QFETCH(QString, text);
    QFETCH(int, tokens);
    TokenEstimator estimator;
    // Removes the fixed cost per message, which would otherwise add 4 to every row. The role costs
    // nothing by itself, as "hello" sent by a user comes to exactly 1.
    estimator.setMessageOverhead(0);
    QCOMPARE(estimator.count(message(QStringLiteral("user"), text)), tokens);
}

void tst_TokenEstimator::everyTextAMessageSendsCounts_data()
{
    QTest::addColumn<ChatMessage>("message");
    QTest::addColumn<int>("tokens");

    // Default overhead 4; "word" is one token, so each row adds what its field costs.
    QTest::newRow("content") << message(QStringLiteral("user"), QStringLiteral("word")) << 5;
    ChatMessage reasoning = message(QStringLiteral("assistant"), QStringLiteral("word"));
    reasoning.reasoningContent = QStringLiteral("word word");
    // 4 overhead + 1 content + 2 reasoning words = 7, so reasoning text is charged in addition to
    // the content.
    QTest::newRow("reasoning content") << reasoning << 7;
    ChatMessage named = message(QStringLiteral("user"), QStringLiteral("word"));
    named.name = QStringLiteral("word");
    // 4 overhead + 1 content + 1 name leaves 1 for the framing, which is charged because a name is
    // present.
    QTest::newRow("name and its framing") << named << 7;
    ChatMessage answer = message(QStringLiteral("tool"), QStringLiteral("word"));
    answer.toolCallId = QStringLiteral("word");
    // 4 overhead + 1 content + 1 id = 6; unlike a name, the id of an answer brings no framing
    // cost.
    QTest::newRow("tool call id of an answer") << answer << 6;
    ChatMessage call = message(QStringLiteral("assistant"), QString());
    call.toolCalls = QJsonArray{
        QJsonObject{{QStringLiteral("id"), QStringLiteral("word")},
                    {QStringLiteral("type"), QStringLiteral("function")},
                    {QStringLiteral("function"),
                     QJsonObject{{QStringLiteral("name"), QStringLiteral("word")},
                                 {QStringLiteral("arguments"), QStringLiteral("word word")}}}}};
    // 4 + 3 framing + id 1 + name 1 + arguments 2.
    QTest::newRow("tool call id, name and arguments") << call << 11;
    // The row above already holds its own copy of the message, so growing the array here doesn't
    // alter it. The framing is paid per call: 4 + 2 x (3 + 1 + 1 + 2) = 18.
    call.toolCalls.append(call.toolCalls.first());
    QTest::newRow("two tool calls") << call << 18;
}

void tst_TokenEstimator::everyTextAMessageSendsCounts()
{
    QFETCH(ChatMessage, message);
    QFETCH(int, tokens);
    QCOMPARE(TokenEstimator().count(message), tokens);
}

void tst_TokenEstimator::settingsApplyAndStayInRange()
{
    TokenEstimator estimator;
    QCOMPARE(estimator.cjkTokensPerCharacter(), 0.8);
    QCOMPARE(estimator.messageOverhead(), 4);
    const ChatMessage chinese = message(QStringLiteral("user"), QString(100, QChar(0x4E2D)));
    // 100 characters x 0.8 + 4 = 84.
    QCOMPARE(estimator.count(chinese), 84);
    estimator.setCjkTokensPerCharacter(1.1);
    estimator.setMessageOverhead(10);
    // 100 x 1.1 + 10 = 120. 1.1 has no exact binary form, so rounding up must not turn a tiny
    // excess over 120 into 121.
    QCOMPARE(estimator.count(chinese), 120);
    estimator.setCjkTokensPerCharacter(-1);
    estimator.setMessageOverhead(-3);
    // Negative settings are clamped to zero, not rejected, so the earlier 1.1 and 10 are gone. The
    // fuzzy comparison QCOMPARE uses for doubles accepts nothing but an exact zero here.
    QCOMPARE(estimator.cjkTokensPerCharacter(), 0.0);
    QCOMPARE(estimator.messageOverhead(), 0);
    // With both weights at zero the sum is 0, and the minimum of one token per message applies.
    QCOMPARE(estimator.count(chinese), 1);
}

void tst_TokenEstimator::calibrationMovesHalfWayWithinBounds_data()
{
    QTest::addColumn<QVector<int>>("reports");
    QTest::addColumn<double>("calibration");

    // The request below is estimated at exactly 100 tokens.
    QTest::newRow("service agrees") << QVector<int>{100} << 1.0;
    // The ratio 150 / 100 = 1.5 is averaged with the current factor 1.0, giving 1.25.
    QTest::newRow("service counts more") << QVector<int>{150} << 1.25;
    QTest::newRow("service counts less") << QVector<int>{70} << 0.85;
    // The second report moves from 1.25 half way to 1.5, giving 1.375. The target stays 1.5
    // because the report is measured against the uncalibrated 100, not against the already scaled
    // estimate.
    QTest::newRow("two reports smooth") << QVector<int>{150, 150} << 1.375;
    // The ratio of 100 is cut to 2.0 before averaging, so one report gives (1 + 2) / 2 = 1.5.
    // Bounding after averaging would jump straight to 2.0.
    QTest::newRow("a wild report is bounded") << QVector<int>{10000} << 1.5;
    QTest::newRow("wild reports never pass the bound")
        << QVector<int>{10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000} << 2.0;
    // Each report halves the distance to the lower bound: after eight, 0.5 + 0.5 / 256 is about
    // 0.502. The bound is approached, not reached, hence the tolerance of 0.01 in the test.
    QTest::newRow("tiny reports are bounded too") << QVector<int>{1, 1, 1, 1, 1, 1, 1, 1} << 0.5;
    QTest::newRow("zero is ignored") << QVector<int>{0} << 1.0;
    QTest::newRow("negative is ignored") << QVector<int>{-200} << 1.0;
}

void tst_TokenEstimator::calibrationMovesHalfWayWithinBounds()
{
    QFETCH(QVector<int>, reports);
    QFETCH(double, calibration);
    TokenEstimator estimator;
    // 96 words and the overhead of 4.
    QStringList words;
    for (int i = 0; i < 96; ++i)
        words.append(QStringLiteral("word"));
    // The single spaces between the words cost nothing, so the content is exactly 96 tokens.
    const QVector<ChatMessage> sent{message(QStringLiteral("user"), words.join(QLatin1Char(' ')))};
    QCOMPARE(estimator.total(sent), 100);
    for (int report : reports)
        estimator.calibrate(report, sent);
    QVERIFY2(std::abs(estimator.calibration() - calibration) < 0.01,
             qPrintable(QString::number(estimator.calibration())));
}

void tst_TokenEstimator::calibrationScalesEveryEstimateAndCopies()
{
    TokenEstimator estimator;
    const ChatMessage small = message(QStringLiteral("user"), QStringLiteral("hi"));
    // A request estimated at less than 16 tokens says too little to calibrate on.
    estimator.calibrate(1000, {small});
    QCOMPARE(estimator.calibration(), 1.0);

    const ChatMessage chinese = message(QStringLiteral("user"), QString(100, QChar(0x4E2D)));
    QCOMPARE(estimator.count(chinese), 84);
    // Reporting twice the estimate gives the ratio 2.0, and half way from 1.0 is 1.5.
    estimator.calibrate(2 * 84, {chinese});
    QCOMPARE(estimator.calibration(), 1.5);
    QCOMPARE(estimator.count(chinese), 126);
    // The factor applies to the whole message including its overhead: (1 + 4) x 1.5 = 7.5, rounded
    // up to 8.
    QCOMPARE(estimator.count(small), 8);

    // Copy construction and assignment both carry the calibration over, and the reset further down
    // must not reach the copy, so the factor is held per object.
    const TokenEstimator copy = estimator;
    QCOMPARE(copy.calibration(), 1.5);
    TokenEstimator assigned;
    assigned = estimator;
    QCOMPARE(assigned.count(chinese), 126);

    estimator.resetCalibration();
    QCOMPARE(estimator.calibration(), 1.0);
    QCOMPARE(estimator.count(chinese), 84);
    QCOMPARE(copy.calibration(), 1.5);
}

void tst_TokenEstimator::subclassCountIsWhatTotalSums()
{
    class Fixed : public TokenEstimator
    {
    public:
        int count(const ChatMessage&) const override { return 7; }
    };
    const Fixed fixed;
    // total is called through the base type, so the result depends on total calling the virtual
    // count for each message. 2 x 7 = 14 also shows that total adds nothing of its own here,
    // whatever the length of the texts.
    const TokenEstimator& estimator = fixed;
    QCOMPARE(estimator.total({message(QStringLiteral("user"), QStringLiteral("a")),
                              message(QStringLiteral("user"), QString(500, QLatin1Char('b')))}),
             14);
}

void tst_TokenEstimator::corpusWithinFifteenPercentOfO200k()
{
    const QVector<CorpusConversation> conversations = corpus(QStringLiteral("o200k_base"));
    // Guards against a missing or unreadable corpus: with no conversations, the loop below would
    // pass without checking anything.
    QVERIFY(conversations.size() >= 10);
    const TokenEstimator estimator;
    for (const CorpusConversation& conversation : conversations) {
        // Catches a conversation whose id has no counts, or whose messages changed without new
        // reference counts.
        QCOMPARE(conversation.reference.size(), conversation.messages.size());
        const int reference = sum(conversation.reference, int(conversation.reference.size()));
        const int estimate = estimator.total(conversation.messages);
        // The conversion to double comes before the division; in integers, any error below 100
        // percent would become 0. A positive value means the estimate is too high.
        const double error = double(estimate - reference) / reference;
        QVERIFY2(std::abs(error) <= 0.15, qPrintable(QStringLiteral("%1: %2 estimated, %3 counted")
                                                         .arg(conversation.id)
                                                         .arg(estimate)
                                                         .arg(reference)));
    }
}

void tst_TokenEstimator::calibrationBringsCl100kWithinFifteenPercent()
{
    // A service counting with cl100k_base reported every earlier request of the conversation,
    // one per question; the whole conversation is then estimated with that calibration.
    const QVector<CorpusConversation> conversations = corpus(QStringLiteral("cl100k_base"));
    QVERIFY(conversations.size() >= 10);
    for (const CorpusConversation& conversation : conversations) {
        // A new estimator for each conversation, so that calibration learned from one doesn't help
        // the next.
        TokenEstimator estimator;
        for (int i = 0; i < conversation.messages.size(); ++i) {
            // A request ends with a user message, so both arguments cover messages 0 to i
            // inclusive. With user messages at 0 and 2, the reports are the sums of the first one
            // and the first three counts.
            if (conversation.messages.at(i).role == QLatin1String("user"))
                estimator.calibrate(sum(conversation.reference, i + 1),
                                    conversation.messages.mid(0, i + 1));
        }
        const int reference = sum(conversation.reference, int(conversation.reference.size()));
        const int estimate = estimator.total(conversation.messages);
        const double error = double(estimate - reference) / reference;
        QVERIFY2(std::abs(error) <= 0.15, qPrintable(QStringLiteral("%1: %2 estimated, %3 counted")
                                                         .arg(conversation.id)
                                                         .arg(estimate)
                                                         .arg(reference)));
    }
}

// Starts a QCoreApplication, so the tests run without a display. The moc include that follows
// supplies the meta-object code for the Q_OBJECT class declared in this source file and has to
// stay after the class.
QTEST_GUILESS_MAIN(tst_TokenEstimator)
#include "tst_tokenestimator.moc"
