// The CPU area average split over its pool of threads: the same picture, to the bit,
// as on one thread, over sizes that split unevenly, exact and sampled alike; threads
// started once and kept; and a system that refuses threads, where the calling thread
// does all the work. The sampled average (the default, a few frame rows of each
// footprint): the rows it reads, exact where a footprint's rows agree, and how far it
// lies from the exact average on desktop, photo and moving test-pattern frames.
#include "framefixtures.h"

#include "areaaverage.h"
#include "workerpool.h"

#include <QDir>
#include <QPainter>
#include <QRandomGenerator>
#include <set>
#include <QtTest>

#include <cmath>
#include <utility>
#include <vector>

#include <thread>

using namespace fixtures;

namespace {

// The threads of this process, from the kernel's own list.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The frame as capture hands it over: BGRX bytes (QImage's RGB32 on little-endian),
// `padding` spare bytes at each row end, stored mirrored and bottom-up on request.
struct Frame {
    QByteArray bytes;
    AreaAverage::Source source;
};

Frame frameFrom(const QImage &upright, int padding, bool mirrored, bool bottomUp)
{
    Frame f;
    const int w = upright.width(), h = upright.height();
    const qsizetype stride = 4 * qsizetype(w) + padding;
    f.bytes = QByteArray(stride * h, char(0x5a));
    for (int y = 0; y < h; ++y) {
        const QRgb *in = reinterpret_cast<const QRgb *>(upright.constScanLine(y));
        uchar *row = reinterpret_cast<uchar *>(f.bytes.data()) + stride * (bottomUp ? h - 1 - y : y);
        for (int x = 0; x < w; ++x) {
            uchar *p = row + 4 * (mirrored ? w - 1 - x : x);
            p[0] = uchar(qBlue(in[x]));
            p[1] = uchar(qGreen(in[x]));
            p[2] = uchar(qRed(in[x]));
        }
    }
    f.source.bits = reinterpret_cast<const uchar *>(f.bytes.constData());
    f.source.bytesPerLine = stride;
    f.source.size = upright.size();
    f.source.channel[0] = 2;
    f.source.channel[1] = 1;
    f.source.channel[2] = 0;
    f.source.mirrored = mirrored;
    f.source.bottomUp = bottomUp;
    return f;
}

enum class Average { Exact, Sampled };

QImage shrunk(const Frame &frame, QSize picture, int threads, Average mode = Average::Exact)
{
    AreaAverage average;
    average.setThreads(threads);
    average.setExactAverage(mode == Average::Exact);
    QImage out(picture, QImage::Format_RGB32);
    out.fill(Qt::magenta);
    average.shrink(frame.source, out);
    return out;
}

// What the sampled average should give, worked out apart from the code under test:
// of each picture row's footprint [o h, (o + 1) h), h = frame rows / picture rows,
// the rows under the centres of k equal bands, (o + (j + 1/2) / k) h, with equal
// weights, or the whole footprint when it touches at most k rows; across, the exact
// area weights. In double, rounded last.
QImage sampledAverage(const QImage &upright, QSize out, int k)
{
    const int sw = upright.width(), sh = upright.height();
    const double fx = double(sw) / out.width(), fy = double(sh) / out.height();
    QImage result(out, QImage::Format_RGB32);
    for (int oy = 0; oy < out.height(); ++oy) {
        const double y0 = oy * fy, y1 = (oy + 1) * fy;
        std::vector<std::pair<int, double>> rows; // frame row, weight
        const int first = int(std::floor(y0)), end = std::min(sh, int(std::ceil(y1)));
        if (end - first <= k) {
            for (int sy = first; sy < end; ++sy)
                rows.push_back({sy, std::min(y1, sy + 1.0) - std::max(y0, double(sy))});
        } else {
            for (int j = 0; j < k; ++j)
                rows.push_back({int(std::floor(y0 + (j + 0.5) * fy / k)), 1.0});
        }
        for (int ox = 0; ox < out.width(); ++ox) {
            const double x0 = ox * fx, x1 = (ox + 1) * fx;
            double sum[3] = {0, 0, 0}, total = 0;
            for (const auto &[sy, wy] : rows) {
                const auto *line = reinterpret_cast<const QRgb *>(upright.constScanLine(sy));
                for (int sx = int(std::floor(x0)); sx < std::min(sw, int(std::ceil(x1))); ++sx) {
                    const double w = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx)));
                    sum[0] += w * qRed(line[sx]);
                    sum[1] += w * qGreen(line[sx]);
                    sum[2] += w * qBlue(line[sx]);
                    total += w;
                }
            }
            result.setPixel(ox, oy, qRgb(int(std::lround(sum[0] / total)), int(std::lround(sum[1] / total)),
                                         int(std::lround(sum[2] / total))));
        }
    }
    return result;
}

