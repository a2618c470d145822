// The capture pipeline with real OpenGL (llvmpipe on the test's own X server): frames
// made here go through the real frame slot, and what reaches an in-test server on a
// loopback port is decoded and compared with the exact area average of the frame.
// Run on Qt's offscreen platform, where no OpenGL context can be made, the same tests
// prove the CPU path.
#include "framefixtures.h"
#include "qtestcompat.h"

#include "WaylandGrabber.h"
#include "frameshrinker.h"
#include "hyperionclient.h"
#include "hyperioncommands.h"
#include "lumavane.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>

using namespace fixtures;

namespace {

// Log lines seen so far, on top of QtTest's own handling.
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_log << message;
    // The client logs every command it sends; only warnings and worse are shown.
    if (type != QtDebugMsg && g_previousHandler)
        g_previousHandler(type, context, message);
}

bool logHas(const QString &text)
{
    return std::any_of(g_log.cbegin(), g_log.cend(), [&](const QString &l) { return l.contains(text); });
}

bool glExpected()
{
    // The X server of the test run has llvmpipe: OpenGL must work there, so a broken
    // context fails the test rather than quietly testing the fallback.
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

const QRegularExpression kNoGlWarning(QStringLiteral("^OpenGL is not usable, shrinking frames on the CPU instead"));

// Expects the fallback's warning where no OpenGL can be had.
void expectBackendWarning()
{
    if (!glExpected())
        QTest::ignoreMessage(QtWarningMsg, kNoGlWarning);
}

// The Hyperion side: takes one connection and splits what arrives into lines.
class Peer : public QObject
{
public:
    Peer()
    {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            socket = _server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this] {
                _buffer += socket->readAll();
                for (qsizetype nl; (nl = _buffer.indexOf('\n')) >= 0;) {
                    lines << _buffer.left(nl);
                    arrival << clock.elapsed();
                    _buffer.remove(0, nl + 1);
                }
            });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this] {
                closedAfterLines = int(lines.size());
                closed = true;
            });
        });
        clock.start();
    }

    quint16 port() const { return _server.serverPort(); }

    QList<QJsonObject> commands(const char *name) const
    {
        QList<QJsonObject> result;
        for (const QByteArray &line : lines) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QLatin1String("command")).toString() == QLatin1String(name))
                result << o;
        }
        return result;
    }

    QList<QByteArray> imageLines() const
    {
        QList<QByteArray> result;
        for (const QByteArray &line : lines) {
            if (line.startsWith("{\"command\":\"image\""))
                result << line;
        }
        return result;
    }

    QTcpSocket *socket = nullptr;
    QList<QByteArray> lines;
    QList<qint64> arrival;
    QElapsedTimer clock;
    bool closed = false;
    int closedAfterLines = -1;

private:
    QTcpServer _server;
    QByteArray _buffer;
};

QImage pictureOf(const QJsonObject &image)
{
    const QByteArray png = QByteArray::fromBase64(image.value(QLatin1String("imagedata")).toString().toLatin1());
    return QImage::fromData(png, "PNG");
}

OptionMap optionsFor(const Peer &peer, const OptionMap &extra = {})
{
    OptionMap options{{QStringLiteral("a"), QStringLiteral("127.0.0.1")},
                      {QStringLiteral("p"), QString::number(peer.port())}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        options.insert(it.key(), it.value());
    return options;
}

// Frames only from the test, with what the pipeline may assume of them.
class FedSource : public FrameSource
{
public:
    explicit FedSource(bool onlyOnChange) : _onlyOnChange(onlyOnChange) {}
    void start() override {}
    void setRetrying(bool) override {}
    bool framesOnlyOnChange() const override { return _onlyOnChange; }

private:
    bool _onlyOnChange;
};

// A pipeline connected to the peer whose frames come from the test only.
std::unique_ptr<Lumavane> connectedPipeline(Peer &peer, const OptionMap &extra = {},
                                            LaterPtr<FrameSource> source = {})
{
    expectBackendWarning();
    g_log.clear();
    // The GPU path where the display has one (llvmpipe, which auto would pass over);
    // elsewhere the CPU after the warning that OpenGL is not usable.
    OptionMap options = optionsFor(peer, extra);
    options.insert(QStringLiteral("shrink"), QStringLiteral("gpu"));
    const bool fed = bool(source);
    auto pipeline = std::make_unique<Lumavane>(options, std::move(source));
    // The screen of the test's X server is captured too; those frames are not wanted.
    if (!fed)
        QObject::disconnect(pipeline->frameSource(), nullptr, pipeline.get(), nullptr);
    if (!QTest::qWaitFor([&] { return logHas(QStringLiteral("Successfully connected")); }, 10000))
        return nullptr;
    return pipeline;
}

// One frame through the frame slot, and the time the socket needs to take its
// picture: pictures that come faster than that are replaced by newer ones.
void feed(Lumavane &pipeline, const QVideoFrame &frame)
{
    QMetaObject::invokeMethod(&pipeline, "_processFrame", Qt::DirectConnection, Q_ARG(QVideoFrame, frame));
    if (!QTest::qWaitFor([&] { return pipeline.client()->isIdle(); }, 5000))
        qWarning("the picture did not leave within 5 s");
}

// The same, for a frame that says where it changed.
void feed(Lumavane &pipeline, const QVideoFrame &frame, const FrameDamage &damage)
{
    QMetaObject::invokeMethod(&pipeline, "_processFrame", Qt::DirectConnection, Q_ARG(QVideoFrame, frame),
                              Q_ARG(FrameDamage, damage));
    if (!QTest::qWaitFor([&] { return pipeline.client()->isIdle(); }, 5000))
        qWarning("the picture did not leave within 5 s");
}

QVideoFrame bgrx(const QImage &img)
{
    return frameOf(img, layout("BGRX"));
}

} // namespace

