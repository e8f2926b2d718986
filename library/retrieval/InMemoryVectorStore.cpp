/*
 * Keeps chunks and their vectors in memory and finds the nearest ones by comparing the query with
 * every row. Vectors are scaled to unit length when added, so a plain dot product gives the
 * cosine. Changes go through check(), then makeRoom(), then append(), so a refused or oversized
 * add leaves the stored data untouched. Removal closes the gaps in place, which keeps the parallel
 * arrays aligned and the order of insertion intact. Nothing here takes a lock, so callers must
 * keep changes apart from other access.
 */
#include "InMemoryVectorStore.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace HalvernQtLib::QtAgent {

namespace {

// Returns false so that a caller can report and leave in one statement; error may be null.
bool fail(const QString& text, QString* error)
{
    if (error)
        *error = text;
    return false;
}

bool succeed(QString* error)
{
    if (error)
        error->clear();
    return true;
}

// A chunk without this metadata yields an empty string, which is then treated as a source like any
// other.
QString sourceOf(const Document& chunk)
{
    return chunk.metadata.value(QLatin1String("source")).toString();
}

QString describeModel(const QString& name, int dimensions)
{
    const QString model = name.isEmpty() ? QStringLiteral("an unnamed embedding model")
                                         : QStringLiteral("embedding model '%1'").arg(name);
    return dimensions > 0 ? QStringLiteral("%1 (%2 dimensions)").arg(model).arg(dimensions) : model;
}

// Eight independent sums let the compiler keep the loop in vector registers without
// reordering a single sum, which it may not do for floats.
inline float dot(const float* a, const float* b, int size)
{
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
        s4 += a[i + 4] * b[i + 4];
        s5 += a[i + 5] * b[i + 5];
        s6 += a[i + 6] * b[i + 6];
        s7 += a[i + 7] * b[i + 7];
    }
    float rest = 0;
    // Takes the elements left after the blocks of eight: size 10 leaves two, size 384 none.
    for (; i < size; ++i)
        rest += a[i] * b[i];
    return ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) + rest;
}

// 1 / length, or 0 for the zero vector, which then stays zero and matches nothing.
float inverseLength(const float* values, int size)
{
    // Summed in double, so that squaring large or tiny floats neither overflows nor vanishes.
    double squares = 0;
    for (int i = 0; i < size; ++i)
        squares += double(values[i]) * values[i];
    return squares > 0 ? float(1.0 / std::sqrt(squares)) : 0.0f;
}

// The vectors' floats, grown with realloc rather than std::vector: glibc moves a large block
// by remapping its pages, so growing never holds the old and the new buffer at once (a vector
// would, doubling the peak), and running out of memory is a null pointer, not an exception.
class FloatRows
{
public:
    FloatRows() = default;
    FloatRows(const FloatRows&) = delete;
    FloatRows& operator=(const FloatRows&) = delete;
    ~FloatRows() { std::free(m_data); }

    float* data() { return m_data; }
    const float* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }

    bool reserve(size_t capacity)
    {
        // Never shrinks. On failure the old block and its contents stay valid.
        if (capacity <= m_capacity)
            return true;
        return reallocate(capacity);
    }
    // Within the capacity only.
    void resize(size_t size)
    {
        Q_ASSERT(size <= m_capacity);
        m_size = size;
    }
    void shrinkToFit()
    {
        // Emptied by hand, because realloc() with size zero does not behave the same everywhere.
        if (m_size == 0) {
            std::free(m_data);
            m_data = nullptr;
            m_capacity = 0;
        } else if (m_size < m_capacity) {
            // The result can be ignored: if the smaller block is not granted, the larger one stays
            // in use.
            reallocate(m_size);
        }
    }

private:
    bool reallocate(size_t capacity)
    {
        // Keeps the byte count below from wrapping round to a small allocation.
        if (capacity > std::numeric_limits<size_t>::max() / sizeof(float))
            return false;
        void* data = std::realloc(m_data, capacity * sizeof(float));
        if (!data)
            return false;
        m_data = static_cast<float*>(data);
        m_capacity = capacity;
        return true;
    }

    float* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// What is known of one source, kept up to date by append() so that sourceHash() need not scan the
// chunks.
struct SourceInfo
{
    int chunks = 0;
    QString hash;
    // Set once two chunks of the source carry different hashes; it stays set until the source is
    // removed.
    bool mixed = false;
};

} // namespace

// The data and its invariants: chunks and rowSources have one entry per row, rows holds
// chunks.size() * dimensions floats, ids holds the id of every stored chunk, and sources has an
// entry for exactly those sources that have chunks. append() and remove() must update all of them
// together.
class InMemoryVectorStore::Private
{
public:
    QString model;
    int dimensions = 0;
    // Row i holds chunks[i]'s vector at unit length.
    FloatRows rows;
    QVector<Document> chunks;
    // Each row's source, sharing the string of its key in `sources`.
    QVector<QString> rowSources;
    QHash<QString, SourceInfo> sources;
    QSet<QString> ids;

