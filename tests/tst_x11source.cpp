// lumavane's own X11 capture on a real X server (Xvfb): the pixels of the chosen
// RandR monitor, upright and at its exact place; no work on a still screen; a small
// change still read; reads spaced by the rate cap; frames still held never written
// over; a display without MIT-SHM; a monitor past the screen's edge, a screen resized
// while streaming, a mode switch under a read, failures that last (said once, tried
// once a second); events xcb read along with a reply; each frame's damage, with
// which the CPU shrink makes exactly the full average; and the command line's
// --output and --list-outputs.
#include "x11/x11events.h"
#include "x11/x11source.h"

#include "frameshrinker.h"
#include "procstats.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <future>
#include <thread>
#include <sys/socket.h>
#include <memory>

// A failure that lasts, made by the real server: while this is set, the GetImage
// requests of this process name a window that does not exist, and the server answers
// each with an error (BadDrawable). This definition comes before libxcb's.
std::atomic<bool> gRefuseGetImage{false};

extern "C" xcb_get_image_cookie_t xcb_get_image(xcb_connection_t *c, uint8_t format, xcb_drawable_t drawable, int16_t x,
                                               int16_t y, uint16_t width, uint16_t height, uint32_t planeMask)
{
    using Real = xcb_get_image_cookie_t (*)(xcb_connection_t *, uint8_t, xcb_drawable_t, int16_t, int16_t, uint16_t,
                                            uint16_t, uint32_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "xcb_get_image"));
    return real(c, format, gRefuseGetImage ? XCB_NONE : drawable, x, y, width, height, planeMask);
}

namespace {

// Draws on the root window of a display, as a client of its own.
class Screen
{
public:
    explicit Screen(const QByteArray &display = {})
    {
        _c = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &_screenNumber);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(_c));
        for (int i = 0; i < _screenNumber; ++i)
            xcb_screen_next(&it);
        _root = it.data->root;
        _size = QSize(it.data->width_in_pixels, it.data->height_in_pixels);
        _gc = xcb_generate_id(_c);
        const quint32 black = 0;
        xcb_create_gc(_c, _gc, _root, XCB_GC_FOREGROUND, &black);
    }
    ~Screen() { xcb_disconnect(_c); }
    bool ok() const { return !xcb_connection_has_error(_c); }
    QSize size() const { return _size; }
    xcb_connection_t *connection() const { return _c; }
    quint32 root() const { return _root; }

    void fill(const QRect &r, QRgb colour)
    {
        const quint32 pixel = colour & 0xffffff;
        xcb_change_gc(_c, _gc, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rect{qint16(r.x()), qint16(r.y()), quint16(r.width()), quint16(r.height())};
        xcb_poly_fill_rectangle(_c, _root, _gc, 1, &rect);
    }
    // Everything drawn so far has reached the server.
    void sync() { std::free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr)); }

private:
    xcb_connection_t *_c = nullptr;
    int _screenNumber = 0;
    quint32 _root = 0;
    quint32 _gc = 0;
    QSize _size;
};

constexpr QRgb kOutside = 0x404040;
constexpr QRgb kQuadrants[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00}; // TL, TR, BL, BR

// The area in four flat quadrants, the rest of the screen another colour.
void drawQuadrants(Screen &screen, const QRect &area)
{
    screen.fill(QRect(QPoint(0, 0), screen.size()), kOutside);
    const int hw = area.width() / 2, hh = area.height() / 2;
    screen.fill(QRect(area.x(), area.y(), hw, hh), kQuadrants[0]);
    screen.fill(QRect(area.x() + hw, area.y(), area.width() - hw, hh), kQuadrants[1]);
    screen.fill(QRect(area.x(), area.y() + hh, hw, area.height() - hh), kQuadrants[2]);
    screen.fill(QRect(area.x() + hw, area.y() + hh, area.width() - hw, area.height() - hh), kQuadrants[3]);
    screen.sync();
}

// A copy of what a frame's memory shows now; a null image when it cannot be read.
QImage pictureOf(const QVideoFrame &frame)
{
    QVideoFrame f(frame);
    if (!f.map(QVideoFrame::ReadOnly))
        return {};
    // BGRx in memory is what QImage calls RGB32 on a little-endian machine.
    QImage image = QImage(f.bits(0), f.width(), f.height(), f.bytesPerLine(0), QImage::Format_RGB32).copy();
    f.unmap();
    return image;
}

// The frames a source hands on, each as a copy of its picture.
struct Frames {
    QList<QImage> images;
    QList<qint64> atMs;
    QElapsedTimer clock;

    explicit Frames(X11Source &source)
    {
        clock.start();
        QObject::connect(&source, &FrameSource::frameReady, [this](const QVideoFrame &frame) {
            const QImage image = pictureOf(frame);
            if (image.isNull())
                return;
            images.append(image);
            atMs.append(clock.elapsed());
        });
    }
    bool waitFor(int count, int ms = 10000)
    {
        return QTest::qWaitFor([&] { return images.size() >= count; }, ms);
    }
};

QRgb at(const QImage &image, int x, int y)
{
    return image.pixel(x, y) & 0xffffff;
}

