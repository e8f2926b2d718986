// "保存" in the profile editor and keys kept in the keychain: what reaches the file, what
// reaches the keychain (an in-memory store stands in for it), and what happens without one.

#include "CorvaneDemoWindow.h"
#include "DemoWindowDriver.h"
#include "FallbackSecretStore.h"
#include "LocalProfiles.h"

#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/McpServerConfig.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/SecretStore.h>

#include "JobWatcher.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace HalvernQtLib::QtAgent;
using namespace DemoWindowDriver;

namespace {

// Two profiles with different key storage: “work” holds a plain key, “home” only a reference. The
// tracker header is a second reference, so loading this file asks for two secrets. embeddingModel,
// contextTokens and somethingElse are there to show that saving keeps entries the editor does not
// show.
const QByteArray profileFile =
    "{\n"
    "    \"currentProfile\": 0,\n"
    "    \"profiles\": [\n"
    "        {\"name\": \"work\", \"provider\": \"deepseek\", \"apiKey\": \"sk-plain-old\",\n"
    "         \"embeddingModel\": \"embed-1\", \"contextTokens\": 32000},\n"
    "        {\"name\": \"home\", \"provider\": \"openai\", \"apiKeyRef\": \"keychain\", "
    "\"model\": \"m-home\"}\n"
    "    ],\n"
    "    \"mcpServers\": {\"tracker\": {\"url\": \"http://127.0.0.1:9/mcp\",\n"
    "                               \"headers\": {\"Authorization\": {\"keychain\": "
    "\"tracker-token\"}}}},\n"
    "    \"somethingElse\": [1, 2, 3]\n"
    "}";

// The file's mode bits, as ls shows them.
int modeOf(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a plain 0600 file gives exactly 0600. The -1 for a failed stat can equal no masked mode,
    // so a missing file fails the comparison.
    return int(status.st_mode & 07777);
}

// A file that can't be opened reads as empty. Tests that check for the absence of a key therefore
// also need a check that something was read.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because a failing QVERIFY leaves the function with a plain return; it ends this
// helper, not the calling test. The QFile closes on return, so the content is flushed before a
// window loads it.
void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Waits for the read and turns each outcome into a string, so a comparison that fails shows why:
// “<no answer>” when the job does not end in time, the error number in angle brackets when it
// fails, otherwise the secret. The watcher is declared after the job and so is destroyed before
// it.
QString secretIn(SecretStore* store, const QString& key)
{
    std::unique_ptr<SecretJob> job(store->readSecret(key));
    QtAgentTestSupport::JobWatcher watcher(job.get());
    if (!watcher.waitForEnded())
        return QStringLiteral("<no answer>");
    return job->hasFailed() ? QStringLiteral("<%1>").arg(int(job->error())) : job->secret();
}

// Waits for the job to end, so the entry is settled before the test builds a window that reads it.
void writeSecret(SecretStore* store, const QString& key, const QString& secret)
{
    std::unique_ptr<SecretJob> job(store->writeSecret(key, secret));
    QtAgentTestSupport::JobWatcher watcher(job.get());
    QVERIFY(watcher.waitForEnded());
}

// Finds the editor by object name. The names used here and in the tests must match those the
// widgets set; a renamed one gives a null pointer, which the callers use unchecked.
ModelConfigWidget* editorOf(CorvaneDemoWindow& window)
{
    return window.findChild<ModelConfigWidget*>(QStringLiteral("modelConfigWidget"));
}

// Clicks "保存" and waits for the editor to report.
QString save(CorvaneDemoWindow& window)
{
    ModelConfigWidget* editor = editorOf(window);
    auto* button = editor->findChild<QPushButton*>(QStringLiteral("modelSaveButton"));
    button->click();
    // Any text other than the busy text ends the wait. The click must therefore have set the busy
    // text, or have finished, by the time it returns; otherwise the previous status would pass for
    // the result. A timeout gives a null string, which matches none of the expected messages.
    if (!QTest::qWaitFor([editor] { return editor->saveStatus() != QStringLiteral("正在保存…"); },
                         10000))
        return QString();
    return editor->saveStatus();
}

} // namespace

