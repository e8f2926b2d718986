/*
 * Stores conversations in an SQLite database, one row per conversation and one row per message,
 * with metadata and messages held as JSON text. Each operation on the data opens the connection
 * held by Private, runs its statements and turns a problem text, where empty means success, into a
 * fail() or succeed() result. Changes that span both tables run inside inTransaction(), whose
 * lambda reports failure by returning a non-empty text. Messages are ordered by position, which
 * append() continues and truncate() cuts. Both move the update time when they change rows, while
 * renaming and metadata edits leave it alone.
 */
#include "SqliteConversationStore.h"

#include "SqliteConnection_p.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace HalvernQtLib::QtAgent {

namespace {

// Neither table declares a foreign key, so SQLite does not tie messages to their conversation:
// append() has to check that the conversation exists, and remove() has to delete the messages
// itself.
const QString createConversations =
    QStringLiteral("CREATE TABLE IF NOT EXISTS qtagent_conversations ("
                   "id TEXT PRIMARY KEY NOT NULL, "
                   "title TEXT NOT NULL, "
                   "created_at TEXT NOT NULL, "
                   "updated_at TEXT NOT NULL, "
                   "metadata TEXT NOT NULL)");
// position keeps the message order; a truncated conversation continues after its last kept one.
const QString createMessages =
    QStringLiteral("CREATE TABLE IF NOT EXISTS qtagent_conversation_messages ("
                   "conversation_id TEXT NOT NULL, "
                   "position INTEGER NOT NULL, "
                   "message TEXT NOT NULL, "
                   "PRIMARY KEY (conversation_id, position))");

// Ids and titles passed in by callers take this same conversion wherever they are bound, so a
// lookup compares an id in the form append() stored it in.
QString text(const QString& value)
{
    return SqliteConnection::bindable(value);
}

// Converting to UTC first makes stored times independent of the local zone: 14:30:00.250 at UTC+2
// is written with the time 12:30:00.250Z. list() parses with the same format, so the two must
// change together.
QString stampText(const QDateTime& stamp)
{
    return stamp.toUTC().toString(Qt::ISODateWithMs);
}

// An empty object becomes the text {}, which satisfies the NOT NULL columns and is read back by
// parseObject() as a valid object.
QString jsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Empty when the text is a JSON object, otherwise what is wrong with it.
QString parseObject(const QString& text, QJsonObject* object)
{
    // The object is written only on success, so after a failure the caller's value is unchanged.
    // Text such as [1] parses without error but is still refused, because its top level is an
    // array.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return parseError.errorString();
    if (!document.isObject())
        return QStringLiteral("not an object");
    *object = document.object();
    return QString();
}

} // namespace

class SqliteConversationStore::Private
{
public:
    // The two statements create the tables and use IF NOT EXISTS, so running them on a file that
    // already has the tables keeps its rows. In the error texts %1 stands for the file and %2 for
    // the cause.
    explicit Private(const QString& databaseFile)
        : connection(databaseFile, QStringLiteral("qtagent-conversations"),
                     {createConversations, createMessages},
                     QStringLiteral("Cannot open conversation database '%1': %2"),
                     QStringLiteral("Conversation database '%1' failed: %2"))
    {}

    QString unknown(const QString& id) const
    {
        // Both values go through one arg() call, which replaces the markers in a single pass, so
        // an id that itself contains %2 is shown as it is.
        return QStringLiteral("No conversation '%1' in database '%2'.")
            .arg(id, connection.databaseFile());
    }

    // Empty when conversation id exists, otherwise why not.
    QString checkExists(const QSqlDatabase& database, const QString& id) const
    {
        QSqlQuery query(database);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT 1 FROM qtagent_conversations WHERE id = ?"));
        query.addBindValue(text(id));
        if (!query.exec())
            return connection.queryFailed(query);
        // next() returns false both when no row matches and when stepping fails. Only a valid
        // lastError() tells a database failure from an unknown id.
        if (!query.next())
            return query.lastError().isValid() ? connection.queryFailed(query) : unknown(id);
        return QString();
    }

