/*
 * Keeps named functions in a sorted map and calls them in turn on the same variables; invoke()
 * blocks until the last one has returned its text.
 */
#include "RunnableParallel.h"

#include <utility>

namespace HalvernQtLib::QtAgent {

void RunnableParallel::addBranch(const QString& name, BranchFunction fn)
{
    if (!fn)
        return;
    m_branches.insert(name, std::move(fn));
}

QMap<QString, QString> RunnableParallel::invoke(const QMap<QString, QString>& variables) const
{
    QMap<QString, QString> results;
    for (auto it = m_branches.cbegin(); it != m_branches.cend(); ++it)
        results.insert(it.key(), it.value()(variables));
    return results;
}

} // namespace HalvernQtLib::QtAgent