// The moving test pattern as tests/test-pattern.cpp draws it, `seconds` into its
// animation: eight hue bars and a dark band running down.
QImage bars(QSize size, double seconds)
{
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    const int w = size.width(), h = size.height();
    for (int i = 0; i < 8; ++i) {
        const int hue = int(i * 45 + seconds * 45) % 360;
        p.fillRect(i * w / 8, 0, (i + 1) * w / 8 - i * w / 8, h, QColor::fromHsv(hue, 220, 230));
    }
    p.fillRect(0, int(seconds * 200) % h, w, h / 12, QColor(0x10, 0x10, 0x10));
    return img;
}

// Content that is the same along every row of each footprint: random colours per
// column, and with `bands`, per band of `bands` frame rows too.
QImage sameAlongFootprintRows(QSize size, int bands, quint32 seed)
{
    QImage img(size, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    std::vector<QRgb> row(size_t(size.width()));
    for (int y = 0; y < size.height(); ++y) {
        if (y == 0 || (bands > 0 && y % bands == 0)) {
            for (QRgb &c : row)
                c = qRgb(int(rng.bounded(256)), int(rng.bounded(256)), int(rng.bounded(256)));
        }
        std::copy(row.begin(), row.end(), reinterpret_cast<QRgb *>(img.scanLine(y)));
    }
    return img;
}

// The largest distance of any channel between the two pictures' averages over blocks
// of `block` x `block` pixels, and the mean of those distances: what an LED whose area
// takes in that block would show differently.
std::pair<double, double> blockDifference(const QImage &a, const QImage &b, int block)
{
    double worst = 0, sum = 0;
    int count = 0;
    for (int by = 0; by + block <= a.height(); by += block) {
        for (int bx = 0; bx + block <= a.width(); bx += block) {
            double d[3] = {0, 0, 0};
            for (int y = by; y < by + block; ++y) {
                for (int x = bx; x < bx + block; ++x) {
                    const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                    d[0] += qRed(p) - qRed(q);
                    d[1] += qGreen(p) - qGreen(q);
                    d[2] += qBlue(p) - qBlue(q);
                }
            }
            for (const double v : d) {
                worst = std::max(worst, std::abs(v) / (block * block));
                sum += std::abs(v) / (block * block);
                ++count;
            }
        }
    }
    return {worst, count ? sum / count : 0};
}

} // namespace

class TestAreaAverage : public QObject
{
    Q_OBJECT

private slots:
    void split_givesThePictureOfOneThread_data();
    void split_givesThePictureOfOneThread();
    void sampled_isExact_whenFootprintRowsAgree_data();
    void sampled_isExact_whenFootprintRowsAgree();
    void sampled_staysNearExact_atTheScaleOfAnLed_data();
    void sampled_staysNearExact_atTheScaleOfAnLed();
    void exactAverage_switchesBothWays();
    void split_leavesSharedPictureAlone();
    void pool_keepsItsThreadsAcrossFrames();
    void pool_runsPartsOnTheirOwnThreads();
    void pool_runsAllOnCallingThread_whenThreadsCannotStart();
};

