// The contract every checkpoint saver keeps, run against each of them.

#include <QtAgent/JsonFileCheckpointSaver.h>
#include <QtAgent/MemoryCheckpointSaver.h>
#include <QtAgent/SqliteCheckpointSaver.h>
#include <QtAgent/StateGraph.h>

#include "GraphChains.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <memory>
#include <tuple>

#if defined(Q_OS_LINUX)
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Opens savers of one kind on the same storage, so a second one sees what the first saved.
class SaverFactory
{
public:
    // Expects "memory", "json" or "sqlite". For any other string open() returns a memory saver
    // while persists() says true, so a new kind needs its own branch in open(), damage() and
    // storePath().
    explicit SaverFactory(const QString& kind)
        : m_kind(kind)
    {}

    // Each call makes a new saver that the caller owns. For json and sqlite it works on the same
    // storePath() as the ones before; for memory it starts empty.
    std::unique_ptr<CheckpointSaver> open()
    {
        if (m_kind == QLatin1String("json"))
            return std::make_unique<JsonFileCheckpointSaver>(storePath());
        if (m_kind == QLatin1String("sqlite"))
            return std::make_unique<SqliteCheckpointSaver>(storePath());
        return std::make_unique<MemoryCheckpointSaver>();
    }

    // Tells a test whether it may swap its saver for a reopened one; with the memory kind that
    // would lose everything saved so far.
    bool persists() const { return m_kind != QLatin1String("memory"); }

    // Damages the stored form of checkpoint id as a failing disk or a careless hand would;
    // false when there is no such checkpoint.
    bool damage(const QString& id) const
    {
        // Looks for the checkpoint by the id inside each file, so the helper does not need to know
        // how the saver names its files.
        if (m_kind == QLatin1String("json")) {
            QDirIterator it(storePath(), {QStringLiteral("*.json")}, QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                if (!file.open(QIODevice::ReadWrite))
                    return false;
                // A file damaged earlier no longer parses and gives an empty object without an id,
                // so it is passed over and the search goes on. That lets a test damage several
                // checkpoints one after another.
                if (QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("id")) !=
                    id)
                    continue;
                // Shrinking the file also moves the position back from the end, where readAll()
                // left it, so the cut text starts at byte 0.
                file.resize(0);
                return file.write("{\"format\":\"qtagent-checkpoint\",\"ver") > 0;
            }
            return false;
        }
        // The memory kind has no stored form that could be reached from outside the saver.
        if (m_kind != QLatin1String("sqlite"))
            return false;
        bool damaged = false;
        {
            // Uses a connection name of its own, so the damage is done beside the saver's
            // connection rather than through it.
            QSqlDatabase outside =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("damage"));
            outside.setDatabaseName(storePath());
            QSqlQuery query(outside);
            // Cuts only the state column. The row keeps its ids and its place, so the saver still
            // finds it and has to cope with text that does not parse.
            damaged = outside.open() &&
                      query.prepare(QStringLiteral("UPDATE qtagent_checkpoints SET state = "
                                                   "'{\"cut' WHERE checkpoint_id = ?"));
            query.addBindValue(id);
            // An UPDATE that matches no row still executes successfully, so only the row count of
            // 1 tells a damaged checkpoint from an unknown id.
            damaged = damaged && query.exec() && query.numRowsAffected() == 1;
        }
        // Comes after the inner block because Qt wants every QSqlDatabase and QSqlQuery of a
        // connection destroyed before the connection is removed. Removing it also frees the name
        // for the next call.
        QSqlDatabase::removeDatabase(QStringLiteral("damage"));
        return damaged;
    }
    bool isValid() const { return m_root.isValid(); }
    QString rootPath() const { return m_root.path(); }
    // A directory for json, a single database file for sqlite. The memory kind gets a path too,
    // but its saver is never given it.
    QString storePath() const
    {
        return m_root.filePath(m_kind == QLatin1String("json") ? QStringLiteral("checkpoints")
                                                               : QStringLiteral("checkpoints.db"));
    }

private:
    QString m_kind;
    // Deletes the directory and the store in it on destruction, so the factory has to outlive its
    // savers. The tests declare it before them for that reason.
    QTemporaryDir m_root;
};

// Stamps the current time, so two calls with the same arguments can differ in createdAt. Tests
// therefore keep the object they saved and compare against that instead of building it again.
Checkpoint checkpoint(const QString& threadId, const QString& id, const QString& parentId,
                      const QString& nextNode, const QJsonObject& state)
{
    Checkpoint result;
    result.threadId = threadId;
    result.id = id;
    result.parentId = parentId;
    result.createdAt = QDateTime::currentDateTimeUtc();
    result.state = state;
    result.nextNode = nextNode;
    return result;
}

// Mixes what a store may bend: a number, text with Chinese, an emoji outside the BMP and quotes, a
// nested list, and a null that must not turn into a missing key. The number n also appears in the
// text, so states of different checkpoints differ.
QJsonObject sampleState(int n)
{
    return QJsonObject{{QLatin1String("n"), n},
                       {QLatin1String("text"), QStringLiteral("第 %1 步 \U0001F600 \"q\"").arg(n)},
                       {QLatin1String("nested"),
                        QJsonObject{{QLatin1String("list"), QJsonArray{1, QStringLiteral("b")}}}},
                       {QLatin1String("nothing"), QJsonValue::Null}};
}

