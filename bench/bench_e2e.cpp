// bench-e2e: lumavane end to end on the desktop it runs on (the headless sway desktop
// of scripts/with-wayland), for each --shrink choice: the full-screen test pattern
// animated, lumavane capturing it and streaming to mock-server. Prints one Markdown
// table, a row per choice:
//   - CPU time of lumavane per picture (user + system, every thread, from /proc),
//     and pictures per second, over a stretch of continuous animation;
//   - latency: from a change on the screen (the moment test-pattern handed the new
//     content to the compositor, as it prints it) to the first picture mock-server
//     saved that shows it, both from moving bars to still quadrants and back;
//   - stale pictures: a picture saved after one that showed the newest content, but
//     showing older content. Each change shows quadrants of a colour set the one
//     before did not have, so old content is recognised by its colours. Under
//     continuous animation the bars' hue is the content's clock: no picture may show
//     an earlier moment than the picture before it.
// With --memory it prints another table instead: memory, threads and the time to
// the first picture, with the CPU per picture, for each --shrink choice beside
// GStreamer pipelines on the same screen, measured in rounds and in turns.
// Not part of the test suite; see bench/README.md.
//
//   bench/e2e-probe.sh [--seconds N] [--changes N] [--shrink auto,gpu,cpu] [--memory ...]
#include "e2esupport.h"
#include "portal/portalscreencast.h"
#include "procstats.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// Four colour sets, each distinct from the others in every quadrant, so a picture of
// the set before is never taken for the newest.
const Quadrants kSets[] = {
    {QColor(0xd0, 0x28, 0x28), QColor(0x30, 0xc0, 0x48), QColor(0x28, 0x40, 0xd8), QColor(0xe8, 0xd0, 0x30)},
    {QColor(0xf0, 0xf0, 0xf0), QColor(0xb0, 0x30, 0xc0), QColor(0x30, 0xb8, 0xb8), QColor(0x40, 0x40, 0x40)},
    {QColor(0x10, 0x10, 0x60), QColor(0x60, 0x10, 0x10), QColor(0x10, 0x60, 0x10), QColor(0x80, 0x80, 0x80)},
    {QColor(0x90, 0x70, 0x20), QColor(0x20, 0x70, 0x90), QColor(0xa0, 0xa0, 0x40), QColor(0x60, 0x20, 0x80)},
};

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double worst(const std::vector<double> &v)
{
    return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

struct Options {
    int seconds = 10;
    int changes = 8;
    QStringList shrinks{QStringLiteral("auto"), QStringLiteral("gpu"), QStringLiteral("cpu")};
    bool rateRows = false; // two more rows at 120 Hz: the default cap, and none
    bool gstreamer = false; // a GStreamer pipeline under the same animation
    bool qtRow = false;     // a row with Qt's screen capture (--capture qt)
    int stillSeconds = 5;
    // The memory table (--memory) in place of the latency table.
    bool memory = false;
    int rounds = 3;
    bool convertFirst = false; // also GStreamer converting the whole frame first
    QStringList also;          // further lumavane rows, each with these arguments
    QSize size{1920, 1080};    // the screen: sway's output is set to it; Xvfb is given it
};

// One row: lumavane with a --shrink choice and further arguments, under the
// pattern animated at `hz` (0: its usual 30 Hz).
struct Variant {
    QString label;
    QString shrink;
    QStringList args;
    int hz = 0;
};

Options parse(const QStringList &args)
{
    Options o;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const QString value = args.value(i + 1);
        bool ok = true;
        if (a == QLatin1String("--seconds") && i + 1 < args.size())
            o.seconds = std::max(1, value.toInt(&ok));
        else if (a == QLatin1String("--changes") && i + 1 < args.size())
            o.changes = std::max(1, value.toInt(&ok));
        else if (a == QLatin1String("--shrink") && i + 1 < args.size())
            o.shrinks = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (a == QLatin1String("--rounds") && i + 1 < args.size())
            o.rounds = std::max(1, value.toInt(&ok));
        else if (a == QLatin1String("--also") && i + 1 < args.size())
            o.also << value;
        else if (a == QLatin1String("--size") && i + 1 < args.size()) {
            const QStringList wh = value.split(QLatin1Char('x'));
            bool okH = false;
            o.size = QSize(wh.value(0).toInt(&ok), wh.value(1).toInt(&okH));
            ok = ok && okH && wh.size() == 2 && !o.size.isEmpty();
        } else if (a == QLatin1String("--memory")) {
            o.memory = true;
            continue;
        } else if (a == QLatin1String("--convert-first")) {
            o.convertFirst = true;
            continue;
        } else if (a == QLatin1String("--rate-rows")) {
            o.rateRows = true;
            continue;
        } else if (a == QLatin1String("--gstreamer")) {
            o.gstreamer = true;
            continue;
        } else if (a == QLatin1String("--qt-row")) {
            o.qtRow = true;
            continue;
        } else
            ok = false;
        if (!ok)
            qFatal("usage: bench-e2e [--seconds N] [--changes N] [--shrink auto,gpu,cpu] [--rate-rows] [--gstreamer] [--qt-row] "
                   "[--memory [--rounds N] [--size WxH] [--convert-first] [--also ARGS]...]; not understood: %s",
                   qPrintable(a + QLatin1Char(' ') + value));
        ++i;
    }
    return o;
}