void TestAreaAverage::split_givesThePictureOfOneThread_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("padding");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<bool>("bottomUp");
    QTest::addColumn<bool>("exact");

    // Picture heights that no thread count divides, fractional footprints both ways,
    // footprints large enough for the floating-point path, and pictures with fewer
    // rows than threads; the exact average and the sampled one.
    for (const bool exact : {true, false}) {
        const char *mode = exact ? "exact" : "sampled";
        auto row = [&](const char *name, QSize frame, QSize picture, int threads, int padding, bool mirrored,
                       bool bottomUp) {
            QTest::addRow("%s, %s", name, mode) << frame << picture << threads << padding << mirrored << bottomUp
                                                << exact;
        };
        row("1921x1087 to 240x135, 2 threads", {1921, 1087}, {240, 135}, 2, 0, false, false);
        row("1921x1087 to 240x135, 3 threads", {1921, 1087}, {240, 135}, 3, 4, false, false);
        row("1921x1087 to 240x135, 4 threads", {1921, 1087}, {240, 135}, 4, 0, true, true);
        row("3841x2161 to 548x308, 3 threads", {3841, 2161}, {548, 308}, 3, 12, false, true);
        row("3841x2161 to 1920x1079, 4 threads", {3841, 2161}, {1920, 1079}, 4, 0, true, false);
        row("1923x1085 to 9x5, 4 threads", {1923, 1085}, {9, 5}, 4, 0, false, false);
        row("37x23 to 37x23, 4 threads", {37, 23}, {37, 23}, 4, 8, true, true);
        row("37x23 to 7x3, 4 threads", {37, 23}, {7, 3}, 4, 0, false, false);
        row("37x23 to 5x1, 3 threads", {37, 23}, {5, 1}, 3, 0, true, false);
    }
}

void TestAreaAverage::split_givesThePictureOfOneThread()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, picture);
    QFETCH(int, threads);
    QFETCH(int, padding);
    QFETCH(bool, mirrored);
    QFETCH(bool, bottomUp);
    QFETCH(bool, exact);

    const QImage upright = photoLike(frameSize, quint32(frameSize.width() + threads));
    const Frame frame = frameFrom(upright, padding, mirrored, bottomUp);
    const Average mode = exact ? Average::Exact : Average::Sampled;
    const QImage one = shrunk(frame, picture, 1, mode);
    const QImage split = shrunk(frame, picture, threads, mode);
    QCOMPARE(split.size(), picture);
    QCOMPARE(split, one);
    // And both are the average asked for, not the same mistake twice.
    const QImage expected = exact ? areaAverage(upright, picture)
                                  : sampledAverage(upright, picture, AreaAverage::sampledRowsFor(picture.height()));
    QVERIFY(maxChannelDifference(one, expected) <= 2);
}

void TestAreaAverage::sampled_isExact_whenFootprintRowsAgree_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<int>("bands"); // frame rows of one colour band; 0: columns only
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<bool>("bottomUp");

    // Bands as tall as the footprints: whatever rows of a footprint are read, they
    // are all alike. Columns alone: the same down the whole frame, for fractional
    // footprints too.
    QTest::newRow("1920x1080 /8, bands of 8") << QSize(1920, 1080) << QSize(240, 135) << 8 << 1 << false << false;
    QTest::newRow("1920x1080 /8, bands of 8, mirrored bottom-up, 3 threads")
        << QSize(1920, 1080) << QSize(240, 135) << 8 << 3 << true << true;
    QTest::newRow("3840x2160 /12, bands of 12, 4 threads") << QSize(3840, 2160) << QSize(320, 180) << 12 << 4
                                                           << false << false;
    QTest::newRow("1280x720 /5, bands of 5") << QSize(1280, 720) << QSize(256, 144) << 5 << 1 << false << true;
    QTest::newRow("1921x1087 /8, columns") << QSize(1921, 1087) << QSize(240, 135) << 0 << 1 << false << false;
    QTest::newRow("1920x1080 /7, columns, 2 threads") << QSize(1920, 1080) << QSize(274, 154) << 0 << 2 << true
                                                      << false;
}

void TestAreaAverage::sampled_isExact_whenFootprintRowsAgree()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, picture);
    QFETCH(int, bands);
    QFETCH(int, threads);
    QFETCH(bool, mirrored);
    QFETCH(bool, bottomUp);

    const QImage upright = sameAlongFootprintRows(frameSize, bands, quint32(frameSize.height() + bands));
    const Frame frame = frameFrom(upright, 0, mirrored, bottomUp);
    const QImage sampled = shrunk(frame, picture, threads, Average::Sampled);
    // Only the rounding of the exact average itself.
    const int diff = maxChannelDifference(sampled, areaAverage(upright, picture));
    if (diff > 1) {
        const QString where = saveEvidence(sampled, areaAverage(upright, picture),
                                           QString::fromLatin1(QTest::currentDataTag()));
        QFAIL(qPrintable(QStringLiteral("off by %1 levels; see %2").arg(diff).arg(where)));
    }
}