void run(const QStringList &args)
{
    QProcess p;
    p.start(args.first(), args.mid(1));
    QVERIFY2(p.waitForFinished(10000), qPrintable(args.join(' ')));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

// The screen's one output switched to the mode called `name` and the screen to that
// mode's size, on `screen`'s own connection: it works while that connection holds
// the server grabbed, as no other client (xrandr) could.
bool switchMode(Screen &screen, const QByteArray &name)
{
    xcb_connection_t *c = screen.connection();
    auto *res = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, screen.root()),
                                                             nullptr);
    if (!res)
        return false;
    auto freeRes = qScopeGuard([&] { std::free(res); });
    const xcb_randr_mode_info_t *modes = xcb_randr_get_screen_resources_current_modes(res);
    const char *names = reinterpret_cast<const char *>(xcb_randr_get_screen_resources_current_names(res));
    const xcb_randr_mode_info_t *mode = nullptr;
    for (int i = 0, offset = 0; i < xcb_randr_get_screen_resources_current_modes_length(res); offset += modes[i].name_len, ++i) {
        if (QByteArray(names + offset, modes[i].name_len) == name)
            mode = &modes[i];
    }
    if (!mode || res->num_crtcs < 1 || res->num_outputs < 1)
        return false;
    xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res)[0];
    xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
    const QSize size(mode->width, mode->height);
    const auto setSize = [&] {
        return !xcb_request_check(c, xcb_randr_set_screen_size_checked(c, screen.root(), quint16(size.width()),
                                                                       quint16(size.height()), quint32(size.width() / 4),
                                                                       quint32(size.height() / 4)));
    };
    const auto setCrtc = [&] {
        auto *r = xcb_randr_set_crtc_config_reply(c, xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME,
                                                                               res->config_timestamp, 0, 0, mode->id,
                                                                               XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
                                                  nullptr);
        const bool ok = r && r->status == XCB_RANDR_SET_CONFIG_SUCCESS;
        std::free(r);
        return ok;
    };
    // A screen never smaller than the output on it: the output shrinks first, the
    // screen grows first.
    return size.width() < screen.size().width() ? setCrtc() && setSize() : setSize() && setCrtc();
}

// A 1280x720 mode, "lumavane-small", for the screen's one output (made once; the
// server keeps it between the tests).
bool haveSmallMode()
{
    static const bool made = [] {
        run({QStringLiteral("xrandr"), QStringLiteral("--newmode"), QStringLiteral("lumavane-small"), QStringLiteral("0"),
             QStringLiteral("1280"), QStringLiteral("1280"), QStringLiteral("1280"), QStringLiteral("1280"),
             QStringLiteral("720"), QStringLiteral("720"), QStringLiteral("720"), QStringLiteral("720")});
        run({QStringLiteral("xrandr"), QStringLiteral("--addmode"), QStringLiteral("screen"),
             QStringLiteral("lumavane-small")});
        return !QTest::currentTestFailed();
    }();
    return made;
}

// Both pictures left in the build tree for a look.
QString fixturesSave(const QImage &actual, const QImage &expected, qsizetype frame)
{
    QDir dir(QStringLiteral(LUMAVANE_BUILD_DIR "/test-evidence"));
    dir.mkpath(QStringLiteral("."));
    const QString stem = dir.filePath(QStringLiteral("x11-damage-frame%1").arg(frame));
    actual.save(stem + QStringLiteral("-actual.png"));
    expected.save(stem + QStringLiteral("-expected.png"));
    return stem + QStringLiteral("-{actual,expected}.png");
}

QStringList gCaptureLines;
QtMessageHandler gPreviousHandler = nullptr;

void keepCaptureLines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QByteArray(context.category) == "lumavane.capture")
        gCaptureLines.append(text);
    gPreviousHandler(type, context, text);
}

} // namespace

class TestX11Source : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void pixels_showMonitorUpright_data();
    void pixels_showMonitorUpright();
    void stillScreen_readsNothing_butSmallCornerChangeIsRead();
    void rateCap_spacesReads_firstChangeReadAtOnce();
    void heldFrames_areNeverWrittenOver();
    void monitorPastTheEdge_isReadClippedToTheScreen_data();
    void monitorPastTheEdge_isReadClippedToTheScreen();
    void monitorOffTheScreen_saidOnce_readWhenItComesOn();
    void screenResized_whileStreaming_picturesOfTheNewSizeFollow_data();
    void screenResized_whileStreaming_picturesOfTheNewSizeFollow();
    void modeSwitch_underARead_keepsMitShm_data();
    void modeSwitch_underARead_keepsMitShm();
    void eventsReadWithAReply_areHandedOnAtOnce();
    void damage_coversEachChange_andShrinksToTheFullAverage_data();
    void damage_coversEachChange_andShrinksToTheFullAverage();
    void failingReads_saidOncePerEpisode_triedOncePerSecond();
    void displayWithoutShm_isReadWithGetImage();
    void output_unknownName_exitsTwoListingNames_data();
    void output_unknownName_exitsTwoListingNames();
    void listOutputs_printsMonitors();

private:
    Screen _screen;
};

void TestX11Source::initTestCase()
{
    QVERIFY2(_screen.ok(), "no X display");
    gPreviousHandler = qInstallMessageHandler(keepCaptureLines);
}

void TestX11Source::cleanup()
{
    // Quietly: most tests made no such monitor.
    QProcess xrandr;
    xrandr.start(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QStringLiteral("ODD")});
    xrandr.waitForFinished(10000);
    // The screen at its size again, after a test that changed it.
    xrandr.start(QStringLiteral("xrandr"), {QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"),
                                            QStringLiteral("1920x1080"), QStringLiteral("--fb"), QStringLiteral("1920x1080")});
    xrandr.waitForFinished(10000);
    gCaptureLines.clear();
}

