#pragma once

#include <QColor>

// The chat panels' label colours on the demo's dark style. The library's defaults are made for
// a light background; on styles/dark.qss they fall below the 4.5:1 contrast readers need.
// Links in answers get the same care; code blocks a background of their own.
struct MessageColors
{
    QColor user;
    QColor assistant;
    QColor system;
    QColor link;
    QColor codeBackground;
};

MessageColors demoMessageColors();
