#pragma once

#include <QString>

class QApplication;

// Fusion, plus styles/dark.qss from beside the executable when that file has content.
void applyStyle(QApplication& application);
// The same, with the style sheet looked up under directory instead of the executable's one.
void applyStyle(QApplication& application, const QString& directory);
