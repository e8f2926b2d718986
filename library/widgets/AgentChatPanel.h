#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QVector>
#include <QWidget>

#include <memory>

class QColor;

namespace HalvernQtLib::QtAgent {

/// A chat transcript with an input and Send, Stop and Clear buttons.
///
/// The panel holds no chat logic: the owner appends messages and streams answers into it, and
/// hears the user through signals. It neither shows what the user sends nor stops anything by
/// itself; the owner decides what a request and a stop mean.
///
/// Keys: Enter in the input sends and Shift+Enter breaks the line; Tab moves on; Esc while busy
/// is the same as Stop. The transcript follows a streamed answer only while it is scrolled to
/// the end, and never loads anything a message refers to (images, files, network); links open
/// in the browser when clicked, and only http and https ones.
///
/// With setMessageActions() the transcript offers links beside its messages: "复制代码" under
/// code blocks, a "收起"/"展开" toggle on reasoning, "编辑" under the last question and
/// "重新生成" after the last answer. They are links of the transcript, so Tab reaches them
/// (Tab moves from link to link inside the transcript, then on) and Enter follows them like a
/// click. setTranscript() shows a stored conversation.
///
/// Hooked to a model's streamed reply (`model` is any ChatModel):
/// \code
/// auto* panel = new AgentChatPanel(window);
/// panel->setMarkdownEnabled(true);
/// QObject::connect(panel, &AgentChatPanel::sendRequested, panel, [=](const QString& text) {
///     panel->appendUserMessage(text);
///     panel->beginAssistantMessage();
///     panel->setBusy(true);
///
///     QVector<ChatMessage> messages;
///     addUserMessage(messages, text);
///     ChatReply* reply = model->chat(messages, {}, panel);
///     QObject::connect(reply, &ChatReply::reasoningDelta, panel,
///                      &AgentChatPanel::appendReasoningDelta);
///     QObject::connect(reply, &ChatReply::deltaReceived, panel,
///                      &AgentChatPanel::appendAssistantDelta);
///     QObject::connect(reply, &ChatReply::failed, panel, &AgentChatPanel::appendSystemMessage);
///     QObject::connect(reply, &ChatReply::canceled, panel, &AgentChatPanel::markAssistantStopped);
///     QObject::connect(reply, &ChatReply::ended, panel, [panel] {
///         panel->finishAssistantMessage();
///         panel->setBusy(false);
///     });
///     QObject::connect(reply, &ChatReply::ended, reply, &QObject::deleteLater);
///     // Stop cancels this reply; the connection goes with it.
///     QObject::connect(panel, &AgentChatPanel::stopRequested, reply, &ChatReply::cancel);
/// });
/// \endcode
class QTAGENT_WIDGETS_EXPORT AgentChatPanel : public QWidget
{
    Q_OBJECT

public:
    /// The links the transcript may offer beside its messages.
    enum MessageAction
    {
        NoMessageActions = 0x0,    ///< No links: the transcript shows only the messages.
        CopyCodeAction = 0x1,      ///< "复制代码" under each code block of a rendered answer.
        FoldReasoningAction = 0x2, ///< A "收起" / "展开" toggle in each "思考" header.
        RegenerateAction = 0x4,    ///< "重新生成" after the last answer, or the failure in its
                                   ///< place; regenerateRequested().
        EditAction = 0x8,          ///< "编辑" under the last question; see editResent().
        AllMessageActions = 0xf    ///< Every link above.
    };
    Q_DECLARE_FLAGS(MessageActions, MessageAction)
    Q_FLAG(MessageActions)

    /// An empty transcript, an empty input, not busy, Markdown off, no message actions.
    explicit AgentChatPanel(QWidget* parent = nullptr);
    ~AgentChatPanel() override;

    /// Appends the user's message, shown literally. The transcript scrolls to its end again.
    /// An answer still open stays open, and its next delta goes on after this message.
    void appendUserMessage(const QString& text);
    /// Appends a system message (a failure, a notice), shown literally; an open answer stays
    /// open, as with appendUserMessage().
    void appendSystemMessage(const QString& text);
    /// Opens an assistant block unless one is open already.
    void beginAssistantMessage();
    /// Extends the open assistant block (opening one if needed). The transcript holds the
    /// delta when this returns.
    void appendAssistantDelta(const QString& delta);
    /// Closes the open assistant block, with its last Markdown rendering; the next delta opens
    /// a new one. Does nothing when none is open.
    void finishAssistantMessage();
    /// What a thinking model reasons before it answers, in a muted "思考" block placed before
    /// the answer it leads to: an assistant block opened but still empty moves after it, one
    /// with text is finished first.
    void appendReasoningDelta(const QString& delta);
    /// Ends the open answer with a muted "（已停止）" line, so a partial answer does not pass
    /// for a complete one. Does nothing when no answer is open.
    void markAssistantStopped();
    /// Shows that the answer stopped at its length limit (a finish reason "length") with the
    /// muted line "（回答达到长度上限，已截断）": the open answer is finished first; without
    /// one, the line follows the last answer. Does nothing when there is no answer.
    void markAssistantTruncated();