class TestPipeline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void shrinker_usesOpenGl_whenDisplayHasIt();
    void shrinker_matchesAreaAverage_data();
    void shrinker_matchesAreaAverage();
    void shrinker_staysCorrect_whenConvertedAndMappedFramesAlternate();

    void processFrame_sendsPictureOfFrameSizeOverDivisor_data();
    void processFrame_sendsPictureOfFrameSizeOverDivisor();
    void processFrame_keepsColourAndCorners_data();
    void processFrame_keepsColourAndCorners();
    void processFrame_followsSkipRhythm_data();
    void processFrame_followsSkipRhythm();
    void processFrame_sendsNewSize_whenFrameSizeChanges();
    void processFrame_addsUpDamageOfSkippedFrames();
    void processFrame_warnsAndGoesOn_whenConversionFails_data();
    void processFrame_warnsAndGoesOn_whenConversionFails();
    void processFrame_warnsOnceAndSendsNothing_whenFrameSmallerThanDivisor();

    void inactivity_clearsOnlyForPositiveInterval_data();
    void inactivity_clearsOnlyForPositiveInterval();
    void inactivity_countsFromLastChangeOfPicture_data();
    void inactivity_countsFromLastChangeOfPicture();
    void destruction_sendsClearBeforeClosing();

    void grabber_deliversOnlyNewestFrame_whenMainThreadIsBusy();
    void grabber_deliversScreenFrames_onlyAfterStart();
    void lumavane_streamsScreenAndClearsOnSigterm();
};

void TestPipeline::initTestCase()
{
    g_previousHandler = qInstallMessageHandler(recordMessage);
    qInfo() << "platform" << QGuiApplication::platformName() << "- OpenGL expected:" << glExpected();
}

void TestPipeline::init()
{
    // Where OpenGL works, falling back to the CPU at any point is a failure.
    if (glExpected())
        QTest::failOnWarning(kNoGlWarning);
}

void TestPipeline::shrinker_usesOpenGl_whenDisplayHasIt()
{
    expectBackendWarning();
    FrameShrinker shrinker(FrameShrinker::Backend::GpuOnly);
    QCOMPARE(shrinker.usesGpu(), glExpected());
    FrameShrinker cpu(FrameShrinker::Backend::CpuOnly);
    QVERIFY(!cpu.usesGpu());

    // Left to itself where no device can draw in hardware (none here), it makes no
    // context at all and says once why it takes the CPU.
    if (!RenderDevice::find().mayBeHardware) {
        g_log.clear();
        FrameShrinker automatic;
        QVERIFY(!automatic.usesGpu());
        QVERIFY2(logHas(QStringLiteral("No hardware renderer for OpenGL here (")), qPrintable(g_log.join('\n')));
        QVERIFY(!logHas(QStringLiteral("OpenGL renderer")));
    }
    // Told that a device may draw, it asks a context and passes over a renderer that
    // draws in software, as llvmpipe does; what it made for asking is let go, and the
    // CPU shrinks as well as ever.
    g_log.clear();
    expectBackendWarning();
    FrameShrinker probed(FrameShrinker::Backend::Auto, RenderDevice::Finding{true, QStringLiteral("a device")});
    QVERIFY(!probed.usesGpu());
    QCOMPARE(logHas(QStringLiteral("draws in software: shrinking frames on the CPU")), glExpected());
    const QImage photo = photoLike({64, 48}, 5);
    const QImage actual = probed.shrinkFrame(bgrx(photo), {16, 12});
    QVERIFY(maxChannelDifference(actual, areaAverage(photo, {16, 12})) <= 2);
}

