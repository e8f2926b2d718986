/*
 * Turns each client call into a job object and a JSON-RPC request, and the answer into the job's
 * outcome. A method first creates the job, then checks whether the request may be sent; a refusal
 * ends the job later, so the caller can connect to its signals first. Reads, prompts and
 * completions go through run(), while tool calls and subscriptions send for themselves because
 * they have work to do even when their job is gone. Jobs belong to the caller and may be deleted
 * at any time, so callbacks reach them through a QPointer. Connection state, pending requests and
 * the redactor are shared through McpClientPrivate.
 */
#include "McpRequestJobs_p.h"

#include "McpClient_p.h"
#include "McpContent_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace HalvernQtLib::QtAgent {

namespace {

using State = McpClientPrivate::State;

} // namespace

McpRequestJobs::McpRequestJobs(McpClientPrivate& d)
    : d(d)
{}

// The answer arrives in a callback that may outlive the job, so finish runs only while the guard
// still points to it. An outcome that is not ok never reaches finish; it becomes the job's
// failure, worded with what.
template <typename Job, typename Finish>
void McpRequestJobs::run(Job* job, const QString& method, const QJsonObject& params,
                         const QString& what, Finish finish)
{
    const QPointer<Job> guard(job);
    const qint64 id = d.send(
        method, params,
        [this, guard, what, finish](const McpOutcome& outcome) {
            if (!guard)
                return;
            if (!outcome.ok) {
                guard->fail(failureText(what, outcome));
                return;
            }
            finish(guard.data(), outcome.result);
        },
        d.config.requestTimeoutMs);
    // Comes after the send because track() needs the id to find the pending entry.
    track(job, id);
}

ToolInvocation* McpRequestJobs::callTool(const QString& name, const QJsonObject& arguments,
                                         QObject* parent)
{
    auto* invocation = new ToolInvocation(parent);
    if (d.state != State::Ready) {
        ToolResult notConnected;
        notConnected.error = d.text("MCP server '%1' is not connected.");
        // Ending the invocation right here would emit before the caller holds the pointer.
        invocation->finishLater(notConnected);
        return invocation;
    }
    // The progress token is part of the params, so the id is read before send() is called. This
    // relies on send() giving the next request exactly d.nextId; id 7 yields the token
    // "qtagent-progress-7".
    const qint64 id = d.nextId;
    const QString token = QStringLiteral("qtagent-progress-%1").arg(id);
    const QPointer<ToolInvocation> guard(invocation);
    const McpClientPrivate::Call call{guard, name, token};
    QJsonObject params{
        {QStringLiteral("name"), name},
        {QStringLiteral("arguments"), arguments},
        {QStringLiteral("_meta"), QJsonObject{{QStringLiteral("progressToken"), token}}}};
    d.send(
        QStringLiteral("tools/call"), params,
        [this, guard, name, token](const McpOutcome& outcome) {
            // Done before the guard check, so the token is dropped even when the invocation was
            // deleted.
            d.progressTokens.remove(token);
            if (!guard)
                return;
            ToolResult result;
            // Three cases: a result, an error sent by the server (hasError), or a failure text
            // that already says what went wrong without an answer.
            if (outcome.ok) {
                result = McpContent::toolResult(outcome.result, d.redactor);
            } else if (outcome.hasError) {
                result.error = QStringLiteral("MCP server '%1' failed tool %2: %3")
                                   .arg(d.config.name, name, outcome.message);
            } else {
                result.error = outcome.failure;
            }
            guard->finish(result);
        },
        d.config.requestTimeoutMs);
    d.calls.insert(id, call);
    // Leads from the token in a progress notification back to the call it belongs to.
    d.progressTokens.insert(token, id);
    // Both cancel() and deletion end up here, and a finished invocation is deleted one day too.
    // The look into d.pending keeps a request that is no longer waiting from being canceled.
    const auto giveUp = [this, id] {
        if (d.pending.contains(id))
            d.cancelRequest(id, QStringLiteral("The call was canceled."));
    };
    // With d.q as the context object, the connection ends with the client, so giveUp cannot run on
    // a client that is gone.
    QObject::connect(invocation, &ToolInvocation::canceled, d.q, giveUp);
    QObject::connect(invocation, &QObject::destroyed, d.q, giveUp);
    return invocation;
}

