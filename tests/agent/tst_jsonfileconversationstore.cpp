/*
 * Checks JsonFileConversationStore against real temporary directories: which files it writes,
 * which it reads and how it reports failure. The tests make conversations through the store, then
 * read, replace or add files behind its back with the helpers below. The id returned by create()
 * links the two sides, as filePath() turns it into the file's path. Failures show as an empty or
 * false result together with a text, in lastError() or in the error argument. Each test has its
 * own QTemporaryDir, so none sees another's files.
 */
#include <QtAgent/JsonFileConversationStore.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

ChatMessage message(const QString& role, const QString& content)
{
    ChatMessage result;
    result.role = role;
    result.content = content;
    return result;
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content, since WriteOnly truncates. A short write counts as failure, so a
// test doesn't go on with half its input.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Text that is no JSON object gives an empty object, so a bad file shows up as missing values in
// the caller's checks.
QJsonObject jsonOf(const QString& path)
{
    return QJsonDocument::fromJson(contentsOf(path)).object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal bytes whatever order they were
// filled in.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class tst_JsonFileConversationStore : public QObject
{
    Q_OBJECT

private slots:
    void oneFileNamedAfterTheIdPerConversation();
    void onlyTheExactIdFormNamesAFile_data();
    void onlyTheExactIdFormNamesAFile();
    void damagedFileFailsAloneAndIsNeverOverwritten_data();
    void damagedFileFailsAloneAndIsNeverOverwritten();
    void strayFilesAreIgnored();
    void metadataIsKeptAcrossRestartWithoutMovingTheConversation();
    void unwritableDirectoryFailsClearly();
};

void tst_JsonFileConversationStore::oneFileNamedAfterTheIdPerConversation()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString directory = root.filePath(QStringLiteral("nested/conversations"));
    JsonFileConversationStore store(directory);
    QCOMPARE(store.directory(), directory);
    // Titles with path separators: used as file names, they would lead out of the directory or
    // into a subfolder.
    const QString a = store.create(QStringLiteral("../a"));
    const QString b = store.create(QStringLiteral("b/c"));
    QVERIFY(store.append(a, {message(QStringLiteral("user"), QStringLiteral("你好"))}));
    // entryList() returns sorted names while the ids are random, so the expected list is sorted
    // too. QDir::Hidden makes a hidden leftover fail the test as well.
    QStringList expected{a + QStringLiteral(".json"), b + QStringLiteral(".json")};
    expected.sort();
    QCOMPARE(QDir(directory).entryList(QDir::Files | QDir::Hidden), expected);
    QCOMPARE(store.filePath(a), QDir(directory).filePath(a + QStringLiteral(".json")));

    // The file says what it is, so another program can tell it from other JSON.
    const QJsonObject json = jsonOf(store.filePath(a));
    QCOMPARE(json.value(QLatin1String("format")).toString(),
             QStringLiteral("qtagent-conversation"));
    QCOMPARE(json.value(QLatin1String("version")).toInt(), 1);
    QCOMPARE(json.value(QLatin1String("id")).toString(), a);
    QCOMPARE(json.value(QLatin1String("messages")).toArray().size(), 1);
}

void tst_JsonFileConversationStore::onlyTheExactIdFormNamesAFile_data()
{
    QTest::addColumn<QString>("id");
    // The first five rows build on one valid UUID, so it is the spelling that gets refused. The
    // last row has the right spelling but is the null UUID.
    const QUuid uuid = QUuid::createUuid();
    QTest::newRow("braces") << uuid.toString(QUuid::WithBraces);
    QTest::newRow("upper case") << uuid.toString(QUuid::WithoutBraces).toUpper();
    QTest::newRow("no dashes") << uuid.toString(QUuid::Id128);
    QTest::newRow("path") << QStringLiteral("../") + uuid.toString(QUuid::WithoutBraces);
    QTest::newRow("suffix") << uuid.toString(QUuid::WithoutBraces) + QStringLiteral(".json");
    QTest::newRow("null uuid") << QUuid().toString(QUuid::WithoutBraces);
}

void tst_JsonFileConversationStore::onlyTheExactIdFormNamesAFile()
{
    QFETCH(QString, id);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileConversationStore store(root.path());
    // A refused id gives an empty path here, a text in lastError() from messages(), and a text in
    // the argument from remove().
    QVERIFY(store.filePath(id).isEmpty());
    QVERIFY(store.messages(id).isEmpty());
    QVERIFY2(store.lastError().contains(QLatin1String("is not a conversation id")),
             qPrintable(store.lastError()));
    QString error;
    QVERIFY(!store.remove(id, &error));
    QVERIFY2(error.contains(QLatin1String("is not a conversation id")), qPrintable(error));
}

void tst_JsonFileConversationStore::damagedFileFailsAloneAndIsNeverOverwritten_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::addColumn<QString>("reason");

    // A valid file for the rows to break in one place. The test replaces @ID@ with the id of the
    // conversation it damages, so that a mismatched id doesn't hide the fault a row is about.
    const QByteArray good = R"({"format":"qtagent-conversation","version":1,"id":"@ID@",)"
                            R"("title":"t","created":"2024-05-06T07:08:09.000Z",)"
                            R"("updated":"2024-05-06T07:08:09.000Z","metadata":{},"messages":[]})";
    // The length is given because the leading NUL would otherwise end the text at once: 2 control
    // bytes and 7 letters make 9. An empty reason is contained in any text, so these three rows
    // ask for no particular wording.
    QTest::newRow("not JSON") << QByteArray("\x00\x01garbage", 9) << QString();
    QTest::newRow("cut short") << good.left(good.size() / 2) << QString();
    QTest::newRow("empty file") << QByteArray() << QString();
    QTest::newRow("an array") << QByteArray("[]") << QStringLiteral("not a conversation");
    QTest::newRow("another format")
        << QByteArray(good).replace("qtagent-conversation", "qtagent-checkpoint")
        << QStringLiteral("not a conversation");
    QTest::newRow("newer version") << QByteArray(good).replace("\"version\":1", "\"version\":2")
                                   << QStringLiteral("unknown version 2");
    // This uses up the placeholder, so the test's own replacement finds nothing and the foreign id
    // stays.
    QTest::newRow("another conversation's id")
        << QByteArray(good).replace("@ID@", QUuid::createUuid().toByteArray(QUuid::WithoutBraces))
        << QStringLiteral("another conversation");
    QTest::newRow("title a number")
        << QByteArray(good).replace("\"t\"", "5") << QStringLiteral("\"title\"");
    // Both dates have the same text. The pattern reaches into the next key so that it matches only
    // the updated date, which "metadata" follows, and not the created one, which "updated"
    // follows.
    QTest::newRow("bad date") << QByteArray(good).replace("2024-05-06T07:08:09.000Z\",\"m",
                                                          "yesterday\",\"m")
                              << QStringLiteral("\"updated\"");
    QTest::newRow("messages an object")
        << QByteArray(good).replace("\"messages\":[]", "\"messages\":{}")
        << QStringLiteral("\"messages\"");
    // Messages are counted from 0. The first one is good, so the check has to get past it to name
    // message 1.
    QTest::newRow("a message without role")
        << QByteArray(good).replace(
               "\"messages\":[]", R"("messages":[{"role":"user","content":"ok"},{"content":"x"}])")
        << QStringLiteral("message 1");
    QTest::newRow("a message not an object")
        << QByteArray(good).replace("\"messages\":[]", "\"messages\":[3]")
        << QStringLiteral("message 0: not an object");
}