void TestX11Source::pixels_showMonitorUpright_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<bool>("shm");
    const QRect whole(0, 0, 1920, 1080);
    const QRect odd(101, 57, 333, 211);
    const QRect farCorner(1587, 869, 333, 211); // ends at the screen's last pixel
    for (const bool shm : {true, false}) {
        const char *how = shm ? "MIT-SHM" : "GetImage";
        QTest::addRow("primary, %s", how) << QString() << whole << shm;
        QTest::addRow("odd monitor, %s", how) << QStringLiteral("ODD") << odd << shm;
        QTest::addRow("odd monitor at the far corner, %s", how) << QStringLiteral("ODD") << farCorner << shm;
    }
}

void TestX11Source::pixels_showMonitorUpright()
{
    QFETCH(QString, output);
    QFETCH(QRect, area);
    QFETCH(bool, shm);
    if (!output.isEmpty())
        run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), output,
             QStringLiteral("%1/100x%2/60+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y()),
             QStringLiteral("none")});
    drawQuadrants(_screen, area);

    X11Source source({QString(), output, 60, shm});
    Frames frames(source);
    bool unavailable = false;
    connect(&source, &X11Source::unavailable, this, [&] { unavailable = true; });
    source.start();
    QVERIFY(!unavailable);
    QVERIFY(frames.waitFor(1));
    QCOMPARE(source.stats().shm, shm);
    const QImage image = frames.images.first();
    QCOMPARE(image.size(), area.size());
    const int w = image.width(), h = image.height();
    // The corners tell a mirrored, flipped or shifted frame from the right one; the
    // colour around the monitor must not show at its edges.
    QCOMPARE(at(image, 0, 0), kQuadrants[0]);
    QCOMPARE(at(image, w - 1, 0), kQuadrants[1]);
    QCOMPARE(at(image, 0, h - 1), kQuadrants[2]);
    QCOMPARE(at(image, w - 1, h - 1), kQuadrants[3]);
    QCOMPARE(at(image, w / 4, h / 4), kQuadrants[0]);
    QCOMPARE(at(image, 3 * w / 4, 3 * h / 4), kQuadrants[3]);
}

void TestX11Source::stillScreen_readsNothing_butSmallCornerChangeIsRead()
{
    const QRect area(101, 57, 333, 211);
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+101+57"), QStringLiteral("none")});
    drawQuadrants(_screen, area);
    X11Source source({QString(), QStringLiteral("ODD"), 60, true});
    Frames frames(source);
    source.start();
    QVERIFY(frames.waitFor(1));

    // A still screen: no read, no frame.
    QTest::qWait(1000);
    QCOMPARE(source.stats().reads, quint64(1));
    QCOMPARE(frames.images.size(), 1);

    // A change beside the monitor is not its change.
    _screen.fill(QRect(area.right() + 5, area.bottom() + 5, 50, 50), 0xffffff);
    _screen.sync();
    QTest::qWait(500);
    QCOMPARE(source.stats().reads, quint64(1));

    // Four pixels in the monitor's last corner make a new frame that shows them.
    _screen.fill(QRect(area.right() - 1, area.bottom() - 1, 2, 2), 0xff00ff);
    _screen.sync();
    QVERIFY(frames.waitFor(2, 5000));
    const QImage image = frames.images.last();
    QCOMPARE(at(image, image.width() - 1, image.height() - 1), QRgb(0xff00ff));
    QCOMPARE(at(image, image.width() - 3, image.height() - 3), kQuadrants[3]);
}

void TestX11Source::rateCap_spacesReads_firstChangeReadAtOnce()
{
    // A screen that changes every 4 ms for 1.5 s, read at most 10 times a second.
    constexpr int kCap = 10;
    drawQuadrants(_screen, QRect(0, 0, 1920, 1080));
    X11Source source({QString(), QString(), kCap, true});
    Frames frames(source);
    source.start();
    QVERIFY(frames.waitFor(1));
    QTest::qWait(300); // longer than an interval since the last read

    QElapsedTimer changing;
    changing.start();
    const qint64 firstChangeMs = frames.clock.elapsed();
    for (int i = 0; changing.elapsed() < 1500; ++i) {
        _screen.fill(QRect(0, 0, 64, 64), i % 2 ? 0xffffff : 0x000000);
        _screen.sync();
        QTest::qWait(4);
    }
    QTest::qWait(300);
    const int count = int(frames.images.size()) - 1;
    // At most one read per interval (and the one at the start), yet reads go on.
    QVERIFY2(count <= 1500 / (1000 / kCap) + 2, qPrintable(QString::number(count)));
    QVERIFY2(count >= 5, qPrintable(QString::number(count)));
    qint64 minGap = 1000;
    for (qsizetype i = 2; i < frames.atMs.size(); ++i)
        minGap = std::min(minGap, frames.atMs[i] - frames.atMs[i - 1]);
    // Reads start an interval apart; their replies take a varying time (a sanitizer
    // build's 8 MB copy more), so frames may come up to a quarter interval closer.
    QVERIFY2(minGap >= 1000 / kCap * 3 / 4, qPrintable(QString::number(minGap)));
    // The first change after a quiet time is not held back by the cap: its frame
    // comes well before an interval is over (slack for a loaded machine).
    QVERIFY2(frames.atMs[1] - firstChangeMs < 1000 / kCap * 3 / 4 + 50,
             qPrintable(QString::number(frames.atMs[1] - firstChangeMs)));
}

