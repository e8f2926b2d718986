/*
 * Subscribes to a ChatReply once, in the constructor, and files each payload in arrival order for
 * the getters to hand out as copies.
 */
#include "ReplyWatcher.h"

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

ReplyWatcher::ReplyWatcher(ChatReply* reply)
    : JobWatcher(reply)
    , m_reply(reply)
{
    // With a null reply nothing is connected, so the lists and texts stay empty.
    if (!reply)
        return;
    // Passing this as context ends the connection with the watcher, so no lambda writes into a
    // destroyed one.
    connect(reply, &ChatReply::deltaReceived, this,
            [this](const QString& delta) { m_deltas.append(delta); });
    connect(reply, &ChatReply::reasoningDelta, this,
            [this](const QString& delta) { m_reasoning.append(delta); });
    connect(reply, &ChatReply::responseReceived, this,
            [this](const QJsonObject& response) { m_responses.append(response); });
    // A reply that finishes with an empty text leaves the same value here as one that never
    // finished.
    connect(reply, &ChatReply::finished, this,
            [this](const QString& text) { m_finishedText = text; });
    connect(reply, &ChatReply::failed, this, [this](const QString& error) { m_failure = error; });
}

ReplyWatcher::~ReplyWatcher() = default;

ChatReply* ReplyWatcher::reply() const
{
    return m_reply.data();
}

QStringList ReplyWatcher::deltas() const
{
    return m_deltas;
}

QString ReplyWatcher::streamedText() const
{
    return m_deltas.join(QString());
}

QStringList ReplyWatcher::reasoningDeltas() const
{
    return m_reasoning;
}

QVector<QJsonObject> ReplyWatcher::responses() const
{
    return m_responses;
}

QString ReplyWatcher::finishedText() const
{
    return m_finishedText;
}

QString ReplyWatcher::failure() const
{
    return m_failure;
}

} // namespace QtAgentTestSupport
