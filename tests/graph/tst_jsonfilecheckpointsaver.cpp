/*
 * Exercises a checkpoint saver that keeps checkpoints as numbered JSON files in one folder per
 * thread, using real temporary directories. A test saves through the saver, then limits, damages,
 * renames or plants files behind its back, and checks what save(), history(), threadIds() and
 * lastError() report. The helpers build a checkpoint for thread "t" and read the directory tree
 * back, so a test can find a file or compare the tree before and after. lastError() describes the
 * latest call on the saver, so a check of it has to follow the call it is about.
 */
#include <QtAgent/JsonFileCheckpointSaver.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#endif

using namespace HalvernQtLib::QtAgent;

namespace {

// No parent is set, and the thread is fixed to "t" because most checks read that one history. A
// test that needs another thread overwrites threadId on the returned value before saving.
Checkpoint checkpoint(const QString& id, const QJsonObject& state = QJsonObject())
{
    Checkpoint result;
    result.threadId = QStringLiteral("t");
    result.id = id;
    result.createdAt = QDateTime::currentDateTimeUtc();
    result.state = state;
    result.nextNode = QStringLiteral("next");
    return result;
}

// Every file under the directory with its contents.
QMap<QString, QByteArray> filesUnder(const QString& directory)
{
    // QMap keeps its keys sorted, so keys() lists numbered files of one folder in name order, and
    // comparing two maps compares names and bytes together. numbersGrowPastTheirPaddedWidth()
    // depends on that order.
    QMap<QString, QByteArray> files;
    // Hidden files are included so that a leftover temporary file whose name starts with a dot
    // would show up in a comparison too.
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // A file that cannot be opened is left out of the map without a message. Keys are relative
        // to the directory, so they do not contain the random part of the temporary path.
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(directory).relativeFilePath(file.fileName()), file.readAll());
    }
    return files;
}

// The one file under the directory, or the one of that name.
QString onlyFile(const QString& directory, const QString& name = QString())
{
    // Returns an empty string both when nothing matches and when several files do, so callers
    // cannot mistake one of several for the only one.
    QStringList found;
    const QMap<QString, QByteArray> files = filesUnder(directory);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // Just the last part of the path is compared, so a caller can ask for "0000000001.json"
        // without knowing the name of the thread's folder.
        if (name.isEmpty() || QFileInfo(it.key()).fileName() == name)
            found.append(QDir(directory).filePath(it.key()));
    }
    return found.size() == 1 ? found.constFirst() : QString();
}

} // namespace

// QtTest runs a slot ending in _data first and then the slot of the same name once per row. A row
// gets a fresh temporary directory and saver, so no row sees the files of another.
class JsonFileCheckpointSaverTest : public QObject
{
    Q_OBJECT

private slots:
    void failedWriteSaysWhyAndLeavesEarlierFilesIntact_data();
    void failedWriteSaysWhyAndLeavesEarlierFilesIntact();
    void damagedFileIsSkippedAndNamed_data();
    void damagedFileIsSkippedAndNamed();
    void everyDamagedFileIsNamed();
    void numbersGrowPastTheirPaddedWidth_data();
    void numbersGrowPastTheirPaddedWidth();
    void numberTakenMeanwhileIsSkipped();
    void filesOfEarlierVersionsStayReadable();
    void missingDirectoryReadsAsEmptyAndIsCreatedOnSave();
    void unwritableDirectoryFailsSave();
};

void JsonFileCheckpointSaverTest::failedWriteSaysWhyAndLeavesEarlierFilesIntact_data()
{
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("limit");

    // A checkpoint smaller than Qt's write buffer once reached the disk only at the commit,
    // whose short flush went unnoticed.
    QTest::newRow("smaller than a write buffer") << 20 << 512;
    // With 4000 keys the compact state is 210891 bytes, far over the limit of 16384. The row above
    // gives 1011 bytes (ten entries of 50, ten of 51, braces, less one comma) against 512.
    QTest::newRow("larger than a write buffer") << 4000 << 16 * 1024;
}

