// The contract every conversation store keeps, run against each of them.

#include <QtAgent/JsonFileConversationStore.h>
#include <QtAgent/SqliteConversationStore.h>

#include <QDirIterator>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Opens stores of one kind on the same storage, so a second one sees what the first wrote, as
// a program does after a restart.
class StoreFactory
{
public:
    // The kind is the "kind" column of the running global row, "json" or "sqlite". The temporary
    // directory is made here too, so isValid() has to be checked before the first open().
    explicit StoreFactory(const QString& kind)
        : m_kind(kind)
    {}

    // Each call builds a new store object on the same path, owned by the caller. Letting one go
    // out of scope and calling this again stands in for a restart: whatever the second store sees
    // must have come from disk.
    std::unique_ptr<ConversationStore> open() const
    {
        // Every kind other than "json" gets the SQLite store, so a new row in initTestCase_data()
        // needs its own branch both here and in storePath().
        if (m_kind == QLatin1String("json"))
            return std::make_unique<JsonFileConversationStore>(storePath());
        return std::make_unique<SqliteConversationStore>(storePath());
    }

    bool isValid() const { return m_root.isValid(); }
    QString rootPath() const { return m_root.path(); }
    // The titles test also uses this path as a prefix. For SQLite that admits files placed beside
    // the database with a longer name, such as "chats.db-journal", and for JSON whatever lies
    // below "conversations".
    QString storePath() const
    {
        return m_root.filePath(m_kind == QLatin1String("json") ? QStringLiteral("conversations")
                                                               : QStringLiteral("chats.db"));
    }

private:
    QString m_kind;
    // Deletes the directory and all its contents when the factory goes, so no store may outlive
    // the factory. It can't be copied, which makes the factory uncopyable as well.
    QTemporaryDir m_root;
};

ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

// One of each kind of message, every field used.
QVector<ChatMessage> sampleExchange(int n)
{
    // The number n goes into the texts and call ids, so exchanges 1 and 2 can't be mistaken for
    // each other. Tests count on exactly four messages here: two exchanges make the 8 of the
    // truncate rows.
    QVector<ChatMessage> messages;
    // The emoji lies outside the 16-bit range and takes two QChars, so a store that mishandles
    // surrogate pairs or non-ASCII text fails the comparison.
    messages.append(
        message(QStringLiteral("user"), QStringLiteral("第 %1 个问题 \U0001F600").arg(n)));
    // The content is a null string here, while the last message has an empty but non-null one.
    // Stores must keep the two apart, and compareMessages() checks that.
    ChatMessage call = message(QStringLiteral("assistant"), QString());
    call.reasoningContent = QStringLiteral("先读设备 %1").arg(n);
    call.toolCalls = QJsonArray{toolCallJson(
        QStringLiteral("call_%1").arg(n), QStringLiteral("read_device"),
        QJsonObject{{QStringLiteral("deviceId"), QStringLiteral("Pump-00%1").arg(n)}})};
    messages.append(call);
    ChatMessage answer = message(QStringLiteral("tool"), QStringLiteral("{\"ok\":true}"));
    answer.name = QStringLiteral("read_device");
    // Same id as in the tool call above, "call_1" for n = 1, as an answer is tied to its call by
    // this id.
    answer.toolCallId = QStringLiteral("call_%1").arg(n);
    messages.append(answer);
    messages.append(message(QStringLiteral("assistant"), QStringLiteral("")));
    return messages;
}

