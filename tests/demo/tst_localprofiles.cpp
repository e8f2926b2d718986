/*
 * Checks how model profiles and MCP server entries are read from JSON files and environment
 * variables, from the search order of candidate paths up to the combined start-up result. Some
 * tests call the JSON and environment readers directly, others write real files and go through
 * loadLocalProfiles or loadStartupProfiles, which adds the environment fallback, default URLs and
 * models, keychain references and a report of broken files. Table-driven tests take their rows
 * from the slot with the same name plus _data. Tests that touch the disk build their own scratch
 * directory, so they do not depend on each other's files or on running order. The process working
 * directory is the one piece of shared state, and the test that changes it puts it back.
 */
#include "LocalProfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// A scratch tree for configuration files; candidates are paths inside it.
class ConfigTree
{
public:
    // Creating the directory can fail, so tests check this before writing; otherwise later
    // failures would seem to come from the loader.
    bool isValid() const { return m_dir.isValid(); }
    // Joins without touching the disk, so it also serves for files that must not exist. An empty
    // argument gives the root of the tree itself.
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    // Creates the parent directories and the file, then returns its full path for use as a
    // candidate. If the file cannot be opened it returns a null string, which callers do not
    // check. It can be const because it changes the disk and not the object.
    QString write(const QString& relative, const QByteArray& content) const
    {
        const QString full = path(relative);
        // QFile::open does not create directories, so a path such as "cwd/corvane.local.json"
        // needs its parent first.
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        file.write(content);
        // Leaving the function destroys the QFile, which flushes and closes it, so the loader
        // finds the complete content when it opens the path.
        return full;
    }

private:
    // Deletes the directory with its content when the ConfigTree goes out of scope, so the paths
    // it handed out are valid on disk only as long as the test function runs.
    QTemporaryDir m_dir;
};

// Builds an environment from "NAME=value" strings. It starts empty instead of from the system
// environment, so API keys set on the developer's machine cannot change a result.
QProcessEnvironment environment(const QStringList& assignments)
{
    QProcessEnvironment result;
    for (const QString& assignment : assignments) {
        // Splits at the first equals sign, so a value may contain more of them. "OPENAI_API_KEY="
        // gives a variable that is present but empty, a case several tests need. An assignment
        // without any sign would end up as both name and value.
        const int equals = assignment.indexOf(QLatin1Char('='));
        result.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    return result;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them as tests. There is no init
// or cleanup slot, so whatever a test sets up must be undone by its local objects or by the test
// itself.
class LocalProfilesTest : public QObject
{
    Q_OBJECT

private slots:
    void candidatesInSearchOrder();
    void candidatesWithoutExecutableDirectory();
    void defaultCandidatesStartInWorkingDirectory();

    // A slot ending in _data is run first and supplies the rows, then the slot without the suffix
    // runs once per row. The names must match exactly, or the test runs without its table and
    // QFETCH fails.
    void firstUsableFileWins_data();
    void firstUsableFileWins();
    void noUsableFileLeavesListAndIndex();
    void appendedProfilesKeepExistingOnes();

    void currentProfileClamped_data();
    void currentProfileClamped();
    void nonObjectElementsSkipped();
    void profilesOfStringsOnlyFallBackToEnvironment();
    void rootIsTheProfile_data();
    void rootIsTheProfile();

    void maxRetriesIsClamped_data();
    void maxRetriesIsClamped();
    void contextTokensDefaultsToSixteenThousand_data();
    void contextTokensDefaultsToSixteenThousand();
    void streamingOptionsAreRead_data();
    void streamingOptionsAreRead();
    void thinkingAndCachingAreRead_data();
    void thinkingAndCachingAreRead();
    void typedValues_data();
    void typedValues();

    void environmentProfile_data();
    void environmentProfile();
    void fileWinsOverEnvironment();

    void defaultsFilledAfterLoading_data();
    void defaultsFilledAfterLoading();
    void mockFallbackWithoutFileOrKeys();

    void mcpServersFromFile();
    void mcpServerEntriesThatAreUnusableAreSkipped_data();
    void mcpServerEntriesThatAreUnusableAreSkipped();
    void oauthObjectIsParsed_data();
    void oauthObjectIsParsed();
    void keychainReferencesAreCollectedNotFilledIn();
    void skippedBrokenFilesAreReported();
};

// Pins the order of the four candidates: working directory, executable directory, then a
// HalvernCorvane folder beside the build tree at two heights. From /home/dev/build/x/bin, three
// levels up is /home/dev and four levels up is /home.
void LocalProfilesTest::candidatesInSearchOrder()
{
    const QStringList expected{
        QStringLiteral("/work/run/corvane.local.json"),
        QStringLiteral("/home/dev/build/x/bin/corvane.local.json"),
        QStringLiteral("/home/dev/HalvernCorvane/corvane.local.json"),
        QStringLiteral("/home/HalvernCorvane/corvane.local.json"),
    };
    // The doubled slash and the trailing "/./" must be gone from the result, so "/work//run/./" is
    // expected as "/work/run".
    QCOMPARE(localProfileCandidates(QStringLiteral("/work//run/./"),
                                    QStringLiteral("/home/dev/build/x/bin")),
             expected);
}

// An empty executable directory must drop the three candidates derived from it, not turn them into
// paths relative to the root or the working directory.
void LocalProfilesTest::candidatesWithoutExecutableDirectory()
{
    QCOMPARE(localProfileCandidates(QStringLiteral("/work/run"), QString()),
             QStringList{QStringLiteral("/work/run/corvane.local.json")});
}

// Covers the overloads without explicit paths, first by comparing the lists and then by loading a
// file from a temporary working directory.
void LocalProfilesTest::defaultCandidatesStartInWorkingDirectory()
{
    QCOMPARE(localProfileCandidates(),
             localProfileCandidates(QDir::currentPath(), QCoreApplication::applicationDirPath()));

    ConfigTree tree;
    QVERIFY(tree.isValid());
    tree.write(QStringLiteral("corvane.local.json"), R"({"name": "cwd", "provider": "mock"})");
    // The working directory belongs to the whole process, so it is remembered here and restored
    // before any check on the result.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tree.path(QString())));
    QVector<ModelConfig> profiles;
    int currentIndex = -1;
    // The result is kept in a variable because a failing QVERIFY returns from the function at
    // once; checking here would leave the later tests running in a directory that is about to be
    // deleted.
    const bool loaded = loadLocalProfiles(profiles, currentIndex);
    QDir::setCurrent(previous);

    QVERIFY(loaded);
    QCOMPARE(profiles.size(), 1);
    // The working directory comes first in the order, so this name wins even if a configuration
    // file lies next to the test program.
    QCOMPARE(profiles.at(0).name, QStringLiteral("cwd"));
    QCOMPARE(currentIndex, 0);
}

// Each row describes the first existing candidate and the name of the profile that must result:
// "second" means the search went on, anything else means it stopped there.
void LocalProfilesTest::firstUsableFileWins_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<bool>("firstIsDirectory");
    QTest::addColumn<QString>("expectedName");

    // The object is never closed. The JSON has to be wrapped in QByteArray because a bare literal
    // streams in as a QString and would not match the column type; the expected name is a QString
    // column and can stay a literal.
    QTest::newRow("invalid JSON") << QByteArray(R"({"name": "broken",)") << false << "second";
    // This is valid JSON, but the root has to be an object, so the file counts as unusable like a
    // broken one.
    QTest::newRow("array root") << QByteArray(R"([{"name": "array"}])") << false << "second";
    QTest::newRow("empty file") << QByteArray() << false << "second";
    // A complete object followed by more text is a parse error, so the name "a" must not get
    // through.
    QTest::newRow("trailing garbage") << QByteArray(R"({"name": "a"} x)") << false << "second";
    // Something exists at the path but cannot be read as a file. The content column is not used in
    // this row.
    QTest::newRow("directory") << QByteArray() << true << "second";
    QTest::newRow("valid first") << QByteArray(R"({"name": "first"})") << false << "first";
    // An object root without profiles is still a usable file, whatever the profile says.
    QTest::newRow("empty object") << QByteArray("{}") << false << "";
}

// Offers four candidates: one that does not exist, the one from the row, and two good ones. The
// third file shows that the search stops at the first usable file instead of taking the last or
// merging them.
void LocalProfilesTest::firstUsableFileWins()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, firstIsDirectory);
    QFETCH(QString, expectedName);

    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString firstPath = tree.path(QStringLiteral("cwd/corvane.local.json"));
    if (firstIsDirectory)
        QVERIFY(QDir().mkpath(firstPath));
    else
        tree.write(QStringLiteral("cwd/corvane.local.json"), first);
    const QString secondPath =
        tree.write(QStringLiteral("bin/corvane.local.json"), R"({"name": "second"})");
    const QString thirdPath =
        tree.write(QStringLiteral("src/corvane.local.json"), R"({"name": "third"})");

    QVector<ModelConfig> profiles;
    // Starts at -1 so that the later check for 0 proves the loader wrote the index.
    int currentIndex = -1;
    QVERIFY(loadLocalProfiles(
        {tree.path(QStringLiteral("missing/corvane.local.json")), firstPath, secondPath, thirdPath},
        profiles, currentIndex));
    QCOMPARE(profiles.size(), 1);
    QCOMPARE(profiles.at(0).name, expectedName);
    QCOMPARE(currentIndex, 0);
}

