#include "CheckpointSaver.h"

#include <QJsonArray>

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

namespace {

// Qt's JSON reader refuses a document nested deeper than 1024 levels, and a checkpoint file
// puts the state one level down; the rest is room to spare.
constexpr int maxStateNesting = 1000;

// Whether value holds no more than room levels of objects and arrays; looks no deeper than
// that, so a state nested without end costs no more than one nested just too deep.
bool nestsWithin(const QJsonValue& value, int room)
{
    if (value.isObject()) {
        if (room == 0)
            return false;
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!nestsWithin(it.value(), room - 1))
                return false;
        }
    } else if (value.isArray()) {
        if (room == 0)
            return false;
        const QJsonArray array = value.toArray();
        for (const QJsonValue& item : array) {
            if (!nestsWithin(item, room - 1))
                return false;
        }
    }
    return true;
}

} // namespace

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
    // The text form of a time (ISO 8601) has four digits for the year; any other year would be
    // saved as an empty text and never read back.
    const int year = checkpoint.createdAt.toUTC().date().year();
    if (year < 1 || year > 9999)
        return fail(QStringLiteral("Checkpoint '%1' has a time outside the years 1 to 9999.")
                        .arg(checkpoint.id),
                    error);
    return succeed(error);
}

bool CheckpointSaver::checkStorableAsJson(const Checkpoint& checkpoint, QString* error) const
{
    if (!nestsWithin(checkpoint.state, maxStateNesting))
        return fail(QStringLiteral("Checkpoint '%1' has a state nested deeper than %2 levels.")
                        .arg(checkpoint.id)
                        .arg(maxStateNesting),
                    error);
    return succeed(error);
}

QString CheckpointSaver::describeDamage(const QStringList& damaged)
{
    constexpr int named = 5;
    QString text = damaged.mid(0, named).join(QLatin1Char('\n'));
    if (damaged.size() > named)
        text +=
            QStringLiteral("\n... and %1 more damaged checkpoints.").arg(damaged.size() - named);
    return text;
}

} // namespace HalvernQtLib::QtAgent
