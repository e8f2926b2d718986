#include "MessageColors.h"

#include <QString>

MessageColors demoMessageColors()
{
    // Blue, green and grey as the library uses them, lightened for the transcript's #252932.
    return {QColor(QStringLiteral("#61afef")), QColor(QStringLiteral("#98c379")),
            QColor(QStringLiteral("#9ca3af"))};
}