void TestX11Source::heldFrames_areNeverWrittenOver()
{
    // The monitor flat in one colour per change, each new to this test.
    const QRect area(101, 57, 333, 211);
    constexpr int kChanges = 8;
    const auto colour = [](int i) { return QRgb(0x102030 + 0x1f0d07 * quint32(i)); };
    const auto shows = [](const QImage &image, QRgb c) {
        return !image.isNull() && at(image, 0, 0) == c && at(image, image.width() - 1, image.height() - 1) == c
               && at(image, image.width() / 2, image.height() / 2) == c;
    };
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+101+57"), QStringLiteral("none")});
    _screen.fill(area, colour(0));
    _screen.sync();

    // A pipeline that falls behind: it keeps every frame it is handed, and the
    // picture each one showed when it came.
    struct Held {
        QVideoFrame frame;
        QImage picture;
    };
    QList<Held> held;
    X11Source source({QString(), QStringLiteral("ODD"), 60, true});
    connect(&source, &FrameSource::frameReady, this,
            [&](const QVideoFrame &frame) { held.append({frame, pictureOf(frame)}); });
    source.start();
    QVERIFY(QTest::qWaitFor([&] { return !held.isEmpty() && shows(held.last().picture, colour(0)); }, 10000));
    QVERIFY(source.stats().shm);

    // Changes until no frame comes, as every segment is held (3 s: ample for a read
    // of this small monitor on a loaded machine).
    int change = 1;
    for (; change < kChanges; ++change) {
        _screen.fill(area, colour(change));
        _screen.sync();
        if (!QTest::qWaitFor([&] { return shows(held.last().picture, colour(change)); }, 3000))
            break;
    }
    // The first held frame whose memory no longer shows what it showed when it came.
    const auto writtenOver = [&] {
        for (qsizetype i = 0; i < held.size(); ++i) {
            if (pictureOf(held[i].frame) != held[i].picture)
                return QStringLiteral("held frame %1 of %2 was written over").arg(i + 1).arg(held.size());
        }
        return QString();
    };
    QString overwritten = writtenOver();
    QVERIFY2(overwritten.isEmpty(), qPrintable(overwritten));
    // Two frames held (one waiting, one being shrunk) still let the next read go on,
    // yet the memory for frames does not grow without end.
    QVERIFY2(held.size() >= 3, qPrintable(QString::number(held.size())));
    QVERIFY2(change < kChanges, "frames kept coming while every one was held");
    // No read went out while none was free: each read gave a frame.
    QCOMPARE(source.stats().reads, quint64(held.size()));

    // The pipeline lets go of its oldest frame: its memory takes the change not read
    // yet, and the frames still held keep their pictures.
    held.removeFirst();
    const qsizetype before = held.size();
    QVERIFY(QTest::qWaitFor([&] { return held.size() > before; }, 5000));
    QVERIFY(shows(held.last().picture, colour(change)));
    overwritten = writtenOver();
    QVERIFY2(overwritten.isEmpty(), qPrintable(overwritten));
}

void TestX11Source::monitorPastTheEdge_isReadClippedToTheScreen_data()
{
    QTest::addColumn<bool>("shm");
    QTest::newRow("MIT-SHM") << true;
    QTest::newRow("GetImage") << false;
}

void TestX11Source::monitorPastTheEdge_isReadClippedToTheScreen()
{
    QFETCH(bool, shm);
    // A RandR monitor that reaches 113 pixels past the screen's right edge and 31
    // past its bottom (a layout made for a bigger screen): only its part on the
    // screen has pixels.
    const QRect monitor(1700, 900, 333, 211);
    const QRect visible = monitor.intersected(QRect(QPoint(0, 0), _screen.size()));
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+1700+900"), QStringLiteral("none")});
    drawQuadrants(_screen, visible);

    // No rate cap: a read that fails and is tried again at once would go on as fast
    // as the server answers.
    X11Source source({QString(), QStringLiteral("ODD"), 0, shm});
    Frames frames(source);
    const double cpuBefore = procstats::cpuMs(0);
    QElapsedTimer clock;
    clock.start();
    source.start();
    // A loop of its own, not QTest::qWait, which sleeps between its rounds and so
    // would hide a source that keeps the loop busy.
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    const double seconds = double(clock.elapsed()) / 1000.0;
    const double cpu = (procstats::cpuMs(0) - cpuBefore) / 10.0 / seconds;
    qInfo("monitor past the edge, %s: %.0f reads/s, %llu frames, %.0f%% of a core in 2 s",
          shm ? "MIT-SHM" : "GetImage", double(source.stats().reads) / seconds,
          static_cast<unsigned long long>(source.stats().frames), cpu);

    QVERIFY2(!frames.images.isEmpty(), qPrintable(gCaptureLines.join(QLatin1Char('\n'))));
    QCOMPARE(source.stats().shm, shm);
    const QImage image = frames.images.first();
    QCOMPARE(image.size(), visible.size());
    const int w = image.width(), h = image.height();
    QCOMPARE(at(image, 0, 0), kQuadrants[0]);
    QCOMPARE(at(image, w - 1, 0), kQuadrants[1]);
    QCOMPARE(at(image, 0, h - 1), kQuadrants[2]);
    QCOMPARE(at(image, w - 1, h - 1), kQuadrants[3]);
    // A still screen after the first frame: no more reads, nothing to say.
    QCOMPARE(source.stats().reads, quint64(1));
    QVERIFY2(gCaptureLines.filter(QStringLiteral("error")).isEmpty(), qPrintable(gCaptureLines.join(QLatin1Char('\n'))));
    // A change at the screen's last pixel, in the monitor's visible part, is read.
    _screen.fill(QRect(1918, 1078, 2, 2), 0xff00ff);
    _screen.sync();
    QVERIFY(frames.waitFor(2, 5000));
    QCOMPARE(at(frames.images.last(), w - 1, h - 1), QRgb(0xff00ff));
}

