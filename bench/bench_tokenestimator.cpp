// The token estimator against a real tokenizer's counts on the committed corpus of mixed
// Chinese and English conversations (bench/tokens, counted by count-tokens.cjs). Prints the
// error of every conversation's estimate: with the defaults against o200k_base, and against
// cl100k_base both uncalibrated and calibrated by what a cl100k_base service would have
// reported for each earlier request of the conversation (one per question).

#include <QtAgent/TokenEstimator.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cmath>

using namespace HalvernQtLib::QtAgent;

namespace {

// A file that can't be opened or parsed yields a null document, whose array() and object() are
// empty. main() relies on this and needs only its one check for empty data.
QJsonDocument readJson(const QString& name)
{
    QFile file(QStringLiteral(QTAGENT_TOKEN_CORPUS_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll())
                                          : QJsonDocument();
}

// Adds the first n counts, or all of them if there are fewer: {12, 30, 8} with n = 2 gives 42. An
// entry that isn't a number counts as 0.
int sum(const QJsonArray& counts, int n)
{
    int total = 0;
    for (int i = 0; i < n && i < counts.size(); ++i)
        total += counts.at(i).toInt();
    return total;
}

// Takes a fraction: 0.123 becomes "+12.3 %" and -0.05 becomes "-5.0 %". The plus is left out for
// absolute errors, where a sign would mislead.
QString percent(double error, bool withSign = true)
{
    return QStringLiteral("%1%2 %")
        .arg(error >= 0 && withSign ? QStringLiteral("+") : QString())
        .arg(error * 100, 0, 'f', 1);
}

struct Summary
{
    double worst = 0;
    // Holds the running sum, not the mean, until main() divides it by the number of conversations.
    // Errors of 0.04 and -0.10 leave 0.14 here, a mean of 7.0 %.
    double mean = 0;
    void add(double error)
    {
        worst = std::max(worst, std::abs(error));
        mean += std::abs(error);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QJsonArray corpus = readJson(QStringLiteral("corpus.json")).array();
    const QJsonObject reference = readJson(QStringLiteral("reference-counts.json")).object();
    const QJsonObject encodings = reference.value(QLatin1String("encodings")).toObject();
    const QJsonObject o200k = encodings.value(QLatin1String("o200k_base")).toObject();
    const QJsonObject cl100k = encodings.value(QLatin1String("cl100k_base")).toObject();
    // Covers unreadable files as well as absent encodings. It also guarantees at least one
    // conversation, so the division by count at the end is never by zero.
    if (corpus.isEmpty() || o200k.isEmpty() || cl100k.isEmpty()) {
        out << "cannot read the corpus in " << QTAGENT_TOKEN_CORPUS_DIR << "\n";
        return 1;
    }
    out << "reference: " << reference.value(QLatin1String("tokenizer")).toString() << "\n\n"
        << "| conversation | messages | characters | o200k | estimate | error | cl100k | error "
           "| calibrated |\n|---|---|---|---|---|---|---|---|---|\n";
    Summary onO200k, onCl100k, calibrated;
    for (const QJsonValue& value : corpus) {
        const QString id = value.toObject().value(QLatin1String("id")).toString();
        QVector<ChatMessage> messages;
        qint64 characters = 0;
        for (const QJsonValue& json : value.toObject().value(QLatin1String("messages")).toArray()) {
            messages.append(messageFromJson(json.toObject()));
            // Counts UTF-16 units of the content and reasoning text only; anything else a message
            // carries is not in this column.
            characters +=
                messages.constLast().content.size() + messages.constLast().reasoningContent.size();
        }
        const int n = int(messages.size());
        const int refO = sum(o200k.value(id).toArray(), n);
        const int refC = sum(cl100k.value(id).toArray(), n);
        // Never calibrated, so its single estimate serves as the uncalibrated figure against both
        // encodings.
        const TokenEstimator estimator;
        const int estimate = estimator.total(messages);
        // Every request of the conversation, one per question, reported its prompt tokens.
        TokenEstimator learning;
        // Replays the conversation oldest first. A question at index i was sent with messages 0 to
        // i, so both the reported count and the messages passed stop there. With user, assistant,
        // user, assistant it calibrates at i = 0 on one message and at i = 2 on three; the last
        // answer is never learned from. The estimator is new for each conversation, so nothing
        // carries over from the one before.
        for (int i = 0; i < n; ++i) {
            if (messages.at(i).role == QLatin1String("user"))
                learning.calibrate(sum(cl100k.value(id).toArray(), i + 1), messages.mid(0, i + 1));
        }
        // Relative and signed: an estimate of 1,100 against 1,000 gives +0.10, so a plus means too
        // high. The cast keeps the division from truncating to an integer.
        const double errorO = double(estimate - refO) / refO;
        const double errorC = double(estimate - refC) / refC;
        // Estimates the whole conversation after the last calibration, including any messages that
        // followed the final question.
        const double errorCalibrated = double(learning.total(messages) - refC) / refC;
        onO200k.add(errorO);
        onCl100k.add(errorC);
        calibrated.add(errorCalibrated);
        // The texts from percent() end in a bare % with no digit after it, so the later arg()
        // calls don't take it for a place marker.
        out << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 |\n")
                   .arg(id)
                   .arg(n)
                   .arg(characters)
                   .arg(refO)
                   .arg(estimate)
                   .arg(percent(errorO))
                   .arg(refC)
                   .arg(percent(errorC))
                   .arg(percent(errorCalibrated));
    }
    // Every conversation weighs the same in the means, however long it is.
    const int count = int(corpus.size());
    out << "\nworst / mean absolute error: o200k " << percent(onO200k.worst, false) << " / "
        << percent(onO200k.mean / count, false) << ", cl100k " << percent(onCl100k.worst, false)
        << " / " << percent(onCl100k.mean / count, false) << ", cl100k calibrated "
        << percent(calibrated.worst, false) << " / " << percent(calibrated.mean / count, false)
        << "\n";
    return 0;
}
