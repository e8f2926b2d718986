/*
 * Turns the signals of a GraphRun into one list of strings, so a test can check the order across
 * different signals with a single comparison. Recording starts at construction; what the run
 * emitted earlier is not in the list.
 */
#include "RunWatcher.h"

using namespace HalvernQtLib::QtAgent;

namespace QtAgentTestSupport {

RunWatcher::RunWatcher(GraphRun* run)
    : JobWatcher(run)
    , m_run(run)
{
    if (!run)
        return;
    connect(run, &GraphRun::stepFinished, this, [this](const GraphStep& step) {
        m_events.append(QStringLiteral("step:") + step.node);
    });
    connect(run, &GraphRun::nodeDelta, this, [this](const QString& node, const QString& delta) {
        // The two-argument arg() replaces both markers in one pass, so a node name containing "%2"
        // is kept as it is.
        m_events.append(QStringLiteral("delta:%1:%2").arg(node, delta));
    });
    connect(run, &GraphRun::nodeFailed, this, [this](const QString& node, const QString& error) {
        m_events.append(QStringLiteral("failed:%1:%2").arg(node, error));
    });
    connect(run, &GraphRun::finished, this, [this](const GraphRunResult& result) {
        // The event text carries no data, hence the separate copy of the result.
        m_events.append(QStringLiteral("finished"));
        m_result = result;
    });
    connect(run, &GraphRun::canceled, this,
            [this] { m_events.append(QStringLiteral("canceled")); });
    connect(run, &GraphRun::ended, this, [this] { m_events.append(QStringLiteral("ended")); });
}

RunWatcher::~RunWatcher() = default;

GraphRun* RunWatcher::run() const
{
    return m_run.data();
}

QStringList RunWatcher::events() const
{
    return m_events;
}

GraphRunResult RunWatcher::result() const
{
    return m_result;
}

} // namespace QtAgentTestSupport
