#pragma once

#include <QString>

namespace HalvernQtLib::QtAgent {

// What the chat transcript keeps of a message it shows, besides the document's blocks.
struct TranscriptMessage
{
    enum Kind
    {
        User,
        System,
        Assistant,
        Notice
    };

    Kind kind;
    QString label;
    QString source;
    int start; // document position of its first block
    // A reasoning block whose body the "思考" header's toggle folds.
    bool foldable = false;
    bool folded = false;
};

} // namespace HalvernQtLib::QtAgent
