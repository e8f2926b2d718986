#pragma once

#include <QJsonObject>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>

namespace HalvernQtLib::QtAgent {
class ChatReply;
class GraphRun;
} // namespace HalvernQtLib::QtAgent

// The read-only result pane of the demo pages. It remembers the replies and graph runs
// streaming into it, so whoever clears it for a new run, and the pane's own end, can silence
// them first. What the kept ones do is reported as requests, for the window's status bar; the
// ones it cancels itself report nothing more.
class OutputPane : public QPlainTextEdit
{
    Q_OBJECT
    Q_DISABLE_COPY(OutputPane)

public:
    explicit OutputPane(QWidget* parent = nullptr);
    ~OutputPane() override;

    void keepReply(HalvernQtLib::QtAgent::ChatReply* reply);
    // A run's failure reports its failed node's own error when it has one.
    void keepRun(HalvernQtLib::QtAgent::GraphRun* run);
    // Cancels every kept reply and run that has not been destroyed yet; bound ones then
    // delete themselves.
    void cancelReplies();

signals:
    void requestStarted();
    void requestFinished(const QJsonObject& usage, const QString& finishReason);
    void requestStopped();
    void requestFailed(const QString& report);

private:
    QList<QPointer<HalvernQtLib::QtAgent::ChatReply>> m_replies;
    QList<QPointer<HalvernQtLib::QtAgent::GraphRun>> m_runs;
};
