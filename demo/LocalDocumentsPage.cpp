/*
 * Indexes the files of a folder and answers questions from them, listing the chunks each answer
 * was based on. The indexer writes to the vector store and the lexical index, the retriever reads
 * both, and the chain turns the chunks found into a streamed answer. Indexing and asking each
 * first call ensureStore() and useCurrentEmbeddings(), so both sides work with the same store and
 * the same embeddings. Only one run, an index job or a reply, exists at a time; its ended signal
 * frees the page for the next.
 */
#include "LocalDocumentsPage.h"

#include "LocalProfiles.h"

#include <QtAgent/ChatModel.h>
#include <QtAgent/DocumentIndexer.h>
#include <QtAgent/DocumentRetriever.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/IndexJob.h>
#include <QtAgent/OpenAICompatibleEmbeddings.h>
#include <QtAgent/SimpleRagChain.h>
#include <QtAgent/SqliteVectorStore.h>
#ifdef CORVANE_DEMO_HAS_PDF
#include <QtAgent/PdfDocumentReader.h>
#endif

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int SourceCount = 5;
// Stands for the local embeddings in m_embeddingsKey. The keys of network embeddings contain "|",
// so they can never equal it.
const QString HashingKey = QStringLiteral("hashing");

// Sits beside the database: "data/a.db" gives "local-documents.ini" in the folder "data".
// Databases in the same folder therefore share one remembered folder.
QString folderSettingsFile(const QString& databaseFile)
{
    return QFileInfo(databaseFile).absoluteDir().filePath(QStringLiteral("local-documents.ini"));
}

} // namespace

QString defaultLocalDocumentsDatabaseFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("local-documents.db"));
}

// An empty databaseFile means the default file in the application's data folder. The page is
// created without a parent, so the caller has to give it one or delete it.
QWidget* createLocalDocumentsPage(ModelProvider modelProvider, const QString& databaseFile)
{
    return new LocalDocumentsPage(std::move(modelProvider),
                                  databaseFile.isEmpty() ? defaultLocalDocumentsDatabaseFile()
                                                         : databaseFile);
}