    // Empty on success; the update time of a conversation whose messages changed.
    QString touch(const QSqlDatabase& database, const QString& id, const QDateTime& stamp) const
    {
        // Does not look at the number of rows changed: callers have already run checkExists() in
        // the same transaction.
        QSqlQuery query(database);
        query.prepare(
            QStringLiteral("UPDATE qtagent_conversations SET updated_at = ? WHERE id = ?"));
        query.addBindValue(stampText(stamp));
        query.addBindValue(text(id));
        return query.exec() ? QString() : connection.queryFailed(query);
    }

    // One statement that changes a single conversation row; fails for an unknown id.
    QString updateRow(const QSqlDatabase& database, const QString& statement, const QString& value,
                      const QString& id) const
    {
        // The statement must have two placeholders, the new value first and the id second. The
        // value is bound as given, so callers convert it beforehand with text() or jsonText().
        QSqlQuery query(database);
        query.prepare(statement);
        query.addBindValue(value);
        query.addBindValue(text(id));
        if (!query.exec())
            return connection.queryFailed(query);
        // SQLite counts the rows an UPDATE matches, even when the new value equals the old one.
        // Renaming to the same title therefore succeeds, and zero rows means that the id does not
        // exist.
        return query.numRowsAffected() == 0 ? unknown(id) : QString();
    }

    SqliteConnection connection;
};

SqliteConversationStore::SqliteConversationStore(const QString& databaseFile)
    : d(std::make_unique<Private>(databaseFile))
{}

// Defined here because unique_ptr needs the complete Private to delete it, and the header only
// declares that class.
SqliteConversationStore::~SqliteConversationStore() = default;

QString SqliteConversationStore::databaseFile() const
{
    return d->connection.databaseFile();
}

QString SqliteConversationStore::connectionName() const
{
    return d->connection.connectionName();
}

QString SqliteConversationStore::create(const QString& title, QString* error)
{
    QSqlDatabase database;
    const QString problem = d->connection.open(&database);
    if (!problem.isEmpty()) {
        fail(problem, error);
        return QString();
    }
    const QString id = newConversationId();
    // One stamp serves both time columns, so a new conversation starts with equal creation and
    // update times.
    const QString stamp = stampText(nextStamp());
    QSqlQuery query(database);
    query.prepare(QStringLiteral("INSERT INTO qtagent_conversations "
                                 "(id, title, created_at, updated_at, metadata) "
                                 "VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(id);
    query.addBindValue(text(title));
    query.addBindValue(stamp);
    query.addBindValue(stamp);
    // Metadata starts as an empty JSON object, not as empty text, which list() would report as
    // damage.
    query.addBindValue(jsonText(QJsonObject()));
    if (!query.exec()) {
        fail(d->connection.queryFailed(query), error);
        return QString();
    }
    succeed(error);
    return id;
}

QVector<ConversationInfo> SqliteConversationStore::list() const
{
    // Returns what can be read even when some rows are damaged. With three rows of which one has
    // broken metadata, the result holds the other two and fail() still records the problem, so a
    // non-empty list does not prove success. A failure of the query itself gives an empty list.
    QSqlDatabase database;
    const QString problem = d->connection.open(&database);
    if (!problem.isEmpty()) {
        fail(problem);
        return {};
    }
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, title, created_at, updated_at, metadata "
                                   "FROM qtagent_conversations"))) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    QVector<ConversationInfo> conversations;
    QStringList problems;
    while (query.next()) {
        ConversationInfo info;
        info.id = query.value(0).toString();
        info.title = query.value(1).toString();
        info.created = QDateTime::fromString(query.value(2).toString(), Qt::ISODateWithMs).toUTC();
        info.updated = QDateTime::fromString(query.value(3).toString(), Qt::ISODateWithMs).toUTC();
        // Metadata is checked before the times, so a row with both kinds of damage is reported for
        // its metadata only.
        QString damage = parseObject(query.value(4).toString(), &info.metadata);
        if (!damage.isEmpty())
            damage = QStringLiteral("its metadata is %1").arg(damage);
        else if (!info.created.isValid() || !info.updated.isValid())
            damage = QStringLiteral("its times are not dates and times");
        if (damage.isEmpty())
            conversations.append(std::move(info));
        else
            problems.append(QStringLiteral("Conversation '%1' in database '%2' is damaged: %3.")
                                .arg(info.id, d->connection.databaseFile(), damage));
    }
    // A damaged page can also surface while stepping through the rows.
    if (query.lastError().isValid()) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    // The SELECT has no ORDER BY; the order of the result comes from this sort alone.
    sortMostRecentFirst(conversations);
    if (problems.isEmpty())
        succeed();
    else
        fail(problems.join(QLatin1Char(' ')));
    return conversations;
}

