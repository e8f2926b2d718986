#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QMap>
#include <QString>
#include <QVector>

namespace HalvernQtLib::QtAgent {

/// A text with {name} placeholders. Variables are applied one after another in ascending name
/// order, each on the result of the ones before, so text inserted by an earlier name is searched
/// for the placeholders of later names, never the other way round. Unknown placeholders stay as
/// written; there is no escape syntax.
class QTAGENT_CORE_EXPORT PromptTemplate
{
public:
    /// A template of text; implicit, so a QString can stand where a template is expected.
    PromptTemplate(const QString& text = QString());

    /// The template as written, placeholders included.
    QString text() const;
    /// The text with every {name} of variables replaced by its value.
    QString format(const QMap<QString, QString>& variables) const;

private:
    QString m_text;
};

/// An ordered list of (role, template) entries that formats into a message list.
class QTAGENT_CORE_EXPORT ChatPromptTemplate
{
public:
    /// Appends an entry. The role is not validated; any text is sent as given.
    void addMessage(const QString& role, const QString& templateText);
    /// Appends a "system" entry.
    void addSystem(const QString& templateText);
    /// Appends a "user" entry.
    void addUser(const QString& templateText);

    /// One message per entry, in order, each template formatted with variables.
    QVector<ChatMessage> formatMessages(const QMap<QString, QString>& variables) const;

private:
    struct Entry
    {
        QString role;
        PromptTemplate prompt;
    };
    QVector<Entry> m_entries;
};

} // namespace HalvernQtLib::QtAgent