LocalDocumentsPage::LocalDocumentsPage(ModelProvider modelProvider, const QString& databaseFile,
                                       QWidget* parent)
    : QWidget(parent)
    , m_modelProvider(std::move(modelProvider))
    , m_databaseFile(databaseFile)
{
    setObjectName(QStringLiteral("localDocumentsPage"));
    m_indexer = new DocumentIndexer(this);
    m_retriever = new DocumentRetriever(this);
    m_chain = new SimpleRagChain(this);
#ifdef CORVANE_DEMO_HAS_PDF
    m_indexer->addReader(std::make_shared<PdfDocumentReader>());
#endif
    // Indexer and retriever get the same lexical index, so chunks added by one can be found by the
    // other. It is set before any vector store, because setting the store rebuilds it.
    m_indexer->setLexicalIndex(&m_lexical);
    m_retriever->setLexicalIndex(&m_lexical);
    m_chain->setRetriever(m_retriever);

    auto* layout = createPageFrame<QVBoxLayout>(this, 10);
    auto* title = new QLabel(tr("本地文档问答"), this);
    title->setObjectName(QStringLiteral("localDocsTitle"));

    auto* folderRow = new QHBoxLayout;
    m_folder = new QLineEdit(this);
    m_folder->setObjectName(QStringLiteral("localDocsFolder"));
    m_folder->setAccessibleName(tr("文件夹"));
    m_folder->setPlaceholderText(tr("要建立索引的文件夹（Markdown、文本、PDF）"));
    m_browse = new QPushButton(tr("选择文件夹…"), this);
    m_browse->setObjectName(QStringLiteral("localDocsBrowse"));
    m_index = new QPushButton(tr("建立索引"), this);
    m_index->setObjectName(QStringLiteral("localDocsIndex"));
    m_stop = new QPushButton(tr("停止"), this);
    m_stop->setObjectName(QStringLiteral("localDocsStop"));
    m_clear = new QPushButton(tr("清空索引"), this);
    m_clear->setObjectName(QStringLiteral("localDocsClear"));
    folderRow->addWidget(new QLabel(tr("文件夹"), this));
    folderRow->addWidget(m_folder, 1);
    folderRow->addWidget(m_browse);
    folderRow->addWidget(m_index);
    folderRow->addWidget(m_stop);
    folderRow->addWidget(m_clear);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("localDocsProgress"));
    // A range of 0 to 1 at value 0 is the idle, empty bar; a range of 0 to 0 would show Qt's busy
    // animation.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("localDocsStatus"));
    // Paths, model names and error texts end up in this label; as plain text, a "<" in them is
    // shown and not read as markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);

    auto* questionRow = new QHBoxLayout;
    m_question = new QLineEdit(this);
    m_question->setObjectName(QStringLiteral("localDocsQuestion"));
    m_question->setAccessibleName(tr("问题"));
    m_question->setPlaceholderText(tr("根据这些文档提问"));
    m_ask = new QPushButton(tr("提问"), this);
    m_ask->setObjectName(QStringLiteral("localDocsAsk"));
    questionRow->addWidget(new QLabel(tr("问题"), this));
    questionRow->addWidget(m_question, 1);
    questionRow->addWidget(m_ask);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    m_answer = new QPlainTextEdit(splitter);
    m_answer->setObjectName(QStringLiteral("localDocsAnswer"));
    m_answer->setAccessibleName(tr("回答"));
    m_answer->setReadOnly(true);
    m_answer->setPlaceholderText(tr("回答会在这里流式显示，并以 [1]、[2] 引用下方的来源。"));
    m_sources = new QTreeWidget(splitter);
    m_sources->setObjectName(QStringLiteral("localDocsSources"));
    m_sources->setAccessibleName(tr("来源"));
    m_sources->setAccessibleDescription(tr("回答引用的文档片段，双击打开文件"));
    m_sources->setHeaderLabels({QStringLiteral("#"), tr("文件"), tr("标题"), tr("页")});
    m_sources->setRootIsDecorated(false);
    m_sources->setToolTip(tr("双击打开文件"));
    // The call without a column sets every column, so the stretch for column 2 has to come after
    // it. With the last section's own stretch off, the spare width goes to the headings and not to
    // the page numbers.
    m_sources->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_sources->header()->setStretchLastSection(false);
    m_sources->header()->setSectionResizeMode(2, QHeaderView::Stretch);
    splitter->addWidget(m_answer);
    splitter->addWidget(m_sources);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);

    layout->addWidget(title);
    layout->addLayout(folderRow);
    layout->addWidget(m_progress);
    layout->addWidget(m_status);
    layout->addLayout(questionRow);
    layout->addWidget(splitter, 1);

    connect(m_browse, &QPushButton::clicked, this, &LocalDocumentsPage::browse);
    connect(m_index, &QPushButton::clicked, this, &LocalDocumentsPage::startIndexing);
    connect(m_stop, &QPushButton::clicked, this, &LocalDocumentsPage::stop);
    connect(m_clear, &QPushButton::clicked, this, &LocalDocumentsPage::clearIndex);
    connect(m_ask, &QPushButton::clicked, this, &LocalDocumentsPage::ask);
    connect(m_question, &QLineEdit::returnPressed, this, &LocalDocumentsPage::ask);
    connect(m_sources, &QTreeWidget::itemDoubleClicked, this, &LocalDocumentsPage::openSource);

    // No run and no open store yet, so this leaves the stop and clear buttons disabled.
    updateButtons();
}

void LocalDocumentsPage::showEvent(QShowEvent* event)
{
    // Runs each time the page is shown; after the first time ensureStore() returns at once.
    QWidget::showEvent(event);
    ensureStore();
}