// Compares field by field so that a failure points at the field. A failing QCOMPARE returns only
// from this helper: the test is marked failed, but its caller runs on.
void compareCheckpoints(const QVector<Checkpoint>& actual, const QVector<Checkpoint>& expected)
{
    // Must come first, as the loop uses the same index for both lists.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        QCOMPARE(actual.at(i).threadId, expected.at(i).threadId);
        QCOMPARE(actual.at(i).id, expected.at(i).id);
        QCOMPARE(actual.at(i).parentId, expected.at(i).parentId);
        QCOMPARE(actual.at(i).createdAt, expected.at(i).createdAt);
        // Equality of QDateTime compares the moment only, so a time read back as local time would
        // pass the line above. The time spec is checked on its own.
        QCOMPARE(actual.at(i).createdAt.timeSpec(), Qt::UTC);
        QCOMPARE(actual.at(i).state, expected.at(i).state);
        QCOMPARE(actual.at(i).nextNode, expected.at(i).nextNode);
    }
}

void addKinds()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory") << "memory";
    QTest::newRow("json files") << "json";
    QTest::newRow("sqlite") << "sqlite";
}

// Ten characters with a NUL as the fourth. A store that passed ids on as C strings would keep only
// "nul".
QString nulId()
{
    return QStringLiteral("nul") + QChar(0) + QStringLiteral("inside");
}

// A state of that many levels, the state itself the first.
QJsonObject nestedState(int levels)
{
    // Builds from the inside out, arrays and objects in turn, so both count as levels. For levels
    // = 3 the loop runs twice: ["bottom"], then {"v": ["bottom"]}, and the outer object is the
    // third level. For levels = 1 it does not run at all.
    QJsonValue value = QStringLiteral("bottom");
    for (int i = 1; i < levels; ++i)
        value = i % 2 ? QJsonValue(QJsonArray{value})
                      : QJsonValue(QJsonObject{{QLatin1String("v"), value}});
    return QJsonObject{{QLatin1String("top"), value}};
}

// For tests that need the store itself: a second saver on it, a second process, or damage from
// outside. The memory kind can offer none of these.
void addPersistentKinds()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("json files") << "json";
    QTest::newRow("sqlite") << "sqlite";
}

// The test binary run with this first argument saves checkpoints into a store and exits: the
// second process of the concurrency test.
const char saveIntoFlag[] = "--save-into";

// tst_checkpointsaver --save-into KIND STORE THREAD PREFIX COUNT: says "ready", waits for a line
// on its input, then saves COUNT checkpoints PREFIX0, PREFIX1, ... into THREAD. Exits 0 when
// every save succeeded, otherwise prints the first failure.
int saveInto(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // Program name, flag and five values make seven; the exit code 2 keeps a wrong call apart from
    // a failed save.
    if (args.size() != 7)
        return 2;
    const QString kind = args.at(2);
    const QString store = args.at(3);
    const QString thread = args.at(4);
    const QString prefix = args.at(5);
    const int count = args.at(6).toInt();
    std::unique_ptr<CheckpointSaver> saver;
    // Anything but "json" is opened as sqlite, which is enough because the test passes only the
    // persistent kinds.
    if (kind == QLatin1String("json"))
        saver = std::make_unique<JsonFileCheckpointSaver>(store);
    else
        saver = std::make_unique<SqliteCheckpointSaver>(store);

    QTextStream out(stdout);
    // Sent only once the saver exists. Qt::endl flushes, and without that the line could sit in
    // the buffer while the parent waits for it.
    out << "ready" << Qt::endl;
    QTextStream in(stdin);
    // Blocks until the parent sends its line, which it does after both processes have reported
    // ready. A closed input also ends the wait.
    in.readLine();
    for (int i = 0; i < count; ++i) {
        QString error;
        // The number i is in both the id and the state, so the parent can check that each
        // checkpoint kept its own content.
        if (!saver->save(checkpoint(thread, prefix + QString::number(i), QString(), QString(),
                                    sampleState(i)),
                         &error)) {
            QTextStream(stderr) << "save " << i << ": " << error << Qt::endl;
            return 1;
        }
    }
    return 0;
}

// The test binary run with this first argument fills a small file system with checkpoints.
const char fullDiskFlag[] = "--fill-disk";
// Its exit code when it cannot make a file system of its own here.
constexpr int noPrivateFileSystem = 77;

#if defined(Q_OS_LINUX)
bool writeProcFile(const char* path, const QByteArray& text)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}
#endif