void JsonFileCheckpointSaverTest::failedWriteSaysWhyAndLeavesEarlierFilesIntact()
{
#if defined(Q_OS_UNIX)
    QFETCH(int, keys);
    QFETCH(int, limit);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    const Checkpoint first = checkpoint(QStringLiteral("c1"));
    // This save has to come before the limit is set: it takes number 0000000000, so the failing
    // save goes for 0000000001, and it is the earlier file that must survive.
    QVERIFY(saver.save(first));
    const QMap<QString, QByteArray> before = filesUnder(root.path());

    // A file size limit makes the write fail halfway, as a full disk would; root is not
    // exempt from it, unlike from file permissions.
    QJsonObject big;
    for (int i = 0; i < keys; ++i)
        big.insert(QStringLiteral("key%1").arg(i), QString(40, QLatin1Char('x')));
    // The state alone is already over the limit, so the checkpoint file around it cannot fit
    // either. If someone lowers the key count of a row, this check fails instead of the test
    // passing for no reason.
    const int size = int(QJsonDocument(big).toJson(QJsonDocument::Compact).size());
    QVERIFY(size > limit);
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Just the soft limit is lowered. The hard limit stays as it was, which lets an ordinary
    // process raise the soft one again afterwards.
    struct rlimit limited = saved;
    limited.rlim_cur = rlim_t(limit);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with EFBIG instead, and the saver gets an error it can report.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString error;
    // The result is kept and not checked yet, because a failing QVERIFY returns at once and would
    // leave the limit and the ignored signal in force for the rest of the run.
    const bool saved2 = saver.save(checkpoint(QStringLiteral("c2"), big), &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!saved2);
    // The file that failed, what the system said and how far the write got.
    const QString why = QString::fromLocal8Bit(std::strerror(EFBIG));
    // The folder is 64 hex digits and the count of bytes written must equal the limit, for example
    // "512 of ... bytes written" in the first row. The path and the system's message are escaped
    // because both may hold characters special to a regular expression.
    const QRegularExpression expected(
        QStringLiteral("^Cannot write checkpoint file '%1/[0-9a-f]{64}/0000000001\\.json': "
                       "%2 \\(%3 of [0-9]+ bytes written\\)$")
            .arg(QRegularExpression::escape(root.path()), QRegularExpression::escape(why))
            .arg(limit));
    QVERIFY2(expected.match(error).hasMatch(), qPrintable(error));
    QCOMPARE(saver.lastError(), error);
    // Compares the whole tree, so neither a partial 0000000001.json nor a temporary file may
    // remain, and the bytes of c1 must be unchanged.
    QCOMPARE(filesUnder(root.path()), before);
    QCOMPARE(saver.history(QStringLiteral("t")).size(), 1);
    // A read that succeeds clears the error the failed save left.
    QVERIFY(saver.lastError().isEmpty());

    // The same saver and the same large state work once the limit is lifted, so the failure leaves
    // nothing behind that blocks later saves.
    QVERIFY(saver.save(checkpoint(QStringLiteral("c3"), big)));
    const QVector<Checkpoint> history = saver.history(QStringLiteral("t"));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(1).state, big);
#else
    QSKIP("Needs a file size limit to make a write fail.");
#endif
}

void JsonFileCheckpointSaverTest::damagedFileIsSkippedAndNamed_data()
{
    QTest::addColumn<QByteArray>("contents");
    // An empty problem means the row checks only the start of the message, up to "is corrupt: ".
    // The other rows fix the full text.
    QTest::addColumn<QString>("problem");

    // The length is given because the bytes start with a zero: without it QByteArray would stop
    // there and the row would test an empty file.
    QTest::newRow("not JSON") << QByteArray("\x00\x01garbage", 9) << QString();
    QTest::newRow("cut off") << QByteArray(R"({"format":"qtagent-checkpoint","vers)") << QString();
    QTest::newRow("an array") << QByteArray("[1,2]") << QStringLiteral("not a checkpoint");
    QTest::newRow("other format") << QByteArray(R"({"format":"x"})")
                                  << QStringLiteral("not a checkpoint");
    // From here on the rows are well-formed checkpoints with one field wrong, so the message has
    // to name that field and not a parse error.
    QTest::newRow("state not an object")
        << QByteArray(R"({"format":"qtagent-checkpoint","version":1,"threadId":"t","id":"c",)"
                      R"("parentId":"","createdAt":"2026-01-01T00:00:00.000Z","nextNode":"",)"
                      R"("state":[]})")
        << QStringLiteral("\"state\" is missing or not an object");
    QTest::newRow("bad time")
        << QByteArray(R"({"format":"qtagent-checkpoint","version":1,"threadId":"t","id":"c",)"
                      R"("parentId":"","createdAt":"yesterday","nextNode":"","state":{}})")
        << QStringLiteral("\"createdAt\" is not a date and time");
    // The file sits in the folder of "t" but says "u" inside, so the thread id in the file has to
    // be compared with the one asked for.
    QTest::newRow("other thread")
        << QByteArray(R"({"format":"qtagent-checkpoint","version":1,"threadId":"u","id":"c",)"
                      R"("parentId":"","createdAt":"2026-01-01T00:00:00.000Z","nextNode":"",)"
                      R"("state":{}})")
        << QStringLiteral("it belongs to another thread");
}