// A failing QCOMPARE marks the test as failed and returns from this helper only, so the calling
// test carries on with its next line.
void compareMessages(const QVector<ChatMessage>& actual, const QVector<ChatMessage>& expected)
{
    // Comparing the sizes first also keeps expected.at(i) in range in the loop below.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        QCOMPARE(actual.at(i).role, expected.at(i).role);
        QCOMPARE(actual.at(i).content, expected.at(i).content);
        // QString's == treats null and empty as equal, so the content check above can't see a null
        // that came back as "". This line can.
        QCOMPARE(actual.at(i).content.isNull(), expected.at(i).content.isNull());
        QCOMPARE(actual.at(i).name, expected.at(i).name);
        QCOMPARE(actual.at(i).toolCalls, expected.at(i).toolCalls);
        QCOMPARE(actual.at(i).toolCallId, expected.at(i).toolCallId);
        QCOMPARE(actual.at(i).reasoningContent, expected.at(i).reasoningContent);
    }
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
QStringList idsOf(const QVector<ConversationInfo>& conversations)
{
    QStringList ids;
    for (const ConversationInfo& info : conversations)
        ids.append(info.id);
    return ids;
}

// Gives paths only, so comparing two results shows files added, removed or renamed, but not
// changed contents. Hidden and system files are included so that a stray one is noticed too.
QStringList filesUnder(const QString& path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    // QDirIterator promises no order, and two listings of the same files must compare equal.
    files.sort();
    return files;
}

} // namespace

// Qt Test finds the private slots by name: a slot ending in _data fills the table for the slot it
// is named after, and init() and cleanup() run around every single row.
class tst_ConversationStore : public QObject
{
    Q_OBJECT

private slots:
    // Every test runs against each kind of store, on storage of its own.
    void initTestCase_data();
    void init();
    void cleanup();
    void createdConversationIsListedWithItsTitleAndTimes();
    void messagesRoundTripEveryFieldAcrossRestart();
    void listIsMostRecentlyUpdatedFirstAcrossRestart();
    void truncateKeepsTheFirstMessages_data();
    void truncateKeepsTheFirstMessages();
    void appendAfterTruncateContinuesAtTheEnd();
    void negativeKeepFailsAndChangesNothing();
    void renameKeepsTheUpdateTime();
    void removeTakesOnlyThatConversation();
    void unknownIdsFailEveryCallClearly_data();
    void unknownIdsFailEveryCallClearly();
    void titlesAreDataNeverPathsOrSql_data();
    void titlesAreDataNeverPathsOrSql();
    void messageWithoutRoleIsRefusedWholeAppend();
    void errorOutputAndLastErrorAgreeAndClear();

private:
    // Replaced in init() and dropped in cleanup(), so no test sees the conversations of another.
    std::unique_ptr<StoreFactory> m_factory;
};

// Rows added here are global: every test runs once for each of them, multiplied by its own rows.
// The five truncate rows therefore make ten runs.
void tst_ConversationStore::initTestCase_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("json files") << "json";
    QTest::newRow("sqlite") << "sqlite";
}

void tst_ConversationStore::init()
{
    // "kind" is in the global table, not in the test's own, so plain QFETCH would not be the right
    // way to read it.
    QFETCH_GLOBAL(QString, kind);
    m_factory = std::make_unique<StoreFactory>(kind);
    // When this fails, Qt Test skips the test function, so tests may take a usable directory for
    // granted.
    QVERIFY(m_factory->isValid());
}

void tst_ConversationStore::cleanup()
{
    // The stores are locals of the test and already destroyed at this point, so their files are
    // closed before the directory is deleted.
    m_factory.reset();
}

