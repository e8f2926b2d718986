#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// What a ConversationStore knows about one stored conversation, without its messages.
struct QTAGENT_CORE_EXPORT ConversationInfo
{
    /// The store's id of the conversation; data only, never a path or part of a query.
    QString id;
    /// The text shown for the conversation; any text, empty included.
    QString title;
    /// When the conversation was created, in UTC.
    QDateTime created;
    /// When its messages last changed (created, appended to or truncated), in UTC. A rename
    /// does not count, so renaming does not move a conversation in a list.
    QDateTime updated;
    /// Whatever the owner keeps with the conversation; empty unless the store was given some.
    QJsonObject metadata;
};

/// Sorts \a conversations most recently updated first; equal times go by the later creation
/// time first, then by id, so the order never depends on where the list came from.
QTAGENT_CORE_EXPORT void sortMostRecentFirst(QVector<ConversationInfo>& conversations);

} // namespace HalvernQtLib::QtAgent

Q_DECLARE_METATYPE(HalvernQtLib::QtAgent::ConversationInfo)
