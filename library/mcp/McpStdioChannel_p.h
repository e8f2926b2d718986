#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace HalvernQtLib::QtAgent {

// This process's stdin and stdout as a line channel: lines in, lines out, end when stdin ends.
// stdout carries nothing but what write() is given.
class McpStdioChannel : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpStdioChannel)

public:
    static constexpr int MaxLineBytes = 16 * 1024 * 1024;

    explicit McpStdioChannel(QObject* parent = nullptr);
    ~McpStdioChannel() override;

    // False with error when stdin or stdout is not usable.
    bool open(QString* error);
    void write(const QByteArray& line);
    // Stops reading; stdout stays as it is.
    void stop();

signals:
    void lineReceived(const QByteArray& line);
    // A line grew past MaxLineBytes; what followed up to its end was dropped.
    void lineTooLong();
    void ended();

private:
    void readAvailable();
    void takeLines();

    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_buffer;
    int m_scanFrom = 0;
    bool m_skipping = false; // inside an oversize line, dropping until its newline
    bool m_ended = false;
};

} // namespace HalvernQtLib::QtAgent
