// The CPU shrink of a frame that says where it changed: only the picture rows under
// the change are averaged again, and the picture is, to the bit, the full average of
// the new frame, for changes at the edges, across footprints, in frames stored
// mirrored, bottom-up or turned by a quarter; changes of frames loaded but never
// shrunk still count; a frame without damage, or of another geometry, is averaged
// whole.
#include "framefixtures.h"

#include "frameshrinker.h"

#include <QtTest>

using namespace fixtures;

namespace {

// A frame whose memory holds `lying` as it is (BGRX), described as mirrored,
// bottom-up and turned as told: what a compositor's buffer of a turned output is.
QVideoFrame lyingFrame(const QImage &lying, bool mirrored, bool bottomUp, QtVideo::Rotation rotation, int padding = 8)
{
    MemoryBuffer::Plane plane;
    plane.bytesPerLine = 4 * lying.width() + padding;
    plane.bytes = QByteArray(qsizetype(plane.bytesPerLine) * lying.height(), char(0x33));
    for (int y = 0; y < lying.height(); ++y) {
        // RGB32 is BGRX in memory on a little-endian machine.
        std::memcpy(plane.bytes.data() + qsizetype(y) * plane.bytesPerLine, lying.constScanLine(y),
                    size_t(4 * lying.width()));
    }
    QVideoFrameFormat format(lying.size(), QVideoFrameFormat::Format_BGRX8888);
    format.setMirrored(mirrored);
    if (bottomUp)
        format.setScanLineDirection(QVideoFrameFormat::BottomToTop);
    format.setRotation(rotation);
    return QVideoFrame(std::make_unique<MemoryBuffer>(format, std::vector<MemoryBuffer::Plane>{plane}));
}

// `image` with every channel moved by half its range inside `changed`: a change that
// shows in any footprint it touches, however few of its texels.
QImage changedIn(const QImage &image, const QRegion &changed)
{
    QImage out = image.copy();
    for (const QRect &r : changed) {
        for (int y = r.top(); y <= r.bottom(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = r.left(); x <= r.right(); ++x)
                line[x] ^= 0x808080;
        }
    }
    return out;
}

QImage fullAverage(const QVideoFrame &frame, QSize picture, bool exact)
{
    FrameShrinker fresh(FrameShrinker::Backend::CpuOnly);
    fresh.setExactAverage(exact);
    return fresh.shrinkFrame(frame, picture).copy();
}

using Rects = QList<QRect>;

} // namespace

class TestShrinkDamage : public QObject
{
    Q_OBJECT

private slots:
    void changedRows_giveTheFullAverage_data();
    void changedRows_giveTheFullAverage();
    void changesOfFramesNotShrunk_stillCount();
    void frameWithoutDamage_orOfAnotherGeometry_isAveragedWhole();
};

void TestShrinkDamage::changedRows_giveTheFullAverage_data()
{
    QTest::addColumn<QSize>("lyingSize"); // the frame as it lies in memory
    QTest::addColumn<QSize>("picture");   // upright
    QTest::addColumn<Rects>("changes");   // in memory, as the frame lies
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<bool>("bottomUp");
    QTest::addColumn<QtVideo::Rotation>("rotation");

    const auto none = QtVideo::Rotation::None;
    const QSize hd(1920, 1080), odd(1921, 1087), small(240, 135);
    // Whole footprints of 8x8 texels, and fractional ones (8.004 x 8.05): a frame
    // row there is shared by two picture rows.
    QTest::newRow("top edge") << hd << small << Rects{{0, 0, 1920, 2}} << false << false << none;
    QTest::newRow("bottom right corner") << hd << small << Rects{{1917, 1078, 3, 2}} << false << false << none;
    QTest::newRow("first row of a footprint") << hd << small << Rects{{700, 8, 1, 1}} << false << false << none;
    QTest::newRow("last row of a footprint") << hd << small << Rects{{700, 15, 1, 1}} << false << false << none;
    QTest::newRow("across footprints") << hd << small << Rects{{333, 13, 300, 37}} << false << false << none;
    QTest::newRow("row shared by two footprints") << odd << small << Rects{{5, 8, 2, 1}} << false << false << none;
    QTest::newRow("fractional, across footprints")
        << odd << small << Rects{{1000, 500, 97, 61}, {0, 1086, 1921, 1}} << false << false << none;
    QTest::newRow("two apart") << hd << small << Rects{{10, 20, 30, 5}, {1800, 1000, 100, 40}} << false << false
                               << none;
    QTest::newRow("bottom-up, top of memory") << odd << small << Rects{{0, 0, 400, 9}} << false << true << none;
    QTest::newRow("bottom-up, row shared by two")
        << odd << small << Rects{{5, 1078, 2, 1}, {900, 600, 10, 10}} << false << true << none;
    QTest::newRow("mirrored, left edge") << hd << small << Rects{{0, 300, 4, 100}} << true << false << none;
    QTest::newRow("mirrored, bottom-up") << odd << small << Rects{{1900, 7, 21, 3}} << true << true << none;
    // Turned by a quarter: shrunk as it lies, its rows the lying picture's rows.
    QTest::newRow("turned 90") << odd.transposed() << small << Rects{{0, 0, 3, 5}, {600, 1300, 40, 17}} << false
                               << false << QtVideo::Rotation::Clockwise90;
    QTest::newRow("turned 270, mirrored")
        << odd.transposed() << small << Rects{{1000, 1915, 87, 6}} << true << false << QtVideo::Rotation::Clockwise270;
    QTest::newRow("turned 90, bottom-up, mirrored")
        << hd.transposed() << small << Rects{{17, 0, 1, 1}, {500, 1911, 80, 9}} << true << true
        << QtVideo::Rotation::Clockwise90;
    QTest::newRow("small footprints") << QSize(37, 23) << QSize(12, 7) << Rects{{36, 3, 1, 1}} << false << true << none;
}

