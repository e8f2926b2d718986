/*
 * Trims a conversation by fixing the two ends that must stay, counting each message once, then
 * moving a cut forward from the older end until the running total fits.
 */
#include "ContextWindow.h"

#include <vector>

namespace HalvernQtLib::QtAgent {

namespace {

bool isRole(const ChatMessage& message, QLatin1String role)
{
    return message.role == role;
}

} // namespace

QVector<ChatMessage> fitToBudget(const QVector<ChatMessage>& messages, int budgetTokens,
                                 const TokenEstimator& estimator, int* dropped)
{
    if (dropped)
        *dropped = 0;
    const int size = int(messages.size());
    if (budgetTokens <= 0 || size == 0)
        return messages;

    const QLatin1String system("system");
    const QLatin1String user("user");
    int lead = 0;
    while (lead < size && isRole(messages.at(lead), system))
        ++lead;
    // Without a user message this stays at size, so everything after the leading system messages
    // may be dropped.
    int newest = size;
    for (int i = size - 1; i >= lead; --i) {
        if (isRole(messages.at(i), user)) {
            newest = i;
            break;
        }
    }

    std::vector<int> counts(static_cast<size_t>(size));
    qint64 total = 0;
    for (int i = 0; i < size; ++i) {
        counts[size_t(i)] = estimator.count(messages.at(i));
        total += counts[size_t(i)];
    }
    if (total <= budgetTokens)
        return messages;

    // Whole exchanges go from the oldest on; an exchange ends where the next user message
    // starts, so tool calls and their answers leave together.
    int cut = lead;
    while (total > budgetTokens && cut < newest) {
        // Starting one past cut steps over the user message that opens the exchange. With counts
        // 20 (system), 10 (user), 40 (assistant), 30 (newest user) and a budget of 60, the total
        // falls from 100 to 50, cut moves from 1 to 3 and dropped becomes 2.
        int end = cut + 1;
        while (end < newest && !isRole(messages.at(end), user))
            ++end;
        for (int i = cut; i < end; ++i)
            total -= counts[size_t(i)];
        cut = end;
    }

    QVector<ChatMessage> kept;
    kept.reserve(lead + size - cut);
    for (int i = 0; i < lead; ++i)
        kept.append(messages.at(i));
    for (int i = cut; i < size; ++i)
        kept.append(messages.at(i));
    if (dropped)
        *dropped = cut - lead;
    return kept;
}

} // namespace HalvernQtLib::QtAgent
