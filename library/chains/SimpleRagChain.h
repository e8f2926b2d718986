#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/Document.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

class DocumentRetriever;

/// A document as SimpleRagChain::retrieve() ranked it.
struct QTAGENT_CORE_EXPORT ScoredDocument
{
    /// The document's text.
    QString text;
    /// How many distinct tokens of the question it holds.
    int score = 0;
};

/// Answers a question from a small in-memory document list: ranks the documents by keyword
/// overlap with the question, sends the best ones as context and asks the model to answer
/// from that context only.
///
/// With a DocumentRetriever set, invoke() asks the retriever instead, asynchronously, numbers
/// the chunks it finds ("[1] ...", each with its file and heading), asks the model to cite
/// those numbers, and lastSources() tells which chunk each number stands for:
/// \code
/// chain.setRetriever(retriever);
/// chain.setModel(model);
/// ChatReply* reply = chain.invoke(question, 5, this);
/// connect(reply, &ChatReply::deltaReceived, answer, &QTextEdit::insertPlainText);
/// connect(reply, &ChatReply::finished, this, [this] { showSources(chain.lastSources()); });
/// connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
/// \endcode
class QTAGENT_CORE_EXPORT SimpleRagChain : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SimpleRagChain)

public:
    /// A chain without documents or model, a child of parent.
    explicit SimpleRagChain(QObject* parent = nullptr);
    ~SimpleRagChain() override;

    /// The documents to answer from, replacing those set before.
    void setDocuments(const QStringList& documents);
    /// The model asked by invoke(). Not owned; a destroyed model reads as no model.
    void setModel(ChatModel* model);
    /// The retriever invoke() asks for context instead of ranking the documents; null returns
    /// to the documents. Not owned; a destroyed retriever reads as none.
    void setRetriever(DocumentRetriever* retriever);
    /// The retriever; null when none is set or it was destroyed.
    DocumentRetriever* retriever() const;

    /// The topK documents that best match question. Tokens are the runs of a-z, 0-9 and _ in
    /// the lower-cased question; a document scores one per distinct token found anywhere in its
    /// lower-cased text, inside longer words too. Highest score first, equal scores in document
    /// order; documents that match nothing still fill the list up to topK.
    QVector<ScoredDocument> retrieve(const QString& question, int topK) const;

    /// Asks the model about question with the topK best documents as context and returns its
    /// reply at once. Without a model the reply fails on the next pass with "SimpleRagChain has
    /// no model.". The reply is a child of parent, or of the chain when parent is null.
    ///
    /// With a retriever, the reply first waits for the topK chunks it finds, then carries the
    /// model's answer: its pieces, response, usage and outcome. A failed retrieval fails the
    /// reply ("Retrieval failed: ..."); canceling or deleting the reply stops the retrieval or
    /// the model's answer, whichever runs.
    ChatReply* invoke(const QString& question, int topK, QObject* parent = nullptr);
    /// The context sent by the latest invoke that reached a model; set before the model is asked.
    QString lastContext() const;
    /// The chunks of the latest retrieval that reached the model, in the order numbered in the
    /// context: lastSources()[0] is "[1]". Empty for an invoke without a retriever.
    QVector<ScoredChunk> lastSources() const;

private:
    ChatReply* invokeWithRetriever(const QString& question, int topK, QObject* owner);

    QStringList m_documents;
    QPointer<ChatModel> m_model;
    QPointer<DocumentRetriever> m_retriever;
    QString m_lastContext;
    QVector<ScoredChunk> m_lastSources;
};

} // namespace HalvernQtLib::QtAgent
