#pragma once

// WCAG 2 relative luminance and contrast ratio, computed here on their own so tests of the
// colours a widget picks do not take the widget's word for it. Header only: it needs QtGui,
// which only the widget and demo tests link.

#include <QColor>

#include <algorithm>
#include <cmath>

namespace QtAgentTestSupport {

inline double relativeLuminance(const QColor& color)
{
    const auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double lighter = std::max(relativeLuminance(a), relativeLuminance(b));
    const double darker = std::min(relativeLuminance(a), relativeLuminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

} // namespace QtAgentTestSupport