void JsonFileCheckpointSaverTest::damagedFileIsSkippedAndNamed()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, problem);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    QVERIFY(saver.save(checkpoint(QStringLiteral("c1"))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("c2"))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("c3"))));
    // The second of three files is damaged, so a reader that gave up at the first bad file would
    // lose c3 and one that reported nothing would be caught below.
    const QString path =
        QFileInfo(onlyFile(root.path(), QStringLiteral("0000000001.json"))).filePath();
    QVERIFY(!path.isEmpty());
    Checkpoint other = checkpoint(QStringLiteral("o1"));
    other.threadId = QStringLiteral("other");
    QVERIFY(saver.save(other));

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
    // The bytes may still be in QFile's buffer, so the file is closed before the saver reads it.
    file.close();

    // Reads the history anew on each call, which also resets lastError(). The checks of
    // lastError() below therefore belong to the ids() call just before them.
    const auto ids = [&saver](const QString& thread) {
        QStringList result;
        for (const Checkpoint& each : saver.history(thread))
            result.append(each.id);
        return result;
    };
    QCOMPARE(ids(QStringLiteral("t")), (QStringList{QStringLiteral("c1"), QStringLiteral("c3")}));
    const QString prefix = QStringLiteral("Checkpoint file '%1' is corrupt: ").arg(path);
    QVERIFY2(saver.lastError().startsWith(prefix), qPrintable(saver.lastError()));
    if (!problem.isEmpty())
        QCOMPARE(saver.lastError(), prefix + problem);
    // A save into the thread reads back, and the damaged file stays as it was.
    QVERIFY(saver.save(checkpoint(QStringLiteral("c4"))));
    QCOMPARE(ids(QStringLiteral("t")),
             (QStringList{QStringLiteral("c1"), QStringLiteral("c3"), QStringLiteral("c4")}));
    QVERIFY(saver.lastError().startsWith(prefix));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), contents);
    // The damage stays with its thread.
    QCOMPARE(ids(QStringLiteral("other")), QStringList{QStringLiteral("o1")});
    QVERIFY(saver.lastError().isEmpty());
    // The ids come back sorted, "other" before "t", although "t" was saved first. The damage in
    // "t" is not reported here, since that thread still has checkpoints that read.
    QCOMPARE(saver.threadIds(), (QStringList{QStringLiteral("other"), QStringLiteral("t")}));
    QVERIFY(saver.lastError().isEmpty());
}

void JsonFileCheckpointSaverTest::everyDamagedFileIsNamed()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    // Nine saves take the numbers 0 to 8, one digit each, which is why the names below can be
    // built from nine zeros and the index.
    for (int i = 0; i < 9; ++i)
        QVERIFY(saver.save(checkpoint(QStringLiteral("c%1").arg(i))));
    const QString folder =
        QFileInfo(onlyFile(root.path(), QStringLiteral("0000000000.json"))).path();
    QStringList paths;
    // Numbers 0 to 7 are damaged and 8 is kept. Each QFile goes out of scope at the end of its
    // round, which closes it and flushes the single byte before the history is read.
    for (int i = 0; i < 8; ++i) {
        paths.append(QDir(folder).filePath(QStringLiteral("000000000%1.json").arg(i)));
        QFile file(paths.constLast());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{");
    }

    const QVector<Checkpoint> history = saver.history(QStringLiteral("t"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history.at(0).id, QStringLiteral("c8"));
    // Only the first five damaged files get a line, in number order, and the rest are counted: 8
    // damaged less 5 named leaves 3, so there are six lines.
    const QStringList lines = saver.lastError().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 6);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(lines.at(i).startsWith(
                     QStringLiteral("Checkpoint file '%1' is corrupt: ").arg(paths.at(i))),
                 qPrintable(lines.at(i)));
    QCOMPARE(lines.at(5), QStringLiteral("... and 3 more damaged checkpoints."));
    // The thread is still listed: one of its checkpoints reads.
    QCOMPARE(saver.threadIds(), QStringList{QStringLiteral("t")});

    // With none left readable the thread reads as empty, named, and is listed no more.
    QFile last(QDir(folder).filePath(QStringLiteral("0000000008.json")));
    QVERIFY(last.open(QIODevice::WriteOnly | QIODevice::Truncate));
    last.write("[]");
    // This QFile stays in scope during the reads below, so it has to be closed by hand. Now 9
    // files are damaged, and 9 less 5 named gives the 4 in the message.
    last.close();
    QVERIFY(saver.history(QStringLiteral("t")).isEmpty());
    QVERIFY(saver.lastError().contains(QStringLiteral("... and 4 more damaged checkpoints.")));
    QVERIFY(saver.threadIds().isEmpty());
    QVERIFY2(saver.lastError().startsWith(QStringLiteral("Checkpoint file '")),
             qPrintable(saver.lastError()));
}

