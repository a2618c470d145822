// The LED adjustments applied to the picture itself: each option on a few colours,
// the options together, neutral values, against levels worked out by hand from the
// classic server's arithmetic (its tables' integer division, its HSV and HSL steps).
#include "options.h"
#include "pictureadjustment.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

// Options as on the command line: "r=128,0,0 t=255,200,150".
LedAdjustments adjustmentsOf(const QString &options)
{
    OptionMap map;
    for (const QString &pair : options.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        map.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    return LumavaneCli::settingsFrom(map).adjustments;
}

QImage filled(QRgb colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(4, 3, format);
    image.fill(colour);
    return image;
}

QString rgbText(QRgb c)
{
    return QStringLiteral("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

} // namespace

class TestPictureAdjust : public QObject
{
    Q_OBJECT

private slots:
    void apply_givesClassicLevels_data();
    void apply_givesClassicLevels();
    void neutral_makesNoPass_data();
    void neutral_makesNoPass();
    void apply_keepsPictureAndTakesOtherFormats();
    void cost_perPicture_isSmall_data();
    void cost_perPicture_isSmall();
};

void TestPictureAdjust::apply_givesClassicLevels_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QRgb>("in");
    QTest::addColumn<QRgb>("out");

    // -r/-g/-b: a channel's own level times its colour's, /255; what it carries into
    // the others by how far it exceeds them; each channel at most its own colour's.
    QTest::newRow("r 128: red as 128") << "r=128,0,0" << qRgb(255, 0, 0) << qRgb(128, 0, 0);
    QTest::newRow("r 128: grey's red halved") << "r=128,0,0" << qRgb(128, 128, 128) << qRgb(64, 128, 128);
    QTest::newRow("r 128: white") << "r=128,0,0" << qRgb(255, 255, 255) << qRgb(128, 255, 255);
    QTest::newRow("r 128: black") << "r=128,0,0" << qRgb(0, 0, 0) << qRgb(0, 0, 0);
    // 200 red over 100 green: green gets 100*10/255 = 3.
    QTest::newRow("r 255,10,0: red carries into green") << "r=255,10,0" << qRgb(200, 100, 50) << qRgb(200, 103, 50);
    QTest::newRow("g 75,210,0: green") << "g=75,210,0" << qRgb(0, 255, 0) << qRgb(75, 210, 0);
    // 100*210/255 = 82; no channel exceeds another.
    QTest::newRow("g 75,210,0: grey") << "g=75,210,0" << qRgb(100, 100, 100) << qRgb(100, 82, 100);
    QTest::newRow("b 0,10,160: blue") << "b=0,10,160" << qRgb(0, 0, 255) << qRgb(0, 10, 160);

    // -t: each channel times its value, /255.
    QTest::newRow("t: white as given") << "t=255,200,150" << qRgb(255, 255, 255) << qRgb(255, 200, 150);
    QTest::newRow("t: grey 128") << "t=255,200,150" << qRgb(128, 128, 128) << qRgb(128, 100, 75);

    // -d: a channel below its threshold goes dark (0.1 of 255 is 25.5).
    QTest::newRow("d 0.1: dark grey to black") << "d=0.1,0.1,0.1" << qRgb(16, 16, 16) << qRgb(0, 0, 0);
    QTest::newRow("d 0.1: either side of 25.5") << "d=0.1,0.1,0.1" << qRgb(25, 26, 200) << qRgb(0, 26, 200);
    QTest::newRow("d 0.5,0,0: red alone") << "d=0.5,0,0" << qRgb(127, 127, 127) << qRgb(0, 127, 127);

    // -l luminance gain (HSL): white at half is 127.5, truncated.
    QTest::newRow("l gain 0.5: white") << "l=0.5,0.0,1.0" << qRgb(255, 255, 255) << qRgb(127, 127, 127);
    QTest::newRow("l gain 0.5: red") << "l=0.5,0.0,1.0" << qRgb(255, 0, 0) << qRgb(127, 0, 0);
    // Luminance minimum: what is darker becomes grey of that luminance (0.2*255 = 51).
    QTest::newRow("l minimum 0.2: black") << "l=1.0,0.2,1.0" << qRgb(0, 0, 0) << qRgb(51, 51, 51);
    QTest::newRow("l minimum 0.2: grey above it") << "l=1.0,0.2,1.0" << qRgb(128, 128, 128) << qRgb(128, 128, 128);
    // Saturation gain (HSV): none left is grey at the value; half of red's 255 is 127,
    // which the server's integer HSV brings back as 255,128,127.
    QTest::newRow("l saturation 0: red") << "l=1.0,0.0,0.0" << qRgb(255, 0, 0) << qRgb(255, 255, 255);
    QTest::newRow("l saturation 0: orange") << "l=1.0,0.0,0.0" << qRgb(200, 100, 50) << qRgb(200, 200, 200);
    QTest::newRow("l saturation 0.5: red") << "l=1.0,0.0,0.5" << qRgb(255, 0, 0) << qRgb(255, 128, 127);

    // Together, in the server's order: transform, threshold, colour, temperature.
    const QString all = QStringLiteral("r=128,0,0 t=255,200,150 d=0.1,0.1,0.1 l=1.0,0.0,1.0");
    QTest::newRow("all: white") << all << qRgb(255, 255, 255) << qRgb(128, 200, 150);
    // 16 goes dark first; 200*200/255 = 156.
    QTest::newRow("all: dark red, green, blue") << all << qRgb(16, 200, 255) << qRgb(0, 156, 150);
    // Saturation gone, then the rest: white's red at 128, green and blue by temperature.
    QTest::newRow("all, saturation 0: red") << "r=128,0,0 t=255,200,150 d=0.1,0.1,0.1 l=1.0,0.0,0.0"
                                            << qRgb(255, 0, 0) << qRgb(128, 200, 150);
    QTest::newRow("threshold and temperature: one table") << "d=0.1,0.1,0.1 t=255,200,150" << qRgb(20, 255, 128)
                                                          << qRgb(0, 200, 75);
}

void TestPictureAdjust::apply_givesClassicLevels()
{
    QFETCH(QString, options);
    QFETCH(QRgb, in);
    QFETCH(QRgb, out);
    const PictureAdjustment adjustment(adjustmentsOf(options));
    QVERIFY(!adjustment.isNeutral());
    const QImage adjusted = adjustment.apply(filled(in));
    QCOMPARE(adjusted.size(), QSize(4, 3));
    for (int y = 0; y < adjusted.height(); ++y)
        for (int x = 0; x < adjusted.width(); ++x)
            QCOMPARE(rgbText(adjusted.pixel(x, y)), rgbText(out));
    // The function says the same as the object.
    QCOMPARE(rgbText(adjustedPicture(adjustmentsOf(options), filled(in)).pixel(1, 1)), rgbText(out));
}

void TestPictureAdjust::neutral_makesNoPass_data()
{
    QTest::addColumn<QString>("options");
    QTest::newRow("none") << "";
    QTest::newRow("red as red") << "r=255,0,0";
    QTest::newRow("every colour as itself") << "r=255,0,0 g=0,255,0 b=0,0,255";
    QTest::newRow("temperature 255") << "t=255,255,255";
    QTest::newRow("threshold 0") << "d=0,0,0";
    QTest::newRow("transform 1,0,1") << "l=1.0,0.0,1.0";
    QTest::newRow("all neutral") << "r=255,0,0 t=255,255,255 d=0,0,0 l=1,0,1";
}

void TestPictureAdjust::neutral_makesNoPass()
{
    QFETCH(QString, options);
    const PictureAdjustment adjustment(adjustmentsOf(options));
    QVERIFY(adjustment.isNeutral());
    QImage picture(240, 135, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x, y, (x * y) & 255));
    const QImage same = adjustment.apply(picture);
    // Not a copy: the very same pixels.
    QCOMPARE(same.constBits(), picture.constBits());
}

