#pragma once

#include <QtAgent/Document.h>
#include <QtAgent/DocumentReader.h>
#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/TextSplitter.h>

#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {
class Bm25Index;
class EmbeddingModel;
class VectorStore;
} // namespace HalvernQtLib::QtAgent

// What DocumentIndexer does off the GUI thread: walking the folder, reading, hashing and
// splitting files. The worker never touches a store, a model or any other object of the GUI
// thread; it sends what it found through a Channel, and the job embeds and stores it.
namespace HalvernQtLib::QtAgent::Indexing {

// Files above this are skipped: a note or manual is far smaller, and a larger file would hold
// the store's one-transaction write, and the memory of its chunks, for too long.
constexpr qint64 MaxFileBytes = 20 * 1024 * 1024;

struct Item
{
    enum class Kind
    {
        Total,     // count: the files found (skips of the walk included)
        Skipped,   // path, text: the reason
        Unchanged, // path: its content hash is the one stored
        Changed,   // path, text: the content hash; chunks: the file's chunks
        Vanished,  // path: stored, under the folder, but no longer indexed there
        Failed,    // text: why the whole job cannot go on
        Done,      // the last item
    };
    Kind kind = Kind::Done;
    QString path;
    QString text;
    QVector<Document> chunks;
    int count = 0;

    static Item of(Kind kind, const QString& path = QString(), const QString& text = QString(),
                   const QVector<Document>& chunks = QVector<Document>(), int count = 0)
    {
        return Item{kind, path, text, chunks, count};
    }
};

// The worker's items on their way to the job. The worker blocks while the job holds more
// chunks than it has finished with, so a large folder never sits in memory whole.
class QTAGENT_CORE_PRIVATE_EXPORT Channel
{
public:
    static constexpr int HeldChunkLimit = 4096;

    // wake runs on receiver's thread after items arrive, once per takeAll(); it is dropped
    // when receiver is gone by then.
    Channel(QObject* receiver, std::function<void()> wake);

    // Worker side: false once canceled.
    bool post(Item item);
    bool isCanceled() const;

    // Job side.
    std::deque<Item> takeAll();
    // The job is done with chunks it took.
    void release(int chunks);
    // Cancels the worker and forgets the receiver; nothing is woken after it returns.
    void close();

private:
    mutable QMutex m_mutex;
    QWaitCondition m_room;
    std::deque<Item> m_items;
    int m_held = 0;
    bool m_wakePending = false;
    std::atomic<bool> m_canceled{false};
    QObject* m_receiver = nullptr;
    std::function<void()> m_wake;
};

struct Task
{
    QString folder; // absolute and clean
    QStringList nameFilters;
    TextSplitter splitter;
    // The store's chunks when the job started, for the content hashes of its sources.
    QVector<Document> known;
    QVector<std::shared_ptr<const DocumentReader>> readers;
};

// What a job is started with, besides its task.
struct Setup
{
    EmbeddingModel* embeddings = nullptr;
    VectorStore* store = nullptr;
    Bm25Index* lexical = nullptr;
    Task task;
};

// The content hash kept in the chunks' "hash" metadata: SHA-256 of the bytes, in hex.
QTAGENT_CORE_PRIVATE_EXPORT QString contentHash(const QByteArray& bytes);

class QTAGENT_CORE_PRIVATE_EXPORT Worker : public QRunnable
{
public:
    Worker(Task task, std::shared_ptr<Channel> channel);
    void run() override;

private:
    Task m_task;
    std::shared_ptr<Channel> m_channel;
};

} // namespace HalvernQtLib::QtAgent::Indexing
