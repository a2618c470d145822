#include "areaaverage.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include <sched.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The two loops the whole frame goes through, compiled once more for AVX2 (picked at
// load time where the processor has it): the baseline x86-64 build would otherwise
// only get SSE2, at half the width.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) \
    && !defined(__SANITIZE_THREAD__)
#define LUMAVANE_WIDE_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define LUMAVANE_WIDE_LOOP
#endif

// sums (=|+=) the sum of K rows, each weighed by its coverage in 1/256 of a row. Whole
// rows (256) are added as bytes in 16 bits first (eight of them fit) and widened
// once, the cheapest form; partial ones are multiplied, each product fitting 16 bits
// (255 * 256).
template<int K, bool Whole, bool Init>
[[gnu::always_inline]] inline void addRowsOf(quint32 *__restrict sums, const uchar *const *rows,
                                             const quint16 *weights, qsizetype n)
{
    const uchar *r[K];
    quint16 wt[K];
    for (int j = 0; j < K; ++j) {
        r[j] = rows[j];
        wt[j] = weights[j];
    }
    for (qsizetype i = 0; i < n; ++i) {
        quint32 v;
        if constexpr (Whole) {
            quint16 t = 0;
            for (int j = 0; j < K; ++j)
                t = quint16(t + r[j][i]);
            v = quint32(t) << 8;
        } else {
            v = 0;
            for (int j = 0; j < K; ++j)
                v += quint16(r[j][i] * wt[j]);
        }
        if constexpr (Init)
            sums[i] = v;
        else
            sums[i] += v;
    }
}

constexpr int kGroup = 8; // rows added in one pass over the sums

template<bool Whole, bool Init, int... K>
[[gnu::always_inline]] inline void addRowsAs(quint32 *sums, const uchar *const *rows, const quint16 *weights,
                                             int count, qsizetype n, std::integer_sequence<int, K...>)
{
    // One instance per row count, picked at run time.
    ((count == K + 1 ? addRowsOf<K + 1, Whole, Init>(sums, rows, weights, n) : void()), ...);
}

LUMAVANE_WIDE_LOOP
void addRows(quint32 *sums, const uchar *const *rows, const quint16 *weights, int count, bool whole, bool init,
             qsizetype n)
{
    constexpr auto counts = std::make_integer_sequence<int, kGroup>();
    if (whole && init)
        addRowsAs<true, true>(sums, rows, weights, count, n, counts);
    else if (whole)
        addRowsAs<true, false>(sums, rows, weights, count, n, counts);
    else if (init)
        addRowsAs<false, true>(sums, rows, weights, count, n, counts);
    else
        addRowsAs<false, false>(sums, rows, weights, count, n, counts);
}

// The cores this process may run on (taskset and cgroup cpusets narrow them), not
// the machine's count.
int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace

std::vector<AreaAverage::Span> AreaAverage::_spansOf(int source, int output)
{
    // Footprint o covers [o * source / output, (o + 1) * source / output) in texels;
    // worked out in integers so that the weights are exact to 1/256 of a texel.
    std::vector<Span> spans(static_cast<size_t>(output));
    const qint64 s = source, n = output;
    for (qint64 o = 0; o < n; ++o) {
        Span &span = spans[size_t(o)];
        const qint64 first = o * s / n;
        const qint64 end = std::min(s, ((o + 1) * s + n - 1) / n);
        span.first = int(first);
        span.count = int(std::max<qint64>(1, end - first));
        auto weight = [n](qint64 coverageTimesN) {
            return quint32(std::max<qint64>(1, (256 * coverageTimesN + n / 2) / n));
        };
        if (span.count == 1) {
            span.firstWeight = span.lastWeight = weight(s);
            span.total = span.firstWeight;
            continue;
        }
        span.firstWeight = weight((first + 1) * n - o * s);
        span.lastWeight = weight((o + 1) * s - (end - 1) * n);
        span.total = span.firstWeight + span.lastWeight + 256 * quint32(span.count - 2);
    }
    return spans;
}

