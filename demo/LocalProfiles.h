#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/McpServerConfig.h>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>

class QJsonObject;

// A candidate file that exists but could not be used: where, and why. line is 0 when the
// reason is not about one place in the text (unreadable, not an object).
struct ProfileFileProblem
{
    QString file;
    int line = 0;
    QString reason;
};

// "配置文件 … 第 n 行无法解析：…", the report the demo shows for problem.
QString profileFileProblemText(const ProfileFileProblem& problem);

// A value of the file that names a keychain entry instead of holding the secret: a profile's
// "apiKeyRef": "keychain" (the account is the profile's name), an MCP header value
// {"keychain": "account"} or an OAuth "clientSecret" of the same form. index is the profile's
// or the server's index in the loaded lists; field the header's name.
struct SecretReference
{
    enum class Kind
    {
        ProfileKey,
        McpHeader,
        McpClientSecret,
    };
    Kind kind = Kind::ProfileKey;
    int index = 0;
    QString field;
    QString account;
};

// The profiles the demo starts with and the one to select among them, and the MCP servers the
// user's file lists (the only place servers ever come from).
struct StartupProfiles
{
    QVector<HalvernQtLib::QtAgent::ModelConfig> profiles;
    int currentIndex = 0;
    QVector<HalvernQtLib::QtAgent::McpServerConfig> mcpServers;
    // The file mcpServers came from, so the user can see whose programs they are.
    QString mcpServersFile;
    // The file the profiles came from; empty when they came from the environment.
    QString profilesFile;
    // Candidates before the used one (or all of them) that exist but did not parse.
    QVector<ProfileFileProblem> problems;
    // The secrets to read from the keychain before the profiles and servers are used.
    QVector<SecretReference> secrets;
};

// Puts secret where reference says: a profile's key, a server's header or client secret.
void applySecret(StartupProfiles& startup, const SecretReference& reference, const QString& secret);

// Writes profiles into path as its "profiles" list with "currentProfile", atomically and
// readable by the owner only. The rest of the file stays as it was: other top-level keys
// ("mcpServers", ...) and the keys of a profile of the same name the editor does not show
// ("embeddingModel", ...). A profile named in keychainProfiles is written with
// "apiKeyRef": "keychain" and no key; no other key is written either, so the file never holds
// a key it did not hold before. With keepPlainKeys (no keychain to move keys into), a profile
// whose key is the "apiKey" the file already gives it keeps that line, and is named in
// keptPlain. Refuses (false, with a report in error) a file that exists but does not parse.
bool saveLocalProfiles(const QString& path,
                       const QVector<HalvernQtLib::QtAgent::ModelConfig>& profiles,
                       int currentIndex, const QStringList& keychainProfiles,
                       QString* error = nullptr, bool keepPlainKeys = false,
                       QStringList* keptPlain = nullptr);

// Where corvane.local.json is looked for, first match wins: the working directory, the
// executable's directory, then two source-tree locations above it. The paths are cleaned.
QStringList localProfileCandidates();
// The same list built from the given directories. An empty executable directory (no
// application object yet) leaves out the three candidates that depend on it.
QStringList localProfileCandidates(const QString& workingDirectory,
                                   const QString& executableDirectory);

// One profile object of the file. Keys that are missing or of another type keep their
// defaults; no defaults for base URL or model are filled in here.
HalvernQtLib::QtAgent::ModelConfig profileFromJson(const QJsonObject& object);

// Appends the profiles of the first usable corvane.local.json to profiles. currentIndex
// indexes the whole list and points at the file's chosen profile. Returns false, leaving both
// untouched, when no candidate is a readable JSON object; otherwise whether the list holds a
// profile. Never reports anything.
bool loadLocalProfiles(QVector<HalvernQtLib::QtAgent::ModelConfig>& profiles, int& currentIndex);
bool loadLocalProfiles(const QStringList& candidates,
                       QVector<HalvernQtLib::QtAgent::ModelConfig>& profiles, int& currentIndex);
// The same, also telling which file was used, which candidates before it did not parse, and
// the profiles whose key is in the keychain (indexed in the whole list).
bool loadLocalProfiles(const QStringList& candidates,
                       QVector<HalvernQtLib::QtAgent::ModelConfig>& profiles, int& currentIndex,
                       QString* file, QVector<ProfileFileProblem>* problems,
                       QVector<SecretReference>* secrets);

// The servers of the file's "mcpServers" object, by name: {"command", "args", "env", "cwd"} for
// a program, {"url", "headers", "oauth"} for Streamable HTTP, each with an optional "trusted"
// and "timeoutMs". A header value is a string or {"keychain": "account"}; "oauth" is
// {"clientId", "clientSecret" (a string or {"keychain": "account"}), "scopes" (a list or one
// space-separated string), "redirectPort", "clientMetadataUrl", "clientCredentials"}. Entries
// without a command or a URL, and values of the wrong type, are skipped. The keychain values
// go to secrets (their index counts the returned servers) and stay empty in the configs.
QVector<HalvernQtLib::QtAgent::McpServerConfig>
mcpServersFromJson(const QJsonObject& root, QVector<SecretReference>* secrets = nullptr);
// mcpServersFromJson of the first usable corvane.local.json; empty without one. The file's
// cleaned path goes to file when it is given (empty without a usable file).
QVector<HalvernQtLib::QtAgent::McpServerConfig> loadLocalMcpServers(const QStringList& candidates,
                                                                    QString* file = nullptr);

// The "embeddingModel" of the file's profile named profileName (or of the file's only profile
// when it has no "profiles" list): the model the local-documents page embeds with on that
// profile's base URL and key. Empty without one.
QString loadEmbeddingModel(const QString& profileName);
QString loadEmbeddingModel(const QStringList& candidates, const QString& profileName);

// The single profile used when no file gives one: a DeepSeek key wins over an Anthropic key,
// which wins over an OpenAI key; without any the mock profile carries the OpenAI base URL and
// model variables.
HalvernQtLib::QtAgent::ModelConfig profileFromEnvironment(const QProcessEnvironment& environment);

// Empty base URLs and models get the provider's defaults ("deepseek" and "anthropic" their
// own, every other provider, mock included, the OpenAI ones). Texts that are not exactly empty
// stay.
void fillProfileDefaults(HalvernQtLib::QtAgent::ModelConfig& profile);

// The context window the chat pages fit their conversations into: the profile's
// "contextTokens", 16,000 when it names none.
int contextTokensOf(const HalvernQtLib::QtAgent::ModelConfig& profile);

// The file's profiles, or else the environment's one, with defaults filled in: what the
// window hands to its profile editor.
StartupProfiles loadStartupProfiles();
StartupProfiles loadStartupProfiles(const QStringList& candidates,
                                    const QProcessEnvironment& environment);
