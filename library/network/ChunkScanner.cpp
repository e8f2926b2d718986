/*
 * Reads JSON straight from a byte range with a single cursor that moves forward only. The caller
 * asks for what it expects next, and a false answer means the text is not of that form. A refused
 * take() or null() has passed over blanks at most, so another form may be tried after it. The
 * other readers may stop in the middle of a token, so after their refusal the scan is over and the
 * whole text belongs to the full parser.
 */
#include "ChunkScanner_p.h"

#include <QChar>

#include <climits>
#include <cstring>

namespace HalvernQtLib::QtAgent {

// Only the two pointers are kept, end being one past the last byte. The bytes must outlive the
// scanner and any key taken from it.
ChunkScanner::ChunkScanner(const char* begin, const char* end)
    : m_p(reinterpret_cast<const uchar*>(begin))
    , m_end(reinterpret_cast<const uchar*>(end))
{}

// On a mismatch the cursor stays at the refused character. skipValue() relies on this when it
// tries a comma first and the closing bracket next.
bool ChunkScanner::take(char c)
{
    skipBlanks();
    if (m_p == m_end || *m_p != uchar(c))
        return false;
    ++m_p;
    return true;
}

bool ChunkScanner::atEnd()
{
    skipBlanks();
    return m_p == m_end;
}

// The name is not copied: begin points into the scanned bytes and has no terminator, so size is
// needed to read it. For "id": it gives the address of the i and size 2. Both are set before the
// colon is checked and mean something only when the result is true.
bool ChunkScanner::key(const char** begin, int* size)
{
    if (!take('"'))
        return false;
    const uchar* start = m_p;
    while (m_p != m_end && *m_p != '"') {
        // With an escape inside, the raw bytes would differ from the name they stand for, and a
        // caller comparing bytes would miss it.
        if (*m_p == '\\' || *m_p < 0x20)
            return false;
        if (*m_p < 0x80)
            ++m_p;
        else if (!utf8Character())
            return false;
    }
    if (m_p == m_end)
        return false;
    *begin = reinterpret_cast<const char*>(start);
    *size = int(m_p - start);
    ++m_p;
    return take(':');
}

// Runs without escapes are decoded in one go, and each escape ends a run. For a\nb the run "a" is
// decoded, escape() appends the newline and "b" becomes the tail. The value is written only at the
// closing quote, so a refused string leaves it untouched.
bool ChunkScanner::string(QString* value)
{
    if (!take('"'))
        return false;
    const uchar* segment = m_p;
    QString decoded;
    bool escaped = false;
    while (m_p != m_end) {
        const uchar c = *m_p;
        if (c == '"') {
            if (value) {
                const QString tail =
                    QString::fromUtf8(reinterpret_cast<const char*>(segment), int(m_p - segment));
                *value = escaped ? decoded + tail : tail;
            }
            ++m_p;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            if (value)
                decoded +=
                    QString::fromUtf8(reinterpret_cast<const char*>(segment), int(m_p - segment));
            escaped = true;
            ++m_p;
            if (!escape(value ? &decoded : nullptr))
                return false;
            // The next run starts behind the escape; otherwise the letters of the escape would be
            // decoded a second time as text.
            segment = m_p;
        } else if (c < 0x80) {
            ++m_p;
        } else if (!utf8Character()) {
            return false;
        }
    }
    return false;
}

bool ChunkScanner::skipValue(int depth)
{
    // Bounds the recursion: a value inside 16 containers is still read, one inside 17 is refused.
    if (depth > MaxDepth)
        return false;
    skipBlanks();
    if (m_p == m_end)
        return false;
    switch (*m_p) {
    case '{':
        ++m_p;
        // The empty object is settled before the loop, because the loop wants a key after the
        // brace and after every comma. That also refuses a trailing comma, as in {"a":1,}.
        if (take('}'))
            return true;
        do {
            const char* name = nullptr;
            int size = 0;
            if (!key(&name, &size) || !skipValue(depth + 1))
                return false;
        } while (take(','));
        return take('}');
    case '[':
        ++m_p;
        if (take(']'))
            return true;
        do {
            if (!skipValue(depth + 1))
                return false;
        } while (take(','));
        return take(']');
    case '"':
        return string(nullptr);
    case 't':
        return word("true");
    case 'f':
        return word("false");
    case 'n':
        return word("null");
    default:
        // Whatever is left must be a number; a stray letter yields no digits there and is refused.
        return integer(nullptr);
    }
}

bool ChunkScanner::null()
{
    skipBlanks();
    return word("null");
}

bool ChunkScanner::count(int* value)
{
    skipBlanks();
    if (m_p == m_end || *m_p == '-')
        return false;
    const uchar* digits = m_p;
    if (!integer(value))
        return false;
    // Nine digits reach 999999999, which fits an int, so a count that is accepted was never
    // clamped by integer(). The value may already be written when this says no.
    return m_p - digits <= 9;
}

void ChunkScanner::skipBlanks()
{
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
        ++m_p;
}

bool ChunkScanner::word(const char* text)
{
    // Looks at the letters of the word alone: in nullx it takes null and leaves the x for the next
    // call to refuse.
    const int size = int(qstrlen(text));
    if (m_end - m_p < size || memcmp(m_p, text, size_t(size)) != 0)
        return false;
    m_p += size;
    return true;
}

bool ChunkScanner::integer(int* value)
{
    if (m_p != m_end && *m_p == '-')
        ++m_p;
    const uchar* digits = m_p;
    qint64 number = 0;
    while (m_p != m_end && *m_p >= '0' && *m_p <= '9') {
        // Stops before a sixteenth digit is added, which keeps the sum far below the qint64 limit.
        if (m_p - digits == MaxDigits)
            return false;
        number = number * 10 + (*m_p++ - '0');
    }
    const long size = long(m_p - digits);
    // Refuses a lone minus and leading zeros: 0 passes, 07 does not.
    if (size == 0 || (size > 1 && *digits == '0'))
        return false;
    if (m_p != m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E'))
        return false;
    // The digits are stored without their sign. count(), which passes a value on, has refused a
    // minus beforehand.
    if (value)
        *value = int(qMin<qint64>(number, INT_MAX));
    return true;
}

bool ChunkScanner::escape(QString* decoded)
{
    if (m_p == m_end)
        return false;
    const uchar c = *m_p++;
    QChar simple;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        simple = QLatin1Char(char(c));
        break;
    case 'b':
        simple = QLatin1Char('\b');
        break;
    case 'f':
        simple = QLatin1Char('\f');
        break;
    case 'n':
        simple = QLatin1Char('\n');
        break;
    case 'r':
        simple = QLatin1Char('\r');
        break;
    case 't':
        simple = QLatin1Char('\t');
        break;
    case 'u': {
        ushort unit = 0;
        // A low surrogate is valid only as the second half of a pair, which is read further down,
        // so one met here stands alone.
        if (!hex(&unit) || unit == 0 || QChar::isLowSurrogate(unit))
            return false;
        if (!QChar::isHighSurrogate(unit)) {
            if ((unit >= 0xfdd0 && unit <= 0xfdef) || unit >= 0xfffe || unit == ByteOrderMark)
                return false;
            if (decoded)
                decoded->append(QChar(unit));
            return true;
        }
        ushort low = 0;
        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
            return false;
        m_p += 2;
        if (!hex(&low) || !QChar::isLowSurrogate(low))
            return false;
        // Joins the halves to check the character they form: d83d and de00 give U+1F600. The test
        // below refuses the last two code points of a plane, such as U+1FFFF.
        const uint code = QChar::surrogateToUcs4(unit, low);
        if ((code & 0xfffe) == 0xfffe)
            return false;
        if (decoded) {
            decoded->append(QChar(unit));
            decoded->append(QChar(low));
        }
        return true;
    }
    default:
        return false;
    }
    if (decoded)
        decoded->append(simple);
    return true;
}

bool ChunkScanner::hex(ushort* unit)
{
    if (m_end - m_p < 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        const uchar c = *m_p++;
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        *unit = ushort((*unit << 4) | digit);
    }
    return true;
}

// Expects the cursor on a byte of 0x80 or more and moves it only once the whole character is
// accepted. The bytes e2 82 ac start with code 2, then become 0x82 and finally 0x20ac.
bool ChunkScanner::utf8Character()
{
    const uchar lead = *m_p;
    int more = 0;
    uint code = 0;
    uint least = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        more = 1;
        code = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        more = 2;
        code = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        more = 3;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return false;
    }
    // The lead byte counts as well: with more at 2, three bytes must be left.
    if (m_end - m_p <= more)
        return false;
    for (int i = 1; i <= more; ++i) {
        const uchar next = m_p[i];
        if ((next & 0xc0) != 0x80)
            return false;
        code = (code << 6) | (next & 0x3f);
    }
    // Comparing with least catches overlong forms: e0 80 80 decodes to 0, below the 0x800 a
    // three-byte form must reach.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe || code == ByteOrderMark)
        return false;
    m_p += more + 1;
    return true;
}

} // namespace HalvernQtLib::QtAgent