void AreaAverage::_planRowsOf(int source, int output)
{
    _rows.assign(size_t(output), RowPlan{});
    _planRows.clear();
    _planWeights.clear();
    const std::vector<Span> spans = _spansOf(source, output);
    const qint64 s = source, n = output, k = _sampledRows > 0 ? _sampledRows : sampledRowsFor(output);
    for (qint64 o = 0; o < n; ++o) {
        const Span &span = spans[size_t(o)];
        RowPlan &plan = _rows[size_t(o)];
        plan.first = int(_planRows.size());
        if (_exact || span.count <= k) {
            for (int i = 0; i < span.count; ++i) {
                _planRows.push_back(span.first + i);
                _planWeights.push_back(quint16(i == 0 ? span.firstWeight : i == span.count - 1 ? span.lastWeight : 256));
            }
            plan.count = span.count;
            plan.total = span.total;
            continue;
        }
        // Footprint o covers [o * s / n, (o + 1) * s / n); band j of k is read at its
        // centre, (o + (j + 1/2) / k) * s / n, in integers. The bands are taller than a
        // row here, so no row is read twice.
        for (qint64 j = 0; j < k; ++j) {
            _planRows.push_back(int(std::min(s - 1, ((2 * k * o + 2 * j + 1) * s) / (2 * k * n))));
            _planWeights.push_back(256);
        }
        plan.count = int(k);
        plan.total = quint32(256 * k);
    }
}

void AreaAverage::shrink(const Source &source, QImage &picture)
{
    const QSize size = picture.size();
    if (size.isEmpty() || source.size.isEmpty() || !source.bits)
        return;
    if (_frame != source.size || _picture != size) {
        _frame = source.size;
        _picture = size;
        _columns = _spansOf(_frame.width(), size.width());
        _planRowsOf(_frame.height(), size.height());
        _columnWeights.clear();
        int widest = 1, tallest = 1;
        for (const Span &span : _columns) {
            const float total = float(span.total);
            _columnWeights.push_back({float(span.firstWeight) / total, 256.0f / total, float(span.lastWeight) / total});
            widest = std::max(widest, span.count);
        }
        for (const RowPlan &plan : _rows)
            tallest = std::max(tallest, plan.count);
        // A row of sums holds at most 255 * 256 per frame row it adds; adding a
        // footprint's inner columns in 32 bits is exact as long as that stays below 2^31.
        _integerInner = qint64(widest) * tallest * 255 * 256 < (qint64(1) << 31);
        // Threads pay only where much is read. At 1080p a second one saved 0.2 ms of
        // the 1.2 a frame took, for 40 % more CPU time (the two cores wait on memory
        // more): not worth it for a program that runs in the background, whose CPU
        // time counts more than a fraction of a millisecond of latency. So they start
        // from 6 megapixels actually read: a 4K frame read whole (2 threads); a 4K
        // frame sampled (a quarter of its rows) stays on one, in well under a
        // millisecond. At most half the cores this process may use (one on a two-core
        // machine: the user keeps the other), at most four, where memory bandwidth is
        // the limit anyway.
        qint64 rowsRead = 0;
        for (const RowPlan &plan : _rows)
            rowsRead += plan.count;
        const qint64 pixelsRead = qint64(_frame.width()) * rowsRead;
        _threads = int(std::min<qint64>(pixelsRead / 6'000'000 + 1, _maxThreadsHere()));
        _threads = std::min(_threads, size.height());
    }
    _splitRows(source, picture, 0, size.height());
}

void AreaAverage::shrinkRows(const Source &source, QImage &picture, int from, int to)
{
    const QSize size = picture.size();
    if (_frame != source.size || _picture != size) {
        shrink(source, picture);
        return;
    }
    from = std::max(from, 0);
    to = std::min(to, size.height());
    if (from >= to || !source.bits)
        return;
    _splitRows(source, picture, from, to);
}

