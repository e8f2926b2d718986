#pragma once

#include "McpTransport_p.h"

#include <QtAgent/McpServerConfig.h>

#include <QByteArray>
#include <QProcess>

namespace HalvernQtLib::QtAgent {

// A server as a child process: one JSON message per line on its stdin and stdout. Its stderr
// is free text; the last 64 KiB are kept for error texts.
class McpStdioTransport : public McpTransport
{
    Q_OBJECT
    Q_DISABLE_COPY(McpStdioTransport)

public:
    static constexpr int MaxLineBytes = 16 * 1024 * 1024;
    static constexpr int StderrTailBytes = 64 * 1024;
    // What may wait unsent for a server that does not read its stdin (our answers to its
    // requests, say) before the connection is ended.
    static constexpr qint64 MaxUnsentBytes = 16 * 1024 * 1024;

    explicit McpStdioTransport(const McpServerConfig& config, QObject* parent = nullptr);
    ~McpStdioTransport() override;

    void open() override;
    void send(const QJsonObject& message) override;
    void close() override;

    // The last non-empty line the server wrote to stderr.
    QString lastStderrLine() const;

private:
    void readStdout();
    void readStderr();
    void processFinished(int exitCode);
    void processError(QProcess::ProcessError error);
    void fail(const QString& error);

    McpServerConfig m_config;
    QProcess m_process;
    QByteArray m_stdout;
    int m_scanFrom = 0;
    QByteArray m_stderr;
    bool m_done = false;    // failed or closing: the process's end is no news
    bool m_stalled = false; // too much unsent: nothing more is read, the failure is due
};

} // namespace HalvernQtLib::QtAgent