QVector<ChatMessage> SqliteConversationStore::messages(const QString& id) const
{
    // Reads all or nothing: a damaged message or a failed step drops the messages already
    // collected. The existence check comes first because an unknown id and a conversation without
    // messages would both give zero rows, and only the former is an error.
    QSqlDatabase database;
    QString problem = d->connection.open(&database);
    if (problem.isEmpty())
        problem = d->checkExists(database, id);
    if (!problem.isEmpty()) {
        fail(problem);
        return {};
    }
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT position, message FROM qtagent_conversation_messages "
                                 "WHERE conversation_id = ? ORDER BY position"));
    query.addBindValue(text(id));
    if (!query.exec()) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    QVector<ChatMessage> messages;
    while (query.next()) {
        QJsonObject json;
        // The damage text is filled in two stages, first by the JSON parse and then by
        // messageFromJson(), which runs only on a proper object.
        QString damage = parseObject(query.value(1).toString(), &json);
        ChatMessage message;
        if (damage.isEmpty())
            message = messageFromJson(json, &damage);
        if (!damage.isEmpty()) {
            // Names the stored position, not the index in the result; the two differ when
            // positions have gaps.
            fail(QStringLiteral("Message %1 of conversation '%2' in database '%3' is damaged: %4")
                     .arg(query.value(0).toString(), id, d->connection.databaseFile(), damage));
            return {};
        }
        messages.append(std::move(message));
    }
    if (query.lastError().isValid()) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    succeed();
    return messages;
}