void JsonFileCheckpointSaverTest::numbersGrowPastTheirPaddedWidth_data()
{
    // One existing file is renamed to "last", and "next" holds the names the two saves after it
    // must get.
    QTest::addColumn<QString>("last");
    QTest::addColumn<QStringList>("next");

    // 9999999999 + 1 needs eleven digits. As text "10000000000.json" sorts before
    // "9999999999.json", so ordering the files by name would put the newer checkpoint first.
    QTest::newRow("ten nines") << "9999999999.json"
                               << QStringList{QStringLiteral("10000000000.json"),
                                              QStringLiteral("10000000001.json")};
    QTest::newRow("eleven digits")
        << "10000000009.json"
        << QStringList{QStringLiteral("10000000010.json"), QStringLiteral("10000000011.json")};
    // This number has twenty digits and is above 18446744073709551615, the largest unsigned 64-bit
    // value, so the count must go on without overflowing or starting over.
    QTest::newRow("past 64 bits") << "99999999999999999999.json"
                                  << QStringList{QStringLiteral("100000000000000000000.json"),
                                                 QStringLiteral("100000000000000000001.json")};
    // A short name counts by its value: after 7 comes 8, padded to ten digits again. By name alone
    // "7.json" would sort after "0000000008.json".
    QTest::newRow("unpadded") << "7.json"
                              << QStringList{QStringLiteral("0000000008.json"),
                                             QStringLiteral("0000000009.json")};
}

void JsonFileCheckpointSaverTest::numbersGrowPastTheirPaddedWidth()
{
    QFETCH(QString, last);
    QFETCH(QStringList, next);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    QVERIFY(saver.save(checkpoint(QStringLiteral("c0"))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("c1"))));
    const QStringList saved = filesUnder(root.path()).keys();
    QCOMPARE(saved.size(), 2);
    const QString folder = QFileInfo(root.filePath(saved.at(0))).path();
    QCOMPARE(QFileInfo(saved.at(0)).fileName(), QStringLiteral("0000000000.json"));
    // Only the name changes, so c1 now holds the highest number and the next save has to count on
    // from there and not from the number of files.
    QVERIFY(QFile::rename(root.filePath(saved.at(1)), QDir(folder).filePath(last)));

    QVERIFY(saver.save(checkpoint(QStringLiteral("c2"))));
    QVERIFY(saver.save(checkpoint(QStringLiteral("c3"))));
    QStringList names = QDir(folder).entryList(QDir::Files);
    // Both lists are sorted as text merely to compare them as sets. The order by number is what
    // the ids from history() check further down.
    std::sort(names.begin(), names.end());
    QStringList expected = QStringList{QStringLiteral("0000000000.json"), last} + next;
    std::sort(expected.begin(), expected.end());
    QCOMPARE(names, expected);
    QStringList ids;
    for (const Checkpoint& each : saver.history(QStringLiteral("t")))
        ids.append(each.id);
    QCOMPARE(ids, (QStringList{QStringLiteral("c0"), QStringLiteral("c1"), QStringLiteral("c2"),
                               QStringLiteral("c3")}));
}

void JsonFileCheckpointSaverTest::numberTakenMeanwhileIsSkipped()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    QVERIFY(saver.save(checkpoint(QStringLiteral("c0"))));
    const QString folder = QFileInfo(onlyFile(root.path())).path();
    // What another saver leaves while it writes its checkpoint into the next number.
    QFile taken(QDir(folder).filePath(QStringLiteral("0000000001.json")));
    // Opening for writing creates the file with no bytes in it. It is left that way, as a number
    // that is taken but has no checkpoint yet.
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    // A folder with the next name but one cannot be created as a file.
    QVERIFY(QDir(folder).mkdir(QStringLiteral("0000000002.json")));

    // Number 1 is held by the empty file and number 2 by the folder, so the save has to move on
    // twice and land on 3.
    QVERIFY2(saver.save(checkpoint(QStringLiteral("c1"))), qPrintable(saver.lastError()));
    QCOMPARE(taken.size(), 0);
    QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("0000000003.json"))));
    const QVector<Checkpoint> history = saver.history(QStringLiteral("t"));
    // The empty file is not reported as damaged, unlike the broken files in the other tests, and
    // it does not count as a checkpoint: the history is c0 and c1.
    QVERIFY2(saver.lastError().isEmpty(), qPrintable(saver.lastError()));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(1).id, QStringLiteral("c1"));
}

