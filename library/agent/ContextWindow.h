#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/TokenEstimator.h>

#include <QVector>

namespace HalvernQtLib::QtAgent {

/// The messages of \a messages that fit in \a budgetTokens tokens as \a estimator counts them,
/// in their order, for a request to a model whose context window is limited.
///
/// - The leading system messages and everything from the newest user message on (the
///   question being asked, and the tool calls and answers of the turn under way) are always
///   kept, even when they alone exceed the budget.
/// - In between, whole exchanges are dropped, the oldest first, until the rest fits. An
///   exchange runs from a user message to the next one, so an assistant message with tool
///   calls is never separated from the tool messages that answer it. Messages between the
///   system messages and the first user message count as one exchange.
/// - A \a budgetTokens of 0 or less means no limit: \a messages come back as they are.
///
/// \a dropped, when given, is set to the number of messages left out. Each message is
/// estimated once, so the time grows linearly with the conversation.
QTAGENT_CORE_EXPORT QVector<ChatMessage> fitToBudget(const QVector<ChatMessage>& messages,
                                                     int budgetTokens,
                                                     const TokenEstimator& estimator,
                                                     int* dropped = nullptr);

} // namespace HalvernQtLib::QtAgent
