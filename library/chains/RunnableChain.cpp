/*
 * Turns a map of variables into one chat call: invoke() builds an optional system message and one
 * user message, then leaves everything that follows to the model's own reply.
 */
#include "RunnableChain.h"

namespace HalvernQtLib::QtAgent {

RunnableChain::RunnableChain(QObject* parent)
    : QObject(parent)
{}

RunnableChain::~RunnableChain() = default;

void RunnableChain::setModel(ChatModel* model)
{
    m_model = model;
}

void RunnableChain::setPromptTemplate(const PromptTemplate& promptTemplate)
{
    m_promptTemplate = promptTemplate;
}

void RunnableChain::setSystemPrompt(const QString& systemPrompt)
{
    m_systemPrompt = systemPrompt;
}

ChatReply* RunnableChain::invoke(const QMap<QString, QString>& variables, QObject* parent)
{
    QObject* owner = parent ? parent : this;
    if (!m_model) {
        auto* reply = new ChatReply(owner);
        // Deferred, because the caller can connect to failed() only after invoke() has returned; a
        // direct fail() would end the reply unheard.
        reply->failLater(QStringLiteral("RunnableChain has no model."));
        return reply;
    }

    QVector<ChatMessage> messages;
    // A prompt of blanks is still a prompt the caller chose to send.
    if (!m_systemPrompt.isEmpty())
        addSystemMessage(messages, m_systemPrompt);
    addUserMessage(messages, m_promptTemplate.format(variables));
    return m_model->chat(messages, QVector<ToolSpec>(), owner);
}

} // namespace HalvernQtLib::QtAgent
