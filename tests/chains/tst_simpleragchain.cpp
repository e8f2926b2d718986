/*
 * Checks a retrieval chain from question to answer, with a scripted model standing at the far end.
 * A question is first turned into a context, either by matching its words against a plain list of
 * documents or by an attached retriever that searches embedded chunks. The context and the
 * question then go to the model as one request, and its answer comes back through the reply that
 * invoke() returned. The keyword way reaches the model inside invoke(), while the retriever way
 * needs the event loop first, so those tests wait before they look at the model. Failures and
 * cancels are followed along the same path.
 */
#include <QtAgent/Bm25Index.h>
#include <QtAgent/DocumentRetriever.h>
#include <QtAgent/EmbeddingJob.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/SimpleRagChain.h>

#include "ReplyWatcher.h"
#include "ScriptedChatModel.h"

#include <QtTest>

using namespace HalvernQtLib::QtAgent;
using QtAgentTestSupport::ReplyWatcher;

namespace {

// These three texts are also scoring data. "Corvane" is in the first two only, "RAG" in the third
// only, and the letter "a" in all three, so a change of wording changes the expected scores.
const QString chainDoc =
    QStringLiteral("Corvane Chain 用于把模型、提示词、工具和解析器组合成应用流程。");
const QString workflowDoc =
    QStringLiteral("Corvane Workflow 适合构建有状态、多步骤、可循环、可中断的智能体流程。");
const QString ragDoc = QStringLiteral("RAG 会先检索相关知识，再将其作为上下文发送给模型回答。");

// The order matters: documents with equal scores are expected back in this order.
QStringList demoDocuments()
{
    return {chainDoc, workflowDoc, ragDoc};
}

// Strips the scores off, so that a failed comparison is about the texts and their order alone.
QStringList texts(const QVector<ScoredDocument>& documents)
{
    QStringList result;
    for (const ScoredDocument& document : documents)
        result.append(document.text);
    return result;
}

QList<int> scores(const QVector<ScoredDocument>& documents)
{
    QList<int> result;
    for (const ScoredDocument& document : documents)
        result.append(document.score);
    return result;
}

} // namespace

class SimpleRagChainTest : public QObject
{
    Q_OBJECT

private slots:
    void retrieveRanksDemoDocuments_data();
    void retrieveRanksDemoDocuments();
    void equalScoresKeepDocumentOrderForManyDocuments();
    void invokeSendsContextAndQuestion();
    void invokeWithoutDocumentsOrTopKStillAsksModel_data();
    void invokeWithoutDocumentsOrTopKStillAsksModel();
    void noModelFailsAsynchronouslyAndKeepsContext();
    void retrieverContextIsNumberedAndTheAnswerCitesIt();
    void retrieverFailureFailsTheReplyWithoutAskingTheModel();
    void cancelWhileRetrievingAsksNoModel();
    void retrieverWithoutModelFailsLikeBefore();
};

void SimpleRagChainTest::retrieveRanksDemoDocuments_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<int>("topK");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QList<int>>("scores");

    // No document scores here, and still two come back. A score of 0 does not drop a document; it
    // only leaves the ranking to document order.
    QTest::newRow("chinese only question has no tokens")
        << QStringLiteral("状态流程适合做什么？") << 2 << QStringList{chainDoc, workflowDoc}
        << QList<int>{0, 0};
    QTest::newRow("workflow word") << QStringLiteral("Workflow") << 2
                                   << QStringList{workflowDoc, chainDoc} << QList<int>{1, 0};
    // The Latin word is picked out of the Chinese text around it and matches "RAG" in spite of its
    // case.
    QTest::newRow("rag token") << QStringLiteral("什么是rag？") << 2
                               << QStringList{ragDoc, chainDoc} << QList<int>{1, 0};
    // Matching is by substring. The workflow text scores 2, for "workflow" and for the "a" in
    // "Corvane"; the other two score 1 through the "a" in "Chain" and "RAG", and that tie is
    // settled by document order.
    QTest::newRow("a matches inside other words")
        << QStringLiteral("a workflow") << 3 << QStringList{workflowDoc, chainDoc, ragDoc}
        << QList<int>{2, 1, 1};
    // The three spellings fold into one token, so the score is 1 and not 3.
    QTest::newRow("repeated token counts once")
        << QStringLiteral("chain CHAIN Chain") << 1 << QStringList{chainDoc} << QList<int>{1};
    QTest::newRow("upper case question matches lower case text")
        << QStringLiteral("CORVANE") << 3 << QStringList{chainDoc, workflowDoc, ragDoc}
        << QList<int>{1, 1, 0};
    // Asking for 10 out of 3 returns the 3 there are, without padding or an error.
    QTest::newRow("top-k above document count")
        << QStringLiteral("rag") << 10 << QStringList{ragDoc, chainDoc, workflowDoc}
        << QList<int>{1, 0, 0};
    // Zero and negative limits both give an empty result, whatever the question matches.
    QTest::newRow("top-k zero") << QStringLiteral("rag") << 0 << QStringList() << QList<int>();
    QTest::newRow("top-k negative") << QStringLiteral("rag") << -3 << QStringList() << QList<int>();
}