void AreaAverage::_splitRows(const Source &source, QImage &picture, int from, int to)
{
    const int rows = to - from;
    const int threads = std::min(_setThreads > 0 ? _setThreads : _threads, rows);
    if (_sums.size() < size_t(threads))
        _sums.resize(size_t(threads));
    // The only non-const access to the picture, here on the calling thread: it
    // detaches the picture once, if it is shared, before any thread writes to it.
    const Target target{picture.bits(), picture.bytesPerLine(), picture.width()};
    if (threads == 1) {
        _shrinkRows(source, target, from, to, _sums[0]);
        return;
    }
    // The pool is as large as any frame can make use of here; a larger frame later
    // needs no new threads.
    if (!_pool)
        _pool = std::make_unique<WorkerPool>((_setThreads > 0 ? _setThreads : _maxThreadsHere()) - 1);
    _pool->run(threads, [&](int t) {
        _shrinkRows(source, target, from + rows * t / threads, from + rows * (t + 1) / threads, _sums[size_t(t)]);
    });
}

int AreaAverage::_maxThreadsHere()
{
    return std::min(4, std::max(1, usableCores() / 2));
}

void AreaAverage::setExactAverage(bool exact)
{
    if (exact != _exact)
        _frame = QSize(); // the rows to read are worked out again
    _exact = exact;
}

int AreaAverage::sampledRowsFor(int pictureHeight)
{
    if (pictureHeight <= 0)
        return 2;
    return std::clamp((kRowsPerScreen + pictureHeight - 1) / pictureHeight, 2, 64);
}

void AreaAverage::setSampledRows(int rows)
{
    rows = rows <= 0 ? 0 : std::clamp(rows, 1, 64);
    if (rows != _sampledRows)
        _frame = QSize();
    _sampledRows = rows;
}

void AreaAverage::setThreads(int threads)
{
    _setThreads = std::max(0, threads);
    // A larger count than the pool has: a new pool, made by the next frame.
    if (_pool && _pool->workers() + 1 < _setThreads)
        _pool.reset();
}

void AreaAverage::_shrinkRows(const Source &source, const Target &picture, int from, int to,
                              std::vector<quint32> &sums) const
{
    const int w = picture.width;
    const int frameHeight = _frame.height();
    const qsizetype n = qsizetype(_frame.width()) * 4;
    sums.resize(size_t(n));
    const int cr = source.channel[0], cg = source.channel[1], cb = source.channel[2];
    auto line = [&](int row) {
        const int inMemory = source.bottomUp ? frameHeight - 1 - row : row;
        return source.bits + qsizetype(inMemory) * source.bytesPerLine;
    };
    for (int y = from; y < to; ++y) {
        // Down: the picture row's frame rows into the sums, eight at a time: the
        // whole ones together, then the partial ones at an exact footprint's edges.
        const RowPlan &rows = _rows[size_t(y)];
        const int *frameRows = _planRows.data() + rows.first;
        const quint16 *rowWeights = _planWeights.data() + rows.first;
        // Rows read apart from each other leave the processor's prefetcher little to
        // go on: the next picture row's rows are asked for while this one is added
        // (measured: a tenth less time for a 1080p frame fresh from memory, a fifth
        // with two rows read; the exact average reads on in order and needs no help).
        if (!_exact && y + 1 < to) {
            const RowPlan &next = _rows[size_t(y + 1)];
            for (int i = 0; i < next.count; ++i) {
                const uchar *ahead = line(_planRows[size_t(next.first + i)]);
                for (qsizetype b = 0; b < n; b += 64)
                    __builtin_prefetch(ahead + b, 0, 3);
            }
        }
        bool init = true;
        for (const bool whole : {true, false}) {
            const uchar *group[kGroup];
            quint16 weights[kGroup];
            int grouped = 0;
            for (int i = 0; i < rows.count; ++i) {
                const quint16 weight = rowWeights[i];
                if ((weight == 256) == whole) {
                    group[grouped] = line(frameRows[i]);
                    weights[grouped++] = weight;
                }
                if (grouped == kGroup || (grouped > 0 && i == rows.count - 1)) {
                    addRows(sums.data(), group, weights, grouped, whole, init, n);
                    grouped = 0;
                    init = false;
                }
            }
        }
        // Across: each picture pixel from its columns.
        QRgb *out = reinterpret_cast<QRgb *>(picture.bits + qsizetype(y) * picture.bytesPerLine);
        const int step = source.mirrored ? -1 : 1;
        if (source.mirrored)
            out += w - 1;
        const float rowScale = 1.0f / float(rows.total);
        const Row row{sums.data(), _columns.data(), _columnWeights.data(), w, rowScale, out, step, _integerInner};
#ifdef __SSE2__
        // The channel orders screen capture delivers, as lane shuffles into QRgb's
        // blue, green, red (alpha is set after).
        if (cb == 0 && cg == 1 && cr == 2)
            _reduce<_MM_SHUFFLE(3, 2, 1, 0)>(row);
        else if (cb == 2 && cg == 1 && cr == 0)
            _reduce<_MM_SHUFFLE(3, 0, 1, 2)>(row);
        else if (cb == 3 && cg == 2 && cr == 1)
            _reduce<_MM_SHUFFLE(0, 1, 2, 3)>(row);
        else if (cb == 1 && cg == 2 && cr == 3)
            _reduce<_MM_SHUFFLE(0, 3, 2, 1)>(row);
        else
#endif
            _reduceAny(row, cr, cg, cb);
    }
}

