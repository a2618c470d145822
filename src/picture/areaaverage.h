#pragma once

#include "workerpool.h"

#include <QImage>
#include <QSize>
#include <QtGlobal>

#include <memory>
#include <vector>

// The area average of a 32-bit RGB frame on the CPU: each picture pixel is the mean
// of the frame texels under its footprint, each texel weighed by the share of it that
// lies inside.
//
// Reading the frame is the cost (it runs at the memory's speed), and memory is read
// by whole cache lines along a row: leaving out columns saves nothing, leaving out
// rows does. So by default each picture row reads only a few of its footprint's frame
// rows, every texel of them: the footprint is cut into a few bands of equal height
// (sampledRowsFor(), below) and the row under the centre of each is read, all with
// the same weight (a stratified sample, for fractional footprints too). A footprint
// of at most that many rows is read whole. Content that is the same along a footprint's rows comes out
// exactly; elsewhere the picture may differ from the exact average by what the rows
// left out would have added. setExactAverage(true) reads every row:
//
// - down: the rows a picture row takes are added, all four bytes of each texel alike,
//   into one row of sums: up to eight whole rows per pass, the two partial rows at an
//   exact footprint's edges with their coverage in 1/256 of a row. Those are plain
//   widening adds over contiguous bytes, which the compiler vectorises; this is where
//   most of the time goes. The exact average reads every frame row once (twice where
//   it straddles two picture rows).
// - across: per picture column, the inner texels of the row of sums are added as
//   integers and the two edge texels weighed, four channels in one register; the
//   channels are put in order and rounded last.
//
// From about 3 megapixels on, the picture rows are split over a few threads: the work
// is bound by memory reads, which one core does not saturate. The threads are a pool
// started with the first frame that needs them and kept; they are handed plain
// pointers to the frame's and the picture's rows, taken before they run, and touch
// no QImage. Each picture row is worked out alone, so the result is the same to the
// bit however the rows are split.
class AreaAverage
{
public:
    struct Source {
        const uchar *bits = nullptr;
        qsizetype bytesPerLine = 0;
        QSize size;
        int channel[3] = {0, 1, 2}; // byte index of red, green, blue in a texel
        bool mirrored = false;      // picture column 0 comes from the frame's right
        bool bottomUp = false;      // the first row in memory is the frame's bottom
    };

    // Writes the average of `source` into `picture` (RGB32, opaque, of the size wanted).
    void shrink(const Source &source, QImage &picture);

    // The average of picture rows [from, to) only, the picture's other rows left as
    // they are: for a frame that changed under those rows' footprints alone. A frame
    // or picture of another size than the last shrink's is averaged whole.
    void shrinkRows(const Source &source, QImage &picture, int from, int to);

    // How many threads shrink() uses (at most one per picture row); 0 picks by the
    // frame's size and the machine (the default). Tests and benchmarks set it.
    void setThreads(int threads);

    // Rows read per footprint by default. The LEDs are as many whatever the screen's
    // size, so what an LED shows depends on how many rows of its area are read, not on
    // the share of each footprint: about kRowsPerScreen of the frame's height are read,
    // spread over the picture's rows, at least two of each footprint. That is four of
    // eight at the usual divisor at 1080p, chosen by measuring speed against fidelity
    // (bench-frames): with two there, text and edges move what an LED shows (the mean
    // of 8 x 8 picture pixels or more) by up to 14 levels, and scrolling text would
    // make it flicker; with four it stays within 3.5 on the moving test pattern and 6
    // on desktop and photo-like frames, under one level on the mean. At 4K it is two
    // of eight, the same rows for each LED's area (now 16 x 16 picture pixels), at
    // half the cost.
    static constexpr int kRowsPerScreen = 540;
    static int sampledRowsFor(int pictureHeight);

    // Every frame row of every footprint instead of a few (off by default).
    void setExactAverage(bool exact);
    bool exactAverage() const { return _exact; }

    // Rows read per footprint when sampling, 1 to 64, instead of sampledRowsFor();
    // 0 goes back to that. Benchmarks weigh other counts.
    void setSampledRows(int rows);

private:
    // One picture pixel's run of frame texels along one axis: `count` texels from
    // `first`, all of them whole but the first and the last, whose coverage is given
    // in 1/256 of a texel. `total` is the sum of all the weights.
    struct Span {
        int first = 0;
        int count = 0;
        quint32 firstWeight = 256;
        quint32 lastWeight = 256;
        quint32 total = 0;
    };
    static std::vector<Span> _spansOf(int source, int output);
    // The frame rows each picture row adds up, with their weights in 1/256 of a row:
    // `count` entries of _planRows and _planWeights from `first`, weighing `total`.
    struct RowPlan {
        int first = 0;
        int count = 0;
        quint32 total = 0;
    };
    void _planRowsOf(int source, int output);
    // At most half the cores this process may use, at most four.
    static int _maxThreadsHere();
    // A picture column's weights over its span's total: first, inner and last texel.
    struct ColumnWeights {
        float first, inner, last;
    };
    // One picture row's reduction across: its sums, the spans and weights, where it goes.
    struct Row {
        const quint32 *sums;
        const Span *columns;
        const ColumnWeights *weights;
        int width;
        float rowScale;
        QRgb *out;
        int step; // -1 when mirrored
        bool integerInner;
    };
    template<int Shuffle>
    static void _reduce(const Row &row);
    static void _reduceAny(const Row &row, int cr, int cg, int cb);
    // Where the picture's rows are, taken on the calling thread.
    struct Target {
        uchar *bits;
        qsizetype bytesPerLine;
        int width;
    };
    void _shrinkRows(const Source &source, const Target &picture, int from, int to, std::vector<quint32> &sums) const;
    // Picture rows [from, to) by the current plan, split over the threads it calls for.
    void _splitRows(const Source &source, QImage &picture, int from, int to);

    QSize _frame;
    QSize _picture;
    std::vector<Span> _columns;
    std::vector<RowPlan> _rows;
    std::vector<int> _planRows;
    std::vector<quint16> _planWeights;
    bool _exact = false;
    int _sampledRows = 0; // 0: sampledRowsFor() the picture
    std::vector<ColumnWeights> _columnWeights;
    bool _integerInner = true;
    std::vector<std::vector<quint32>> _sums; // one row of sums per thread
    int _threads = 1;      // what the frame size calls for
    int _setThreads = 0;   // set from outside; 0 for none
    std::unique_ptr<WorkerPool> _pool; // made once more than one thread is wanted
};
