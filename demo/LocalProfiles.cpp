/*
 * Turns a JSON configuration file into model profiles, MCP server settings and an embedding model
 * name, and writes edited profiles back into such a file. Loading walks a list of candidate paths,
 * takes the first one that holds a JSON object and converts its entries one by one; the startup
 * path uses environment variables when no profile comes out of that. A secret kept in the keychain
 * leaves the loader as a reference with a list index, and applySecret later puts the value in at
 * that index, so the lists must keep their order in between. Nothing is cached: each load reads
 * the file again.
 */
#include "LocalProfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMap>
#include <QSaveFile>
#include <QUrl>

#include <cmath>
#include <limits>

using namespace HalvernQtLib::QtAgent;

namespace {

// A missing key and a value of another type both give the fallback, but an empty string counts as
// a string and is returned as it is. profileFromJson depends on that to tell "provider": "" from
// no provider.
QString readString(const QJsonObject& object, QLatin1String key, const QString& fallback)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

// JSON has only doubles; 1500.5 or a value beyond qint32 must not be truncated into a
// plausible-looking setting, so those keep the default like any other wrong type.
qint32 readInt32(const QJsonObject& object, QLatin1String key, qint32 fallback)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return fallback;
    // The range has to be tested while the number is still a double, because converting an
    // out-of-range double to an integer is undefined. 3000000000 is whole but above 2147483647, so
    // it gives the fallback.
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < std::numeric_limits<qint32>::min() ||
        number > std::numeric_limits<qint32>::max())
        return fallback;
    return static_cast<qint32>(number);
}

// false with problem filled in when path exists as a file but is not a JSON object; false with
// an empty problem when there is no such file.
bool readJsonObjectFile(const QString& path, QJsonObject& root, ProfileFileProblem& problem)
{
    problem = ProfileFileProblem();
    // A directory of that name is not a configuration file.
    if (!QFileInfo(path).isFile())
        return false;
    // Set before the first step that can fail. From here on a non-empty file name with a false
    // result means "exists but unusable", which readFirstLocalFile reports and saveLocalProfiles
    // takes as a reason not to overwrite.
    problem.file = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        problem.reason = file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        // The offset counts bytes; lines are what an editor shows.
        problem.line = int(data.left(error.offset).count('\n')) + 1;
        problem.reason = error.errorString();
        return false;
    }
    if (!document.isObject()) {
        problem.reason = QCoreApplication::translate("LocalProfiles", "顶层不是 JSON 对象");
        return false;
    }
    // The only place that assigns root, so after a failure the caller's object still has its
    // earlier content. saveLocalProfiles builds a new file from an empty root that way.
    root = document.object();
    problem = ProfileFileProblem();
    return true;
}

// The first candidate that is a readable JSON object; the ones before it that exist but are
// not go to problems.
bool readFirstLocalFile(const QStringList& candidates, QJsonObject& root, QString* file = nullptr,
                        QVector<ProfileFileProblem>* problems = nullptr)
{
    // The order of the candidates is their precedence, and files are not merged. Candidates after
    // the first usable one are not opened, so their problems go unreported.
    for (const QString& candidate : candidates) {
        const QString path = QDir::cleanPath(candidate);
        ProfileFileProblem problem;
        if (readJsonObjectFile(path, root, problem)) {
            if (file)
                *file = path;
            return true;
        }
        // An empty file name marks a candidate that does not exist, which is the normal case and
        // no problem to report.
        if (problems && !problem.file.isEmpty())
            problems->append(problem);
    }
    // The file argument is not touched on this path; a caller that wants it empty after a failure
    // clears it itself.
    return false;
}

// A value that is either the secret or {"keychain": "account"}: the account, or empty.
QString keychainAccount(const QJsonValue& value)
{
    if (!value.isObject())
        return QString();
    // A "keychain" value that is not a string becomes an empty string here, which callers treat as
    // no reference at all.
    return value.toObject().value(QLatin1String("keychain")).toString();
}