// When no candidate is usable the call returns false and must leave the caller's list and index as
// they were. The candidates cover a syntax error, a missing file, an array root and an empty path.
void LocalProfilesTest::noUsableFileLeavesListAndIndex()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString broken = tree.write(QStringLiteral("a/corvane.local.json"), "not json");
    const QString array = tree.write(QStringLiteral("b/corvane.local.json"), "[]");

    ModelConfig existing;
    existing.name = QStringLiteral("kept");
    QVector<ModelConfig> profiles{existing};
    // 7 lies outside the one-element list, so a loader that reset or clamped the index on failure
    // would be noticed.
    int currentIndex = 7;
    QVERIFY(
        !loadLocalProfiles({broken, tree.path(QStringLiteral("missing.json")), array, QString()},
                           profiles, currentIndex));
    QCOMPARE(profiles.size(), 1);
    QCOMPARE(profiles.at(0).name, QStringLiteral("kept"));
    QCOMPARE(currentIndex, 7);
}

// Profiles from the file go behind those already in the list, and the file's currentProfile is
// moved by the same distance. With one existing entry, 1 in the file becomes 1 + 1 = 2 in the
// list, which is "two"; unshifted it would point at "one".
void LocalProfilesTest::appendedProfilesKeepExistingOnes()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString file =
        tree.write(QStringLiteral("corvane.local.json"),
                   R"({"profiles": [{"name": "one"}, {"name": "two"}], "currentProfile": 1})");

    ModelConfig existing;
    existing.name = QStringLiteral("existing");
    QVector<ModelConfig> profiles{existing};
    int currentIndex = 0;
    QVERIFY(loadLocalProfiles({file}, profiles, currentIndex));
    QCOMPARE(profiles.size(), 3);
    QCOMPARE(profiles.at(0).name, QStringLiteral("existing"));
    // The file's choice, not whatever sits at that position in the whole list.
    QCOMPARE(profiles.at(currentIndex).name, QStringLiteral("two"));
}

// The first column is a piece of JSON with its leading comma, placed after a profiles array of two
// entries. Valid indices are therefore 0 and 1, and an empty piece leaves the member out.
void LocalProfilesTest::currentProfileClamped_data()
{
    QTest::addColumn<QByteArray>("currentProfile");
    QTest::addColumn<int>("expectedIndex");

    QTest::newRow("missing") << QByteArray() << 0;
    QTest::newRow("in range") << QByteArray(R"(, "currentProfile": 1)") << 1;
    QTest::newRow("past the end") << QByteArray(R"(, "currentProfile": 5)") << 1;
    QTest::newRow("negative") << QByteArray(R"(, "currentProfile": -1)") << 0;
    // 1e20 does not fit an int. It still has to end up at the last profile, which means limiting
    // the value before converting it.
    QTest::newRow("huge") << QByteArray(R"(, "currentProfile": 1e20)") << 1;
    // A fraction is treated like a missing value and gives 0; cutting it down to 1 would select
    // the second profile.
    QTest::newRow("fraction") << QByteArray(R"(, "currentProfile": 1.5)") << 0;
    // Numbers in quotes are not converted, so "1" also gives 0.
    QTest::newRow("string") << QByteArray(R"(, "currentProfile": "1")") << 0;
}

