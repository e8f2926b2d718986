/*
 * Fills {name} placeholders in texts by plain replacement; the chat variant keeps a list of roles
 * with templates and formats them all with the same variables, in the order added.
 */
#include "PromptTemplate.h"

namespace HalvernQtLib::QtAgent {

PromptTemplate::PromptTemplate(const QString& text)
    : m_text(text)
{}

QString PromptTemplate::text() const
{
    return m_text;
}

QString PromptTemplate::format(const QMap<QString, QString>& variables) const
{
    QString result = m_text;
    // Placeholders without a variable stay in the text, and variables without a placeholder have
    // no effect. Keys are applied in sorted order to the growing result, so with a = "{b}" and b =
    // "x", "{a}" becomes "x".
    for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
        const QString placeholder = QLatin1Char('{') + it.key() + QLatin1Char('}');
        result.replace(placeholder, it.value());
    }
    return result;
}

void ChatPromptTemplate::addMessage(const QString& role, const QString& templateText)
{
    m_entries.append(Entry{role, PromptTemplate(templateText)});
}

void ChatPromptTemplate::addSystem(const QString& templateText)
{
    addMessage(QStringLiteral("system"), templateText);
}

void ChatPromptTemplate::addUser(const QString& templateText)
{
    addMessage(QStringLiteral("user"), templateText);
}

QVector<ChatMessage>
ChatPromptTemplate::formatMessages(const QMap<QString, QString>& variables) const
{
    QVector<ChatMessage> messages;
    messages.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        ChatMessage message;
        message.role = entry.role;
        message.content = entry.prompt.format(variables);
        messages.append(message);
    }
    return messages;
}

} // namespace HalvernQtLib::QtAgent