void TestPictureAdjust::apply_keepsPictureAndTakesOtherFormats()
{
    const PictureAdjustment adjustment(adjustmentsOf(QStringLiteral("r=128,0,0")));
    const QImage picture = filled(qRgb(255, 0, 0));
    const QImage adjusted = adjustment.apply(picture);
    QCOMPARE(rgbText(picture.pixel(0, 0)), rgbText(qRgb(255, 0, 0)));
    QCOMPARE(rgbText(adjusted.pixel(0, 0)), rgbText(qRgb(128, 0, 0)));
    QCOMPARE(adjusted.format(), QImage::Format_RGB32);
    const QImage fromArgb = adjustment.apply(filled(qRgb(255, 0, 0), QImage::Format_ARGB32));
    QCOMPARE(rgbText(fromArgb.pixel(0, 0)), rgbText(qRgb(128, 0, 0)));
    const QImage fromRgb888 = adjustment.apply(filled(qRgb(255, 0, 0), QImage::Format_RGB888));
    QCOMPARE(fromRgb888.format(), QImage::Format_RGB32);
    QCOMPARE(rgbText(fromRgb888.pixel(0, 0)), rgbText(qRgb(128, 0, 0)));
    QVERIFY(adjustment.apply(QImage()).isNull());
}

void TestPictureAdjust::cost_perPicture_isSmall_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<int>("boundUs");
    // Bounds for a loaded machine with sanitizers; the figures measured are printed.
    QTest::newRow("threshold and temperature (tables)") << "d=0.1,0.1,0.1 t=255,200,150" << 5000;
    QTest::newRow("colours (tables of differences)") << "r=255,10,0 g=75,210,0 b=0,10,160" << 5000;
    QTest::newRow("every option") << "r=255,10,0 g=75,210,0 b=0,10,160 t=255,255,250 d=0.0025,0.005,0.01 l=0.9,0.01,0.8"
                                  << 20000;
}

void TestPictureAdjust::cost_perPicture_isSmall()
{
    QFETCH(QString, options);
    QFETCH(int, boundUs);
    const PictureAdjustment adjustment(adjustmentsOf(options));
    QImage picture(240, 135, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x, y * 2, (x * y) & 255));
    constexpr int kRounds = 200;
    qint64 sum = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kRounds; ++i)
        sum += adjustment.apply(picture).constBits()[i];
    const double us = double(timer.nsecsElapsed()) / kRounds / 1000.0;
    qInfo("%s: %.1f us per 240x135 picture (checksum %lld)", qPrintable(options), us, sum);
    QVERIFY2(us < boundUs, qPrintable(QString::number(us)));
}

QTEST_GUILESS_MAIN(TestPictureAdjust)
#include "tst_pictureadjust.moc"
