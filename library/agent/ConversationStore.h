#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/ConversationInfo.h>

#include <QDateTime>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// Where conversations are kept between runs of a program: each one a titled list of
/// messages under an id the store makes.
///
/// Ids and titles are data: whatever characters they hold, they never become part of a path
/// or a query. A call with an id the store never made fails with an error. Failures are
/// values: the calls that change something return false and say why in \a error, the ones
/// that read return an empty result, and every call leaves its outcome in lastError(). A
/// damaged conversation fails on its own; the others stay readable and writable. A store is
/// used from one thread at a time.
///
/// \code
/// JsonFileConversationStore store(QStandardPaths::writableLocation(
///     QStandardPaths::AppDataLocation) + QStringLiteral("/conversations"));
/// QString error;
/// const QString id = store.create(QStringLiteral("设备巡检"), &error);
/// if (id.isEmpty() || !store.append(id, messages, &error))
///     showError(error);
/// for (const ConversationInfo& info : store.list()) // most recently updated first
///     addToMenu(info.id, info.title);
/// \endcode
class QTAGENT_CORE_EXPORT ConversationStore
{
public:
    /// Creates the shared part of a store.
    ConversationStore();
    /// Destroys the store; what it wrote stays where it is.
    virtual ~ConversationStore();

    /// Creates an empty conversation titled \a title and returns its new id, or an empty text
    /// on failure.
    virtual QString create(const QString& title, QString* error = nullptr) = 0;
    /// Every readable conversation, most recently updated first. A damaged conversation is
    /// left out and named in lastError() (the readable ones are listed all the same); empty
    /// when the store itself cannot be read.
    virtual QVector<ConversationInfo> list() const = 0;
    /// The messages of conversation \a id, oldest first; empty for a conversation without
    /// messages, and on failure (see lastError()).
    virtual QVector<ChatMessage> messages(const QString& id) const = 0;
    /// Adds \a messages at the end of conversation \a id, all or none. Refuses a message
    /// without a role, which could not be read back.
    virtual bool append(const QString& id, const QVector<ChatMessage>& messages,
                        QString* error = nullptr) = 0;
    /// Keeps the first \a keep messages of conversation \a id and removes the rest; a \a keep
    /// of at least the number of messages changes nothing. A negative \a keep fails.
    virtual bool truncate(const QString& id, int keep, QString* error = nullptr) = 0;
    /// Gives conversation \a id the title \a title; its update time stays.
    virtual bool rename(const QString& id, const QString& title, QString* error = nullptr) = 0;
    /// Removes conversation \a id with its messages, a damaged one included.
    virtual bool remove(const QString& id, QString* error = nullptr) = 0;

    /// Why the latest call failed, empty when it succeeded; the reading calls have no other
    /// way to tell a damaged or unknown conversation from an empty one.
    virtual QString lastError() const;

protected:
    /// For implementations: records success in lastError() and \a error; returns true.
    bool succeed(QString* error = nullptr) const;
    /// For implementations: records \a text in lastError() and \a error; returns false.
    bool fail(const QString& text, QString* error = nullptr) const;
    /// For implementations: a new conversation id (a UUID without braces).
    static QString newConversationId();
    /// For implementations: the current UTC time, at least a millisecond later than the
    /// previous stamp of this store, so changes made within one millisecond still order.
    QDateTime nextStamp();
    /// For implementations: empty when every message of \a messages can be stored,
    /// otherwise why not.
    static QString checkStorable(const QVector<ChatMessage>& messages);

private:
    Q_DISABLE_COPY(ConversationStore)

    mutable QString m_lastError;
    QDateTime m_lastStamp;
};

} // namespace HalvernQtLib::QtAgent