void TestX11Source::monitorOffTheScreen_saidOnce_readWhenItComesOn()
{
    // A monitor wholly right of the screen: nothing of it can be read, and the
    // source waits for the layout to change instead of giving up.
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+2000+57"), QStringLiteral("none")});
    X11Source source({QString(), QStringLiteral("ODD"), 0, true});
    Frames frames(source);
    bool unavailable = false;
    connect(&source, &X11Source::unavailable, this, [&] { unavailable = true; });
    source.start();
    QTest::qWait(300);
    QVERIFY(!unavailable);
    QCOMPARE(source.stats().reads, quint64(0));
    QCOMPARE(gCaptureLines.filter(QStringLiteral("lies outside the screen")).size(), 1);

    // The monitor moved onto the screen: its pictures come, and one line says so.
    const QRect area(101, 57, 333, 211);
    drawQuadrants(_screen, area);
    run({QStringLiteral("xrandr"), QStringLiteral("--delmonitor"), QStringLiteral("ODD")});
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+101+57"), QStringLiteral("none")});
    QVERIFY2(frames.waitFor(1, 5000), qPrintable(gCaptureLines.join(QLatin1Char('\n'))));
    QCOMPARE(frames.images.last().size(), area.size());
    QCOMPARE(at(frames.images.last(), 0, 0), kQuadrants[0]);
    QCOMPARE(gCaptureLines.filter(QStringLiteral("The X11 output is back")).size(), 1);
    QCOMPARE(gCaptureLines.filter(QStringLiteral("lies outside the screen")).size(), 1);
}

void TestX11Source::screenResized_whileStreaming_picturesOfTheNewSizeFollow_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("shm");
    QTest::addColumn<QSize>("before");
    QTest::addColumn<QSize>("after");
    // ODD ends 100 pixels past the right and bottom of the smaller screen.
    QTest::newRow("primary, MIT-SHM") << QString() << true << QSize(1920, 1080) << QSize(1280, 720);
    QTest::newRow("primary, GetImage") << QString() << false << QSize(1920, 1080) << QSize(1280, 720);
    QTest::newRow("monitor past the smaller screen, MIT-SHM")
        << QStringLiteral("ODD") << true << QSize(280, 220) << QSize(180, 120);
}

void TestX11Source::screenResized_whileStreaming_picturesOfTheNewSizeFollow()
{
    QFETCH(QString, output);
    QFETCH(bool, shm);
    QFETCH(QSize, before);
    QFETCH(QSize, after);
    const QPoint origin = output.isEmpty() ? QPoint(0, 0) : QPoint(1100, 600);
    if (!output.isEmpty())
        run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), output,
             QStringLiteral("280/100x220/60+1100+600"), QStringLiteral("none")});
    // A mode of the smaller size for the screen's one output (made once; the server
    // keeps it between the tests).
    QVERIFY(haveSmallMode());

    // Streaming as fast as it goes: a change every 5 ms and no rate cap, so a read
    // is out when the screen changes size.
    X11Source source({QString(), output, 0, shm});
    Frames frames(source);
    QTimer drawing;
    int tick = 0;
    connect(&drawing, &QTimer::timeout, this, [&] {
        _screen.fill(QRect(origin, QSize(64, 64)), ++tick % 2 ? 0xffffff : 0x000000);
        _screen.sync();
    });
    source.start();
    QVERIFY(frames.waitFor(1));
    QCOMPARE(frames.images.last().size(), before);
    drawing.start(5);
    QVERIFY(frames.waitFor(10));

    // The screen made smaller while the program streams, and the time from the
    // change asked for to the first picture of the new size.
    const auto resize = [&](const QString &mode, QSize screenSize) {
        QProcess xrandr;
        xrandr.start(QStringLiteral("xrandr"), {QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--mode"),
                                                mode, QStringLiteral("--fb"),
                                                QStringLiteral("%1x%2").arg(screenSize.width()).arg(screenSize.height())});
        // The source goes on meanwhile: the wait turns the event loop.
        return QTest::qWaitFor([&] { return xrandr.state() == QProcess::NotRunning; }, 10000) && xrandr.exitCode() == 0;
    };
    const auto firstOfSize = [&](QSize size, qint64 sinceMs) {
        for (qsizetype i = 0; i < frames.images.size(); ++i) {
            if (frames.atMs[i] >= sinceMs && frames.images[i].size() == size)
                return frames.atMs[i];
        }
        return qint64(-1);
    };
    const qint64 resizedMs = frames.clock.elapsed();
    QVERIFY(resize(QStringLiteral("lumavane-small"), QSize(1280, 720)));
    QVERIFY2(QTest::qWaitFor([&] { return firstOfSize(after, resizedMs) >= 0; }, 5000),
             qPrintable(gCaptureLines.join(QLatin1Char('\n'))));
    const qint64 smallerAfterMs = firstOfSize(after, resizedMs) - resizedMs;
    // And back to the whole size.
    const qint64 restoredMs = frames.clock.elapsed();
    QVERIFY(resize(QStringLiteral("1920x1080"), QSize(1920, 1080)));
    QVERIFY2(QTest::qWaitFor([&] { return firstOfSize(before, restoredMs) >= 0; }, 5000),
             qPrintable(gCaptureLines.join(QLatin1Char('\n'))));
    const qint64 biggerAfterMs = firstOfSize(before, restoredMs) - restoredMs;
    drawing.stop();
    qInfo("screen resized while streaming: first picture of the new size %lld ms after the smaller screen, "
          "%lld ms after the bigger one", static_cast<long long>(smallerAfterMs), static_cast<long long>(biggerAfterMs));

    // The read the change came under costs nothing for the rest of the run: MIT-SHM
    // is kept, nothing was said louder than a line of information.
    QCOMPARE(source.stats().shm, shm);
    QCOMPARE(gCaptureLines.filter(QStringLiteral("reading the X screen with GetImage")).size(), shm ? 0 : 1);
    // Every picture has the size of its time; none mixes the old and the new.
    for (const QImage &image : std::as_const(frames.images))
        QVERIFY(image.size() == before || image.size() == after);
}

