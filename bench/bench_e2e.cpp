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
// Not part of the test suite; see bench/README.md.
//
//   bench/e2e-probe.sh [--seconds N] [--changes N] [--shrink auto,gpu,cpu]
#include "e2esupport.h"
#include "procstats.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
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
    bool gstreamer = false; // a GStreamer ximagesrc pipeline under the same animation (X11)
    bool qtRow = false;     // a row with Qt's screen capture (--capture qt)
    int stillSeconds = 5;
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
        else if (a == QLatin1String("--rate-rows")) {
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
            qFatal("usage: bench-e2e [--seconds N] [--changes N] [--shrink auto,gpu,cpu] [--rate-rows] [--gstreamer] [--qt-row]; "
                   "not understood: %s",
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

// A 120 Hz animation wants a 120 Hz screen: sway's headless output is set to it
// (X11 has no refresh of its own; Xvfb shows whatever is drawn).
void setRefresh(int hz)
{
    if (!qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return;
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("*"), QStringLiteral("mode"),
                                              QStringLiteral("1920x1080@%1Hz").arg(hz > 0 ? hz : 60)});
    if (!swaymsg.waitForFinished(5000) || swaymsg.exitCode() != 0)
        std::fprintf(stderr, "bench-e2e: swaymsg could not set the output to %d Hz\n", hz);
    QTest::qWait(500);
}

Row measure(const Variant &variant, const Options &opt)
{
    Row row;
    const QString &shrink = variant.shrink;
    row.shrink = shrink;
    row.label = variant.label;
    QString why;
    setRefresh(variant.hz);
    auto refreshBack = qScopeGuard([&] { setRefresh(0); });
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

// GStreamer's own X11 capture beside lumavane, under the same animation: ximagesrc
// reading every frame (no damage), shrunk to the picture size and made PNG.
Row measureGStreamer(const Options &opt)
{
    Row row;
    row.label = QStringLiteral("GStreamer ximagesrc");
    row.backend = QStringLiteral("CPU");
    QString why;
    TestPattern screen;
    if (!screen.start(&why) || screen.animate() <= 0) {
        row.error = QStringLiteral("test-pattern: ") + why;
        return row;
    }
    QTemporaryDir out;
    ChildProcess gst;
    gst.start(QStringLiteral("gst-launch-1.0"),
              QStringLiteral("-q ximagesrc use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert ! videoscale "
                             "! video/x-raw,width=240,height=135 ! pngenc compression-level=1 ! multifilesink "
                             "max-files=4 location=%1/%06d.png").arg(out.path()).split(QLatin1Char(' ')),
              QProcessEnvironment::systemEnvironment());
    // The pictures so far: the newest file's number, plus one.
    const auto pictures = [&] {
        const QStringList files = QDir(out.path()).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
        return files.isEmpty() ? 0 : files.last().section(QLatin1Char('.'), 0, 0).toInt() + 1;
    };
    if (!QTest::qWaitFor([&] { return pictures() > 0; }, kPictureTimeoutMs)) {
        row.error = QStringLiteral("no picture from gst-launch-1.0: ")
                  + QString::fromLocal8Bit(gst.stderrSoFar().right(500)).simplified();
        return row;
    }
    const qint64 pid = gst.process().processId();
    QTest::qWait(2000);
    const qint64 t0 = now();
    const double cpu0 = procstats::cpuMs(pid);
    const int p0 = pictures();
    QTest::qWait(opt.seconds * 1000);
    row.pictures = pictures() - p0;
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options opt = parse(app.arguments());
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