// The index is the position the server will have in the finished list, since the server is not in
// it yet when its secrets are collected.
McpOAuthConfig oauthFromJson(const QJsonObject& object, int index,
                             QVector<SecretReference>* secrets)
{
    McpOAuthConfig oauth;
    oauth.clientId = readString(object, QLatin1String("clientId"), QString());
    const QJsonValue secret = object.value(QLatin1String("clientSecret"));
    // A plain string wins, even an empty one. Only an object naming an account produces a
    // reference, and clientSecret then keeps its default until applySecret fills it in.
    if (secret.isString()) {
        oauth.clientSecret = secret.toString();
    } else if (!keychainAccount(secret).isEmpty() && secrets) {
        secrets->append(
            {SecretReference::Kind::McpClientSecret, index, QString(), keychainAccount(secret)});
    }
    const QJsonValue scopes = object.value(QLatin1String("scopes"));
    // Scopes may be one string separated by spaces or an array. "read  write" with two spaces
    // still gives just "read" and "write", because empty parts are skipped; array elements are
    // taken whole.
    if (scopes.isString()) {
        oauth.scopes = scopes.toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    } else {
        for (const QJsonValue& scope : scopes.toArray()) {
            if (scope.isString() && !scope.toString().isEmpty())
                oauth.scopes.append(scope.toString());
        }
    }
    // Only a real port; 0 (or anything else) lets the client pick a free one.
    const qint32 port = readInt32(object, QLatin1String("redirectPort"), 0);
    // The check must come before the narrowing to 16 bits, where 70000 would wrap round to 4464.
    if (port > 0 && port <= 65535)
        oauth.redirectPort = quint16(port);
    const QUrl metadata(readString(object, QLatin1String("clientMetadataUrl"), QString()));
    if (metadata.isValid() && metadata.scheme() == QLatin1String("https"))
        oauth.clientMetadataUrl = metadata;
    const QJsonValue credentials = object.value(QLatin1String("clientCredentials"));
    oauth.clientCredentials = credentials.isBool() && credentials.toBool();
    return oauth;
}

// Entries that are not strings are left out rather than converted. For headers this drops the
// keychain objects, which mcpServersFromJson picks up in a separate pass; a missing or non-object
// value gives an empty map.
QMap<QString, QString> readStringMap(const QJsonObject& object, QLatin1String key)
{
    QMap<QString, QString> map;
    const QJsonObject entries = object.value(key).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.value().isString())
            map.insert(it.key(), it.value().toString());
    }
    return map;
}

// "currentProfile" counts among the profiles the file gave, whatever was in the list before.
int selectedIndex(const QJsonObject& root, int firstAppended, int appended)
{
    // Without this return the upper bound below would be -1, lower than the lower bound, which
    // qBound does not allow.
    if (appended <= 0)
        return 0;
    // The result is an index into the whole list. With 2 profiles there before and 3 from the
    // file, a "currentProfile" of 7 is clamped to 2 and gives 4, while 1.5 or a string counts as 0
    // and gives 2.
    const QJsonValue value = root.value(QLatin1String("currentProfile"));
    double wanted = 0;
    if (value.isDouble() && std::trunc(value.toDouble()) == value.toDouble())
        wanted = value.toDouble();
    // Clamped as a double so that a huge index still selects the last profile.
    const double clamped = qBound(0.0, wanted, double(appended - 1));
    return firstAppended + static_cast<int>(clamped);
}

} // namespace

QString profileFileProblemText(const ProfileFileProblem& problem)
{
    // Only a parse error sets a line number. A file that cannot be opened, or whose top level is
    // not an object, gets the shorter message below.
    if (problem.line > 0)
        return QCoreApplication::translate("LocalProfiles", "配置文件 %1 第 %2 行无法解析：%3")
            .arg(QDir::toNativeSeparators(problem.file))
            .arg(problem.line)
            .arg(problem.reason);
    return QCoreApplication::translate("LocalProfiles", "配置文件 %1 无法使用：%2")
        .arg(QDir::toNativeSeparators(problem.file), problem.reason);
}

QStringList localProfileCandidates()
{
    // applicationDirPath() complains on the console without an application object.
    const QString executableDirectory =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    // With no application object the second argument is empty, and the working directory is then
    // the only place searched.
    return localProfileCandidates(QDir::currentPath(), executableDirectory);
}

