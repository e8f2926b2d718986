/*
 * Tests SqliteConversationStore on real files in temporary folders, for damage, failed writes,
 * reopening and sharing. A typical test creates conversations and appends messages through the
 * store, changes the tables through a short-lived Tamper, and then checks both the store's return
 * values and lastError(). Tamper has a connection of its own, so the store has to notice the
 * change by reading the file. Reads replace lastError(), so a test that needs the message later
 * copies it first. Damage in one conversation must leave the others readable, and a failed write
 * must leave the earlier content as it was.
 */
#include <QtAgent/SqliteCheckpointSaver.h>
#include <QtAgent/SqliteConversationStore.h>

#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Sets just the role and the content; the other fields of the message keep their defaults.
ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// Gives an empty array when the file cannot be opened, so a vanished file fails the comparison
// with its 8192 original bytes.
QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Changes the database behind the store's back, as another program or a damaged disk would.
class Tamper
{
public:
    // The object's address makes the connection name unique among the Tamper objects alive at one
    // time. The local handle ends with the constructor; later calls fetch the connection by name,
    // so no copy is left to get in the way of its removal.
    explicit Tamper(const QString& path)
        : m_name(QStringLiteral("tamper-%1").arg(reinterpret_cast<quintptr>(this)))
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        database.setDatabaseName(path);
        database.open();
    }
    ~Tamper()
    {
        // Passing false keeps Qt from reopening the connection while looking it up. The temporary
        // handle is gone by the end of this statement, so removeDatabase() finds no copy in use.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }

    // Values are bound in order to the question marks of the statement. The query is destroyed on
    // return, so no statement of this connection stays active while the store works on the same
    // file.
    bool exec(const QString& statement, const QVariantList& values = {})
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        query.prepare(statement);
        for (const QVariant& value : values)
            query.addBindValue(value);
        return query.exec();
    }

    // Returns the first column of the first row, or -1 when the statement fails or gives no row,
    // so a failure cannot pass for a count of 0.
    int count(const QString& statement)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        return query.exec(statement) && query.next() ? query.value(0).toInt() : -1;
    }

private:
    QString m_name;
};

} // namespace

class tst_SqliteConversationStore : public QObject
{
    Q_OBJECT

private slots:
    void notADatabaseFailsClearlyAndStaysUntouched();
    void damagedMessageFailsOnlyItsConversation_data();
    void damagedMessageFailsOnlyItsConversation();
    void damagedConversationRowIsLeftOutOfTheListAndNamed();
    void failedAppendChangesNothing();
    void removeTakesTheMessagesToo();
    void metadataIsKeptAcrossRestartWithoutMovingTheConversation();
    void eachStoreHasItsOwnConnectionAndRemovesIt();
    void sharesAFileWithTheCheckpointSaver();
};

void tst_SqliteConversationStore::notADatabaseFailsClearlyAndStaysUntouched()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("damaged.db"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8192, 'Z'));
    file.close();

    SqliteConversationStore store(path);
    QCOMPARE(store.databaseFile(), path);
    QString error;
    // create() signals failure by an empty id, with the reason in the error argument.
    QVERIFY(store.create(QStringLiteral("t"), &error).isEmpty());
    QVERIFY2(error.startsWith(QStringLiteral("Cannot open conversation database '%1'").arg(path)),
             qPrintable(error));
    QVERIFY(store.list().isEmpty());
    QVERIFY(store.lastError().contains(path));
    // Checked after a write and a read have both been refused, so neither may have created tables
    // over the foreign content.
    QCOMPARE(contentsOf(path), QByteArray(8192, 'Z'));
}

void tst_SqliteConversationStore::damagedMessageFailsOnlyItsConversation_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("reason");
    // The three values fail at successive stages: text that does not parse, JSON that parses but
    // is an array, and an object that lacks the role. The first row gives no reason, so for it
    // just the start of the message and the path are checked.
    QTest::newRow("not JSON") << QStringLiteral("{\"role\":") << QString();
    QTest::newRow("an array") << QStringLiteral("[1]") << QStringLiteral("not an object");
    QTest::newRow("no role") << QStringLiteral("{\"content\":\"x\"}") << QStringLiteral("\"role\"");
}

