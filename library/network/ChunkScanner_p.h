#pragma once

#include <QString>
#include <QtGlobal>

namespace HalvernQtLib::QtAgent {

// A strict reader of the JSON the common chunks of a stream are made of, for the protocol's
// cheap path. It knows fewer forms than the JSON parser (only the standard escapes, no lone
// surrogates or U+0000, no fractions or exponents, no deep nesting, nothing but well-formed
// UTF-8 without noncharacters or byte order marks) and says no to anything else, so that it
// never takes what the parser would read otherwise; what it refuses goes to the parser. Every
// call reads past the blanks before what it asks for.
class ChunkScanner
{
public:
    ChunkScanner(const char* begin, const char* end);

    // The next character, when it is c.
    bool take(char c);
    // Nothing but blanks follows.
    bool atEnd();
    // A key and its colon: a string without escapes, its bytes between the quotes.
    bool key(const char** begin, int* size);
    // A string value, decoded into value unless it is null.
    bool string(QString* value);
    // Any value of the known forms, checked and passed over; depth counts the containers
    // around it.
    bool skipValue(int depth);
    bool null();
    // An integer of 0 or more, at most nine digits.
    bool count(int* value);

private:
    static constexpr int MaxDepth = 16;
    static constexpr int MaxDigits = 15;
    // QString::fromUtf8() drops one that starts a piece of a string, the parser only one that
    // starts the string.
    static constexpr uint ByteOrderMark = 0xfeff;

    void skipBlanks();
    bool word(const char* text);
    // -?(0|[1-9][0-9]*) of at most 15 digits; a fraction or an exponent goes to the parser.
    bool integer(int* value);
    // After a backslash: one of the standard escapes. A \u escape must name a character or a
    // whole surrogate pair; the parser's readings of the others are its own.
    bool escape(QString* decoded);
    bool hex(ushort* unit);
    // One multi-byte character: no overlong forms, no surrogates, nothing above U+10FFFF and no
    // noncharacters.
    bool utf8Character();

    const uchar* m_p;
    const uchar* const m_end;
};

} // namespace HalvernQtLib::QtAgent