// Earlier entries win, so a file in the working directory hides one beside the executable. For an
// executable in /src/build/demo/app the last two candidates lie in /src/HalvernCorvane and
// /HalvernCorvane. The paths are only composed here; whether they exist is checked when they are
// read.
QStringList localProfileCandidates(const QString& workingDirectory,
                                   const QString& executableDirectory)
{
    const QString fileName = QStringLiteral("corvane.local.json");
    QStringList candidates;
    candidates << QDir::cleanPath(QDir(workingDirectory).filePath(fileName));
    if (!executableDirectory.isEmpty()) {
        const QDir directory(executableDirectory);
        candidates << QDir::cleanPath(directory.filePath(fileName))
                   << QDir::cleanPath(
                          directory.filePath(QStringLiteral("../../../HalvernCorvane/") + fileName))
                   << QDir::cleanPath(directory.filePath(
                          QStringLiteral("../../../../HalvernCorvane/") + fileName));
    }
    return candidates;
}

// Numbers and flags pass the ModelConfig default as their fallback, so a missing or mistyped key
// leaves that default in place. An empty base URL or model stays empty here and is filled in by
// fillProfileDefaults.
ModelConfig profileFromJson(const QJsonObject& object)
{
    ModelConfig profile;
    profile.name = readString(object, QLatin1String("name"), QString());
    profile.provider = readString(object, QLatin1String("provider"), openAiProviderId());
    profile.apiKey = readString(object, QLatin1String("apiKey"), QString());
    profile.baseUrl = readString(object, QLatin1String("baseUrl"), QString());
    profile.model = readString(object, QLatin1String("model"), QString());
    profile.maxTokens = readInt32(object, QLatin1String("maxTokens"), profile.maxTokens);
    // A negative window becomes 0, which contextTokensOf reads as not set.
    profile.contextTokens =
        qMax(0, readInt32(object, QLatin1String("contextTokens"), profile.contextTokens));
    profile.timeoutMs = readInt32(object, QLatin1String("timeoutMs"), profile.timeoutMs);
    // Kept within 0 to 10: 50 becomes 10 and -1 becomes 0, while a value that is not a whole
    // number keeps the default.
    profile.maxRetries =
        qBound(0, readInt32(object, QLatin1String("maxRetries"), profile.maxRetries), 10);
    const QJsonValue stream = object.value(QLatin1String("stream"));
    // The type test matters because toBool() on another type gives false: the string "true" would
    // otherwise switch streaming off. The flags below follow the same pattern.
    if (stream.isBool())
        profile.stream = stream.toBool();
    const QJsonValue streamToolCalls = object.value(QLatin1String("streamToolCalls"));
    if (streamToolCalls.isBool())
        profile.streamToolCalls = streamToolCalls.toBool();
    const QJsonValue includeUsage = object.value(QLatin1String("includeUsage"));
    if (includeUsage.isBool())
        profile.includeUsage = includeUsage.toBool();
    // A negative budget is no budget: thinking stays off.
    profile.thinkingBudget =
        qMax(0, readInt32(object, QLatin1String("thinkingBudget"), profile.thinkingBudget));
    const QJsonValue promptCaching = object.value(QLatin1String("promptCaching"));
    if (promptCaching.isBool())
        profile.promptCaching = promptCaching.toBool();

    // Reached only when the file says "provider": "" outright, since a missing provider has
    // already become the OpenAI one. The plain key then decides between the mock and OpenAI.
    if (profile.provider.isEmpty())
        profile.provider = profile.apiKey.isEmpty() ? mockProviderId() : openAiProviderId();
    return profile;
}

bool loadLocalProfiles(QVector<ModelConfig>& profiles, int& currentIndex)
{
    return loadLocalProfiles(localProfileCandidates(), profiles, currentIndex);
}

bool loadLocalProfiles(const QStringList& candidates, QVector<ModelConfig>& profiles,
                       int& currentIndex)
{
    // With null for the last three arguments, the path, the unusable files and the keychain
    // references are all dropped.
    return loadLocalProfiles(candidates, profiles, currentIndex, nullptr, nullptr, nullptr);
}