void tst_SqliteConversationStore::damagedMessageFailsOnlyItsConversation()
{
    QFETCH(QString, stored);
    QFETCH(QString, reason);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("chats.db"));
    SqliteConversationStore store(path);
    const QString healthy = store.create(QStringLiteral("healthy"));
    const QString damaged = store.create(QStringLiteral("damaged"));
    // Two messages take positions 0 and 1, which leaves a healthy message in front of the one that
    // gets damaged.
    const QVector<ChatMessage> two{message(QStringLiteral("user"), QStringLiteral("q")),
                                   message(QStringLiteral("assistant"), QStringLiteral("a"))};
    QVERIFY(store.append(healthy, two));
    QVERIFY(store.append(damaged, two));
    {
        // The block closes the second connection before the store reads again.
        Tamper tamper(path);
        QVERIFY(tamper.exec(QStringLiteral("UPDATE qtagent_conversation_messages SET message = ? "
                                           "WHERE conversation_id = ? AND position = 1"),
                            {stored, damaged}));
    }
    // The conversation fails as a whole: the healthy message at position 0 is not returned as if
    // it were the complete history.
    QVERIFY(store.messages(damaged).isEmpty());
    // Copied, because the reads that follow replace lastError().
    const QString error = store.lastError();
    QVERIFY2(error.startsWith(QStringLiteral("Message 1 of conversation '%1'").arg(damaged)),
             qPrintable(error));
    QVERIFY2(error.contains(path) && error.contains(reason), qPrintable(error));

    QCOMPARE(store.messages(healthy).size(), 2);
    // The list still has both conversations and reports no error, so damage to a message does not
    // count as damage to its conversation's row.
    QCOMPARE(store.list().size(), 2);
    QVERIFY(store.lastError().isEmpty());
    // Cutting the damaged message away makes the conversation readable again.
    QVERIFY(store.truncate(damaged, 1));
    // truncate() was given the number of messages to keep: with 1, position 0 stays and the
    // damaged position 1 goes.
    QCOMPARE(store.messages(damaged).size(), 1);
}

void tst_SqliteConversationStore::damagedConversationRowIsLeftOutOfTheListAndNamed()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("chats.db"));
    SqliteConversationStore store(path);
    const QString healthy = store.create(QStringLiteral("healthy"));
    // The titles just tell the rows apart; the date and the metadata are valid until Tamper
    // overwrites them.
    const QString badDate = store.create(QStringLiteral("bad date"));
    const QString badMetadata = store.create(QStringLiteral("bad metadata"));
    {
        Tamper tamper(path);
        QVERIFY(tamper.exec(
            QStringLiteral("UPDATE qtagent_conversations SET updated_at = 'soon' WHERE id = ?"),
            {badDate}));
        QVERIFY(tamper.exec(
            QStringLiteral("UPDATE qtagent_conversations SET metadata = '{' WHERE id = ?"),
            {badMetadata}));
    }
    const QVector<ConversationInfo> listed = store.list();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().id, healthy);
    // One call to list() meets two damaged rows and must name both, so the second problem may not
    // overwrite the first.
    QVERIFY2(store.lastError().contains(badDate) && store.lastError().contains(badMetadata),
             qPrintable(store.lastError()));
    QVERIFY(store.lastError().contains(QLatin1String("is damaged")));
    // They can still be removed.
    QVERIFY(store.remove(badDate));
    QVERIFY(store.remove(badMetadata));
    // With the damaged rows gone the same healthy conversation is listed, now without an error.
    QCOMPARE(store.list().size(), 1);
    QVERIFY(store.lastError().isEmpty());
}

void tst_SqliteConversationStore::failedAppendChangesNothing()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("chats.db"));
    SqliteConversationStore store(path);
    const QString id = store.create(QStringLiteral("t"));
    QVERIFY(store.append(id, {message(QStringLiteral("user"), QStringLiteral("first"))}));
    // Noted before the failing append, to show later that the attempt did not change the
    // conversation's time either.
    const QDateTime updated = store.list().first().updated;
    {
        // The database itself refuses the second message of the batch, after the first went in.
        Tamper tamper(path);
        // RAISE(ABORT) undoes the statement that failed but leaves an open transaction and its
        // earlier inserts in place. The message "accepted" therefore disappears only if the store
        // rolls back the whole batch itself.
        QVERIFY(tamper.exec(
            QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON qtagent_conversation_messages "
                           "WHEN NEW.message LIKE '%refused%' BEGIN SELECT RAISE(ABORT, 'refused "
                           "by test'); END")));
    }
    QString error;
    QVERIFY(!store.append(id,
                          {message(QStringLiteral("assistant"), QStringLiteral("accepted")),
                           message(QStringLiteral("user"), QStringLiteral("refused"))},
                          &error));
    // The database's own wording has to reach the caller, not just the fact that the append
    // failed.
    QVERIFY2(error.contains(QLatin1String("refused by test")), qPrintable(error));
    const QVector<ChatMessage> kept = store.messages(id);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first().content, QStringLiteral("first"));
    QCOMPARE(store.list().first().updated, updated);
    // The store stays usable once the cause is gone.
    {
        Tamper tamper(path);
        QVERIFY(tamper.exec(QStringLiteral("DROP TRIGGER refuse")));
    }
    // This text contains "refused" too, so it would set off the trigger if that were still there.
    // Success shows that the trigger is gone and that no half-finished transaction blocks the
    // store.
    QVERIFY2(store.append(id, {message(QStringLiteral("assistant"), QStringLiteral("refused?"))},
                          &error),
             qPrintable(error));
    QCOMPARE(store.messages(id).size(), 2);
}