// tst_checkpointsaver --fill-disk KIND DIRECTORY: mounts a 256 KiB file system over DIRECTORY in
// mount and user namespaces of its own (no root needed, and nothing is mounted outside this
// process), saves checkpoints into it until a save fails and prints that failure. Exits 0 when
// a save failed and every save before it reads back.
int fillDisk(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
#if defined(Q_OS_LINUX)
    // Read before unshare(): in a new user namespace without a mapping, getuid() and getgid() no
    // longer return the caller's real ids.
    const QByteArray uid = QByteArray::number(uint(getuid()));
    const QByteArray gid = QByteArray::number(uint(getgid()));
    // The order matters. unshare() gives the process a user namespace in which it may mount.
    // setgroups has to be denied before an unprivileged process may write gid_map. A map such as
    // "0 1000 1" makes the one outer id 1000 appear as 0 inside. Making all mounts private keeps
    // the tmpfs from spreading to the outer namespace. The chain stops at the first step that
    // fails, and the test is then skipped.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + uid + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + gid + " 1") ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", argv[3], "tmpfs", 0, "size=256k") != 0)
        return noPrivateFileSystem;
#else
    return noPrivateFileSystem;
#endif
    // Built only now, since unshare() with CLONE_NEWUSER works only in a process with a single
    // thread.
    QCoreApplication app(argc, argv);
    const QString kind = QString::fromLocal8Bit(argv[2]);
    const QString directory = QString::fromLocal8Bit(argv[3]);
    std::unique_ptr<CheckpointSaver> saver;
    if (kind == QLatin1String("json"))
        saver = std::make_unique<JsonFileCheckpointSaver>(directory + QStringLiteral("/store"));
    else
        saver = std::make_unique<SqliteCheckpointSaver>(directory + QStringLiteral("/store.db"));

    // The values alone hold 100 * 40 = 4,000 characters, so as plain text about 65 such states
    // would fill 256 KiB. The limit of 1,000 saves below is far beyond that.
    QJsonObject state;
    for (int i = 0; i < 100; ++i)
        state.insert(QStringLiteral("key%1").arg(i), QString(40, QLatin1Char('x')));
    QTextStream out(stdout);
    // Ids count from 0, so at the first failing save the loop variable equals the number of saves
    // that succeeded before it.
    for (int saved = 0; saved < 1000; ++saved) {
        QString error;
        if (saver->save(checkpoint(QStringLiteral("t"), QString::number(saved), QString(),
                                   QString(), state),
                        &error))
            continue;
        out << error << Qt::endl;
        // Reads with the file system still full. Fewer checkpoints than saved would mean the
        // failed save harmed older ones; more would mean it left a part of itself behind.
        const int readable = saver->history(QStringLiteral("t")).size();
        if (readable != saved) {
            out << saved << " saved, " << readable << " read back: " << saver->lastError()
                << Qt::endl;
            return 1;
        }
        return 0;
    }
    // Reached only when 1,000 saves went through, so the size limit never showed. That counts as a
    // failure, because no error text was seen.
    out << "every save succeeded" << Qt::endl;
    return 1;
}

// Runs as far as draft and stops: the result has interruptedBefore set to "review", and resume()
// carries on with review and execute.
StateGraph reviewGraph()
{
    StateGraph graph =
        chainGraph({QStringLiteral("draft"), QStringLiteral("review"), QStringLiteral("execute")});
    graph.addInterruptBefore(QStringLiteral("review"));
    return graph;
}

} // namespace

// Each test takes the saver kind from its table and builds a SaverFactory of its own, so every row
// starts on an empty store in a fresh directory. The usual course is to save, reopen where the
// kind persists, then compare the history with the checkpoints kept in the test.
class CheckpointSaverTest : public QObject
{
    Q_OBJECT

private slots:
    void historyKeepsSaveOrderPerThread_data() { addKinds(); }
    void historyKeepsSaveOrderPerThread();
    void reopenedSaverReadsWhatWasSaved_data();
    void reopenedSaverReadsWhatWasSaved();
    void hostileThreadIdsStayData_data();
    void hostileThreadIdsStayData();
    void lookalikeThreadIdsStayApart_data();
    void lookalikeThreadIdsStayApart();
    void removeThreadLeavesOtherThreads_data() { addKinds(); }
    void removeThreadLeavesOtherThreads();
    void refusesCheckpointWithoutIds_data() { addKinds(); }
    void refusesCheckpointWithoutIds();
    void interleavedSaversOnOneStoreKeepEverySave_data() { addPersistentKinds(); }
    void interleavedSaversOnOneStoreKeepEverySave();
    void twoProcessesSavingIntoOneStoreKeepEverySave_data() { addPersistentKinds(); }
    void twoProcessesSavingIntoOneStoreKeepEverySave();
    void fullDiskFailsSaveSayingSo_data();
    void fullDiskFailsSaveSayingSo();
    void damagedCheckpointCostsOnlyItself_data() { addPersistentKinds(); }
    void damagedCheckpointCostsOnlyItself();
    void refusesCheckpointItCouldNotReadBack_data();
    void refusesCheckpointItCouldNotReadBack();
    void deepestReadableStateIsKept_data();
    void deepestReadableStateIsKept();
    void resumeContinuesFromNewestReadableCheckpoint_data() { addPersistentKinds(); }
    void resumeContinuesFromNewestReadableCheckpoint();
    void interruptedRunResumesThroughReopenedSaver_data();
    void interruptedRunResumesThroughReopenedSaver();
};

void CheckpointSaverTest::historyKeepsSaveOrderPerThread()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    std::unique_ptr<CheckpointSaver> saver = factory.open();

    // The thread saved first sorts last, so the check of threadIds() below can tell sorted order
    // from save order.
    const QString one = QStringLiteral("thread-b");
    const QString two = QStringLiteral("thread-a");
    QVector<Checkpoint> first;
    QVector<Checkpoint> second;
    for (int i = 0; i < 4; ++i) {
        // Even rounds go to thread-b and odd ones to thread-a, so thread-b gets id-0 and id-2. The
        // parent is the last id of the same list: id-2 points to id-0, not to id-1, which was
        // saved in between.
        QVector<Checkpoint>& list = i % 2 ? second : first;
        const QString thread = i % 2 ? two : one;
        list.append(checkpoint(thread, QStringLiteral("id-%1").arg(i),
                               list.isEmpty() ? QString() : list.constLast().id,
                               i == 3 ? QString() : QStringLiteral("node%1").arg(i),
                               sampleState(i)));
        // Holds old text on purpose: a successful save has to clear it, not merely leave it alone.
        QString error = QStringLiteral("stale");
        QVERIFY(saver->save(list.constLast(), &error));
        QVERIFY(error.isEmpty());
        QVERIFY(saver->lastError().isEmpty());
    }

    compareCheckpoints(saver->history(one), first);
    compareCheckpoints(saver->history(two), second);
    QCOMPARE(saver->threadIds(), (QStringList{two, one}));
    // An unknown thread is no error, only an empty history.
    QVERIFY(saver->history(QStringLiteral("unknown")).isEmpty());
    QVERIFY(saver->lastError().isEmpty());
}