void JsonFileCheckpointSaverTest::filesOfEarlierVersionsStayReadable()
{
    // The layout every earlier version wrote: a folder named after the SHA-256 of the thread
    // id's UTF-8, files numbered from ten zeros.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The id has characters outside ASCII, so hashing it in another encoding would give a
    // different folder and the files would not be found.
    const QString thread = QStringLiteral("ticket-7 第二");
    const QString folder = root.filePath(QString::fromLatin1(
        QCryptographicHash::hash(thread.toUtf8(), QCryptographicHash::Sha256).toHex()));
    QVERIFY(QDir().mkpath(folder));
    // Spelled out as literal text and not produced by save(), so a change that alters both writing
    // and reading still has to cope with these bytes.
    const QByteArray earlier[2] = {
        R"({"format":"qtagent-checkpoint","version":1,"threadId":"ticket-7 第二","id":"c1",)"
        R"("parentId":"","createdAt":"2026-01-01T00:00:00.000Z","nextNode":"b",)"
        R"("state":{"n":1}})",
        R"({"format":"qtagent-checkpoint","version":1,"threadId":"ticket-7 第二","id":"c2",)"
        R"("parentId":"c1","createdAt":"2026-01-01T00:00:01.000Z","nextNode":"",)"
        R"("state":{"n":2}})"};
    for (int i = 0; i < 2; ++i) {
        QFile file(QDir(folder).filePath(QStringLiteral("000000000%1.json").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier[i]);
    }

    JsonFileCheckpointSaver saver(root.path());
    // A hash cannot be turned back into the id, so the saver has to take the thread's name from
    // inside the files.
    QCOMPARE(saver.threadIds(), QStringList{thread});
    QVector<Checkpoint> history = saver.history(thread);
    QVERIFY2(saver.lastError().isEmpty(), qPrintable(saver.lastError()));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).id, QStringLiteral("c1"));
    QCOMPARE(history.at(1).parentId, QStringLiteral("c1"));
    QCOMPARE(history.at(1).createdAt, QDateTime(QDate(2026, 1, 1), QTime(0, 0, 1), Qt::UTC));
    QCOMPARE(history.at(1).state, (QJsonObject{{QLatin1String("n"), 2}}));

    Checkpoint later = checkpoint(QStringLiteral("c3"));
    later.threadId = thread;
    // The files planted by hand are numbered 0 and 1, so a new save in the same folder continues
    // with 2.
    QVERIFY(saver.save(later));
    QVERIFY(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("0000000002.json"))));
    QCOMPARE(saver.history(thread).size(), 3);
}

void JsonFileCheckpointSaverTest::missingDirectoryReadsAsEmptyAndIsCreatedOnSave()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Neither "not" nor "yet" exists, so the first save has to create more than one level. Reading
    // before that is no error and leaves lastError() empty.
    const QString directory = root.filePath(QStringLiteral("not/yet"));
    JsonFileCheckpointSaver saver(directory);
    QCOMPARE(saver.directory(), directory);
    QVERIFY(saver.history(QStringLiteral("t")).isEmpty());
    QVERIFY(saver.threadIds().isEmpty());
    QVERIFY(saver.lastError().isEmpty());
    QVERIFY(saver.save(checkpoint(QStringLiteral("c1"))));
    QCOMPARE(saver.history(QStringLiteral("t")).size(), 1);
}

void JsonFileCheckpointSaverTest::unwritableDirectoryFailsSave()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // A file where the directory should be cannot be made into one, whoever runs the test.
    const QString blocked = root.filePath(QStringLiteral("blocked"));
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    JsonFileCheckpointSaver saver(blocked);
    QString error;
    // The thread's folder would have to lie below a regular file, so the save fails while creating
    // the folder and before any checkpoint file is opened.
    QVERIFY(!saver.save(checkpoint(QStringLiteral("c1")), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot create checkpoint folder '")),
             qPrintable(error));
}

// No GUI application is created, so the tests run without a display. The include below is needed
// because a Q_OBJECT class defined in a .cpp file has its moc output compiled in here.
QTEST_GUILESS_MAIN(JsonFileCheckpointSaverTest)
#include "tst_jsonfilecheckpointsaver.moc"
