// The demo's OAuth token store: the keychain when one answers (an in-memory store stands in),
// else a file only its owner can read, replaced atomically.

#include "DemoMcpTokenStore.h"

#include <QtAgent/SecretStore.h>

#include "JobWatcher.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace HalvernQtLib::QtAgent;

namespace {

// Returns the permission bits, or -1 when stat fails, so a missing file fails a comparison with
// 0600 instead of passing as some mode.
int modeOf(const QString& path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // st_mode also carries the file type: a regular file's 0100600 masked with 07777 leaves 0600.
    return int(status.st_mode & 07777);
}

// Fills each field that compareTokens() checks, so a field lost in a round trip shows up as a
// mismatch. Access "a1" gives the refresh token "refresh-a1"; the other fields are the same on
// every call.
McpOAuthTokens sampleTokens(const QString& access)
{
    McpOAuthTokens tokens;
    tokens.accessToken = access;
    tokens.refreshToken = QStringLiteral("refresh-") + access;
    // A fixed UTC instant keeps the round trip independent of the machine's time zone.
    tokens.expiresAt = QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);
    tokens.scopes = QStringList{QStringLiteral("read"), QStringLiteral("write")};
    tokens.issuer = QUrl(QStringLiteral("https://auth.example/"));
    tokens.clientId = QStringLiteral("client-1");
    tokens.clientSecret = QStringLiteral("client-secret");
    return tokens;
}

// A failing QCOMPARE returns from this helper only: the test is marked as failed, but its caller
// runs on.
void compareTokens(const McpOAuthTokens& actual, const McpOAuthTokens& expected)
{
    QCOMPARE(actual.accessToken, expected.accessToken);
    QCOMPARE(actual.refreshToken, expected.refreshToken);
    QCOMPARE(actual.expiresAt, expected.expiresAt);
    QCOMPARE(actual.scopes, expected.scopes);
    QCOMPARE(actual.issuer, expected.issuer);
    QCOMPARE(actual.clientId, expected.clientId);
    QCOMPARE(actual.clientSecret, expected.clientSecret);
}

// A file that cannot be opened gives empty bytes, which parse to an empty JSON object.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads an entry past DemoMcpTokenStore, straight from the secret store. A failed or unfinished
// job gives an empty string, so a caller has to look for the content it expects.
QString secretIn(SecretStore& store, const QString& key)
{
    std::unique_ptr<SecretJob> job(store.readSecret(key));
    QtAgentTestSupport::JobWatcher watcher(job.get());
    return watcher.waitForEnded() && !job->hasFailed() ? job->secret() : QString();
}

// Succeeds only if loaded() arrives after load() has returned, within ten seconds and once. The
// spy is attached before the call so that an emission from inside it is caught.
bool load(DemoMcpTokenStore& store, const QList<QUrl>& resources)
{
    QSignalSpy loaded(&store, &DemoMcpTokenStore::loaded);
    store.load(resources);
    // Never inside the call.
    if (!loaded.isEmpty())
        return false;
    return loaded.wait(10000) && loaded.size() == 1;
}

const QUrl server(QStringLiteral("https://mcp.example/mcp"));

} // namespace

class tst_DemoMcpTokenStore : public QObject
{
    Q_OBJECT

private slots:
    void withoutKeychainTokensGoToAnOwnerOnlyFile();
    void noServiceKeychainFallsBackToTheFile();
    void keychainKeepsTokensAndTheFileStaysUnwritten();
    void resourceUrlsAreKeyedAsTheLibraryKeysThem();
    void removeForgetsInBothPlaces();
};

void tst_DemoMcpTokenStore::withoutKeychainTokensGoToAnOwnerOnlyFile()
{
    QTemporaryDir directory;
    // The "deeper" directory does not exist yet, so the store has to create it before it can
    // write.
    const QString file = directory.filePath(QStringLiteral("deeper/mcp-tokens.json"));
    {
        DemoMcpTokenStore store(nullptr, file);
        QVERIFY(!store.usesKeychain());
        QCOMPARE(store.filePath(), file);
        // No event loop runs between this call and the checks below, so the file must be on disk
        // by the time the store is destroyed.
        store.setTokens(server, sampleTokens(QStringLiteral("a1")));
    }
    QCOMPARE(modeOf(file), 0600);
    QVERIFY(readAll(file).contains("a1"));
    // A second store (the next start) reads them back after load().
    DemoMcpTokenStore again(nullptr, file);
    QVERIFY(load(again, {server}));
    compareTokens(again.tokens(server), sampleTokens(QStringLiteral("a1")));
    // A rewrite replaces the file and keeps it owner-only.
    again.setTokens(server, sampleTokens(QStringLiteral("a2")));
    QCOMPARE(modeOf(file), 0600);
    // With its quotes the pattern matches a whole JSON string, not the tail of a longer one such
    // as "refresh-a1".
    QVERIFY(!readAll(file).contains("\"a1\""));
    // A single visible entry shows that the replacement left no temporary file next to the target.
    QCOMPARE(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files),
             QStringList{QStringLiteral("mcp-tokens.json")});
}

