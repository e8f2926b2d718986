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
// Checkpoint files are numbered in save order, "<number>.json", padded to ten digits and as
// wide as the number needs beyond that. The numbers are kept as digit texts, so no width or
// integer type ever runs out.
constexpr int paddedDigits = 10;
// Each collision means another saver took that number; bounded only against a folder that
// keeps refusing for a reason the file system does not tell.
constexpr int maxCreateAttempts = 1000;

// The number of a checkpoint file name without leading zeros, empty when the name is not one.
QString sequenceOf(const QString& name)
{
    if (!name.endsWith(QLatin1String(".json")))
        return QString();
    const int digits = name.size() - 5;
    if (digits < 1)
        return QString();
    for (int i = 0; i < digits; ++i) {
        if (name.at(i) < QLatin1Char('0') || name.at(i) > QLatin1Char('9'))
            return QString();
    }
    int first = 0;
    while (first < digits - 1 && name.at(first) == QLatin1Char('0'))
        ++first;
    return name.mid(first, digits - first);
}

bool sequenceLess(const QString& a, const QString& b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

QString nextSequence(QString digits)
{
    int i = digits.size() - 1;
    while (i >= 0 && digits.at(i) == QLatin1Char('9'))
        digits[i--] = QLatin1Char('0');
    if (i < 0)
        digits.prepend(QLatin1Char('1'));
    else
        digits[i] = QChar(digits.at(i).unicode() + 1);
    return digits;
}

QString checkpointFileName(const QString& sequence)
{
    return sequence.rightJustified(paddedDigits, QLatin1Char('0')) + QLatin1String(".json");
}

// The bytes a thread's folder name is hashed from, different for any two ids. A well-formed id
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

    struct CheckpointFile
    {
        QString name;
        QString sequence;
    };

    // The thread's checkpoint files in save order.
    static QVector<CheckpointFile> checkpointFiles(const QString& threadPath)
    {
        QVector<CheckpointFile> files;
        const QStringList entries =
            QDir(threadPath).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::NoSort);
        for (const QString& name : entries) {
            QString sequence = sequenceOf(name);
            if (!sequence.isEmpty())
                files.append({name, std::move(sequence)});
        }
        std::sort(files.begin(), files.end(), [](const CheckpointFile& a, const CheckpointFile& b) {
            if (a.sequence != b.sequence)
                return sequenceLess(a.sequence, b.sequence);
            return a.name < b.name;
        });
        return files;
    }

    // Empty when the file holds a checkpoint, or nothing at all (checkpoint->id stays empty):
    // an empty file is a save still being written, or one that never got its contents; a file
    // gone since the folder was listed was removed with its thread. Otherwise what is wrong.
    static QString readCheckpointFile(const QString& path, Checkpoint* checkpoint)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            if (!file.exists())
                return QString();
            return QStringLiteral("Cannot read checkpoint file '%1': %2")
                .arg(path, file.errorString());
        }
        const QByteArray bytes = file.readAll();
        if (bytes.isEmpty())
            return QString();
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        QString problem;
        if (parseError.error != QJsonParseError::NoError)
            problem = parseError.errorString();
        else if (!document.isObject())
            problem = QStringLiteral("not a checkpoint");
        else
            problem = fromJson(document.object(), checkpoint);
        if (problem.isEmpty())
            return problem;
        *checkpoint = Checkpoint();
        return QStringLiteral("Checkpoint file '%1' is corrupt: %2").arg(path, problem);
    }

    // Takes the next free number of the thread's folder by creating its file, empty, where no
    // file was: the operating system lets only one creator succeed, so two savers, also in two
    // processes, never pick the same number, and a file once created is never replaced by
    // another save. Empty on success, with the file's path in *path.
    static QString createCheckpointFile(const QString& threadPath, QString* path)
    {
        const QVector<CheckpointFile> existing = checkpointFiles(threadPath);
        QString sequence =
            existing.isEmpty() ? QStringLiteral("0") : nextSequence(existing.constLast().sequence);
        for (int attempt = 0;; ++attempt) {
            *path = QDir(threadPath).filePath(checkpointFileName(sequence));
            QFile file(*path);
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                return QString();
            const QFileInfo info(*path);
            if ((!info.exists() && !info.isSymLink()) || attempt == maxCreateAttempts)
                return QStringLiteral("Cannot create checkpoint file '%1': %2")
                    .arg(*path, file.errorString());
            sequence = nextSequence(sequence);
        }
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
    if (!checkSavable(checkpoint, error) || !checkStorableAsJson(checkpoint, error))
        return false;

    const QString threadPath = d->threadPath(checkpoint.threadId);
    if (!QDir().mkpath(threadPath))
        return fail(QStringLiteral("Cannot create checkpoint folder '%1'.").arg(threadPath), error);

    QString path;
    const QString taken = Private::createCheckpointFile(threadPath, &path);
    if (!taken.isEmpty())
        return fail(taken, error);

    // The contents go in by renaming a complete temporary file over the empty one, so a reader
    // sees either nothing yet or the whole checkpoint. Unbuffered, because a buffered QSaveFile
    // whose flush writes only part of the file still commits it; and written on after a short
    // write, because only the next write says why (the disk is full, the file too large).
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        const QString text =
            QStringLiteral("Cannot write checkpoint file '%1': %2").arg(path, file.errorString());
        QFile::remove(path);
        return fail(text, error);
    }
    const QByteArray bytes = QJsonDocument(toJson(checkpoint)).toJson(QJsonDocument::Compact);
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 chunk = file.write(bytes.constData() + written, bytes.size() - written);
        if (chunk <= 0)
            break;
        written += chunk;
    }
    QString problem;
    if (written < bytes.size())
        problem = QStringLiteral("Cannot write checkpoint file '%1': %2 (%3 of %4 bytes written)")
                      .arg(path, file.error() == QFileDevice::NoError
                                     ? QStringLiteral("the write stopped short")
                                     : file.errorString())
                      .arg(written)
                      .arg(bytes.size());
    else if (!file.commit())
        problem = QStringLiteral("Cannot write checkpoint file '%1': %2")
                      .arg(path, file.error() == QFileDevice::NoError
                                     ? QStringLiteral("the written file could not be put in place")
                                     : file.errorString());
    if (!problem.isEmpty()) {
        // The temporary file goes with the QSaveFile, the empty one here.
        file.cancelWriting();
        QFile::remove(path);
        return fail(problem, error);
    }
    return succeed(error);
}