void TestPipeline::shrinker_matchesAreaAverage_data()
{
    QTest::addColumn<QImage>("upright");
    QTest::addColumn<QVideoFrame>("frame");
    QTest::addColumn<int>("divisor");
    QTest::addColumn<bool>("cpuOnly");
    QTest::addColumn<bool>("opaqueFourthByte");

    const QImage photo1080 = photoLike({1920, 1080});
    const QImage photoOdd = photoLike({1921, 1087}, 2);
    const QImage desktop = desktopLike({1920, 1080});
    const QImage small = photoLike({37, 23}, 3);
    const QImage desktop4k = desktopLike({3840, 2160});
    const QImage photo4k = photoLike({3840, 2160}, 5);
    const QImage photoOdd5 = photoLike({1923, 1085}, 6);
    for (const bool cpuOnly : {false, true}) {
        const char *backend = cpuOnly ? "cpu" : "auto";
        auto row = [&](const char *name, const QImage &img, const QVideoFrame &frame, int divisor) {
            const auto l = std::find_if(layouts().cbegin(), layouts().cend(),
                                         [&](const Layout &x) { return x.format == frame.pixelFormat(); });
            const bool opaque = l == layouts().cend() || l->alpha;
            QTest::addRow("%s %s", backend, name) << img << frame << divisor << cpuOnly << opaque;
        };
        row("1920x1080 /8 photo", photo1080, bgrx(photo1080), 8);
        row("1920x1080 /8 desktop", desktop, bgrx(desktop), 8);
        row("1921x1087 /8", photoOdd, bgrx(photoOdd), 8);
        row("1920x1080 /7", photo1080, bgrx(photo1080), 7);
        // Fractional footprints both ways (1080 / 67, 1920 / 120 whole), and frames
        // large enough to be split over threads on the CPU.
        row("1920x1080 /16 desktop", desktop, bgrx(desktop), 16);
        row("3840x2160 /2 desktop", desktop4k, bgrx(desktop4k), 2);
        row("3840x2160 /12 photo", photo4k, bgrx(photo4k), 12);
        row("1923x1085 /5 mirrored bottom-up", photoOdd5, frameOf(photoOdd5, layout("BGRX"), true, true), 5);
        // Footprints so large (213 x 216) that their sums are added in floating point.
        row("1920x1080 /200 photo", photo1080, bgrx(photo1080), 200);
        row("37x23 /1", small, bgrx(small), 1);
        row("37x23 /4", small, bgrx(small), 4);
        row("37x23 /23", small, bgrx(small), 23);
        for (const Layout &l : layouts()) {
            const QByteArray name = QByteArray(l.name) + " 37x23 /2 padded rows";
            row(name.constData(), small, frameOf(small, l, false, false, 12), 2);
        }
        row("BGRX mirrored", small, frameOf(small, layout("BGRX"), true, false), 3);
        row("RGBA bottom-up", small, frameOf(small, layout("RGBA"), false, true), 3);
        row("XRGB mirrored bottom-up", small, frameOf(small, layout("XRGB"), true, true), 3);
        // Whole-texel footprints (36 / 3, 24 / 3) take the integer path on the CPU.
        const QImage even = photoLike({36, 24}, 4);
        for (const Layout &l : layouts()) {
            const QByteArray name = QByteArray(l.name) + " 36x24 /3 mirrored bottom-up padded rows";
            row(name.constData(), even, frameOf(even, l, true, true, 8), 3);
        }
        row("QImage RGB32", small, QVideoFrame(small), 2);
        row("QImage RGBA8888", small, QVideoFrame(small.convertToFormat(QImage::Format_RGBA8888)), 2);
        const QVideoFrame nv12 = nv12Frame({64, 48});
        row("NV12 through conversion", nv12.toImage(), nv12, 4);
        // A rotated surface is left to Qt's conversion, which turns the picture.
        const QVideoFrame rotated = frameOf(small, layout("BGRA"), false, false, 0, false, QtVideo::Rotation::Clockwise90);
        QCOMPARE(rotated.toImage().size(), QSize(23, 37));
        row("BGRA rotated 90 through conversion", rotated.toImage(), rotated, 2);
        // Turned and mirrored surfaces are read as they lie: the memory in scan-line
        // order, turned clockwise, then mirrored. (Qt's own conversion mirrors before
        // turning on the CPU, after on the GPU; the fixture check is skipped here.)
        const QImage wide = photoLike({1921, 1083}, 7);
        for (const auto rotation : {QtVideo::Rotation::None, QtVideo::Rotation::Clockwise90,
                                    QtVideo::Rotation::Clockwise180, QtVideo::Rotation::Clockwise270}) {
            for (const bool mirrored : {false, true}) {
                auto shown = [&](const QImage &upright) {
                    // frameOf stores `upright` mirrored as asked; the surface mirrors after turning.
                    const QImage lying = mirrored ? flipped(upright, Qt::Horizontal) : upright;
                    const QImage turned = lying.transformed(QTransform().rotate(int(rotation)));
                    return mirrored ? flipped(turned, Qt::Horizontal) : turned;
                };
                for (const bool bottomUp : {false, true}) {
                    const QByteArray name = "BGRX 37x23 /2 turned " + QByteArray::number(int(rotation))
                        + (mirrored ? " mirrored" : "") + (bottomUp ? " bottom-up" : "");
                    row(name.constData(), shown(small), frameOf(small, layout("BGRX"), mirrored, bottomUp, 4, false, rotation), 2);
                }
                const QByteArray name = "BGRX 1921x1083 /8 turned " + QByteArray::number(int(rotation))
                    + (mirrored ? " mirrored" : "");
                row(name.constData(), shown(wide), frameOf(wide, layout("BGRX"), mirrored, false, 0, false, rotation), 8);
            }
        }
    }
}