void CheckpointSaverTest::reopenedSaverReadsWhatWasSaved_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("json files") << "json";
    QTest::newRow("sqlite") << "sqlite";
}

void CheckpointSaverTest::reopenedSaverReadsWhatWasSaved()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());

    QVector<Checkpoint> saved{checkpoint(QStringLiteral("t"), QStringLiteral("c1"), QString(),
                                         QStringLiteral("b"), sampleState(1)),
                              checkpoint(QStringLiteral("t"), QStringLiteral("c2"),
                                         QStringLiteral("c1"), QString(), sampleState(2))};
    {
        // The inner block destroys this saver before the next one opens, so the second can know
        // the checkpoints only from the store.
        std::unique_ptr<CheckpointSaver> saver = factory.open();
        for (const Checkpoint& each : saved)
            QVERIFY(saver->save(each));
    }
    {
        std::unique_ptr<CheckpointSaver> reopened = factory.open();
        compareCheckpoints(reopened->history(QStringLiteral("t")), saved);
        QCOMPARE(reopened->threadIds(), QStringList{QStringLiteral("t")});
        // A save after reopening goes after the ones before it.
        saved.append(checkpoint(QStringLiteral("t"), QStringLiteral("c3"), QStringLiteral("c2"),
                                QStringLiteral("b"), sampleState(3)));
        QVERIFY(reopened->save(saved.constLast()));
    }
    // Opened a third time, to see that the order across two sessions is itself stored.
    compareCheckpoints(factory.open()->history(QStringLiteral("t")), saved);
}

void CheckpointSaverTest::hostileThreadIdsStayData_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("threadId");

    const QStringList kinds{QStringLiteral("memory"), QStringLiteral("json"),
                            QStringLiteral("sqlite")};
    // Each id would do harm if used raw: as a path it climbs, nests or is too long, as SQL it ends
    // the string, as a pattern it matches other threads. "NEIGHBOUR" differs only by case from the
    // thread saved beside it, so ignoring case would merge the two.
    const QVector<QPair<const char*, QString>> ids{
        {"parent path", QStringLiteral("../x")},
        {"dot dot", QStringLiteral("..")},
        {"slash", QStringLiteral("a/b")},
        {"absolute path", QStringLiteral("/etc/passwd")},
        {"backslash and drive", QStringLiteral("C:\\x\\y")},
        {"nul byte", nulId()},
        {"10,000 characters", QString(10000, QLatin1Char('x'))},
        {"sql quote", QStringLiteral("'; DROP TABLE qtagent_checkpoints; --")},
        {"case differs", QStringLiteral("NEIGHBOUR")},
        {"wildcards", QStringLiteral("*?%_[]")},
        {"lone surrogate", QStringLiteral("ticket-") + QChar(0xD83D)},
    };
    // Three kinds times eleven ids give 33 rows; the kind goes into the row name to keep the names
    // distinct.
    for (const QString& kind : kinds) {
        for (const auto& id : ids)
            QTest::addRow("%s, %s", qPrintable(kind), id.first) << kind << id.second;
    }
}

void CheckpointSaverTest::hostileThreadIdsStayData()
{
    QFETCH(QString, kind);
    QFETCH(QString, threadId);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());

    const QString neighbour = QStringLiteral("neighbour");
    const Checkpoint neighbourPoint =
        checkpoint(neighbour, QStringLiteral("n1"), QString(), QStringLiteral("a"), sampleState(0));
    // The second checkpoint uses the odd text also as its own id and as its next node, so those
    // fields are tested along with the thread id.
    const QVector<Checkpoint> hostile{
        checkpoint(threadId, QStringLiteral("h1"), QString(), QStringLiteral("a"), sampleState(1)),
        checkpoint(threadId, threadId, QStringLiteral("h1"), threadId, sampleState(2))};

    std::unique_ptr<CheckpointSaver> saver = factory.open();
    QVERIFY2(saver->save(neighbourPoint), qPrintable(saver->lastError()));
    for (const Checkpoint& each : hostile)
        QVERIFY2(saver->save(each), qPrintable(saver->lastError()));
    // Only the persistent kinds are reopened; a new memory saver would be empty and fail every
    // check below.
    if (factory.persists())
        saver = factory.open();

    compareCheckpoints(saver->history(threadId), hostile);
    compareCheckpoints(saver->history(neighbour), {neighbourPoint});
    QStringList expected{neighbour, threadId};
    // QString sorts by UTF-16 code unit, so "NEIGHBOUR" comes before "neighbour". threadIds() has
    // to use the same order.
    std::sort(expected.begin(), expected.end());
    QCOMPARE(saver->threadIds(), expected);

    // Nothing was written beside the store, whatever the id spells.
    QDirIterator it(factory.rootPath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The prefix lets through the files inside the json directory and also those SQLite puts
        // next to its database, such as checkpoints.db-wal.
        QVERIFY2(path == factory.storePath() || path.startsWith(factory.storePath()),
                 qPrintable(path));
        // Catches an id copied into a file name: the one with 10,000 characters is longer than
        // common file systems allow for a name.
        QVERIFY2(it.fileName().size() <= 80, qPrintable(path));
    }

    // Removal has to match the id exactly. If "*?%_[]" were taken as a pattern, or case were
    // ignored, the neighbour could go with it.
    QVERIFY(saver->removeThread(threadId));
    QVERIFY(saver->history(threadId).isEmpty());
    compareCheckpoints(saver->history(neighbour), {neighbourPoint});
}