void LocalProfilesTest::currentProfileClamped()
{
    QFETCH(QByteArray, currentProfile);
    QFETCH(int, expectedIndex);

    ConfigTree tree;
    QVERIFY(tree.isValid());
    // For the row "past the end" this gives {"profiles": [...], "currentProfile": 5}. The final
    // brace is added here because the row's piece sits inside the root object.
    const QString file =
        tree.write(QStringLiteral("corvane.local.json"),
                   R"({"profiles": [{"name": "one"}, {"name": "two"}])" + currentProfile + "}");
    QVector<ModelConfig> profiles;
    int currentIndex = -1;
    QVERIFY(loadLocalProfiles({file}, profiles, currentIndex));
    QCOMPARE(profiles.size(), 2);
    QCOMPARE(currentIndex, expectedIndex);
}

// Elements that are not objects are dropped, and currentProfile counts among those that remain.
// Index 1 is "b" in the written array but "c" after dropping. The name at the root is ignored
// because the array supplies profiles.
void LocalProfilesTest::nonObjectElementsSkipped()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString file =
        tree.write(QStringLiteral("corvane.local.json"),
                   R"({"name": "root", "profiles": [{"name": "a"}, "b", 3, null, [], {"name": "c"}],
                       "currentProfile": 1})");
    QVector<ModelConfig> profiles;
    int currentIndex = -1;
    QVERIFY(loadLocalProfiles({file}, profiles, currentIndex));
    QCOMPARE(profiles.size(), 2);
    QCOMPARE(profiles.at(0).name, QStringLiteral("a"));
    QCOMPARE(profiles.at(1).name, QStringLiteral("c"));
    QCOMPARE(currentIndex, 1);
}

// Covers a file whose root is a good object but whose profiles array holds nothing usable. It ends
// the search, yet the load returns false, so start-up goes on to the environment.
void LocalProfilesTest::profilesOfStringsOnlyFallBackToEnvironment()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString strings = tree.write(QStringLiteral("a/corvane.local.json"),
                                       R"({"profiles": ["one", "two"], "currentProfile": 1})");
    // The file passed the search, so a later valid one is not looked at either.
    const QString later = tree.write(QStringLiteral("b/corvane.local.json"), R"({"name": "b"})");

    QVector<ModelConfig> profiles;
    int currentIndex = -1;
    QVERIFY(!loadLocalProfiles({strings, later}, profiles, currentIndex));
    QVERIFY(profiles.isEmpty());
    // Unlike the case without any usable file, the index is written here: it goes from -1 to 0.
    QCOMPARE(currentIndex, 0);

    // Same candidates through the start-up path: the environment's profile must appear, not the
    // "b" of the later file.
    const StartupProfiles startup = loadStartupProfiles(
        {strings, later}, environment({QStringLiteral("OPENAI_API_KEY=sk-env")}));
    QCOMPARE(startup.profiles.size(), 1);
    QCOMPARE(startup.profiles.at(0).name, QStringLiteral("OpenAI 环境变量"));
    QCOMPARE(startup.currentIndex, 0);
}

// Forms of the profiles member that make the root object itself the single profile: absent, empty
// or not an array. An array filled with elements of the wrong type is not among them; that case
// gives no profile at all.
void LocalProfilesTest::rootIsTheProfile_data()
{
    QTest::addColumn<QByteArray>("profilesMember");

    QTest::newRow("missing") << QByteArray();
    QTest::newRow("empty array") << QByteArray(R"(, "profiles": [])");
    QTest::newRow("object") << QByteArray(R"(, "profiles": {"name": "inner"})");
    QTest::newRow("string") << QByteArray(R"(, "profiles": "inner")");
}

// Loads the same file twice, once through the plain loader and once through start-up, to show
// which of them fills in defaults. currentProfile is 3, but with a single profile the index must
// be 0.
void LocalProfilesTest::rootIsTheProfile()
{
    QFETCH(QByteArray, profilesMember);

    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString file =
        tree.write(QStringLiteral("corvane.local.json"),
                   R"({"name": "root", "apiKey": "sk-file", "model": "m1", "currentProfile": 3)" +
                       profilesMember + "}");
    QVector<ModelConfig> profiles;
    int currentIndex = -1;
    QVERIFY(loadLocalProfiles({file}, profiles, currentIndex));
    QCOMPARE(profiles.size(), 1);
    QCOMPARE(currentIndex, 0);
    QCOMPARE(profiles.at(0).name, QStringLiteral("root"));
    // The file names no provider, and a missing provider means OpenAI.
    QCOMPARE(profiles.at(0).provider, openAiProviderId());
    QCOMPARE(profiles.at(0).apiKey, QStringLiteral("sk-file"));
    QCOMPARE(profiles.at(0).model, QStringLiteral("m1"));
    // Defaults belong to the start-up step, not to reading the file.
    QVERIFY(profiles.at(0).baseUrl.isEmpty());

    // Start-up adds the missing base URL but must not replace the model the file gave.
    const StartupProfiles startup = loadStartupProfiles({file}, QProcessEnvironment());
    QCOMPARE(startup.profiles.at(0).baseUrl, defaultOpenAiBaseUrl());
    QCOMPARE(startup.profiles.at(0).model, QStringLiteral("m1"));
}

// Separates the stored value from the effective one. The field keeps 0 for "not set", and
// contextTokensOf turns that 0 into 16000.
void LocalProfilesTest::contextTokensDefaultsToSixteenThousand_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("read");
    QTest::addColumn<int>("budget");

    QTest::newRow("absent") << QByteArray("{}") << 0 << 16000;
    QTest::newRow("given") << QByteArray(R"({"contextTokens": 128000})") << 128000 << 128000;
    // An explicit zero cannot be told apart from an absent value and gets the same default.
    QTest::newRow("zero") << QByteArray(R"({"contextTokens": 0})") << 0 << 16000;
    QTest::newRow("negative") << QByteArray(R"({"contextTokens": -5})") << 0 << 16000;
    // A fractional number is rejected as a whole, not rounded to 8000.
    QTest::newRow("fractional") << QByteArray(R"({"contextTokens": 8000.5})") << 0 << 16000;
    QTest::newRow("text") << QByteArray(R"({"contextTokens": "8000"})") << 0 << 16000;
}

