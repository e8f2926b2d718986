#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// One argument a prompt takes.
struct QTAGENT_CORE_EXPORT McpPromptArgument
{
    /// The name it is passed by.
    QString name;
    /// What to give; may be empty.
    QString description;
    /// Whether McpClient::getPrompt() fails without it.
    bool required = false;
};

/// A prompt template an MCP server offers for the user to pick; see McpClient::prompts().
struct QTAGENT_CORE_EXPORT McpPromptInfo
{
    /// The name McpClient::getPrompt() takes.
    QString name;
    /// A display name; may be empty.
    QString title;
    /// What the prompt is for; may be empty.
    QString description;
    /// The arguments it takes, in the server's order.
    QVector<McpPromptArgument> arguments;
};

/// What an argument completion is for (McpClient::completeArgument()): an argument of a
/// prompt, or a variable of a resource template.
struct QTAGENT_CORE_EXPORT McpCompletionReference
{
    /// The two kinds of things whose arguments a server completes.
    enum class Type
    {
        Prompt,           ///< name is a prompt's name
        ResourceTemplate, ///< name is a resource template's uriTemplate
    };
    /// Which kind name names.
    Type type = Type::Prompt;
    /// The prompt's name or the template's uriTemplate.
    QString name;
};

} // namespace HalvernQtLib::QtAgent
