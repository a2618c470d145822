// The PNG writer: every picture decodes, through Qt's reader as through a server's,
// to exactly the pixels it was given, and the files stay about as small as Qt's own.
#include "framefixtures.h"
#include "pngencoder.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>

using namespace fixtures;

class TestPng : public QObject
{
    Q_OBJECT

private slots:
    void encode_decodesToSamePixels_data();
    void encode_decodesToSamePixels();
    void encode_oneEncoderForEveryKindOfContent();
    void encode_refusesWhatItCannotWrite();
    void encode_staysAsSmallAsQtsWriter_data();
    void encode_staysAsSmallAsQtsWriter();
};

namespace {

QByteArray qtPng(const QImage &image, int quality)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(quality);
    writer.write(image);
    return png;
}

QImage noise(QSize size, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    return image;
}

// A desktop with a photo in a window over half of it: neither flat nor noise.
QImage desktopWithPhoto(QSize size)
{
    QImage image = desktopLike(size);
    QPainter p(&image);
    p.drawImage(QPoint(size.width() / 3, size.height() / 5),
                photoLike(QSize(size.width() / 2, size.height() * 3 / 5), 7));
    return image;
}

// Rows of one colour each, changing down the screen: every row differs from the one
// above, but alike along the row.
QImage verticalGradient(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        const int v = y * 255 / std::max(1, size.height() - 1);
        std::fill_n(reinterpret_cast<QRgb *>(image.scanLine(y)), size.width(), qRgb(v, 40, 255 - v));
    }
    return image;
}

} // namespace

void TestPng::encode_decodesToSamePixels_data()
{
    QTest::addColumn<QImage>("image");

    // 3 × 2, one colour a pixel, every channel at both ends somewhere:
    //   red    green  blue
    //   white  black  (1,2,3)
    QImage tiny(3, 2, QImage::Format_RGB32);
    const QRgb pixels[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
                           qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(1, 2, 3)};
    for (int i = 0; i < 6; ++i)
        tiny.setPixel(i % 3, i / 3, pixels[i]);
    QTest::newRow("3x2 fixture") << tiny;
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(qRgb(7, 130, 250));
    QTest::newRow("1x1") << one;
    QTest::newRow("odd width, noise") << noise({241, 3}, 1);
    QTest::newRow("odd height, noise") << noise({2, 135}, 2);
    QTest::newRow("240x135 desktop-like") << desktopLike({240, 135});
    QTest::newRow("240x135 photo-like") << photoLike({240, 135});
    for (QSize size : {QSize(240, 135), QSize(480, 270)}) {
        const QByteArray tag = QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height());
        QTest::newRow(QByteArray("bars " + tag).constData()) << testPatternBars(size, 2.3);
        QTest::newRow(QByteArray("desktop with a photo " + tag).constData()) << desktopWithPhoto(size);
        QTest::newRow(QByteArray("vertical gradient " + tag).constData()) << verticalGradient(size);
    }
    QTest::newRow("1920x1080 noise (-s 1)") << noise({1920, 1080}, 3);
    QImage argb = noise({17, 9}, 4).convertToFormat(QImage::Format_ARGB32);
    argb.setPixel(0, 0, qRgba(10, 20, 30, 0)); // alpha is not written: the screen is opaque
    QTest::newRow("ARGB32, alpha ignored") << argb;
}

void TestPng::encode_decodesToSamePixels()
{
    QFETCH(QImage, image);
    PngEncoder encoder;
    const QByteArray png = encoder.encode(image);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage decoded = QImage::fromData(png, "PNG");
    QVERIFY(!decoded.isNull());
    QCOMPARE(decoded.size(), image.size());
    QVERIFY(!decoded.hasAlphaChannel());
    QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32));
    // The encoder keeps its buffers: a second, different picture comes out whole too.
    const QImage other = flipped(image, Qt::Horizontal | Qt::Vertical);
    QCOMPARE(QImage::fromData(encoder.encode(other), "PNG").convertToFormat(QImage::Format_RGB32),
             other.convertToFormat(QImage::Format_RGB32));
}

void TestPng::encode_oneEncoderForEveryKindOfContent()
{
    // One encoder, as the program keeps it, through pictures that each want another
    // way of deflating, and back: nothing of one picture leaks into the next.
    const QImage pictures[] = {photoLike({240, 135}), testPatternBars({240, 135}, 0.5), desktopWithPhoto({240, 135}),
                               photoLike({240, 135}, 2), desktopLike({480, 270}), testPatternBars({240, 135}, 1.5),
                               desktopWithPhoto({240, 135}), testPatternBars({480, 270}, 4.0)};
    PngEncoder encoder;
    for (const QImage &picture : pictures) {
        const QImage decoded = QImage::fromData(encoder.encode(picture), "PNG");
        QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), picture);
    }
}

void TestPng::encode_refusesWhatItCannotWrite()
{
    PngEncoder encoder;
    QVERIFY(encoder.encode(QImage()).isEmpty());
    QVERIFY(encoder.encode(QImage(4, 4, QImage::Format_Grayscale8)).isEmpty());
}

void TestPng::encode_staysAsSmallAsQtsWriter_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("desktop-like 240x135") << desktopLike({240, 135});
    QTest::newRow("photo-like 240x135") << photoLike({240, 135});
    QTest::newRow("photo-like 480x270") << photoLike({480, 270});
    QTest::newRow("bars 240x135") << testPatternBars({240, 135}, 2.3);
    QTest::newRow("bars 480x270") << testPatternBars({480, 270}, 2.3);
    QTest::newRow("desktop with a photo 240x135") << desktopWithPhoto({240, 135});
    QTest::newRow("vertical gradient 240x135") << verticalGradient({240, 135});
}

void TestPng::encode_staysAsSmallAsQtsWriter()
{
    QFETCH(QImage, image);
    PngEncoder encoder;
    // Qt's writer at quality 89 (zlib level 1), what the pictures were written with before.
    const QByteArray before = qtPng(image, 89);
    QElapsedTimer clock;
    clock.start();
    qint64 ours = 0, theirs = 0;
    QByteArray png;
    for (int i = 0; i < 20; ++i) {
        clock.restart();
        png = encoder.encode(image);
        ours += clock.nsecsElapsed();
        clock.restart();
        qtPng(image, 89);
        theirs += clock.nsecsElapsed();
    }
    qInfo("%s: %lld bytes in %.2f ms, Qt's writer %lld bytes in %.2f ms", QTest::currentDataTag(),
          qint64(png.size()), double(ours) / 20e6, qint64(before.size()), double(theirs) / 20e6);
    QVERIFY2(png.size() <= before.size() * 11 / 10, qPrintable(QString::number(png.size())));
}

QTEST_MAIN(TestPng)
#include "tst_png.moc"