#ifdef __SSE2__
template<int Shuffle>
void AreaAverage::_reduce(const Row &row)
{
    QRgb *out = row.out;
    const __m128 scale = _mm_set1_ps(row.rowScale);
    const __m128 half = _mm_set1_ps(0.5f);
    // The four channels of a texel in one register; the sums stay below 2^31, so the
    // signed conversion is exact.
    auto texel = [](const quint32 *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    for (int x = 0; x < row.width; ++x, out += row.step) {
        const Span &columns = row.columns[x];
        const ColumnWeights &weight = row.weights[x];
        const quint32 *p = row.sums + 4 * qsizetype(columns.first);
        __m128 a = _mm_mul_ps(_mm_cvtepi32_ps(texel(p)), _mm_set1_ps(weight.first));
        if (columns.count > 1) {
            const quint32 *last = p + 4 * qsizetype(columns.count - 1);
            a = _mm_add_ps(a, _mm_mul_ps(_mm_cvtepi32_ps(texel(last)), _mm_set1_ps(weight.last)));
            // The inner columns, all of weight one: integer adds where they are exact.
            if (row.integerInner) {
                __m128i inner = _mm_setzero_si128();
                for (p += 4; p < last; p += 4)
                    inner = _mm_add_epi32(inner, texel(p));
                a = _mm_add_ps(a, _mm_mul_ps(_mm_cvtepi32_ps(inner), _mm_set1_ps(weight.inner)));
            } else {
                for (p += 4; p < last; p += 4)
                    a = _mm_add_ps(a, _mm_mul_ps(_mm_cvtepi32_ps(texel(p)), _mm_set1_ps(weight.inner)));
            }
        }
        // Rounded, put in QRgb's order, clamped to bytes and packed into one word.
        __m128i levels = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(a, scale), half));
        levels = _mm_shuffle_epi32(levels, Shuffle);
        const __m128i words = _mm_packs_epi32(levels, levels);
        *out = 0xff000000u | quint32(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
    }
}
#endif

void AreaAverage::_reduceAny(const Row &row, int cr, int cg, int cb)
{
    QRgb *out = row.out;
    for (int x = 0; x < row.width; ++x, out += row.step) {
        const Span &columns = row.columns[x];
        const ColumnWeights &weight = row.weights[x];
        const quint32 *p = row.sums + 4 * qsizetype(columns.first);
        float a[4] = {0, 0, 0, 0};
        for (int i = 0; i < columns.count; ++i, p += 4) {
            const float w = i == 0 ? weight.first : i == columns.count - 1 ? weight.last : weight.inner;
            for (int k = 0; k < 4; ++k)
                a[k] += float(p[k]) * w;
        }
        auto level = [&](int c) { return int(a[c] * row.rowScale + 0.5f); };
        *out = qRgb(level(cr), level(cg), level(cb));
    }
}
