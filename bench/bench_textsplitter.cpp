// Splitting 10 MB (UTF-8, as on disk) of mixed Chinese and English Markdown with TextSplitter at
// its defaults (1,000 / 150) and without overlap, against the floor of one QString::indexOf
// scan over the same text for a character it does not hold. Prints characters (UTF-16 units)
// per second of each and the ratio; best of seven alternating rounds.

#include <QtAgent/TextSplitter.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>

using namespace HalvernQtLib::QtAgent;

namespace {

constexpr int Rounds = 7;
constexpr int TargetBytes = 10 * 1000 * 1000;

// Headings, paragraphs of sentences in both scripts, lists, now and then a fenced code block;
// the same text every run.
QString mixedText(qint64* utf8Bytes)
{
    // Five sentences in each script, since the modulo 5 in the loop below indexes either list.
    // Adding or removing one in only one list would break that indexing or leave a sentence
    // unused.
    const QStringList english{
        QStringLiteral("The index keeps every chunk of a file together, so a changed file is "
                       "replaced in one step."),
        QStringLiteral("Search reads vectors first; words decide between close candidates."),
        QStringLiteral("Version 3,000 arrived in May with faster loading!"),
        QStringLiteral("Why does the overlap matter when a sentence is cut?"),
        QStringLiteral("Each answer names the file and heading it came from.")};
    const QStringList chinese{
        QStringLiteral("本地文档问答需要先为文件夹建立索引，之后每次提问只检索相关的片段。"),
        QStringLiteral("检索结果按照相关程度排序，最好的排在前面；答案会注明出处。"),
        QStringLiteral("这个问题为什么重要？因为用户希望答案来自自己的文件！"),
        QStringLiteral("索引保存在磁盘上，重启之后不必重新建立。"),
        QStringLiteral("中文没有空格分词，所以按照字的二元组来匹配。")};
    QString text;
    qint64 bytes = 0;
    // Counts UTF-8 bytes piece by piece, so the loop can test its size limit without encoding the
    // whole text again. The sums add up because every piece holds whole characters.
    const auto append = [&](const QString& piece) {
        text += piece;
        bytes += piece.toUtf8().size();
    };
    // The limit is tested only before a paragraph, so the text ends at or a little above
    // TargetBytes and is never cut inside a sentence or a code block.
    for (int p = 0; bytes < TargetBytes; ++p) {
        // One arg() call fills both %1 markers: p = 24 gives "第2节 Section 2".
        if (p % 12 == 0)
            append(QStringLiteral("\n## 第%1节 Section %1\n\n").arg(p / 12));
        if (p % 29 == 5)
            append(QStringLiteral("```cpp\n// code %1\nint main() { return %1; }\n```\n\n").arg(p));
        const bool list = p % 9 == 4;
        // Gives 2 to 9 sentences. As 7 and 8 share no factor, eight paragraphs in a row run
        // through all eight lengths: 2, 9, 8, 7 and so on.
        const int sentences = 2 + (p * 7) % 8;
        QString paragraph;
        for (int s = 0; s < sentences; ++s) {
            if (list)
                paragraph += QStringLiteral("- ");
            // One sentence in three is English. For p = 1, s = 0 and 1 take Chinese sentences 3
            // and 4, and s = 2 takes English sentence 0, so scripts change inside a paragraph.
            paragraph += ((p + s) % 3 ? chinese : english).at((p * 3 + s) % 5);
            // The condition groups as (list || s % 5 == 4). Each list item ends its line, while
            // prose breaks only after its fifth sentence.
            paragraph += list || s % 5 == 4 ? QStringLiteral("\n") : QStringLiteral(" ");
        }
        append(paragraph + QStringLiteral("\n\n"));
    }
    *utf8Bytes = bytes;
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);

    qint64 bytes = 0;
    const QString text = mixedText(&bytes);
    const Document document{
        QStringLiteral("/bench/mixed.md"), text,
        QJsonObject{{QLatin1String("source"), QStringLiteral("/bench/mixed.md")}}};
    TextSplitter defaults;
    TextSplitter noOverlap;
    noOverlap.setChunkOverlap(0);

    // Larger than any measured time, so the first round always replaces it.
    double floorBest = 1e300;
    double defaultsBest = 1e300;
    double noOverlapBest = 1e300;
    int defaultsChunks = 0;
    int noOverlapChunks = 0;
    // Each round times all three in turn, so a slow spell of the machine doesn't fall on one of
    // them alone, and the minimum drops the disturbed rounds.
    for (int round = 0; round < Rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // The generated text never contains U+0001, so the scan has to run to the end. An early
        // hit would make the floor too short and every ratio too large, hence the exit below.
        const int found = text.indexOf(QChar(0x0001));
        floorBest = std::min(floorBest, timer.nsecsElapsed() / 1e9);
        if (found != -1)
            return 1;

        timer.restart();
        // A list returned by value is destroyed at the end of this statement, before the clock is
        // read, so freeing the chunks counts as part of the time.
        defaultsChunks = defaults.split(document).size();
        defaultsBest = std::min(defaultsBest, timer.nsecsElapsed() / 1e9);

        timer.restart();
        noOverlapChunks = noOverlap.split(document).size();
        noOverlapBest = std::min(noOverlapBest, timer.nsecsElapsed() / 1e9);
    }

    const double units = text.size();
    // Works in UTF-16 units, not bytes: 5,000,000 units in 0.02 s print as 250.0 M chars/s.
    const auto rate = [&](double seconds) -> QString {
        return QString::number(units / seconds / 1e6, 'f', 1) + QStringLiteral(" M chars/s");
    };
    // The ratios divide times, not rates: 40 ms against a floor of 2 ms prints 20x.
    out << "Text: " << QString::number(bytes / 1e6, 'f', 1) << " MB UTF-8, "
        << QString::number(units / 1e6, 'f', 2) << " M UTF-16 units\n"
        << "  floor, one indexOf scan   " << rate(floorBest) << " ("
        << QString::number(floorBest * 1e3, 'f', 2) << " ms)\n"
        << "  split, 1000 / 150         " << rate(defaultsBest) << " ("
        << QString::number(defaultsBest * 1e3, 'f', 1) << " ms, " << defaultsChunks << " chunks), "
        << QString::number(defaultsBest / floorBest, 'f', 0) << "x the floor's time\n"
        << "  split, 1000 / 0           " << rate(noOverlapBest) << " ("
        << QString::number(noOverlapBest * 1e3, 'f', 1) << " ms, " << noOverlapChunks
        << " chunks), " << QString::number(noOverlapBest / floorBest, 'f', 0)
        << "x the floor's time\n";
    return 0;
}