    // Everything add() or replaceSource() refuses, checked before anything changes.
    bool check(const QVector<Document>& newChunks, const QVector<QVector<float>>& vectors,
               const QString* replaced, QString* error) const
    {
        if (newChunks.size() != vectors.size())
            return fail(QStringLiteral("%1 chunks came with %2 vectors; every chunk needs one.")
                            .arg(newChunks.size())
                            .arg(vectors.size()),
                        error);
        // The store's own size rules once it is known; before that the first new vector sets it
        // for the whole batch.
        const int expected = dimensions > 0      ? dimensions
                             : vectors.isEmpty() ? 0
                                                 : vectors.constFirst().size();
        if (!vectors.isEmpty() && expected == 0)
            return fail(
                QStringLiteral("The vector of chunk '%1' is empty.").arg(newChunks.constFirst().id),
                error);
        // Ids of the rows about to be replaced are free again, so a re-indexed source may reuse
        // its own ids but not those of another source.
        QSet<QString> replacedIds;
        if (replaced && sources.contains(*replaced)) {
            for (int row = 0; row < rowSources.size(); ++row) {
                if (rowSources.at(row) == *replaced)
                    replacedIds.insert(chunks.at(row).id);
            }
        }
        // Catches ids that occur twice within the batch itself, which the stored ids cannot show.
        QSet<QString> seen;
        for (int i = 0; i < newChunks.size(); ++i) {
            const Document& chunk = newChunks.at(i);
            const QVector<float>& vector = vectors.at(i);
            // The same mismatch is reported in two ways: here against the stored vectors, below
            // against the first vector of the batch.
            if (vector.size() != expected && dimensions > 0)
                return fail(QStringLiteral("The vector of chunk '%1' has %2 dimensions, but the "
                                           "store holds vectors of %3; vectors of another size "
                                           "need a re-index (clear the store first).")
                                .arg(chunk.id)
                                .arg(vector.size())
                                .arg(describeModel(model, dimensions)),
                            error);
            if (vector.size() != expected)
                return fail(QStringLiteral("The vector of chunk '%1' has %2 dimensions, but the "
                                           "one of chunk '%3' has %4; one store holds vectors "
                                           "of one size.")
                                .arg(chunk.id)
                                .arg(vector.size())
                                .arg(newChunks.constFirst().id)
                                .arg(expected),
                            error);
            // One NaN or infinity would spoil the vector's length, and a NaN score would break the
            // ordering search() relies on.
            for (const float value : vector) {
                if (!std::isfinite(value))
                    return fail(QStringLiteral("The vector of chunk '%1' holds a number that is "
                                               "not finite.")
                                    .arg(chunk.id),
                                error);
            }
            // Without this, chunks of another source could slip in and would survive the next
            // replacement of this one.
            if (replaced && sourceOf(chunk) != *replaced)
                return fail(QStringLiteral("Chunk '%1' belongs to source '%2', not to '%3' "
                                           "that it should replace.")
                                .arg(chunk.id, sourceOf(chunk), *replaced),
                            error);
            if ((ids.contains(chunk.id) && !replacedIds.contains(chunk.id)) ||
                seen.contains(chunk.id))
                return fail(QStringLiteral("A chunk with id '%1' is already stored.").arg(chunk.id),
                            error);
            seen.insert(chunk.id);
        }
        return true;
    }

    // Room for the vectors beside those stored, before anything changes, so an add that
    // does not fit into memory fails whole.
    bool makeRoom(const QVector<QVector<float>>& vectors, QString* error)
    {
        if (vectors.isEmpty())
            return true;
        const size_t width = size_t(dimensions > 0 ? dimensions : vectors.constFirst().size());
        // Counted in floats, not bytes. With 1000 rows of 384 stored, one more needs 384384, but
        // an eighth of growth asks for 432000, room for 125 rows in total. If that much is not
        // granted, the exact need is tried before giving up.
        const size_t needed = rows.size() + size_t(vectors.size()) * width;
        // Grow by an eighth at least: a store filled in many small adds should not copy its
        // floats at every add, nor end up with twice the room it uses.
        if (needed <= rows.capacity() ||
            rows.reserve(std::max(needed, rows.size() + rows.size() / 8)) || rows.reserve(needed))
            return true;
        return fail(QStringLiteral("There is not enough memory for %1 more vectors of %2 "
                                   "dimensions.")
                        .arg(vectors.size())
                        .arg(width),
                    error);
    }

