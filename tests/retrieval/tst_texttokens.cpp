/*
 * Checks how text becomes tokens and how tokens become a vector of signed hash buckets scaled to
 * length 1. Each slot ending in _data fills a table, and Qt Test runs the slot of the same name
 * without that ending once per row; the other slots bring their own inputs. Token lists are
 * compared exactly, order included, while vectors are judged by size, length, bucket and
 * closeness. The helpers at the top supply the dot product and the length for that. No state
 * passes from one slot to the next.
 */
#include "retrieval/TextTokens_p.h"

#include <QtTest>

#include <cmath>

using namespace HalvernQtLib::QtAgent;

namespace {

// Leaves out the division by the lengths, so the result is a cosine only for vectors of length 1.
// The loop runs over a's indexes, so b must be at least as long.
double cosine(const QVector<float>& a, const QVector<float>& b)
{
    double dot = 0;
    for (int i = 0; i < a.size(); ++i)
        dot += double(a.at(i)) * b.at(i);
    return dot; // both have unit length
}

double length(const QVector<float>& vector)
{
    double squares = 0;
    for (const float value : vector)
        squares += double(value) * value;
    return std::sqrt(squares);
}

// Decodes the narrow literals as UTF-8, so the non-ASCII expectations hold only when the compiler
// emits them in that encoding.
QStringList words(std::initializer_list<const char*> texts)
{
    QStringList result;
    for (const char* text : texts)
        result.append(QString::fromUtf8(text));
    return result;
}

} // namespace

class TextTokensTest : public QObject
{
    Q_OBJECT

private slots:
    void tokensAreLowerCasedWordsAndCjkBigrams_data();
    void tokensAreLowerCasedWordsAndCjkBigrams();
    void hashingVectorHasUnitLengthAndTheAskedSize_data();
    void hashingVectorHasUnitLengthAndTheAskedSize();
    void hashingVectorIsZeroWithoutTokens();
    void hashingVectorIsEmptyForNoDimensions();
    void hashingBucketsAreStableAcrossRunsAndBuilds_data();
    void hashingBucketsAreStableAcrossRunsAndBuilds();
    void hashingIgnoresCaseAndWordOrder();
    void similarTextsAreCloserThanUnrelatedOnes_data();
    void similarTextsAreCloserThanUnrelatedOnes();
};

void TextTokensTest::tokensAreLowerCasedWordsAndCjkBigrams_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("tokens");

    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("words lower-cased, punctuation separates")
        << QStringLiteral("Hello, World! v1.2") << words({"hello", "world", "v1", "2"});
    QTest::newRow("underscore and hyphen separate")
        << QStringLiteral("snake_case GPT-4o") << words({"snake", "case", "gpt", "4o"});
    // Pairs overlap by one character: four characters give 4 - 1 = 3 tokens.
    QTest::newRow("Chinese bigrams")
        << QStringLiteral("中文检索") << words({"中文", "文检", "检索"});
    // A run of one character has no pair to give, so the character itself becomes the token.
    QTest::newRow("single Chinese character alone") << QStringLiteral("我") << words({"我"});
    QTest::newRow("punctuation ends a CJK run")
        << QStringLiteral("中，文。好的") << words({"中", "文", "好的"});
    // A change of script ends a run without any separator: 开发者 gives two pairs, and 年, cut off by
    // the digits, stands alone.
    QTest::newRow("Latin and CJK side by side")
        << QStringLiteral("Qt开发者2024年") << words({"qt", "开发", "发者", "2024", "年"});
    QTest::newRow("full-width ASCII reads as ASCII")
        << QStringLiteral("ＧＰＴ４，ｏｋ") << words({"gpt4", "ok"});
    // Each of these ideographs takes two UTF-16 units, so pairing by QChar would join halves of
    // characters.
    QTest::newRow("ideographs outside the BMP")
        << QStringLiteral("𠀀𠀁𠀂") << words({"𠀀𠀁", "𠀁𠀂"});
    QTest::newRow("kana and Hangul are CJK")
        << QStringLiteral("カタカナ 한국어") << words({"カタ", "タカ", "カナ", "한국", "국어"});
    QTest::newRow("other alphabets are words")
        << QStringLiteral("Café ÜBER Привет") << words({"café", "über", "привет"});
    // The accent stays a code point of its own in the expected token, neither dropped nor composed
    // into é.
    QTest::newRow("combining marks stay in their word")
        << QStringLiteral("Cafe\u0301 au") << words({"cafe\u0301", "au"});
    QTest::newRow("emoji and symbols only separate")
        << QStringLiteral("ok😀fine © 50%") << words({"ok", "fine", "50"});
}

void TextTokensTest::tokensAreLowerCasedWordsAndCjkBigrams()
{
    QFETCH(QString, text);
    QFETCH(QStringList, tokens);

    QCOMPARE(textTokens(text), tokens);
}