void tst_DemoMcpTokenStore::noServiceKeychainFallsBackToTheFile()
{
    QTemporaryDir directory;
    const QString file = directory.filePath(QStringLiteral("mcp-tokens.json"));
    {
        DemoMcpTokenStore earlier(nullptr, file);
        earlier.setTokens(server, sampleTokens(QStringLiteral("from-file")));
    }
    InMemorySecretStore keychain;
    keychain.setFailure(SecretJob::Error::NoService);
    DemoMcpTokenStore store(&keychain, file);
    // The store learns that no service answers only when load() asks, so it still counts on the
    // keychain here and has switched to the file once load() is done.
    QVERIFY(store.usesKeychain());
    QVERIFY(load(store, {server}));
    QVERIFY(!store.usesKeychain());
    compareTokens(store.tokens(server), sampleTokens(QStringLiteral("from-file")));
    const QUrl other(QStringLiteral("https://other.example/mcp"));
    store.setTokens(other, sampleTokens(QStringLiteral("new")));
    const QJsonObject saved = QJsonDocument::fromJson(readAll(file)).object();
    // One entry came from the file and one was set after the fallback. Writing only the new one
    // would lose the tokens of the earlier run.
    QCOMPARE(saved.size(), 2);
    QCOMPARE(modeOf(file), 0600);
}

void tst_DemoMcpTokenStore::keychainKeepsTokensAndTheFileStaysUnwritten()
{
    QTemporaryDir directory;
    const QString file = directory.filePath(QStringLiteral("mcp-tokens.json"));
    InMemorySecretStore keychain;
    {
        DemoMcpTokenStore store(&keychain, file);
        // An empty keychain is not a failure: load() ends normally and the keychain stays in use.
        QVERIFY(load(store, {server}));
        QVERIFY(store.usesKeychain());
        QVERIFY(store.tokens(server).isEmpty());
        store.setTokens(server, sampleTokens(QStringLiteral("k1")));
        // Written through at once; the answer comes on the next pass.
        QTRY_COMPARE(keychain.keys(),
                     QStringList{QStringLiteral("mcp-oauth ") + server.toString()});
    }
    QVERIFY(!QFile::exists(file));
    // The key is a fixed prefix plus the resource URL. Changing either would orphan the entries
    // already stored in a user's keychain.
    const QString entry = secretIn(keychain, QStringLiteral("mcp-oauth ") + server.toString());
    QVERIFY(entry.contains(QStringLiteral("k1")));

    DemoMcpTokenStore again(&keychain, file);
    // Nothing before load(): the keychain is read asynchronously.
    QVERIFY(again.tokens(server).isEmpty());
    QVERIFY(load(again, {server}));
    compareTokens(again.tokens(server), sampleTokens(QStringLiteral("k1")));
    QVERIFY(!QFile::exists(file));
}

void tst_DemoMcpTokenStore::resourceUrlsAreKeyedAsTheLibraryKeysThem()
{
    QTemporaryDir directory;
    DemoMcpTokenStore store(nullptr, directory.filePath(QStringLiteral("t.json")));
    InMemoryMcpTokenStore library;
    const QUrl written(QStringLiteral("https://mcp.example/a/../mcp/#part"));
    store.setTokens(written, sampleTokens(QStringLiteral("x")));
    library.setTokens(written, sampleTokens(QStringLiteral("x")));
    for (const QUrl& read : {QUrl(QStringLiteral("https://mcp.example/mcp")),
                             QUrl(QStringLiteral("https://mcp.example/mcp/"))}) {
        // Agreement with the library store alone would also hold if both returned nothing; the
        // comparison with "x" rules that out.
        QCOMPARE(store.tokens(read).accessToken, library.tokens(read).accessToken);
        QCOMPARE(store.tokens(read).accessToken, QStringLiteral("x"));
    }
    QVERIFY(store.tokens(QUrl(QStringLiteral("https://mcp.example/other"))).isEmpty());
}

void tst_DemoMcpTokenStore::removeForgetsInBothPlaces()
{
    QTemporaryDir directory;
    const QString file = directory.filePath(QStringLiteral("mcp-tokens.json"));
    DemoMcpTokenStore fileStore(nullptr, file);
    fileStore.setTokens(server, sampleTokens(QStringLiteral("f")));
    fileStore.removeTokens(server);
    QVERIFY(fileStore.tokens(server).isEmpty());
    // Removing the last entry must reach the disk too, or the next start would read the tokens
    // back.
    QCOMPARE(QJsonDocument::fromJson(readAll(file)).object().size(), 0);

    InMemorySecretStore keychain;
    DemoMcpTokenStore keychainStore(&keychain, file);
    keychainStore.setTokens(server, sampleTokens(QStringLiteral("k")));
    // The keychain write is asynchronous. Waiting for it here makes the empty key list at the end
    // prove a deletion rather than a write that had not happened yet.
    QTRY_COMPARE(keychain.keys().size(), 1);
    keychainStore.removeTokens(server);
    QVERIFY(keychainStore.tokens(server).isEmpty());
    QTRY_VERIFY(keychain.keys().isEmpty());
}

QTEST_GUILESS_MAIN(tst_DemoMcpTokenStore)
#include "tst_demomcptokenstore.moc"
