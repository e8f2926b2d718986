/*
 * Supplies what store implementations share: recording outcomes, making ids and time stamps,
 * checking messages and ordering lists. Implementations end a call through succeed() or fail(), so
 * the return value, the error text and lastError() agree.
 */
#include "ConversationStore.h"

#include <QUuid>

#include <algorithm>

namespace {

// Registered at load time so queued connections and QSignalSpy work without any set-up call.
void registerConversationInfoMetaType()
{
    using HalvernQtLib::QtAgent::ConversationInfo;
    // Queued connections look a type up by the name written in the signal, so both the qualified
    // and the short spelling are registered.
    qRegisterMetaType<ConversationInfo>("HalvernQtLib::QtAgent::ConversationInfo");
    qRegisterMetaType<ConversationInfo>("ConversationInfo");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerConversationInfoMetaType)

namespace HalvernQtLib::QtAgent {

void sortMostRecentFirst(QVector<ConversationInfo>& conversations)
{
    std::sort(conversations.begin(), conversations.end(),
              [](const ConversationInfo& a, const ConversationInfo& b) {
                  if (a.updated != b.updated)
                      return a.updated > b.updated;
                  if (a.created != b.created)
                      return a.created > b.created;
                  // std::sort is not stable; without this last key, entries with equal times could
                  // come out in any order.
                  return a.id < b.id;
              });
}

ConversationStore::ConversationStore() = default;

ConversationStore::~ConversationStore() = default;

QString ConversationStore::lastError() const
{
    return m_lastError;
}

bool ConversationStore::succeed(QString* error) const
{
    // Clears the text of an earlier failure, which would otherwise outlive this success. The
    // member is mutable so that const reading calls can record too.
    m_lastError.clear();
    if (error)
        error->clear();
    return true;
}

bool ConversationStore::fail(const QString& text, QString* error) const
{
    m_lastError = text;
    if (error)
        *error = text;
    return false;
}

QString ConversationStore::newConversationId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QDateTime ConversationStore::nextStamp()
{
    QDateTime now = QDateTime::currentDateTimeUtc();
    // Also covers a clock that was set back: after a stamp ending in .005, a reading of .005 or
    // .001 gives .006.
    if (m_lastStamp.isValid() && now <= m_lastStamp)
        now = m_lastStamp.addMSecs(1);
    m_lastStamp = now;
    return now;
}

QString ConversationStore::checkStorable(const QVector<ChatMessage>& messages)
{
    for (int i = 0; i < messages.size(); ++i) {
        // The first message without a role decides the text, counted from 0; an empty list passes.
        if (messages.at(i).role.isEmpty())
            return QStringLiteral("Message %1 has no role.").arg(i);
    }
    return QString();
}

} // namespace HalvernQtLib::QtAgent
