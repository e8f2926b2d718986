#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QMap>
#include <QString>

#include <functional>

namespace HalvernQtLib::QtAgent {

/// One branch of a RunnableParallel: the shared variables in, the branch's text out.
using BranchFunction = std::function<QString(const QMap<QString, QString>&)>;

/// Named text functions run on the same variables. They run one after another on the caller's
/// thread, in ascending name order; none sees another's output.
class QTAGENT_CORE_EXPORT RunnableParallel
{
public:
    /// Replaces a branch of the same name. An empty function cannot produce a text, so it is
    /// refused: nothing is added and a branch already under that name stays as it was.
    void addBranch(const QString& name, BranchFunction fn);

    /// Runs every branch on variables; the result holds each branch's text under its name.
    QMap<QString, QString> invoke(const QMap<QString, QString>& variables) const;

private:
    QMap<QString, BranchFunction> m_branches;
};

} // namespace HalvernQtLib::QtAgent
