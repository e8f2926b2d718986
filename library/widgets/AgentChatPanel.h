#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QWidget>

#include <memory>

class QColor;

namespace HalvernQtLib::QtAgent {

// A chat transcript with an input and Send, Stop and Clear buttons. It holds no chat logic:
// the owner appends messages and streams answers into it, and hears the user through signals.
//
// Keys: Enter in the input sends and Shift+Enter breaks the line; Tab moves on; Esc while busy
// is the same as Stop. The transcript follows a streamed answer only while it is scrolled to the
// end, and never loads anything a message refers to (images, files, network).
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
    // Extends the open assistant block (opening one if needed). The transcript holds the
    // delta when this returns.
    void appendAssistantDelta(const QString& delta);
    void finishAssistantMessage();
    // What a thinking model reasons before it answers, in a muted "思考" block placed before
    // the answer it leads to: an assistant block opened but still empty moves after it, one
    // with text is finished first.
    void appendReasoningDelta(const QString& delta);
    // Ends the open answer with a muted "（已停止）" line, so a partial answer does not pass
    // for a complete one. Does nothing when no answer is open.
    void markAssistantStopped();
    void setBusy(bool busy);

    // Off by default: answers are shown as plain text. On: answers are rendered from
    // Markdown (headings, emphasis, lists, tables, links, code), raw HTML stays literal.
    void setMarkdownEnabled(bool enabled);
    bool isMarkdownEnabled() const;

    // The label colours of the three message kinds, for messages appended from now on.
    void setMessageColors(const QColor& user, const QColor& assistant, const QColor& system);

    // Every message as label and source text, oldest first: what "复制全部" copies.
    QString transcriptText() const;

signals:
    void sendRequested(const QString& text);
    void stopRequested();
    void clearRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Private;
    std::unique_ptr<Private> d;

    Q_DISABLE_COPY(AgentChatPanel)
};

} // namespace HalvernQtLib::QtAgent