// Each test writes its own file, builds an in-memory keychain and opens a window on both. The
// keychain is declared before the window because the window is given a bare pointer to it and must
// be destroyed first. Secrets arrive through the event loop, so tests that depend on them wait for
// secretsRead.
class tst_ProfileSaving : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void keychainKeyIsReadBeforeTheModelIsUsed();
    void savingPutsKeysInTheKeychainAndNoneInTheFile();
    void savedFileIsOwnerOnlyAndReplacedAtomically();
    void withoutKeychainTheKeyStaysForTheSessionOnly();
    void withoutKeychainAPlainKeyTheFileHeldStays();
    void refusingKeychainLeavesTheFileUntouched();
    void brokenFileIsReportedWithLineAndReason_data();
    void brokenFileIsReportedWithLineAndReason();
    void savingRefusesToOverwriteABrokenFile();
    void headerReferenceIsFilledInFromTheKeychain();
    void missingKeychainEntryIsReported();

private:
    QString m_path;
    // Removed with its content when the test object is destroyed.
    QTemporaryDir m_workingDirectory;
};

void tst_ProfileSaving::initTestCase()
{
    QVERIFY(m_workingDirectory.isValid());
    isolateFromUserProfiles(m_workingDirectory);
    m_path = QDir(m_workingDirectory.path()).filePath(QStringLiteral("corvane.local.json"));
}

// Runs before every test function and every data row, so none sees a file saved by an earlier one.
// Removing a file that does not exist just returns false, which is fine here.
void tst_ProfileSaving::init()
{
    QFile::remove(m_path);
}

void tst_ProfileSaving::keychainKeyIsReadBeforeTheModelIsUsed()
{
    write(m_path, profileFile);
    InMemorySecretStore keychain;
    writeSecret(&keychain, QStringLiteral("home"), QStringLiteral("sk-home-secret"));
    CorvaneDemoWindow window(&keychain, {m_path});
    // The spy can be attached after construction because the signal comes later, from the event
    // loop; wait() needs an emission that happens while it is waiting. The check on the next line
    // confirms that reading is still under way.
    QSignalSpy read(&window, &CorvaneDemoWindow::secretsRead);
    QVERIFY(window.isReadingSecrets());
    QVERIFY(read.wait(10000));
    QVERIFY(!window.isReadingSecrets());

    ModelConfigWidget* editor = editorOf(window);
    // Index 1 is “home”, whose key exists only in the keychain. Both the editor and the model
    // built from the profile must have it.
    editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"))->setCurrentIndex(1);
    QCOMPARE(editor->currentConfig().apiKey, QStringLiteral("sk-home-secret"));
    QCOMPARE(window.findChild<OpenAICompatibleModel*>()->config().apiKey,
             QStringLiteral("sk-home-secret"));
    // The plain key of the other profile is still read as before.
    QCOMPARE(editor->profiles().at(0).apiKey, QStringLiteral("sk-plain-old"));
}

