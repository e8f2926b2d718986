/*
 * Answers a question from context along one of two paths. Without a retriever, invoke() ranks the
 * stored documents itself and returns the model's own reply. With one, it hands out a reply of its
 * own, waits for the retrieval, then asks the model and relays the inner reply into the outer one.
 * Both paths record what they send in m_lastContext and m_lastSources before asking the model.
 * These belong to the chain, not to a reply, so with overlapping calls the one that reaches the
 * model last sets them.
 */
#include "SimpleRagChain.h"

#include "retrieval/DocumentRetriever.h"
#include "retrieval/RetrievalJob.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// Every run of other characters becomes one space, and the set drops repeats: "Is Qt6 free? Is
// it?" gives is, qt6, free and it. A question without such characters, one in Cyrillic for
// instance, gives an empty set, and every document then scores 0.
QSet<QString> questionTokens(const QString& question)
{
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9_]+"));
    QString lowered = question.toLower();
    lowered.replace(separators, QStringLiteral(" "));
    const QStringList parts = lowered.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QSet<QString>(parts.cbegin(), parts.cend());
}

// "[n] file · heading (page p)" above each chunk, so the model can cite the number and the
// reader can tell where it came from.
QString numberedContext(const QVector<ScoredChunk>& chunks)
{
    QStringList parts;
    parts.reserve(chunks.size());
    for (int i = 0; i < chunks.size(); ++i) {
        const QJsonObject metadata = chunks.at(i).chunk.metadata;
        QStringList origin;
        const QString source = metadata.value(QLatin1String("source")).toString();
        if (!source.isEmpty())
            origin.append(QFileInfo(source).fileName());
        const QString heading = metadata.value(QLatin1String("heading")).toString();
        if (!heading.isEmpty())
            origin.append(heading);
        // A first chunk from "/docs/guide.pdf" with the heading "Setup" and page 3 gets "[1]
        // guide.pdf · Setup (page 3)"; a chunk without metadata gets the bare "[1]".
        QString header = QStringLiteral("[%1]").arg(i + 1);
        if (!origin.isEmpty())
            header += QLatin1Char(' ') + origin.join(QStringLiteral(" · "));
        // toInt() gives 0 for a page that is missing or not a number, so 0 stands for no page.
        const int page = metadata.value(QLatin1String("page")).toInt();
        if (page > 0)
            header += QStringLiteral(" (page %1)").arg(page);
        parts.append(header + QLatin1Char('\n') + chunks.at(i).chunk.text.trimmed());
    }
    return parts.join(QStringLiteral("\n\n"));
}

// The model's answer passed on through the chain's own reply, which the caller already holds.
void forwardReply(ChatReply* from, ChatReply* to)
{
    QObject::connect(from, &ChatReply::deltaReceived, to, &ChatReply::appendDelta);
    QObject::connect(from, &ChatReply::reasoningDelta, to, &ChatReply::appendReasoning);
    // This connection counts as a listener, so an inner setAnswer() without an object builds one
    // to pass on.
    QObject::connect(from, &ChatReply::responseReceived, to, &ChatReply::setResponse);
    QObject::connect(from, &ChatReply::finished, to, [from, to](const QString& text) {
        // The fields go over before finish(), whose signals run handlers that may read them or
        // delete the reply. They are copied even after a forwarded setResponse(), because setters
        // on the inner reply may have overridden what its object said.
        to->setToolCalls(from->toolCalls());
        to->setFinishReason(from->finishReason());
        to->setUsage(from->usage());
        to->finish(text);
    });
    QObject::connect(from, &ChatReply::failed, to, &ChatReply::fail);
    // The one connection that runs backwards: canceling the outer reply stops the inner one.
    QObject::connect(to, &ChatReply::canceled, from, &ChatReply::cancel);
}

} // namespace

SimpleRagChain::SimpleRagChain(QObject* parent)
    : QObject(parent)
{}

SimpleRagChain::~SimpleRagChain() = default;

void SimpleRagChain::setDocuments(const QStringList& documents)
{
    m_documents = documents;
}

void SimpleRagChain::setModel(ChatModel* model)
{
    m_model = model;
}

void SimpleRagChain::setRetriever(DocumentRetriever* retriever)
{
    m_retriever = retriever;
}

DocumentRetriever* SimpleRagChain::retriever() const
{
    return m_retriever;
}