void LocalProfilesTest::contextTokensDefaultsToSixteenThousand()
{
    QFETCH(QByteArray, json);
    QFETCH(int, read);
    QFETCH(int, budget);

    // Malformed JSON would give an empty object here and look like the "absent" row, so the rows
    // must be valid JSON.
    const ModelConfig profile = profileFromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(profile.contextTokens, read);
    QCOMPARE(contextTokensOf(profile), budget);
}

// The accepted range is 0 to 10. Whole numbers outside it move to the nearer end, so 50 gives 10
// and -2 gives 0, while a fraction or a text gives the default 0 and not 2 or 3.
void LocalProfilesTest::maxRetriesIsClamped_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("maxRetries");

    QTest::newRow("absent") << QByteArray("{}") << 0;
    QTest::newRow("given") << QByteArray(R"({"maxRetries": 3})") << 3;
    QTest::newRow("above ten") << QByteArray(R"({"maxRetries": 50})") << 10;
    QTest::newRow("negative") << QByteArray(R"({"maxRetries": -2})") << 0;
    QTest::newRow("fractional") << QByteArray(R"({"maxRetries": 2.5})") << 0;
    QTest::newRow("text") << QByteArray(R"({"maxRetries": "3"})") << 0;
}

void LocalProfilesTest::maxRetriesIsClamped()
{
    QFETCH(QByteArray, json);
    QFETCH(int, maxRetries);

    QCOMPARE(profileFromJson(QJsonDocument::fromJson(json).object()).maxRetries, maxRetries);
}

// Both options are off unless the file holds a real JSON true.
void LocalProfilesTest::streamingOptionsAreRead_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("streamToolCalls");
    QTest::addColumn<bool>("includeUsage");

    QTest::newRow("absent") << QByteArray("{}") << false << false;
    QTest::newRow("both on") << QByteArray(R"({"streamToolCalls": true, "includeUsage": true})")
                             << true << true;
    // 1 and "true" are not booleans in JSON and must not switch anything on.
    QTest::newRow("not booleans") << QByteArray(R"({"streamToolCalls": 1, "includeUsage": "true"})")
                                  << false << false;
}

void LocalProfilesTest::streamingOptionsAreRead()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, streamToolCalls);
    QFETCH(bool, includeUsage);

    const ModelConfig profile = profileFromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(profile.streamToolCalls, streamToolCalls);
    QCOMPARE(profile.includeUsage, includeUsage);
}

// A budget of 0 means thinking is off, which is also where negative and wrongly typed values end
// up.
void LocalProfilesTest::thinkingAndCachingAreRead_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("thinkingBudget");
    QTest::addColumn<bool>("promptCaching");

    QTest::newRow("absent") << QByteArray("{}") << 0 << false;
    QTest::newRow("both set") << QByteArray(R"({"thinkingBudget": 4096, "promptCaching": true})")
                              << 4096 << true;
    QTest::newRow("negative budget is off")
        << QByteArray(R"({"thinkingBudget": -5})") << 0 << false;
    QTest::newRow("wrong types") << QByteArray(R"({"thinkingBudget": "2048", "promptCaching": 1})")
                                 << 0 << false;
}

void LocalProfilesTest::thinkingAndCachingAreRead()
{
    QFETCH(QByteArray, json);
    QFETCH(int, thinkingBudget);
    QFETCH(bool, promptCaching);

    const ModelConfig profile = profileFromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(profile.thinkingBudget, thinkingBudget);
    QCOMPARE(profile.promptCaching, promptCaching);
}

// The general rule in this table is that a value of the wrong type counts as absent and leaves the
// default: 1024 tokens, 60000 milliseconds and streaming on. The empty provider is the exception,
// because there the API key decides.
void LocalProfilesTest::typedValues_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("maxTokens");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("stream");

    const QString openai = openAiProviderId();
    const QString mock = mockProviderId();
    QTest::newRow("all defaults") << QByteArray("{}") << "" << openai << "" << 1024 << 60000
                                  << true;
    QTest::newRow("all given")
        << QByteArray(R"({"name": "n", "provider": "deepseek", "model": "m", "maxTokens": 2048,
                          "timeoutMs": 5000, "stream": false, "temperature": 0.9})")
        << "n" << deepSeekProviderId() << "m" << 2048 << 5000 << false;
    // 0.5 must fall back to 60000; cut down to 0 it would give a timeout of no length.
    QTest::newRow("fractional numbers") << QByteArray(R"({"maxTokens": 1500.5, "timeoutMs": 0.5})")
                                        << "" << openai << "" << 1024 << 60000 << true;
    // JSON has one number type, so 2048.0 and 1e4 are whole numbers and must be accepted as 2048
    // and 10000.
    QTest::newRow("integral written as float")
        << QByteArray(R"({"maxTokens": 2048.0, "timeoutMs": 1e4})") << "" << openai << "" << 2048
        << 10000 << true;
    // The text "false" does not turn streaming off; the default of true remains.
    QTest::newRow("numbers as strings")
        << QByteArray(R"({"maxTokens": "2048", "timeoutMs": "5000", "stream": "false"})") << ""
        << openai << "" << 1024 << 60000 << true;
    // 4294967296 is 2 to the power of 32, and keeping just its low 32 bits would give 0. Values
    // that do not fit give the default here, whereas currentProfile is limited to its nearest
    // valid index.
    QTest::newRow("beyond 32 bits")
        << QByteArray(R"({"maxTokens": 4294967296, "timeoutMs": -1e12})") << "" << openai << ""
        << 1024 << 60000 << true;
    QTest::newRow("wrongly typed texts")
        << QByteArray(R"({"name": 5, "provider": true, "model": null, "stream": 0})") << ""
        << openai << "" << 1024 << 60000 << true;
    QTest::newRow("texts not trimmed") << QByteArray(R"({"name": " n ", "model": " m "})") << " n "
                                       << openai << " m " << 1024 << 60000 << true;
    // An empty provider is not the same as a missing one. Without a key it becomes the mock
    // provider, with a key it becomes OpenAI, while a missing or wrongly typed provider is OpenAI
    // even without a key.
    QTest::newRow("empty provider without key") << QByteArray(R"({"provider": "", "apiKey": ""})")
                                                << "" << mock << "" << 1024 << 60000 << true;
    QTest::newRow("empty provider with key") << QByteArray(R"({"provider": "", "apiKey": "sk"})")
                                             << "" << openai << "" << 1024 << 60000 << true;
    // Unknown names pass through unchanged, including their capital letters.
    QTest::newRow("unknown provider kept") << QByteArray(R"({"provider": "Other"})") << ""
                                           << "Other"
                                           << "" << 1024 << 60000 << true;
}

