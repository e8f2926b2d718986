#pragma once

#include <QtAgent/ChatTypes.h>

#include <QVector>

namespace HalvernQtLib::QtAgent {

/// Estimates how many tokens chat messages take in a request, without a tokenizer's
/// vocabulary, so that a conversation can be fitted to a model's context window (see
/// fitToBudget()).
///
/// The default estimate follows how byte-pair tokenizers cut text, tuned to the o200k_base
/// encoding (the encoding of OpenAI's current models):
/// - CJK characters (Han, kana, Hangul, their punctuation and full-width forms) count
///   cjkTokensPerCharacter() each, 0.8 by default;
/// - a word of other letters counts one token per eight letters begun, a run of digits one
///   and a half per three digits begun, ASCII punctuation two fifths of a token a character, a line
///   break (or a run of them) one, and any other character (an emoji, "℃") two; spaces and
///   tabs are free, as tokenizers fold them into the next word. For English prose that comes
///   to about four to five characters a token;
/// - every message adds messageOverhead(), 4 by default (the framing a service wraps around
///   it and its role), one more when it has a name, and three more per tool call.
///
/// The texts counted are the content, the reasoning content (sent back with the message when
/// present), the name, the tool call id of a tool answer, and every tool call's id, function
/// name and arguments. Measured against o200k_base on a corpus of mixed Chinese and English
/// conversations (bench/tokens), the estimate of a whole conversation is within 15 %; for the
/// older cl100k_base, Chinese text takes about a third more, which calibrate() learns from
/// what the service reports.
///
/// Subclass and override count() to plug in an exact tokenizer.
///
/// \code
/// TokenEstimator estimator;
/// const QVector<ChatMessage> sent = fitToBudget(conversation, 16000, estimator);
/// // ... once the service has answered with its usage:
/// estimator.calibrate(usage.value(QLatin1String("prompt_tokens")).toInt(), sent);
/// \endcode
class QTAGENT_CORE_EXPORT TokenEstimator
{
public:
    /// An estimator with the default ratios and no calibration.
    TokenEstimator();
    /// Copies the ratios and the calibration.
    TokenEstimator(const TokenEstimator& other);
    /// Copies the ratios and the calibration.
    TokenEstimator& operator=(const TokenEstimator& other);
    /// Destroys the estimator.
    virtual ~TokenEstimator();

    /// The estimated tokens of \a message in a request, at least 1; scaled by calibration().
    virtual int count(const ChatMessage& message) const;
    /// The sum of count() over \a messages.
    int total(const QVector<ChatMessage>& messages) const;

    /// Adjusts calibration() from what a service reported: \a promptTokensReported is the
    /// request's prompt token count (the "prompt_tokens" of its usage), \a sent the messages
    /// that request carried. Each report moves the calibration half-way towards the ratio it
    /// shows, bounded to between 0.5 and 2, so one odd report cannot throw the estimate far.
    /// Reports of zero or fewer tokens, and requests estimated at less than 16 tokens, whose
    /// ratio says more about the service's fixed framing than about the text, are ignored.
    /// Tool definitions count into a service's prompt tokens but are not messages; a caller
    /// that offers tools may add them to \a sent as a message holding their JSON, otherwise
    /// the calibration absorbs them and estimates on the high side.
    virtual void calibrate(int promptTokensReported, const QVector<ChatMessage>& sent);
    /// The factor every estimate is scaled by, 1 until calibrate() has seen a report.
    double calibration() const;
    /// Sets calibration() back to 1.
    void resetCalibration();

    /// Tokens counted per CJK character before calibration; 0.8 by default.
    double cjkTokensPerCharacter() const;
    /// Sets the tokens per CJK character, for a tokenizer known to differ (about 1.1 for
    /// cl100k_base); values below 0 count as 0.
    void setCjkTokensPerCharacter(double tokens);
    /// Tokens added per message before calibration; 4 by default.
    int messageOverhead() const;
    /// Sets the tokens added per message; values below 0 count as 0.
    void setMessageOverhead(int tokens);

private:
    // Unscaled, unrounded estimate: what calibrate() compares a report with.
    double estimate(const ChatMessage& message) const;

    double m_cjkTokensPerCharacter;
    int m_messageOverhead;
    double m_calibration;
};

} // namespace HalvernQtLib::QtAgent
