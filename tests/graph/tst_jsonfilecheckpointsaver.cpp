#include <QtAgent/JsonFileCheckpointSaver.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/resource.h>
#endif

using namespace HalvernQtLib::QtAgent;

namespace {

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
    QMap<QString, QByteArray> files;
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(directory).relativeFilePath(file.fileName()), file.readAll());
    }
    return files;
}

QString onlyFile(const QString& directory)
{
    const QMap<QString, QByteArray> files = filesUnder(directory);
    return files.size() == 1 ? QDir(directory).filePath(files.firstKey()) : QString();
}

} // namespace

class JsonFileCheckpointSaverTest : public QObject
{
    Q_OBJECT

private slots:
    void failedWriteLeavesEarlierFilesIntact();
    void damagedFileFailsHistoryClearly_data();
    void damagedFileFailsHistoryClearly();
    void missingDirectoryReadsAsEmptyAndIsCreatedOnSave();
    void unwritableDirectoryFailsSave();
};

void JsonFileCheckpointSaverTest::failedWriteLeavesEarlierFilesIntact()
{
#if defined(Q_OS_UNIX)
    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    const Checkpoint first = checkpoint(QStringLiteral("c1"));
    QVERIFY(saver.save(first));
    const QMap<QString, QByteArray> before = filesUnder(root.path());

    // A file size limit makes the write fail halfway, as a full disk would; root is not
    // exempt from it, unlike from file permissions.
    QJsonObject big;
    for (int i = 0; i < 4000; ++i)
        big.insert(QStringLiteral("key%1").arg(i), QString(40, QLatin1Char('x')));
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 16 * 1024;
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString error;
    const bool saved2 = saver.save(checkpoint(QStringLiteral("c2"), big), &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!saved2);
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write checkpoint file '")), qPrintable(error));
    QCOMPARE(saver.lastError(), error);
    QCOMPARE(filesUnder(root.path()), before);
    QCOMPARE(saver.history(QStringLiteral("t")).size(), 1);
    QVERIFY(saver.lastError().isEmpty());

    QVERIFY(saver.save(checkpoint(QStringLiteral("c3"), big)));
    const QVector<Checkpoint> history = saver.history(QStringLiteral("t"));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(1).state, big);
#else
    QSKIP("Needs a file size limit to make a write fail.");
#endif
}

void JsonFileCheckpointSaverTest::damagedFileFailsHistoryClearly_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("problem");

    QTest::newRow("not JSON") << QByteArray("\x00\x01garbage", 9) << QString();
    QTest::newRow("cut off") << QByteArray(R"({"format":"qtagent-checkpoint","vers)") << QString();
    QTest::newRow("an array") << QByteArray("[1,2]") << QStringLiteral("not a checkpoint");
    QTest::newRow("other format") << QByteArray(R"({"format":"x"})")
                                  << QStringLiteral("not a checkpoint");
    QTest::newRow("state not an object")
        << QByteArray(R"({"format":"qtagent-checkpoint","version":1,"threadId":"t","id":"c",)"
                      R"("parentId":"","createdAt":"2026-01-01T00:00:00.000Z","nextNode":"",)"
                      R"("state":[]})")
        << QStringLiteral("\"state\" is missing or not an object");
    QTest::newRow("bad time")
        << QByteArray(R"({"format":"qtagent-checkpoint","version":1,"threadId":"t","id":"c",)"
                      R"("parentId":"","createdAt":"yesterday","nextNode":"","state":{}})")
        << QStringLiteral("\"createdAt\" is not a date and time");
    QTest::newRow("other thread")
        << QByteArray(R"({"format":"qtagent-checkpoint","version":1,"threadId":"u","id":"c",)"
                      R"("parentId":"","createdAt":"2026-01-01T00:00:00.000Z","nextNode":"",)"
                      R"("state":{}})")
        << QStringLiteral("it belongs to another thread");
}

void JsonFileCheckpointSaverTest::damagedFileFailsHistoryClearly()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, problem);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    JsonFileCheckpointSaver saver(root.path());
    QVERIFY(saver.save(checkpoint(QStringLiteral("c1"))));
    const QString path = onlyFile(root.path());
    QVERIFY(!path.isEmpty());
    Checkpoint other = checkpoint(QStringLiteral("o1"));
    other.threadId = QStringLiteral("other");
    QVERIFY(saver.save(other));

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
    file.close();

    QVERIFY(saver.history(QStringLiteral("t")).isEmpty());
    const QString prefix = QStringLiteral("Checkpoint file '%1' is corrupt: ").arg(path);
    QVERIFY2(saver.lastError().startsWith(prefix), qPrintable(saver.lastError()));
    if (!problem.isEmpty())
        QCOMPARE(saver.lastError(), prefix + problem);
    // The damage stays with its thread.
    QCOMPARE(saver.history(QStringLiteral("other")).size(), 1);
    QVERIFY(saver.threadIds().contains(QStringLiteral("other")));
}

void JsonFileCheckpointSaverTest::missingDirectoryReadsAsEmptyAndIsCreatedOnSave()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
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
    QVERIFY(!saver.save(checkpoint(QStringLiteral("c1")), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot create checkpoint folder '")),
             qPrintable(error));
}

QTEST_GUILESS_MAIN(JsonFileCheckpointSaverTest)
#include "tst_jsonfilecheckpointsaver.moc"
