#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QStringList>

namespace HalvernQtLib::QtAgent {

// The fenced code blocks of Markdown source, in order, each as written between its fences:
// the lines as they are (tabs and trailing blanks included, which a rendered code block does
// not keep), less the fence's own indentation, joined by line feeds, without the last one. An
// unclosed fence runs to the end. Fences are found at the top level and in list items
// indented up to three spaces, not in block quotes.
QTAGENT_WIDGETS_PRIVATE_EXPORT QStringList fencedCodeBlocks(const QString& markdown);

} // namespace HalvernQtLib::QtAgent