void CheckpointSaverTest::lookalikeThreadIdsStayApart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("threadId");
    QTest::addColumn<QString>("lookalike");

    // What a lone surrogate turns into when a saver passes it through UTF-8 on the way.
    const QChar high(0xD83D);
    const QChar low(0xDE00);
    // Encoders replace a lone surrogate with "?" or U+FFFD, so both are tried as the lookalike.
    // The fourth pair aims at decoding: x is 0x78, and joining 0xD83D with its low ten bits as if
    // they were a second half gives 0xD83D 0xDC78, which is U+1F478.
    const QVector<std::tuple<const char*, QString, QString>> pairs{
        {"lone high surrogate and question mark", QStringLiteral("ticket-") + high,
         QStringLiteral("ticket-?")},
        {"lone high surrogate and replacement character", QStringLiteral("ticket-") + high,
         QStringLiteral("ticket-") + QChar(0xFFFD)},
        {"lone low surrogate and question mark", low + QStringLiteral("x"), QStringLiteral("?x")},
        {"high surrogate before a letter and the pair they would make", high + QStringLiteral("x"),
         QString::fromUcs4(U"\U0001F478")},
        {"surrogates reversed and two question marks", QString(low) + high, QStringLiteral("??")},
    };
    for (const char* kind : {"memory", "json", "sqlite"}) {
        for (const auto& [name, id, lookalike] : pairs)
            QTest::addRow("%s, %s", kind, name) << QString::fromLatin1(kind) << id << lookalike;
    }
}

void CheckpointSaverTest::lookalikeThreadIdsStayApart()
{
    QFETCH(QString, kind);
    QFETCH(QString, threadId);
    QFETCH(QString, lookalike);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());

    // The checkpoint ids and node names are kept as exactly as the thread ids.
    const QVector<Checkpoint> first{
        checkpoint(threadId, threadId, QString(), lookalike, sampleState(1)),
        checkpoint(threadId, lookalike, threadId, threadId, sampleState(2))};
    // The other thread repeats an id already used in the first, so checkpoint ids have to be kept
    // apart per thread.
    const QVector<Checkpoint> second{
        checkpoint(lookalike, lookalike, QString(), threadId, sampleState(3))};
    std::unique_ptr<CheckpointSaver> saver = factory.open();
    // If a saver folded the two spellings into one, all three saves would land in a single thread
    // and two ids within it would clash.
    for (const Checkpoint& each : first + second)
        QVERIFY2(saver->save(each), qPrintable(saver->lastError()));
    if (factory.persists())
        saver = factory.open();

    compareCheckpoints(saver->history(threadId), first);
    // A read that had to leave something out still returns the rest and says so only in
    // lastError(), so that is checked after every read.
    QVERIFY2(saver->lastError().isEmpty(), qPrintable(saver->lastError()));
    compareCheckpoints(saver->history(lookalike), second);
    QVERIFY2(saver->lastError().isEmpty(), qPrintable(saver->lastError()));
    QStringList expected{threadId, lookalike};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(saver->threadIds(), expected);
    QVERIFY2(saver->lastError().isEmpty(), qPrintable(saver->lastError()));

    QVERIFY(saver->removeThread(threadId));
    QVERIFY(saver->history(threadId).isEmpty());
    compareCheckpoints(saver->history(lookalike), second);
    QCOMPARE(saver->threadIds(), QStringList{lookalike});
}

void CheckpointSaverTest::removeThreadLeavesOtherThreads()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    std::unique_ptr<CheckpointSaver> saver = factory.open();

    const Checkpoint kept = checkpoint(QStringLiteral("kept"), QStringLiteral("k"), QString(),
                                       QString(), sampleState(1));
    QVERIFY(saver->save(kept));
    for (int i = 0; i < 3; ++i)
        QVERIFY(saver->save(checkpoint(QStringLiteral("gone"), QString::number(i), QString(),
                                       QString(), sampleState(i))));

    // The old text shows that a successful removal clears the error.
    QString error = QStringLiteral("stale");
    QVERIFY(saver->removeThread(QStringLiteral("gone"), &error));
    QVERIFY(error.isEmpty());
    // Removing a thread that does not exist succeeds, so callers need not look first.
    QVERIFY(saver->removeThread(QStringLiteral("never there"), &error));
    // Reopened so that the checks see the removal in the store and not just in the saver that made
    // it.
    if (factory.persists())
        saver = factory.open();
    QVERIFY(saver->history(QStringLiteral("gone")).isEmpty());
    QCOMPARE(saver->threadIds(), QStringList{QStringLiteral("kept")});
    compareCheckpoints(saver->history(QStringLiteral("kept")), {kept});

    // A removed thread starts afresh.
    const Checkpoint again = checkpoint(QStringLiteral("gone"), QStringLiteral("again"), QString(),
                                        QString(), sampleState(9));
    QVERIFY(saver->save(again));
    compareCheckpoints(saver->history(QStringLiteral("gone")), {again});
}