bool loadLocalProfiles(const QStringList& candidates, QVector<ModelConfig>& profiles,
                       int& currentIndex, QString* file, QVector<ProfileFileProblem>* problems,
                       QVector<SecretReference>* secrets)
{
    QJsonObject root;
    // Returns before the profiles or the current index are touched, so the caller's values survive
    // when no candidate is usable.
    if (!readFirstLocalFile(candidates, root, file, problems))
        return false;

    // A key kept in the keychain is read later; the profile's name is its account.
    const auto noteKeychain = [&](const QJsonObject& object) {
        // Has to run straight after the append it belongs to, because it takes both the index and
        // the name from the last profile in the list. An "apiKey" string in the file, even an
        // empty one, overrides the keychain reference.
        if (secrets &&
            object.value(QLatin1String("apiKeyRef")).toString() == QLatin1String("keychain") &&
            !object.value(QLatin1String("apiKey")).isString())
            secrets->append({SecretReference::Kind::ProfileKey, int(profiles.size()) - 1, QString(),
                             profiles.constLast().name});
    };
    const int firstAppended = profiles.size();
    const QJsonArray array = root.value(QLatin1String("profiles")).toArray();
    // A missing, empty or non-array "profiles" makes the root itself the one profile. An object
    // without any profile keys therefore still yields a profile built from defaults, and the load
    // succeeds.
    if (array.isEmpty()) {
        profiles.append(profileFromJson(root));
        noteKeychain(root);
        currentIndex = firstAppended;
        return true;
    }

    // Elements that are not objects take up no index. For ["x", A, B] with "currentProfile" 1 the
    // choice is B, not A.
    for (const QJsonValue& element : array) {
        if (element.isObject()) {
            profiles.append(profileFromJson(element.toObject()));
            noteKeychain(element.toObject());
        }
    }
    currentIndex = selectedIndex(root, firstAppended, profiles.size() - firstAppended);
    // False when the list began empty and the array held no object at all; loadStartupProfiles
    // then turns to the environment.
    return !profiles.isEmpty();
}

// Servers come out in the order of their names, because QJsonObject iterates by sorted key and not
// in file order.
QVector<McpServerConfig> mcpServersFromJson(const QJsonObject& root,
                                            QVector<SecretReference>* secrets)
{
    QVector<McpServerConfig> servers;
    const QJsonObject entries = root.value(QLatin1String("mcpServers")).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (!it.value().isObject())
            continue;
        const QJsonObject entry = it.value().toObject();
        // Right only because the server is appended at the end of this pass: entries skipped by a
        // continue leave no gap in the numbering.
        const int index = servers.size();
        // Collected per entry and handed over only once the server is in the list, so an entry
        // that is dropped leaves no reference pointing at another server.
        QVector<SecretReference> references;
        McpServerConfig server;
        server.name = it.key();
        server.command = readString(entry, QLatin1String("command"), QString());
        // A command decides the kind of server. If an entry has both "command" and "url", the URL,
        // the headers and the OAuth settings are ignored.
        if (!server.command.isEmpty()) {
            for (const QJsonValue& argument : entry.value(QLatin1String("args")).toArray()) {
                if (argument.isString())
                    server.arguments.append(argument.toString());
            }
            server.environment = readStringMap(entry, QLatin1String("env"));
            server.workingDirectory = readString(entry, QLatin1String("cwd"), QString());
        } else {
            server.url = QUrl(readString(entry, QLatin1String("url"), QString()));
            if (server.url.isEmpty())
                continue;
            server.headers = readStringMap(entry, QLatin1String("headers"));
            const QJsonObject headers = entry.value(QLatin1String("headers")).toObject();
            // Second pass over the same headers, for the values that readStringMap left out. The
            // header name travels as the reference's field, so applySecret knows which header to
            // set.
            for (auto header = headers.constBegin(); header != headers.constEnd(); ++header) {
                const QString account = keychainAccount(header.value());
                if (!account.isEmpty())
                    references.append(
                        {SecretReference::Kind::McpHeader, index, header.key(), account});
            }
            const QJsonValue oauth = entry.value(QLatin1String("oauth"));
            if (oauth.isObject())
                server.oauth = oauthFromJson(oauth.toObject(), index, &references);
        }
        const QJsonValue trusted = entry.value(QLatin1String("trusted"));
        // Only a JSON true grants trust; 1 or "true" leaves it off.
        server.trusted = trusted.isBool() && trusted.toBool();
        server.requestTimeoutMs =
            readInt32(entry, QLatin1String("timeoutMs"), server.requestTimeoutMs);
        servers.append(server);
        if (secrets)
            *secrets += references;
    }
    return servers;
}