void TestAreaAverage::sampled_staysNearExact_atTheScaleOfAnLed_data()
{
    QTest::addColumn<QImage>("upright");
    QTest::addColumn<int>("divisor");

    for (const QSize size : {QSize(1920, 1080), QSize(3840, 2160)}) {
        const QImage desktop = desktopLike(size), photo = photoLike(size, 5);
        // The dark band's edges at different rows of a footprint.
        const QImage early = bars(size, 0.505), late = bars(size, 1.73);
        for (const int d : {8, 7, 11}) {
            const int w = size.width(), h = size.height();
            QTest::addRow("%dx%d desktop /%d", w, h, d) << desktop << d;
            QTest::addRow("%dx%d photo /%d", w, h, d) << photo << d;
            QTest::addRow("%dx%d bars at 0.505 s /%d", w, h, d) << early << d;
            QTest::addRow("%dx%d bars at 1.73 s /%d", w, h, d) << late << d;
        }
    }
}

void TestAreaAverage::sampled_staysNearExact_atTheScaleOfAnLed()
{
    QFETCH(QImage, upright);
    QFETCH(int, divisor);

    const QSize picture = upright.size() / divisor;
    const Frame frame = frameFrom(upright, 0, false, false);
    const QImage sampled = shrunk(frame, picture, 0, Average::Sampled);
    const QImage exact = areaAverage(upright, picture);
    // Single picture pixels may differ a lot (a thin line between two rows read is
    // missed), but an LED takes in many: over blocks of 8 x 8 picture pixels at 1080p,
    // the least an LED's area covers, and of as much of the screen at other sizes
    // (16 x 16 at 4K). A full-contrast edge across a block lies inside one picture
    // row's footprint, in one of its k bands, which is counted as wholly on one side:
    // off by at most half a band, 255 / (2 k) for that row and 255 / (2 k B) for a
    // block of B rows; two such edges in one block at most, 255 / (k B): 8 levels with
    // four rows read at 1080p and two at 4K, the most that no LED shows. The mean over
    // all blocks stays below a level (rounding alone makes a quarter of one).
    const int block = 8 * upright.height() / 1080;
    const int k = AreaAverage::sampledRowsFor(picture.height());
    const auto [worst, mean] = blockDifference(sampled, exact, block);
    const double bound = 255.0 / 32;
    if (worst > bound || mean > 1.0) {
        const QString where = saveEvidence(sampled, exact, QString::fromLatin1(QTest::currentDataTag()));
        QFAIL(qPrintable(QStringLiteral("%1x%1 blocks off by %2 levels at worst (bound %3, %4 rows read), %5 on average; see %6")
                             .arg(block)
                             .arg(worst)
                             .arg(bound)
                             .arg(k)
                             .arg(mean)
                             .arg(where)));
    }
}

void TestAreaAverage::exactAverage_switchesBothWays()
{
    // The rows to read follow the switch on the next frame, for the same sizes.
    const QImage upright = photoLike({1921, 1087}, 13);
    const Frame frame = frameFrom(upright, 0, false, false);
    const QImage exact = shrunk(frame, {240, 135}, 1, Average::Exact);
    const QImage sampled = shrunk(frame, {240, 135}, 1, Average::Sampled);
    QVERIFY(exact != sampled);
    AreaAverage average;
    QVERIFY(!average.exactAverage());
    QImage picture(240, 135, QImage::Format_RGB32);
    average.shrink(frame.source, picture);
    QCOMPARE(picture, sampled);
    average.setExactAverage(true);
    average.shrink(frame.source, picture);
    QCOMPARE(picture, exact);
    average.setExactAverage(false);
    average.shrink(frame.source, picture);
    QCOMPARE(picture, sampled);
}