void LocalProfilesTest::typedValues()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, name);
    QFETCH(QString, provider);
    QFETCH(QString, model);
    QFETCH(int, maxTokens);
    QFETCH(int, timeoutMs);
    QFETCH(bool, stream);

    // The parse error is checked so that a typing mistake in a row fails clearly, instead of
    // turning into an empty object whose defaults might match by chance.
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    const ModelConfig profile = profileFromJson(object);
    QCOMPARE(profile.name, name);
    QCOMPARE(profile.provider, provider);
    QCOMPARE(profile.model, model);
    QCOMPARE(profile.maxTokens, maxTokens);
    QCOMPARE(profile.timeoutMs, timeoutMs);
    QCOMPARE(profile.stream, stream);
    // Holds for every row, including the one that gives a temperature of 0.9: the value in the
    // file has no effect on the profile.
    QCOMPARE(profile.temperature, ModelConfig().temperature);
}

// The order of preference is DeepSeek, Anthropic, OpenAI, then the mock profile. The three sets
// differ in key, port and model, so values mixed from two providers would be seen.
void LocalProfilesTest::environmentProfile_data()
{
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("model");

    const QStringList openAi{QStringLiteral("OPENAI_API_KEY=sk-open"),
                             QStringLiteral("OPENAI_BASE_URL=http://127.0.0.1:9/v1"),
                             QStringLiteral("OPENAI_MODEL=open-model")};
    const QStringList deepSeek{QStringLiteral("DEEPSEEK_API_KEY=sk-deep"),
                               QStringLiteral("DEEPSEEK_BASE_URL=http://127.0.0.1:8"),
                               QStringLiteral("DEEPSEEK_MODEL=deep-model")};

    // The DeepSeek variables come last in the list, but the order does not matter because they end
    // up in a map; the reader's own preference decides.
    QTest::newRow("DeepSeek over OpenAI")
        << (openAi + deepSeek) << "DeepSeek 环境变量" << deepSeekProviderId() << "sk-deep"
        << "http://127.0.0.1:8"
        << "deep-model";
    const QStringList anthropic{QStringLiteral("ANTHROPIC_API_KEY=sk-ant"),
                                QStringLiteral("ANTHROPIC_BASE_URL=http://127.0.0.1:7"),
                                QStringLiteral("ANTHROPIC_MODEL=claude-model")};
    QTest::newRow("Anthropic over OpenAI")
        << (openAi + anthropic) << "Anthropic 环境变量" << anthropicProviderId() << "sk-ant"
        << "http://127.0.0.1:7"
        << "claude-model";
    QTest::newRow("DeepSeek over Anthropic")
        << (anthropic + deepSeek) << "DeepSeek 环境变量" << deepSeekProviderId() << "sk-deep"
        << "http://127.0.0.1:8"
        << "deep-model";
    // A key that is set but empty counts as no key, so the next provider with a real key is used.
    QTest::newRow("empty Anthropic key")
        << (openAi + QStringList{QStringLiteral("ANTHROPIC_API_KEY=")}) << "OpenAI 环境变量"
        << openAiProviderId() << "sk-open"
        << "http://127.0.0.1:9/v1"
        << "open-model";
    QTest::newRow("OpenAI") << openAi << "OpenAI 环境变量" << openAiProviderId() << "sk-open"
                            << "http://127.0.0.1:9/v1"
                            << "open-model";
    QTest::newRow("empty DeepSeek key")
        << (openAi + QStringList{QStringLiteral("DEEPSEEK_API_KEY=")}) << "OpenAI 环境变量"
        << openAiProviderId() << "sk-open"
        << "http://127.0.0.1:9/v1"
        << "open-model";
    // Only the key decides; a DeepSeek URL alone does not make a DeepSeek profile.
    QTest::newRow("mock keeps OpenAI URL and model")
        << QStringList{QStringLiteral("OPENAI_BASE_URL=http://127.0.0.1:9/v1"),
                       QStringLiteral("OPENAI_MODEL=open-model"),
                       QStringLiteral("DEEPSEEK_BASE_URL=http://127.0.0.1:8")}
        << "模拟模型" << mockProviderId() << ""
        << "http://127.0.0.1:9/v1"
        << "open-model";
    // The spaces around key and model must survive. The base URL stays empty because this reader
    // does not add defaults; start-up does that afterwards.
    QTest::newRow("values taken exactly") << QStringList{QStringLiteral("DEEPSEEK_API_KEY= sk "),
                                                         QStringLiteral("DEEPSEEK_MODEL= m ")}
                                          << "DeepSeek 环境变量" << deepSeekProviderId() << " sk "
                                          << ""
                                          << " m ";
}

// Calls the environment reader on its own, so empty URLs and models are seen before start-up fills
// them.
void LocalProfilesTest::environmentProfile()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, name);
    QFETCH(QString, provider);
    QFETCH(QString, apiKey);
    QFETCH(QString, baseUrl);
    QFETCH(QString, model);

    const ModelConfig profile = profileFromEnvironment(environment(variables));
    QCOMPARE(profile.name, name);
    QCOMPARE(profile.provider, provider);
    QVERIFY(profile.apiKey == apiKey); // a failing QCOMPARE would print the key
    QCOMPARE(profile.baseUrl, baseUrl);
    QCOMPARE(profile.model, model);
    // There are no variables for these settings in the rows, so they must equal those of a freshly
    // built ModelConfig.
    QCOMPARE(profile.maxTokens, ModelConfig().maxTokens);
    QCOMPARE(profile.timeoutMs, ModelConfig().timeoutMs);
    QCOMPARE(profile.stream, ModelConfig().stream);
}

