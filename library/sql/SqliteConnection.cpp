/*
 * Manages one named SQLite connection from registration to removal. The constructor only registers
 * it; open() opens the file and runs the schema when first needed, and hands out the handle that
 * queries and inTransaction() work on. Results are texts, empty for success, so a caller can pass
 * a failure straight on.
 */
#include "SqliteConnection_p.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace HalvernQtLib::QtAgent {

namespace {

const QString driverName = QStringLiteral("QSQLITE");

} // namespace

// The random UUID after the prefix keeps names apart even for two objects on the same file, as in
// "qtagent-checkpoints-" followed by the UUID.
SqliteConnection::SqliteConnection(const QString& databaseFile, const QString& namePrefix,
                                   const QStringList& schema, const QString& cannotOpen,
                                   const QString& failed)
    : m_databaseFile(databaseFile)
    , m_connectionName(QStringLiteral("%1-%2").arg(
          namePrefix, QUuid::createUuid().toString(QUuid::WithoutBraces)))
    , m_schema(schema)
    , m_cannotOpen(cannotOpen)
    , m_failed(failed)
    // Adding a connection for a missing driver would print a warning; every call reports it.
    , m_driverAvailable(QSqlDatabase::isDriverAvailable(driverName))
{
    if (m_driverAvailable) {
        QSqlDatabase database = QSqlDatabase::addDatabase(driverName, m_connectionName);
        database.setDatabaseName(databaseFile);
    }
}

SqliteConnection::~SqliteConnection()
{
    if (!m_driverAvailable)
        return;
    // This handle is a temporary that is gone by the end of the statement, which removeDatabase()
    // below relies on; false keeps the lookup from opening the file just to close it.
    QSqlDatabase::database(m_connectionName, false).close();
    // Only once no handle of the connection is left, or Qt warns that it is still in use.
    QSqlDatabase::removeDatabase(m_connectionName);
}

QString SqliteConnection::databaseFile() const
{
    return m_databaseFile;
}

QString SqliteConnection::connectionName() const
{
    return m_connectionName;
}

QString SqliteConnection::open(QSqlDatabase* database)
{
    if (!m_driverAvailable)
        return QStringLiteral("The SQLite driver (QSQLITE) is not available.");
    *database = QSqlDatabase::database(m_connectionName, false);
    QString problem;
    // An open connection with its schema in place passes both branches, so repeated calls cost
    // little more than the lookup.
    if (!database->isOpen() && !database->open()) {
        problem = errorText(database->lastError());
    } else if (!m_schemaReady) {
        QSqlQuery query(*database);
        bool created = true;
        // Stops at the first failing statement, whose error the query still holds. The next open()
        // starts again from the first, so statements must bear repeating, as those with IF NOT
        // EXISTS do.
        for (const QString& statement : m_schema) {
            created = query.exec(statement);
            if (!created)
                break;
        }
        if (created)
            m_schemaReady = true;
        else
            problem = errorText(query.lastError());
    }
    if (problem.isEmpty())
        return problem;
    // Closing makes the next call open the file afresh; the query above has already gone out of
    // scope.
    database->close();
    return m_cannotOpen.arg(m_databaseFile, problem);
}

QString SqliteConnection::failed(const QString& problem) const
{
    return m_failed.arg(m_databaseFile, problem);
}

QString SqliteConnection::queryFailed(const QSqlQuery& query) const
{
    return failed(errorText(query.lastError()));
}

QString SqliteConnection::inTransaction(QSqlDatabase& database,
                                        const std::function<QString()>& work) const
{
    if (!database.transaction())
        return failed(errorText(database.lastError()));
    // The text from work() is returned unchanged, so work should word it with failed() or
    // queryFailed(). It must not start a transaction of its own, as SQLite does not nest them.
    const QString problem = work();
    if (!problem.isEmpty()) {
        database.rollback();
        return problem;
    }
    if (!database.commit()) {
        // The reason is read before the rollback, which could replace the last error.
        const QString failure = failed(errorText(database.lastError()));
        // A commit refused because the database is busy leaves the transaction open; the rollback
        // ends it, so the connection can begin another.
        database.rollback();
        return failure;
    }
    return QString();
}

QString SqliteConnection::errorText(const QSqlError& error)
{
    const QString text = error.text().trimmed();
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

QString SqliteConnection::bindable(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

} // namespace HalvernQtLib::QtAgent
