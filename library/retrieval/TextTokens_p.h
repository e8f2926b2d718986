#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QString>
#include <QStringList>
#include <QVector>

namespace HalvernQtLib::QtAgent {

// The tokens lexical search and hashing embeddings share, so that both read a text alike:
// - words: runs of letters and digits outside the CJK scripts (any alphabet, with its
//   combining marks), lower-cased, full-width ASCII read as ASCII ("ＧＰＴ４" is "gpt4");
// - CJK (Han, kana, Hangul): every two neighbouring characters of a run make one token, a run
//   of one character is that character; Chinese has no blanks between words, and bigrams
//   match most two-character words without a dictionary.
// Everything else (punctuation, blanks, symbols) only separates. Tokens come in text order.
QTAGENT_CORE_PRIVATE_EXPORT QStringList textTokens(const QString& text);

// The hashing trick over textTokens(): every token adds +1 or -1 to one of `dimensions`
// buckets, both picked by a 64-bit hash of its UTF-16 units (FNV-1a, bytes low then high, with
// the splitmix64 finaliser, since FNV's low bits mix poorly). The sum is scaled to unit
// length; a text without tokens gives the zero vector, dimensions < 1 an empty one.
//
// Stores keep these vectors across restarts, so the hash must never change for a given
// model name: a new scheme needs a new name.
QTAGENT_CORE_PRIVATE_EXPORT QVector<float> hashingVector(const QString& text, int dimensions);

// The number of buckets hashing embeddings use unless told otherwise.
constexpr int DefaultHashingDimensions = 384;

} // namespace HalvernQtLib::QtAgent