bool SqliteConversationStore::append(const QString& id, const QVector<ChatMessage>& messages,
                                     QString* error)
{
    // Checked before the database is opened, so a list that cannot be stored leaves the file
    // untouched.
    QString problem = checkStorable(messages);
    QSqlDatabase database;
    if (problem.isEmpty())
        problem = d->connection.open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    problem = d->connection.inTransaction(database, [&]() -> QString {
        // An empty list still needs an existing conversation, but then succeeds without writing
        // and without moving the update time.
        QString failure = d->checkExists(database, id);
        if (!failure.isEmpty() || messages.isEmpty())
            return failure;
        QSqlQuery next(database);
        next.setForwardOnly(true);
        // Without messages MAX is NULL, and so is NULL + 1, which COALESCE turns into 0. With
        // positions 0, 1 and 4 the result is 5, so gaps are not refilled. Reading it inside the
        // transaction keeps the number and the inserts together.
        next.prepare(
            QStringLiteral("SELECT COALESCE(MAX(position) + 1, 0) "
                           "FROM qtagent_conversation_messages WHERE conversation_id = ?"));
        next.addBindValue(text(id));
        if (!next.exec() || !next.next())
            return d->connection.queryFailed(next);
        qint64 position = next.value(0).toLongLong();
        // Ends the SELECT before rows are inserted into the table it reads. The position has to be
        // taken out first, since finish() gives up the result.
        next.finish();

        QSqlQuery insert(database);
        insert.prepare(QStringLiteral("INSERT INTO qtagent_conversation_messages "
                                      "(conversation_id, position, message) VALUES (?, ?, ?)"));
        // The statement is prepared once and its three values are bound again by index for each
        // message. Two messages starting at position 5 are stored at 5 and 6.
        for (const ChatMessage& message : messages) {
            insert.bindValue(0, text(id));
            insert.bindValue(1, position++);
            insert.bindValue(2, jsonText(messageToJson(message)));
            if (!insert.exec())
                return d->connection.queryFailed(insert);
        }
        return d->touch(database, id, nextStamp());
    });
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::truncate(const QString& id, int keep, QString* error)
{
    // SQLite treats a negative OFFSET as 0, so without this check a negative count would delete
    // every message.
    if (keep < 0)
        return fail(QStringLiteral("Cannot keep %1 messages.").arg(keep), error);
    QSqlDatabase database;
    QString problem = d->connection.open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    problem = d->connection.inTransaction(database, [&]() -> QString {
        const QString failure = d->checkExists(database, id);
        if (!failure.isEmpty())
            return failure;
        // Positions need not start at 0 or be gapless (rows written by hand), so the cut is
        // the position of the first message past keep.
        QSqlQuery cut(database);
        cut.setForwardOnly(true);
        // OFFSET skips the messages to keep. With positions 0, 1, 4 and 7 and keep 2, the row
        // found is 4, so the DELETE removes 4 and 7. A keep of 0 finds the first message and
        // removes them all.
        cut.prepare(QStringLiteral("SELECT position FROM qtagent_conversation_messages "
                                   "WHERE conversation_id = ? ORDER BY position LIMIT 1 OFFSET ?"));
        cut.addBindValue(text(id));
        cut.addBindValue(keep);
        if (!cut.exec())
            return d->connection.queryFailed(cut);
        // No row means that the conversation has no more than keep messages. That is a success
        // which deletes nothing and leaves the update time as it was.
        if (!cut.next())
            return cut.lastError().isValid() ? d->connection.queryFailed(cut) : QString();
        const qint64 first = cut.value(0).toLongLong();
        cut.finish();

        QSqlQuery drop(database);
        drop.prepare(QStringLiteral("DELETE FROM qtagent_conversation_messages "
                                    "WHERE conversation_id = ? AND position >= ?"));
        drop.addBindValue(text(id));
        drop.addBindValue(first);
        if (!drop.exec())
            return d->connection.queryFailed(drop);
        return d->touch(database, id, nextStamp());
    });
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::rename(const QString& id, const QString& title, QString* error)
{
    // A single UPDATE needs no explicit transaction, and updateRow() reports an unknown id from
    // the row count, so there is no separate existence check.
    QSqlDatabase database;
    QString problem = d->connection.open(&database);
    if (problem.isEmpty())
        problem = d->updateRow(database,
                               QStringLiteral("UPDATE qtagent_conversations SET title = ? "
                                              "WHERE id = ?"),
                               text(title), id);
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::remove(const QString& id, QString* error)
{
    QSqlDatabase database;
    QString problem = d->connection.open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    problem = d->connection.inTransaction(database, [&]() -> QString {
        QSqlQuery query(database);
        // The conversation row goes first because its row count shows whether the id exists; an
        // unknown id ends the transaction before any message is deleted.
        query.prepare(QStringLiteral("DELETE FROM qtagent_conversations WHERE id = ?"));
        query.addBindValue(text(id));
        if (!query.exec())
            return d->connection.queryFailed(query);
        if (query.numRowsAffected() == 0)
            return d->unknown(id);
        query.prepare(QStringLiteral("DELETE FROM qtagent_conversation_messages "
                                     "WHERE conversation_id = ?"));
        query.addBindValue(text(id));
        return query.exec() ? QString() : d->connection.queryFailed(query);
    });
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::setMetadata(const QString& id, const QJsonObject& metadata,
                                          QString* error)
{
    // The given object replaces the stored text as a whole; keys missing from it are not merged in
    // from the old metadata.
    QSqlDatabase database;
    QString problem = d->connection.open(&database);
    if (problem.isEmpty())
        problem = d->updateRow(database,
                               QStringLiteral("UPDATE qtagent_conversations SET metadata = ? "
                                              "WHERE id = ?"),
                               jsonText(metadata), id);
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

} // namespace HalvernQtLib::QtAgent