// Once the file gives a profile, the environment is left out completely: no second profile is
// added, and no key is copied into the one from the file.
void LocalProfilesTest::fileWinsOverEnvironment()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString file = tree.write(QStringLiteral("corvane.local.json"),
                                    R"({"profiles": [{"name": "file", "provider": "mock"}]})");
    const StartupProfiles startup =
        loadStartupProfiles({file}, environment({QStringLiteral("DEEPSEEK_API_KEY=sk-deep"),
                                                 QStringLiteral("OPENAI_API_KEY=sk-open")}));
    QCOMPARE(startup.profiles.size(), 1);
    QCOMPARE(startup.profiles.at(0).name, QStringLiteral("file"));
    QVERIFY(startup.profiles.at(0).apiKey.isEmpty());
}

// Reads one server started as a program and one reached by URL. The first leaves out trusted and
// timeoutMs to show their defaults, the second sets both.
void LocalProfilesTest::mcpServersFromFile()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString file = tree.write(QStringLiteral("corvane.local.json"), R"({
        "profiles": [{"name": "file", "provider": "mock"}],
        "mcpServers": {
            "files": {"command": "npx", "args": ["-y", "server-files", "/tmp", 7],
                      "env": {"TOKEN": "t", "NUMBER": 1}, "cwd": "/srv"},
            "tracker": {"url": "http://127.0.0.1:8931/mcp",
                        "headers": {"Authorization": "Bearer x"}, "trusted": true,
                        "timeoutMs": 5000}
        }})");
    const StartupProfiles startup = loadStartupProfiles({file}, QProcessEnvironment());
    QCOMPARE(startup.mcpServers.size(), 2);
    // The page names the file the programs come from.
    QCOMPARE(startup.mcpServersFile, QDir::cleanPath(file));
    // QJsonObject keeps its keys sorted, so "files" comes before "tracker" whatever their order in
    // the text. A new server with an earlier name would shift these positions.
    const McpServerConfig files = startup.mcpServers.at(0);
    QCOMPARE(files.name, QStringLiteral("files"));
    QCOMPARE(files.command, QStringLiteral("npx"));
    // Only strings count as arguments and variables.
    QCOMPARE(files.arguments, (QStringList{QStringLiteral("-y"), QStringLiteral("server-files"),
                                           QStringLiteral("/tmp")}));
    // NUMBER holds 1 instead of a string and is dropped, not converted to text; the 7 in args is
    // treated the same way.
    QCOMPARE(files.environment.keys(), QStringList{QStringLiteral("TOKEN")});
    QCOMPARE(files.workingDirectory, QStringLiteral("/srv"));
    QVERIFY(!files.trusted);
    // No timeoutMs was given for this server, so the default of 60000 applies.
    QCOMPARE(files.requestTimeoutMs, 60000);
    const McpServerConfig tracker = startup.mcpServers.at(1);
    QCOMPARE(tracker.name, QStringLiteral("tracker"));
    QVERIFY(tracker.command.isEmpty());
    QCOMPARE(tracker.url, QUrl(QStringLiteral("http://127.0.0.1:8931/mcp")));
    QCOMPARE(tracker.headers.value(QStringLiteral("Authorization")), QStringLiteral("Bearer x"));
    QVERIFY(tracker.trusted);
    QCOMPARE(tracker.requestTimeoutMs, 5000);
}

// Each row is the content of a whole file together with the names of the servers that must remain.
// A bad entry is left out without affecting its neighbours.
void LocalProfilesTest::mcpServerEntriesThatAreUnusableAreSkipped_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("no mcpServers") << QByteArray(R"({"name": "p"})") << QStringList();
    QTest::newRow("mcpServers not an object")
        << QByteArray(R"({"mcpServers": [{"command": "x"}]})") << QStringList();
    // "a" has arguments but nothing to start or connect to, so just "b" remains.
    QTest::newRow("entry without command or url")
        << QByteArray(R"({"mcpServers": {"a": {"args": ["x"]}, "b": {"command": "b"}}})")
        << QStringList{QStringLiteral("b")};
    QTest::newRow("entry not an object")
        << QByteArray(R"({"mcpServers": {"a": "npx", "b": {"url": "http://127.0.0.1/mcp"}}})")
        << QStringList{QStringLiteral("b")};
    // The server itself stays in the list; the wrongly typed "yes" merely leaves it untrusted.
    QTest::newRow("trusted of the wrong type is not trusted")
        << QByteArray(R"({"mcpServers": {"a": {"command": "a", "trusted": "yes"}}})")
        << QStringList{QStringLiteral("a")};
}

void LocalProfilesTest::mcpServerEntriesThatAreUnusableAreSkipped()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, names);
    const QVector<McpServerConfig> servers =
        mcpServersFromJson(QJsonDocument::fromJson(file).object());
    QStringList found;
    for (const McpServerConfig& server : servers) {
        found.append(server.name);
        // Applies to each row, as none of them sets trusted to a real true. A row that does would
        // need a column of its own.
        QVERIFY(!server.trusted);
    }
    QCOMPARE(found, names);
}

// Pairs a provider with the base URL and model that start-up must fill in when they are empty.
void LocalProfilesTest::defaultsFilledAfterLoading_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("model");

    QTest::newRow("deepseek") << QByteArray(R"({"provider": "deepseek"})")
                              << defaultDeepSeekBaseUrl() << defaultDeepSeekModel();
    QTest::newRow("anthropic") << QByteArray(R"({"provider": "anthropic"})")
                               << defaultAnthropicBaseUrl() << defaultAnthropicModel();
    QTest::newRow("openai") << QByteArray(R"({"provider": "openai"})") << defaultOpenAiBaseUrl()
                            << defaultOpenAiModel();
    QTest::newRow("mock") << QByteArray(R"({"provider": "mock"})") << defaultOpenAiBaseUrl()
                          << defaultOpenAiModel();
    // Provider names are compared with their case, so "DeepSeek" is not "deepseek" and gets the
    // OpenAI defaults like any other name.
    QTest::newRow("other provider") << QByteArray(R"({"provider": "DeepSeek"})")
                                    << defaultOpenAiBaseUrl() << defaultOpenAiModel();
    // Empty provider and empty key become the mock provider while reading, and mock takes the
    // OpenAI defaults as well.
    QTest::newRow("empty provider and key") << QByteArray(R"({"provider": "", "apiKey": ""})")
                                            << defaultOpenAiBaseUrl() << defaultOpenAiModel();
    QTest::newRow("given values kept")
        << QByteArray(R"({"provider": "deepseek", "baseUrl": "http://127.0.0.1:7", "model": "x"})")
        << "http://127.0.0.1:7"
        << "x";
    // The test for a missing value is plain emptiness without trimming, so blanks count as given.
    QTest::newRow("spaces are not empty")
        << QByteArray(R"({"provider": "deepseek", "baseUrl": "  ", "model": " "})") << "  "
        << " ";
}

