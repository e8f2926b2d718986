#include "McpStdioTransport_p.h"

#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTimer>

namespace HalvernQtLib::QtAgent {

namespace {

// Closing stdin asks a server to end; these bound how long it may take before it is made to.
constexpr int terminateAfterMs = 2000;
constexpr int killAfterMs = 2000;

} // namespace

McpStdioTransport::McpStdioTransport(const McpServerConfig& config, QObject* parent)
    : McpTransport(parent)
    , m_config(config)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&m_process, &QProcess::started, this, &McpTransport::opened);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &McpStdioTransport::readStdout);
    connect(&m_process, &QProcess::readyReadStandardError, this, &McpStdioTransport::readStderr);
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus) { processFinished(exitCode); });
    connect(&m_process, &QProcess::errorOccurred, this, &McpStdioTransport::processError);
}

McpStdioTransport::~McpStdioTransport()
{
    m_done = true;
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

void McpStdioTransport::open()
{
    // Only what the user listed, plus what a program needs to find itself and its files.
    const QProcessEnvironment parent = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    for (const QString& variable : {QStringLiteral("PATH"), QStringLiteral("HOME")}) {
        if (parent.contains(variable))
            environment.insert(variable, parent.value(variable));
    }
    for (auto it = m_config.environment.cbegin(); it != m_config.environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    m_process.setProcessEnvironment(environment);
    if (!m_config.workingDirectory.isEmpty())
        m_process.setWorkingDirectory(m_config.workingDirectory);
    m_process.start(m_config.command, m_config.arguments);
}

void McpStdioTransport::send(const QJsonObject& message)
{
    if (m_done || m_stalled || m_process.state() != QProcess::Running)
        return;
    m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    if (m_process.bytesToWrite() <= MaxUnsentBytes)
        return;
    // A server that keeps asking but never reads would have us buffer answers for ever. What
    // it sends is no longer read from here on; the failure comes on the next pass, since
    // nothing may be emitted from inside send().
    m_stalled = true;
    QTimer::singleShot(0, this, [this] {
        if (!m_done)
            fail(QStringLiteral("MCP server '%1' stopped reading its input: over 16 MiB of "
                                "messages to it were left unsent.")
                     .arg(m_config.name));
    });
}

void McpStdioTransport::close()
{
    m_done = true;
    if (m_process.state() == QProcess::NotRunning) {
        deleteLater();
        return;
    }
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &QObject::deleteLater);
    m_process.closeWriteChannel();
    QTimer::singleShot(terminateAfterMs, this, [this] {
        m_process.terminate();
        QTimer::singleShot(killAfterMs, this, [this] { m_process.kill(); });
    });
}

QString McpStdioTransport::lastStderrLine() const
{
    const QList<QByteArray> lines = m_stderr.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray line = it->trimmed();
        if (!line.isEmpty())
            return QString::fromUtf8(line);
    }
    return QString();
}

void McpStdioTransport::readStdout()
{
    if (m_stalled)
        return;
    m_stdout += m_process.readAllStandardOutput();
    while (!m_done && !m_stalled) {
        const int newline = m_stdout.indexOf('\n', m_scanFrom);
        if (newline < 0) {
            // Only the unscanned tail is searched next time, so a long line costs linear time.
            m_scanFrom = m_stdout.size();
            if (m_stdout.size() > MaxLineBytes)
                fail(QStringLiteral("MCP server '%1' sent a message over 16 MiB.")
                         .arg(m_config.name));
            return;
        }
        if (newline > MaxLineBytes) {
            fail(QStringLiteral("MCP server '%1' sent a message over 16 MiB.").arg(m_config.name));
            return;
        }
        QByteArray line = m_stdout.left(newline);
        m_stdout.remove(0, newline + 1);
        m_scanFrom = 0;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        // A line that is not a JSON object is not a message; it is dropped.
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            emit messageReceived(document.object());
    }
}

void McpStdioTransport::readStderr()
{
    m_stderr += m_process.readAllStandardError();
    if (m_stderr.size() > StderrTailBytes)
        m_stderr.remove(0, m_stderr.size() - StderrTailBytes);
}

void McpStdioTransport::processFinished(int exitCode)
{
    if (m_done)
        return;
    readStdout();
    readStderr();
    if (m_done)
        return;
    QString lastLine = lastStderrLine();
    if (lastLine.isEmpty())
        lastLine = QStringLiteral("no output on stderr");
    fail(QStringLiteral("MCP server '%1' exited (code %2): %3")
             .arg(m_config.name, QString::number(exitCode), lastLine));
}

void McpStdioTransport::processError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart || m_done)
        return;
    fail(QStringLiteral("MCP server '%1' could not be started: %2")
             .arg(m_config.name, m_process.errorString()));
}

void McpStdioTransport::fail(const QString& error)
{
    m_done = true;
    if (m_process.state() != QProcess::NotRunning)
        m_process.kill();
    emit failed(error);
}

} // namespace HalvernQtLib::QtAgent
