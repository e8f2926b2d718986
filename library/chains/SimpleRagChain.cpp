#include "SimpleRagChain.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

QSet<QString> questionTokens(const QString& question)
{
    static const QRegularExpression separators(QStringLiteral("[^a-z0-9_]+"));
    QString lowered = question.toLower();
    lowered.replace(separators, QStringLiteral(" "));
    const QStringList parts = lowered.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return QSet<QString>(parts.cbegin(), parts.cend());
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

QVector<ScoredDocument> SimpleRagChain::retrieve(const QString& question, int topK) const
{
    const QSet<QString> tokens = questionTokens(question);

    QVector<ScoredDocument> ranked;
    ranked.reserve(m_documents.size());
    for (const QString& document : m_documents) {
        const QString lowered = document.toLower();
        int score = 0;
        for (const QString& token : tokens) {
            if (lowered.contains(token))
                ++score;
        }
        ranked.append(ScoredDocument{document, score});
    }

    // Stable for any size, so equal scores always keep the order the documents were given in.
    std::stable_sort(
        ranked.begin(), ranked.end(),
        [](const ScoredDocument& a, const ScoredDocument& b) { return a.score > b.score; });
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

QString SimpleRagChain::lastContext() const
{
    return m_lastContext;
}

} // namespace HalvernQtLib::QtAgent
