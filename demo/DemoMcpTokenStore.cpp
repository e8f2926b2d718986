/*
 * Holds the OAuth tokens of MCP servers in memory, keyed by normalized server URL, and mirrors
 * changes to the keychain or, without one, to a single JSON file. Lookups read memory only, so
 * with a keychain load() has to fetch a server's entry before tokens() can return what an earlier
 * session stored. Keychain jobs answer later through signals, and a pending count decides when
 * loaded() is emitted. If a job reports that there is no keychain service, the store switches to
 * the file and stays with it.
 */
#include "DemoMcpTokenStore.h"

#include <QtAgent/SecretStore.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

using namespace HalvernQtLib::QtAgent;

namespace {

// As the library's in-memory store keys them, so both agree on what one server is.
QString keyOf(const QUrl& resource)
{
    // Spellings of one address must share a key: the paths "/a/../mcp/#top" and "/mcp" on the same
    // host both end as "/mcp".
    return resource
        .adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

QString accountOf(const QString& key)
{
    return QStringLiteral("mcp-oauth ") + key;
}

} // namespace

// An invalid expiry is left out rather than written as an empty string; UTC keeps the stored time
// independent of the local zone.
QJsonObject mcpTokensToJson(const McpOAuthTokens& tokens)
{
    QJsonObject object;
    object.insert(QLatin1String("accessToken"), tokens.accessToken);
    object.insert(QLatin1String("refreshToken"), tokens.refreshToken);
    if (tokens.expiresAt.isValid())
        object.insert(QLatin1String("expiresAt"), tokens.expiresAt.toUTC().toString(Qt::ISODate));
    object.insert(QLatin1String("scopes"), QJsonArray::fromStringList(tokens.scopes));
    object.insert(QLatin1String("issuer"), tokens.issuer.toString(QUrl::FullyEncoded));
    object.insert(QLatin1String("clientId"), tokens.clientId);
    object.insert(QLatin1String("clientSecret"), tokens.clientSecret);
    return object;
}

// Missing or wrongly typed fields become empty values, and an absent "expiresAt" gives an invalid
// date, which mcpTokensToJson() leaves out again.
McpOAuthTokens mcpTokensFromJson(const QJsonObject& object)
{
    McpOAuthTokens tokens;
    tokens.accessToken = object.value(QLatin1String("accessToken")).toString();
    tokens.refreshToken = object.value(QLatin1String("refreshToken")).toString();
    tokens.expiresAt =
        QDateTime::fromString(object.value(QLatin1String("expiresAt")).toString(), Qt::ISODate);
    for (const QJsonValue& scope : object.value(QLatin1String("scopes")).toArray())
        tokens.scopes.append(scope.toString());
    tokens.issuer = QUrl(object.value(QLatin1String("issuer")).toString());
    tokens.clientId = object.value(QLatin1String("clientId")).toString();
    tokens.clientSecret = object.value(QLatin1String("clientSecret")).toString();
    return tokens;
}

DemoMcpTokenStore::DemoMcpTokenStore(SecretStore* keychain, const QString& file, QObject* parent)
    : QObject(parent)
    , m_keychain(keychain)
    , m_file(file.isEmpty() ? defaultFilePath() : file)
    , m_usesKeychain(keychain != nullptr)
{
    // The file is read at once, so in file mode tokens() can answer without a load().
    if (!m_usesKeychain)
        readFile();
}

DemoMcpTokenStore::~DemoMcpTokenStore() = default;

QString DemoMcpTokenStore::defaultFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("mcp-tokens.json"));
}

QString DemoMcpTokenStore::filePath() const
{
    return m_file;
}

bool DemoMcpTokenStore::usesKeychain() const
{
    return m_usesKeychain && m_keychain;
}

bool DemoMcpTokenStore::isLoading() const
{
    return m_pending > 0;
}