void TestPipeline::shrinker_matchesAreaAverage()
{
    QFETCH(QImage, upright);
    QFETCH(QVideoFrame, frame);
    QFETCH(int, divisor);
    QFETCH(bool, cpuOnly);
    QFETCH(bool, opaqueFourthByte);

    // The fixture itself: Qt's own conversion shows the frame as intended. Only where
    // the fourth byte is opaque: with junk in the unused byte of the X formats, Qt's
    // GPU conversion takes it for alpha, which the shrinker rightly ignores.
    if (opaqueFourthByte)
        QCOMPARE(maxChannelDifference(frame.toImage(), upright), 0);

    if (!cpuOnly)
        expectBackendWarning();
    FrameShrinker shrinker(cpuOnly ? FrameShrinker::Backend::CpuOnly : FrameShrinker::Backend::GpuOnly);
    // The exact average on the CPU (the sampled default has tests of its own).
    shrinker.setExactAverage(true);
    const QSize picture(upright.width() / divisor, upright.height() / divisor);
    const QImage actual = shrinker.shrinkFrame(frame, picture);
    QVERIFY(!actual.isNull());
    QCOMPARE(actual.size(), picture);
    QCOMPARE(actual.format(), QImage::Format_RGB32);
    const QImage expected = areaAverage(upright, picture);
    const int diff = maxChannelDifference(actual, expected);
    if (diff > 2) {
        const QString where = saveEvidence(actual, expected, QString::fromLatin1(QTest::currentDataTag()));
        QFAIL(qPrintable(QStringLiteral("off by %1 levels; see %2").arg(diff).arg(where)));
    }
}

void TestPipeline::shrinker_staysCorrect_whenConvertedAndMappedFramesAlternate()
{
    // Qt's conversion renders with a context of its own and leaves it current; the
    // next mapped frame must still be drawn with the shrinker's context.
    expectBackendWarning();
    FrameShrinker shrinker(FrameShrinker::Backend::GpuOnly);
    const QVideoFrame nv12 = nv12Frame({64, 48});
    const QImage photo = photoLike({64, 48}, 9);
    const QList<std::pair<QVideoFrame, QImage>> frames{{nv12, nv12.toImage()}, {bgrx(photo), photo}};
    for (int round = 0; round < 3; ++round) {
        for (const auto &[frame, upright] : frames) {
            const QImage actual = shrinker.shrinkFrame(frame, {16, 12});
            const int diff = maxChannelDifference(actual, areaAverage(upright, {16, 12}));
            QVERIFY2(diff <= 2, qPrintable(QStringLiteral("round %1, %2: off by %3")
                                               .arg(round)
                                               .arg(frame.pixelFormat())
                                               .arg(diff)));
        }
    }
}

void TestPipeline::processFrame_sendsPictureOfFrameSizeOverDivisor_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<int>("divisor");
    QTest::addColumn<QSize>("picture");

    QTest::newRow("1920x1080 /8") << QSize(1920, 1080) << 8 << QSize(240, 135);
    QTest::newRow("1921x1087 /8") << QSize(1921, 1087) << 8 << QSize(240, 135);
    QTest::newRow("1920x1080 /7") << QSize(1920, 1080) << 7 << QSize(274, 154);
}

void TestPipeline::processFrame_sendsPictureOfFrameSizeOverDivisor()
{
    QFETCH(QSize, frameSize);
    QFETCH(int, divisor);
    QFETCH(QSize, picture);

    Peer peer;
    // --exact-average reaches the shrinker: without it the CPU would sample rows.
    auto pipeline = connectedPipeline(peer, {{QStringLiteral("scale"), QString::number(divisor)},
                                             {QStringLiteral("exact-average"), QString()}});
    QVERIFY(pipeline);
    const QImage frame = photoLike(frameSize, 5);
    feed(*pipeline, bgrx(frame));
    // The same frame again makes the same picture, which the LEDs already show.
    feed(*pipeline, bgrx(frame));
    QTRY_COMPARE(peer.imageLines().size(), 1);
    QTest::qWait(100);
    QCOMPARE(peer.imageLines().size(), 1);

    // Each image command starts with exactly the header the client builds for it.
    for (const QByteArray &line : peer.imageLines())
        QVERIFY2(line.startsWith(HyperionCommands::imageHeader(100, picture.width(), picture.height())),
                 line.left(120).constData());

    const QImage expected = areaAverage(frame, picture);
    for (const QJsonObject &image : peer.commands("image")) {
        QCOMPARE(image.value(QLatin1String("imagewidth")).toInt(), picture.width());
        QCOMPARE(image.value(QLatin1String("imageheight")).toInt(), picture.height());
        const QImage received = pictureOf(image);
        QCOMPARE(received.size(), picture);
        QVERIFY2(!received.hasAlphaChannel(), "written without alpha");
        const int diff = maxChannelDifference(received, expected);
        if (diff > 2)
            QFAIL(qPrintable(saveEvidence(received, expected, QString::fromLatin1(QTest::currentDataTag()))));
    }
}

