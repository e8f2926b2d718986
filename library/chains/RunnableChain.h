#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/PromptTemplate.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

namespace HalvernQtLib::QtAgent {

/// Prompt template plus model: fills the template with the variables, sends it (after the
/// system prompt, when one is set) and hands back the model's reply untouched.
class QTAGENT_CORE_EXPORT RunnableChain : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(RunnableChain)

public:
    /// A chain without model, template or system prompt, a child of parent.
    explicit RunnableChain(QObject* parent = nullptr);
    ~RunnableChain() override;

    /// The model asked by invoke(). Not owned; a destroyed model reads as no model.
    void setModel(ChatModel* model);
    /// The template the user message is made from.
    void setPromptTemplate(const PromptTemplate& promptTemplate);
    /// The system message sent first; an empty one sends none.
    void setSystemPrompt(const QString& systemPrompt);

    /// Sends the formatted template and returns the model's reply at once. Without a model the
    /// reply fails on the next pass with "RunnableChain has no model.". The reply is a child of
    /// parent, or of the chain when parent is null. Passing a parent lets the caller destroy
    /// the chain while the answer is still on its way.
    ChatReply* invoke(const QMap<QString, QString>& variables, QObject* parent = nullptr);

private:
    PromptTemplate m_promptTemplate;
    QString m_systemPrompt;
    QPointer<ChatModel> m_model;
};

} // namespace HalvernQtLib::QtAgent