void DemoMcpTokenStore::load(const QList<QUrl>& resources)
{
    // One pass always ends with loaded(), and never inside this call.
    ++m_pending;
    // With two servers the count reaches 3, one for the pass and one per read, so loaded() waits
    // for both answers.
    if (usesKeychain()) {
        for (const QUrl& resource : resources) {
            const QString key = keyOf(resource);
            ++m_pending;
            SecretJob* job = m_keychain->readSecret(accountOf(key));
            connect(job, &SecretJob::ended, job, &QObject::deleteLater);
            connect(job, &SecretJob::finished, this, [this, job, key] {
                const QJsonObject object = QJsonDocument::fromJson(job->secret().toUtf8()).object();
                // Tokens set while the read was under way are newer than the stored ones and stay.
                // Unparsable text yields an empty object and adds nothing.
                if (!m_tokens.contains(key) && !object.isEmpty())
                    m_tokens.insert(key, mcpTokensFromJson(object));
                loadedOne();
            });
            connect(job, &SecretJob::failed, this, [this, job] {
                // Several reads can fail this way; the flag lets only the first one merge the
                // file. Any failure still counts as an answer, or loaded() would never come.
                if (job->error() == SecretJob::Error::NoService && m_usesKeychain)
                    useFile();
                loadedOne();
            });
        }
    }
    // Gives back the pass's own count from the event loop, which also covers an empty list and
    // file mode.
    QMetaObject::invokeMethod(this, &DemoMcpTokenStore::loadedOne, Qt::QueuedConnection);
}

void DemoMcpTokenStore::loadedOne()
{
    if (m_pending > 0 && --m_pending == 0)
        emit loaded();
}

McpOAuthTokens DemoMcpTokenStore::tokens(const QUrl& resource) const
{
    // An unknown server gets default-constructed tokens.
    return m_tokens.value(keyOf(resource));
}

void DemoMcpTokenStore::setTokens(const QUrl& resource, const McpOAuthTokens& tokens)
{
    const QString key = keyOf(resource);
    // Memory comes first because both writers take their data from m_tokens.
    m_tokens.insert(key, tokens);
    if (usesKeychain())
        writeToKeychain(key);
    else
        writeFile();
}

void DemoMcpTokenStore::removeTokens(const QUrl& resource)
{
    const QString key = keyOf(resource);
    m_tokens.remove(key);
    if (usesKeychain()) {
        SecretJob* job = m_keychain->removeSecret(accountOf(key));
        connect(job, &SecretJob::ended, job, &QObject::deleteLater);
    } else {
        writeFile();
    }
}

void DemoMcpTokenStore::useFile()
{
    // What the file holds counts for the servers not read yet; what is in memory wins.
    m_usesKeychain = false;
    // readFile() overwrites equal keys, hence the copy: if the file has A and B and memory a newer
    // B, the result is A from the file and B from memory.
    const QHash<QString, McpOAuthTokens> inMemory = m_tokens;
    readFile();
    for (auto it = inMemory.constBegin(); it != inMemory.constEnd(); ++it)
        m_tokens.insert(it.key(), it.value());
    if (!inMemory.isEmpty())
        writeFile();
}

void DemoMcpTokenStore::readFile()
{
    QFile file(m_file);
    // A missing file or broken JSON leaves m_tokens as it was.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        if (it.value().isObject())
            m_tokens.insert(it.key(), mcpTokensFromJson(it.value().toObject()));
    }
}

void DemoMcpTokenStore::writeFile()
{
    QJsonObject root;
    for (auto it = m_tokens.constBegin(); it != m_tokens.constEnd(); ++it) {
        if (!it.value().isEmpty())
            root.insert(it.key(), mcpTokensToJson(it.value()));
    }
    // QSaveFile does not create missing folders.
    QDir().mkpath(QFileInfo(m_file).absolutePath());
    // Replaced in one step and readable by the owner only: it holds bearer tokens.
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // Set before the content is written, so the tokens never sit in a file with wider permissions.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    // Until this succeeds, the previous file stays in place.
    file.commit();
}

void DemoMcpTokenStore::writeToKeychain(const QString& key)
{
    const QByteArray json =
        QJsonDocument(mcpTokensToJson(m_tokens.value(key))).toJson(QJsonDocument::Compact);
    SecretJob* job = m_keychain->writeSecret(accountOf(key), QString::fromUtf8(json));
    connect(job, &SecretJob::ended, job, &QObject::deleteLater);
    connect(job, &SecretJob::failed, this, [this, job] {
        // No keychain after all: the file takes every token kept so far.
        if (job->error() == SecretJob::Error::NoService && m_usesKeychain) {
            m_usesKeychain = false;
            writeFile();
        }
    });
}