void SimpleRagChainTest::retrieveRanksDemoDocuments()
{
    QFETCH(QString, question);
    QFETCH(int, topK);
    QFETCH(QStringList, expected);
    QFETCH(QList<int>, scores);

    SimpleRagChain chain;
    chain.setDocuments(demoDocuments());
    const QVector<ScoredDocument> ranked = chain.retrieve(question, topK);
    QCOMPARE(texts(ranked), expected);
    // The fetched variable hides the helper of the same name, so the helper has to be called with
    // a leading "::".
    QCOMPARE(::scores(ranked), scores);
}

void SimpleRagChainTest::equalScoresKeepDocumentOrderForManyDocuments()
{
    // Past the size where an unstable sort starts to reorder ties.
    QStringList documents;
    // Every third text matches: 67 of the 200, numbered 0, 3, 6 up to 198. The other 133 all score
    // 0, which gives two long runs of ties.
    for (int i = 0; i < 200; ++i)
        documents.append(i % 3 == 0 ? QStringLiteral("match %1").arg(i)
                                    : QStringLiteral("other %1").arg(i));
    SimpleRagChain chain;
    chain.setDocuments(documents);

    const QVector<ScoredDocument> ranked = chain.retrieve(QStringLiteral("MATCH"), 1000);
    QCOMPARE(ranked.size(), documents.size());
    // The expected order is built by two passes over the input: "match 0", "match 3" and so on to
    // "match 198", then "other 1", "other 2", "other 4" and the rest. This is what a stable sort
    // by falling score yields.
    QStringList expected;
    for (const QString& document : documents) {
        if (document.startsWith(QLatin1String("match")))
            expected.append(document);
    }
    for (const QString& document : documents) {
        if (!document.startsWith(QLatin1String("match")))
            expected.append(document);
    }
    QCOMPARE(texts(ranked), expected);
}

void SimpleRagChainTest::invokeSendsContextAndQuestion()
{
    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::text(QStringLiteral("ok")));
    SimpleRagChain chain;
    chain.setModel(&model);
    // The "%1" in the document and the "%1 %2" in the question must reach the model untouched.
    // Building the prompt with chained arg() calls would replace them. The workflow text shares no
    // word with the question, so the two chosen documents are the first and the third.
    chain.setDocuments({QStringLiteral("rag uses %1 placeholders"), workflowDoc, ragDoc});

    QObject owner;
    const QString question = QStringLiteral("What is RAG? %1 %2");
    ChatReply* reply = chain.invoke(question, 2, &owner);
    QCOMPARE(reply->parent(), &owner);
    // Without a retriever the model has been asked by the time invoke() returns; no event loop has
    // run yet.
    QCOMPARE(model.callCount(), 1);
    QVERIFY(model.calls().constLast().tools.isEmpty());

    // Joined with + and not with arg(), which would fill in the "%1" that belongs to the document.
    const QString context = QStringLiteral("- rag uses %1 placeholders\n- ") + ragDoc;
    QCOMPARE(chain.lastContext(), context);
    QCOMPARE(model.calls().constLast().messages.size(), 2);
    QCOMPARE(model.calls().constLast().messages.at(0).role, QStringLiteral("system"));
    QCOMPARE(model.calls().constLast().messages.at(0).content,
             QStringLiteral("Answer only from the supplied context. If the context is "
                            "insufficient, say so briefly."));
    QCOMPARE(model.calls().constLast().messages.at(1).role, QStringLiteral("user"));
    QCOMPARE(model.calls().constLast().messages.at(1).content,
             QStringLiteral("Context:\n") + context + QStringLiteral("\n\nQuestion: ") + question);

    ReplyWatcher watcher(reply);
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), ReplyWatcher::Outcome::Finished);
}

