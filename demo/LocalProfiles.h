#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/McpServerConfig.h>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVector>

class QJsonObject;

// The profiles the demo starts with and the one to select among them, and the MCP servers the
// user's file lists (the only place servers ever come from).
struct StartupProfiles
{
    QVector<HalvernQtLib::QtAgent::ModelConfig> profiles;
    int currentIndex = 0;
    QVector<HalvernQtLib::QtAgent::McpServerConfig> mcpServers;
    // The file mcpServers came from, so the user can see whose programs they are.
    QString mcpServersFile;
};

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

// The servers of the file's "mcpServers" object, by name: {"command", "args", "env", "cwd"} for
// a program, {"url", "headers"} for Streamable HTTP, each with an optional "trusted" and
// "timeoutMs". Entries without a command or a URL, and values of the wrong type, are skipped.
QVector<HalvernQtLib::QtAgent::McpServerConfig> mcpServersFromJson(const QJsonObject& root);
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
