/*
 * Replaces the secrets of one server's configuration, and tokens learnt later, with "***" in text
 * and JSON. The constructor and hide() place a value by its length: long ones go to m_anywhere and
 * match wherever they occur, short ones become patterns in m_named that need their name in front.
 * redact() applies both stores, the long values first. addSecret() only appends, so whoever adds
 * to m_anywhere has to call sortAnywhere() afterwards.
 */
#include "McpRedactor_p.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrlQuery>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

const QString hidden = QStringLiteral("***");

} // namespace

McpRedactor::McpRedactor(const McpServerConfig& config)
{
    for (auto it = config.headers.cbegin(); it != config.headers.cend(); ++it) {
        const QString value = it.value().trimmed();
        addSecret(it.key(), value, QStringLiteral(":"));
        // "Bearer <token>": the server may echo the token alone.
        const int space = value.lastIndexOf(QLatin1Char(' '));
        // "Bearer abc" is stored as value "abc" under the name "Bearer"; the empty separator
        // stands for whitespace.
        if (space > 0)
            addSecret(value.left(space).trimmed(), value.mid(space + 1), QString());
    }
    for (auto it = config.environment.cbegin(); it != config.environment.cend(); ++it)
        addSecret(it.key(), it.value(), QStringLiteral("="));
    if (!config.url.password().isEmpty()) {
        addSecret(QString(), config.url.password(QUrl::FullyDecoded), QString());
        addSecret(QString(), config.url.password(QUrl::FullyEncoded), QString());
    }
    const QUrlQuery query(config.url);
    // A query value may come back in either form, so both "a b" and "a%20b" are stored.
    for (const QUrl::ComponentFormattingOption form : {QUrl::FullyDecoded, QUrl::FullyEncoded}) {
        for (const auto& item : query.queryItems(form))
            addSecret(item.first, item.second, QStringLiteral("="));
    }
    addSecret(QStringLiteral("client_secret"), config.oauth.clientSecret, QStringLiteral("="));
    sortAnywhere();
}

void McpRedactor::sortAnywhere()
{
    // With "secret-token" and "secret-token-1" both stored, replacing the shorter one first would
    // leave "***-1" behind.
    std::sort(m_anywhere.begin(), m_anywhere.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    m_anywhere.removeDuplicates();
}

void McpRedactor::hide(const QString& secret)
{
    if (secret.isEmpty() || m_learnt.contains(secret))
        return;
    m_learnt.append(secret);
    // The 33rd learnt secret pushes out the oldest one.
    if (m_learnt.size() > MaxLearnt)
        m_anywhere.removeOne(m_learnt.takeFirst());
    // Tokens are long and random; a short one is hidden only after "Bearer".
    if (secret.size() >= AnywhereLength) {
        m_anywhere.append(secret);
        sortAnywhere();
    } else {
        addSecret(QStringLiteral("Bearer"), secret, QString());
    }
}

// Name "KEY", value "abc" and separator "=" turn "KEY=abc" into "KEY=***" and "key= abc" into
// "key= ***", but leave "KEY=abcd" alone.
void McpRedactor::addSecret(const QString& name, const QString& value, const QString& separator)
{
    if (value.isEmpty())
        return;
    if (value.size() >= AnywhereLength) {
        m_anywhere.append(value);
        return;
    }
    if (name.isEmpty())
        return;
    // "name=value", "name: value" or "Bearer value", not inside a longer word on either side.
    const QString pattern = QStringLiteral("(?<![\\w-])(%1%2\\s*)%3(?![\\w-])")
                                .arg(QRegularExpression::escape(name),
                                     separator.isEmpty() ? QStringLiteral("\\s")
                                                         : QRegularExpression::escape(separator),
                                     QRegularExpression::escape(value));
    m_named.append(QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                                   QRegularExpression::UseUnicodePropertiesOption));
}

QString McpRedactor::redact(QString text) const
{
    if (text.isEmpty())
        return text;
    for (const QString& secret : m_anywhere)
        text.replace(secret, hidden);
    // The first group puts the name and separator back as the text had them, so only the value is
    // lost.
    for (const QRegularExpression& named : m_named)
        text.replace(named, QStringLiteral("\\1") + hidden);
    return text;
}

QJsonValue McpRedactor::redact(const QJsonValue& value) const
{
    if (isEmpty())
        return value;
    if (value.isString())
        return redact(value.toString());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray())
            out.append(redact(item));
        return out;
    }
    // Recurses through nested objects and arrays; numbers, booleans and null come back unchanged.
    if (value.isObject()) {
        QJsonObject out = value.toObject();
        for (auto it = out.begin(); it != out.end(); ++it)
            it.value() = redact(it.value());
        return out;
    }
    return value;
}

bool McpRedactor::isEmpty() const
{
    return m_anywhere.isEmpty() && m_named.isEmpty();
}

} // namespace HalvernQtLib::QtAgent
