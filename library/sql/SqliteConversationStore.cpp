#include "SqliteConversationStore.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace HalvernQtLib::QtAgent {

namespace {

const QString driverName = QStringLiteral("QSQLITE");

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

// A null QString binds as SQL NULL; an empty text is still a text.
QString text(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

QString stampText(const QDateTime& stamp)
{
    return stamp.toUTC().toString(Qt::ISODateWithMs);
}

QString jsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString errorText(const QSqlError& error)
{
    const QString text = error.text().trimmed();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// Empty when the text is a JSON object, otherwise what is wrong with it.
QString parseObject(const QString& text, QJsonObject* object)
{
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
    QString databaseFile;
    QString connectionName;
    bool driverAvailable = false;
    bool schemaReady = false;

    // Opens the database and creates the tables on first use, and again after a failure, so
    // a file repaired or made writable meanwhile is picked up. Empty on success.
    QString open(QSqlDatabase* database)
    {
        if (!driverAvailable)
            return QStringLiteral("The SQLite driver (QSQLITE) is not available.");
        *database = QSqlDatabase::database(connectionName, false);
        QString problem;
        if (!database->isOpen() && !database->open()) {
            problem = errorText(database->lastError());
        } else if (!schemaReady) {
            QSqlQuery query(*database);
            if (query.exec(createConversations) && query.exec(createMessages))
                schemaReady = true;
            else
                problem = errorText(query.lastError());
        }
        if (problem.isEmpty())
            return problem;
        database->close();
        return QStringLiteral("Cannot open conversation database '%1': %2")
            .arg(databaseFile, problem);
    }

    QString queryFailed(const QSqlQuery& query) const
    {
        return QStringLiteral("Conversation database '%1' failed: %2")
            .arg(databaseFile, errorText(query.lastError()));
    }

    QString unknown(const QString& id) const
    {
        return QStringLiteral("No conversation '%1' in database '%2'.").arg(id, databaseFile);
    }

    // Empty when conversation id exists, otherwise why not.
    QString checkExists(const QSqlDatabase& database, const QString& id) const
    {
        QSqlQuery query(database);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT 1 FROM qtagent_conversations WHERE id = ?"));
        query.addBindValue(text(id));
        if (!query.exec())
            return queryFailed(query);
        if (!query.next())
            return query.lastError().isValid() ? queryFailed(query) : unknown(id);
        return QString();
    }

    // Empty on success; the update time of a conversation whose messages changed.
    QString touch(const QSqlDatabase& database, const QString& id, const QDateTime& stamp) const
    {
        QSqlQuery query(database);
        query.prepare(
            QStringLiteral("UPDATE qtagent_conversations SET updated_at = ? WHERE id = ?"));
        query.addBindValue(stampText(stamp));
        query.addBindValue(text(id));
        return query.exec() ? QString() : queryFailed(query);
    }

    // One statement that changes a single conversation row; fails for an unknown id.
    QString updateRow(const QSqlDatabase& database, const QString& statement, const QString& value,
                      const QString& id) const
    {
        QSqlQuery query(database);
        query.prepare(statement);
        query.addBindValue(value);
        query.addBindValue(text(id));
        if (!query.exec())
            return queryFailed(query);
        return query.numRowsAffected() == 0 ? unknown(id) : QString();
    }

    // Runs work in a transaction, committed when it returns empty and rolled back otherwise.
    template <typename Work>
    QString inTransaction(QSqlDatabase& database, Work work) const
    {
        if (!database.transaction())
            return QStringLiteral("Conversation database '%1' failed: %2")
                .arg(databaseFile, errorText(database.lastError()));
        const QString problem = work();
        if (!problem.isEmpty()) {
            database.rollback();
            return problem;
        }
        if (!database.commit()) {
            const QString failure = QStringLiteral("Conversation database '%1' failed: %2")
                                        .arg(databaseFile, errorText(database.lastError()));
            database.rollback();
            return failure;
        }
        return QString();
    }
};

SqliteConversationStore::SqliteConversationStore(const QString& databaseFile)
    : d(std::make_unique<Private>())
{
    d->databaseFile = databaseFile;
    d->connectionName = QStringLiteral("qtagent-conversations-%1")
                            .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Adding a connection for a missing driver would print a warning; every call reports it.
    d->driverAvailable = QSqlDatabase::isDriverAvailable(driverName);
    if (d->driverAvailable) {
        QSqlDatabase database = QSqlDatabase::addDatabase(driverName, d->connectionName);
        database.setDatabaseName(databaseFile);
    }
}

SqliteConversationStore::~SqliteConversationStore()
{
    if (!d->driverAvailable)
        return;
    QSqlDatabase::database(d->connectionName, false).close();
    // Only once no handle of the connection is left, or Qt warns that it is still in use.
    QSqlDatabase::removeDatabase(d->connectionName);
}

QString SqliteConversationStore::databaseFile() const
{
    return d->databaseFile;
}

QString SqliteConversationStore::connectionName() const
{
    return d->connectionName;
}

QString SqliteConversationStore::create(const QString& title, QString* error)
{
    QSqlDatabase database;
    const QString problem = d->open(&database);
    if (!problem.isEmpty()) {
        fail(problem, error);
        return QString();
    }
    const QString id = newConversationId();
    const QString stamp = stampText(nextStamp());
    QSqlQuery query(database);
    query.prepare(QStringLiteral("INSERT INTO qtagent_conversations "
                                 "(id, title, created_at, updated_at, metadata) "
                                 "VALUES (?, ?, ?, ?, ?)"));
    query.addBindValue(id);
    query.addBindValue(text(title));
    query.addBindValue(stamp);
    query.addBindValue(stamp);
    query.addBindValue(jsonText(QJsonObject()));
    if (!query.exec()) {
        fail(d->queryFailed(query), error);
        return QString();
    }
    succeed(error);
    return id;
}

QVector<ConversationInfo> SqliteConversationStore::list() const
{
    QSqlDatabase database;
    const QString problem = d->open(&database);
    if (!problem.isEmpty()) {
        fail(problem);
        return {};
    }
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, title, created_at, updated_at, metadata "
                                   "FROM qtagent_conversations"))) {
        fail(d->queryFailed(query));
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
        QString damage = parseObject(query.value(4).toString(), &info.metadata);
        if (!damage.isEmpty())
            damage = QStringLiteral("its metadata is %1").arg(damage);
        else if (!info.created.isValid() || !info.updated.isValid())
            damage = QStringLiteral("its times are not dates and times");
        if (damage.isEmpty())
            conversations.append(std::move(info));
        else
            problems.append(QStringLiteral("Conversation '%1' in database '%2' is damaged: %3.")
                                .arg(info.id, d->databaseFile, damage));
    }
    // A damaged page can also surface while stepping through the rows.
    if (query.lastError().isValid()) {
        fail(d->queryFailed(query));
        return {};
    }
    sortMostRecentFirst(conversations);
    if (problems.isEmpty())
        succeed();
    else
        fail(problems.join(QLatin1Char(' ')));
    return conversations;
}