void TextTokensTest::hashingVectorHasUnitLengthAndTheAskedSize_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("dimensions");

    QTest::newRow("one word") << QStringLiteral("hello") << 384;
    // Plain counts of 4 and 1 in two buckets would have length sqrt(17), about 4.12, so this row
    // needs the scaling.
    QTest::newRow("repeated words") << QStringLiteral("a a a a b") << 384;
    QTest::newRow("mixed text") << QStringLiteral("本地文档问答 answers from my files") << 768;
    // With a single bucket every token lands on the same element, which must therefore end as 1 or
    // -1.
    QTest::newRow("one dimension") << QStringLiteral("many different words here") << 1;
}

void TextTokensTest::hashingVectorHasUnitLengthAndTheAskedSize()
{
    QFETCH(QString, text);
    QFETCH(int, dimensions);

    const QVector<float> vector = hashingVector(text, dimensions);
    QCOMPARE(vector.size(), dimensions);
    QVERIFY(std::abs(length(vector) - 1.0) < 1e-5);
}

void TextTokensTest::hashingVectorIsZeroWithoutTokens()
{
    // A null string and a text of separators alone both give no tokens. Scaling a vector of length
    // 0 would divide by zero, so it has to stay all zeros.
    for (const QString& text : {QString(), QStringLiteral("!!! ... 😀 ，。")}) {
        const QVector<float> vector = hashingVector(text, DefaultHashingDimensions);
        // The literal 384 pins DefaultHashingDimensions: changing the constant fails here.
        QCOMPARE(vector.size(), 384);
        QCOMPARE(vector, QVector<float>(384, 0.0f));
    }
}

void TextTokensTest::hashingVectorIsEmptyForNoDimensions()
{
    QVERIFY(hashingVector(QStringLiteral("hello"), 0).isEmpty());
    QVERIFY(hashingVector(QStringLiteral("hello"), -3).isEmpty());
}

void TextTokensTest::hashingBucketsAreStableAcrossRunsAndBuilds_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("bucket");
    QTest::addColumn<float>("sign");

    // Worked out by hand from the hash's definition; stored indexes depend on these.
    QTest::newRow("hello") << QStringLiteral("hello") << 345 << -1.0f;
    // Passed with its capital, so the bucket matches only if lower-casing comes before hashing.
    QTest::newRow("world") << QStringLiteral("World") << 360 << 1.0f;
    QTest::newRow("检索") << QStringLiteral("检索") << 305 << -1.0f;
    QTest::newRow("gpt4") << QStringLiteral("ＧＰＴ４") << 49 << -1.0f;
}

void TextTokensTest::hashingBucketsAreStableAcrossRunsAndBuilds()
{
    QFETCH(QString, token);
    QFETCH(int, bucket);
    QFETCH(float, sign);

    // Each row holds exactly one token, so after scaling its bucket carries the whole length, 1 or
    // -1, and the other 383 elements stay 0.
    QVector<float> expected(384, 0.0f);
    expected[bucket] = sign;
    QCOMPARE(hashingVector(token, 384), expected);
}

void TextTokensTest::hashingIgnoresCaseAndWordOrder()
{
    QCOMPARE(hashingVector(QStringLiteral("Reset the PASSWORD"), 384),
             hashingVector(QStringLiteral("password reset the"), 384));
    QVERIFY(hashingVector(QStringLiteral("reset password"), 384) !=
            hashingVector(QStringLiteral("reset username"), 384));
}

void TextTokensTest::similarTextsAreCloserThanUnrelatedOnes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("similar");
    QTest::addColumn<QString>("unrelated");

    // Shares reset, account and password: 3 of 7 tokens against 3 of 8, so with equal weights and
    // no bucket collisions near is 3 / sqrt(56), about 0.40.
    QTest::newRow("English") << QStringLiteral("How do I reset my account password?")
                             << QStringLiteral("Steps to reset the password of an account")
                             << QStringLiteral("The weather is sunny and warm today");
    // Shares 重置, 账户 and 密码: 3 / sqrt(7 * 11), about 0.34, which leaves little room above the 0.3
    // bound.
    QTest::newRow("Chinese") << QStringLiteral("如何重置账户密码")
                             << QStringLiteral("重置密码的步骤：打开账户设置")
                             << QStringLiteral("今天天气晴朗，适合出门散步");
    QTest::newRow("mixed") << QStringLiteral("Qt 信号与槽 connect")
                           << QStringLiteral("用 connect 连接信号与槽")
                           << QStringLiteral("SQLite 数据库的事务");
}

void TextTokensTest::similarTextsAreCloserThanUnrelatedOnes()
{
    QFETCH(QString, text);
    QFETCH(QString, similar);
    QFETCH(QString, unrelated);

    const QVector<float> vector = hashingVector(text, 384);
    const double near = cosine(vector, hashingVector(similar, 384));
    const double far = cosine(vector, hashingVector(unrelated, 384));
    // The gap of 0.2 is needed beside the fixed bound, since colliding buckets can lift the score
    // of unrelated texts too.
    QVERIFY2(near > 0.3 && near > far + 0.2,
             qPrintable(QStringLiteral("near %1, far %2").arg(near).arg(far)));
}

QTEST_GUILESS_MAIN(TextTokensTest)
#include "tst_texttokens.moc"