// Opened when first needed, not when the window builds its pages: building them touches no
// file of the user's.
void LocalDocumentsPage::ensureStore()
{
    // The store object is kept even when it reports an error, so later calls return here and do
    // not open the file again.
    if (m_store)
        return;
    // SQLite creates the file, not the folders above it.
    QDir().mkpath(QFileInfo(m_databaseFile).absolutePath());
    m_store = std::make_unique<SqliteVectorStore>(m_databaseFile);
    // Both rebuild the lexical index from the file.
    m_indexer->setVectorStore(m_store.get());
    m_retriever->setVectorStore(m_store.get());
    // Only an empty field is filled from the settings, so a folder already entered is kept.
    if (m_folder->text().isEmpty())
        m_folder->setText(QSettings(folderSettingsFile(m_databaseFile), QSettings::IniFormat)
                              .value(QStringLiteral("folder"))
                              .toString());
    // The error is tested before the size, as an unreadable index could otherwise pass for an
    // empty one and show the invitation to build it.
    if (!m_store->lastError().isEmpty())
        setStatus(tr("索引文件无法读取：%1").arg(m_store->lastError()));
    else if (m_store->size() > 0)
        setStatus(tr("索引中有 %1 个分块（向量模型 %2），可以直接提问。")
                      .arg(QString::number(m_store->size()), m_store->embeddingModel()));
    else
        setStatus(tr("选择一个文件夹并建立索引；索引保存在 %1。")
                      .arg(QDir::toNativeSeparators(m_databaseFile)));
    updateButtons();
}

// Deletes a run still in progress in the destructor's body, while the store and the index exist.
// Waiting for the page's child objects to be deleted would be too late, since that happens after
// the members are gone. Without a run both pointers are null and nothing is deleted.
LocalDocumentsPage::~LocalDocumentsPage()
{
    // The runs use the store and the index, which go with the page's members.
    delete m_indexJob.data();
    delete m_reply.data();
}

// Gives 0 until the store is open, so the clear button stays disabled until then.
int LocalDocumentsPage::indexedChunks() const
{
    return m_store ? m_store->size() : 0;
}

// A run counts until its ended handler resets the pointer; a finished or failed signal alone does
// not free the page.
bool LocalDocumentsPage::isRunning() const
{
    return m_indexJob || m_reply;
}

void LocalDocumentsPage::browse()
{
    // A cancelled dialog returns an empty string, which leaves the field as it was.
    const QString folder =
        QFileDialog::getExistingDirectory(this, tr("选择文件夹"), m_folder->text());
    if (!folder.isEmpty())
        m_folder->setText(QDir::toNativeSeparators(folder));
}

// Picks the embeddings for the current profile and replaces the object only when they differ.
// Network embeddings need a provider other than the mock one, an API key that is not blank and an
// embedding model stored for the profile. If one of these is missing, or there is no model at all,
// the local hashing embeddings are used.
void LocalDocumentsPage::useCurrentEmbeddings()
{
    ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
    const ModelConfig profile = model ? model->config() : ModelConfig();
    const bool network =
        profile.provider != mockProviderId() && !profile.apiKey.trimmed().isEmpty();
    const QString name = network ? loadEmbeddingModel(profile.name) : QString();
    // The key only as a hash: the texts of this page never hold it.
    const QString key =
        name.isEmpty()
            ? HashingKey
            : QStringLiteral("%1|%2|%3")
                  .arg(profile.baseUrl, name,
                       QString::fromLatin1(QCryptographicHash::hash(profile.apiKey.toUtf8(),
                                                                    QCryptographicHash::Sha256)
                                               .toHex()));
    // The key joins base URL, embedding model and the API key's hash, as in "base|model-a|"
    // followed by 64 hex digits. A change in any of the three builds new embeddings; the same
    // profile reuses the object.
    if (m_embeddings && key == m_embeddingsKey)
        return;
    // The indexer and the retriever still point to this object until both get the new one below.
    // Callers therefore make sure that no run is active before they come here.
    delete m_embeddings;
    if (name.isEmpty()) {
        m_embeddings = new HashingEmbeddings(this);
    } else {
        // The copy keeps the profile's address and key; only the chat model's name gives way to
        // the embedding model's.
        ModelConfig embeddingProfile = profile;
        embeddingProfile.model = name;
        m_embeddings = new OpenAICompatibleEmbeddings(embeddingProfile, this);
    }
    m_embeddingsKey = key;
    m_indexer->setEmbeddings(m_embeddings);
    m_retriever->setEmbeddings(m_embeddings);
}

