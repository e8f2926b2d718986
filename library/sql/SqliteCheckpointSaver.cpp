#include "SqliteCheckpointSaver.h"

#include "SqliteConnection_p.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// seq keeps the save order; created_at alone could tie within a millisecond.
const QString createTable = QStringLiteral("CREATE TABLE IF NOT EXISTS qtagent_checkpoints ("
                                           "seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                                           "thread_id TEXT NOT NULL, "
                                           "checkpoint_id TEXT NOT NULL, "
                                           "parent_id TEXT NOT NULL, "
                                           "created_at TEXT NOT NULL, "
                                           "next_node TEXT NOT NULL, "
                                           "state TEXT NOT NULL)");
// Covers both the filter and the ordering of history(), so SQLite can read one thread's rows in
// save order without a separate sort.
const QString createIndex = QStringLiteral("CREATE INDEX IF NOT EXISTS qtagent_checkpoints_thread "
                                           "ON qtagent_checkpoints (thread_id, seq)");

// What an id or node name is bound as. SQLite keeps text as UTF-8, which has no form for a lone
// surrogate: bound as text, one would come back as U+FFFD, or merge with the next character
// into another one. So a text holding one is kept as a blob of its UTF-16 code units (little
// endian); a blob never equals a text in SQLite, so it cannot meet a well-formed id, and every
// well-formed text stays the text it always was. A null QString binds as SQL NULL; an empty
// text is still a text.
QVariant stored(const QString& value)
{
    if (value.isNull())
        return QStringLiteral("");
    if (value.isValidUtf16())
        return value;
    QByteArray units;
    units.reserve(2 * value.size());
    for (const QChar c : value) {
        units.append(char(c.unicode() & 0xff));
        units.append(char(c.unicode() >> 8));
    }
    return units;
}

// The text stored() was given back; false for a blob that is no such text.
bool loaded(const QVariant& value, QString* text)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const bool isBlob = value.metaType().id() == QMetaType::QByteArray;
#else
    const bool isBlob = value.type() == QVariant::ByteArray;
#endif
    if (!isBlob) {
        *text = value.toString();
        return true;
    }
    const QByteArray units = value.toByteArray();
    if (units.size() % 2 != 0)
        return false;
    text->resize(units.size() / 2);
    for (int i = 0; i < text->size(); ++i)
        (*text)[i] = QChar(ushort(uchar(units.at(2 * i)) | (uchar(units.at(2 * i + 1)) << 8)));
    return true;
}

} // namespace

class SqliteCheckpointSaver::Private
{
public:
    explicit Private(const QString& databaseFile)
        : connection(databaseFile, QStringLiteral("qtagent-checkpoints"),
                     {createTable, createIndex},
                     QStringLiteral("Cannot open checkpoint database '%1': %2"),
                     QStringLiteral("Checkpoint database '%1' failed: %2"))
    {}

    SqliteConnection connection;
};

SqliteCheckpointSaver::SqliteCheckpointSaver(const QString& databaseFile)
    : d(std::make_unique<Private>(databaseFile))
{}

SqliteCheckpointSaver::~SqliteCheckpointSaver() = default;

QString SqliteCheckpointSaver::databaseFile() const
{
    return d->connection.databaseFile();
}

QString SqliteCheckpointSaver::connectionName() const
{
    return d->connection.connectionName();
}

bool SqliteCheckpointSaver::save(const Checkpoint& checkpoint, QString* error)
{
    if (!checkSavable(checkpoint, error) || !checkStorableAsJson(checkpoint, error))
        return false;
    QSqlDatabase database;
    const QString problem = d->connection.open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);

    QSqlQuery query(database);
    query.prepare(QStringLiteral("INSERT INTO qtagent_checkpoints "
                                 "(thread_id, checkpoint_id, parent_id, created_at, next_node, "
                                 "state) VALUES (?, ?, ?, ?, ?, ?)"));
    query.addBindValue(stored(checkpoint.threadId));
    query.addBindValue(stored(checkpoint.id));
    query.addBindValue(stored(checkpoint.parentId));
    query.addBindValue(checkpoint.createdAt.toUTC().toString(Qt::ISODateWithMs));
    query.addBindValue(stored(checkpoint.nextNode));
    query.addBindValue(
        QString::fromUtf8(QJsonDocument(checkpoint.state).toJson(QJsonDocument::Compact)));
    if (!query.exec())
        return fail(d->connection.queryFailed(query), error);
    return succeed(error);
}

