#pragma once

#include <QColor>

class QPalette;

namespace HalvernQtLib::QtAgent {

// The colours an answer rendered from Markdown paints its links and code blocks with.
struct TranscriptColours
{
    QColor link;
    QColor codeBackground;

    // The chosen colours where they are valid; else the palette's link colour where it reaches
    // a contrast of 4.5:1 on its base, or a blue that does, and the base shaded slightly
    // towards the text for code.
    static TranscriptColours resolve(const QPalette& palette, const QColor& link,
                                     const QColor& codeBackground);
};

} // namespace HalvernQtLib::QtAgent
