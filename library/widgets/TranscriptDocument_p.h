#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QColor>
#include <QTextDocument>

namespace HalvernQtLib::QtAgent {

// The chat transcript's document, and the scratch documents Markdown is rendered in. Model
// text decides what the transcript refers to, so nothing it names is loaded: no files, no
// application resources, no network, not even inline data.
class QTAGENT_WIDGETS_PRIVATE_EXPORT TranscriptDocument : public QTextDocument
{
public:
    explicit TranscriptDocument(QObject* parent = nullptr);

    // Removes the block that starts at position (not the first block) and everything after
    // it, from the paragraph break before it on: what is appended next gets fresh blocks with
    // formats of their own.
    void removeFrom(int position);
    // Removes [from, to), where from is the paragraph break that ends a block. Qt gives an
    // empty block joined that way the format of the block after it; the empty block (the last
    // line of a code block, say) keeps its own.
    void removeAfterBlock(int from, int to);

    // What Markdown appended to this document paints its links and its code blocks'
    // background with; an invalid colour leaves them as Qt renders them.
    void setMarkdownColours(const QColor& link, const QColor& codeBackground);
    QColor linkColour() const;
    QColor codeBackground() const;

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    QColor m_linkColour;
    QColor m_codeBackground;

    Q_DISABLE_COPY(TranscriptDocument)
};

} // namespace HalvernQtLib::QtAgent
