/*
 * Drives SqliteCheckpointSaver against real SQLite files in temporary folders and checks what it
 * reports when a file or a row cannot be used. The tests save through the saver, damage the file
 * with plain bytes or through a second connection named "outside", and read back through history()
 * and threadIds(). Those two return plain lists, so lastError() has to be read right after the
 * call it belongs to: a later read can clear it. A damaged row is expected to cost just itself,
 * with the remaining checkpoints still listed in the order they were saved.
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

// The id is repeated inside the state, so the stored state is a non-empty JSON object. Checkpoints
// made in quick succession may share a createdAt, so tests that check order save them in the order
// they expect back.
Checkpoint checkpoint(const QString& threadId, const QString& id)
{
    Checkpoint result;
    result.threadId = threadId;
    result.id = id;
    result.createdAt = QDateTime::currentDateTimeUtc();
    result.state = QJsonObject{{QLatin1String("id"), id}};
    return result;
}

// A file that cannot be opened gives an empty array, which fails a comparison with the 8192 bytes
// written earlier instead of passing unnoticed.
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
    void damagedRowIsSkippedAndNamed_data();
    void damagedRowIsSkippedAndNamed();
    void undecodableThreadIdIsNamedAndOthersListed();
    void eachSaverHasItsOwnConnection();
};

// Qt Test runs slots in the order they are declared, so a missing driver plugin is reported here
// before the tests that depend on it fail with less direct messages.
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
    // These bytes lack the header SQLite looks for, so it refuses the file as "not a database". An
    // empty file would not do, because SQLite accepts one as a new database.
    file.write(QByteArray(8192, 'Z'));
    file.close();

    SqliteCheckpointSaver saver(path);
    QString error;
    // The constructor takes no error argument, so the failed open is looked for at the first call
    // that needs the database.
    QVERIFY(!saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c1")), &error));
    const QString prefix = QStringLiteral("Cannot open checkpoint database '%1': ").arg(path);
    QVERIFY2(error.startsWith(prefix), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("not a database")), qPrintable(error));
    // An empty list could also mean an unknown thread; lastError() is what tells the two apart.
    QVERIFY(saver.history(QStringLiteral("t")).isEmpty());
    QVERIFY(saver.lastError().startsWith(prefix));
    QVERIFY(saver.threadIds().isEmpty());
    QVERIFY(saver.lastError().startsWith(prefix));
    QVERIFY(!saver.removeThread(QStringLiteral("t")));
    // Compared last, after save, both reads and removeThread have had their chance to write to the
    // file.
    QCOMPARE(contentsOf(path), QByteArray(8192, 'Z'));
}

void SqliteCheckpointSaverTest::unopenableFileFailsClearly()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // SQLite creates a missing file but not missing folders, so this path cannot be opened.
    const QString path = root.filePath(QStringLiteral("no/such/folder/x.db"));
    SqliteCheckpointSaver saver(path);
    QString error;
    QVERIFY(!saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c1")), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot open checkpoint database '%1': ").arg(path)),
             qPrintable(error));
}

void SqliteCheckpointSaverTest::damagedRowIsSkippedAndNamed_data()
{
    // A data row names the table column to damage, the value to put there, how the error refers to
    // the checkpoint, and the exact text after the prefix. Where that last text is empty, just the
    // prefix is checked.
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("problem");

    QTest::newRow("state not JSON")
        << "state" << QVariant(QStringLiteral("{broken")) << "'c2'" << QString();
    QTest::newRow("state an array") << "state" << QVariant(QStringLiteral("[1]")) << "'c2'"
                                    << "its state is not an object";
    QTest::newRow("time not a time") << "created_at" << QVariant(QStringLiteral("soon")) << "'c2'"
                                     << "its time is not a date and time";
    // With its id gone the checkpoint cannot be named by it, so the error gives its place instead:
    // c2 is the second one saved, hence row 2.
    QTest::newRow("id empty") << "checkpoint_id" << QVariant(QStringLiteral("")) << "in row 2"
                              << "its id is empty";
    // A QByteArray is bound as a blob, and SQLite keeps it as one even in a text column. The bytes
    // would read as "abc", so it is the stored type that makes the row corrupt.
    QTest::newRow("id a blob of no text")
        << "checkpoint_id" << QVariant(QByteArray("abc")) << "in row 2"
        << "its ids are not text";
    QTest::newRow("node a blob of no text") << "next_node" << QVariant(QByteArray("abc")) << "'c2'"
                                            << "its ids are not text";
}

void SqliteCheckpointSaverTest::damagedRowIsSkippedAndNamed()
{
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    QFETCH(QString, name);
    QFETCH(QString, problem);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("checkpoints.db"));
    SqliteCheckpointSaver saver(path);
    // The row to be damaged lies between two healthy ones, so finding c3 later shows that reading
    // goes on past the damage.
    for (const char* id : {"c1", "c2", "c3"})
        QVERIFY(saver.save(checkpoint(QStringLiteral("t"), QLatin1String(id))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("other"), QStringLiteral("o1"))));

    {
        // The inner block destroys the handle and the query before removeDatabase() runs; Qt warns
        // that a connection is still in use when copies of it are alive at that point.
        QSqlDatabase outside =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
        outside.setDatabaseName(path);
        QVERIFY(outside.open());
        QSqlQuery query(outside);
        // SQL cannot bind a column name, so it is put in with arg(), while the value is bound and
        // keeps its type.
        QVERIFY(query.prepare(QStringLiteral("UPDATE qtagent_checkpoints SET %1 = ? "
                                             "WHERE checkpoint_id = 'c2'")
                                  .arg(column)));
        query.addBindValue(value);
        QVERIFY(query.exec());
        // An update that matched no row would leave the file healthy and the checks below would
        // test nothing.
        QCOMPARE(query.numRowsAffected(), 1);
        query.finish();
        outside.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside"));

    // Calls history() anew each time, so lastError() afterwards speaks of the thread just asked
    // for.
    const auto ids = [&saver](const QString& thread) {
        QStringList result;
        for (const Checkpoint& each : saver.history(thread))
            result.append(each.id);
        return result;
    };
    QCOMPARE(ids(QStringLiteral("t")), (QStringList{QStringLiteral("c1"), QStringLiteral("c3")}));
    // Passing both values to one arg() call replaces them in a single pass, so a percent sign in
    // the path is not taken for a placeholder.
    const QString prefix =
        QStringLiteral("Checkpoint %1 in database '%2' is corrupt: ").arg(name, path);
    QVERIFY2(saver.lastError().startsWith(prefix), qPrintable(saver.lastError()));
    if (!problem.isEmpty())
        QCOMPARE(saver.lastError(), prefix + problem);
    // A save into the thread reads back.
    QVERIFY(saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c4"))));
    QCOMPARE(ids(QStringLiteral("t")),
             (QStringList{QStringLiteral("c1"), QStringLiteral("c3"), QStringLiteral("c4")}));
    // The damaged row is still in the file, so reading thread "t" names it again even though the
    // save in between succeeded.
    QVERIFY(saver.lastError().startsWith(prefix));
    QCOMPARE(ids(QStringLiteral("other")), QStringList{QStringLiteral("o1")});
    // Reading a healthy thread clears the error, which shows that the damage in "t" is not held
    // against "other".
    QVERIFY(saver.lastError().isEmpty());
}

void SqliteCheckpointSaverTest::undecodableThreadIdIsNamedAndOthersListed()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("checkpoints.db"));
    SqliteCheckpointSaver saver(path);
    QVERIFY(saver.save(checkpoint(QStringLiteral("t"), QStringLiteral("c1"))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("u"), QStringLiteral("c2"))));
    {
        QSqlDatabase outside =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
        outside.setDatabaseName(path);
        QVERIFY(outside.open());
        QSqlQuery query(outside);
        // X'616263' is a blob literal with the bytes of "abc"; assigning it turns the id of thread
        // "u" into something that is not text.
        QVERIFY(query.exec(QStringLiteral(
            "UPDATE qtagent_checkpoints SET thread_id = X'616263' WHERE thread_id = 'u'")));
        query.finish();
        outside.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside"));

    // The readable id is returned and the error set by the same call, so a non-empty list does not
    // mean that nothing was wrong.
    QCOMPARE(saver.threadIds(), QStringList{QStringLiteral("t")});
    QCOMPARE(
        saver.lastError(),
        QStringLiteral("Checkpoint database '%1' holds a thread id that is not text.").arg(path));
}

void SqliteCheckpointSaverTest::eachSaverHasItsOwnConnection()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("shared.db"));
    // Connection names are registered for the whole process, so the list is noted first and
    // compared at the end to show that neither saver leaves one behind.
    const QStringList before = QSqlDatabase::connectionNames();

    auto first = std::make_unique<SqliteCheckpointSaver>(path);
    // Both savers use the same path, so a connection name made from the path alone would collide.
    auto second = std::make_unique<SqliteCheckpointSaver>(path);
    QCOMPARE(first->databaseFile(), path);
    QVERIFY(first->connectionName() != second->connectionName());
    QVERIFY(QSqlDatabase::contains(first->connectionName()));
    QVERIFY(QSqlDatabase::contains(second->connectionName()));
    // Nobody else's default connection is taken over.
    QVERIFY(!QSqlDatabase::contains(QLatin1String(QSqlDatabase::defaultConnection)));

    QVERIFY(first->save(checkpoint(QStringLiteral("t"), QStringLiteral("c1"))));
    QVERIFY(second->save(checkpoint(QStringLiteral("t"), QStringLiteral("c2"))));
    // Copied before reset(), since the saver can no longer be asked for its name afterwards.
    const QString firstName = first->connectionName();
    first.reset();
    QVERIFY(!QSqlDatabase::contains(firstName));

    // c1 was written by the destroyed saver, so the second one must get it from the shared file.
    const QVector<Checkpoint> history = second->history(QStringLiteral("t"));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).id, QStringLiteral("c1"));
    QCOMPARE(history.at(1).id, QStringLiteral("c2"));
    second.reset();
    QCOMPARE(QSqlDatabase::connectionNames(), before);
}

QTEST_GUILESS_MAIN(SqliteCheckpointSaverTest)
#include "tst_sqlitecheckpointsaver.moc"
