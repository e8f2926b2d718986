#pragma once

#include "JobWatcher.h"

#include <QtAgent/GraphRun.h>

#include <QStringList>

namespace QtAgentTestSupport {

// A JobWatcher for a GraphRun that also writes down every signal with its arguments, in
// order: "step:<node>", "delta:<node>:<text>", "failed:<node>:<error>", "finished", "canceled",
// "ended"; and keeps the result that finished() carried.
//
//     RunWatcher watcher(graph.start(input));
//     QVERIFY(watcher.waitForEnded());
//     QCOMPARE(watcher.events(), (QStringList{QStringLiteral("step:a"),
//                                             QStringLiteral("finished"),
//                                             QStringLiteral("ended")}));
class RunWatcher : public JobWatcher
{
    Q_OBJECT
    Q_DISABLE_COPY(RunWatcher)

public:
    explicit RunWatcher(HalvernQtLib::QtAgent::GraphRun* run);
    ~RunWatcher() override;

    // Null once the run has been deleted.
    HalvernQtLib::QtAgent::GraphRun* run() const;

    QStringList events() const;
    // What finished() carried; a default result when it did not come.
    HalvernQtLib::QtAgent::GraphRunResult result() const;

private:
    QPointer<HalvernQtLib::QtAgent::GraphRun> m_run;
    QStringList m_events;
    HalvernQtLib::QtAgent::GraphRunResult m_result;
};

} // namespace QtAgentTestSupport