void SimpleRagChainTest::invokeWithoutDocumentsOrTopKStillAsksModel_data()
{
    QTest::addColumn<QStringList>("documents");
    QTest::addColumn<int>("topK");

    QTest::newRow("no documents") << QStringList() << 2;
    QTest::newRow("top-k zero") << demoDocuments() << 0;
}

void SimpleRagChainTest::invokeWithoutDocumentsOrTopKStillAsksModel()
{
    QFETCH(QStringList, documents);
    QFETCH(int, topK);

    ScriptedChatModel model;
    model.setFallback(ScriptedChatModel::text(QStringLiteral("ok")));
    SimpleRagChain chain;
    chain.setModel(&model);
    chain.setDocuments(documents);
    ChatReply* reply = chain.invoke(QStringLiteral("rag"), topK);
    // With no owner passed, the reply becomes a child of the chain and lives no longer than it
    // does.
    QCOMPARE(reply->parent(), &chain);
    QCOMPARE(model.callCount(), 1);
    QVERIFY(chain.lastContext().isEmpty());
    // The frame of the prompt stays when the context is empty: the newline after "Context:" and
    // the two before "Question:" then stand next to each other.
    QCOMPARE(model.calls().constLast().messages.at(1).content,
             QStringLiteral("Context:\n\n\nQuestion: rag"));
}

void SimpleRagChainTest::noModelFailsAsynchronouslyAndKeepsContext()
{
    // On the heap, so that the model can be deleted while the chain still has it set.
    auto* model = new ScriptedChatModel;
    SimpleRagChain chain;
    chain.setDocuments(demoDocuments());
    chain.setModel(model);
    chain.invoke(QStringLiteral("rag"), 1);
    const QString context = chain.lastContext();
    QCOMPARE(context, QStringLiteral("- ") + ragDoc);
    // The chain is not told about this. It has to notice by itself that its model is gone, or the
    // next invoke() would use a dangling pointer.
    delete model;

    ChatReply* reply = chain.invoke(QStringLiteral("workflow"), 1);
    QCOMPARE(reply->parent(), &chain);
    // The failure must not be reported inside invoke(), because the caller could not have
    // connected to the reply by then.
    QVERIFY(!reply->isFinished());
    ReplyWatcher watcher(reply);
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("failed"), QStringLiteral("ended")}));
    QCOMPARE(watcher.failure(), QStringLiteral("SimpleRagChain has no model."));
    QCOMPARE(watcher.errorString(), watcher.failure());
    // The context is still the one from "rag", although the second question would have picked the
    // workflow text. A call that finds no model leaves the last context alone.
    QCOMPARE(chain.lastContext(), context);
}

namespace {

// A store and lexical index over three chunks of two files, searched with hashing embeddings.
struct Library
{
    // The retriever is given the addresses of the three members above it. Members are destroyed in
    // reverse order of declaration, so it has to stay last to go first.
    HashingEmbeddings embeddings;
    InMemoryVectorStore store;
    Bm25Index lexical;
    DocumentRetriever retriever;