// Starts one index job for the entered folder and returns; the handlers below report its progress
// and outcome. The call is ignored while another run is active, and an empty field only changes
// the status.
void LocalDocumentsPage::startIndexing()
{
    if (isRunning())
        return;
    const QString folder = QDir::fromNativeSeparators(m_folder->text().trimmed());
    if (folder.isEmpty()) {
        setStatus(tr("请先选择要建立索引的文件夹。"));
        return;
    }
    // Comes before the settings are written and the job starts: it creates the folder both files
    // live in and gives the indexer its store.
    ensureStore();
    QSettings(folderSettingsFile(m_databaseFile), QSettings::IniFormat)
        .setValue(QStringLiteral("folder"), folder);
    useCurrentEmbeddings();
    const QString modelName = m_embeddings->modelName();

    IndexJob* job = m_indexer->indexFolder(folder, QStringList(), this);
    m_indexJob = job;
    // The number of files is unknown until the first progress signal, so the bar shows the busy
    // animation.
    m_progress->setRange(0, 0);
    setStatus(tr("正在读取 %1 …").arg(QDir::toNativeSeparators(folder)));
    connect(job, &IndexJob::progress, this, [this, modelName](int done, int total, int chunks) {
        // The maximum is kept at 1 or more, because a total of 0 would give the range 0 to 0 and
        // bring the busy animation back.
        m_progress->setRange(0, qMax(1, total));
        m_progress->setValue(done);
        setStatus(tr("正在建立索引：%1/%2 个文件，已写入 %3 个分块（向量模型 %4）")
                      .arg(done)
                      .arg(total)
                      .arg(chunks)
                      .arg(modelName));
    });
    // The status sets the size of the whole index beside this run's share: 10 files, 120 chunks in
    // the index and 8 written now means that the other 112 were there already. Skipped files
    // appear as a count, with their names and reasons in the tooltip. A run without any clears the
    // tooltip, so an older list does not linger.
    connect(job, &IndexJob::finished, this, [this, job] {
        QString text = tr("索引完成：%1 个文件，索引中共 %2 个分块；本次写入 %3 个")
                           .arg(job->filesTotal())
                           .arg(m_store->size())
                           .arg(job->chunksStored());
        if (!job->removedSources().isEmpty())
            text += tr("，移除 %1 个已删除的文件").arg(job->removedSources().size());
        if (!job->skipped().isEmpty()) {
            text += tr("，跳过 %1 个文件").arg(job->skipped().size());
            QStringList lines;
            for (const auto& skip : job->skipped())
                lines.append(QStringLiteral("%1：%2").arg(QDir::toNativeSeparators(skip.first),
                                                          skip.second));
            m_status->setToolTip(lines.join(QLatin1Char('\n')));
        } else {
            m_status->setToolTip(QString());
        }
        setStatus(text + QStringLiteral("。"));
        // Fills the bar. With no files the range is 0 to 1 and the value 0, so it stays empty.
        m_progress->setRange(0, qMax(1, job->filesTotal()));
        m_progress->setValue(job->filesTotal());
    });
    connect(job, &IndexJob::failed, this, [this](const QString& error) {
        m_progress->setRange(0, 1);
        m_progress->setValue(0);
        setStatus(tr("索引失败：%1").arg(error));
    });
    connect(job, &IndexJob::canceled, this, [this, job] {
        setStatus(tr("已停止：处理了 %1/%2 个文件，已写入的文件保留在索引中。")
                      .arg(job->filesDone())
                      .arg(job->filesTotal()));
    });
    // The job is still emitting, so it is deleted later. The pointer is reset before
    // updateButtons(), which reads it through isRunning(), and runEnded() comes last so that a
    // listener finds the page ready for a new run.
    connect(job, &IndexJob::ended, this, [this, job] {
        job->deleteLater();
        m_indexJob = nullptr;
        updateButtons();
        emit runEnded();
    });
    updateButtons();
}

// Only asks the active run to cancel. The pointers stay set and the buttons stay as they are until
// the run's ended handler resets them.
void LocalDocumentsPage::stop()
{
    if (m_indexJob)
        m_indexJob->cancel();
    if (m_reply)
        m_reply->cancel();
}

// Empties the index on disk and in memory, then resets what the page shows of it. It does nothing
// during a run, which would be using both.
void LocalDocumentsPage::clearIndex()
{
    if (isRunning())
        return;
    ensureStore();
    QString error;
    // On failure nothing else is touched, so the lexical index keeps matching the chunks still in
    // the store.
    if (!m_store->clear(&error)) {
        setStatus(tr("无法清空索引：%1").arg(error));
        return;
    }
    // The lexical index is a separate object beside the store. Left filled, it would still hold
    // chunks the store no longer has.
    m_lexical.clear();
    m_sources->clear();
    m_status->setToolTip(QString());
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    setStatus(tr("索引已清空。"));
    updateButtons();
}

