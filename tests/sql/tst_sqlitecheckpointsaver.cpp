/*
 * Runs SqliteCheckpointSaver against real files in temporary folders: a file that is no database,
 * a path that cannot be opened, a row damaged from outside, and two savers on one file. Each
 * file-based test makes its own folder, so the state they share is the process-wide registry of
 * QSqlDatabase connections, which they must leave as they found it. Failures are checked through
 * the returned value together with the error text, because an empty list alone does not tell a
 * failure from a thread without checkpoints.
 */
#include <QtAgent/SqliteCheckpointSaver.h>

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// The state repeats the id, so two checkpoints with different ids also differ in their stored
// JSON.
Checkpoint checkpoint(const QString& threadId, const QString& id)
{
    Checkpoint result;
    result.threadId = threadId;
    result.id = id;
    result.createdAt = QDateTime::currentDateTimeUtc();
    result.state = QJsonObject{{QLatin1String("id"), id}};
    return result;
}

// An unreadable file gives an empty array, so comparing with non-empty expected bytes also fails
// when the file is gone or cannot be opened.
QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SqliteCheckpointSaverTest : public QObject
{
    Q_OBJECT

private slots:
    void sqliteDriverIsInstalled();
    void notADatabaseFailsClearlyAndStaysUntouched();
    void unopenableFileFailsClearly();
    void damagedRowFailsHistoryOfItsThreadOnly_data();
    void damagedRowFailsHistoryOfItsThreadOnly();
    void eachSaverHasItsOwnConnection();
};

void SqliteCheckpointSaverTest::sqliteDriverIsInstalled()
{
    QVERIFY(QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")));
}

void SqliteCheckpointSaverTest::notADatabaseFailsClearlyAndStaysUntouched()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("damaged.db"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // These bytes lack the header that starts an SQLite file, so SQLite reports that the file is
    // not a database.
    file.write(QByteArray(8192, 'Z'));
    // Closing flushes QFile's buffer; the saver must find all 8192 bytes on disk.
    file.close();

    SqliteCheckpointSaver saver(path);
    QString error;
    QVERIFY(!saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c1")), &error));
    const QString prefix = QStringLiteral("Cannot open checkpoint database '%1': ").arg(path);
    QVERIFY2(error.startsWith(prefix), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("not a database")), qPrintable(error));
    QVERIFY(saver.history(QStringLiteral("t")).isEmpty());
    QVERIFY(saver.lastError().startsWith(prefix));
    QVERIFY(saver.threadIds().isEmpty());
    QVERIFY(saver.lastError().startsWith(prefix));
    QVERIFY(!saver.removeThread(QStringLiteral("t")));
    // The failed save, reads and removal above must not have created tables in the file or
    // replaced it.
    QCOMPARE(contentsOf(path), QByteArray(8192, 'Z'));
}

void SqliteCheckpointSaverTest::unopenableFileFailsClearly()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // SQLite creates a missing file but no missing folders, so opening fails here.
    const QString path = root.filePath(QStringLiteral("no/such/folder/x.db"));
    SqliteCheckpointSaver saver(path);
    QString error;
    QVERIFY(!saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c1")), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot open checkpoint database '%1': ").arg(path)),
             qPrintable(error));
}

// An empty problem means that just the prefix is compared, since the rest of the message then
// comes from the JSON parser.
void SqliteCheckpointSaverTest::damagedRowFailsHistoryOfItsThreadOnly_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("problem");

    QTest::newRow("state not JSON") << "state"
                                    << "{broken" << QString();
    // "[1]" parses as JSON, so this row gets past the parser and reaches the check for an object.
    QTest::newRow("state an array") << "state"
                                    << "[1]"
                                    << "its state is not an object";
    QTest::newRow("time not a time") << "created_at"
                                     << "soon"
                                     << "its time is not a date and time";
}

void SqliteCheckpointSaverTest::damagedRowFailsHistoryOfItsThreadOnly()
{
    QFETCH(QString, column);
    QFETCH(QString, value);
    QFETCH(QString, problem);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("checkpoints.db"));
    SqliteCheckpointSaver saver(path);
    QVERIFY(saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c1"))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("other"), QStringLiteral("o1"))));

    {
        // The inner block destroys the query and the database handle before removeDatabase, which
        // would otherwise warn that the connection is still in use.
        QSqlDatabase outside =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
        outside.setDatabaseName(path);
        QVERIFY(outside.open());
        QSqlQuery query(outside);
        // SQL cannot bind a column name, so it is pasted in and just the value is bound: the first
        // row runs "SET state = ?" with "{broken".
        QVERIFY(query.prepare(QStringLiteral("UPDATE qtagent_checkpoints SET %1 = ? "
                                             "WHERE checkpoint_id = 'c1'")
                                  .arg(column)));
        query.addBindValue(value);
        QVERIFY(query.exec());
        query.finish();
        outside.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside"));

    QVERIFY(saver.history(QStringLiteral("t")).isEmpty());
    const QString prefix =
        QStringLiteral("Checkpoint 'c1' in database '%1' is corrupt: ").arg(path);
    QVERIFY2(saver.lastError().startsWith(prefix), qPrintable(saver.lastError()));
    if (!problem.isEmpty())
        QCOMPARE(saver.lastError(), prefix + problem);
    // The undamaged thread still loads, and this success also clears the error left by the call
    // before.
    QCOMPARE(saver.history(QStringLiteral("other")).size(), 1);
    QVERIFY(saver.lastError().isEmpty());
}

void SqliteCheckpointSaverTest::eachSaverHasItsOwnConnection()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("shared.db"));
    // Taken before any saver exists and compared again at the end, so a connection left behind
    // shows up as an extra name.
    const QStringList before = QSqlDatabase::connectionNames();

    auto first = std::make_unique<SqliteCheckpointSaver>(path);
    auto second = std::make_unique<SqliteCheckpointSaver>(path);
    QCOMPARE(first->databaseFile(), path);
    QVERIFY(first->connectionName() != second->connectionName());
    QVERIFY(QSqlDatabase::contains(first->connectionName()));
    QVERIFY(QSqlDatabase::contains(second->connectionName()));
    // Nobody else's default connection is taken over.
    QVERIFY(!QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)));

    QVERIFY(first->save(checkpoint(QStringLiteral("t"), QStringLiteral("c1"))));
    QVERIFY(second->save(checkpoint(QStringLiteral("t"), QStringLiteral("c2"))));
    // Copied while the saver is alive, because the name is needed after its destruction.
    const QString firstName = first->connectionName();
    first.reset();
    QVERIFY(!QSqlDatabase::contains(firstName));

    // The second saver also sees what the first one wrote, in the order of the two saves, although
    // the first connection is already gone.
    const QVector<Checkpoint> history = second->history(QStringLiteral("t"));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).id, QStringLiteral("c1"));
    QCOMPARE(history.at(1).id, QStringLiteral("c2"));
    second.reset();
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

// Runs on a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(SqliteCheckpointSaverTest)
#include "tst_sqlitecheckpointsaver.moc"
