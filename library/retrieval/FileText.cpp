/*
 * Turns a file's raw bytes into text with uniform line ends, or gives a reason why it cannot.
 * decodeText() picks the encoding from the byte-order mark, falls back to UTF-8, and validates
 * strictly before converting.
 */
#include "FileText_p.h"

#include <QtEndian>

namespace HalvernQtLib::QtAgent {

namespace {

QString normalisedLineEnds(QString text)
{
    if (text.contains(QLatin1Char('\r'))) {
        // Pairs go first: replacing single returns first would turn one "\r\n" into two line ends.
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    return text;
}

bool decodeUtf16(const QByteArray& bytes, bool littleEndian, QString* text, QString* reason)
{
    // The caller has matched the two-byte mark, so the size is never negative.
    const int size = bytes.size() - 2;
    if (size % 2 != 0) {
        *reason = QStringLiteral("not UTF-16 text (an odd number of bytes)");
        return false;
    }
    QString decoded(size / 2, Qt::Uninitialized);
    const uchar* data = reinterpret_cast<const uchar*>(bytes.constData()) + 2;
    for (int i = 0; i < size / 2; ++i)
        decoded[i] = QChar(littleEndian ? qFromLittleEndian<quint16>(data + 2 * i)
                                        : qFromBigEndian<quint16>(data + 2 * i));
    *text = normalisedLineEnds(decoded);
    return true;
}

} // namespace

bool isValidUtf8(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const uchar lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        char32_t minimum = 0;
        char32_t code = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            // The smallest code point that needs this many bytes; anything below it is an overlong
            // form.
            minimum = 0x80;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end when the last sequence is cut off.
        if (i + length > size)
            return false;
        for (int k = 1; k < length; ++k) {
            const uchar next = data[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // For example, C0 AF decodes to 0x2F, which is below the two-byte minimum of 0x80 and is
        // refused.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool decodeText(const QByteArray& bytes, QString* text, QString* reason)
{
    if (bytes.startsWith("\xFF\xFE"))
        return decodeUtf16(bytes, true, text, reason);
    if (bytes.startsWith("\xFE\xFF"))
        return decodeUtf16(bytes, false, text, reason);
    // fromRawData() skips the mark without copying; the view is valid because bytes outlives it.
    const QByteArray body = bytes.startsWith("\xEF\xBB\xBF")
                                ? QByteArray::fromRawData(bytes.constData() + 3, bytes.size() - 3)
                                : bytes;
    // Tested separately because a NUL byte is valid UTF-8 and would pass the next check.
    if (body.contains('\0')) {
        *reason = QStringLiteral("binary file");
        return false;
    }
    if (!isValidUtf8(body)) {
        *reason = QStringLiteral("not UTF-8 text");
        return false;
    }
    *text = normalisedLineEnds(QString::fromUtf8(body));
    return true;
}

} // namespace HalvernQtLib::QtAgent
