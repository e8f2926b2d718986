#include "JsonFileCheckpointSaver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

const QString formatName = QStringLiteral("qtagent-checkpoint");
constexpr int formatVersion = 1;
// Checkpoint files are numbered in save order; ten digits sort as text.
constexpr int sequenceDigits = 10;

QString checkpointFileName(qint64 sequence)
{
    return QStringLiteral("%1.json").arg(sequence, sequenceDigits, 10, QLatin1Char('0'));
}

bool isCheckpointFileName(const QString& name, qint64* sequence = nullptr)
{
    if (name.size() != sequenceDigits + 5 || !name.endsWith(QLatin1String(".json")))
        return false;
    bool ok = false;
    const qint64 value = name.left(sequenceDigits).toLongLong(&ok);
    if (sequence)
        *sequence = value;
    return ok && value >= 0;
}

// The bytes a thread's folder name is hashed from, one sequence for every id. A well-formed id
// hashes its UTF-8, as it always has, so existing folders keep their names. UTF-8 has no form
// for a lone surrogate (toUtf8() makes it "?"), so an id holding one hashes its UTF-16 code
// units behind a 0xff byte, which never occurs in UTF-8 and keeps the two kinds apart.
QByteArray threadKey(const QString& threadId)
{
    if (threadId.isValidUtf16())
        return threadId.toUtf8();
    QByteArray key;
    key.reserve(1 + 2 * threadId.size());
    key.append(char(0xff));
    for (const QChar c : threadId) {
        key.append(char(c.unicode() & 0xff));
        key.append(char(c.unicode() >> 8));
    }
    return key;
}

// A fixed-length name made only of hex digits, whatever the id holds, so no id can reach
// outside the directory, grow a name past the file system's limit or differ only in case.
QString threadFolderName(const QString& threadId)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(threadKey(threadId), QCryptographicHash::Sha256).toHex());
}

bool isThreadFolderName(const QString& name)
{
    if (name.size() != 64)
        return false;
    return std::all_of(name.cbegin(), name.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

QJsonObject toJson(const Checkpoint& checkpoint)
{
    QJsonObject json;
    json.insert(QLatin1String("format"), formatName);
    json.insert(QLatin1String("version"), formatVersion);
    json.insert(QLatin1String("threadId"), checkpoint.threadId);
    json.insert(QLatin1String("id"), checkpoint.id);
    json.insert(QLatin1String("parentId"), checkpoint.parentId);
    json.insert(QLatin1String("createdAt"),
                checkpoint.createdAt.toUTC().toString(Qt::ISODateWithMs));
    json.insert(QLatin1String("nextNode"), checkpoint.nextNode);
    json.insert(QLatin1String("state"), checkpoint.state);
    return json;
}

// Empty when the object is a well-formed checkpoint, otherwise what is wrong with it.
QString fromJson(const QJsonObject& json, Checkpoint* checkpoint)
{
    if (json.value(QLatin1String("format")).toString() != formatName)
        return QStringLiteral("not a checkpoint");
    if (json.value(QLatin1String("version")).toInt() != formatVersion)
        return QStringLiteral("unknown version %1")
            .arg(json.value(QLatin1String("version")).toVariant().toString());
    for (const char* key : {"threadId", "id", "parentId", "createdAt", "nextNode"}) {
        if (!json.value(QLatin1String(key)).isString())
            return QStringLiteral("\"%1\" is missing or not a string").arg(QLatin1String(key));
    }
    if (!json.value(QLatin1String("state")).isObject())
        return QStringLiteral("\"state\" is missing or not an object");

    checkpoint->threadId = json.value(QLatin1String("threadId")).toString();
    checkpoint->id = json.value(QLatin1String("id")).toString();
    checkpoint->parentId = json.value(QLatin1String("parentId")).toString();
    checkpoint->createdAt =
        QDateTime::fromString(json.value(QLatin1String("createdAt")).toString(), Qt::ISODateWithMs)
            .toUTC();
    checkpoint->nextNode = json.value(QLatin1String("nextNode")).toString();
    checkpoint->state = json.value(QLatin1String("state")).toObject();
    if (!checkpoint->createdAt.isValid())
        return QStringLiteral("\"createdAt\" is not a date and time");
    if (checkpoint->id.isEmpty())
        return QStringLiteral("\"id\" is empty");
    return QString();
}

} // namespace

class JsonFileCheckpointSaver::Private
{
public:
    QString directory;

    QString threadPath(const QString& threadId) const
    {
        return QDir(directory).filePath(threadFolderName(threadId));
    }

    // The thread's checkpoint files in save order.
    static QStringList checkpointFiles(const QString& threadPath)
    {
        QStringList names;
        const QStringList entries =
            QDir(threadPath).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        for (const QString& name : entries) {
            if (isCheckpointFileName(name))
                names.append(name);
        }
        return names;
    }
};

JsonFileCheckpointSaver::JsonFileCheckpointSaver(const QString& directory)
    : d(std::make_unique<Private>())
{
    d->directory = directory;
}

JsonFileCheckpointSaver::~JsonFileCheckpointSaver() = default;

QString JsonFileCheckpointSaver::directory() const
{
    return d->directory;
}

bool JsonFileCheckpointSaver::save(const Checkpoint& checkpoint, QString* error)
{
    if (!checkSavable(checkpoint, error))
        return false;

    const QString threadPath = d->threadPath(checkpoint.threadId);
    if (!QDir().mkpath(threadPath))
        return fail(QStringLiteral("Cannot create checkpoint folder '%1'.").arg(threadPath), error);

    qint64 sequence = 0;
    const QStringList existing = Private::checkpointFiles(threadPath);
    if (!existing.isEmpty() && isCheckpointFileName(existing.constLast(), &sequence))
        ++sequence;
    const QString path = QDir(threadPath).filePath(checkpointFileName(sequence));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(
            QStringLiteral("Cannot write checkpoint file '%1': %2").arg(path, file.errorString()),
            error);
    const QByteArray bytes = QJsonDocument(toJson(checkpoint)).toJson(QJsonDocument::Compact);
    // A short write or a failed flush leaves the temporary file uncommitted; QSaveFile then
    // removes it and the thread's files stay as they were.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return fail(
            QStringLiteral("Cannot write checkpoint file '%1': %2").arg(path, file.errorString()),
            error);
    return succeed(error);
}