QVector<Checkpoint> JsonFileCheckpointSaver::history(const QString& threadId) const
{
    QVector<Checkpoint> checkpoints;
    QStringList damaged;
    const QString threadPath = d->threadPath(threadId);
    const QVector<Private::CheckpointFile> files = Private::checkpointFiles(threadPath);
    checkpoints.reserve(files.size());
    for (const Private::CheckpointFile& each : files) {
        const QString path = QDir(threadPath).filePath(each.name);
        Checkpoint checkpoint;
        QString problem = Private::readCheckpointFile(path, &checkpoint);
        if (problem.isEmpty() && checkpoint.id.isEmpty())
            continue;
        if (problem.isEmpty() && checkpoint.threadId != threadId)
            problem =
                QStringLiteral("Checkpoint file '%1' is corrupt: it belongs to another thread")
                    .arg(path);
        // One damaged file costs only its own checkpoint: the rest of the thread still reads,
        // and a resume goes on from the newest one that does.
        if (problem.isEmpty())
            checkpoints.append(std::move(checkpoint));
        else
            damaged.append(problem);
    }
    if (damaged.isEmpty())
        succeed();
    else
        fail(describeDamage(damaged));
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
        // The first checkpoint that reads names the thread; empty files are saves not written
        // yet, and a folder of nothing else holds no thread.
        QString folderProblem;
        bool listed = false;
        for (const Private::CheckpointFile& each : Private::checkpointFiles(threadPath)) {
            const QString path = QDir(threadPath).filePath(each.name);
            Checkpoint checkpoint;
            if (!Private::readCheckpointFile(path, &checkpoint).isEmpty() ||
                (!checkpoint.id.isEmpty() && threadFolderName(checkpoint.threadId) != folder)) {
                if (folderProblem.isEmpty())
                    folderProblem =
                        QStringLiteral("Checkpoint file '%1' names no thread of its folder.")
                            .arg(path);
                continue;
            }
            if (checkpoint.id.isEmpty())
                continue;
            ids.append(checkpoint.threadId);
            listed = true;
            break;
        }
        if (!listed && !folderProblem.isEmpty())
            problem = folderProblem;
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
