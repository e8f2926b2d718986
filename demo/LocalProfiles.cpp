#include "LocalProfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMap>
#include <QUrl>

#include <cmath>
#include <limits>

using namespace HalvernQtLib::QtAgent;

namespace {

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
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < std::numeric_limits<qint32>::min() ||
        number > std::numeric_limits<qint32>::max())
        return fallback;
    return static_cast<qint32>(number);
}

bool readJsonObjectFile(const QString& path, QJsonObject& root)
{
    // A directory of that name is not a configuration file.
    if (!QFileInfo(path).isFile())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    root = document.object();
    return true;
}

// The first candidate that is a readable JSON object.
bool readFirstLocalFile(const QStringList& candidates, QJsonObject& root, QString* file = nullptr)
{
    for (const QString& candidate : candidates) {
        const QString path = QDir::cleanPath(candidate);
        if (readJsonObjectFile(path, root)) {
            if (file)
                *file = path;
            return true;
        }
    }
    return false;
}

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
    if (appended <= 0)
        return 0;
    const QJsonValue value = root.value(QLatin1String("currentProfile"));
    double wanted = 0;
    if (value.isDouble() && std::trunc(value.toDouble()) == value.toDouble())
        wanted = value.toDouble();
    // Clamped as a double so that a huge index still selects the last profile.
    const double clamped = qBound(0.0, wanted, double(appended - 1));
    return firstAppended + static_cast<int>(clamped);
}

} // namespace

QStringList localProfileCandidates()
{
    // applicationDirPath() complains on the console without an application object.
    const QString executableDirectory =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    return localProfileCandidates(QDir::currentPath(), executableDirectory);
}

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

ModelConfig profileFromJson(const QJsonObject& object)
{
    ModelConfig profile;
    profile.name = readString(object, QLatin1String("name"), QString());
    profile.provider = readString(object, QLatin1String("provider"), openAiProviderId());
    profile.apiKey = readString(object, QLatin1String("apiKey"), QString());
    profile.baseUrl = readString(object, QLatin1String("baseUrl"), QString());
    profile.model = readString(object, QLatin1String("model"), QString());
    profile.maxTokens = readInt32(object, QLatin1String("maxTokens"), profile.maxTokens);
    profile.contextTokens =
        qMax(0, readInt32(object, QLatin1String("contextTokens"), profile.contextTokens));
    profile.timeoutMs = readInt32(object, QLatin1String("timeoutMs"), profile.timeoutMs);
    profile.maxRetries =
        qBound(0, readInt32(object, QLatin1String("maxRetries"), profile.maxRetries), 10);
    const QJsonValue stream = object.value(QLatin1String("stream"));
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
    QJsonObject root;
    if (!readFirstLocalFile(candidates, root))
        return false;

    const int firstAppended = profiles.size();
    const QJsonArray array = root.value(QLatin1String("profiles")).toArray();
    if (array.isEmpty()) {
        profiles.append(profileFromJson(root));
        currentIndex = firstAppended;
        return true;
    }

    for (const QJsonValue& element : array) {
        if (element.isObject())
            profiles.append(profileFromJson(element.toObject()));
    }
    currentIndex = selectedIndex(root, firstAppended, profiles.size() - firstAppended);
    return !profiles.isEmpty();
}

QVector<McpServerConfig> mcpServersFromJson(const QJsonObject& root)
{
    QVector<McpServerConfig> servers;
    const QJsonObject entries = root.value(QLatin1String("mcpServers")).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (!it.value().isObject())
            continue;
        const QJsonObject entry = it.value().toObject();
        McpServerConfig server;
        server.name = it.key();
        server.command = readString(entry, QLatin1String("command"), QString());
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
        }
        const QJsonValue trusted = entry.value(QLatin1String("trusted"));
        server.trusted = trusted.isBool() && trusted.toBool();
        server.requestTimeoutMs =
            readInt32(entry, QLatin1String("timeoutMs"), server.requestTimeoutMs);
        servers.append(server);
    }
    return servers;
}

QVector<McpServerConfig> loadLocalMcpServers(const QStringList& candidates, QString* file)
{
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
    if (!profiles.isArray() || profiles.toArray().isEmpty())
        return readString(root, QLatin1String("embeddingModel"), QString()).trimmed();
    for (const QJsonValue& element : profiles.toArray()) {
        const QJsonObject profile = element.toObject();
        if (readString(profile, QLatin1String("name"), QString()) == profileName)
            return readString(profile, QLatin1String("embeddingModel"), QString()).trimmed();
    }
    return QString();
}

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
    profile.baseUrl = environment.value(QStringLiteral("OPENAI_BASE_URL"));
    profile.model = environment.value(QStringLiteral("OPENAI_MODEL"));
    return profile;
}

int contextTokensOf(const ModelConfig& profile)
{
    return profile.contextTokens > 0 ? profile.contextTokens : 16000;
}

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
    if (!loadLocalProfiles(candidates, result.profiles, result.currentIndex)) {
        result.profiles.append(profileFromEnvironment(environment));
        result.currentIndex = 0;
    }
    for (ModelConfig& profile : result.profiles)
        fillProfileDefaults(profile);
    result.mcpServers = loadLocalMcpServers(candidates, &result.mcpServersFile);
    return result;
}