void TestX11Source::modeSwitch_underARead_keepsMitShm_data()
{
    QTest::addColumn<bool>("shm");
    QTest::addColumn<bool>("eventsFirst");
    for (const bool shm : {true, false}) {
        const char *how = shm ? "MIT-SHM" : "GetImage";
        QTest::addRow("refusal with the switch's events, %s", how) << shm << false;
        QTest::addRow("refusal after the switch's events were taken, %s", how) << shm << true;
    }
}

void TestX11Source::modeSwitch_underARead_keepsMitShm()
{
    QFETCH(bool, shm);
    QFETCH(bool, eventsFirst);
    QVERIFY(haveSmallMode());
    drawQuadrants(_screen, QRect(0, 0, 1920, 1080));
    X11Source source({QString(), QString(), 0, shm});
    Frames frames(source);
    source.start();
    QVERIFY(frames.waitFor(1));

    // The server held by a connection of the test's: the source's next read waits
    // in it while the mode switches, and meets the smaller screen when it is let go.
    // The holder works from a thread of its own, so the source can take the switch's
    // events and ask for the monitors while the server is still held: its read's
    // refusal then comes after it knows the new layout.
    Screen holder;
    QVERIFY(holder.ok());
    std::promise<void> readOut;
    std::atomic<int> step{0}; // 1: held, change drawn; 2: switched; 3: let go
    std::atomic<bool> switched{false};
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> letGoMs{-1};
    std::thread holding([&, readOut = readOut.get_future()]() mutable {
        xcb_grab_server(holder.connection());
        holder.fill(QRect(0, 0, 64, 64), 0xffffff);
        holder.sync();
        step = 1;
        readOut.wait();
        switched = switchMode(holder, "lumavane-small");
        step = 2;
        if (eventsFirst)
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the source takes the events meanwhile
        xcb_ungrab_server(holder.connection());
        holder.sync();
        letGoMs = clock.elapsed();
        step = 3;
    });
    bool released = false;
    auto join = qScopeGuard([&] {
        if (!released)
            readOut.set_value();
        if (holding.joinable())
            holding.join();
    });
    QVERIFY(QTest::qWaitFor([&] { return step == 1 && source.stats().reads == 2; }, 5000)); // its read is out
    readOut.set_value();
    released = true;
    if (!eventsFirst)
        holding.join(); // the source does not look until the server is let go

    // The read fails, as the screen is smaller now; the monitors are asked for again
    // and the next read is of the new size, still in shared memory, at once.
    QVERIFY2(QTest::qWaitFor([&] { return frames.images.last().size() == QSize(1280, 720); }, 5000),
             qPrintable(gCaptureLines.join(QLatin1Char('\n'))));
    const qint64 afterMs = frames.atMs.last() - frames.clock.elapsed() + clock.elapsed() - letGoMs;
    qInfo("mode switch under a read: the first picture of the new size %lld ms after the server was let go",
          static_cast<long long>(afterMs));
    join.dismiss();
    if (holding.joinable())
        holding.join();
    QVERIFY(switched);
    QCOMPARE(source.stats().failedReads, quint64(1));
    QCOMPARE(source.stats().shm, shm);
    QCOMPARE(gCaptureLines.filter(QStringLiteral("refused")).size(), 0);
    QCOMPARE(gCaptureLines.filter(QStringLiteral("reading the X screen with GetImage")).size(), shm ? 0 : 1);
    // Not held back as a failure would be (a second); slack for a loaded machine.
    QVERIFY2(afterMs < 900, qPrintable(QString::number(afterMs)));
    QVERIFY(switchMode(_screen, "1920x1080"));
}

void TestX11Source::damage_coversEachChange_andShrinksToTheFullAverage_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QRect>("area");
    QTest::addRow("primary") << QString() << QRect(0, 0, 1920, 1080);
    QTest::addRow("odd monitor") << QStringLiteral("ODD") << QRect(101, 57, 333, 211);
}

