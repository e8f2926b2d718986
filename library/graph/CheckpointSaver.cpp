#include "CheckpointSaver.h"

namespace {

// Registered at load time so queued connections and QSignalSpy work without any set-up call.
void registerCheckpointMetaType()
{
    using HalvernQtLib::QtAgent::Checkpoint;
    qRegisterMetaType<Checkpoint>("HalvernQtLib::QtAgent::Checkpoint");
    qRegisterMetaType<Checkpoint>("Checkpoint");
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(registerCheckpointMetaType)

namespace HalvernQtLib::QtAgent {

CheckpointSaver::CheckpointSaver() = default;

CheckpointSaver::~CheckpointSaver() = default;

QString CheckpointSaver::lastError() const
{
    return m_lastError;
}

bool CheckpointSaver::succeed(QString* error) const
{
    m_lastError.clear();
    if (error)
        error->clear();
    return true;
}

bool CheckpointSaver::fail(const QString& text, QString* error) const
{
    m_lastError = text;
    if (error)
        *error = text;
    return false;
}

bool CheckpointSaver::checkSavable(const Checkpoint& checkpoint, QString* error) const
{
    if (checkpoint.threadId.isEmpty())
        return fail(QStringLiteral("Checkpoint has no thread id."), error);
    if (checkpoint.id.isEmpty())
        return fail(QStringLiteral("Checkpoint of thread '%1' has no id.").arg(checkpoint.threadId),
                    error);
    if (!checkpoint.createdAt.isValid())
        return fail(QStringLiteral("Checkpoint '%1' has no valid time.").arg(checkpoint.id), error);
    return succeed(error);
}

} // namespace HalvernQtLib::QtAgent