void CheckpointSaverTest::refusesCheckpointWithoutIds()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    std::unique_ptr<CheckpointSaver> saver = factory.open();

    QString error;
    // Both ids are required, and a refusal gives the same text through the out parameter and
    // through lastError().
    QVERIFY(!saver->save(
        checkpoint(QString(), QStringLiteral("id"), QString(), QString(), sampleState(1)), &error));
    QCOMPARE(error, QStringLiteral("Checkpoint has no thread id."));
    QCOMPARE(saver->lastError(), error);
    QVERIFY(!saver->save(
        checkpoint(QStringLiteral("t"), QString(), QString(), QString(), sampleState(1)), &error));
    QCOMPARE(error, QStringLiteral("Checkpoint of thread 't' has no id."));
    // Neither refused save may leave a thread behind. This read succeeds, and with that it clears
    // lastError(), as the next line checks.
    QVERIFY(saver->threadIds().isEmpty());
    QVERIFY(saver->lastError().isEmpty());
}

void CheckpointSaverTest::interleavedSaversOnOneStoreKeepEverySave()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    // Both are opened before the first save, so neither can have read the other's checkpoints at
    // opening.
    std::unique_ptr<CheckpointSaver> first = factory.open();
    std::unique_ptr<CheckpointSaver> second = factory.open();

    QVector<Checkpoint> saved;
    for (int i = 0; i < 40; ++i) {
        // Every third save, starting with i = 0, goes to the second saver: 14 of the 40 against
        // 26. Each saver has to place its checkpoint after those the other has added since its own
        // last save.
        CheckpointSaver* saver = i % 3 ? first.get() : second.get();
        saved.append(checkpoint(QStringLiteral("shared"), QStringLiteral("c%1").arg(i), QString(),
                                QString(), sampleState(i)));
        QVERIFY2(saver->save(saved.constLast()), qPrintable(saver->lastError()));
    }
    compareCheckpoints(first->history(QStringLiteral("shared")), saved);
    compareCheckpoints(second->history(QStringLiteral("shared")), saved);
    compareCheckpoints(factory.open()->history(QStringLiteral("shared")), saved);
}

void CheckpointSaverTest::twoProcessesSavingIntoOneStoreKeepEverySave()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    const QString thread = QStringLiteral("shared");
    const int count = 300;
    // Created before the two start, so neither races the other creating it.
    QVERIFY(factory.open()->save(
        checkpoint(thread, QStringLiteral("first"), QString(), QString(), sampleState(0))));

    std::unique_ptr<QProcess> processes[2];
    const QString prefixes[2] = {QStringLiteral("a"), QStringLiteral("b")};
    for (int i = 0; i < 2; ++i) {
        processes[i] = std::make_unique<QProcess>();
        // Starts this same binary again; main() sees the flag and calls saveInto(). The order of
        // the arguments has to match the positions read there.
        processes[i]->start(QCoreApplication::applicationFilePath(),
                            {QLatin1String(saveIntoFlag), kind, factory.storePath(), thread,
                             prefixes[i], QString::number(count)});
    }
    // Both say ready before either saves, so their saves overlap.
    for (const auto& process : processes)
        QTRY_VERIFY_WITH_TIMEOUT(process->canReadLine() || process->state() == QProcess::NotRunning,
                                 60000);
    for (const auto& process : processes) {
        // A child that died early also ended the wait above. It has no "ready" to give, so the
        // test fails here.
        QCOMPARE(process->readLine().trimmed(), QByteArray("ready"));
        process->write("go\n");
        process->closeWriteChannel();
    }
    for (const auto& process : processes) {
        // Leaves the event loop running while it waits, which QProcess needs to notice the exit.
        QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 120000);
        QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0,
                 process->readAllStandardError().constData());
    }

    // Every save reported success, so every one is there, each process's in its own order.
    std::unique_ptr<CheckpointSaver> saver = factory.open();
    const QVector<Checkpoint> history = saver->history(thread);
    QVERIFY2(saver->lastError().isEmpty(), qPrintable(saver->lastError()));
    // The checkpoint saved up front plus 300 from each process, so 601.
    QCOMPARE(history.size(), 1 + 2 * count);
    QCOMPARE(history.constFirst().id, QStringLiteral("first"));
    // Counts the next number expected from each process. The two may mix freely, as in a0, b0, b1,
    // a1, but within one prefix the numbers have to rise without gap or repeat.
    int next[2] = {0, 0};
    for (const Checkpoint& each : history.mid(1)) {
        const int which = each.id.startsWith(prefixes[0]) ? 0 : 1;
        QCOMPARE(each.id, prefixes[which] + QString::number(next[which]));
        QCOMPARE(each.state, sampleState(next[which]));
        ++next[which];
    }
    QCOMPARE(next[0], count);
    QCOMPARE(next[1], count);
}

void CheckpointSaverTest::fullDiskFailsSaveSayingSo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    // The system's text for a full device, expected inside the saver's message; the sqlite row
    // expects SQLite's own wording instead.
    QTest::newRow("json files") << "json"
                                << "No space left on device";
    QTest::newRow("sqlite") << "sqlite"
                            << "database or disk is full";
}