void tst_ProfileSaving::savingPutsKeysInTheKeychainAndNoneInTheFile()
{
    write(m_path, profileFile);
    InMemorySecretStore keychain;
    writeSecret(&keychain, QStringLiteral("home"), QStringLiteral("sk-home-secret"));
    {
        CorvaneDemoWindow window(&keychain, {m_path});
        QSignalSpy read(&window, &CorvaneDemoWindow::secretsRead);
        QVERIFY(read.wait(10000));
        ModelConfigWidget* editor = editorOf(window);
        QVERIFY(editor->isSaveAvailable());
        // currentProfile is 0, so these edits go to “work”. Its plain key in the file is replaced
        // by the typed one.
        editor->findChild<QLineEdit*>(QStringLiteral("modelApiKeyEdit"))
            ->setText(QStringLiteral("sk-work-new"));
        editor->findChild<QSpinBox*>(QStringLiteral("modelTimeoutSpin"))->setValue(600);
        const QString status = save(window);
        QCOMPARE(status, QStringLiteral("已保存到 %1，API Key 存入系统钥匙串。")
                             .arg(QDir::toNativeSeparators(m_path)));
    }
    QCOMPARE(secretIn(&keychain, QStringLiteral("work")), QStringLiteral("sk-work-new"));
    QCOMPARE(secretIn(&keychain, QStringLiteral("home")), QStringLiteral("sk-home-secret"));

    const QByteArray saved = readAll(m_path);
    // The closing quote in the last pattern matters: it finds an “apiKey” entry but not
    // “apiKeyRef”, which the file is meant to contain.
    for (const char* key : {"sk-work-new", "sk-home-secret", "sk-plain-old", "\"apiKey\""})
        QVERIFY2(!saved.contains(key), key);
    const QJsonObject root = QJsonDocument::fromJson(saved).object();
    const QJsonArray profiles = root.value(QLatin1String("profiles")).toArray();
    QCOMPARE(profiles.size(), 2);
    const QJsonObject work = profiles.at(0).toObject();
    QCOMPARE(work.value(QLatin1String("apiKeyRef")).toString(), QStringLiteral("keychain"));
    // The editor takes seconds and the file holds milliseconds: 600 in the spin box becomes
    // 600000.
    QCOMPARE(work.value(QLatin1String("timeoutMs")).toInt(), 600000);
    // What the editor does not show stays, in the profile and around it.
    QCOMPARE(work.value(QLatin1String("embeddingModel")).toString(), QStringLiteral("embed-1"));
    QCOMPARE(work.value(QLatin1String("contextTokens")).toInt(), 32000);
    QCOMPARE(profiles.at(1).toObject().value(QLatin1String("model")).toString(),
             QStringLiteral("m-home"));
    QCOMPARE(root.value(QLatin1String("somethingElse")).toArray().size(), 3);
    // Compared as parsed JSON, so new indentation or key order does not count as a change, while a
    // header reference replaced by its value would.
    QCOMPARE(root.value(QLatin1String("mcpServers")),
             QJsonDocument::fromJson(profileFile).object().value(QLatin1String("mcpServers")));

    // Reloaded, both keys come back from the keychain.
    CorvaneDemoWindow again(&keychain, {m_path});
    QSignalSpy read(&again, &CorvaneDemoWindow::secretsRead);
    QVERIFY(read.wait(10000));
    const QVector<ModelConfig> reloaded = editorOf(again)->profiles();
    QCOMPARE(reloaded.at(0).apiKey, QStringLiteral("sk-work-new"));
    QCOMPARE(reloaded.at(0).timeoutMs, 600000);
    QCOMPARE(reloaded.at(1).apiKey, QStringLiteral("sk-home-secret"));
    // “work” is the current profile and its provider is deepseek, hence the model type looked up
    // here.
    QCOMPARE(again.findChild<DeepSeekModel*>()->config().apiKey, QStringLiteral("sk-work-new"));
}

void tst_ProfileSaving::savedFileIsOwnerOnlyAndReplacedAtomically()
{
    write(m_path, profileFile);
    // Starts from 0644, so the 0600 expected below can only come from saving.
    QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                      QFile::ReadOther);
    // A second name for the old file: written in place it would change too, replaced it keeps
    // the old text.
    const QString link = m_path + QStringLiteral(".link");
    // link() fails if the name already exists, and init() does not remove this one.
    QFile::remove(link);
    QCOMPARE(::link(QFile::encodeName(m_path).constData(), QFile::encodeName(link).constData()), 0);
    InMemorySecretStore keychain;
    CorvaneDemoWindow window(&keychain, {m_path});
    QVERIFY(save(window).startsWith(QStringLiteral("已保存到")));
    QCOMPARE(modeOf(m_path), 0600);
    // Both names began as the same file. The old text under the link, together with new text under
    // m_path, shows that saving put a new file in place of the old one.
    QCOMPARE(readAll(link), profileFile);
    QVERIFY(readAll(m_path) != profileFile);
    // The link has to go before the listing, because its name matches the pattern too. What
    // remains must be the one file, with no temporary left over.
    QFile::remove(link);
    // Nothing is left beside it.
    QCOMPARE(QDir(m_workingDirectory.path())
                 .entryList({QStringLiteral("corvane.local.json*")}, QDir::Files),
             QStringList{QStringLiteral("corvane.local.json")});
}