void TestX11Source::damage_coversEachChange_andShrinksToTheFullAverage()
{
    QFETCH(QString, output);
    QFETCH(QRect, area);
    if (!output.isEmpty())
        run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), output,
             QStringLiteral("%1/100x%2/60+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y()),
             QStringLiteral("none")});
    drawQuadrants(_screen, area);

    // Each frame shrunk as the pipeline does, with its damage, and afresh without.
    const QSize picture(area.width() / 8, area.height() / 8);
    FrameShrinker withDamage(FrameShrinker::Backend::CpuOnly);
    struct Seen {
        FrameDamage damage;
        QImage picture, full;
        int rows = 0;
    };
    QList<Seen> seen;
    X11Source source({QString(), output, 60, true});
    connect(&source, &FrameSource::frameReady, this, [&](const QVideoFrame &frame, const FrameDamage &damage) {
        Seen s{damage, {}, {}, 0};
        s.picture = (damage.isWhole() ? withDamage.shrinkFrame(frame, picture)
                                      : withDamage.shrinkFrame(frame, *damage.region, picture)).copy();
        s.rows = withDamage.rowsAveraged();
        FrameShrinker fresh(FrameShrinker::Backend::CpuOnly);
        s.full = fresh.shrinkFrame(frame, picture).copy();
        seen.append(s);
    });
    source.start();
    QVERIFY(QTest::qWaitFor([&] { return !seen.isEmpty(); }, 10000));
    QVERIFY(seen.first().damage.isWhole());

    // Changes at the area's corners and edges, across its border, and inside, each
    // in a colour of its own, one frame each.
    const QRect a = area;
    const QList<QRect> changes = {
        {a.x(), a.y(), 3, 2},
        {a.right() - 4, a.bottom() - 1, 5, 2},
        {a.x() + a.width() / 3, a.y() + 9, 40, 15},
        {a.x() - 20, a.y() + a.height() / 2, 60, 7},   // partly beside the area
        {a.right() - 10, a.y() + 30, 40, 40},          // partly beside the area
        {a.x() + 16, a.y() + 16, a.width() / 4, 1},
    };
    for (int i = 0; i < changes.size(); ++i) {
        const qsizetype before = seen.size();
        _screen.fill(changes[i], QRgb(0x203040 + 0x3b1d0b * quint32(i + 1)));
        _screen.sync();
        // Where it changed, in the frame's pixels: the part of the change on the area,
        // all of it in the damage of the frames since (a read already out when the
        // change came brings a frame without it first).
        const QRect inFrame = changes[i].intersected(area).translated(-area.topLeft());
        QRegion damaged;
        bool whole = false;
        const bool covered = QTest::qWaitFor([&] {
            damaged = QRegion();
            for (qsizetype f = before; f < seen.size(); ++f) {
                whole = whole || seen[f].damage.isWhole();
                if (!whole)
                    damaged += *seen[f].damage.region;
            }
            return whole || (damaged & inFrame) == QRegion(inFrame);
        }, 5000);
        QVERIFY2(!whole, qPrintable(QStringLiteral("change %1: a frame without damage").arg(i)));
        QVERIFY2(covered,
                 qPrintable(QStringLiteral("change %1: %2 not in the damage").arg(i).arg(QDebug::toString(inFrame))));
    }
    int partial = 0;
    for (qsizetype i = 0; i < seen.size(); ++i) {
        if (seen[i].picture != seen[i].full)
            qWarning().noquote() << "evidence:" << fixturesSave(seen[i].picture, seen[i].full, i);
        QVERIFY2(seen[i].picture == seen[i].full, qPrintable(QStringLiteral("frame %1 differs from its full average").arg(i)));
        partial += seen[i].rows < picture.height();
    }
    // The changes were small: most frames averaged a few rows only.
    QVERIFY2(partial >= changes.size() - 1, qPrintable(QString::number(partial)));
    QVERIFY(source.stats().partFrames >= quint64(changes.size() - 1));
}

void TestX11Source::eventsReadWithAReply_areHandedOnAtOnce()
{
    // A connection of its own, with DAMAGE on the root window.
    int number = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &number);
    auto disconnect = qScopeGuard([&] { xcb_disconnect(c); });
    QVERIFY(!xcb_connection_has_error(c));
    const xcb_query_extension_reply_t *damageExt = xcb_get_extension_data(c, &xcb_damage_id);
    QVERIFY(damageExt && damageExt->present);
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    xcb_damage_create(c, damage, _screen.root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    X11Events events(c);
    int reports = 0;
    connect(&events, &X11Events::event, this, [&](const xcb_generic_event_t *e) {
        if ((e->response_type & 0x7f) == damageExt->first_event + XCB_DAMAGE_NOTIFY)
            ++reports;
    });
    // What came with the damage object is read and done with.
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    events.readAll();
    reports = 0;

    // A change's report, then a reply, both unread by the loop: the change was drawn
    // (and so reported) before the request went out. xcb may have read the report
    // already while it sent the request; the reply is in the socket.
    _screen.fill(QRect(10, 10, 4, 4), 0x123456);
    _screen.sync();
    const unsigned int request = xcb_get_input_focus(c).sequence;
    xcb_flush(c);
    const int fd = xcb_get_file_descriptor(c);
    char peek[64];
    QVERIFY(QTest::qWaitFor([&] { return recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) >= 32; }, 5000));

    // Taking the reply reads what is left; the report is handed on before the call
    // returns, as nothing in the socket would ever wake the loop for it.
    void *reply = nullptr;
    xcb_generic_error_t *error = nullptr;
    QVERIFY(events.pollForReply(request, &reply, &error));
    std::free(reply);
    std::free(error);
    QVERIFY(reply && !error);
    QCOMPARE(recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), -1);
    QCOMPARE(reports, 1);
}