    /// Replaces the transcript with a stored conversation, oldest first: user and assistant
    /// messages as their blocks (answers rendered from Markdown when that is on), an answer's
    /// reasoning as a "思考" block before it, folded, with its toggle; tool calls and tool
    /// results as compact muted lines; system messages as system blocks. No answer is open
    /// afterwards, the busy state is kept, an edit in progress is dropped, and the transcript
    /// shows its end. The messages are not kept; the panel only shows them.
    void setTranscript(const QVector<HalvernQtLib::QtAgent::ChatMessage>& messages);
    /// While busy, Stop (and Esc) is enabled, Send (and Enter) is not.
    void setBusy(bool busy);

    /// Off by default: answers are shown as plain text. On: answers are rendered from
    /// Markdown (headings, emphasis, lists, tables, links, code), raw HTML stays literal, an
    /// image shows as its description. Applies to answers opened from now on.
    void setMarkdownEnabled(bool enabled);
    /// Whether answers opened from now on are rendered from Markdown.
    bool isMarkdownEnabled() const;

    /// The links the transcript offers; none by default. "复制代码" applies to answers
    /// finished from now on, the reasoning toggle to reasoning begun from now on; "编辑" and
    /// "重新生成" are shown at once, and only while the panel is not busy and no answer is open.
    void setMessageActions(MessageActions actions);
    /// The links the transcript offers.
    MessageActions messageActions() const;

    /// The hint the empty input shows; "请输入 Corvane 问题..." by default.
    void setPlaceholderText(const QString& text);
    /// The hint the empty input shows.
    QString placeholderText() const;

    /// Whether the input holds the last question for editing ("编辑" was followed): sending
    /// then emits editResent() instead of sendRequested(). Esc (while not busy), Clear and
    /// setTranscript() drop the edit and give the input back what it held before.
    bool isEditing() const;

    /// The label colours of the three message kinds, for messages appended from now on.
    /// Reasoning and notices such as "（已停止）" take the system colour.
    void setMessageColors(const QColor& user, const QColor& assistant, const QColor& system);
    /// The colour of links and the background of code blocks (fenced and indented) in
    /// answers rendered from Markdown, for answers opened from now on. An invalid colour, the
    /// default, follows the transcript's palette: its link colour where that reaches a
    /// contrast of 4.5:1 on its base, else a blue that does; its base shaded slightly
    /// towards its text for code.
    void setMarkdownColors(const QColor& link, const QColor& codeBackground);

    /// Every message as label and source text, oldest first, separated by a blank line: what
    /// "复制全部" copies. An answer's source is its Markdown as it arrived.
    QString transcriptText() const;

signals:
    /// The user sent text: Send was clicked, or Enter pressed in the input, while not busy.
    /// The text is trimmed and never empty, and the input has been cleared. The panel does not
    /// show it; the owner appends it with appendUserMessage() when it takes the request.
    void sendRequested(const QString& text);
    /// Stop was clicked, or Esc pressed while busy. Nothing in the panel changes: the owner
    /// stops its run and may markAssistantStopped() and setBusy(false).
    void stopRequested();
    /// Clear was clicked. The transcript, an open answer included, is empty already; the busy
    /// state is kept, so an owner whose run goes on into the empty transcript should stop it.
    void clearRequested();
    /// The user followed "重新生成" after the last answer (offered after whatever followed the
    /// last question: its answer, a stop, a failure). Nothing in the panel changes: the owner
    /// drops that answer (say, by setTranscript() without it) and asks again.
    void regenerateRequested();
    /// The user edited the last question (after "编辑") and sent it: text is the new question,
    /// trimmed and never empty, and the input has been cleared. The panel does not change the
    /// transcript: the owner drops the old question with its answer and asks text instead.
    void editResent(const QString& text);

protected:
    /// Handles Enter, Shift+Enter and Esc in the input, and makes the transcript lay out the
    /// text still waiting for its frame before the reader clicks, scrolls or selects in it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Private;
    std::unique_ptr<Private> d;

    Q_DISABLE_COPY(AgentChatPanel)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(AgentChatPanel::MessageActions)

} // namespace HalvernQtLib::QtAgent