QVector<Checkpoint> JsonFileCheckpointSaver::history(const QString& threadId) const
{
    QVector<Checkpoint> checkpoints;
    const QString threadPath = d->threadPath(threadId);
    const QStringList names = Private::checkpointFiles(threadPath);
    checkpoints.reserve(names.size());
    for (const QString& name : names) {
        const QString path = QDir(threadPath).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            fail(QStringLiteral("Cannot read checkpoint file '%1': %2")
                     .arg(path, file.errorString()));
            return {};
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        Checkpoint checkpoint;
        QString problem;
        if (parseError.error != QJsonParseError::NoError)
            problem = parseError.errorString();
        else if (!document.isObject())
            problem = QStringLiteral("not a checkpoint");
        else
            problem = fromJson(document.object(), &checkpoint);
        if (problem.isEmpty() && checkpoint.threadId != threadId)
            problem = QStringLiteral("it belongs to another thread");
        if (!problem.isEmpty()) {
            fail(QStringLiteral("Checkpoint file '%1' is corrupt: %2").arg(path, problem));
            return {};
        }
        checkpoints.append(std::move(checkpoint));
    }
    succeed();
    return checkpoints;
}

bool JsonFileCheckpointSaver::removeThread(const QString& threadId, QString* error)
{
    const QString threadPath = d->threadPath(threadId);
    if (!QFileInfo::exists(threadPath))
        return succeed(error);
    // The rename takes the whole thread away at once; what a failed removal leaves behind
    // no longer reads as a thread.
    const QString doomed = threadPath + QStringLiteral(".removed");
    if (QFileInfo::exists(doomed))
        QDir(doomed).removeRecursively();
    if (!QDir().rename(threadPath, doomed))
        return fail(QStringLiteral("Cannot remove checkpoint folder '%1'.").arg(threadPath), error);
    QDir(doomed).removeRecursively();
    return succeed(error);
}

QStringList JsonFileCheckpointSaver::threadIds() const
{
    QStringList ids;
    QString problem;
    const QStringList folders = QDir(d->directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& folder : folders) {
        if (!isThreadFolderName(folder))
            continue;
        const QString threadPath = QDir(d->directory).filePath(folder);
        const QStringList names = Private::checkpointFiles(threadPath);
        if (names.isEmpty())
            continue;
        QFile file(QDir(threadPath).filePath(names.constFirst()));
        QJsonObject json;
        if (file.open(QIODevice::ReadOnly))
            json = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonValue id = json.value(QLatin1String("threadId"));
        if (id.isString() && threadFolderName(id.toString()) == folder)
            ids.append(id.toString());
        else
            problem = QStringLiteral("Checkpoint file '%1' names no thread of its folder.")
                          .arg(file.fileName());
    }
    std::sort(ids.begin(), ids.end());
    // The readable threads are listed all the same; the damaged one is named.
    if (problem.isEmpty())
        succeed();
    else
        fail(problem);
    return ids;
}

} // namespace HalvernQtLib::QtAgent