void TestShrinkDamage::changedRows_giveTheFullAverage()
{
    QFETCH(QSize, lyingSize);
    QFETCH(QSize, picture);
    QFETCH(Rects, changes);
    QFETCH(bool, mirrored);
    QFETCH(bool, bottomUp);
    QFETCH(QtVideo::Rotation, rotation);

    QRegion changed;
    for (const QRect &r : changes)
        changed += r;
    const QImage before = photoLike(lyingSize, 7);
    const QImage after = changedIn(before, changed);
    const QVideoFrame first = lyingFrame(before, mirrored, bottomUp, rotation);
    const QVideoFrame second = lyingFrame(after, mirrored, bottomUp, rotation);

    // Both averages: the exact one, and the default that reads some rows of each
    // footprint (a change on a row it does not read need not show there).
    for (const bool exact : {true, false}) {
        FrameShrinker shrinker(FrameShrinker::Backend::CpuOnly);
        shrinker.setExactAverage(exact);
        const QImage firstPicture = shrinker.shrinkFrame(first, picture).copy();
        QCOMPARE(firstPicture.size(), picture);
        const QImage actual = shrinker.shrinkFrame(second, changed, picture).copy();
        const QImage expected = fullAverage(second, picture, exact);
        if (actual != expected)
            qWarning().noquote() << "evidence:"
                                 << saveEvidence(actual, expected,
                                                 QString::fromLatin1(QTest::currentDataTag())
                                                     + (exact ? QStringLiteral("-exact") : QStringLiteral("-sampled")));
        QCOMPARE(actual, expected);
        // The change shows, and only the rows under it were worked out again.
        if (exact)
            QVERIFY(actual != firstPicture);
        const int rows = rotation == QtVideo::Rotation::None || rotation == QtVideo::Rotation::Clockwise180
            ? picture.height()
            : picture.width();
        QVERIFY2(shrinker.rowsAveraged() > 0 && shrinker.rowsAveraged() < rows / 2,
                 qPrintable(QStringLiteral("%1 of %2 rows").arg(shrinker.rowsAveraged()).arg(rows)));
    }
}

void TestShrinkDamage::changesOfFramesNotShrunk_stillCount()
{
    // Frame two is loaded and let go unshrunk (a frame too small for its picture, a
    // read back without a shrink); frame three changed elsewhere. Its picture must
    // show both changes, as the full average of frame three does.
    const QSize size(1921, 1087), picture(240, 135);
    const QRegion second(QRect(100, 40, 200, 30)), third(QRect(900, 800, 50, 50));
    const QImage one = photoLike(size, 3);
    const QImage two = changedIn(one, second);
    const QImage three = changedIn(two, third);
    const auto none = QtVideo::Rotation::None;

    FrameShrinker shrinker(FrameShrinker::Backend::CpuOnly);
    shrinker.shrinkFrame(lyingFrame(one, false, true, none), picture);
    QVERIFY(shrinker.load(lyingFrame(two, false, true, none), second));
    shrinker.readBack();
    const QVideoFrame last = lyingFrame(three, false, true, none);
    const QImage actual = shrinker.shrinkFrame(last, third, picture).copy();
    QCOMPARE(actual, fullAverage(last, picture, false));
    QVERIFY(shrinker.rowsAveraged() < picture.height() / 2);
}

void TestShrinkDamage::frameWithoutDamage_orOfAnotherGeometry_isAveragedWhole()
{
    const QSize size(1920, 1080), picture(240, 135);
    const QImage one = photoLike(size, 5);
    const QImage two = changedIn(one, QRegion(0, 0, 1920, 1080));
    const auto none = QtVideo::Rotation::None;
    FrameShrinker shrinker(FrameShrinker::Backend::CpuOnly);
    shrinker.shrinkFrame(lyingFrame(one, false, false, none), picture);
    QCOMPARE(shrinker.rowsAveraged(), picture.height());

    // No damage: all of it may have changed.
    const QVideoFrame whole = lyingFrame(two, false, false, none);
    QCOMPARE(shrinker.shrinkFrame(whole, picture), fullAverage(whole, picture, false));
    QCOMPARE(shrinker.rowsAveraged(), picture.height());

    // The same pixels stored bottom-up, with a small damage that would be true of
    // its memory: the orientation changed, so the last picture is no base.
    const QVideoFrame flipped = lyingFrame(two, false, true, none);
    QCOMPARE(shrinker.shrinkFrame(flipped, QRegion(0, 0, 1, 1), picture), fullAverage(flipped, picture, false));
    QCOMPARE(shrinker.rowsAveraged(), picture.height());

    // Another picture size.
    const QVideoFrame next = lyingFrame(one, false, true, none);
    QCOMPARE(shrinker.shrinkFrame(next, QRegion(0, 0, 1, 1), QSize(120, 67)), fullAverage(next, QSize(120, 67), false));
    QCOMPARE(shrinker.rowsAveraged(), 67);

    // Nothing changed: nothing averaged, the same picture.
    const QImage kept = shrinker.shrinkFrame(next, QRegion(), QSize(120, 67)).copy();
    QCOMPARE(shrinker.rowsAveraged(), 0);
    QCOMPARE(kept, fullAverage(next, QSize(120, 67), false));
}

QTEST_GUILESS_MAIN(TestShrinkDamage)
#include "tst_shrinkdamage.moc"