struct Row {
    QString label;
    QString shrink;
    QString backend;
    int pictures = 0;
    double seconds = 0;
    double cpu = 0;
    double interval = -1;
    std::vector<double> toStill, toMoving;
    int stale = 0;
    int missed = 0;
    int backwards = 0;  // under animation: pictures of older bars than the picture before
    int unreadable = 0; // under animation: pictures whose bars could not be read
    double ageMedian = -1, ageWorst = -1;
    double stillCpuPercent = -1; // of one core, on a still screen
    QString error;
};

// A copy of a picture that failed a check, under <build>/bench-evidence/.
QString keep(const Picture &p, const QString &what)
{
    const QString dir = QStringLiteral(LUMAVANE_BUILD_DIR "/bench-evidence");
    QDir().mkpath(dir);
    const QString path = QStringLiteral("%1/%2-%3.png").arg(dir, what).arg(p.ms);
    QFile::remove(path);
    QFile::copy(p.path, path);
    return path;
}

// The moving bars of test-pattern --animate: eight bars of hue i * 45 + 45 per second
// of its clock (whole degrees), saturation 220, value 230, with a dark band sliding
// down over them. The hue of the first bar is a clock of the content, read in whole
// degrees (22 ms); -1 when no row of it shows a bar colour.
constexpr int kHuePerSecond = 45;

int barHue(const QImage &picture)
{
    static const std::vector<QRgb> table = [] {
        std::vector<QRgb> t;
        for (int h = 0; h < 360; ++h)
            t.push_back(QColor::fromHsv(h, 220, 230).rgb());
        return t;
    }();
    if (picture.isNull())
        return -1;
    const int x = picture.width() / 16; // the middle of the first bar
    for (const int y : {picture.height() / 10, picture.height() / 2, picture.height() * 9 / 10}) {
        const QRgb c = picture.pixel(x, y);
        int best = -1, bestDistance = kTolerance + 1;
        for (int h = 0; h < 360; ++h) {
            const QRgb t = table[size_t(h)];
            const int d = std::max({std::abs(qRed(c) - qRed(t)), std::abs(qGreen(c) - qGreen(t)),
                                    std::abs(qBlue(c) - qBlue(t))});
            if (d < bestDistance) {
                best = h;
                bestDistance = d;
            }
        }
        if (best >= 0)
            return best;
    }
    return -1;
}

QString backendOf(const QString &shrink, const QByteArray &log)
{
    if (log.contains("shrinking frames on the CPU"))
        return QStringLiteral("CPU");
    return shrink == QLatin1String("cpu") ? QStringLiteral("CPU") : QStringLiteral("GPU");
}

bool onWayland()
{
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

// A 120 Hz animation wants a 120 Hz screen, and a 4K one a 4K screen: sway's
// headless output is set to them (X11 has no refresh of its own; Xvfb shows whatever
// is drawn, at the size it was started with).
void setOutput(QSize size, int hz)
{
    if (!onWayland())
        return;
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("*"), QStringLiteral("mode"),
                                              QStringLiteral("%1x%2@%3Hz").arg(size.width()).arg(size.height()).arg(hz > 0 ? hz : 60)});
    if (!swaymsg.waitForFinished(5000) || swaymsg.exitCode() != 0)
        std::fprintf(stderr, "bench-e2e: swaymsg could not set the output to %dx%d at %d Hz\n", size.width(), size.height(), hz);
    QTest::qWait(500);
}