void tst_ProfileSaving::withoutKeychainTheKeyStaysForTheSessionOnly()
{
    // No file yet: the environment's profile is saved into the first candidate.
    qputenv("OPENAI_API_KEY", "sk-from-environment");
    InMemorySecretStore keychain;
    // Every window in this test shares this failing store, so the second one finds no service
    // either.
    keychain.setFailure(SecretJob::Error::NoService);
    {
        CorvaneDemoWindow window(&keychain, {m_path});
        // The window took the key when it was built. Clearing the variable now keeps it away from
        // the window opened later, which has to show that the key was not kept.
        qunsetenv("OPENAI_API_KEY");
        const QString status = save(window);
        QCOMPARE(status, QStringLiteral("已保存到 %1。未找到系统钥匙串服务，API Key "
                                        "只在本次会话中保留，没有写入文件。")
                             .arg(QDir::toNativeSeparators(m_path)));
        QVERIFY(window.secretStore()->keychainMissing());
        // Kept for this session: the window's own store still has it.
        QCOMPARE(secretIn(window.secretStore(), QStringLiteral("OpenAI 环境变量")),
                 QStringLiteral("sk-from-environment"));
        // The key is held by the window's own store and did not reach the keychain passed in.
        QVERIFY(keychain.keys().isEmpty());
    }
    qunsetenv("OPENAI_API_KEY");
    const QByteArray saved = readAll(m_path);
    // Without this, an unreadable or empty file would pass the check for the missing key.
    QVERIFY(!saved.isEmpty());
    QVERIFY(!saved.contains("sk-from-environment"));
    QCOMPARE(modeOf(m_path), 0600);

    // The next session has no key, and says why.
    CorvaneDemoWindow next(&keychain, {m_path});
    QSignalSpy read(&next, &CorvaneDemoWindow::secretsRead);
    QVERIFY(read.wait(10000));
    // The status below names the account, so the saved file still refers to the key although it
    // does not hold it.
    QVERIFY(editorOf(next)->currentConfig().apiKey.isEmpty());
    QCOMPARE(editorOf(next)->saveStatus(),
             QStringLiteral("未找到系统钥匙串服务，无法读取“OpenAI 环境变量”的密钥。"));
}

void tst_ProfileSaving::withoutKeychainAPlainKeyTheFileHeldStays()
{
    write(m_path, profileFile);
    InMemorySecretStore keychain;
    keychain.setFailure(SecretJob::Error::NoService);
    CorvaneDemoWindow window(&keychain, {m_path});
    QSignalSpy read(&window, &CorvaneDemoWindow::secretsRead);
    QVERIFY(read.wait(10000));
    ModelConfigWidget* editor = editorOf(window);
    // Both cases meet in one save: “work” has a plain key that came from the file, “home” gets a
    // typed key that the file has never held.
    editor->findChild<QComboBox*>(QStringLiteral("modelProfileCombo"))->setCurrentIndex(1);
    editor->findChild<QLineEdit*>(QStringLiteral("modelApiKeyEdit"))
        ->setText(QStringLiteral("sk-typed-home"));
    QCOMPARE(save(window),
             QStringLiteral("已保存到 %1。未找到系统钥匙串服务：新输入的 API Key "
                            "只在本次会话中保留，没有写入文件；文件中原有的 API Key 保持不变。")
                 .arg(QDir::toNativeSeparators(m_path)));
    const QByteArray saved = readAll(m_path);
    QVERIFY(!saved.contains("sk-typed-home"));
    const QJsonArray profiles =
        QJsonDocument::fromJson(saved).object().value(QLatin1String("profiles")).toArray();
    // The user's own plain key is not lost for want of a keychain; nothing new is written.
    QCOMPARE(profiles.at(0).toObject().value(QLatin1String("apiKey")).toString(),
             QStringLiteral("sk-plain-old"));
    // Without a keychain, “work” must not gain a reference, which would point to an entry nobody
    // stored. “home” keeps its reference and gains no plain key.
    QVERIFY(!profiles.at(0).toObject().contains(QLatin1String("apiKeyRef")));
    QCOMPARE(profiles.at(1).toObject().value(QLatin1String("apiKeyRef")).toString(),
             QStringLiteral("keychain"));
    QVERIFY(!profiles.at(1).toObject().contains(QLatin1String("apiKey")));
    QCOMPARE(modeOf(m_path), 0600);
}

void tst_ProfileSaving::refusingKeychainLeavesTheFileUntouched()
{
    write(m_path, profileFile);
    InMemorySecretStore keychain;
    CorvaneDemoWindow window(&keychain, {m_path});
    QSignalSpy read(&window, &CorvaneDemoWindow::secretsRead);
    QVERIFY(read.wait(10000));
    // Set only after the first read, so that loading succeeds and just the save is refused. Unlike
    // NoService, Denied means a keychain exists: the key is not quietly kept for the session, and
    // the whole save is called off.
    keychain.setFailure(SecretJob::Error::Denied);
    const QString status = save(window);
    QVERIFY2(
        status.startsWith(QStringLiteral("无法把配置“work”的 API Key 存入系统钥匙串，未保存：")),
        qPrintable(status));
    // The message may name the profile but must not show its key.
    QVERIFY(!status.contains(QStringLiteral("sk-plain-old")));
    QCOMPARE(readAll(m_path), profileFile);
    QVERIFY(!window.secretStore()->keychainMissing());
}