    // After check() and makeRoom().
    void append(const QVector<Document>& newChunks, const QVector<QVector<float>>& vectors)
    {
        // Must come before constFirst(), which requires a vector to be there.
        if (newChunks.isEmpty())
            return;
        // The first vectors fix the size when setEmbeddingModel() left it open.
        if (dimensions == 0)
            dimensions = vectors.constFirst().size();
        const size_t width = size_t(dimensions);
        size_t offset = rows.size();
        // Stays within the capacity makeRoom() secured; resize() itself allocates nothing.
        rows.resize(offset + size_t(newChunks.size()) * width);
        chunks.reserve(chunks.size() + newChunks.size());
        rowSources.reserve(chunks.capacity());
        for (int i = 0; i < newChunks.size(); ++i) {
            const Document& chunk = newChunks.at(i);
            const float* vector = vectors.at(i).constData();
            // Scaling here, once per vector, spares search() from computing lengths for each
            // query.
            const float scale = inverseLength(vector, dimensions);
            float* row = rows.data() + offset;
            for (int j = 0; j < dimensions; ++j)
                row[j] = vector[j] * scale;
            offset += width;

            const QString source = sourceOf(chunk);
            auto info = sources.find(source);
            if (info == sources.end())
                info = sources.insert(source, SourceInfo());
            const QString hash = chunk.metadata.value(QLatin1String("hash")).toString();
            // The first chunk sets the source's hash and later ones are compared with it: hashes
            // a, a, b leave a stored and the source marked as mixed.
            if (info->chunks == 0)
                info->hash = hash;
            else if (info->hash != hash)
                info->mixed = true;
            ++info->chunks;
            rowSources.append(info.key());
            chunks.append(chunk);
            ids.insert(chunk.id);
        }
    }

    // Drops a source's rows and moves the rest down in one pass. With sources A, B, A, C, removing
    // A moves row 1 to 0 and row 3 to 1, and kept ends at 2. The model name and dimensions stay,
    // even when no chunk is left.
    void remove(const QString& source, bool shrink = true)
    {
        // An unknown source has no rows, so the scan is skipped.
        if (sources.remove(source) == 0)
            return;
        const size_t width = size_t(dimensions);
        int kept = 0;
        for (int row = 0; row < chunks.size(); ++row) {
            if (rowSources.at(row) == source) {
                ids.remove(chunks.at(row).id);
                continue;
            }
            if (kept != row) {
                // Rows are moved whole and kept is below row, so source and target never overlap,
                // and no row still to be read is overwritten.
                std::copy_n(rows.data() + size_t(row) * width, width,
                            rows.data() + size_t(kept) * width);
                chunks[kept] = std::move(chunks[row]);
                rowSources[kept] = std::move(rowSources[row]);
            }
            ++kept;
        }
        chunks.resize(kept);
        rowSources.resize(kept);
        // Only the used size drops; the capacity stays until shrinkIfSparse() decides.
        rows.resize(size_t(kept) * width);
        if (shrink)
            shrinkIfSparse();
    }

    // Hands back a large gap rather than keep it for ever.
    void shrinkIfSparse()
    {
        // Counted in floats: with four-byte floats the fixed part is 262144, so a store using
        // 1000000 floats shrinks once more than 512144 are idle. The fixed part keeps small stores
        // from reallocating at every removal.
        if (rows.capacity() - rows.size() > rows.size() / 4 + 1024 * 1024 / sizeof(float))
            rows.shrinkToFit();
    }
};

InMemoryVectorStore::InMemoryVectorStore()
    : d(std::make_unique<Private>())
{}

InMemoryVectorStore::~InMemoryVectorStore() = default;

void InMemoryVectorStore::reserve(int chunks)
{
    // Asking for no more than is stored does nothing; this never shrinks the store.
    if (chunks <= d->chunks.size())
        return;
    d->chunks.reserve(chunks);
    d->rowSources.reserve(chunks);
    // Only a hint: when the room is not there, adds find out and fail.
    if (d->dimensions > 0)
        d->rows.reserve(size_t(chunks) * size_t(d->dimensions));
}

bool InMemoryVectorStore::add(const QVector<Document>& chunks,
                              const QVector<QVector<float>>& vectors, QString* error)
{
    // The order matters: makeRoom() takes the width from the first vector, which check() has found
    // to be of the right size and not empty.
    if (!d->check(chunks, vectors, nullptr, error) || !d->makeRoom(vectors, error))
        return false;
    d->append(chunks, vectors);
    return succeed(error);
}

bool InMemoryVectorStore::removeSource(const QString& source, QString* error)
{
    // Removing an unknown source changes nothing and still counts as success.
    d->remove(source);
    return succeed(error);
}

