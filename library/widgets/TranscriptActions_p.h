#pragma once

#include "AgentChatPanel.h"
#include "TranscriptMessage_p.h"

#include <QColor>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QVector>

class QTextCharFormat;
class QUrl;

namespace HalvernQtLib::QtAgent {

class TranscriptDocument;

// The links the chat transcript offers beside its messages ("复制代码", the "思考" toggle,
// "编辑", "重新生成"), as anchors of the scheme "qtagent" in its document: the transcript's
// browser lets Tab reach them and Enter follow them like a click, and link() tells what a
// followed one names.
//
// The messages are the panel's; the links keep their start positions in step as lines come
// and go. Whoever holds an edit block open on the document ends it before a link changes it.
class QTAGENT_WIDGETS_PRIVATE_EXPORT TranscriptActions
{
    // The texts are the panel's, and are translated under its name.
    Q_DECLARE_TR_FUNCTIONS(HalvernQtLib::QtAgent::AgentChatPanel)

public:
    struct Link
    {
        enum Kind
        {
            None, // not a link of the transcript's own, nor one to the web
            Web,
            CopyCode,
            Fold,
            Regenerate,
            Edit
        };
        Kind kind = None;
        // The code block a "复制代码" copies, or the message a toggle folds.
        int index = -1;
    };

    TranscriptActions(TranscriptDocument* document, QVector<TranscriptMessage>* messages);

    void setOffered(AgentChatPanel::MessageActions actions);
    AgentChatPanel::MessageActions offered() const;
    // The links' colour, for links added from now on.
    void setColour(const QColor& colour);

    // The index of the last question, or -1.
    int lastQuestion() const;

    // "编辑" under the last question and "重新生成" at the end of its turn, as offered; they
    // must go again (removeTurnLinks()) before anything else changes the transcript.
    void showTurnLinks();
    void removeTurnLinks();

    // "复制代码" under each code block of the rendered answer at index answer, as offered.
    void addCopyLinks(int answer);
    // What the "复制代码" link number copies.
    QString code(int number) const;

    // The link that ends the "思考" header of the reasoning at index, in HTML.
    QString foldToggleHtml(int index, bool folded) const;
    void setFolded(int index, bool folded);
    // Hides or shows the reasoning's body as it is folded, new lines included.
    void applyFold(int index);

    // What a followed link names; a link of the transcript's own that names nothing (a code
    // block or message that is gone) is none.
    Link link(const QUrl& url) const;

    // The transcript was emptied.
    void clear();

private:
    // A line the transcript inserted after a message: the paragraph break before it and its
    // length with that break.
    struct Line
    {
        int position;
        int length;
    };

    static QString toggleText(bool folded);
    QTextCharFormat linkFormat(const QString& path) const;
    // The paragraph break after the message at index, or the end of the document.
    int messageEnd(int index) const;
    void shiftFrom(int position, int delta);
    int insertLine(int position, const QString& text, const QString& path);

    TranscriptDocument* m_document;
    QVector<TranscriptMessage>* m_messages;
    AgentChatPanel::MessageActions m_offered = AgentChatPanel::NoMessageActions;
    QColor m_colour;
    // What each "复制代码" link copies, by the number in its link.
    QStringList m_codes;
    // "编辑" and "重新生成", while shown.
    QVector<Line> m_turnLines;

    Q_DISABLE_COPY(TranscriptActions)
};

} // namespace HalvernQtLib::QtAgent