void tst_ProfileSaving::brokenFileIsReportedWithLineAndReason_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("report");
    // The reason is the parser's own; the line is counted from its offset.
    QTest::newRow("missing comma on line 3")
        << QByteArray("{\n  \"profiles\": [\n    {\"name\": \"a\" \"provider\": \"openai\"}\n]}")
        << QStringLiteral("第 3 行无法解析：unterminated object");
    QTest::newRow("bad value on line 4")
        << QByteArray("{\n\n  \"name\": \"a\",\n  \"model\": nope\n}")
        << QStringLiteral("第 4 行无法解析：illegal value");
    // Valid JSON, so there is no parse error and no line to report; only the type of the root is
    // wrong.
    QTest::newRow("array root") << QByteArray("[]")
                                << QStringLiteral("无法使用：顶层不是 JSON 对象");
}

void tst_ProfileSaving::brokenFileIsReportedWithLineAndReason()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, report);
    write(m_path, content);
    InMemorySecretStore keychain;
    CorvaneDemoWindow window(&keychain, {m_path});
    // Read straight after construction, with no wait: the file is parsed and the error shown
    // before the constructor returns.
    const QString status = editorOf(window)->saveStatus();
    QVERIFY2(
        status.startsWith(QStringLiteral("配置文件 %1 ").arg(QDir::toNativeSeparators(m_path))),
        qPrintable(status));
    QVERIFY2(status.endsWith(report), qPrintable(status));
    QVERIFY(editorOf(window)
                ->findChild<QLabel*>(QStringLiteral("modelSaveStatus"))
                ->property("failed")
                .toBool());
}

void tst_ProfileSaving::savingRefusesToOverwriteABrokenFile()
{
    const QByteArray broken("{\n  \"profiles\": [ oops ]\n}");
    write(m_path, broken);
    InMemorySecretStore keychain;
    CorvaneDemoWindow window(&keychain, {m_path});
    QCOMPARE(window.profilesFile(), m_path);
    const QString status = save(window);
    QVERIFY2(status.contains(QStringLiteral("第 2 行无法解析")), qPrintable(status));
    QCOMPARE(readAll(m_path), broken);
}

void tst_ProfileSaving::headerReferenceIsFilledInFromTheKeychain()
{
    write(m_path, profileFile);
    InMemorySecretStore keychain;
    writeSecret(&keychain, QStringLiteral("home"), QStringLiteral("sk-home"));
    writeSecret(&keychain, QStringLiteral("tracker-token"), QStringLiteral("Bearer tk-123"));
    // Loads the file without a window to see the references before they are filled in. The empty
    // environment keeps variables of the machine out of the result. The two secrets are the key of
    // “home” and the tracker header.
    const StartupProfiles startup = loadStartupProfiles({m_path}, QProcessEnvironment());
    QCOMPARE(startup.secrets.size(), 2);
    QCOMPARE(startup.mcpServers.at(0).headers.value(QStringLiteral("Authorization")), QString());

    CorvaneDemoWindow window(&keychain, {m_path});
    QSignalSpy read(&window, &CorvaneDemoWindow::secretsRead);
    QVERIFY(read.wait(10000));
    // The page shows no header values; its servers carry the one read from the keychain.
    StartupProfiles resolved = startup;
    // Fills in a copy, so the list being walked stays unchanged. Each reference names its account,
    // and applySecret puts the value where that reference belongs: one in a header, the other in a
    // profile's key.
    for (const SecretReference& reference : startup.secrets)
        applySecret(resolved, reference, secretIn(&keychain, reference.account));
    QCOMPARE(resolved.mcpServers.at(0).headers.value(QStringLiteral("Authorization")),
             QStringLiteral("Bearer tk-123"));
    QCOMPARE(resolved.profiles.at(1).apiKey, QStringLiteral("sk-home"));
}

void tst_ProfileSaving::missingKeychainEntryIsReported()
{
    write(m_path, profileFile);
    // The keychain works but is empty, which is a different case from NoService. Both missing
    // entries must appear in the same status, so the second report may not overwrite the first.
    InMemorySecretStore keychain;
    CorvaneDemoWindow window(&keychain, {m_path});
    QSignalSpy read(&window, &CorvaneDemoWindow::secretsRead);
    QVERIFY(read.wait(10000));
    const QString status = editorOf(window)->saveStatus();
    QVERIFY2(status.contains(QStringLiteral("系统钥匙串中没有“home”的密钥。")), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral("系统钥匙串中没有“tracker-token”的密钥。")),
             qPrintable(status));
}

// The windows under test are widgets and need the application object this creates.
QTEST_MAIN(tst_ProfileSaving)
#include "tst_profilesaving.moc"