void tst_SqliteConversationStore::removeTakesTheMessagesToo()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("chats.db"));
    SqliteConversationStore store(path);
    const QString id = store.create(QStringLiteral("t"));
    // Without a message in the table the count of 0 further down would prove nothing.
    QVERIFY(store.append(id, {message(QStringLiteral("user"), QStringLiteral("q"))}));
    QVERIFY(store.remove(id));
    Tamper tamper(path);
    // Counted through another connection, so the rows must be gone from the file itself. Messages
    // left without a conversation would not show through the store, which is why the table is
    // asked directly.
    QCOMPARE(tamper.count(QStringLiteral("SELECT COUNT(*) FROM qtagent_conversation_messages")), 0);
    QCOMPARE(tamper.count(QStringLiteral("SELECT COUNT(*) FROM qtagent_conversations")), 0);
}

void tst_SqliteConversationStore::metadataIsKeptAcrossRestartWithoutMovingTheConversation()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("chats.db"));
    const QJsonObject metadata{{QStringLiteral("page"), QStringLiteral("deviceAgent")},
                               {QStringLiteral("n"), 3}};
    QString first;
    QDateTime updated;
    {
        SqliteConversationStore store(path);
        first = store.create(QStringLiteral("first"));
        // A second conversation is needed to see an order: the list has the newer one in front, so
        // "first" is at its end. Had setMetadata() renewed the time, "first" would have moved
        // forward.
        store.create(QStringLiteral("second"));
        updated = store.list().last().updated;
        // Starts with text in it, so the check after the successful call shows that success
        // empties the argument.
        QString error = QStringLiteral("stale");
        QVERIFY2(store.setMetadata(first, metadata, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        // An unknown id is an error and does not create a conversation; the count of 2 after
        // reopening confirms it.
        QVERIFY(!store.setMetadata(QStringLiteral("nope"), metadata, &error));
        QVERIFY(error.startsWith(QLatin1String("No conversation 'nope'")));
    }
    // The first store was destroyed with its block, so what is read here comes from the file.
    SqliteConversationStore reopened(path);
    const QVector<ConversationInfo> listed = reopened.list();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.last().id, first);
    QCOMPARE(listed.last().metadata, metadata);
    QCOMPARE(listed.last().updated, updated);
}

void tst_SqliteConversationStore::eachStoreHasItsOwnConnectionAndRemovesIt()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("chats.db"));
    // Both stores are open on one file before anything is written, so the second must pick up a
    // conversation created after it was opened.
    auto first = std::make_unique<SqliteConversationStore>(path);
    auto second = std::make_unique<SqliteConversationStore>(path);
    QVERIFY(first->connectionName() != second->connectionName());
    QVERIFY(QSqlDatabase::contains(first->connectionName()));
    const QString id = first->create(QStringLiteral("shared"));
    QVERIFY(!id.isEmpty());
    // Copied while the store exists, because the registry is asked about the name after the store
    // is gone.
    const QString name = first->connectionName();
    first.reset();
    QVERIFY(!QSqlDatabase::contains(name));
    // The other store's connection is still open and sees what the first wrote.
    QCOMPARE(second->list().size(), 1);
    QCOMPARE(second->list().first().id, id);
}

void tst_SqliteConversationStore::sharesAFileWithTheCheckpointSaver()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("app.db"));
    SqliteCheckpointSaver saver(path);
    SqliteConversationStore store(path);
    // The state is left at its default; such a checkpoint can still be saved and counted in the
    // history.
    Checkpoint checkpoint;
    checkpoint.threadId = QStringLiteral("thread");
    checkpoint.id = QStringLiteral("c1");
    checkpoint.createdAt = QDateTime::currentDateTimeUtc();
    QString error;
    QVERIFY2(saver.save(checkpoint, &error), qPrintable(error));
    const QString id = store.create(QStringLiteral("t"), &error);
    QVERIFY2(!id.isEmpty(), qPrintable(error));
    // Read after both classes have written, with both connections still open: neither has
    // disturbed the other's tables, and neither counts the other's rows.
    QCOMPARE(saver.history(QStringLiteral("thread")).size(), 1);
    QCOMPARE(store.list().size(), 1);
}

QTEST_GUILESS_MAIN(tst_SqliteConversationStore)
#include "tst_sqliteconversationstore.moc"