QVector<ScoredDocument> SimpleRagChain::retrieve(const QString& question, int topK) const
{
    const QSet<QString> tokens = questionTokens(question);

    QVector<ScoredDocument> ranked;
    ranked.reserve(m_documents.size());
    for (const QString& document : m_documents) {
        const QString lowered = document.toLower();
        int score = 0;
        for (const QString& token : tokens) {
            // Substring match: for the tokens "is" and "list", a document reading just "List"
            // scores 2.
            if (lowered.contains(token))
                ++score;
        }
        ranked.append(ScoredDocument{document, score});
    }

    // Stable for any size, so equal scores always keep the order the documents were given in.
    std::stable_sort(
        ranked.begin(), ranked.end(),
        [](const ScoredDocument& a, const ScoredDocument& b) { return a.score > b.score; });
    // With three documents, a topK of 5 keeps all three, 2 keeps the best two, and 0 or -1 gives
    // an empty list.
    if (topK < ranked.size())
        ranked.resize(qMax(0, topK));
    return ranked;
}

ChatReply* SimpleRagChain::invoke(const QString& question, int topK, QObject* parent)
{
    QObject* owner = parent ? parent : this;
    if (!m_model) {
        auto* reply = new ChatReply(owner);
        reply->failLater(QStringLiteral("SimpleRagChain has no model."));
        return reply;
    }
    if (m_retriever)
        return invokeWithRetriever(question, topK, owner);
    // This path numbers no passages, so chunks of an earlier retrieval must not pass for the
    // sources of this answer.
    m_lastSources.clear();

    QStringList lines;
    const QVector<ScoredDocument> documents = retrieve(question, topK);
    lines.reserve(documents.size());
    for (const ScoredDocument& document : documents)
        lines.append(QStringLiteral("- %1").arg(document.text));
    m_lastContext = lines.join(QLatin1Char('\n'));

    QVector<ChatMessage> messages;
    addSystemMessage(messages, QStringLiteral("Answer only from the supplied context. If the "
                                              "context is insufficient, say so briefly."));
    // One substitution for both values, so a "%1" inside the context or the question stays.
    addUserMessage(messages,
                   QStringLiteral("Context:\n%1\n\nQuestion: %2").arg(m_lastContext, question));
    return m_model->chat(messages, QVector<ToolSpec>(), owner);
}

// Needs m_retriever to be set, which invoke() checks first. The returned reply is still running;
// the connections made here carry it through retrieval and answer.
ChatReply* SimpleRagChain::invokeWithRetriever(const QString& question, int topK, QObject* owner)
{
    auto* reply = new ChatReply(owner);
    RetrievalJob* retrieval = m_retriever->retrieve(question, topK, reply);
    // After the retrieval has ended this call does nothing; forwardReply() has by then tied the
    // same signal to the model's reply.
    connect(reply, &ChatReply::canceled, retrieval, &AgentJob::cancel);
    connect(retrieval, &RetrievalJob::failed, reply, [reply](const QString& error) {
        reply->fail(QStringLiteral("Retrieval failed: %1").arg(error));
    });
    // The reply may have another parent and outlive the chain, so the handler holds a guarded
    // pointer and fails the reply when the chain is gone.
    const QPointer<SimpleRagChain> chain(this);
    connect(retrieval, &RetrievalJob::finished, reply, [chain, reply, retrieval, question] {
        // Read only now, so a model set or destroyed during the retrieval counts, not the one
        // invoke() saw.
        ChatModel* model = chain ? chain->m_model.data() : nullptr;
        if (!model) {
            reply->fail(QStringLiteral("SimpleRagChain has no model."));
            return;
        }
        chain->m_lastSources = retrieval->results();
        chain->m_lastContext = numberedContext(chain->m_lastSources);

        QVector<ChatMessage> messages;
        addSystemMessage(messages,
                         QStringLiteral("Answer only from the supplied context, in the language "
                                        "of the question. Each passage of the context starts "
                                        "with its number in square brackets; cite the passages "
                                        "you use by those numbers, such as [1] or [2][3], right "
                                        "after the statement they support. If the context is "
                                        "insufficient, say so briefly."));
        addUserMessage(
            messages,
            QStringLiteral("Context:\n%1\n\nQuestion: %2").arg(chain->m_lastContext, question));
        // The outer reply is the parent of the inner one, so deleting it also drops the model's
        // answer.
        forwardReply(model->chat(messages, QVector<ToolSpec>(), reply), reply);
    });
    // ended() also follows a failure or a cancel, so one connection releases the job in each case,
    // after the handler above has read its results.
    connect(retrieval, &AgentJob::ended, retrieval, &QObject::deleteLater);
    return reply;
}

QString SimpleRagChain::lastContext() const
{
    return m_lastContext;
}

QVector<ScoredChunk> SimpleRagChain::lastSources() const
{
    return m_lastSources;
}

} // namespace HalvernQtLib::QtAgent