    // Has to succeed before the retriever is used, since the retriever gets its parts only at the
    // end. Returns false when the embeddings do not arrive in time or the store refuses the
    // chunks.
    bool fill()
    {
        const auto chunk = [](const QString& id, const QString& source, const QString& heading,
                              const QString& text) {
            return Document{id, text,
                            QJsonObject{{QLatin1String("source"), source},
                                        {QLatin1String("heading"), heading}}};
        };
        // The chunk from the other file sits between the two from account.md, so insertion order
        // alone would not give the expected sources. The third chunk has no heading on purpose:
        // the numbered context must cope with that.
        const QVector<Document> chunks{
            chunk(QStringLiteral("a#0"), QStringLiteral("/notes/account.md"),
                  QStringLiteral("重置密码"),
                  QStringLiteral("在登录页点击“忘记密码”即可重置密码。")),
            chunk(QStringLiteral("b#0"), QStringLiteral("/notes/devices.md"),
                  QStringLiteral("导出"), QStringLiteral("设备报告可以导出为 CSV 文件。")),
            chunk(QStringLiteral("a#1"), QStringLiteral("/notes/account.md"), QString(),
                  QStringLiteral("密码至少需要八个字符。"))};
        QStringList texts;
        // The texts keep the order of the chunks, because the store is handed chunks and vectors
        // as two parallel lists.
        for (const Document& document : chunks)
            texts.append(document.text);
        EmbeddingJob* job = embeddings.embed(texts);
        // The spy is attached only after embed() has returned, so this relies on the job finishing
        // on a later pass. A signal sent inside embed() would be missed and the wait would run
        // out.
        QSignalSpy finished(job, &EmbeddingJob::finished);
        if (!finished.wait(QtAgentTestSupport::JobWaitMs))
            return false;
        if (!store.add(chunks, job->vectors()))
            return false;
        retriever.setEmbeddings(&embeddings);
        retriever.setVectorStore(&store);
        retriever.setLexicalIndex(&lexical);
        return true;
    }
};

} // namespace

void SimpleRagChainTest::retrieverContextIsNumberedAndTheAnswerCitesIt()
{
    Library library;
    QVERIFY(library.fill());
    ScriptedChatModel model;
    model.enqueue(ScriptedChatModel::streamed(
        {QStringLiteral("在登录页点击“忘记密码”"), QStringLiteral("即可重置 [1]。")}));
    SimpleRagChain chain;
    // Documents and retriever are both set, and the retriever wins. The documents stay in the
    // chain and serve again once the retriever is taken away.
    chain.setDocuments(demoDocuments());
    chain.setModel(&model);
    chain.setRetriever(&library.retriever);
    QCOMPARE(chain.retriever(), &library.retriever);

    QObject owner;
    ChatReply* reply = chain.invoke(QStringLiteral("怎样重置密码？"), 2, &owner);
    QCOMPARE(reply->parent(), &owner);
    ReplyWatcher watcher(reply);
    // Unlike the keyword way, nothing has been asked yet: retrieval needs the event loop, and the
    // model's turn comes after it.
    QCOMPARE(model.callCount(), 0);
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), ReplyWatcher::Outcome::Finished);
    // The model's two pieces must arrive as two pieces. The chain passes them on as they come, and
    // the finished text is the two joined.
    QCOMPARE(watcher.deltas(), (QStringList{QStringLiteral("在登录页点击“忘记密码”"),
                                            QStringLiteral("即可重置 [1]。")}));
    QCOMPARE(watcher.finishedText(), QStringLiteral("在登录页点击“忘记密码”即可重置 [1]。"));

    const QVector<ScoredChunk> sources = chain.lastSources();
    QCOMPARE(sources.size(), 2);
    QCOMPARE(sources.at(0).chunk.id, QStringLiteral("a#0"));
    QCOMPARE(sources.at(1).chunk.id, QStringLiteral("a#1"));
    // Each passage starts with its number, which the answer cites as [1], and the file name
    // without its directory. The heading follows after a dot; the second passage has none, so the
    // separator goes too. A blank line divides the passages.
    const QString context = QStringLiteral("[1] account.md · 重置密码\n"
                                           "在登录页点击“忘记密码”即可重置密码。\n\n"
                                           "[2] account.md\n"
                                           "密码至少需要八个字符。");
    QCOMPARE(chain.lastContext(), context);

    QCOMPARE(model.callCount(), 1);
    const QVector<ChatMessage> messages = model.calls().first().messages;
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).role, QStringLiteral("system"));
    QVERIFY(messages.at(0).content.contains(QStringLiteral("cite the passages")));
    QCOMPARE(messages.at(1).content,
             QStringLiteral("Context:\n%1\n\nQuestion: 怎样重置密码？").arg(context));

    // Back to the documents: the keyword path, without sources.
    chain.setRetriever(nullptr);
    model.enqueue(ScriptedChatModel::text(QStringLiteral("ok")));
    ReplyWatcher keywords(chain.invoke(QStringLiteral("Corvane Chain"), 1));
    QVERIFY(keywords.waitForEnded());
    // With a limit of 1 the chain text wins by 2 to 1, since the workflow text has "Corvane" but
    // not "Chain".
    QCOMPARE(chain.lastContext(), QStringLiteral("- %1").arg(chainDoc));
    // The sources of the earlier retriever call must not linger, or a keyword answer would seem to
    // cite them.
    QVERIFY(chain.lastSources().isEmpty());
}