void TestAreaAverage::split_leavesSharedPictureAlone()
{
    // The last picture may still be held elsewhere (queued for encoding): the
    // threads write into a copy of their own, never into the one held.
    const Frame frame = frameFrom(photoLike({1921, 1087}, 7), 0, false, false);
    AreaAverage average;
    average.setThreads(4);
    QImage picture(240, 135, QImage::Format_RGB32);
    picture.fill(Qt::magenta);
    const QImage held = picture;
    average.shrink(frame.source, picture);
    QCOMPARE(held.pixel(0, 0), QColor(Qt::magenta).rgb());
    QCOMPARE(held.pixel(239, 134), QColor(Qt::magenta).rgb());
    QCOMPARE(picture, shrunk(frame, {240, 135}, 1, Average::Sampled));
}

void TestAreaAverage::pool_keepsItsThreadsAcrossFrames()
{
    const Frame frame = frameFrom(photoLike({640, 360}, 3), 0, false, false);
    AreaAverage average;
    average.setThreads(3);
    QImage picture(80, 45, QImage::Format_RGB32);
    const int before = threadCount();
    average.shrink(frame.source, picture);
    QCOMPARE(threadCount(), before + 2);
    for (int i = 0; i < 30; ++i)
        average.shrink(frame.source, picture);
    // Started once, kept between frames, and gone with their owner.
    QCOMPARE(threadCount(), before + 2);
    {
        AreaAverage other;
        other.setThreads(2);
        other.shrink(frame.source, picture);
        QCOMPARE(threadCount(), before + 3);
    }
    QCOMPARE(threadCount(), before + 2);
}

void TestAreaAverage::pool_runsPartsOnTheirOwnThreads()
{
    WorkerPool pool(3);
    QCOMPARE(pool.workers(), 3);
    std::thread::id first[6];
    for (int round = 0; round < 20; ++round) {
        std::thread::id ran[6];
        // Six parts for three workers: parts 4 and 5 on the calling thread.
        pool.run(6, [&](int part) { ran[part] = std::this_thread::get_id(); });
        QCOMPARE(ran[0], std::this_thread::get_id());
        QCOMPARE(ran[4], std::this_thread::get_id());
        QCOMPARE(ran[5], std::this_thread::get_id());
        const std::set<std::thread::id> workers{ran[1], ran[2], ran[3]};
        QCOMPARE(workers.size(), 3);
        QVERIFY(workers.count(std::this_thread::get_id()) == 0);
        if (round == 0)
            std::copy(std::begin(ran), std::end(ran), std::begin(first));
        for (int part = 1; part <= 3; ++part)
            QCOMPARE(ran[part], first[part]);
        // Fewer parts than workers: the idle ones are not waited for.
        int parts[3] = {0, 0, 0};
        pool.run(2, [&](int part) { parts[part] = 1; });
        QCOMPARE(parts[0] + parts[1] + parts[2], 2);
        QCOMPARE(parts[2], 0);
    }
}

void TestAreaAverage::pool_runsAllOnCallingThread_whenThreadsCannotStart()
{
    const Frame frame = frameFrom(photoLike({1921, 1087}, 11), 0, true, false);
    const QImage one = shrunk(frame, {240, 135}, 1, Average::Sampled);

    WorkerPool::setThreadStartsFailForTesting(true);
    const auto restore = qScopeGuard([] { WorkerPool::setThreadStartsFailForTesting(false); });
    const int before = threadCount();
    // One warning, when the pool is made; none per frame.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Could not start a thread for shrinking frames \\(.+\\); "
                                                           "using 1 of 4 threads$")));
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    AreaAverage average;
    average.setThreads(4);
    QImage picture(240, 135, QImage::Format_RGB32);
    for (int i = 0; i < 3; ++i) {
        picture.fill(Qt::magenta);
        average.shrink(frame.source, picture);
        QCOMPARE(picture, one);
    }
    QCOMPARE(threadCount(), before);

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Could not start a thread for shrinking frames \\(.+\\); "
                                                           "using 1 of 3 threads$")));
    WorkerPool pool(2);
    QCOMPARE(pool.workers(), 0);
    int ran = 0;
    pool.run(3, [&](int part) { ran |= 1 << part; });
    QCOMPARE(ran, 7);
}

QTEST_MAIN(TestAreaAverage)
#include "tst_areaaverage.moc"