QVector<McpServerConfig> loadLocalMcpServers(const QStringList& candidates, QString* file)
{
    // Cleared first because a failed search leaves the string alone. An empty name afterwards
    // means no usable file, while a name with an empty result means a file without servers.
    if (file)
        file->clear();
    QJsonObject root;
    if (!readFirstLocalFile(candidates, root, file))
        return {};
    return mcpServersFromJson(root);
}

QString loadEmbeddingModel(const QString& profileName)
{
    return loadEmbeddingModel(localProfileCandidates(), profileName);
}

QString loadEmbeddingModel(const QStringList& candidates, const QString& profileName)
{
    QJsonObject root;
    if (!readFirstLocalFile(candidates, root))
        return QString();
    const QJsonValue profiles = root.value(QLatin1String("profiles"));
    // Follows loadLocalProfiles: without a filled list the root is the one profile. Its name is
    // then not compared with profileName.
    if (!profiles.isArray() || profiles.toArray().isEmpty())
        return readString(root, QLatin1String("embeddingModel"), QString()).trimmed();
    // The first profile of that name decides. If it has no "embeddingModel" the result is empty
    // and later ones of the same name are not looked at.
    for (const QJsonValue& element : profiles.toArray()) {
        const QJsonObject profile = element.toObject();
        if (readString(profile, QLatin1String("name"), QString()) == profileName)
            return readString(profile, QLatin1String("embeddingModel"), QString()).trimmed();
    }
    return QString();
}

// The first key that is set wins, in the order DeepSeek, Anthropic, OpenAI; with none of them the
// mock provider is chosen. So a profile always comes back, though its base URL and model may be
// empty.
ModelConfig profileFromEnvironment(const QProcessEnvironment& environment)
{
    ModelConfig profile;
    const QString deepSeekKey = environment.value(QStringLiteral("DEEPSEEK_API_KEY"));
    if (!deepSeekKey.isEmpty()) {
        profile.name = QCoreApplication::translate("LocalProfiles", "DeepSeek 环境变量");
        profile.provider = deepSeekProviderId();
        profile.apiKey = deepSeekKey;
        profile.baseUrl = environment.value(QStringLiteral("DEEPSEEK_BASE_URL"));
        profile.model = environment.value(QStringLiteral("DEEPSEEK_MODEL"));
        return profile;
    }

    const QString anthropicKey = environment.value(QStringLiteral("ANTHROPIC_API_KEY"));
    if (!anthropicKey.isEmpty()) {
        profile.name = QCoreApplication::translate("LocalProfiles", "Anthropic 环境变量");
        profile.provider = anthropicProviderId();
        profile.apiKey = anthropicKey;
        profile.baseUrl = environment.value(QStringLiteral("ANTHROPIC_BASE_URL"));
        profile.model = environment.value(QStringLiteral("ANTHROPIC_MODEL"));
        return profile;
    }

    profile.apiKey = environment.value(QStringLiteral("OPENAI_API_KEY"));
    if (profile.apiKey.isEmpty()) {
        profile.name = QCoreApplication::translate("LocalProfiles", "模拟模型");
        profile.provider = mockProviderId();
    } else {
        profile.name = QCoreApplication::translate("LocalProfiles", "OpenAI 环境变量");
        profile.provider = openAiProviderId();
    }
    // Read for the mock profile too, so these two variables show up in it even without a key.
    profile.baseUrl = environment.value(QStringLiteral("OPENAI_BASE_URL"));
    profile.model = environment.value(QStringLiteral("OPENAI_MODEL"));
    return profile;
}