void SimpleRagChainTest::retrieverFailureFailsTheReplyWithoutAskingTheModel()
{
    DocumentRetriever retriever; // neither store nor index
    ScriptedChatModel model;
    SimpleRagChain chain;
    chain.setModel(&model);
    chain.setRetriever(&retriever);
    ReplyWatcher watcher(chain.invoke(QStringLiteral("question"), 3));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.outcome(), ReplyWatcher::Outcome::Failed);
    // Only the prefix is the chain's own wording. The rest is printed on a mismatch but not
    // compared.
    QVERIFY2(watcher.failure().startsWith(QStringLiteral("Retrieval failed: ")),
             qPrintable(watcher.failure()));
    QCOMPARE(model.callCount(), 0);
}

void SimpleRagChainTest::cancelWhileRetrievingAsksNoModel()
{
    Library library;
    QVERIFY(library.fill());
    ScriptedChatModel model;
    SimpleRagChain chain;
    chain.setModel(&model);
    chain.setRetriever(&library.retriever);
    ReplyWatcher watcher(chain.invoke(QStringLiteral("密码"), 3));
    // No event loop has run since invoke(), so retrieval is still pending. settle() then gives a
    // late result the chance to show up, and it must not wake the model.
    watcher.reply()->cancel();
    QtAgentTestSupport::settle();
    QCOMPARE(watcher.signalNames(),
             (QStringList{QStringLiteral("canceled"), QStringLiteral("ended")}));
    QCOMPARE(model.callCount(), 0);

    // Canceled while the model answers: the model's reply is canceled too.
    model.enqueue(ScriptedChatModel::never());
    ReplyWatcher answering(chain.invoke(QStringLiteral("密码"), 3));
    // Spins the event loop until retrieval is over and the model holds the question. A cancel
    // before that would only repeat the case above.
    QTRY_COMPARE(model.callCount(), 1);
    answering.reply()->cancel();
    // Checked without another pass of the event loop: the cancel reaches the model's reply inside
    // the call.
    QVERIFY(model.calls().first().reply->isCanceled());
}

// The missing model gives the same error text as on the keyword way, and no sources are left to
// read although a working retriever was set.
void SimpleRagChainTest::retrieverWithoutModelFailsLikeBefore()
{
    Library library;
    QVERIFY(library.fill());
    SimpleRagChain chain;
    chain.setRetriever(&library.retriever);
    ReplyWatcher watcher(chain.invoke(QStringLiteral("密码"), 3));
    QVERIFY(watcher.waitForEnded());
    QCOMPARE(watcher.failure(), QStringLiteral("SimpleRagChain has no model."));
    QVERIFY(chain.lastSources().isEmpty());
}

// Runs under a QCoreApplication, so there is an event loop but no display is needed. The moc file
// is included below because the Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(SimpleRagChainTest)
#include "tst_simpleragchain.moc"