McpResourceJob* McpRequestJobs::readResource(const QUrl& uri, QObject* parent)
{
    auto* job = new McpResourceJob(parent);
    const QString refused = refusal("resources", "MCP server '%1' offers no resources.");
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    // The same string goes into the request and into the error texts, so a message names the
    // resource just as the server was asked for it.
    const QString raw = d.catalog.wireUri(uri);
    run(job, QStringLiteral("resources/read"), QJsonObject{{QStringLiteral("uri"), raw}},
        QStringLiteral("could not read %1").arg(raw),
        [this, raw](McpResourceJob* read, const QJsonObject& result) {
            QVector<McpResourceContent> contents;
            QString problem;
            // An answer that is ok as a request can still hold contents that do not parse; the job
            // then fails instead of finishing with a part of them.
            if (!McpContent::resourceContents(result, d.redactor, &contents, &problem)) {
                read->fail(d.redactor.redact(
                    QStringLiteral("MCP server '%1' sent %2 in a form that cannot be read: %3")
                        .arg(d.config.name, raw, problem)));
                return;
            }
            read->finish(contents);
        });
    return job;
}

McpPromptJob* McpRequestJobs::getPrompt(const QString& name, const QJsonObject& arguments,
                                        QObject* parent)
{
    auto* job = new McpPromptJob(parent);
    const QString refused = refusal("prompts", "MCP server '%1' offers no prompts.");
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    // The protocol passes prompt arguments as strings only.
    QJsonObject strings;
    // Strings stay as they are, true becomes "true", and an array such as ["a", "b"] becomes the
    // compact text ["a","b"]. Null has no text form here, so that argument is left out as if it
    // had not been given.
    for (auto it = arguments.constBegin(); it != arguments.constEnd(); ++it) {
        const QJsonValue value = it.value();
        QString text;
        if (value.isString())
            text = value.toString();
        else if (value.isBool())
            text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (value.isDouble())
            text = QString::number(value.toDouble());
        else if (value.isObject() || value.isArray())
            text = QString::fromUtf8(
                value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        else
            continue;
        strings.insert(it.key(), text);
    }
    // The "arguments" key is sent only when at least one argument is left after the conversion.
    QJsonObject params{{QStringLiteral("name"), name}};
    if (!strings.isEmpty())
        params.insert(QStringLiteral("arguments"), strings);
    run(job, QStringLiteral("prompts/get"), params,
        QStringLiteral("could not fill in prompt %1").arg(name),
        [this](McpPromptJob* prompt, const QJsonObject& result) {
            prompt->finish(d.redactor.redact(result.value(QLatin1String("description")).toString()),
                           McpContent::promptMessages(result, d.redactor));
        });
    return job;
}

McpCompletionJob* McpRequestJobs::completeArgument(const McpCompletionReference& reference,
                                                   const QString& argument, const QString& value,
                                                   const QJsonObject& context, QObject* parent)
{
    auto* job = new McpCompletionJob(parent);
    const QString refused =
        refusal("completions", "MCP server '%1' offers no argument completion.");
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    // The reference's name serves both kinds: it is sent as "name" for a prompt and as "uri" for a
    // resource.
    const bool prompt = reference.type == McpCompletionReference::Type::Prompt;
    QJsonObject params{
        {QStringLiteral("ref"),
         prompt ? QJsonObject{{QStringLiteral("type"), QStringLiteral("ref/prompt")},
                              {QStringLiteral("name"), reference.name}}
                : QJsonObject{{QStringLiteral("type"), QStringLiteral("ref/resource")},
                              {QStringLiteral("uri"), reference.name}}},
        {QStringLiteral("argument"),
         QJsonObject{{QStringLiteral("name"), argument}, {QStringLiteral("value"), value}}}};
    // Values of the other arguments, which the server may use to narrow its suggestions; left out
    // when there are none.
    if (!context.isEmpty())
        params.insert(QStringLiteral("context"),
                      QJsonObject{{QStringLiteral("arguments"), context}});
    run(job, QStringLiteral("completion/complete"), params,
        QStringLiteral("could not complete %1").arg(argument),
        [this](McpCompletionJob* completing, const QJsonObject& result) {
            const QJsonObject completion = result.value(QLatin1String("completion")).toObject();
            QStringList values;
            for (const QJsonValue& entry : completion.value(QLatin1String("values")).toArray()) {
                // Entries that are not strings are skipped and do not count towards MaxValues.
                if (entry.isString() && values.size() < McpCompletionJob::MaxValues)
                    values.append(d.redactor.redact(entry.toString()));
            }
            const QJsonValue total = completion.value(QLatin1String("total"));
            // A total of -1 means that the server gave no number; a missing hasMore reads as
            // false.
            completing->finish(values, total.isDouble() ? total.toInt() : -1,
                               completion.value(QLatin1String("hasMore")).toBool());
        });
    return job;
}

// Handles both subscribing and unsubscribing. It checks from the general to the special:
// connected, resources offered, subscriptions offered, and a revision that allows them. The first
// check that fails gives the error text.
McpResourceJob* McpRequestJobs::subscription(const QUrl& uri, bool subscribe, QObject* parent)
{
    auto* job = new McpResourceJob(parent);
    QString refused = refusal("resources", "MCP server '%1' offers no resources.");
    if (refused.isEmpty() && !d.capabilities.value(QLatin1String("resources"))
                                  .toObject()
                                  .value(QLatin1String("subscribe"))
                                  .toBool())
        refused = d.text("MCP server '%1' offers no resource subscriptions.");
    // That revision subscribes through a stream of its own, which this client does not open.
    if (refused.isEmpty() && d.stateless)
        refused = QStringLiteral("MCP server '%1' speaks revision %2, whose subscriptions this "
                                 "client does not support.")
                      .arg(d.config.name, McpHandshake::statelessVersion());
    if (!refused.isEmpty()) {
        job->failLater(refused);
        return job;
    }
    const QString raw = d.catalog.wireUri(uri);
    const QPointer<McpResourceJob> guard(job);
    const qint64 id = d.send(
        subscribe ? QStringLiteral("resources/subscribe") : QStringLiteral("resources/unsubscribe"),
        QJsonObject{{QStringLiteral("uri"), raw}},
        [this, guard, raw, subscribe](const McpOutcome& outcome) {
            // Recorded before the guard check: the server has changed the subscription whether or
            // not the job still exists. run() would return early for a deleted job and
            // d.subscribed would no longer match the server.
            if (outcome.ok) {
                if (subscribe)
                    d.subscribed.insert(raw);
                else
                    d.subscribed.remove(raw);
            }
            if (!guard)
                return;
            if (!outcome.ok) {
                guard->fail(failureText(QStringLiteral("could not %1 %2")
                                            .arg(subscribe ? QStringLiteral("subscribe to")
                                                           : QStringLiteral("unsubscribe from"),
                                                 raw),
                                        outcome));
                return;
            }
            // A subscription reads nothing, so the job ends with empty contents.
            guard->finish({});
        },
        d.config.requestTimeoutMs);
    track(job, id);
    return job;
}

// The connection is checked first. A null capability asks for the connection alone; otherwise the
// capability must be a key in what the server announced, and missing is the text used when it is
// not.
QString McpRequestJobs::refusal(const char* capability, const char* missing) const
{
    if (d.state != State::Ready)
        return d.text("MCP server '%1' is not connected.");
    if (capability && !d.capabilities.contains(QLatin1String(capability)))
        return d.text(missing);
    return QString();
}

QString McpRequestJobs::failureText(const QString& what, const McpOutcome& outcome) const
{
    if (!outcome.hasError)
        return outcome.failure;
    return d.redactor.redact(
        QStringLiteral("MCP server '%1' %2: %3").arg(d.config.name, what, outcome.message));
}

template <typename Job>
void McpRequestJobs::track(Job* job, qint64 id)
{
    const QPointer<Job> guard(job);
    const auto it = d.pending.find(id);
    if (it != d.pending.end()) {
        // Gives the pending entry a way to fail the job with a reason without knowing the job's
        // type. The guard makes it do nothing once the job is deleted.
        it->orphan = [guard](const QString& why) {
            if (guard)
                guard->fail(why);
        };
    }
    const auto giveUp = [this, id] {
        // A job that has its answer is still destroyed later; only an id that is still pending is
        // canceled.
        if (d.pending.contains(id))
            d.cancelRequest(id, QStringLiteral("The request was canceled."));
    };
    QObject::connect(job, &AgentJob::canceled, d.q, giveUp);
    QObject::connect(job, &QObject::destroyed, d.q, giveUp);
}

} // namespace HalvernQtLib::QtAgent