int contextTokensOf(const ModelConfig& profile)
{
    return profile.contextTokens > 0 ? profile.contextTokens : 16000;
}

// Fills only what is empty, so values from the file or the environment stay. Any provider other
// than DeepSeek and Anthropic, the mock included, gets the OpenAI defaults.
void fillProfileDefaults(ModelConfig& profile)
{
    QString baseUrl = defaultOpenAiBaseUrl();
    QString model = defaultOpenAiModel();
    if (profile.provider == deepSeekProviderId()) {
        baseUrl = defaultDeepSeekBaseUrl();
        model = defaultDeepSeekModel();
    } else if (profile.provider == anthropicProviderId()) {
        baseUrl = defaultAnthropicBaseUrl();
        model = defaultAnthropicModel();
    }
    if (profile.baseUrl.isEmpty())
        profile.baseUrl = baseUrl;
    if (profile.model.isEmpty())
        profile.model = model;
}

StartupProfiles loadStartupProfiles()
{
    return loadStartupProfiles(localProfileCandidates(), QProcessEnvironment::systemEnvironment());
}

StartupProfiles loadStartupProfiles(const QStringList& candidates,
                                    const QProcessEnvironment& environment)
{
    StartupProfiles result;
    // A file that yields a profile wins completely; the environment is then not read at all.
    if (!loadLocalProfiles(candidates, result.profiles, result.currentIndex, &result.profilesFile,
                           &result.problems, &result.secrets)) {
        // The list is still empty here, which is why index 0 is the right one.
        result.profiles.append(profileFromEnvironment(environment));
        result.currentIndex = 0;
        // A file that was read but held no usable profile has already left its name here; the
        // profile now comes from the environment, so the name must go.
        result.profilesFile.clear();
    }
    for (ModelConfig& profile : result.profiles)
        fillProfileDefaults(profile);
    QJsonObject root;
    // A second search over the same candidates, run even when the profiles came from the
    // environment. The problems list is not passed, or each unusable file would be reported twice.
    if (readFirstLocalFile(candidates, root, &result.mcpServersFile))
        result.mcpServers = mcpServersFromJson(root, &result.secrets);
    return result;
}

void applySecret(StartupProfiles& startup, const SecretReference& reference, const QString& secret)
{
    // Each reference carries an index into the lists of the result it was made with, so it must be
    // applied to that result. An index outside the list is ignored without notice.
    switch (reference.kind) {
    case SecretReference::Kind::ProfileKey:
        if (reference.index >= 0 && reference.index < startup.profiles.size())
            startup.profiles[reference.index].apiKey = secret;
        return;
    case SecretReference::Kind::McpHeader:
        // Adds the header that the loader left out, or replaces the value if one of that name is
        // already there.
        if (reference.index >= 0 && reference.index < startup.mcpServers.size())
            startup.mcpServers[reference.index].headers.insert(reference.field, secret);
        return;
    case SecretReference::Kind::McpClientSecret:
        if (reference.index >= 0 && reference.index < startup.mcpServers.size())
            startup.mcpServers[reference.index].oauth.clientSecret = secret;
        return;
    }
}

namespace {

// What the editor shows of a profile, written as the loader reads it back.
void writeProfileFields(QJsonObject& object, const ModelConfig& profile, bool keyInKeychain,
                        bool keepPlainKey)
{
    object.insert(QLatin1String("name"), profile.name);
    object.insert(QLatin1String("provider"), profile.provider);
    object.insert(QLatin1String("baseUrl"), profile.baseUrl);
    object.insert(QLatin1String("model"), profile.model);
    object.insert(QLatin1String("maxTokens"), profile.maxTokens);
    object.insert(QLatin1String("timeoutMs"), profile.timeoutMs);
    // Saving never writes a key into the file; at most one the user wrote there stays.
    if (keepPlainKey) {
        // The loader ignores "apiKeyRef" next to a plain key, so only one of the two is ever left
        // in the object.
        object.remove(QLatin1String("apiKeyRef"));
        return;
    }
    object.remove(QLatin1String("apiKey"));
    if (keyInKeychain)
        object.insert(QLatin1String("apiKeyRef"), QStringLiteral("keychain"));
    else
        object.remove(QLatin1String("apiKeyRef"));
}

} // namespace