void TestX11Source::failingReads_saidOncePerEpisode_triedOncePerSecond()
{
    const QRect area(101, 57, 333, 211);
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+101+57"), QStringLiteral("none")});
    drawQuadrants(_screen, area);
    X11Source source({QString(), QStringLiteral("ODD"), 0, false});
    Frames frames(source);
    auto refuseNoMore = qScopeGuard([] { gRefuseGetImage = false; });
    source.start();
    QVERIFY(frames.waitFor(1));

    // A change every 5 ms on the monitor, with no rate cap, while every read fails.
    QTimer drawing;
    int tick = 0;
    connect(&drawing, &QTimer::timeout, this, [&] {
        _screen.fill(QRect(area.topLeft(), QSize(16, 16)), ++tick % 2 ? 0xffffff : 0x000000);
        _screen.sync();
    });
    drawing.start(5);
    const auto refusals = [] { return gCaptureLines.filter(QStringLiteral("refused to read")).size(); };
    gRefuseGetImage = true;
    const double cpuBefore = procstats::cpuMs(0);
    QEventLoop loop; // not QTest::qWait, whose sleeps would hide a busy source
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = (procstats::cpuMs(0) - cpuBefore) / 30.0;
    const quint64 failed = source.stats().failedReads;
    qInfo("reads failing for 3 s with a change every 5 ms: %llu failed reads, %.0f%% of a core (drawing included)",
          static_cast<unsigned long long>(failed), cpu);
    // Tried again once a second (the first at once), said once, at warning level.
    QVERIFY2(failed >= 2 && failed <= 5, qPrintable(QString::number(failed)));
    QCOMPARE(frames.images.size(), 1);
    QCOMPARE(refusals(), 1);

    // The server reads again: a frame within the next try, said once.
    gRefuseGetImage = false;
    QVERIFY(frames.waitFor(2, 3000));
    QCOMPARE(gCaptureLines.filter(QStringLiteral("read again")).size(), 1);
    // A new episode is said anew.
    gRefuseGetImage = true;
    QVERIFY(QTest::qWaitFor([&] { return source.stats().failedReads > failed; }, 3000));
    QCOMPARE(refusals(), 2);
    drawing.stop();
}

void TestX11Source::displayWithoutShm_isReadWithGetImage()
{
    // A server of its own, started without MIT-SHM, as a remote display has none.
    QProcess xvfb;
    QTemporaryDir dir;
    const QString displayFile = dir.filePath(QStringLiteral("display"));
    xvfb.setStandardOutputFile(displayFile);
    xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                         QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                                         QStringLiteral("tcp"), QStringLiteral("-extension"), QStringLiteral("MIT-SHM")});
    QVERIFY(xvfb.waitForStarted());
    auto stop = qScopeGuard([&] {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    });
    QByteArray number;
    QVERIFY(QTest::qWaitFor([&] {
        QFile f(displayFile);
        if (f.open(QIODevice::ReadOnly))
            number = f.readAll().trimmed();
        return !number.isEmpty();
    }, 10000));
    const QByteArray display = ":" + number;
    Screen screen(display);
    QVERIFY(screen.ok());
    drawQuadrants(screen, QRect(0, 0, 640, 480));

    X11Source source({QString::fromLatin1(display), QString(), 60, true});
    Frames frames(source);
    source.start();
    QVERIFY(frames.waitFor(1));
    QVERIFY(!source.stats().shm);
    QCOMPARE(frames.images.first().size(), QSize(640, 480));
    QCOMPARE(at(frames.images.first(), 639, 479), kQuadrants[3]);
    // Said once, and later frames say nothing more.
    screen.fill(QRect(0, 0, 10, 10), 0xffffff);
    screen.sync();
    QVERIFY(frames.waitFor(2));
    QCOMPARE(gCaptureLines.filter(QStringLiteral("MIT-SHM")).size(), 1);
}

void TestX11Source::output_unknownName_exitsTwoListingNames_data()
{
    QTest::addColumn<bool>("inFile");
    QTest::newRow("command line") << false;
    QTest::newRow("settings file") << true;
}

void TestX11Source::output_unknownName_exitsTwoListingNames()
{
    QFETCH(bool, inFile);
    QTemporaryDir dir;
    QStringList args{QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("9")};
    if (inFile) {
        QFile f(dir.filePath(QStringLiteral("lumavane.conf")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("output = NOPE\n");
        f.close();
        args << QStringLiteral("--config") << f.fileName();
    } else {
        args << QStringLiteral("--output") << QStringLiteral("NOPE");
    }
    QProcess p;
    p.start(QStringLiteral(LUMAVANE_BIN), args);
    QVERIFY(p.waitForFinished(15000));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(err, QByteArray("No output called \"NOPE\" on this X display; its outputs are: screen.\n"));
}

void TestX11Source::listOutputs_printsMonitors()
{
    run({QStringLiteral("xrandr"), QStringLiteral("--setmonitor"), QStringLiteral("ODD"),
         QStringLiteral("333/100x211/60+101+57"), QStringLiteral("none")});
    QProcess p;
    p.start(QStringLiteral(LUMAVANE_BIN), {QStringLiteral("--list-outputs")});
    QVERIFY(p.waitForFinished(15000));
    QCOMPARE(p.exitCode(), 0);
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    QVERIFY(lines.contains("ODD 333x211+101+57"));
    QVERIFY(lines.contains("screen 1920x1080+0+0"));
    QCOMPARE(lines.size(), 2);
}

QTEST_GUILESS_MAIN(TestX11Source)
#include "tst_x11source.moc"
