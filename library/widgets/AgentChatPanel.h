#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;
class QTextBrowser;

namespace HalvernQtLib::QtAgent {

// A chat transcript with an input and Send, Stop and Clear buttons. It holds no chat logic:
// the owner appends messages and streams answers into it, and hears the user through signals.
class QTAGENT_WIDGETS_EXPORT AgentChatPanel : public QWidget
{
    Q_OBJECT

public:
    explicit AgentChatPanel(QWidget* parent = nullptr);
    ~AgentChatPanel() override;

    void appendUserMessage(const QString& text);
    void appendSystemMessage(const QString& text);
    // Opens an assistant block unless one is open already.
    void beginAssistantMessage();
    // Extends the open assistant block (opening one if needed) with plain text.
    void appendAssistantDelta(const QString& delta);
    void finishAssistantMessage();
    void setBusy(bool busy);

signals:
    void sendRequested(const QString& text);
    void stopRequested();
    void clearRequested();

private:
    void appendMessage(const QString& colour, const QString& label, const QString& text);
    void send();
    void clear();

    QTextBrowser* m_history = nullptr;
    QPlainTextEdit* m_input = nullptr;
    QPushButton* m_sendButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    bool m_assistantOpen = false;

    Q_DISABLE_COPY(AgentChatPanel)
};

} // namespace HalvernQtLib::QtAgent