void LocalProfilesTest::defaultsFilledAfterLoading()
{
    QFETCH(QByteArray, profile);
    QFETCH(QString, baseUrl);
    QFETCH(QString, model);

    ConfigTree tree;
    QVERIFY(tree.isValid());
    // Second in the list so that every profile, not only the first or current one, is filled.
    const QString file =
        tree.write(QStringLiteral("corvane.local.json"),
                   R"({"profiles": [{"provider": "mock", "model": "first"}, )" + profile + "]}");
    const StartupProfiles startup = loadStartupProfiles({file}, QProcessEnvironment());
    QCOMPARE(startup.profiles.size(), 2);
    QCOMPARE(startup.currentIndex, 0);
    // The first profile already names a model, which the filling must leave alone.
    QCOMPARE(startup.profiles.at(0).model, QStringLiteral("first"));
    QCOMPARE(startup.profiles.at(1).baseUrl, baseUrl);
    QCOMPARE(startup.profiles.at(1).model, model);
}

// Covers start-up when no file exists: first with an empty key, which leads to the mock profile,
// then with two real keys.
void LocalProfilesTest::mockFallbackWithoutFileOrKeys()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const StartupProfiles withoutFile =
        loadStartupProfiles({tree.path(QStringLiteral("corvane.local.json"))},
                            environment({QStringLiteral("OPENAI_API_KEY=")}));
    QCOMPARE(withoutFile.profiles.size(), 1);
    QCOMPARE(withoutFile.currentIndex, 0);
    const ModelConfig& mock = withoutFile.profiles.at(0);
    QCOMPARE(mock.name, QStringLiteral("模拟模型"));
    QCOMPARE(mock.provider, mockProviderId());
    QVERIFY(mock.apiKey.isEmpty());
    QCOMPARE(mock.baseUrl, defaultOpenAiBaseUrl());
    QCOMPARE(mock.model, defaultOpenAiModel());

    // An empty candidate list means there is nothing to search. With both keys present DeepSeek
    // wins, and since no URL or model is set, the DeepSeek defaults fill them.
    const StartupProfiles deepSeek =
        loadStartupProfiles({}, environment({QStringLiteral("DEEPSEEK_API_KEY=sk-deep"),
                                             QStringLiteral("OPENAI_API_KEY=sk-open")}));
    QCOMPARE(deepSeek.profiles.size(), 1);
    QCOMPARE(deepSeek.profiles.at(0).name, QStringLiteral("DeepSeek 环境变量"));
    QCOMPARE(deepSeek.profiles.at(0).baseUrl, defaultDeepSeekBaseUrl());
    QCOMPARE(deepSeek.profiles.at(0).model, defaultDeepSeekModel());
}

// Each row holds the text of one oauth object and the fields expected from it. Missing and
// unusable members give empty values, port 0 and false.
void LocalProfilesTest::oauthObjectIsParsed_data()
{
    QTest::addColumn<QByteArray>("oauth");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("clientSecret");
    QTest::addColumn<QStringList>("scopes");
    QTest::addColumn<int>("redirectPort");
    QTest::addColumn<QUrl>("clientMetadataUrl");
    QTest::addColumn<bool>("clientCredentials");

    QTest::newRow("everything")
        << QByteArray(R"({"clientId": "corvane", "clientSecret": "s3", "scopes": ["read", "write"],
                          "redirectPort": 8765,
                          "clientMetadataUrl": "https://corvane.example/client.json",
                          "clientCredentials": true})")
        << "corvane"
        << "s3" << QStringList{QStringLiteral("read"), QStringLiteral("write")} << 8765
        << QUrl(QStringLiteral("https://corvane.example/client.json")) << true;
    // One string is split at white space and empty pieces are dropped, so " read  write " gives
    // exactly two scopes.
    QTest::newRow("scopes as one string")
        << QByteArray(R"({"scopes": " read  write "})") << ""
        << "" << QStringList{QStringLiteral("read"), QStringLiteral("write")} << 0 << QUrl()
        << false;
    // A port that is no port picks a free one; a metadata URL must be HTTPS to be a client id.
    QTest::newRow("out of range and plain http")
        << QByteArray(R"({"redirectPort": 70000, "clientMetadataUrl": "http://x/c.json",
                          "clientCredentials": "yes", "clientId": 5})")
        << ""
        << "" << QStringList() << 0 << QUrl() << false;
    // An object in place of the text names a keychain entry. The secret stays empty and the
    // reference is reported separately.
    QTest::newRow("secret in the keychain")
        << QByteArray(R"({"clientId": "c", "clientSecret": {"keychain": "tracker-client"}})") << "c"
        << "" << QStringList() << 0 << QUrl() << false;
    QTest::newRow("empty") << QByteArray("{}") << ""
                           << "" << QStringList() << 0 << QUrl() << false;
}

void LocalProfilesTest::oauthObjectIsParsed()
{
    QFETCH(QByteArray, oauth);
    QFETCH(QString, clientId);
    QFETCH(QString, clientSecret);
    QFETCH(QStringList, scopes);
    QFETCH(int, redirectPort);
    QFETCH(QUrl, clientMetadataUrl);
    QFETCH(bool, clientCredentials);

    // Places the row's object inside a complete file with one server. The three closing braces end
    // that server, mcpServers and the root.
    const QJsonObject root =
        QJsonDocument::fromJson(R"({"mcpServers": {"hosted": {"url": "https://mcp.example/mcp",
                                                               "oauth": )" +
                                oauth + "}}}")
            .object();
    // A mistake in a row makes the parse fail and the root empty, which is caught here instead of
    // showing up as a missing server.
    QVERIFY(!root.isEmpty());
    QVector<SecretReference> secrets;
    // The optional second argument collects keychain references found on the way.
    const QVector<McpServerConfig> servers = mcpServersFromJson(root, &secrets);
    QCOMPARE(servers.size(), 1);
    const McpOAuthConfig& config = servers.at(0).oauth;
    QCOMPARE(config.clientId, clientId);
    QCOMPARE(config.clientSecret, clientSecret);
    QCOMPARE(config.scopes, scopes);
    // Converted to int to match the type of the expected column.
    QCOMPARE(int(config.redirectPort), redirectPort);
    QCOMPARE(config.clientMetadataUrl, clientMetadataUrl);
    QCOMPARE(config.clientCredentials, clientCredentials);
    // Recognises the keychain row by searching its raw text for the account name. A new row with
    // another account has to be added to this condition, or it will be expected to give no
    // reference.
    const bool inKeychain = oauth.contains("tracker-client");
    QCOMPARE(secrets.size(), inKeychain ? 1 : 0);
    if (inKeychain) {
        QCOMPARE(secrets.at(0).kind, SecretReference::Kind::McpClientSecret);
        QCOMPARE(secrets.at(0).account, QStringLiteral("tracker-client"));
        // The index is the position of the server in the returned list, and there is just one.
        QCOMPARE(secrets.at(0).index, 0);
    }
}

