// The CPU area average split over its pool of threads: the same picture, to the bit,
// as on one thread, over sizes that split unevenly; threads started once and kept;
// and a system that refuses threads, where the calling thread does all the work.
#include "framefixtures.h"

#include "areaaverage.h"
#include "workerpool.h"

#include <QDir>
#include <set>
#include <QtTest>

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

QImage shrunk(const Frame &frame, QSize picture, int threads)
{
    AreaAverage average;
    average.setThreads(threads);
    QImage out(picture, QImage::Format_RGB32);
    out.fill(Qt::magenta);
    average.shrink(frame.source, out);
    return out;
}

} // namespace

class TestAreaAverage : public QObject
{
    Q_OBJECT

private slots:
    void split_givesThePictureOfOneThread_data();
    void split_givesThePictureOfOneThread();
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

    // Picture heights that no thread count divides, fractional footprints both ways,
    // footprints large enough for the floating-point path, and pictures with fewer
    // rows than threads.
    QTest::newRow("1921x1087 to 240x135, 2 threads") << QSize(1921, 1087) << QSize(240, 135) << 2 << 0 << false << false;
    QTest::newRow("1921x1087 to 240x135, 3 threads") << QSize(1921, 1087) << QSize(240, 135) << 3 << 4 << false << false;
    QTest::newRow("1921x1087 to 240x135, 4 threads") << QSize(1921, 1087) << QSize(240, 135) << 4 << 0 << true << true;
    QTest::newRow("3841x2161 to 548x308, 3 threads") << QSize(3841, 2161) << QSize(548, 308) << 3 << 12 << false << true;
    QTest::newRow("3841x2161 to 1920x1079, 4 threads") << QSize(3841, 2161) << QSize(1920, 1079) << 4 << 0 << true << false;
    QTest::newRow("1923x1085 to 9x5, 4 threads") << QSize(1923, 1085) << QSize(9, 5) << 4 << 0 << false << false;
    QTest::newRow("37x23 to 37x23, 4 threads") << QSize(37, 23) << QSize(37, 23) << 4 << 8 << true << true;
    QTest::newRow("37x23 to 7x3, 4 threads") << QSize(37, 23) << QSize(7, 3) << 4 << 0 << false << false;
    QTest::newRow("37x23 to 5x1, 3 threads") << QSize(37, 23) << QSize(5, 1) << 3 << 0 << true << false;
}

void TestAreaAverage::split_givesThePictureOfOneThread()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, picture);
    QFETCH(int, threads);
    QFETCH(int, padding);
    QFETCH(bool, mirrored);
    QFETCH(bool, bottomUp);

    const QImage upright = photoLike(frameSize, quint32(frameSize.width() + threads));
    const Frame frame = frameFrom(upright, padding, mirrored, bottomUp);
    const QImage one = shrunk(frame, picture, 1);
    const QImage split = shrunk(frame, picture, threads);
    QCOMPARE(split.size(), picture);
    QCOMPARE(split, one);
    // And both are the area average, not the same mistake twice.
    QVERIFY(maxChannelDifference(one, areaAverage(upright, picture)) <= 2);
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
    QCOMPARE(picture, shrunk(frame, {240, 135}, 1));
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
    const QImage one = shrunk(frame, {240, 135}, 1);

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

QTEST_GUILESS_MAIN(TestAreaAverage)
#include "tst_areaaverage.moc"