QVector<ChatMessage> SqliteConversationStore::messages(const QString& id) const
{
    QSqlDatabase database;
    QString problem = d->open(&database);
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
        fail(d->queryFailed(query));
        return {};
    }
    QVector<ChatMessage> messages;
    while (query.next()) {
        QJsonObject json;
        QString damage = parseObject(query.value(1).toString(), &json);
        ChatMessage message;
        if (damage.isEmpty())
            message = messageFromJson(json, &damage);
        if (!damage.isEmpty()) {
            fail(QStringLiteral("Message %1 of conversation '%2' in database '%3' is damaged: %4")
                     .arg(query.value(0).toString(), id, d->databaseFile, damage));
            return {};
        }
        messages.append(std::move(message));
    }
    if (query.lastError().isValid()) {
        fail(d->queryFailed(query));
        return {};
    }
    succeed();
    return messages;
}

bool SqliteConversationStore::append(const QString& id, const QVector<ChatMessage>& messages,
                                     QString* error)
{
    QString problem = checkStorable(messages);
    QSqlDatabase database;
    if (problem.isEmpty())
        problem = d->open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    problem = d->inTransaction(database, [&]() -> QString {
        QString failure = d->checkExists(database, id);
        if (!failure.isEmpty() || messages.isEmpty())
            return failure;
        QSqlQuery next(database);
        next.setForwardOnly(true);
        next.prepare(
            QStringLiteral("SELECT COALESCE(MAX(position) + 1, 0) "
                           "FROM qtagent_conversation_messages WHERE conversation_id = ?"));
        next.addBindValue(text(id));
        if (!next.exec() || !next.next())
            return d->queryFailed(next);
        qint64 position = next.value(0).toLongLong();
        next.finish();

        QSqlQuery insert(database);
        insert.prepare(QStringLiteral("INSERT INTO qtagent_conversation_messages "
                                      "(conversation_id, position, message) VALUES (?, ?, ?)"));
        for (const ChatMessage& message : messages) {
            insert.bindValue(0, text(id));
            insert.bindValue(1, position++);
            insert.bindValue(2, jsonText(messageToJson(message)));
            if (!insert.exec())
                return d->queryFailed(insert);
        }
        return d->touch(database, id, nextStamp());
    });
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::truncate(const QString& id, int keep, QString* error)
{
    if (keep < 0)
        return fail(QStringLiteral("Cannot keep %1 messages.").arg(keep), error);
    QSqlDatabase database;
    QString problem = d->open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    problem = d->inTransaction(database, [&]() -> QString {
        const QString failure = d->checkExists(database, id);
        if (!failure.isEmpty())
            return failure;
        // Positions need not start at 0 or be gapless (rows written by hand), so the cut is
        // the position of the first message past keep.
        QSqlQuery cut(database);
        cut.setForwardOnly(true);
        cut.prepare(QStringLiteral("SELECT position FROM qtagent_conversation_messages "
                                   "WHERE conversation_id = ? ORDER BY position LIMIT 1 OFFSET ?"));
        cut.addBindValue(text(id));
        cut.addBindValue(keep);
        if (!cut.exec())
            return d->queryFailed(cut);
        if (!cut.next())
            return cut.lastError().isValid() ? d->queryFailed(cut) : QString();
        const qint64 first = cut.value(0).toLongLong();
        cut.finish();

        QSqlQuery drop(database);
        drop.prepare(QStringLiteral("DELETE FROM qtagent_conversation_messages "
                                    "WHERE conversation_id = ? AND position >= ?"));
        drop.addBindValue(text(id));
        drop.addBindValue(first);
        if (!drop.exec())
            return d->queryFailed(drop);
        return d->touch(database, id, nextStamp());
    });
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::rename(const QString& id, const QString& title, QString* error)
{
    QSqlDatabase database;
    QString problem = d->open(&database);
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
    QString problem = d->open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    problem = d->inTransaction(database, [&]() -> QString {
        QSqlQuery query(database);
        query.prepare(QStringLiteral("DELETE FROM qtagent_conversations WHERE id = ?"));
        query.addBindValue(text(id));
        if (!query.exec())
            return d->queryFailed(query);
        if (query.numRowsAffected() == 0)
            return d->unknown(id);
        query.prepare(QStringLiteral("DELETE FROM qtagent_conversation_messages "
                                     "WHERE conversation_id = ?"));
        query.addBindValue(text(id));
        return query.exec() ? QString() : d->queryFailed(query);
    });
    if (!problem.isEmpty())
        return fail(problem, error);
    return succeed(error);
}

bool SqliteConversationStore::setMetadata(const QString& id, const QJsonObject& metadata,
                                          QString* error)
{
    QSqlDatabase database;
    QString problem = d->open(&database);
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
