/*
 * Estimates token counts from character classes and corrects them by a learned factor. tally()
 * walks each text of a message once, estimate() turns the tallies into unscaled tokens and adds
 * the framing, and count() applies the calibration and rounds up. calibrate() compares a reported
 * count with the same unscaled estimate and moves the factor that later counts use.
 */
#include "TokenEstimator.h"

#include <QJsonObject>
#include <QtMath>

#include <limits>

namespace HalvernQtLib::QtAgent {

namespace {

constexpr double defaultCjkTokensPerCharacter = 0.8;
constexpr int defaultMessageOverhead = 4;
// Tuned to o200k_base on bench/tokens; see the class documentation.
constexpr int lettersPerToken = 8;
constexpr int digitsPerGroup = 3;
constexpr double tokensPerDigitGroup = 1.5;
constexpr double tokensPerPunctuation = 0.4;
constexpr double tokensPerLineBreak = 1.0;
constexpr double tokensPerSymbol = 2.0;
constexpr double tokensPerName = 1.0;
constexpr double tokensPerToolCall = 3.0;

constexpr double minimumCalibration = 0.5;
constexpr double maximumCalibration = 2.0;
constexpr double calibrationWeight = 0.5;
constexpr double minimumCalibrationEstimate = 16.0;

// tally() asks this before its test for letters. The order matters for Hangul Jamo, which lies
// below 0x2E80 and would otherwise be counted as letters of a word.
bool isCjk(char32_t c)
{
    return (c >= 0x1100 && c <= 0x11FF)       // Hangul Jamo
           || (c >= 0x2E80 && c <= 0x2FDF)    // CJK radicals
           || (c >= 0x3000 && c <= 0x303F)    // CJK symbols and punctuation
           || (c >= 0x3040 && c <= 0x31FF)    // kana, Bopomofo, Hangul compatibility Jamo
           || (c >= 0x3400 && c <= 0x4DBF)    // extension A
           || (c >= 0x4E00 && c <= 0x9FFF)    // unified ideographs
           || (c >= 0xAC00 && c <= 0xD7AF)    // Hangul syllables
           || (c >= 0xF900 && c <= 0xFAFF)    // compatibility ideographs
           || (c >= 0xFE30 && c <= 0xFE4F)    // compatibility forms
           || (c >= 0xFF00 && c <= 0xFFEF)    // full-width and half-width forms
           || (c >= 0x20000 && c <= 0x3FFFF); // extensions B and later
}

// Sums over several texts. CJK characters stay a plain count because their rate belongs to the
// estimator and is applied in estimate(); other is already in tokens.
struct Tally
{
    qint64 cjk = 0;
    double other = 0;
};

// One pass over the UTF-16 text; runs of letters and digits are counted where they end.
void tally(const QString& text, Tally* tally)
{
    const QChar* data = text.constData();
    const int size = int(text.size());
    int letters = 0;
    int digits = 0;
    bool inSpace = false;
    bool spaceBreaksLine = false;
    // Closes the open run and adds its cost. At most one of the three kinds is open at a time,
    // since each branch below calls this before starting its own.
    auto endRuns = [&]() {
        // Integer division rounded up: 8 letters give 1 token, 9 give 2.
        if (letters > 0)
            tally->other += (letters + lettersPerToken - 1) / lettersPerToken;
        // "2024" has 4 digits, hence 2 groups and 3 tokens.
        if (digits > 0)
            tally->other += tokensPerDigitGroup * ((digits + digitsPerGroup - 1) / digitsPerGroup);
        if (inSpace && spaceBreaksLine)
            tally->other += tokensPerLineBreak;
        letters = 0;
        digits = 0;
        inSpace = false;
        spaceBreaksLine = false;
    };
    for (int i = 0; i < size; ++i) {
        char32_t c = data[i].unicode();
        // Joined so that a character outside the 16-bit range counts once and can reach the last
        // range of isCjk(). An unpaired surrogate falls through to the symbol case.
        if (QChar::isHighSurrogate(c) && i + 1 < size && data[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(data[i].unicode(), data[i + 1].unicode());
            ++i;
        }
        if (c < 0x80) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                if (letters == 0)
                    endRuns();
                ++letters;
            } else if (c >= '0' && c <= '9') {
                if (digits == 0)
                    endRuns();
                ++digits;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                if (!inSpace)
                    endRuns();
                inSpace = true;
                // One line feed anywhere in the run is enough, so "\r\n\r\n" costs one break,
                // while a lone carriage return is free.
                spaceBreaksLine = spaceBreaksLine || c == '\n';
            } else {
                endRuns();
                tally->other += tokensPerPunctuation;
            }
        } else if (isCjk(c)) {
            endRuns();
            ++tally->cjk;
        } else if (c < 0x2E80 && QChar::isLetter(c)) {
            // Accented Latin, Greek or Cyrillic letters share the run with ASCII ones, so "naïve"
            // is one word of 5 letters.
            if (letters == 0)
                endRuns();
            ++letters;
        } else if (QChar::isSpace(c)) {
            if (!inSpace)
                endRuns();
            inSpace = true;
        } else {
            endRuns();
            tally->other += tokensPerSymbol;
        }
    }
    // Without this the run that reaches the end of the text would not be counted.
    endRuns();
}

} // namespace