void CheckpointSaverTest::fullDiskFailsSaveSayingSo()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());

    QProcess process;
    // The child mounts its small file system over this directory, but only in its own namespace.
    // Here the directory stays as it was.
    process.start(QCoreApplication::applicationFilePath(),
                  {QLatin1String(fullDiskFlag), kind, mountPoint.path()});
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 120000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // Comes before the general check of the exit code: a system that forbids such a mount says
    // nothing about the savers.
    if (process.exitCode() == noPrivateFileSystem)
        QSKIP("This system lets no process mount a file system of its own.");
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    QVERIFY2(process.exitCode() == 0,
             qPrintable(output + QString::fromLocal8Bit(process.readAllStandardError())));
    QVERIFY2(output.contains(why), qPrintable(output));
    // The message has to name the place as well as the reason, so a user can tell which disk is
    // full.
    QVERIFY2(output.contains(mountPoint.path()), qPrintable(output));
    // Nothing was written here: the file system was the child's own.
    QVERIFY(QDir(mountPoint.path()).isEmpty());
}

void CheckpointSaverTest::damagedCheckpointCostsOnlyItself()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    std::unique_ptr<CheckpointSaver> saver = factory.open();
    QVector<Checkpoint> saved;
    for (int i = 1; i <= 3; ++i) {
        saved.append(checkpoint(QStringLiteral("t"), QStringLiteral("c%1").arg(i), QString(),
                                QStringLiteral("n"), sampleState(i)));
        QVERIFY(saver->save(saved.constLast()));
    }
    QVERIFY(factory.damage(QStringLiteral("c2")));
    // Index 1 is c2, the damaged one; what is left, c1 and c3, is what the history should still
    // return.
    saved.remove(1);

    compareCheckpoints(saver->history(QStringLiteral("t")), saved);
    // The history is returned without c2, and lastError() is the only sign that something was left
    // out.
    QVERIFY2(saver->lastError().contains(QLatin1String("corrupt")), qPrintable(saver->lastError()));
    // Saving into the thread still succeeds, and what it saved reads back, also reopened.
    saved.append(checkpoint(QStringLiteral("t"), QStringLiteral("c4"), QStringLiteral("c3"),
                            QString(), sampleState(4)));
    QString error;
    QVERIFY(saver->save(saved.constLast(), &error));
    QVERIFY(error.isEmpty());
    // Read by a new saver, so c4 has to stand after c3 in the store itself despite the damaged
    // entry between c1 and c3.
    compareCheckpoints(factory.open()->history(QStringLiteral("t")), saved);
    QCOMPARE(saver->threadIds(), QStringList{QStringLiteral("t")});
}

void CheckpointSaverTest::refusesCheckpointItCouldNotReadBack_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QDateTime>("createdAt");
    QTest::addColumn<int>("nesting");
    QTest::addColumn<QString>("error");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const char* kind : {"memory", "json", "sqlite"}) {
        // Nesting of 1 keeps the state harmless, so only the time can be the reason for the
        // refusal. The memory saver is held to this limit as well.
        QTest::addRow("%s, year 10000", kind)
            << kind << QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC) << 1
            << "Checkpoint 'c' has a time outside the years 1 to 9999.";
        // QDate has no year 0, so year -1 is the one right before year 1 and this moment lies one
        // hour before the allowed range.
        QTest::addRow("%s, a year before 1", kind)
            << kind << QDateTime(QDate(-1, 12, 31), QTime(23, 0), Qt::UTC) << 1
            << "Checkpoint 'c' has a time outside the years 1 to 9999.";
    }
    // Qt's JSON reader stops at 1,024 levels; a saver of JSON text refuses what it could not
    // read back.
    for (const char* kind : {"json", "sqlite"}) {
        // The first depth to be refused; deepestReadableStateIsKept() covers the other side with
        // 1,000.
        QTest::addRow("%s, state nested 1,001 levels", kind)
            << kind << now << 1001 << "Checkpoint 'c' has a state nested deeper than 1000 levels.";
        // A hundred times the limit, so the check has to stop in time instead of following the
        // nesting all the way down.
        QTest::addRow("%s, state nested 100,000 levels", kind)
            << kind << now << 100000
            << "Checkpoint 'c' has a state nested deeper than 1000 levels.";
    }
}

void CheckpointSaverTest::refusesCheckpointItCouldNotReadBack()
{
    QFETCH(QString, kind);
    QFETCH(QDateTime, createdAt);
    QFETCH(int, nesting);
    QFETCH(QString, error);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    std::unique_ptr<CheckpointSaver> saver = factory.open();

    Checkpoint refused =
        checkpoint(QStringLiteral("t"), QStringLiteral("c"), QString(), QString(), QJsonObject());
    refused.createdAt = createdAt;
    refused.state = nestedState(nesting);
    // Shows that Qt itself accepts the date, so the refusal is about the range of years and not
    // about an invalid time.
    QVERIFY(createdAt.isValid());
    QString actual;
    QVERIFY(!saver->save(refused, &actual));
    QCOMPARE(actual, error);
    QCOMPARE(saver->lastError(), error);
    // A refused checkpoint may not leave even its thread in the store.
    QVERIFY(saver->threadIds().isEmpty());
}

void CheckpointSaverTest::deepestReadableStateIsKept_data()
{
    addKinds();
}