QVector<Checkpoint> SqliteCheckpointSaver::history(const QString& threadId) const
{
    QSqlDatabase database;
    const QString problem = d->connection.open(&database);
    if (!problem.isEmpty()) {
        fail(problem);
        return {};
    }

    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(
        QStringLiteral("SELECT checkpoint_id, parent_id, created_at, next_node, state, seq "
                       "FROM qtagent_checkpoints WHERE thread_id = ? ORDER BY seq"));
    query.addBindValue(stored(threadId));
    if (!query.exec()) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    QVector<Checkpoint> checkpoints;
    QStringList damaged;
    while (query.next()) {
        Checkpoint checkpoint;
        checkpoint.threadId = threadId;
        const bool idRead = loaded(query.value(0), &checkpoint.id);
        const bool textsRead = idRead && loaded(query.value(1), &checkpoint.parentId) &&
                               loaded(query.value(3), &checkpoint.nextNode);
        checkpoint.createdAt =
            QDateTime::fromString(query.value(2).toString(), Qt::ISODateWithMs).toUTC();
        QJsonParseError parseError;
        const QJsonDocument state =
            QJsonDocument::fromJson(query.value(4).toString().toUtf8(), &parseError);
        QString damage;
        if (!textsRead)
            damage = QStringLiteral("its ids are not text");
        else if (checkpoint.id.isEmpty())
            damage = QStringLiteral("its id is empty");
        else if (parseError.error != QJsonParseError::NoError)
            damage = parseError.errorString();
        else if (!state.isObject())
            damage = QStringLiteral("its state is not an object");
        else if (!checkpoint.createdAt.isValid())
            damage = QStringLiteral("its time is not a date and time");
        // A damaged row costs only its own checkpoint: the rest of the thread still reads, and
        // a resume goes on from the newest one that does.
        if (!damage.isEmpty()) {
            const QString name = idRead && !checkpoint.id.isEmpty()
                                     ? QStringLiteral("'%1'").arg(checkpoint.id)
                                     : QStringLiteral("in row %1").arg(query.value(5).toString());
            damaged.append(QStringLiteral("Checkpoint %1 in database '%2' is corrupt: %3")
                               .arg(name, d->connection.databaseFile(), damage));
            continue;
        }
        checkpoint.state = state.object();
        checkpoints.append(std::move(checkpoint));
    }
    // A damaged page can also surface while stepping through the rows; then what follows is
    // unknown, so none of it is taken for the thread's latest.
    if (query.lastError().isValid()) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    if (damaged.isEmpty())
        succeed();
    else
        fail(describeDamage(damaged));
    return checkpoints;
}

bool SqliteCheckpointSaver::removeThread(const QString& threadId, QString* error)
{
    QSqlDatabase database;
    const QString problem = d->connection.open(&database);
    if (!problem.isEmpty())
        return fail(problem, error);
    QSqlQuery query(database);
    query.prepare(QStringLiteral("DELETE FROM qtagent_checkpoints WHERE thread_id = ?"));
    query.addBindValue(stored(threadId));
    if (!query.exec())
        return fail(d->connection.queryFailed(query), error);
    return succeed(error);
}

QStringList SqliteCheckpointSaver::threadIds() const
{
    QSqlDatabase database;
    const QString problem = d->connection.open(&database);
    if (!problem.isEmpty()) {
        fail(problem);
        return {};
    }
    QSqlQuery query(database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT DISTINCT thread_id FROM qtagent_checkpoints"))) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    QStringList ids;
    QString damage;
    while (query.next()) {
        QString id;
        if (loaded(query.value(0), &id))
            ids.append(id);
        else
            damage = QStringLiteral("Checkpoint database '%1' holds a thread id that is not text.")
                         .arg(d->connection.databaseFile());
    }
    if (query.lastError().isValid()) {
        fail(d->connection.queryFailed(query));
        return {};
    }
    // The database orders by UTF-8 bytes; every saver lists in QString order.
    std::sort(ids.begin(), ids.end());
    // The readable threads are listed all the same; the damage is named.
    if (damage.isEmpty())
        succeed();
    else
        fail(damage);
    return ids;
}

} // namespace HalvernQtLib::QtAgent
