#pragma once

#include <QtAgent/ChatModel.h>
#include <QtAgent/PromptTemplate.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

namespace HalvernQtLib::QtAgent {

// Prompt template plus model: fills the template with the variables, sends it (after the
// system prompt, when one is set) and hands back the model's reply untouched.
class QTAGENT_CORE_EXPORT RunnableChain : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(RunnableChain)

public:
    explicit RunnableChain(QObject* parent = nullptr);
    ~RunnableChain() override;

    // Not owned; a destroyed model reads as no model.
    void setModel(ChatModel* model);
    void setPromptTemplate(const PromptTemplate& promptTemplate);
    void setSystemPrompt(const QString& systemPrompt);

    // The reply is a child of parent, or of the chain when parent is null. Passing a parent
    // lets the caller destroy the chain while the answer is still on its way.
    ChatReply* invoke(const QMap<QString, QString>& variables, QObject* parent = nullptr);

private:
    PromptTemplate m_promptTemplate;
    QString m_systemPrompt;
    QPointer<ChatModel> m_model;
};

} // namespace HalvernQtLib::QtAgent