void TestPipeline::processFrame_keepsColourAndCorners_data()
{
    QTest::addColumn<QString>("layoutName");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<bool>("bottomUp");

    for (const Layout &l : layouts())
        QTest::addRow("%s", l.name) << QString::fromLatin1(l.name) << false << false;
    QTest::newRow("BGRX mirrored") << QStringLiteral("BGRX") << true << false;
    QTest::newRow("BGRX bottom-up") << QStringLiteral("BGRX") << false << true;
}

void TestPipeline::processFrame_keepsColourAndCorners()
{
    QFETCH(QString, layoutName);
    QFETCH(bool, mirrored);
    QFETCH(bool, bottomUp);

    Peer peer;
    auto pipeline = connectedPipeline(peer);
    QVERIFY(pipeline);
    const Layout &l = layout(layoutName.toLatin1().constData());

    QImage flat(640, 360, QImage::Format_RGB32);
    flat.fill(qRgb(200, 30, 90));
    feed(*pipeline, frameOf(flat, l, mirrored, bottomUp));
    // 640/8 x 360/8 = 80x45 picture; the blocks cover 2x2 picture pixels.
    feed(*pipeline, frameOf(cornerBlocks({640, 360}, 16), l, mirrored, bottomUp));
    QTRY_COMPARE(peer.commands("image").size(), 2);

    const QImage single = pictureOf(peer.commands("image").at(0));
    QCOMPARE(single.size(), QSize(80, 45));
    QCOMPARE(maxChannelDifference(single, areaAverage(flat, {80, 45})), 0);

    const QImage corners = pictureOf(peer.commands("image").at(1));
    QCOMPARE(QColor(corners.pixel(0, 0)), QColor(Qt::red));
    QCOMPARE(QColor(corners.pixel(79, 0)), QColor(Qt::green));
    QCOMPARE(QColor(corners.pixel(0, 44)), QColor(Qt::blue));
    QCOMPARE(QColor(corners.pixel(79, 44)), QColor(Qt::white));
    QCOMPARE(QColor(corners.pixel(40, 22)), QColor(128, 128, 128));
}

void TestPipeline::processFrame_followsSkipRhythm_data()
{
    QTest::addColumn<int>("frameSkip");
    QTest::addColumn<QString>("frames"); // V valid, I invalid
    QTest::addColumn<QList<int>>("sent"); // numbers of the valid frames that go out

    QTest::newRow("skip 0") << 0 << "VVIVV" << QList<int>{1, 2, 3, 4};
    QTest::newRow("skip 2, invalid frames in between") << 2 << "VIVIIVVVIVVVV" << QList<int>{3, 6, 9};
    // The last frame was skipped and nothing follows it: it still goes out, late.
    QTest::newRow("skip 1, the last one skipped") << 1 << "IVVVVIV" << QList<int>{2, 4, 5};
    QTest::newRow("skip 3, two left over") << 3 << "VVVVVV" << QList<int>{4, 6};
}

void TestPipeline::processFrame_followsSkipRhythm()
{
    QFETCH(int, frameSkip);
    QFETCH(QString, frames);
    QFETCH(QList<int>, sent);

    Peer peer;
    auto pipeline = connectedPipeline(peer, {{QStringLiteral("frameskip"), QString::number(frameSkip)}});
    QVERIFY(pipeline);
    // Valid frame number n is a flat frame whose red channel is 10 n.
    int valid = 0;
    for (const QChar c : frames) {
        if (c == QLatin1Char('I')) {
            feed(*pipeline, QVideoFrame());
            continue;
        }
        ++valid;
        QImage flat(160, 96, QImage::Format_RGB32);
        flat.fill(qRgb(10 * valid, 50, 60));
        feed(*pipeline, bgrx(flat));
    }
    QTRY_COMPARE(peer.commands("image").size(), sent.size());
    QTest::qWait(400); // past the delay of a left-over frame: nothing more
    QCOMPARE(peer.commands("image").size(), sent.size());
    QList<int> got;
    for (const QJsonObject &image : peer.commands("image"))
        got << qRed(pictureOf(image).pixel(0, 0)) / 10;
    QCOMPARE(got, sent);
}

