/*
 * Scores chunks by the words they share with a question, using postings that lead from a term to
 * the entries holding it. Adding tokenizes a chunk once and appends an entry, whose position the
 * postings and both lookups refer to. Removing marks the entry dead and takes it out of the
 * counts, leaving its postings for a search to skip. Compaction renumbers the entries once enough
 * are dead, so no position may be held across it.
 */
#include "Bm25Index.h"

#include "retrieval/TextTokens_p.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace HalvernQtLib::QtAgent {

namespace {

struct Posting
{
    int entry = 0;
    int frequency = 0;
};

struct Term
{
    QString text;
    QVector<Posting> postings;
    // Live chunks holding the term; postings of removed chunks stay until the next compaction.
    int chunks = 0;
};

struct Entry
{
    Document chunk;
    QString source;
    // (term, frequency) per distinct term, so removal needs no second tokenizing.
    QVector<QPair<int, int>> terms;
    int length = 0;
    bool live = true;
};

} // namespace

// entryIds and sourceEntries list live entries alone, and live and totalLength count nothing else,
// while entries and postings may still hold dead ones. A term's id is its position in terms.
class Bm25Index::Private
{
public:
    QVector<Entry> entries;
    QVector<Term> terms;
    QHash<QString, int> termIds;
    QHash<QString, int> entryIds;
    QHash<QString, QVector<int>> sourceEntries;
    int live = 0;
    qint64 totalLength = 0;

    // An entry with the same id must be dropped first; otherwise entryIds would move to the new
    // one while searches still found the old.
    void insert(const Document& chunk)
    {
        const QStringList tokens = textTokens(chunk.text);
        QHash<int, int> counts;
        for (const QString& token : tokens) {
            auto id = termIds.constFind(token);
            if (id == termIds.constEnd()) {
                id = termIds.insert(token, terms.size());
                terms.append({token, {}, 0});
            }
            ++counts[*id];
        }
        Entry entry;
        entry.chunk = chunk;
        entry.source = chunk.metadata.value(QLatin1String("source")).toString();
        entry.length = tokens.size();
        entry.terms.reserve(counts.size());
        for (auto count = counts.cbegin(); count != counts.cend(); ++count)
            entry.terms.append({count.key(), count.value()});
        // The hash's order is arbitrary; postings in term order keep compaction repeatable.
        std::sort(entry.terms.begin(), entry.terms.end());
        const int index = entries.size();
        for (const auto& term : qAsConst(entry.terms)) {
            Term& target = terms[term.first];
            target.postings.append({index, term.second});
            ++target.chunks;
        }
        entryIds.insert(chunk.id, index);
        sourceEntries[entry.source].append(index);
        totalLength += entry.length;
        ++live;
        entries.append(std::move(entry));
    }

    // Takes a live entry out of the statistics and frees its text. The lookups are cleared before
    // the call, since the chunk's id is gone afterwards. Dropping an entry twice would subtract
    // its length and count again.
    void drop(int index)
    {
        Entry& entry = entries[index];
        for (const auto& term : qAsConst(entry.terms))
            --terms[term.first].chunks;
        entry.live = false;
        entry.chunk = Document();
        entry.terms.clear();
        totalLength -= entry.length;
        --live;
    }

    // Rebuilds without the removed chunks once they are the majority, so postings and memory
    // follow what is indexed rather than everything ever indexed.
    void compactIfWorthIt()
    {
        // Both limits must be met: 64 dead beside 65 live wait, 100 dead beside 100 live are
        // rebuilt into 100 entries.
        const int removed = entries.size() - live;
        if (removed < 64 || removed < live)
            return;
        QVector<Entry> old;
        old.swap(entries);
        const QVector<Term> oldTerms = terms;
        terms.clear();
        termIds.clear();
        entryIds.clear();
        sourceEntries.clear();
        live = 0;
        totalLength = 0;
        for (Entry& entry : old) {
            if (!entry.live)
                continue;
            // Terms get new ids as live entries reach them, so a term left only in dead entries
            // disappears. The stored frequencies are reused without tokenizing again.
            for (auto& term : entry.terms) {
                const QString& text = oldTerms.at(term.first).text;
                auto id = termIds.constFind(text);
                if (id == termIds.constEnd()) {
                    id = termIds.insert(text, terms.size());
                    terms.append({text, {}, 0});
                }
                term.first = *id;
                Term& target = terms[*id];
                target.postings.append({int(entries.size()), term.second});
                ++target.chunks;
            }
            entryIds.insert(entry.chunk.id, entries.size());
            sourceEntries[entry.source].append(entries.size());
            totalLength += entry.length;
            ++live;
            entries.append(std::move(entry));
        }
    }
};