Row measure(const Variant &variant, const Options &opt)
{
    Row row;
    const QString &shrink = variant.shrink;
    row.shrink = shrink;
    row.label = variant.label;
    QString why;
    setOutput(opt.size, variant.hz);
    auto refreshBack = qScopeGuard([&] { setOutput(opt.size, 0); });
    QProcessEnvironment patternEnv = QProcessEnvironment::systemEnvironment();
    if (variant.hz > 0)
        patternEnv.insert(QStringLiteral("LUMAVANE_PATTERN_HZ"), QString::number(variant.hz));
    TestPattern screen(patternEnv);
    if (!screen.start(&why) || screen.animate() <= 0) {
        row.error = QStringLiteral("test-pattern: ") + why;
        return row;
    }
    MockServer mock(QStringLiteral(MOCK_SERVER_BIN));
    if (!mock.start(&why)) {
        row.error = why;
        return row;
    }
    // A settings file of the user running this must not change what is measured.
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   QStringList{QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                               QStringLiteral("19444"), QStringLiteral("--shrink"), shrink}
                       + variant.args,
                   env);
    if (!mock.waitForPicture(0, [](const Picture &) { return true; }, kPictureTimeoutMs)) {
        row.error = QStringLiteral("no picture arrived; lumavane: ")
                  + QString::fromLocal8Bit(lumavane.stderrSoFar().right(2000)).simplified();
        return row;
    }
    const qint64 pid = lumavane.process().processId();
    QTest::qWait(2000); // start-up is not what is measured

    // Continuous animation: nothing else runs here meanwhile, so the pictures are
    // counted afterwards.
    const qint64 t0 = now();
    const double cpu0 = procstats::cpuMs(pid);
    QTest::qWait(opt.seconds * 1000);
    const qint64 t1 = now();
    const double cpu1 = procstats::cpuMs(pid);
    row.seconds = double(t1 - t0) / 1000.0;
    row.cpu = cpu1 - cpu0;
    std::vector<double> gaps;
    qint64 previous = -1;
    int lastHue = -1;
    double clock = 0; // seconds of the pattern's clock since the first picture, unwrapped
    std::vector<double> lag; // save time less the pattern's clock, ms
    for (const Picture &p : mock.pictures()) {
        if (p.ms < t0 || p.ms >= t1)
            continue;
        ++row.pictures;
        if (previous >= 0)
            gaps.push_back(double(p.ms - previous));
        previous = p.ms;
        const int hue = barHue(p.image);
        if (hue < 0) {
            ++row.unreadable;
            continue;
        }
        if (lastHue >= 0) {
            // Steps of the hue modulo a turn, as the smallest signed difference.
            const int step = (hue - lastHue + 540) % 360 - 180;
            if (step < 0) {
                ++row.backwards;
                std::fprintf(stderr, "bench-e2e: --shrink %s: a picture shows older bars than the one before it "
                             "(hue %d after %d); kept as %s\n",
                             qPrintable(shrink), hue, lastHue, qPrintable(keep(p, QStringLiteral("older-bars-") + shrink)));
            }
            clock += step / double(kHuePerSecond);
        }
        lastHue = hue;
        lag.push_back(double(p.ms) - clock * 1000.0);
    }
    row.interval = median(gaps);
    if (!lag.empty()) {
        const double freshest = *std::min_element(lag.begin(), lag.end());
        for (double &l : lag)
            l -= freshest;
        row.ageMedian = median(lag);
        row.ageWorst = worst(lag);
    }

    // Changes: from moving bars to a still colour set, and back to the bars.
    for (int k = 0; k < opt.changes; ++k) {
        const Quadrants &set = kSets[k % std::size(kSets)];
        const auto matches = [&](const Picture &p) { return quadrantMismatch(p.image, set, kTolerance).isEmpty(); };
        QTest::qWait(600); // the pipeline busy with the bars when the change comes
        const qint64 changed = screen.show(set);
        if (changed <= 0) {
            row.error = QStringLiteral("test-pattern did not show the quadrants");
            break;
        }
        const auto shown = mock.waitForPicture(changed, matches, kPictureTimeoutMs);
        if (!shown) {
            ++row.missed;
            continue;
        }
        row.toStill.push_back(double(shown->ms - changed));
        QTest::qWait(400); // anything late would come now
        // Bars cannot be on the screen before they were asked for; the painted moment
        // test-pattern prints comes a little after the content went out.
        const qint64 asked = now();
        const qint64 moving = screen.animate();
        if (moving <= 0) {
            row.error = QStringLiteral("test-pattern did not animate");
            break;
        }
        const auto bars = mock.waitForPicture(moving, [&](const Picture &p) { return !matches(p); },
                                              kPictureTimeoutMs);
        if (bars)
            row.toMoving.push_back(double(bars->ms - moving));
        else
            ++row.missed;
        // Saved after the first picture of the still screen and before the bars were
        // asked for again, every picture must show that screen.
        for (const Picture &p : mock.pictures()) {
            if (p.ms > shown->ms && p.ms < asked && !matches(p)) {
                ++row.stale;
                const QString kept = keep(p, QStringLiteral("stale-%1-change%2").arg(shrink).arg(k));
                std::fprintf(stderr, "bench-e2e: --shrink %s, change %d: stale picture %lld ms after the change "
                             "(the first of the new screen came after %lld ms); kept as %s\n",
                             qPrintable(shrink), k, p.ms - changed, shown->ms - changed, qPrintable(kept));
            }
        }
    }
    // A still screen: what lumavane costs while nothing changes.
    if (row.error.isEmpty() && screen.show(kSets[0]) > 0) {
        QTest::qWait(1000);
        const qint64 s0 = now();
        const double c0 = procstats::cpuMs(pid);
        QTest::qWait(opt.stillSeconds * 1000);
        row.stillCpuPercent = 100.0 * (procstats::cpuMs(pid) - c0) / double(now() - s0);
    }
    row.backend = backendOf(shrink, lumavane.stderrSoFar());
    lumavane.stop();
    mock.stop();
    return row;
}