// The error text is written only on failure. Names are added to keptPlain without clearing it, and
// that happens before the file is written, so it can be filled even when the save fails.
bool saveLocalProfiles(const QString& path, const QVector<ModelConfig>& profiles, int currentIndex,
                       const QStringList& keychainProfiles, QString* error, bool keepPlainKeys,
                       QStringList* keptPlain)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    QJsonObject root;
    ProfileFileProblem problem;
    // A missing file is fine and starts from an empty root. One that exists but cannot be read or
    // parsed stops the save, so a typing mistake in it does not cost the user its other content.
    if (!readJsonObjectFile(path, root, problem) && !problem.file.isEmpty())
        return fail(profileFileProblemText(problem));

    // The file's own profile objects by name, so keys the editor does not show survive.
    QHash<QString, QJsonObject> existing;
    const QJsonArray oldProfiles = root.value(QLatin1String("profiles")).toArray();
    if (oldProfiles.isEmpty() && root.contains(QLatin1String("name"))) {
        // A file whose root was the one profile: its profile keys move into the list.
        QJsonObject single;
        // Must name each key the loaders read from a profile. One left out would stay at the root
        // and no longer be read once "profiles" is filled.
        const QStringList rootProfileKeys{
            QStringLiteral("name"),          QStringLiteral("provider"),
            QStringLiteral("apiKey"),        QStringLiteral("apiKeyRef"),
            QStringLiteral("baseUrl"),       QStringLiteral("model"),
            QStringLiteral("maxTokens"),     QStringLiteral("contextTokens"),
            QStringLiteral("timeoutMs"),     QStringLiteral("maxRetries"),
            QStringLiteral("stream"),        QStringLiteral("streamToolCalls"),
            QStringLiteral("includeUsage"),  QStringLiteral("thinkingBudget"),
            QStringLiteral("promptCaching"), QStringLiteral("embeddingModel")};
        // take() removes the key from the root as it is copied, while keys outside the list, such
        // as "mcpServers", stay where they are.
        for (const QString& key : rootProfileKeys) {
            if (root.contains(key))
                single.insert(key, root.take(key));
        }
        existing.insert(single.value(QLatin1String("name")).toString(), single);
    }
    for (const QJsonValue& element : oldProfiles) {
        const QJsonObject object = element.toObject();
        existing.insert(object.value(QLatin1String("name")).toString(), object);
    }

    QJsonArray array;
    for (const ModelConfig& profile : profiles) {
        // Matched by name, so a new or renamed profile starts from an empty object. Profiles in
        // the old file that are not in the argument disappear from it.
        QJsonObject object = existing.value(profile.name);
        const QJsonValue plain = object.value(QLatin1String("apiKey"));
        // The key stays only if the file already holds exactly this one. With "k1" in the file and
        // "k2" in the profile, the old key is removed and the new one is not written.
        const bool keepPlain = keepPlainKeys && !profile.apiKey.isEmpty() && plain.isString() &&
                               plain.toString() == profile.apiKey;
        if (keepPlain && keptPlain)
            keptPlain->append(profile.name);
        writeProfileFields(object, profile, keychainProfiles.contains(profile.name), keepPlain);
        array.append(object);
    }
    // Only these two root entries are replaced; everything else read from the old file is written
    // back.
    root.insert(QLatin1String("profiles"), array);
    root.insert(QLatin1String("currentProfile"),
                profiles.isEmpty() ? 0 : qBound(0, currentIndex, int(profiles.size()) - 1));

    // Replaced in one step, so a crash leaves the old file or the new one, never half of it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QCoreApplication::translate("LocalProfiles", "无法写入 %1：%2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    // Owner-only before a byte is written: the file names the user's services.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then
    // returns false and leaves the old file in place.
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit())
        return fail(QCoreApplication::translate("LocalProfiles", "无法写入 %1：%2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    return true;
}