void tst_ConversationStore::createdConversationIsListedWithItsTitleAndTimes()
{
    const StoreFactory& factory = *m_factory;
    auto store = factory.open();
    QVERIFY(store->list().isEmpty());
    // An empty list could also mean a failed read. Only the empty lastError() shows that the
    // storage was read and holds nothing.
    QVERIFY2(store->lastError().isEmpty(), qPrintable(store->lastError()));

    const QDateTime before = QDateTime::currentDateTimeUtc();
    // Filled beforehand so that the check below proves that success clears the text, not merely
    // that it leaves it alone.
    QString error = QStringLiteral("stale");
    const QString id = store->create(QStringLiteral("设备巡检"), &error);
    QVERIFY2(!id.isEmpty(), qPrintable(error));
    QVERIFY(error.isEmpty());
    // QUuid::fromString() gives a null UUID for text it can't parse.
    QVERIFY(!QUuid::fromString(QStringView(id)).isNull());

    const QVector<ConversationInfo> conversations = store->list();
    QCOMPARE(conversations.size(), 1);
    const ConversationInfo& info = conversations.first();
    QCOMPARE(info.id, id);
    QCOMPARE(info.title, QStringLiteral("设备巡检"));
    QCOMPARE(info.created.timeSpec(), Qt::UTC);
    // One millisecond of slack on either side allows for rounding when the time is stored.
    QVERIFY(info.created >= before.addMSecs(-1));
    QVERIFY(info.created <= QDateTime::currentDateTimeUtc().addMSecs(1));
    // Until its first change a conversation has equal times. The ordering test relies on this to
    // show that an empty append changed nothing.
    QCOMPARE(info.updated, info.created);
    QVERIFY(info.metadata.isEmpty());
    QVERIFY(store->messages(id).isEmpty());
    QVERIFY2(store->lastError().isEmpty(), qPrintable(store->lastError()));

    // A second conversation gets an id of its own.
    const QString second = store->create(QString());
    // A null title is accepted, and the error output may be left out.
    QVERIFY(!second.isEmpty());
    QVERIFY(second != id);
    QCOMPARE(store->list().size(), 2);
}

void tst_ConversationStore::messagesRoundTripEveryFieldAcrossRestart()
{
    const StoreFactory& factory = *m_factory;
    // Starts with a null content sent as a batch of its own, then come two batches of four: nine
    // messages whose order must hold across separate appends.
    QVector<ChatMessage> expected{message(QStringLiteral("user"), QString())};
    QString id;
    {
        auto store = factory.open();
        id = store->create(QStringLiteral("t"));
        QString error;
        QVERIFY2(store->append(id, {expected.first()}, &error), qPrintable(error));
        for (int n = 1; n <= 2; ++n) {
            const QVector<ChatMessage> exchange = sampleExchange(n);
            QVERIFY2(store->append(id, exchange, &error), qPrintable(error));
            expected += exchange;
        }
        // Checked here with the writing store and below with a fresh one, so a failure tells
        // whether the data was already wrong before the restart.
        compareMessages(store->messages(id), expected);
    }
    auto reopened = factory.open();
    compareMessages(reopened->messages(id), expected);
    QVERIFY2(reopened->lastError().isEmpty(), qPrintable(reopened->lastError()));
}

void tst_ConversationStore::listIsMostRecentlyUpdatedFirstAcrossRestart()
{
    const StoreFactory& factory = *m_factory;
    QString a, b, c;
    {
        auto store = factory.open();
        a = store->create(QStringLiteral("a"));
        b = store->create(QStringLiteral("b"));
        c = store->create(QStringLiteral("c"));
        // The three calls may fall within one tick of the clock, and the newest must still come
        // first. A store can't sort by raw clock times alone without settling ties.
        QCOMPARE(idsOf(store->list()), (QStringList{c, b, a}));
        QVERIFY(store->append(a, sampleExchange(1)));
        QCOMPARE(idsOf(store->list()), (QStringList{a, c, b}));
        QVERIFY(store->append(b, sampleExchange(2)));
        // After the append to b the order is b, a, c. Cutting a from four messages to one counts
        // as an update and moves it back to the front.
        QVERIFY(store->truncate(a, 1));
        QCOMPARE(idsOf(store->list()), (QStringList{a, b, c}));
        // Appending nothing and truncating nothing away are no changes.
        QVERIFY(store->append(c, {}));
        // b has four messages, so keeping ten removes none and b must stay behind a.
        QVERIFY(store->truncate(b, 10));
        QCOMPARE(idsOf(store->list()), (QStringList{a, b, c}));
    }
    auto reopened = factory.open();
    const QVector<ConversationInfo> listed = reopened->list();
    QCOMPARE(idsOf(listed), (QStringList{a, b, c}));
    // Strictly later, even if the create and the updates happened within the same millisecond.
    QVERIFY(listed.at(0).updated > listed.at(0).created);
    QCOMPARE(listed.at(2).updated, listed.at(2).created);
}