TokenEstimator::TokenEstimator()
    : m_cjkTokensPerCharacter(defaultCjkTokensPerCharacter)
    , m_messageOverhead(defaultMessageOverhead)
    , m_calibration(1.0)
{}

TokenEstimator::TokenEstimator(const TokenEstimator& other) = default;

TokenEstimator& TokenEstimator::operator=(const TokenEstimator& other) = default;

TokenEstimator::~TokenEstimator() = default;

double TokenEstimator::estimate(const ChatMessage& message) const
{
    Tally counted;
    tally(message.content, &counted);
    tally(message.reasoningContent, &counted);
    tally(message.name, &counted);
    tally(message.toolCallId, &counted);
    double framing = m_messageOverhead;
    if (!message.name.isEmpty())
        framing += tokensPerName;
    // Missing or mistyped members read as empty texts and add nothing, but the call still costs
    // its framing.
    for (const QJsonValue& value : message.toolCalls) {
        const QJsonObject call = value.toObject();
        const QJsonObject function = call.value(QLatin1String("function")).toObject();
        tally(call.value(QLatin1String("id")).toString(), &counted);
        tally(function.value(QLatin1String("name")).toString(), &counted);
        tally(function.value(QLatin1String("arguments")).toString(), &counted);
        framing += tokensPerToolCall;
    }
    return double(counted.cjk) * m_cjkTokensPerCharacter + counted.other + framing;
}

// With the defaults, "Hello, world" gives 1 + 0.4 + 1 plus 4 for the message, 6.4 in all, and so
// counts as 7.
int TokenEstimator::count(const ChatMessage& message) const
{
    // Rounded up, but not for the last bits of a product like 100 * 1.1.
    return qMax(1, qCeil(estimate(message) * m_calibration - 1e-9));
}

int TokenEstimator::total(const QVector<ChatMessage>& messages) const
{
    // Summed in 64 bits and capped, so a huge conversation cannot overflow int. count() is
    // virtual, so a subclass's tokenizer is used here too.
    qint64 sum = 0;
    for (const ChatMessage& message : messages)
        sum += count(message);
    return int(qMin<qint64>(sum, std::numeric_limits<int>::max()));
}

void TokenEstimator::calibrate(int promptTokensReported, const QVector<ChatMessage>& sent)
{
    if (promptTokensReported <= 0)
        return;
    double estimated = 0;
    // Uses estimate(), not count(): a sum already scaled by the old factor would not show the full
    // ratio. The threshold below also keeps an empty list from causing a division by zero.
    for (const ChatMessage& message : sent)
        estimated += estimate(message);
    if (estimated < minimumCalibrationEstimate)
        return;
    const double observed =
        qBound(minimumCalibration, promptTokensReported / estimated, maximumCalibration);
    // From 1.0, a report of 300 for an estimate of 200 shows 1.5 and gives 1.25; a second one
    // gives 1.375. Starting at 1 and stepping towards a bounded value, the factor stays between
    // 0.5 and 2.
    m_calibration += calibrationWeight * (observed - m_calibration);
}

double TokenEstimator::calibration() const
{
    return m_calibration;
}

void TokenEstimator::resetCalibration()
{
    m_calibration = 1.0;
}

double TokenEstimator::cjkTokensPerCharacter() const
{
    return m_cjkTokensPerCharacter;
}

void TokenEstimator::setCjkTokensPerCharacter(double tokens)
{
    // A calibration learned with the former rate is kept; resetCalibration() discards it.
    m_cjkTokensPerCharacter = qMax(0.0, tokens);
}

int TokenEstimator::messageOverhead() const
{
    return m_messageOverhead;
}

void TokenEstimator::setMessageOverhead(int tokens)
{
    m_messageOverhead = qMax(0, tokens);
}

} // namespace HalvernQtLib::QtAgent