void CheckpointSaverTest::deepestReadableStateIsKept()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    const QVector<Checkpoint> saved{checkpoint(QStringLiteral("t"), QStringLiteral("c"), QString(),
                                               QString(), nestedState(1000))};
    // This saver is gone after the statement, so the comparison below reads from the store.
    QVERIFY(factory.open()->save(saved.constFirst()));
    std::unique_ptr<CheckpointSaver> saver = factory.open();
    // For the memory kind the test ends with the successful save, as the second saver shares
    // nothing with the first.
    if (factory.persists())
        compareCheckpoints(saver->history(QStringLiteral("t")), saved);
}

void CheckpointSaverTest::resumeContinuesFromNewestReadableCheckpoint()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    const QString thread = QStringLiteral("review-2");
    StateGraph graph = reviewGraph();
    // A second stop, so the run advances by one node per resume and leaves a checkpoint before
    // execute that can be damaged.
    graph.addInterruptBefore(QStringLiteral("execute"));
    const auto ran = [](const GraphRunResult& result) {
        return result.state.value(QLatin1String("ran")).toArray();
    };

    std::unique_ptr<CheckpointSaver> saver = factory.open();
    // Runs draft and stops. The id kept below is the checkpoint that the later resume has to fall
    // back to.
    GraphRunResult result = graph.run(QJsonObject(), thread, saver.get());
    QCOMPARE(result.interruptedBefore, QStringLiteral("review"));
    const QString beforeReview = result.checkpointId;
    result = graph.resume(thread, saver.get());
    QCOMPARE(result.interruptedBefore, QStringLiteral("execute"));
    // Damages the newest checkpoint, the one taken after review had run.
    QVERIFY(factory.damage(result.checkpointId));

    // The newest checkpoint that reads is the one before review, so review runs again.
    result =
        graph.resume(thread, factory.open().get(), QJsonObject{{QLatin1String("again"), true}});
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(result.interruptedBefore, QStringLiteral("execute"));
    // The entry for review appears once: the state came from before review, so nothing of the lost
    // step is left in it.
    QCOMPARE(ran(result), (QJsonArray{QStringLiteral("draft"), QStringLiteral("review")}));
    QVERIFY(result.state.value(QLatin1String("again")).toBool());
    // Read through the older saver, which also has to see the checkpoint that another saver has
    // just written. The error it reports is the damaged entry still in the store.
    const QVector<Checkpoint> history = saver->history(thread);
    QVERIFY(!saver->lastError().isEmpty());
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(0).id, beforeReview);
    QCOMPARE(history.at(1).id, result.checkpointId);
    // The new checkpoint hangs on the one it was resumed from, so the chain of parents skips the
    // damaged one.
    QCOMPARE(history.at(1).parentId, beforeReview);

    result = graph.resume(thread, saver.get());
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVERIFY(!result.interrupted);
    QCOMPARE(ran(result), (QJsonArray{QStringLiteral("draft"), QStringLiteral("review"),
                                      QStringLiteral("execute")}));

    // With nothing readable left, a resume fails naming the damage instead of starting over.
    for (const Checkpoint& each : saver->history(thread))
        QVERIFY(factory.damage(each.id));
    // An error is the right answer here: running from the first node again would silently repeat
    // work that had already been done.
    result = graph.resume(thread, saver.get());
    QVERIFY2(result.error.contains(QLatin1String("corrupt")), qPrintable(result.error));
    QCOMPARE(result.error, saver->lastError());
}

void CheckpointSaverTest::interruptedRunResumesThroughReopenedSaver_data()
{
    addKinds();
}

void CheckpointSaverTest::interruptedRunResumesThroughReopenedSaver()
{
    QFETCH(QString, kind);
    SaverFactory factory(kind);
    QVERIFY(factory.isValid());
    const QString thread = QStringLiteral("review-1");
    const StateGraph graph = reviewGraph();

    std::unique_ptr<CheckpointSaver> saver = factory.open();
    GraphRunResult result = graph.run(QJsonObject{{QLatin1String("task"), 1}}, thread, saver.get());
    QVERIFY(result.interrupted);
    QCOMPARE(result.interruptedBefore, QStringLiteral("review"));
    // The resume below then has only the stored checkpoint to go by, as after a restart of the
    // program.
    if (factory.persists())
        saver = factory.open();

    // The object passed here is merged into the saved state: "approved" is added while "task" from
    // the first run stays.
    result = graph.resume(thread, saver.get(), QJsonObject{{QLatin1String("approved"), true}});
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(
        result.state.value(QLatin1String("ran")).toArray(),
        (QJsonArray{QStringLiteral("draft"), QStringLiteral("review"), QStringLiteral("execute")}));
    QVERIFY(result.state.value(QLatin1String("approved")).toBool());
    QCOMPARE(result.state.value(QLatin1String("task")).toInt(), 1);

    const QVector<Checkpoint> history = saver->history(thread);
    // One checkpoint for each of the three nodes: one from the interrupted run and two from the
    // resume.
    QCOMPARE(history.size(), 3);
    QCOMPARE(history.constLast().id, result.checkpointId);
    // An empty next node marks the end of the graph, so nothing is left to resume.
    QVERIFY(history.constLast().nextNode.isEmpty());
}

// Written out instead of using the QTEST macro because the tests start this binary again as a
// child. The flags are looked at before anything else, so a child never runs the tests, and
// fillDisk() gets a process without a QCoreApplication yet.
int main(int argc, char* argv[])
{
    if (argc > 1 && qstrcmp(argv[1], saveIntoFlag) == 0)
        return saveInto(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], fullDiskFlag) == 0)
        return fillDisk(argc, argv);
    QCoreApplication app(argc, argv);
    CheckpointSaverTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_checkpointsaver.moc"
