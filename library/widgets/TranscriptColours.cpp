/*
 * Settles the two colours of a rendered answer, each on its own: a valid choice passes through
 * unmeasured, and a gap is filled from the palette. The contrast check applies to the palette's
 * own link colour alone.
 */
#include "TranscriptColours_p.h"

#include <QPalette>
#include <QString>

#include <algorithm>
#include <cmath>

namespace HalvernQtLib::QtAgent {

namespace {

// WCAG 2 relative luminance and contrast ratio, which readable text needs at 4.5:1.
double luminance(const QColor& colour)
{
    // Turns an sRGB channel of 0 to 1 into linear light before weighting; the weights add up to 1,
    // so white gives 1 and black 0.
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    // Ordering the two makes the ratio independent of argument order: black and white give 1.05 /
    // 0.05 = 21, equal colours 1.
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

} // namespace

TranscriptColours TranscriptColours::resolve(const QPalette& palette, const QColor& link,
                                             const QColor& codeBackground)
{
    const QColor base = palette.color(QPalette::Base);
    TranscriptColours colours{link, codeBackground};
    if (!colours.link.isValid()) {
        colours.link = palette.color(QPalette::Link);
        // Blues that reach 4.5:1 on white and on black backgrounds alike, for a palette
        // whose own link colour does not.
        if (contrast(colours.link, base) < 4.5)
            colours.link = QColor(luminance(base) < 0.18 ? QStringLiteral("#8ab4f8")
                                                         : QStringLiteral("#1d4ed8"));
    }
    if (!colours.codeBackground.isValid()) {
        const QColor text = palette.color(QPalette::Text);
        // Goes 7% of the way: base 1.0 with text 0.0 gives 0.93, the reverse 0.07, so code stands
        // out on light and dark palettes alike.
        const auto shade = [](double from, double to) {
            return from + (to - from) * 0.07;
        };
        colours.codeBackground =
            QColor::fromRgbF(shade(base.redF(), text.redF()), shade(base.greenF(), text.greenF()),
                             shade(base.blueF(), text.blueF()));
    }
    return colours;
}

} // namespace HalvernQtLib::QtAgent