// Sends the question to the chain and streams the answer into the page. A blank question, or one
// asked during a run, is ignored; the Return key gets here even while the ask button is disabled.
void LocalDocumentsPage::ask()
{
    const QString question = m_question->text().trimmed();
    if (question.isEmpty() || isRunning())
        return;
    ensureStore();
    useCurrentEmbeddings();
    // The model is fetched for each question, so a profile changed since the last one takes
    // effect.
    m_chain->setModel(m_modelProvider ? m_modelProvider() : nullptr);
    m_answer->clear();
    m_sources->clear();
    // The question is still sent when the index is empty. The two line breaks keep the answer
    // apart from this note.
    if (m_store->size() == 0)
        m_answer->setPlainText(tr("索引还是空的：请先选择文件夹并建立索引。\n\n"));

    ChatReply* reply = m_chain->invoke(question, SourceCount, this);
    m_reply = reply;
    // The sources are listed with the first piece of text, so that its [1] and [2] can be looked
    // up while the answer is still arriving.
    connect(reply, &ChatReply::deltaReceived, this, [this](const QString& delta) {
        if (m_sources->topLevelItemCount() == 0)
            showSources();
        appendAtEnd(m_answer, delta);
    });
    // Lists them once more at the end, which also covers an answer that finished without sending
    // any deltas.
    connect(reply, &ChatReply::finished, this, [this] { showSources(); });
    // The error is appended, so text that already arrived stays readable above it.
    connect(reply, &ChatReply::failed, this,
            [this](const QString& error) { appendAtEnd(m_answer, tr("\n错误：%1").arg(error)); });
    // Same order as for the index job: the pointer is reset before the buttons are updated, and
    // runEnded() comes last.
    connect(reply, &ChatReply::ended, this, [this, reply] {
        reply->deleteLater();
        m_reply = nullptr;
        updateButtons();
        emit runEnded();
    });
    updateButtons();
}

// Rebuilds the list from the chain's latest sources. The first one, at index 0, becomes "[1]", in
// line with the numbers cited in the answer. Metadata without a page reads as 0, which leaves the
// page column empty.
void LocalDocumentsPage::showSources()
{
    m_sources->clear();
    const QVector<ScoredChunk> sources = m_chain->lastSources();
    for (int i = 0; i < sources.size(); ++i) {
        const QJsonObject metadata = sources.at(i).chunk.metadata;
        const QString path = metadata.value(QLatin1String("source")).toString();
        const int page = metadata.value(QLatin1String("page")).toInt();
        auto* item = new QTreeWidgetItem(
            m_sources, {QStringLiteral("[%1]").arg(i + 1), QFileInfo(path).fileName(),
                        metadata.value(QLatin1String("heading")).toString(),
                        page > 0 ? QString::number(page) : QString()});
        // Column 1 shows only the file name, so the full path is stored with it; openSource()
        // reads it back from the same column and role.
        item->setData(1, Qt::UserRole, path);
        item->setToolTip(1, QDir::toNativeSeparators(path));
        item->setToolTip(2, sources.at(i).chunk.text.left(400));
    }
}

// Opens the file in the desktop's default program. A missing item or a source without a path is
// ignored.
void LocalDocumentsPage::openSource(QTreeWidgetItem* item)
{
    const QString path = item ? item->data(1, Qt::UserRole).toString() : QString();
    if (!path.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Leaves the tooltip alone, so the list of skipped files stays available until the next completed
// indexing or clearing replaces it.
void LocalDocumentsPage::setStatus(const QString& text)
{
    m_status->setText(text);
}

// Has to be called after each change to a run pointer or to the store, since the buttons do not
// follow them by themselves. Stop is enabled exactly while a run is active; the others need the
// page idle, and clearing also needs at least one chunk.
void LocalDocumentsPage::updateButtons()
{
    const bool running = isRunning();
    m_index->setEnabled(!running);
    m_browse->setEnabled(!running);
    m_clear->setEnabled(!running && indexedChunks() > 0);
    m_ask->setEnabled(!running);
    m_stop->setEnabled(running);
}
