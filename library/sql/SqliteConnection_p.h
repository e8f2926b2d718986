#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

class QSqlError;
class QSqlQuery;

namespace HalvernQtLib::QtAgent {

// The SQLite connection of one saver or store. Each gets a connection of its own under a unique
// name, so several objects, also on the same file, never share or close each other's; the schema
// is created on first use; the error texts name the file in the owner's words.
class SqliteConnection
{
public:
    // namePrefix starts the connection's name; schema runs in order on first use. cannotOpen and
    // failed take the file as %1 and the database's reason as %2.
    SqliteConnection(const QString& databaseFile, const QString& namePrefix,
                     const QStringList& schema, const QString& cannotOpen, const QString& failed);
    // Closes and removes the connection; the database stays.
    ~SqliteConnection();

    QString databaseFile() const;
    QString connectionName() const;

    // Opens the database and creates the schema, again after a failure, so a file repaired or
    // made writable meanwhile is picked up. Empty on success.
    QString open(QSqlDatabase* database);

    // The failure text naming the file, for a reason or for a query's last error.
    QString failed(const QString& problem) const;
    QString queryFailed(const QSqlQuery& query) const;

    // Runs work in a transaction, committed when it returns empty and rolled back otherwise.
    QString inTransaction(QSqlDatabase& database, const std::function<QString()>& work) const;

    // The database's reason, never empty.
    static QString errorText(const QSqlError& error);
    // A null QString binds as SQL NULL; an empty text is still a text.
    static QString bindable(const QString& value);

private:
    Q_DISABLE_COPY(SqliteConnection)

    QString m_databaseFile;
    QString m_connectionName;
    QStringList m_schema;
    QString m_cannotOpen;
    QString m_failed;
    bool m_driverAvailable = false;
    bool m_schemaReady = false;
};

} // namespace HalvernQtLib::QtAgent
