#pragma once

#include "DemoPages.h"

#include <QtAgent/Bm25Index.h>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace HalvernQtLib::QtAgent {
class ChatReply;
class DocumentIndexer;
class DocumentRetriever;
class EmbeddingModel;
class IndexJob;
class SimpleRagChain;
class SqliteVectorStore;
} // namespace HalvernQtLib::QtAgent

// The window's "本地文档问答" page: a folder of the user's notes, manuals and PDFs indexed into
// an SQLite file under AppDataLocation (kept across restarts, updated incrementally), and
// questions answered from it with numbered sources listed under the answer; a double-click on a
// source opens its file. The embeddings follow the current profile: offline hashing for the
// mock profile or a profile without "embeddingModel", otherwise that model on the profile's
// base URL and key. Stop, a new run and the page's end cancel what runs.
//
// Object names: "localDocumentsPage", "localDocsFolder", "localDocsBrowse", "localDocsIndex",
// "localDocsStop", "localDocsClear", "localDocsProgress", "localDocsStatus",
// "localDocsQuestion", "localDocsAsk", "localDocsAnswer", "localDocsSources".
class LocalDocumentsPage : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(LocalDocumentsPage)

public:
    LocalDocumentsPage(ModelProvider modelProvider, const QString& databaseFile,
                       QWidget* parent = nullptr);
    ~LocalDocumentsPage() override;

    // Chunks in the index; the index file is opened when the page is first shown or used.
    int indexedChunks() const;
    bool isRunning() const;

signals:
    // An indexing run or an answer has ended, however.
    void runEnded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ensureStore();
    void browse();
    void startIndexing();
    void stop();
    void clearIndex();
    void ask();
    void showSources();
    void openSource(QTreeWidgetItem* item);
    void useCurrentEmbeddings();
    void setStatus(const QString& text);
    void updateButtons();

    ModelProvider m_modelProvider;
    QString m_databaseFile;
    std::unique_ptr<HalvernQtLib::QtAgent::SqliteVectorStore> m_store;
    HalvernQtLib::QtAgent::Bm25Index m_lexical;
    HalvernQtLib::QtAgent::EmbeddingModel* m_embeddings = nullptr;
    QString m_embeddingsKey;
    HalvernQtLib::QtAgent::DocumentIndexer* m_indexer = nullptr;
    HalvernQtLib::QtAgent::DocumentRetriever* m_retriever = nullptr;
    HalvernQtLib::QtAgent::SimpleRagChain* m_chain = nullptr;
    QPointer<HalvernQtLib::QtAgent::IndexJob> m_indexJob;
    QPointer<HalvernQtLib::QtAgent::ChatReply> m_reply;

    QLineEdit* m_folder = nullptr;
    QPushButton* m_browse = nullptr;
    QPushButton* m_index = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_clear = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    QLineEdit* m_question = nullptr;
    QPushButton* m_ask = nullptr;
    QPlainTextEdit* m_answer = nullptr;
    QTreeWidget* m_sources = nullptr;
};

// Where the page keeps its index: local-documents.db in AppDataLocation.
QString defaultLocalDocumentsDatabaseFile();
// The page as the window shows it, on the default database file unless one is given.
QWidget* createLocalDocumentsPage(ModelProvider modelProvider,
                                  const QString& databaseFile = QString());