// Swaps all chunks of a source for new ones, which go to the end of the store's order. An empty
// list of chunks simply removes the source.
bool InMemoryVectorStore::replaceSource(const QString& source, const QVector<Document>& chunks,
                                        const QVector<QVector<float>>& vectors, QString* error)
{
    // Room as if nothing were removed, since removal cannot be undone.
    if (!d->check(chunks, vectors, &source, error) || !d->makeRoom(vectors, error))
        return false;
    // No shrinking between the two steps: it could give back the room just reserved, which
    // append() relies on without checking. The surplus is judged afterwards.
    d->remove(source, false);
    d->append(chunks, vectors);
    d->shrinkIfSparse();
    return succeed(error);
}

QVector<ScoredChunk> InMemoryVectorStore::search(const QVector<float>& query, int k) const
{
    const int count = d->chunks.size();
    const int width = d->dimensions;
    // Also guards the loops below, which read width floats from the query.
    if (k < 1 || count == 0 || query.size() != width)
        return {};
    for (const float value : query) {
        if (!std::isfinite(value))
            return {};
    }
    const float scale = inverseLength(query.constData(), width);
    // A query of zeros has no direction to compare, so it finds nothing.
    if (scale == 0)
        return {};
    std::vector<float> unit(static_cast<size_t>(width));
    for (int j = 0; j < width; ++j)
        unit[size_t(j)] = query.at(j) * scale;

    // The heap's front is the worst of the best k so far; a later row with an equal score
    // loses to the earlier one, so ties keep the order added.
    using Hit = std::pair<float, int>;
    // Used as the heap's "less than", this puts the worst hit at the front, where a single
    // comparison tells whether a new row gets in.
    const auto better = [](const Hit& a, const Hit& b) {
        return a.first > b.first || (a.first == b.first && a.second < b.second);
    };
    // Capped by the number of rows, so a huge k does not reserve a huge heap.
    const int wanted = std::min(k, count);
    std::vector<Hit> heap;
    heap.reserve(size_t(wanted));
    const float* row = d->rows.data();
    const float* q = unit.data();
    for (int i = 0; i < count; ++i, row += width) {
        // Both sides have unit length, so this is the cosine, up to rounding.
        const float score = dot(q, row, width);
        if (int(heap.size()) < wanted) {
            heap.emplace_back(score, i);
            std::push_heap(heap.begin(), heap.end(), better);
        } else if (score > heap.front().first) {
            // pop_heap() moves the worst hit to the back, where it is overwritten; push_heap()
            // then restores the order. The heap never exceeds wanted entries.
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = Hit(score, i);
            std::push_heap(heap.begin(), heap.end(), better);
        }
    }
    // Sorts ascending by better, which means the best hit comes first.
    std::sort_heap(heap.begin(), heap.end(), better);

    QVector<ScoredChunk> results;
    results.reserve(int(heap.size()));
    for (const Hit& hit : heap)
        results.append({d->chunks.at(hit.second), double(hit.first)});
    return results;
}

int InMemoryVectorStore::size() const
{
    return d->chunks.size();
}

QVector<Document> InMemoryVectorStore::chunks() const
{
    // QVector shares its data implicitly, so this copies no chunks until one side is modified.
    return d->chunks;
}

// Records the model for an empty store; with chunks present it only confirms that the given model
// matches. For chunks of 384 dimensions, the same name with 384 or 0 passes, and any other size is
// refused.
bool InMemoryVectorStore::setEmbeddingModel(const QString& name, int dimensions, QString* error)
{
    if (dimensions < 0)
        return fail(QStringLiteral("An embedding model cannot have %1 dimensions.").arg(dimensions),
                    error);
    if (!d->chunks.isEmpty()) {
        if (name == d->model && (dimensions == 0 || dimensions == d->dimensions))
            return succeed(error);
        return fail(
            QStringLiteral("The store holds %1 chunks embedded with %2; vectors of %3 do "
                           "not compare with them, so the sources need a re-index "
                           "(clear the store first).")
                .arg(d->chunks.size())
                .arg(describeModel(d->model, d->dimensions), describeModel(name, dimensions)),
            error);
    }
    d->model = name;
    // A size of 0 leaves the choice to the first vectors added.
    d->dimensions = dimensions;
    return succeed(error);
}

QString InMemoryVectorStore::embeddingModel() const
{
    return d->model;
}

int InMemoryVectorStore::dimensions() const
{
    return d->dimensions;
}

QString InMemoryVectorStore::sourceHash(const QString& source) const
{
    const auto info = d->sources.constFind(source);
    // An unknown source and one with differing hashes both give a null string, since no single
    // hash describes them.
    if (info == d->sources.constEnd() || info->mixed)
        return QString();
    return info->hash;
}

bool InMemoryVectorStore::clear(QString* error)
{
    // Replacing the whole object frees the memory and also forgets the model name and dimensions,
    // so another model can be set afterwards.
    d = std::make_unique<Private>();
    return succeed(error);
}

} // namespace HalvernQtLib::QtAgent