void tst_JsonFileConversationStore::damagedFileFailsAloneAndIsNeverOverwritten()
{
    QFETCH(QByteArray, damage);
    QFETCH(QString, reason);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileConversationStore store(root.path());
    const QString healthy = store.create(QStringLiteral("healthy"));
    const QString damaged = store.create(QStringLiteral("damaged"));
    QVERIFY(store.append(healthy, {message(QStringLiteral("user"), QStringLiteral("q"))}));
    const QByteArray bytes = QByteArray(damage).replace("@ID@", damaged.toUtf8());
    QVERIFY(writeFile(store.filePath(damaged), bytes));

    // Whether list() or messages() notices depends on where the damage is; each names the file.
    const QVector<ConversationInfo> listed = store.list();
    const bool listNoticed = !store.lastError().isEmpty();
    if (listNoticed) {
        QVERIFY2(store.lastError().contains(store.filePath(damaged)),
                 qPrintable(store.lastError()));
        QVERIFY2(store.lastError().contains(QLatin1String("is damaged")),
                 qPrintable(store.lastError()));
        QVERIFY2(store.lastError().contains(reason), qPrintable(store.lastError()));
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().id, healthy);
    } else {
        // Damage that list() doesn't notice leaves the entry in place, and messages() below must
        // then report it.
        QCOMPARE(listed.size(), 2);
    }
    QVERIFY(store.messages(damaged).isEmpty());
    const QString messagesError = store.lastError();
    QVERIFY2(messagesError.contains(store.filePath(damaged)), qPrintable(messagesError));
    QVERIFY2(messagesError.contains(reason), qPrintable(messagesError));

    // No change reaches the damaged file...
    QString error;
    // Four kinds of change that would rewrite the file. Each must be refused, and the byte
    // comparison after them shows that none wrote before failing.
    QVERIFY(!store.append(damaged, {message(QStringLiteral("user"), QStringLiteral("x"))}, &error));
    QVERIFY2(error.contains(store.filePath(damaged)), qPrintable(error));
    QVERIFY(!store.rename(damaged, QStringLiteral("x"), &error));
    QVERIFY(!store.truncate(damaged, 0, &error));
    QVERIFY(!store.setMetadata(damaged, QJsonObject{{QStringLiteral("a"), 1}}, &error));
    QCOMPARE(contentsOf(store.filePath(damaged)), bytes);

    // ...the healthy one goes on as before...
    QVERIFY2(
        store.append(healthy, {message(QStringLiteral("assistant"), QStringLiteral("a"))}, &error),
        qPrintable(error));
    QCOMPARE(store.messages(healthy).size(), 2);
    // The list is newest first. If the damaged file is still listed, its date from 2024 puts it
    // behind the conversation just changed.
    QCOMPARE(store.list().first().id, healthy);

    // ...and the damaged one can still be removed.
    QVERIFY2(store.remove(damaged, &error), qPrintable(error));
    QVERIFY(!QFile::exists(store.filePath(damaged)));
    QCOMPARE(store.list().size(), 1);
    // With the file gone, list() has nothing to report, and earlier failures must not linger in
    // lastError().
    QVERIFY(store.lastError().isEmpty());
}

