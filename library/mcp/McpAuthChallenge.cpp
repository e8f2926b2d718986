#include "McpAuthChallenge_p.h"

namespace HalvernQtLib::QtAgent {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArray("!#$%&'*+-.^_`|~/").contains(c);
}

// Reads the header from left to right; positions past the end read as end of text.
class Reader
{
public:
    explicit Reader(const QByteArray& text)
        : m_text(text)
    {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text.at(m_pos); }
    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t'))
            ++m_pos;
    }
    void skipSeparators()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == ','))
            ++m_pos;
    }
    QByteArray token()
    {
        const int start = m_pos;
        while (!atEnd() && isTokenChar(peek()))
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }
    // A token68 may end in '=' padding, which must not be taken for a parameter's '='.
    QByteArray padding()
    {
        const int start = m_pos;
        while (!atEnd() && peek() == '=')
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }
    QByteArray quoted()
    {
        QByteArray out;
        ++m_pos; // the opening quote
        while (!atEnd() && peek() != '"') {
            if (peek() == '\\' && m_pos + 1 < m_text.size())
                ++m_pos;
            out.append(peek());
            ++m_pos;
        }
        ++m_pos; // the closing quote
        return out;
    }
    // An unquoted value, leniently: up to the next comma or space (a bare URL has ':').
    QByteArray bare()
    {
        const int start = m_pos;
        while (!atEnd() && peek() != ',' && peek() != ' ' && peek() != '\t')
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }
    int pos() const { return m_pos; }
    void setPos(int pos) { m_pos = pos; }

private:
    const QByteArray& m_text;
    int m_pos = 0;
};

} // namespace

QStringList McpAuthChallenge::scopes() const
{
    return param(QStringLiteral("scope")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool McpAuthChallenge::isBearer() const
{
    return scheme.compare(QLatin1String("Bearer"), Qt::CaseInsensitive) == 0;
}

QVector<McpAuthChallenge> parseAuthenticate(const QByteArray& header)
{
    QVector<McpAuthChallenge> challenges;
    Reader reader(header);
    reader.skipSeparators();
    while (!reader.atEnd()) {
        const QByteArray scheme = reader.token();
        if (scheme.isEmpty())
            break; // not a challenge: stop rather than guess
        McpAuthChallenge challenge;
        challenge.scheme = QString::fromLatin1(scheme);
        reader.skipSpace();
        // Parameters until the next scheme, which is a token not followed by '='.
        while (!reader.atEnd()) {
            reader.skipSeparators();
            const int start = reader.pos();
            const QByteArray name = reader.token();
            if (name.isEmpty())
                break;
            reader.skipSpace();
            if (reader.peek() != '=') {
                reader.setPos(start); // the next challenge
                break;
            }
            const int equals = reader.pos();
            reader.padding();
            reader.skipSpace();
            if (reader.pos() - equals > 1 || reader.atEnd() || reader.peek() == ',') {
                // token68 ("abc==") rather than a parameter; kept under its own name.
                challenge.params.insert(QStringLiteral("token68"),
                                        QString::fromLatin1(name + header.mid(equals, 1)));
                continue;
            }
            const QByteArray value = reader.peek() == '"' ? reader.quoted() : reader.bare();
            challenge.params.insert(QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
            reader.skipSpace();
            if (reader.peek() != ',')
                break;
        }
        challenges.append(challenge);
        reader.skipSeparators();
    }
    return challenges;
}

McpAuthChallenge bearerChallenge(const QByteArray& header)
{
    for (const McpAuthChallenge& challenge : parseAuthenticate(header)) {
        if (challenge.isBearer())
            return challenge;
    }
    return McpAuthChallenge();
}

} // namespace HalvernQtLib::QtAgent
