/*
 * Keeps track of the model replies and graph runs started for a read-only text pane and turns
 * their endings into one set of signals: requestStarted, then requestFinished, requestFailed or
 * requestStopped. keepReply() and keepRun() register and connect them; cancelReplies() ends both
 * kinds and also serves the destructor.
 */
#include "OutputPane.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/GraphRun.h>

#include <memory>

using HalvernQtLib::QtAgent::ChatReply;
using HalvernQtLib::QtAgent::GraphRun;

OutputPane::OutputPane(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("outputPane"));
    setAccessibleName(tr("输出"));
    setReadOnly(true);
    setMinimumHeight(220);
}

OutputPane::~OutputPane()
{
    // Replies made with the pane as parent die with it; cancelling first stops their
    // transfers and timers, and a reply parented elsewhere stops writing into a dead pane.
    cancelReplies();
}

void OutputPane::keepReply(ChatReply* reply)
{
    // A deleted reply leaves a null QPointer behind; dropping those here keeps the list from
    // growing.
    m_replies.removeAll(QPointer<ChatReply>());
    m_replies.append(reply);
    connect(reply, &ChatReply::finished, this,
            [this, reply] { emit requestFinished(reply->usage(), reply->finishReason()); });
    connect(reply, &ChatReply::failed, this, &OutputPane::requestFailed);
    connect(reply, &ChatReply::canceled, this, &OutputPane::requestStopped);
    emit requestStarted();
}

void OutputPane::keepRun(GraphRun* run)
{
    m_runs.removeAll(QPointer<GraphRun>());
    m_runs.append(run);
    // Shared by the two lambdas, as the node's error arrives in a different signal from the
    // result. When set, it is reported in place of result.error.
    auto nodeError = std::make_shared<QString>();
    connect(run, &GraphRun::nodeFailed, this,
            [nodeError](const QString&, const QString& error) { *nodeError = error; });
    connect(run, &GraphRun::finished, this,
            [this, nodeError](const HalvernQtLib::QtAgent::GraphRunResult& result) {
                if (result.error.isEmpty())
                    emit requestFinished(QJsonObject(), QString());
                else
                    emit requestFailed(nodeError->isEmpty() ? result.error : *nodeError);
            });
    connect(run, &GraphRun::canceled, this, &OutputPane::requestStopped);
    emit requestStarted();
}

void OutputPane::cancelReplies()
{
    // Walks a copy with the member already cleared, so a call back into the pane during cancel()
    // cannot change the list being walked.
    const QList<QPointer<GraphRun>> runs = m_runs;
    m_runs.clear();
    for (const QPointer<GraphRun>& run : runs) {
        if (!run)
            continue;
        // Canceling the run cancels the reply of its model node too.
        disconnect(run.data(), nullptr, this, nullptr);
        run->cancel();
    }

    const QList<QPointer<ChatReply>> replies = m_replies;
    m_replies.clear();
    for (const QPointer<ChatReply>& reply : replies) {
        if (!reply)
            continue;
        // Disconnected before cancel(), so a reply ended here does not emit requestStopped.
        disconnect(reply.data(), nullptr, this, nullptr);
        reply->cancel();
    }
}
