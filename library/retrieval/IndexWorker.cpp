/*
 * Walks a folder on a pool thread, compares each file's hash with the one already indexed, splits
 * new and changed files into chunks and posts the outcome of each file to the job. The channel is
 * the sole link between the two threads: post() blocks while too many chunks are unstored,
 * takeAll() empties the queue and release() makes room again. The order of items is fixed: the
 * total, the entries the walk skipped, one item per file, the vanished sources, then the end. Once
 * the channel is closed, post() returns false and the worker gives up.
 */
#include "IndexWorker_p.h"

#include "retrieval/FileText_p.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>

namespace HalvernQtLib::QtAgent::Indexing {

Channel::Channel(QObject* receiver, std::function<void()> wake)
    : m_receiver(receiver)
    , m_wake(std::move(wake))
{}

// Called by the worker; may block until release() or close(). False means the channel is closed
// and the item was dropped.
bool Channel::post(Item item)
{
    QMutexLocker lock(&m_mutex);
    const int chunks = item.chunks.size();
    // The test for m_held > 0 lets a file with more chunks than the limit through once nothing
    // else is held; without it the worker would wait forever. Items without chunks wait too while
    // the count is above the limit.
    while (!m_canceled && m_held > 0 && m_held + chunks > HeldChunkLimit)
        m_room.wait(&m_mutex);
    if (m_canceled)
        return false;
    m_held += chunks;
    m_items.push_back(std::move(item));
    // One queued wake serves all items posted until takeAll() runs, so a burst of small files does
    // not flood the event loop.
    if (!m_wakePending && m_receiver) {
        m_wakePending = true;
        // Posted under the lock: close() cannot slip in between the check and the post, and
        // an event posted before the receiver is deleted is deleted with it.
        QMetaObject::invokeMethod(m_receiver, m_wake, Qt::QueuedConnection);
    }
    return true;
}

bool Channel::isCanceled() const
{
    return m_canceled;
}

std::deque<Item> Channel::takeAll()
{
    QMutexLocker lock(&m_mutex);
    // Reset under the same lock that empties the queue: an item posted afterwards queues a new
    // wake, so none is left lying. m_held stays as it is, since the chunks taken are not stored
    // yet.
    m_wakePending = false;
    std::deque<Item> items;
    items.swap(m_items);
    return items;
}

void Channel::release(int chunks)
{
    QMutexLocker lock(&m_mutex);
    m_held = qMax(0, m_held - chunks);
    m_room.wakeAll();
}

// Can be called more than once. It also wakes a worker blocked in post(), which then returns
// false.
void Channel::close()
{
    QMutexLocker lock(&m_mutex);
    m_canceled = true;
    m_receiver = nullptr;
    m_items.clear();
    m_room.wakeAll();
}

QString contentHash(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

namespace {

using Skip = QPair<QString, QString>;

// Collects the files to index and the entries to skip, depth first. It reads no file contents, so
// the total is known before the slow work begins.
class Walk
{
public:
    Walk(const QStringList& nameFilters, const Channel& channel)
        : m_channel(channel)
    {
        // A filter must match the whole name, in any case: "*.md" takes "Notes.MD" but not
        // "a.md.bak". Blank filters are dropped, and with none left every name matches.
        for (const QString& filter : nameFilters) {
            if (!filter.trimmed().isEmpty())
                m_filters.append(QRegularExpression(
                    QRegularExpression::anchoredPattern(
                        QRegularExpression::wildcardToRegularExpression(filter.trimmed())),
                    QRegularExpression::CaseInsensitiveOption));
        }
    }

    void start(const QString& folder)
    {
        // The root is entered in both sets by its canonical path, so that a link inside the folder
        // that leads back to it is recognized as a loop.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        m_visited.insert(canonical);
        m_ancestors.insert(canonical);
        visit(folder);
    }

    QStringList files;
    QVector<Skip> skips;

private:
    bool matches(const QString& name) const
    {
        if (m_filters.isEmpty())
            return true;
        for (const QRegularExpression& filter : m_filters) {
            if (filter.match(name).hasMatch())
                return true;
        }
        return false;
    }

    void visit(const QString& folder)
    {
        // Hidden entries (".git", ".obsidian") are left out like files the filters exclude.
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name | QDir::DirsLast);
        for (const QFileInfo& entry : entries) {
            if (m_channel.isCanceled())
                return;
            const QString path = entry.absoluteFilePath();
            // exists() follows the link, so it is false when the target is missing. QDir::System
            // above is what makes such links show up in the listing.
            if (entry.isSymLink() && !entry.exists()) {
                if (matches(entry.fileName()))
                    skips.append({path, QStringLiteral("broken symbolic link")});
                continue;
            }
            if (entry.isDir()) {
                const QString canonical = entry.canonicalFilePath();
                // Ancestors are checked first, as they are in m_visited too and would get the
                // wrong reason. Name filters do not apply to folders.
                if (m_ancestors.contains(canonical)) {
                    skips.append({path, QStringLiteral("symbolic link loop")});
                } else if (m_visited.contains(canonical)) {
                    skips.append({path, QStringLiteral("folder already indexed by another path")});
                } else if (!entry.isReadable() || !entry.isExecutable()) {
                    skips.append({path, QStringLiteral("folder cannot be read")});
                } else {
                    // The first path in name order wins: with a link "a" to the sibling folder
                    // "z", the files are indexed under "a" and "z" is skipped.
                    m_visited.insert(canonical);
                    m_ancestors.insert(canonical);
                    visit(path);
                    // Only the folders on the way down to the current one count as ancestors;
                    // m_visited keeps the folder for the rest of the walk.
                    m_ancestors.remove(canonical);
                }
                continue;
            }
            if (!matches(entry.fileName()))
                continue;
            if (!entry.isFile())
                skips.append({path, QStringLiteral("not a regular file")});
            else
                files.append(path);
        }
    }

    const Channel& m_channel;
    QVector<QRegularExpression> m_filters;
    QSet<QString> m_visited;
    QSet<QString> m_ancestors;
};

// Source -> the hash its chunks share, empty where they disagree (read as changed).
QHash<QString, QString> knownHashes(const QVector<Document>& chunks, const QString& folder)
{
    // The closing slash keeps "/docs" from claiming the sources of "/docs2".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    QHash<QString, QString> hashes;
    for (const Document& chunk : chunks) {
        const QString source = chunk.metadata.value(QLatin1String("source")).toString();
        if (!source.startsWith(prefix))
            continue;
        const QString hash = chunk.metadata.value(QLatin1String("hash")).toString();
        auto known = hashes.find(source);
        // Once emptied, an entry stays empty, because a further hash differs from it and clears it
        // again. An empty value never equals a computed hash, so the file is read anew.
        if (known == hashes.end())
            hashes.insert(source, hash);
        else if (*known != hash)
            known->clear();
    }
    return hashes;
}

QString sizeText(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

} // namespace

Worker::Worker(Task task, std::shared_ptr<Channel> channel)
    : m_task(std::move(task))
    , m_channel(std::move(channel))
{
    // The thread pool deletes the worker after run(), so nobody else may keep or delete it.
    setAutoDelete(true);
}

void Worker::run()
{
    Channel& channel = *m_channel;
    const QFileInfo root(m_task.folder);
    // Checked up front because an unreadable folder would look empty, and all its indexed sources
    // would then be reported as vanished.
    if (!root.isDir()) {
        channel.post(
            Item::of(Item::Kind::Failed, m_task.folder,
                     QStringLiteral("The folder \"%1\" does not exist.").arg(m_task.folder)));
        return;
    }
    if (!root.isReadable() || !root.isExecutable()) {
        channel.post(
            Item::of(Item::Kind::Failed, m_task.folder,
                     QStringLiteral("The folder \"%1\" cannot be read.").arg(m_task.folder)));
        return;
    }

    Walk walk(m_task.nameFilters, channel);
    walk.start(m_task.folder);
    // Each counted entry later yields exactly one skipped, unchanged or changed item, so the job's
    // count of handled files ends at this total: 10 files and 2 skips make 12.
    if (!channel.post(Item::of(Item::Kind::Total, QString(), QString(), QVector<Document>(),
                               int(walk.files.size() + walk.skips.size()))))
        return;
    for (const Skip& skip : qAsConst(walk.skips)) {
        if (!channel.post(Item::of(Item::Kind::Skipped, skip.first, skip.second)))
            return;
    }

    QHash<QString, std::shared_ptr<const DocumentReader>> readers;
    for (const auto& reader : qAsConst(m_task.readers)) {
        // Where two readers name the same suffix, the later one replaces the earlier.
        for (const QString& suffix : reader->suffixes())
            readers.insert(suffix.toLower(), reader);
    }
    const QHash<QString, QString> known = knownHashes(m_task.known, m_task.folder);
    // Only the hashes are needed from here on, so the worker lets go of the old chunks before it
    // reads files.
    m_task.known.clear();
    QSet<QString> indexed;

    for (const QString& path : qAsConst(walk.files)) {
        if (channel.isCanceled())
            return;
        const QFileInfo info(path);
        // Tested before reading, so that a huge file is not loaded just to be refused.
        if (info.size() > MaxFileBytes) {
            if (!channel.post(
                    Item::of(Item::Kind::Skipped, path,
                             QStringLiteral("larger than 20 MB (%1)").arg(sizeText(info.size())))))
                return;
            continue;
        }
        QFile file(path);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        // readAll() returns what it got even after an error, so the error state is what tells a
        // broken read from an empty or short file. This has to come before close(), as isOpen() is
        // false afterwards.
        if (!file.isOpen() || file.error() != QFileDevice::NoError) {
            if (!channel.post(
                    Item::of(Item::Kind::Skipped, path,
                             QStringLiteral("cannot be read: %1").arg(file.errorString()))))
                return;
            continue;
        }
        file.close();
        // The size may have grown since the walk looked.
        if (bytes.size() > MaxFileBytes) {
            if (!channel.post(
                    Item::of(Item::Kind::Skipped, path,
                             QStringLiteral("larger than 20 MB (%1)").arg(sizeText(bytes.size())))))
                return;
            continue;
        }

        const QString hash = contentHash(bytes);
        // The content alone decides: a file that was merely touched stays unchanged. An unknown
        // path yields an empty string, which no hash equals.
        if (known.value(path) == hash) {
            indexed.insert(path);
            if (!channel.post(Item::of(Item::Kind::Unchanged, path)))
                return;
            continue;
        }

        const QString suffix = info.suffix().toLower();
        QVector<Document> parts;
        QString reason;
        // A reader for the suffix comes first, even for "pdf"; any other file is decoded as text.
        if (const auto reader = readers.value(suffix)) {
            parts = reader->read(path, bytes, &reason);
        } else if (suffix == QLatin1String("pdf")) {
            reason =
                QStringLiteral("no PDF reader: QtAgent::Pdf (built with Poppler-Qt) gives one");
        } else {
            QString text;
            if (decodeText(bytes, &text, &reason))
                parts.append(Document{path, text, {}});
        }
        bytes.clear();
        // A reason, not an empty result, marks failure, and parts read until then are dropped. An
        // empty result without a reason ends as "no text" below.
        if (!reason.isEmpty()) {
            if (!channel.post(Item::of(Item::Kind::Skipped, path, reason)))
                return;
            continue;
        }

        // Gathers the chunks of all parts before numbering: two pages with 3 and 2 chunks end as
        // #0 to #4, where numbering per page would give ids twice.
        QVector<Document> chunks;
        for (Document& part : parts) {
            part.id = path;
            // knownHashes() looks for these two keys in the next run; chunks stored without them
            // would make the file count as new.
            part.metadata.insert(QLatin1String("source"), path);
            part.metadata.insert(QLatin1String("hash"), hash);
            if (part.metadata.value(QLatin1String("title")).toString().isEmpty())
                part.metadata.insert(QLatin1String("title"), info.fileName());
            chunks += m_task.splitter.split(part);
        }
        // Pages are split one by one; their chunks are numbered through the whole file.
        for (int n = 0; n < chunks.size(); ++n)
            chunks[n].id = path + QLatin1Char('#') + QString::number(n);
        if (chunks.isEmpty()) {
            if (!channel.post(Item::of(Item::Kind::Skipped, path, QStringLiteral("no text"))))
                return;
            continue;
        }
        // Skipped files never get here, so one that was indexed earlier falls into the vanished
        // list and leaves the index.
        indexed.insert(path);
        if (!channel.post(Item::of(Item::Kind::Changed, path, hash, chunks)))
            return;
    }

    QStringList vanished;
    for (auto source = known.cbegin(); source != known.cend(); ++source) {
        if (!indexed.contains(source.key()))
            vanished.append(source.key());
    }
    // The hash table has no fixed order; sorting makes the removals come in the same order in each
    // run.
    vanished.sort();
    for (const QString& source : qAsConst(vanished)) {
        if (!channel.post(Item::of(Item::Kind::Vanished, source)))
            return;
    }
    // Must be the last item, as the job takes it as the promise that nothing follows. The early
    // returns above leave it out: they come after a failure item or a closed channel.
    channel.post(Item::of(Item::Kind::Done));
}

} // namespace HalvernQtLib::QtAgent::Indexing
