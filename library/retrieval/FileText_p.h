#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QByteArray>
#include <QString>

namespace HalvernQtLib::QtAgent {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut off at the end.
QTAGENT_CORE_PRIVATE_EXPORT bool isValidUtf8(const QByteArray& bytes);

// The text of a file's bytes: UTF-8 with or without a byte-order mark, or UTF-16 with one (as
// Windows' editors save "Unicode"). Line ends become "\n". False with a reason for the user
// ("binary file", "not UTF-8 text") for anything else; a NUL byte outside UTF-16 means binary.
QTAGENT_CORE_PRIVATE_EXPORT bool decodeText(const QByteArray& bytes, QString* text,
                                            QString* reason);

} // namespace HalvernQtLib::QtAgent