void TestPipeline::processFrame_addsUpDamageOfSkippedFrames()
{
    // Every other frame is passed over. Frame 3, passed over, changed a block that
    // frame 4 did not touch: frame 4's picture must still show it, as the full
    // average of frame 4 does (the CPU keeps the rows that frame 4's own damage
    // misses).
    Peer peer;
    auto pipeline = connectedPipeline(
        peer, {{QStringLiteral("frameskip"), QStringLiteral("1")}, {QStringLiteral("exact-average"), QString()}});
    QVERIFY(pipeline);
    const auto changed = [](QImage image, const QRect &r) {
        for (int y = r.top(); y <= r.bottom(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = r.left(); x <= r.right(); ++x)
                line[x] ^= 0x808080;
        }
        return image;
    };
    const QRect second(0, 0, 16, 8), third(40, 48, 16, 16), fourth(144, 88, 16, 8);
    const QImage one = photoLike(QSize(160, 96), 11);
    const QImage two = changed(one, second);
    const QImage three = changed(two, third);
    const QImage four = changed(three, fourth);
    feed(*pipeline, bgrx(one), FrameDamage::whole());
    feed(*pipeline, bgrx(two), FrameDamage::of(second));
    QTRY_VERIFY(!peer.commands("image").isEmpty());
    feed(*pipeline, bgrx(three), FrameDamage::of(third));
    feed(*pipeline, bgrx(four), FrameDamage::of(fourth));
    const QImage expected = areaAverage(four, QSize(20, 12));
    QTRY_VERIFY(!peer.commands("image").isEmpty()
                && maxChannelDifference(pictureOf(peer.commands("image").last()), expected) <= 2);
}

void TestPipeline::processFrame_sendsNewSize_whenFrameSizeChanges()
{
    Peer peer;
    auto pipeline = connectedPipeline(peer, {{QStringLiteral("exact-average"), QString()}});
    QVERIFY(pipeline);
    const QList<QSize> sizes{{1920, 1080}, {1280, 720}, {1280, 720}, {2560, 1440}, {1920, 1080}};
    for (int i = 0; i < sizes.size(); ++i) {
        feed(*pipeline, bgrx(photoLike(sizes.at(i), quint32(i + 1))));
        QTRY_COMPARE(peer.commands("image").size(), i + 1);
    }
    for (int i = 0; i < sizes.size(); ++i) {
        const QJsonObject image = peer.commands("image").at(i);
        const QSize picture = sizes.at(i) / 8;
        QCOMPARE(QSize(image.value(QLatin1String("imagewidth")).toInt(), image.value(QLatin1String("imageheight")).toInt()),
                 picture);
        const QImage received = pictureOf(image);
        QCOMPARE(received.size(), picture);
        QVERIFY(maxChannelDifference(received, areaAverage(photoLike(sizes.at(i), quint32(i + 1)), picture)) <= 2);
    }
}

void TestPipeline::processFrame_warnsAndGoesOn_whenConversionFails_data()
{
    QTest::addColumn<QVideoFrame>("bad");

    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::yellow);
    QTest::newRow("mapping fails") << frameOf(img, layout("BGRX"), false, false, 0, true);
    QVideoFrameFormat jpeg({64, 48}, QVideoFrameFormat::Format_Jpeg);
    std::vector<MemoryBuffer::Plane> junk{{QByteArray(300, 'j'), 300}};
    QTest::newRow("undecodable JPEG") << QVideoFrame(std::make_unique<MemoryBuffer>(jpeg, std::move(junk)));
}

void TestPipeline::processFrame_warnsAndGoesOn_whenConversionFails()
{
    QFETCH(QVideoFrame, bad);

    Peer peer;
    // Skip 1: the bad frame is valid frame 2 and counts, so frame 4 is the next one out.
    auto pipeline = connectedPipeline(peer, {{QStringLiteral("f"), QStringLiteral("1")}});
    QVERIFY(pipeline);
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(qRgb(0, 0, 250));
    feed(*pipeline, bgrx(img)); // 1: skipped
    QTest::ignoreMessage(QtWarningMsg, "Failed to convert QVideoFrame to QImage.");
    feed(*pipeline, bad);       // 2: processed, fails
    img.fill(qRgb(0, 250, 0));
    feed(*pipeline, bgrx(img)); // 3: skipped
    img.fill(qRgb(250, 0, 0));
    feed(*pipeline, bgrx(img)); // 4: processed
    QTRY_COMPARE(peer.commands("image").size(), 1);
    QCOMPARE(QColor(pictureOf(peer.commands("image").at(0)).pixel(0, 0)), QColor(250, 0, 0));
}

void TestPipeline::processFrame_warnsOnceAndSendsNothing_whenFrameSmallerThanDivisor()
{
    Peer peer;
    auto pipeline = connectedPipeline(peer);
    QVERIFY(pipeline);
    QImage tiny(7, 30, QImage::Format_RGB32);
    tiny.fill(Qt::cyan);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Frame of 7 x 30 is smaller than the divisor 8")));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("smaller than the divisor")));
    for (int i = 0; i < 3; ++i)
        feed(*pipeline, bgrx(tiny));
    QImage fine(16, 16, QImage::Format_RGB32);
    fine.fill(Qt::magenta);
    feed(*pipeline, bgrx(fine));
    QTRY_COMPARE(peer.commands("image").size(), 1);
    const QImage received = pictureOf(peer.commands("image").at(0));
    QCOMPARE(received.size(), QSize(2, 2));
    QCOMPARE(QColor(received.pixel(1, 1)), QColor(Qt::magenta));
}

void TestPipeline::inactivity_clearsOnlyForPositiveInterval_data()
{
    QTest::addColumn<QString>("inactive");
    QTest::addColumn<bool>("clears");

    QTest::newRow("not given") << QString() << false;
    QTest::newRow("negative") << QStringLiteral("-1") << false;
    QTest::newRow("1 s") << QStringLiteral("1") << true;
}

