#pragma once

#include <QtAgent/McpServerConfig.h>

#include <QJsonValue>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// The secrets of one server's configuration, taken out of whatever the server sends that we
// show: header values (a bearer token), environment values, the URL's password and query
// values. A server may echo any of them in an error, a log line or a result.
class McpRedactor
{
public:
    // Values this long are replaced wherever they occur; shorter ones would hit ordinary text,
    // so they are replaced only right after their name.
    static constexpr int AnywhereLength = 8;

    explicit McpRedactor(const McpServerConfig& config);

    // A secret learnt on the way (an OAuth token), hidden from now on like the configured
    // ones. Only the newest few are kept: older tokens are spent.
    void hide(const QString& secret);
    static constexpr int MaxLearnt = 32;

    QString redact(QString text) const;
    // Every string in value, keys excepted.
    QJsonValue redact(const QJsonValue& value) const;
    bool isEmpty() const;

private:
    void addSecret(const QString& name, const QString& value, const QString& separator);

    void sortAnywhere();

    QStringList m_anywhere; // longest first, so a value goes before a part of it
    QStringList m_learnt;
    QVector<QRegularExpression> m_named;
};

} // namespace HalvernQtLib::QtAgent
