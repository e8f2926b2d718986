#pragma once

#include <QtAgent/McpClient.h>

#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace HalvernQtLib::QtAgent {

class McpClientPrivate;
struct McpOutcome;

// The jobs McpClient hands out (tool calls, resources, prompts, completions): each sends its
// request, turns the answer into the job's outcome, and sends notifications/cancelled when the
// job is cancelled or deleted first.
class McpRequestJobs
{
public:
    explicit McpRequestJobs(McpClientPrivate& d);
    Q_DISABLE_COPY(McpRequestJobs)

    ToolInvocation* callTool(const QString& name, const QJsonObject& arguments, QObject* parent);
    McpResourceJob* readResource(const QUrl& uri, QObject* parent);
    McpResourceJob* subscription(const QUrl& uri, bool subscribe, QObject* parent);
    McpPromptJob* getPrompt(const QString& name, const QJsonObject& arguments, QObject* parent);
    McpCompletionJob* completeArgument(const McpCompletionReference& reference,
                                       const QString& argument, const QString& value,
                                       const QJsonObject& context, QObject* parent);

private:
    // Why a request cannot be sent now; empty when it can.
    QString refusal(const char* capability, const char* missing) const;
    QString failureText(const QString& what, const McpOutcome& outcome) const;
    template <typename Job>
    void track(Job* job, qint64 id);
    // Sends the job's request: the job fails with what it could not do, or finish(job, result)
    // gives it its outcome.
    template <typename Job, typename Finish>
    void run(Job* job, const QString& method, const QJsonObject& params, const QString& what,
             Finish finish);

    McpClientPrivate& d;
};

} // namespace HalvernQtLib::QtAgent