void TestPipeline::inactivity_clearsOnlyForPositiveInterval()
{
    QFETCH(QString, inactive);
    QFETCH(bool, clears);

    Peer peer;
    OptionMap extra;
    if (!inactive.isNull())
        extra.insert(QStringLiteral("inactive"), inactive);
    auto pipeline = connectedPipeline(peer, extra);
    QVERIFY(pipeline);
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::darkYellow);
    feed(*pipeline, bgrx(img));
    QTRY_COMPARE(peer.commands("image").size(), 1);
    if (clears)
        QTRY_VERIFY_WITH_TIMEOUT(!peer.commands("clear").isEmpty(), 5000);
    else
        QTest::qWait(2500);
    QCOMPARE(!peer.commands("clear").isEmpty(), clears);
}

void TestPipeline::inactivity_countsFromLastChangeOfPicture_data()
{
    QTest::addColumn<bool>("onlyOnChange");
    QTest::newRow("frames at the source's own pace") << false;
    QTest::newRow("frames only when the screen changed") << true;
}

void TestPipeline::inactivity_countsFromLastChangeOfPicture()
{
    QFETCH(bool, onlyOnChange);
    Peer peer;
    auto pipeline = connectedPipeline(peer, {{QStringLiteral("i"), QStringLiteral("1")}},
                                      makeLater<FedSource>(onlyOnChange));
    QVERIFY(pipeline);

    // A busy screen: a new picture every 200 ms for 2.5 s, far more than the 1 s
    // interval: no clear.
    QTimer feeder;
    int fed = 0;
    connect(&feeder, &QTimer::timeout, this, [&] {
        QImage img(64, 48, QImage::Format_RGB32);
        img.fill(qRgb(10 * (fed % 20), 80, 90));
        feed(*pipeline, bgrx(img));
        ++fed;
    });
    feeder.start(200);
    QTRY_VERIFY_WITH_TIMEOUT(fed >= 12, 10000);
    QVERIFY2(peer.commands("clear").isEmpty(), "cleared while the screen kept changing");

    // Frames keep coming but show the same thing, as an X server delivers them
    // from a still screen: nothing more is sent, and the LEDs are cleared a whole
    // interval after the last change, then again every interval.
    feeder.stop();
    QObject::disconnect(&feeder, nullptr, this, nullptr);
    // Every changed picture went out; the last may still be on its way to the peer.
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands("image").size(), qsizetype(fed), 5000);
    const qsizetype images = peer.commands("image").size();
    QImage still(64, 48, QImage::Format_RGB32);
    still.fill(qRgb(10 * ((fed - 1) % 20), 80, 90));
    // When and what reached the peer: (arrival, line) of the images and clears.
    const auto timeline = [&] {
        QList<QPair<qint64, QByteArray>> events;
        for (int i = 0; i < peer.lines.size(); ++i) {
            const QByteArray &line = peer.lines.at(i);
            if (line.startsWith("{\"command\":\"image\"") || line.contains("\"clear\""))
                events.append({peer.arrival.at(i), line.startsWith("{\"command\":\"image\"") ? "image" : "clear"});
        }
        return events;
    };
    const auto shown = [&](const QList<QPair<qint64, QByteArray>> &events) {
        QStringList out;
        for (const auto &e : events)
            out << QStringLiteral("%1 %2").arg(QString::fromLatin1(e.second)).arg(e.first);
        return out.join(QLatin1String(", "));
    };
    if (!onlyOnChange) {
        connect(&feeder, &QTimer::timeout, this, [&] { feed(*pipeline, bgrx(still)); });
        feeder.start(200);
        QTRY_COMPARE_WITH_TIMEOUT(peer.commands("clear").size(), 2, 6000);
        feeder.stop();
        QCOMPARE(peer.commands("image").size(), images);
        const auto events = timeline().mid(images - 1);
        QCOMPARE(events.size(), 3);
        QVERIFY2(events[1].first - events[0].first >= 900, qPrintable(shown(events)));
        QVERIFY2(events[2].first - events[1].first >= 900, qPrintable(shown(events)));
        return;
    }

    // Where a frame means the screen changed, a still screen sends none. After the
    // clear, a frame of the very screen shown before it brings the picture back, and
    // the next clear follows a whole interval after that picture.
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands("clear").size(), 1, 6000);
    feed(*pipeline, bgrx(still));
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands("image").size(), images + 1, 5000);
    QCOMPARE(pictureOf(peer.commands("image").last()), pictureOf(peer.commands("image").at(images - 1)));
    // A repeat of that picture, with the LEDs lit, is no news.
    feed(*pipeline, bgrx(still));
    QTRY_COMPARE_WITH_TIMEOUT(peer.commands("clear").size(), 2, 6000);
    QCOMPARE(peer.commands("image").size(), images + 1);
    const auto events = timeline().mid(images - 1);
    QCOMPARE(events.size(), 4);
    QVERIFY2(events[1].first - events[0].first >= 900, qPrintable(shown(events)));
    QVERIFY2(events[3].first - events[2].first >= 900, qPrintable(shown(events)));
}

