#include "MessageColors.h"

#include <QString>

MessageColors demoMessageColors()
{
    // Blue, green and grey as the library uses them, lightened for the transcript's #252932;
    // links a lighter blue than the user's label, code on the style's darker base.
    return {QColor(QStringLiteral("#61afef")), QColor(QStringLiteral("#98c379")),
            QColor(QStringLiteral("#9ca3af")), QColor(QStringLiteral("#8cc8ff")),
            QColor(QStringLiteral("#1e2127"))};
}
