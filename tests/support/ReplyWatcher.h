#pragma once

#include "JobWatcher.h"

#include <QtAgent/ChatModel.h>

#include <QJsonObject>
#include <QStringList>
#include <QVector>

namespace QtAgentTestSupport {

// A JobWatcher for a ChatReply that also keeps what the reply delivered: the text pieces,
// the reasoning pieces, the response objects and the outcome texts.
//
//     ReplyWatcher watcher(model.chat(messages, {}));
//     QVERIFY(watcher.waitForEnded());
//     QCOMPARE(watcher.deltas(), (QStringList{QStringLiteral("Hel"), QStringLiteral("lo")}));
//     QCOMPARE(watcher.finishedText(), QStringLiteral("Hello"));
class ReplyWatcher : public JobWatcher
{
    Q_OBJECT
    Q_DISABLE_COPY(ReplyWatcher)

public:
    explicit ReplyWatcher(HalvernQtLib::QtAgent::ChatReply* reply);
    ~ReplyWatcher() override;

    // Null once the reply has been deleted.
    HalvernQtLib::QtAgent::ChatReply* reply() const;

    QStringList deltas() const;
    // The pieces joined, as a consumer that only appends would show them.
    QString streamedText() const;
    QStringList reasoningDeltas() const;
    QVector<QJsonObject> responses() const;
    // What finished() and failed() carried; empty when they did not come.
    QString finishedText() const;
    QString failure() const;

private:
    QPointer<HalvernQtLib::QtAgent::ChatReply> m_reply;
    QStringList m_deltas;
    QStringList m_reasoning;
    QVector<QJsonObject> m_responses;
    QString m_finishedText;
    QString m_failure;
};

} // namespace QtAgentTestSupport