void TestPipeline::destruction_sendsClearBeforeClosing()
{
    Peer peer;
    auto pipeline = connectedPipeline(peer);
    QVERIFY(pipeline);
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(Qt::white);
    feed(*pipeline, bgrx(img));
    QTRY_COMPARE(peer.commands("image").size(), 1);
    const QPointer<FrameSource> source = pipeline->frameSource();
    QVERIFY(source);
    pipeline.reset();
    QVERIFY(source.isNull()); // the frame source, and its capture, went with the pipeline
    QTRY_VERIFY(peer.closed);
    QVERIFY(!peer.lines.isEmpty());
    QCOMPARE(peer.closedAfterLines, int(peer.lines.size()));
    QCOMPARE(peer.lines.last(), QByteArray("{\"command\":\"clear\",\"priority\":100}"));
}

void TestPipeline::grabber_deliversOnlyNewestFrame_whenMainThreadIsBusy()
{
    WaylandGrabber grabber;
    QSignalSpy ready(&grabber, &WaylandGrabber::frameReady);
    QList<QVideoFrame> frames;
    for (int i = 0; i < 50; ++i) {
        QImage img(8, 8, QImage::Format_RGB32);
        img.fill(qRgb(i, 0, 0));
        frames << QVideoFrame(img);
    }
    // Frames come from another thread while the main thread does not look: only the
    // newest waits, and it is delivered once the main thread is back.
    std::unique_ptr<QThread> producer(QThread::create([&] {
        for (const QVideoFrame &f : frames) {
            QMetaObject::invokeMethod(&grabber, "handleFrame", Qt::DirectConnection, Q_ARG(QVideoFrame, f));
            QMetaObject::invokeMethod(&grabber, "handleFrame", Qt::DirectConnection, Q_ARG(QVideoFrame, QVideoFrame()));
        }
    }));
    producer->start();
    QVERIFY(producer->wait(10000));
    QCOMPARE(ready.size(), 0);
    QVERIFY(ready.wait(2000));
    QTest::qWait(50);
    QCOMPARE(ready.size(), 1);
    QVERIFY(ready.first().at(0).value<QVideoFrame>() == frames.last()); // the same shared frame, not a copy

    // The next one is delivered on its own again.
    QMetaObject::invokeMethod(&grabber, "handleFrame", Qt::DirectConnection, Q_ARG(QVideoFrame, frames.first()));
    QVERIFY(ready.wait(2000));
    QCOMPARE(ready.size(), 2);
    QVERIFY(ready.last().at(0).value<QVideoFrame>() == frames.first());
}

void TestPipeline::grabber_deliversScreenFrames_onlyAfterStart()
{
    if (!glExpected())
        QSKIP("needs the test's X server to capture from; the offscreen platform has no screen to capture");
    auto grabber = std::make_unique<WaylandGrabber>();
    QSignalSpy ready(grabber.get(), &WaylandGrabber::frameReady);
    QVERIFY(!ready.wait(1000));
    grabber->start();
    QVERIFY(ready.wait(10000));
    const QVideoFrame frame = ready.first().at(0).value<QVideoFrame>();
    QVERIFY(frame.isValid());
    QCOMPARE(frame.size(), QGuiApplication::primaryScreen()->size());
}

void TestPipeline::lumavane_streamsScreenAndClearsOnSigterm()
{
    if (!glExpected())
        QSKIP("needs the test's X server to capture from");
    Peer peer;
    QProcess p;
    p.start(QStringLiteral(LUMAVANE_BIN), {"-a", "127.0.0.1", "-p", QString::number(peer.port())});
    QVERIFY(p.waitForStarted());
    auto stop = qScopeGuard([&] {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    });
    // The test's X screen is captured and streamed as it is.
    // A still screen: one picture, not one per frame.
    QTRY_VERIFY_WITH_TIMEOUT(peer.commands("image").size() >= 1, 20000);
    QTest::qWait(1000);
    QCOMPARE(peer.commands("image").size(), 1);
    const QImage received = pictureOf(peer.commands("image").first());
    QCOMPARE(received.size(), QGuiApplication::primaryScreen()->size() / 8);
    QElapsedTimer exit;
    exit.start();
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(30000));
    qInfo() << "exit" << exit.elapsed() << "ms after SIGTERM";
    QVERIFY2(exit.elapsed() < 3000, qPrintable(QString::number(exit.elapsed())));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QTRY_VERIFY(peer.closed);
    QCOMPARE(peer.closedAfterLines, int(peer.lines.size()));
    QCOMPARE(peer.lines.last(), QByteArray("{\"command\":\"clear\",\"priority\":100}"));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(!err.contains(QLatin1String("OpenGL is not usable")), qPrintable(err.left(2000)));
}

QTEST_MAIN(TestPipeline)
#include "tst_pipeline.moc"
