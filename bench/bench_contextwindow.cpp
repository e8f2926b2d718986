// fitToBudget on a long conversation against the floor of one pass that sums the estimates of
// the same messages (what any trimming has to pay at least). Two sizes show whether the cost
// grows linearly; both contenders are measured in this one run, alternating, so the machine's
// speed cancels out.

#include <QtAgent/ContextWindow.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int Rounds = 7;

ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// A system prompt, then exchanges of a mixed Chinese and English question and a longer answer;
// every fourth exchange goes through a tool call and its answer.
QVector<ChatMessage> conversation(int size)
{
    QVector<ChatMessage> messages;
    messages.reserve(size);
    messages.append(message(QStringLiteral("system"),
                            QStringLiteral("你是工厂设备监控助手。需要数据时调用工具。")));
    for (int n = 0; messages.size() < size; ++n) {
        messages.append(message(QStringLiteral("user"),
                                QStringLiteral("Pump-%1 的温度为什么在 %2 点以后升高了？Check the "
                                               "vibration too.")
                                    .arg(n % 100, 3, 10, QLatin1Char('0'))
                                    .arg(n % 24)));
        if (n % 4 == 0 && messages.size() + 2 < size) {
            ChatMessage call = message(QStringLiteral("assistant"), QString());
            call.toolCalls = QJsonArray{toolCallJson(
                QStringLiteral("call_%1").arg(n), QStringLiteral("read_device"),
                QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("Pump-%1").arg(n % 100)}})};
            messages.append(call);
            ChatMessage answer = message(QStringLiteral("tool"),
                                         QStringLiteral("{\"temperature\":74.5,\"vibration\":0.42,"
                                                        "\"alarm\":\"温度接近上限\"}"));
            answer.toolCallId = QStringLiteral("call_%1").arg(n);
            messages.append(answer);
        }
        messages.append(message(
            QStringLiteral("assistant"),
            QStringLiteral("温度在换班后升高，是因为备用泵投入运行、流量减少。The vibration "
                           "stays at 0.42 mm/s, well below the 1.0 limit, so the bearing is "
                           "fine. 建议检查冷却水阀门的开度，并在下次维护时清洗过滤器。")));
    }
    messages.resize(size);
    return messages;
}

// Counts the characters of the content: next to nothing, so that what fitToBudget itself adds
// (the per-message bookkeeping, copying the kept messages) is not hidden behind the estimate.
class LengthEstimator : public TokenEstimator
{
public:
    int count(const ChatMessage& message) const override
    {
        return qMax(1, int(message.content.size()));
    }
};

template <typename Run>
double microseconds(Run run, qint64* sink)
{
    QElapsedTimer timer;
    timer.start();
    *sink += run();
    return timer.nsecsElapsed() / 1000.0;
}

void measure(QTextStream& out, int size, const TokenEstimator& estimator, const QString& name)
{
    const QVector<ChatMessage> messages = conversation(size);
    const int total = estimator.total(messages);
    const int budget = total / 2;

    int dropped = 0;
    const QVector<ChatMessage> kept = fitToBudget(messages, budget, estimator, &dropped);
    if (estimator.total(kept) > budget || dropped == 0) {
        out << "fitToBudget did not trim " << size << " messages to " << budget << " tokens\n";
        return;
    }

    qint64 sink = 0;
    double floor = 1e300;
    double fit = 1e300;
    for (int round = 0; round < Rounds; ++round) {
        floor = std::min(floor, microseconds(
                                    [&]() {
                                        qint64 sum = 0;
                                        for (const ChatMessage& m : messages)
                                            sum += estimator.count(m);
                                        return sum;
                                    },
                                    &sink));
        fit = std::min(fit, microseconds(
                                [&]() {
                                    int d = 0;
                                    return qint64(
                                        fitToBudget(messages, budget, estimator, &d).size() + d);
                                },
                                &sink));
    }
    out << QStringLiteral("| %1 | %2 | %3 | %4 | %5 us | %6 us | %7x | %8 ns |\n")
               .arg(name)
               .arg(size)
               .arg(total)
               .arg(dropped)
               .arg(floor, 0, 'f', 0)
               .arg(fit, 0, 'f', 0)
               .arg(fit / floor, 0, 'f', 2)
               .arg(fit * 1000.0 / size, 0, 'f', 0);
    // Keeps the compiler from dropping the timed work.
    if (sink == 42)
        out << "";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    out << "fitToBudget against one pass summing the estimates; budget half the conversation\n\n"
        << "| estimator | messages | tokens | dropped | sum of estimates | fitToBudget | ratio | "
           "per message |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    out.flush();
    const TokenEstimator estimator;
    const LengthEstimator length;
    for (int size : {10000, 20000}) {
        measure(out, size, estimator, QStringLiteral("TokenEstimator"));
        out.flush();
    }
    for (int size : {10000, 20000}) {
        measure(out, size, length, QStringLiteral("content length"));
        out.flush();
    }
    return 0;
}