std::string ms(double v)
{
    if (v < 0)
        return "–";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// The picture lumavane makes of a screen at its default divisor (8).
QSize pictureOf(QSize screen)
{
    return screen / 8;
}

// A GStreamer pipeline as a user would run it to make the same pictures: the screen
// read by GStreamer's own source, shrunk to the picture size, converted to RGB and
// made PNG, gst-launch-1.0 writing each picture as a file of a directory of its own.
// On X11 the source is ximagesrc reading every frame (no damage), at the pattern's
// 30 Hz; on Wayland pipewiresrc on a screen-cast portal session of its own, opened
// here with lumavane's PortalScreenCast as any program would open it, the PipeWire
// remote handed to gst-launch-1.0 as its fd 3.
class GstPipeline
{
public:
    enum class Order {
        ShrinkFirst, // videoscale ! caps ! videoconvert: the order a user would pick
        ConvertFirst // videoconvert ! videoscale ! caps: the whole frame converted
    };

    static QString source()
    {
        return onWayland() ? QStringLiteral("pipewiresrc") : QStringLiteral("ximagesrc");
    }
    static QString label(Order order)
    {
        return QStringLiteral("GStreamer %1, %2").arg(source(), order == Order::ShrinkFirst ? QStringLiteral("shrink first")
                                                                                             : QStringLiteral("convert first"));
    }

    // Wayland: the portal session, before the pipeline starts (its time apart from
    // the pipeline's, in portalMs). Nothing to do on X11.
    bool prepare(QString *why)
    {
        if (!onWayland())
            return true;
        _portal = std::make_unique<PortalScreenCast>();
        PortalScreenCast *portal = _portal.get();
        QObject::connect(portal, &PortalScreenCast::opened, portal,
                         [this](const QDBusUnixFileDescriptor &remote, quint32 node, QSize) {
                             _remote = remote;
                             _node = node;
                             _portalDone = true;
                         });
        const auto fail = [this](const QString &reason) {
            _portalFailure = reason;
            _portalDone = true;
        };
        QObject::connect(portal, &PortalScreenCast::failed, portal, fail);
        QObject::connect(portal, &PortalScreenCast::unavailable, portal, fail);
        QObject::connect(portal, &PortalScreenCast::cancelled, portal,
                         [fail] { fail(QStringLiteral("the portal's chooser said no")); });
        const qint64 t0 = now();
        portal->start(QString());
        if (!QTest::qWaitFor([this] { return _portalDone; }, kPictureTimeoutMs) || !_remote.isValid()) {
            *why = QStringLiteral("no portal session for GStreamer: ")
                 + (_portalFailure.isEmpty() ? QStringLiteral("no answer") : _portalFailure);
            return false;
        }
        portalMs = double(now() - t0);
        return true;
    }

    QString description(Order order, QSize picture) const
    {
        const QString src = onWayland() ? QStringLiteral("pipewiresrc fd=3 path=%1").arg(_node)
                                        : QStringLiteral("ximagesrc use-damage=false ! video/x-raw,framerate=30/1");
        const QString scale = QStringLiteral("videoscale ! video/x-raw,width=%1,height=%2").arg(picture.width()).arg(picture.height());
        const QString convert = QStringLiteral("videoconvert");
        return QStringLiteral("%1 ! %2 ! %3 ! pngenc compression-level=1 ! multifilesink max-files=30 location=%4/%06d.png")
            .arg(src, order == Order::ShrinkFirst ? scale : convert, order == Order::ShrinkFirst ? convert : scale,
                 _out.path());
    }

    // Starts gst-launch-1.0; the epoch milliseconds just before.
    qint64 start(Order order, QSize picture)
    {
        if (_remote.isValid()) {
            const int fd = _remote.fileDescriptor();
            // In the child, between fork and exec: fd 3 is the remote, inherited.
            _gst.process().setChildProcessModifier([fd] {
                if (fd == 3)
                    ::fcntl(3, F_SETFD, 0);
                else
                    ::dup2(fd, 3);
            });
        }
        const qint64 started = now();
        _gst.start(QStringLiteral("gst-launch-1.0"),
                   QStringList{QStringLiteral("-q")} + description(order, picture).split(QLatin1Char(' ')),
                   QProcessEnvironment::systemEnvironment());
        return started;
    }

    // The pictures written so far: the newest file's number, plus one.
    int pictures() const
    {
        const QStringList files = QDir(_out.path()).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
        return files.isEmpty() ? 0 : files.last().section(QLatin1Char('.'), 0, 0).toInt() + 1;
    }

    // When the first picture was written (its file's time, epoch milliseconds); -1
    // when none came. Read once a second file exists, so the first is whole.
    qint64 firstPicture(int timeoutMs)
    {
        if (!QTest::qWaitFor([this] { return pictures() > 1 || !_gst.isRunning(); }, timeoutMs) || pictures() < 2)
            return -1;
        const QFileInfo first(QDir(_out.path()).filePath(QStringLiteral("000000.png")));
        return first.exists() ? first.lastModified().toMSecsSinceEpoch() : -1;
    }

    qint64 pid() { return _gst.process().processId(); }
    // For a failure message: how it ended, the end of its log, and where the whole
    // log was kept (<build>/bench-evidence/).
    QString log()
    {
        const QByteArray all = _gst.stderrSoFar();
        const QString dir = QStringLiteral(LUMAVANE_BUILD_DIR "/bench-evidence");
        QDir().mkpath(dir);
        const QString path = QStringLiteral("%1/gst-launch-%2.log").arg(dir).arg(now());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(all);
        const QString state = _gst.isRunning() ? QStringLiteral("still running")
                                               : QStringLiteral("exit code %1").arg(_gst.process().exitCode());
        return QStringLiteral("%1, log kept as %2: %3").arg(state, path, QString::fromLocal8Bit(all.right(300)).simplified());
    }
    void stop() { _gst.stop(); }

    double portalMs = -1;

private:
    QTemporaryDir _out;
    bool _portalDone = false;
    QString _portalFailure;
    QDBusUnixFileDescriptor _remote;
    quint32 _node = 0;
    std::unique_ptr<PortalScreenCast> _portal;
    // Last, so it goes first: the pipeline ends before its portal session.
    ChildProcess _gst;
};

// Starts the pipeline (its portal session first, on Wayland) and waits for its first
// picture: the epoch milliseconds of its start and of that picture, or an error.
// pipewiresrc on a fresh session of xdg-desktop-portal-wlr now and then gets no
// frame at all: its stream goes streaming, paused and streaming again while it
// starts, the portal logs "started frame without buffer" and sends nothing more
// (here in about one start of three). Its first picture otherwise comes within
// 100 ms: such a pipeline is ended after
// kGstFirstPictureMs and started again on a new session, up to kGstAttempts times,
// each said on standard error with its log kept.
constexpr int kGstFirstPictureMs = 3000;
constexpr int kGstAttempts = 4;

struct GstStart {
    qint64 started = -1, first = -1;
    double portalMs = -1;
    QString error;
};

GstStart startGStreamer(std::unique_ptr<GstPipeline> &gst, GstPipeline::Order order, QSize picture)
{
    GstStart r;
    for (int attempt = 0; attempt < kGstAttempts; ++attempt) {
        gst = std::make_unique<GstPipeline>();
        QString why;
        if (!gst->prepare(&why)) {
            r.error = why;
            continue;
        }
        r.portalMs = gst->portalMs;
        r.started = gst->start(order, picture);
        r.first = gst->firstPicture(kGstFirstPictureMs);
        if (r.first >= 0) {
            r.error.clear();
            return r;
        }
        r.error = QStringLiteral("no picture from gst-launch-1.0 within %1 s: ").arg(kGstFirstPictureMs / 1000) + gst->log();
        std::fprintf(stderr, "bench-e2e: %s, attempt %d of %d: %s\n", qPrintable(GstPipeline::label(order)), attempt + 1,
                     kGstAttempts, qPrintable(r.error));
    }
    return r;
}

// GStreamer beside lumavane under the same animation, in the order a user would run
// it (shrink first): its own CPU time over the PNG files it wrote (no latency columns).
Row measureGStreamer(const Options &opt)
{
    Row row;
    row.label = GstPipeline::label(GstPipeline::Order::ShrinkFirst);
    row.backend = QStringLiteral("CPU");
    QString why;
    setOutput(opt.size, 0);
    TestPattern screen;
    if (!screen.start(&why) || screen.animate() <= 0) {
        row.error = QStringLiteral("test-pattern: ") + why;
        return row;
    }
    std::unique_ptr<GstPipeline> pipeline;
    const GstStart started = startGStreamer(pipeline, GstPipeline::Order::ShrinkFirst, pictureOf(screen.paintedSize()));
    if (!started.error.isEmpty()) {
        row.error = started.error;
        return row;
    }
    GstPipeline &gst = *pipeline;
    const qint64 pid = gst.pid();
    QTest::qWait(2000);
    const qint64 t0 = now();
    const double cpu0 = procstats::cpuMs(pid);
    const int p0 = gst.pictures();
    QTest::qWait(opt.seconds * 1000);
    row.pictures = gst.pictures() - p0;
    row.cpu = procstats::cpuMs(pid) - cpu0;
    row.seconds = double(now() - t0) / 1000.0;
    if (screen.show(kSets[0]) > 0) {
        QTest::qWait(1000);
        const qint64 s0 = now();
        const double c0 = procstats::cpuMs(pid);
        QTest::qWait(opt.stillSeconds * 1000);
        row.stillCpuPercent = 100.0 * (procstats::cpuMs(pid) - c0) / double(now() - s0);
    }
    gst.stop();
    return row;
}

// --- The memory table ---

// A field of /proc/<pid>/smaps_rollup in kB (Private_Dirty); -1 when unreadable.
qint64 smapsRollupKb(qint64 pid, const char *field)
{
    QFile rollup(procstats::procPath(pid, "smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

// One row of the memory table: lumavane with these arguments, or a GStreamer pipeline.
struct MemoryRow {
    QString label;
    QStringList args; // lumavane's, after the server's address
    bool gstreamer = false;
    GstPipeline::Order order = GstPipeline::Order::ShrinkFirst;
    bool isDefault = false; // lumavane as it starts without options
};

// One round of a row.
struct MemorySample {
    QString backend;
    double firstMs = -1;  // from the process's start to its first picture saved
    double portalMs = -1; // GStreamer on Wayland: its portal session, before the start
    double rssMb = -1, dirtyMb = -1, threads = -1; // 10 s after the first picture
    double perSecond = -1, cpuPerPicture = -1, cpuPercent = -1;
    QString error;
};

// From the first picture on: 2 s to settle, then `seconds` of animation for the CPU
// figures; the memory is read 10 s after the first picture (inside the stretch at
// the default 10 s, after it when the stretch is shorter).
constexpr qint64 kSettleMs = 2000;
constexpr qint64 kMemoryAtMs = 10000;

void waitUntil(qint64 epochMs)
{
    const qint64 left = epochMs - now();
    if (left > 0)
        QTest::qWait(int(left));
}

void measureStretch(MemorySample &s, qint64 pid, qint64 firstMs, const Options &opt, const std::function<int()> &pictures)
{
    const auto memory = [&] {
        s.rssMb = procstats::rssMb(pid);
        const qint64 dirty = smapsRollupKb(pid, "Private_Dirty");
        s.dirtyMb = dirty < 0 ? -1 : double(dirty) / 1024.0;
        s.threads = double(procstats::statusKb(pid, "Threads"));
    };
    waitUntil(firstMs + kSettleMs);
    const qint64 t0 = now();
    const double c0 = procstats::cpuMs(pid);
    const int n0 = pictures();
    const qint64 end = t0 + qint64(opt.seconds) * 1000;
    const bool memoryInside = firstMs + kMemoryAtMs <= end;
    if (memoryInside) {
        waitUntil(firstMs + kMemoryAtMs);
        memory();
    }
    waitUntil(end);
    const qint64 t1 = now();
    const double c1 = procstats::cpuMs(pid);
    const int n = pictures() - n0;
    if (!memoryInside) {
        waitUntil(firstMs + kMemoryAtMs);
        memory();
    }
    if (c0 < 0 || c1 < 0 || s.rssMb < 0) {
        s.error = QStringLiteral("the process ended while measured");
        return;
    }
    const double seconds = double(t1 - t0) / 1000.0;
    s.perSecond = n / seconds;
    s.cpuPerPicture = n > 0 ? (c1 - c0) / n : -1;
    s.cpuPercent = 100.0 * (c1 - c0) / (seconds * 1000.0);
}

MemorySample sampleMemory(const MemoryRow &row, const Options &opt)
{
    MemorySample s;
    QString why;
    TestPattern screen;
    if (!screen.start(&why) || screen.animate() <= 0) {
        s.error = QStringLiteral("test-pattern: ") + why;
        return s;
    }
    if (screen.paintedSize() != opt.size) {
        s.error = QStringLiteral("the screen is %1x%2, not %3x%4")
                      .arg(screen.paintedSize().width())
                      .arg(screen.paintedSize().height())
                      .arg(opt.size.width())
                      .arg(opt.size.height());
        return s;
    }
    if (row.gstreamer) {
        s.backend = QStringLiteral("CPU");
        std::unique_ptr<GstPipeline> gst;
        const GstStart started = startGStreamer(gst, row.order, pictureOf(opt.size));
        if (!started.error.isEmpty()) {
            s.error = started.error;
            return s;
        }
        s.portalMs = started.portalMs;
        s.firstMs = double(started.first - started.started);
        measureStretch(s, gst->pid(), started.first, opt, [&] { return gst->pictures(); });
        gst->stop();
        return s;
    }
    MockServer mock(QStringLiteral(MOCK_SERVER_BIN));
    if (!mock.start(&why)) {
        s.error = why;
        return s;
    }
    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    ChildProcess lumavane;
    const qint64 started = now();
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   QStringList{QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("19444")}
                       + row.args,
                   env);
    const auto first = mock.waitForPicture(started, anyPicture, kPictureTimeoutMs);
    if (!first) {
        s.error = QStringLiteral("no picture arrived; lumavane: ")
                + QString::fromLocal8Bit(lumavane.stderrSoFar().right(2000)).simplified();
        return s;
    }
    s.firstMs = double(first->ms - started);
    // Counted by name, without reading them: the files mock-server saved so far.
    const QDir saved(mock.directory());
    measureStretch(s, lumavane.process().processId(), first->ms, opt, [&] {
        return int(saved.entryList({QStringLiteral("received_frame_*.png")}, QDir::Files).size());
    });
    const qsizetype shrink = row.args.indexOf(QStringLiteral("--shrink"));
    s.backend = backendOf(shrink >= 0 ? row.args.value(shrink + 1) : QStringLiteral("auto"), lumavane.stderrSoFar());
    lumavane.stop();
    mock.stop();
    return s;
}

std::string fixed(double v, int decimals)
{
    if (v < 0)
        return "–";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

int runMemoryTable(const Options &opt)
{
    std::vector<MemoryRow> rows;
    for (const QString &shrink : opt.shrinks) {
        MemoryRow r;
        r.isDefault = shrink == QLatin1String("auto");
        r.label = r.isDefault ? QStringLiteral("lumavane (default, `--shrink auto`)") : QStringLiteral("lumavane `--shrink %1`").arg(shrink);
        r.args = QStringList{QStringLiteral("--shrink"), shrink};
        rows.push_back(r);
    }
    for (const QString &also : opt.also) {
        MemoryRow r;
        r.label = QStringLiteral("lumavane `%1`").arg(also);
        r.args = also.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        rows.push_back(r);
    }
    rows.push_back({GstPipeline::label(GstPipeline::Order::ShrinkFirst), {}, true, GstPipeline::Order::ShrinkFirst, false});
    if (opt.convertFirst)
        rows.push_back({GstPipeline::label(GstPipeline::Order::ConvertFirst), {}, true, GstPipeline::Order::ConvertFirst, false});

    const QSize picture = pictureOf(opt.size);
    std::printf("## Memory, start-up and CPU per picture on %s at %dx%d (pictures %dx%d)\n\n"
                "test-pattern --animate (a new frame every 33 ms); %d rounds, the rows in turns; medians. Memory and threads "
                "10 s after the first picture; CPU over %d s from 2 s after it.\n\n",
                onWayland() ? "Wayland" : "X11", opt.size.width(), opt.size.height(), picture.width(), picture.height(),
                opt.rounds, opt.seconds);
    std::fflush(stdout);

    setOutput(opt.size, 0);
    std::vector<std::vector<MemorySample>> samples(rows.size());
    for (int round = 0; round < opt.rounds; ++round) {
        // Each round begins one row further on, so no row is always the first.
        for (size_t k = 0; k < rows.size(); ++k) {
            const size_t i = (k + size_t(round)) % rows.size();
            MemorySample s = sampleMemory(rows[i], opt);
            std::fprintf(stderr, "bench-e2e: round %d, %s: %s\n", round + 1, qPrintable(rows[i].label),
                         s.error.isEmpty() ? qPrintable(QStringLiteral("first picture %1 ms, RSS %2 MiB, CPU %3 ms per picture")
                                                            .arg(s.firstMs)
                                                            .arg(s.rssMb, 0, 'f', 1)
                                                            .arg(s.cpuPerPicture, 0, 'f', 2))
                                           : qPrintable(s.error));
            samples[i].push_back(s);
        }
    }

    std::printf("| row | shrinks on | first picture ms | RSS MiB | private dirty MiB | threads | pictures/s | "
                "CPU ms per picture | CPU %% of a core |\n"
                "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    int failures = 0;
    double lumavaneCpu = -1, gstreamerCpu = -1;
    std::vector<double> portal;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<double> first, rss, dirty, threads, rate, cpu, percent;
        QString backend, error;
        for (const MemorySample &s : samples[i]) {
            if (!s.error.isEmpty()) {
                error = s.error;
                continue;
            }
            backend = s.backend;
            first.push_back(s.firstMs);
            rss.push_back(s.rssMb);
            dirty.push_back(s.dirtyMb);
            threads.push_back(s.threads);
            rate.push_back(s.perSecond);
            cpu.push_back(s.cpuPerPicture);
            percent.push_back(s.cpuPercent);
            if (s.portalMs >= 0)
                portal.push_back(s.portalMs);
        }
        if (first.empty()) {
            std::printf("| %s | failed: %s | | | | | | | |\n", qPrintable(rows[i].label), qPrintable(error));
            ++failures;
            continue;
        }
        if (!error.isEmpty()) {
            ++failures;
            backend += QStringLiteral(" (%1 of %2 rounds failed: %3)").arg(int(samples[i].size() - first.size())).arg(samples[i].size()).arg(error);
        }
        const double perPicture = median(cpu);
        if (rows[i].isDefault)
            lumavaneCpu = perPicture;
        if (rows[i].gstreamer && rows[i].order == GstPipeline::Order::ShrinkFirst)
            gstreamerCpu = perPicture;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s%% |\n", qPrintable(rows[i].label), qPrintable(backend),
                    fixed(median(first), 0).c_str(), fixed(median(rss), 1).c_str(), fixed(median(dirty), 1).c_str(),
                    fixed(median(threads), 0).c_str(), fixed(median(rate), 1).c_str(), fixed(perPicture, 2).c_str(),
                    fixed(median(percent), 1).c_str());
    }
    std::printf("\n");
    if (!portal.empty())
        std::printf("GStreamer's portal session, opened before gst-launch-1.0 starts and not in its first picture: %s ms "
                    "(median).\n\n",
                    fixed(median(portal), 0).c_str());
    if (lumavaneCpu > 0 && gstreamerCpu > 0)
        std::printf("CPU per picture, lumavane (default) over %s: %.2f / %.2f ms = **%.2f×** (the goal: at most 0.5×).\n\n",
                    qPrintable(GstPipeline::label(GstPipeline::Order::ShrinkFirst)), lumavaneCpu, gstreamerCpu,
                    lumavaneCpu / gstreamerCpu);
    std::fflush(stdout);
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options opt = parse(app.arguments());
    if (opt.memory)
        return runMemoryTable(opt);
    std::printf("## End to end on %s: test-pattern --animate (a new frame every 33 ms), lumavane, mock-server\n\n"
                "%d s of animation per row for the CPU figures; %d changes for the latency (median / worst ms, from "
                "the painted moment to the picture saved by mock-server).\n\n",
                qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? "Wayland" : "X11", opt.seconds, opt.changes);
    std::printf("| row | shrinks on | pictures/s | CPU ms per picture | CPU %% of a core | still screen: CPU %% of a core | "
                "picture interval ms | moving → still | still → moving | stale pictures | older bars than the one before | "
                "age spread |\n"
                "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    std::vector<Variant> variants;
    for (const QString &shrink : opt.shrinks)
        variants.push_back({QStringLiteral("--shrink ") + shrink, shrink, {}, 0});
    if (opt.qtRow)
        variants.push_back({QStringLiteral("--capture qt"), QStringLiteral("auto"),
                            {QStringLiteral("--capture"), QStringLiteral("qt")}, 0});
    if (opt.rateRows) {
        variants.push_back({QStringLiteral("120 Hz, default cap (60)"), QStringLiteral("auto"), {}, 120});
        variants.push_back({QStringLiteral("120 Hz, --max-rate 0"), QStringLiteral("auto"),
                            {QStringLiteral("--max-rate"), QStringLiteral("0")}, 120});
    }
    int failures = 0;
    const auto print = [&](const Row &r) {
        if (!r.error.isEmpty()) {
            std::printf("| %s | failed: %s | | | | | | | | | | |\n", qPrintable(r.label), qPrintable(r.error));
            ++failures;
            return;
        }
        const double perSecond = r.seconds > 0 ? r.pictures / r.seconds : 0;
        std::printf("| %s | %s | %.1f | %s | %.0f%% | %s | %s | %s / %s | %s / %s | %d%s | %d%s | %s / %s |\n",
                    qPrintable(r.label), qPrintable(r.backend), perSecond,
                    r.pictures ? QByteArray::number(r.cpu / r.pictures, 'f', 1).constData() : "–",
                    r.seconds > 0 ? 100.0 * r.cpu / (r.seconds * 1000.0) : 0.0,
                    r.stillCpuPercent >= 0 ? qPrintable(QString::number(r.stillCpuPercent, 'f', 2) + QLatin1Char('%')) : "–",
                    ms(r.interval).c_str(),
                    ms(median(r.toStill)).c_str(), ms(worst(r.toStill)).c_str(), ms(median(r.toMoving)).c_str(),
                    ms(worst(r.toMoving)).c_str(), r.stale,
                    r.missed ? qPrintable(QStringLiteral(" (%1 changes never showed)").arg(r.missed)) : "",
                    r.backwards, r.unreadable ? qPrintable(QStringLiteral(" (%1 unread)").arg(r.unreadable)) : "",
                    ms(r.ageMedian).c_str(), ms(r.ageWorst).c_str());
        std::fflush(stdout);
    };
    for (const Variant &v : variants)
        print(measure(v, opt));
    if (opt.gstreamer)
        print(measureGStreamer(opt));
    return failures ? 1 : 0;
}