void tst_ConversationStore::truncateKeepsTheFirstMessages_data()
{
    QTest::addColumn<int>("keep");
    QTest::addColumn<int>("left");
    QTest::addColumn<bool>("changed");

    // The columns are judged against two exchanges, eight messages. Seven, eight and 100 sit
    // around the edge where truncating stops being a change.
    QTest::newRow("keep none") << 0 << 0 << true;
    QTest::newRow("keep one") << 1 << 1 << true;
    QTest::newRow("keep all but one") << 7 << 7 << true;
    QTest::newRow("keep exactly all") << 8 << 8 << false;
    QTest::newRow("keep more than all") << 100 << 8 << false;
}

void tst_ConversationStore::truncateKeepsTheFirstMessages()
{
    QFETCH(int, keep);
    QFETCH(int, left);
    QFETCH(bool, changed);
    const StoreFactory& factory = *m_factory;
    const QVector<ChatMessage> all = sampleExchange(1) + sampleExchange(2);
    QString id;
    QDateTime updatedBefore;
    {
        auto store = factory.open();
        id = store->create(QStringLiteral("t"));
        QVERIFY(store->append(id, all));
        // Taken after the append, so a difference later on can come only from the truncate.
        updatedBefore = store->list().first().updated;
        QString error = QStringLiteral("stale");
        QVERIFY2(store->truncate(id, keep, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
    }
    auto reopened = factory.open();
    compareMessages(reopened->messages(id), all.mid(0, left));
    // The update time must move when messages were removed and stay put when none were, also as
    // read back from disk.
    QCOMPARE(reopened->list().first().updated != updatedBefore, changed);
}

void tst_ConversationStore::appendAfterTruncateContinuesAtTheEnd()
{
    const StoreFactory& factory = *m_factory;
    auto store = factory.open();
    const QString id = store->create(QStringLiteral("t"));
    QVERIFY(store->append(id, sampleExchange(1)));
    QVERIFY(store->truncate(id, 1));
    QVERIFY(store->append(id, sampleExchange(2)));
    // One message left of the first exchange plus four new ones: five, with nothing of the removed
    // three showing up between or after them.
    compareMessages(store->messages(id), sampleExchange(1).mid(0, 1) + sampleExchange(2));
    QVERIFY(store->truncate(id, 0));
    QVERIFY(store->append(id, sampleExchange(3)));
    // Opens a second store while the first is still open, so the append must be readable by others
    // as soon as it has returned.
    compareMessages(factory.open()->messages(id), sampleExchange(3));
}

void tst_ConversationStore::negativeKeepFailsAndChangesNothing()
{
    const StoreFactory& factory = *m_factory;
    auto store = factory.open();
    const QString id = store->create(QStringLiteral("t"));
    QVERIFY(store->append(id, sampleExchange(1)));
    QString error;
    QVERIFY(!store->truncate(id, -1, &error));
    QVERIFY2(error.contains(QLatin1String("-1")), qPrintable(error));
    // Taking -1 as 0 would have emptied the conversation, so all four messages must still be
    // there.
    compareMessages(store->messages(id), sampleExchange(1));
}

void tst_ConversationStore::renameKeepsTheUpdateTime()
{
    const StoreFactory& factory = *m_factory;
    QString older, newer;
    QDateTime updated;
    {
        auto store = factory.open();
        older = store->create(QStringLiteral("old"));
        newer = store->create(QStringLiteral("new"));
        // The newest comes first, so last() is the older conversation, the one about to be
        // renamed.
        updated = store->list().last().updated;
        QString error = QStringLiteral("stale");
        QVERIFY2(store->rename(older, QStringLiteral("改名 \"quoted\""), &error),
                 qPrintable(error));
        QVERIFY(error.isEmpty());
    }
    const QVector<ConversationInfo> listed = factory.open()->list();
    // Had the rename counted as an update, the older conversation would have moved to the front.
    QCOMPARE(idsOf(listed), (QStringList{newer, older}));
    QCOMPARE(listed.last().title, QStringLiteral("改名 \"quoted\""));
    QCOMPARE(listed.last().updated, updated);
}

void tst_ConversationStore::removeTakesOnlyThatConversation()
{
    const StoreFactory& factory = *m_factory;
    QString kept, removed;
    {
        auto store = factory.open();
        kept = store->create(QStringLiteral("kept"));
        removed = store->create(QStringLiteral("removed"));
        QVERIFY(store->append(kept, sampleExchange(1)));
        QVERIFY(store->append(removed, sampleExchange(2)));
        QString error = QStringLiteral("stale");
        QVERIFY2(store->remove(removed, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        // Removed once, it is unknown the second time.
        QVERIFY(!store->remove(removed, &error));
        QVERIFY2(error.contains(removed), qPrintable(error));
    }
    auto reopened = factory.open();
    QCOMPARE(idsOf(reopened->list()), QStringList{kept});
    compareMessages(reopened->messages(kept), sampleExchange(1));
    QVERIFY(reopened->messages(removed).isEmpty());
    // Messages of an unknown id come back as an empty list, just like those of a new conversation.
    // The error, which names the id, tells the two apart.
    QVERIFY(reopened->lastError().contains(removed));
}

void tst_ConversationStore::unknownIdsFailEveryCallClearly_data()
{
    // Besides an id that was never handed out, the rows hold text that would do harm if a store
    // pasted it into a file path or an SQL statement.
    QTest::addColumn<QString>("id");
    QTest::newRow("never made") << QUuid::createUuid().toString(QUuid::WithoutBraces);
    QTest::newRow("empty") << QString();
    QTest::newRow("parent path") << QStringLiteral("../chats");
    QTest::newRow("absolute path") << QStringLiteral("/etc/passwd");
    QTest::newRow("SQL") << QStringLiteral("x' OR '1'='1");
    QTest::newRow("braced UUID") << QUuid::createUuid().toString(QUuid::WithBraces);
}

void tst_ConversationStore::unknownIdsFailEveryCallClearly()
{
    QFETCH(QString, id);
    const StoreFactory& factory = *m_factory;
    auto store = factory.open();
    const QString real = store->create(QStringLiteral("real"));
    QVERIFY(store->append(real, sampleExchange(1)));
    // Taken after the valid writes, so a difference at the end can come only from the calls with
    // the unknown id.
    const QStringList before = filesUnder(factory.rootPath());

    QString error;
    QVERIFY(store->messages(id).isEmpty());
    QVERIFY(!store->lastError().isEmpty());
    QVERIFY(!store->append(id, sampleExchange(2), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(store->lastError(), error);
    // Keeping 0 would empty a conversation if the id were matched to the real one by mistake. The
    // last check below would show it.
    QVERIFY(!store->truncate(id, 0, &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!store->rename(id, QStringLiteral("x"), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!store->remove(id, &error));
    QVERIFY(!error.isEmpty());

    // No failed call may leave a new file behind or delete one.
    QCOMPARE(filesUnder(factory.rootPath()), before);
    QCOMPARE(idsOf(store->list()), QStringList{real});
    QCOMPARE(store->list().first().title, QStringLiteral("real"));
    compareMessages(store->messages(real), sampleExchange(1));
}

void tst_ConversationStore::titlesAreDataNeverPathsOrSql_data()
{
    QTest::addColumn<QString>("title");
    QTest::newRow("parent path") << QStringLiteral("../../escaped");
    QTest::newRow("separators") << QStringLiteral("a/b\\c:d*?.json");
    // Would close the quoted value and drop a table if the title were pasted into a statement
    // instead of being bound.
    QTest::newRow("SQL") << QStringLiteral("'); DROP TABLE qtagent_conversations; --");
    QTest::newRow("control characters")
        << (QStringLiteral("nul") + QChar(0) + QStringLiteral("\n\t\"end"));
    // 5000 characters of three UTF-8 bytes each, 15000 bytes, far beyond what common file systems
    // allow in a file name.
    QTest::newRow("long") << QString(5000, QChar(0x4E2D));
    QTest::newRow("empty") << QStringLiteral("");
}

void tst_ConversationStore::titlesAreDataNeverPathsOrSql()
{
    QFETCH(QString, title);
    const StoreFactory& factory = *m_factory;
    QString id;
    {
        auto store = factory.open();
        QString error;
        id = store->create(title, &error);
        QVERIFY2(!id.isEmpty(), qPrintable(error));
        const QString other = store->create(QStringLiteral("other"));
        // Sends the same title through rename as well, since it is a second way for a title to
        // reach the storage. It also shows that two conversations may share a title.
        QVERIFY2(store->rename(other, title, &error), qPrintable(error));
    }
    auto reopened = factory.open();
    const QVector<ConversationInfo> listed = reopened->list();
    QCOMPARE(listed.size(), 2);
    for (const ConversationInfo& info : listed)
        QCOMPARE(info.title, title);
    // Nothing was written outside the store's own place.
    for (const QString& file : filesUnder(factory.rootPath()))
        QVERIFY2(file.startsWith(factory.storePath()), qPrintable(file));
}

void tst_ConversationStore::messageWithoutRoleIsRefusedWholeAppend()
{
    const StoreFactory& factory = *m_factory;
    auto store = factory.open();
    const QString id = store->create(QStringLiteral("t"));
    QVERIFY(store->append(id, sampleExchange(1)));
    const QDateTime updated = store->list().first().updated;
    QVector<ChatMessage> batch = sampleExchange(2);
    // Puts the bad message third of five, after two good ones, so a store that writes as it goes
    // would leave those two behind.
    batch.insert(2, message(QString(), QStringLiteral("no role")));
    QString error;
    QVERIFY(!store->append(id, batch, &error));
    // The number counts from zero within the batch. Counted within the conversation, after the
    // four stored messages, it would be 6.
    QVERIFY2(error.contains(QLatin1String("Message 2 has no role")), qPrintable(error));
    compareMessages(store->messages(id), sampleExchange(1));
    // A refused append is no update either, so the conversation keeps its place in the list.
    QCOMPARE(store->list().first().updated, updated);
}

void tst_ConversationStore::errorOutputAndLastErrorAgreeAndClear()
{
    const StoreFactory& factory = *m_factory;
    auto store = factory.open();
    const QString id = store->create(QStringLiteral("t"));
    QString error;
    QVERIFY(!store->rename(QStringLiteral("nope"), QStringLiteral("x"), &error));
    QVERIFY(error.contains(QLatin1String("nope")));
    QCOMPARE(store->lastError(), error);
    // The next successful call clears both.
    QVERIFY(store->rename(id, QStringLiteral("y"), &error));
    QVERIFY(error.isEmpty());
    QVERIFY(store->lastError().isEmpty());
    // Without an error output the failure must still reach lastError().
    QVERIFY(!store->remove(QStringLiteral("nope")));
    QVERIFY(!store->lastError().isEmpty());
    // A successful read clears the last error just as a successful write does, so lastError() has
    // to be read before the next call.
    QVERIFY(!store->list().isEmpty());
    QVERIFY(store->lastError().isEmpty());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_ConversationStore)
#include "tst_conversationstore.moc"