void tst_JsonFileConversationStore::strayFilesAreIgnored()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileConversationStore store(root.path());
    const QString id = store.create(QStringLiteral("t"));
    const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVERIFY(writeFile(root.filePath(QStringLiteral("notes.json")), "{}"));
    QVERIFY(writeFile(root.filePath(QStringLiteral("readme.txt")), "hello"));
    // What an interrupted QSaveFile may leave behind, and an id in another spelling.
    QVERIFY(writeFile(root.filePath(other + QStringLiteral(".json.a1B2c3")), "{"));
    QVERIFY(writeFile(root.filePath(other.toUpper() + QStringLiteral(".json")), "{"));
    // Here the name has the right form and only the type is wrong: a directory must not be taken
    // for a conversation file.
    QVERIFY(
        QDir(root.path())
            .mkdir(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".json")));
    const QVector<ConversationInfo> listed = store.list();
    QVERIFY2(store.lastError().isEmpty(), qPrintable(store.lastError()));
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().id, id);
}

void tst_JsonFileConversationStore::metadataIsKeptAcrossRestartWithoutMovingTheConversation()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QJsonObject metadata{{QStringLiteral("page"), QStringLiteral("basicChat")},
                               {QStringLiteral("profile"), QStringLiteral("模拟模型")}};
    QString first, second;
    QDateTime updated;
    {
        // This store is gone at the end of the block, so what the reopened one lists has to come
        // from disk.
        JsonFileConversationStore store(root.path());
        first = store.create(QStringLiteral("first"));
        second = store.create(QStringLiteral("second"));
        // Newest first, so the last entry is the conversation created first. Its time is taken
        // before setMetadata() for the comparison at the end.
        updated = store.list().last().updated;
        // Filled beforehand to show that success clears the text.
        QString error = QStringLiteral("stale");
        QVERIFY2(store.setMetadata(first, metadata, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        // A new id in the right form passes the check on its spelling and fails because no
        // conversation has it.
        QVERIFY(!store.setMetadata(QUuid::createUuid().toString(QUuid::WithoutBraces), metadata,
                                   &error));
        QVERIFY(error.startsWith(QLatin1String("No conversation")));
    }
    JsonFileConversationStore reopened(root.path());
    const QVector<ConversationInfo> listed = reopened.list();
    QCOMPARE(listed.size(), 2);
    // Had setMetadata() counted as a change, this conversation would have a newer time and stand
    // ahead of the second.
    QCOMPARE(listed.last().id, first);
    QCOMPARE(compact(listed.last().metadata), compact(metadata));
    QCOMPARE(listed.last().updated, updated);
}

void tst_JsonFileConversationStore::unwritableDirectoryFailsClearly()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // A plain file where the directory should be: no permission trick, so root fails too.
    const QString blocked = root.filePath(QStringLiteral("blocked"));
    QVERIFY(writeFile(blocked, "x"));
    JsonFileConversationStore store(blocked + QStringLiteral("/conversations"));
    QString error;
    QVERIFY(store.create(QStringLiteral("t"), &error).isEmpty());
    QVERIFY2(error.contains(QLatin1String("Cannot create conversation folder")), qPrintable(error));
    QCOMPARE(store.lastError(), error);
    QVERIFY(store.list().isEmpty());
    // The store must not make room for its folder by removing or replacing the file in the way.
    QCOMPARE(contentsOf(blocked), QByteArray("x"));
}

QTEST_GUILESS_MAIN(tst_JsonFileConversationStore)
#include "tst_jsonfileconversationstore.moc"