// Follows keychain references from the file to the filled-in value: loading lists them and leaves
// the fields empty, and applySecret later writes each secret to the place its reference names.
void LocalProfilesTest::keychainReferencesAreCollectedNotFilledIn()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    const QString file = tree.write(QStringLiteral("corvane.local.json"), R"({
        "profiles": [{"name": "plain", "apiKey": "sk-plain"},
                     {"name": "kept", "provider": "openai", "apiKeyRef": "keychain"},
                     {"name": "other ref", "apiKeyRef": "elsewhere"}],
        "mcpServers": {
            "a-stdio": {"command": "srv", "env": {"TOKEN": {"keychain": "not for env"}}},
            "b-http": {"url": "http://127.0.0.1:1/mcp",
                       "headers": {"Authorization": {"keychain": "b-token"}, "X-Plain": "v",
                                   "X-Odd": {"other": 1}}}
        }})");
    const StartupProfiles startup = loadStartupProfiles({file}, QProcessEnvironment());
    QCOMPARE(startup.profiles.size(), 3);
    QCOMPARE(startup.profiles.at(0).apiKey, QStringLiteral("sk-plain"));
    QVERIFY(startup.profiles.at(1).apiKey.isEmpty());
    // "kept" keeps the provider it names; a reference is not a key.
    QCOMPARE(startup.profiles.at(1).provider, openAiProviderId());
    // Two references out of five odd-looking values. "elsewhere" is not a known kind of reference,
    // keychain objects are not accepted under env, and the X-Odd object has no keychain member.
    QCOMPARE(startup.secrets.size(), 2);
    QCOMPARE(startup.secrets.at(0).kind, SecretReference::Kind::ProfileKey);
    // Index 1 is the position in the profile list, and the profile's own name serves as the
    // account.
    QCOMPARE(startup.secrets.at(0).index, 1);
    QCOMPARE(startup.secrets.at(0).account, QStringLiteral("kept"));
    QCOMPARE(startup.secrets.at(1).kind, SecretReference::Kind::McpHeader);
    // For a header the index points into mcpServers, where "b-http" follows "a-stdio" in sorted
    // order. The field names the header to fill.
    QCOMPARE(startup.secrets.at(1).index, 1);
    QCOMPARE(startup.secrets.at(1).field, QStringLiteral("Authorization"));
    QCOMPARE(startup.secrets.at(1).account, QStringLiteral("b-token"));
    const McpServerConfig http = startup.mcpServers.at(1);
    // The Authorization header is missing altogether until its secret is known, not present with
    // an empty value.
    QCOMPARE(http.headers.keys(), QStringList{QStringLiteral("X-Plain")});

    // Works on a copy, so that startup keeps its unresolved state and its list of references stays
    // available for the calls below.
    StartupProfiles resolved = startup;
    applySecret(resolved, startup.secrets.at(0), QStringLiteral("sk-kept"));
    applySecret(resolved, startup.secrets.at(1), QStringLiteral("Bearer b"));
    QCOMPARE(resolved.profiles.at(1).apiKey, QStringLiteral("sk-kept"));
    QCOMPARE(resolved.mcpServers.at(1).headers.value(QStringLiteral("Authorization")),
             QStringLiteral("Bearer b"));
    // Out-of-range references change nothing.
    SecretReference stray = startup.secrets.at(1);
    // There are two servers, so index 9 points past the end. The call must neither fail nor extend
    // the list.
    stray.index = 9;
    applySecret(resolved, stray, QStringLiteral("x"));
    QCOMPARE(resolved.mcpServers.size(), 2);
}

// A broken candidate is skipped in favour of the next one, but its path, line and reason must be
// kept in problems.
void LocalProfilesTest::skippedBrokenFilesAreReported()
{
    ConfigTree tree;
    QVERIFY(tree.isValid());
    // The bad word "oops" stands on the third line, after the brace and an empty line. Lines are
    // counted from 1 and empty ones count too.
    const QString broken =
        tree.write(QStringLiteral("cwd/corvane.local.json"), "{\n\n  \"name\": oops\n}");
    const QString good = tree.write(QStringLiteral("bin/corvane.local.json"), R"({"name": "g"})");
    const StartupProfiles startup = loadStartupProfiles({broken, good}, QProcessEnvironment());
    // The next file still wins, but the broken one is not passed over in silence.
    QCOMPARE(startup.profiles.at(0).name, QStringLiteral("g"));
    QCOMPARE(startup.profilesFile, QDir::cleanPath(good));
    // Just the broken file is listed; the one that was used does not appear.
    QCOMPARE(startup.problems.size(), 1);
    QCOMPARE(startup.problems.at(0).file, QDir::cleanPath(broken));
    QCOMPARE(startup.problems.at(0).line, 3);
    QVERIFY(!startup.problems.at(0).reason.isEmpty());
    // The message shows the path with the separators of the platform. Passing both values to one
    // arg call replaces them in a single pass, so a percent sign in the path or the reason is not
    // taken for a placeholder.
    QCOMPARE(
        profileFileProblemText(startup.problems.at(0)),
        QStringLiteral("配置文件 %1 第 3 行无法解析：%2")
            .arg(QDir::toNativeSeparators(QDir::cleanPath(broken)), startup.problems.at(0).reason));
}

// Creates a QCoreApplication without a GUI, which applicationDirPath needs. The moc output is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(LocalProfilesTest)
#include "tst_localprofiles.moc"
