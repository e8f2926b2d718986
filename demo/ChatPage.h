#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

namespace HalvernQtLib::QtAgent {
class AgentChatPanel;
} // namespace HalvernQtLib::QtAgent

// What the chat pages share: one chat panel in the demo's colours with Markdown answers (their
// code blocks with "复制代码", reasoning that folds), one run at a time, and the same answers to
// the panel's Stop and Clear. Subclasses start their run after beginAnswer and report its end with
// finishAnswer or failAnswer; Stop and Clear cancel it through cancelRun. The request signals tell
// the window's status bar what the last request did.
class ChatPage : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(ChatPage)

public:
    explicit ChatPage(QWidget* parent = nullptr);
    ~ChatPage() override;

signals:
    void requestStarted();
    // usage: the service's "usage" object, empty when the answer did not carry one;
    // finishReason: "stop", "length", ... or empty when unknown.
    void requestFinished(const QJsonObject& usage, const QString& finishReason);
    void requestStopped();
    void requestFailed(const QString& report);
    // Clear emptied the transcript; a request it stopped reported requestStopped before.
    void transcriptCleared();

protected:
    // Gives the panel the demo's colours and Markdown answers and connects its Stop and Clear;
    // called once, by the subclass's constructor, before the panel shows its first message.
    void setChatPanel(HalvernQtLib::QtAgent::AgentChatPanel* panel);
    HalvernQtLib::QtAgent::AgentChatPanel* chatPanel() const;

    // Shows the question and makes the panel busy; the answer's header comes with its first
    // text, so a request that fails first leaves none.
    void beginAnswer(const QString& question);
    void finishAnswer(const QJsonObject& usage = QJsonObject(),
                      const QString& finishReason = QString());
    // The full report goes into the transcript; the status bar makes its own summary.
    void failAnswer(const QString& report);
    // Ends a run that is still going without a word in the transcript, for a page that is
    // about to show something else in it (another conversation, say).
    void abandonAnswer();

    // Cancels the run in progress, if any, so that it reports nothing more.
    virtual void cancelRun() = 0;

private:
    void stop();
    void clear();
    void endAnswer();

    HalvernQtLib::QtAgent::AgentChatPanel* m_panel = nullptr;
    bool m_running = false;
};
