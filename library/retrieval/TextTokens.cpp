/*
 * Breaks text into tokens: lower-cased runs of letters and digits, and overlapping pairs of CJK
 * characters, which need no word breaks. scanTokens() makes the single pass and hands each token
 * to a sink. One sink gathers strings; the other adds signed ones into hashed buckets, and
 * hashingVector() scales that vector to length 1.
 */
#include "TextTokens_p.h"

#include <QVarLengthArray>

#include <cmath>

namespace HalvernQtLib::QtAgent {

namespace {

bool isCjk(char32_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF)      // CJK unified ideographs
           || (c >= 0x3400 && c <= 0x4DBF)   // extension A
           || (c >= 0x20000 && c <= 0x3134F) // extensions B to G, outside the BMP
           || (c >= 0xF900 && c <= 0xFAFF)   // compatibility ideographs
           || (c >= 0x3041 && c <= 0x309F)   // hiragana
           || (c >= 0x30A1 && c <= 0x30FA)   // katakana, without ゠ and ・
           || (c >= 0x30FC && c <= 0x30FF)   // ー and katakana marks
           || (c >= 0x31F0 && c <= 0x31FF)   // katakana extension
           || (c >= 0xAC00 && c <= 0xD7A3)   // Hangul syllables
           || (c >= 0x1100 && c <= 0x11FF)   // Hangul jamo
           || (c >= 0x3131 && c <= 0x318E);  // Hangul compatibility jamo
}

class TokenSink
{
public:
    virtual ~TokenSink() = default;
    // units points into the scanned text or into a buffer cleared right after the call, so a sink
    // must copy what it keeps.
    virtual void token(const QChar* units, int size) = 0;
};

// One pass over the text, no allocation per token: bigrams point into the text itself, words
// into a buffer that holds their lower-cased form.
void scanTokens(const QString& text, TokenSink& sink)
{
    const QChar* units = text.constData();
    const int size = text.size();
    QVarLengthArray<QChar, 128> word;
    int cjkRun = 0;
    int cjkStart = 0; // the latest CJK character of the run
    int cjkLength = 0;

    const auto endWord = [&] {
        if (!word.isEmpty()) {
            sink.token(word.constData(), word.size());
            word.clear();
        }
    };
    // A lone CJK character becomes a token itself; in a longer run each one is already part of a
    // pair, so nothing is added.
    const auto endCjkRun = [&] {
        if (cjkRun == 1)
            sink.token(units + cjkStart, cjkLength);
        cjkRun = 0;
    };

    for (int i = 0; i < size;) {
        char32_t c = units[i].unicode();
        int length = 1;
        if (units[i].isHighSurrogate() && i + 1 < size && units[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(units[i], units[i + 1]);
            length = 2;
        }
        if (isCjk(c)) {
            endWord();
            // Pairs the previous character with this one: a run ABC gives AB and BC. The size
            // counts UTF-16 units, so it can exceed two.
            if (cjkRun > 0)
                sink.token(units + cjkStart, i + length - cjkStart);
            cjkStart = i;
            cjkLength = length;
            ++cjkRun;
        } else {
            endCjkRun();
            // Folds full-width forms to ASCII, U+FF21 to U+0041, so both spellings give the same
            // token.
            if (c >= 0xFF01 && c <= 0xFF5E) // full-width ASCII
                c -= 0xFEE0;
            // A combining mark extends a word but cannot start one.
            if (QChar::isLetterOrNumber(c) || (!word.isEmpty() && QChar::isMark(c))) {
                const char32_t lower = QChar::toLower(c);
                if (QChar::requiresSurrogates(lower)) {
                    word.append(QChar(QChar::highSurrogate(lower)));
                    word.append(QChar(QChar::lowSurrogate(lower)));
                } else {
                    word.append(QChar(char16_t(lower)));
                }
            } else {
                endWord();
            }
        }
        i += length;
    }
    endWord();
    endCjkRun();
}

class ListSink : public TokenSink
{
public:
    QStringList tokens;
    void token(const QChar* units, int size) override { tokens.append(QString(units, size)); }
};

quint64 tokenHash(const QChar* units, int size)
{
    quint64 hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < size; ++i) {
        const char16_t unit = units[i].unicode();
        hash = (hash ^ (unit & 0xFF)) * 0x100000001b3ull;
        hash = (hash ^ (unit >> 8)) * 0x100000001b3ull;
    }
    // Spreads high bits down, since HashingSink takes the sign from bit 0 and the bucket from a
    // remainder.
    hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
    hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
    return hash ^ (hash >> 31);
}

class HashingSink : public TokenSink
{
public:
    explicit HashingSink(int dimensions)
        : vector(dimensions, 0.0f)
    {}
    QVector<float> vector;
    void token(const QChar* units, int size) override
    {
        const quint64 hash = tokenHash(units, size);
        // Bit 0 is left to the sign: a hash of 13 with 4 dimensions gives bucket 2 and adds -1.
        const int bucket = int((hash >> 1) % quint64(vector.size()));
        vector[bucket] += (hash & 1) ? -1.0f : 1.0f;
    }
};

} // namespace

QStringList textTokens(const QString& text)
{
    ListSink sink;
    scanTokens(text, sink);
    return sink.tokens;
}

QVector<float> hashingVector(const QString& text, int dimensions)
{
    // The remainder in HashingSink needs at least one bucket.
    if (dimensions < 1)
        return {};
    HashingSink sink(dimensions);
    scanTokens(text, sink);
    double squares = 0;
    for (const float value : qAsConst(sink.vector))
        squares += double(value) * value;
    // No tokens, or tokens that cancel out in their buckets, leave a zero vector, which is
    // returned unscaled to avoid dividing by zero.
    if (squares > 0) {
        const float scale = float(1.0 / std::sqrt(squares));
        for (float& value : sink.vector)
            value *= scale;
    }
    return sink.vector;
}

} // namespace HalvernQtLib::QtAgent