Bm25Index::Bm25Index()
    : d(std::make_unique<Private>())
{}

Bm25Index::Bm25Index(const Bm25Index& other)
    : d(std::make_unique<Private>(*other.d))
{}

Bm25Index::Bm25Index(Bm25Index&& other)
    : d(std::move(other.d))
{
    other.d = std::make_unique<Private>();
}

Bm25Index::~Bm25Index() = default;

Bm25Index& Bm25Index::operator=(const Bm25Index& other)
{
    if (this != &other)
        *d = *other.d;
    return *this;
}

Bm25Index& Bm25Index::operator=(Bm25Index&& other)
{
    // Without this check, moving an index onto itself would end with the empty Private made below.
    if (this != &other) {
        d = std::move(other.d);
        other.d = std::make_unique<Private>();
    }
    return *this;
}

void Bm25Index::add(const QVector<Document>& chunks)
{
    for (const Document& chunk : chunks) {
        const auto existing = d->entryIds.constFind(chunk.id);
        if (existing != d->entryIds.constEnd()) {
            const int index = *existing;
            // The old entry leaves both lookups before it is dropped; if it stayed in
            // sourceEntries, a later removeSource would drop it a second time. The replacement
            // goes to the end, so it comes last among equal scores.
            d->entryIds.erase(existing);
            QVector<int>& ofSource = d->sourceEntries[d->entries.at(index).source];
            ofSource.removeOne(index);
            if (ofSource.isEmpty())
                d->sourceEntries.remove(d->entries.at(index).source);
            d->drop(index);
        }
        d->insert(chunk);
    }
    d->compactIfWorthIt();
}

int Bm25Index::removeSource(const QString& source)
{
    const QVector<int> indexes = d->sourceEntries.take(source);
    for (const int index : indexes) {
        d->entryIds.remove(d->entries.at(index).chunk.id);
        d->drop(index);
    }
    // Runs only after the loop, since compaction would make the remaining indexes stale.
    d->compactIfWorthIt();
    return indexes.size();
}

void Bm25Index::clear()
{
    d = std::make_unique<Private>();
}

int Bm25Index::size() const
{
    return d->live;
}

QVector<ScoredChunk> Bm25Index::search(const QString& question, int k) const
{
    if (k < 1 || d->live == 0)
        return {};
    QStringList tokens = textTokens(question);
    tokens.removeDuplicates();

    const double chunks = d->live;
    const double averageLength = std::max(1.0, double(d->totalLength) / chunks);
    std::vector<double> scores(size_t(d->entries.size()), 0.0);
    std::vector<int> touched;
    for (const QString& token : qAsConst(tokens)) {
        const auto id = d->termIds.constFind(token);
        if (id == d->termIds.constEnd())
            continue;
        const Term& term = d->terms.at(*id);
        if (term.chunks == 0)
            continue;
        // With 10 live chunks and 2 holding the term this is ln(1 + 8.5 / 2.5), about 1.48; it
        // stays above zero even when every chunk holds the term.
        const double idf = std::log(1.0 + (chunks - term.chunks + 0.5) / (term.chunks + 0.5));
        for (const Posting& posting : term.postings) {
            const Entry& entry = d->entries.at(posting.entry);
            if (!entry.live)
                continue;
            const double frequency = posting.frequency;
            // A chunk of average length gets a norm of 1.2, so one occurrence adds idf itself; at
            // twice the average the norm is 2.1 and one occurrence adds about 0.71 of idf.
            const double norm = K1 * (1.0 - B + B * entry.length / averageLength);
            double& score = scores[size_t(posting.entry)];
            // Contributions are above zero, so a zero score means the entry is met for the first
            // time and is listed just once.
            if (score == 0)
                touched.push_back(posting.entry);
            score += idf * frequency * (K1 + 1.0) / (frequency + norm);
        }
    }

    // The position breaks ties, which partial_sort alone would leave in an unspecified order.
    const auto better = [&scores](int a, int b) {
        const double left = scores[size_t(a)];
        const double right = scores[size_t(b)];
        return left > right || (left == right && a < b);
    };
    const int wanted = std::min(k, int(touched.size()));
    std::partial_sort(touched.begin(), touched.begin() + wanted, touched.end(), better);
    QVector<ScoredChunk> results;
    results.reserve(wanted);
    for (int i = 0; i < wanted; ++i)
        results.append(
            {d->entries.at(touched[size_t(i)]).chunk, scores[size_t(touched[size_t(i)])]});
    return results;
}

} // namespace HalvernQtLib::QtAgent
