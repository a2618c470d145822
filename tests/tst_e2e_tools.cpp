// capture-probe and capture-preview on a headless Wayland desktop, driven as a
// developer would: started, looked at (sway's window tree, a grim screenshot) and
// closed through the compositor, as a click on the window's close button would.
#include "e2esupport.h"
#include "qtestcompat.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <csignal>

using namespace e2e;

namespace {

const QByteArray kStartMessage = "Attempting to start screen capture...";

// A tool whose window was closed ends within seconds; under AddressSanitizer on a
// loaded two-core machine its exit (Qt's capture torn down, the leak check) has
// been seen to take longer than 10 s, so the bound is generous.
constexpr int kExitMs = 30000;

// Waits for the tool's end; on a timeout, what it said and where its threads are,
// for the failure message.
bool endsInTime(ChildProcess &tool, QString *evidence)
{
    if (tool.process().waitForFinished(kExitMs))
        return true;
    const qint64 pid = tool.process().processId();
    QStringList where;
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/%1/task/%2/comm").arg(pid).arg(task));
        QFile wchan(QStringLiteral("/proc/%1/task/%2/wchan").arg(pid).arg(task));
        const QByteArray name = comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray("?");
        const QByteArray wait = wchan.open(QIODevice::ReadOnly) ? wchan.readAll().trimmed() : QByteArray("?");
        where << QStringLiteral("%1 %2 (%3)").arg(task, QString::fromUtf8(name), QString::fromUtf8(wait));
    }
    *evidence = QStringLiteral("still running %1 s after its window closed; threads: %2; it said:\n%3")
                    .arg(kExitMs / 1000)
                    .arg(where.join(QLatin1String(", ")), QString::fromLocal8Bit(tool.stderrSoFar()));
    return false;
}

const Quadrants kScreen{QColor(0xd0, 0x28, 0x28), QColor(0x30, 0xc0, 0x48), QColor(0x28, 0x40, 0xd8),
                        QColor(0xe8, 0xd0, 0x30)};

QRect rectOf(const QJsonObject &window)
{
    const QJsonObject r = window.value(QLatin1String("rect")).toObject();
    return QRect(r.value(QLatin1String("x")).toInt(), r.value(QLatin1String("y")).toInt(),
                 r.value(QLatin1String("width")).toInt(), r.value(QLatin1String("height")).toInt());
}

bool swaymsg(const QString &command, const QProcessEnvironment &env, QString *why)
{
    return runToEnd(QStringLiteral("swaymsg"), {command}, env, why).has_value();
}

// Closes the window the way its close button would: the compositor asks the client.
bool closeWindowOf(qint64 pid, const QProcessEnvironment &env, QString *why)
{
    return swaymsg(QStringLiteral("[pid=%1] kill").arg(pid), env, why);
}

QColor averageAround(const QImage &image, QPoint centre, int radius)
{
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = centre.y() - radius; y <= centre.y() + radius; ++y) {
        for (int x = centre.x() - radius; x <= centre.x() + radius; ++x) {
            const QColor c = image.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    }
    return QColor(int(r / n), int(g / n), int(b / n));
}

bool near(QColor a, QColor b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestCaptureTools : public QObject
{
    Q_OBJECT

private slots:
    void probe_startsCaptureAboutOneSecondAfterStart();
    void probe_reportsErrorAndStaysOpen_whenPortalIsMissing();
    void probe_neverAsksForCapture_whenClosedWithinFirstSecond();
    void preview_showsCapturedScreen();
    void tools_sayThereIsNoDesktop_whenNoSessionIsSet_data();
    void tools_sayThereIsNoDesktop_whenNoSessionIsSet();

private:
    const QProcessEnvironment _env = QProcessEnvironment::systemEnvironment();
};

void TestCaptureTools::probe_startsCaptureAboutOneSecondAfterStart()
{
    ChildProcess probe;
    QElapsedTimer clock;
    clock.start();
    probe.start(QStringLiteral(CAPTURE_PROBE_BIN), {});
    QVERIFY(probe.isRunning());

    QVERIFY(QTest::qWaitFor([&] { return probe.stderrSoFar().contains(kStartMessage); }, 10000));
    const qint64 startedAfter = clock.elapsed();
    qInfo("start message %lld ms after the program was started", startedAfter);
    // A one-second timer, started once the window is up; coarse timers may fire up
    // to 5% early.
    QVERIFY2(startedAfter >= 950 && startedAfter < 5000, qPrintable(QString::number(startedAfter)));

    QVERIFY2(QTest::qWaitFor([&] { return probe.stderrSoFar().contains("Screen capture active: true"); }, 15000),
             probe.stderrSoFar().constData());
    const QByteArray log = probe.stderrSoFar();
    QVERIFY(log.indexOf(kStartMessage) < log.indexOf("Screen capture active: true"));
    QVERIFY2(!log.contains("Screen capture error:"), log.constData());

    const QJsonObject window = swayWindowOf(probe.process().processId(), _env);
    QCOMPARE(window.value(QLatin1String("name")).toString(), QStringLiteral("Screen Capture Test"));
    QCOMPARE(rectOf(window).size(), QSize(400, 300));

    QString why;
    QVERIFY2(closeWindowOf(probe.process().processId(), _env, &why), qPrintable(why));
    QVERIFY2(endsInTime(probe, &why), qPrintable(why));
    QCOMPARE(probe.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.process().exitCode(), 0);
}

void TestCaptureTools::probe_reportsErrorAndStaysOpen_whenPortalIsMissing()
{
    QString why;
    WaylandSession bare;
    QVERIFY2(bare.start({QStringLiteral("--no-portal")}, &why), qPrintable(why));

    ChildProcess probe;
    probe.start(QStringLiteral(CAPTURE_PROBE_BIN), {}, bare.environment());
    QVERIFY(probe.isRunning());
    static const QRegularExpression error(QStringLiteral("Screen capture error: QScreenCapture::\\w+"));
    QVERIFY2(QTest::qWaitFor([&] { return QString::fromLocal8Bit(probe.stderrSoFar()).contains(error); }, 15000),
             probe.stderrSoFar().constData());
    const QByteArray log = probe.stderrSoFar();
    QVERIFY(log.indexOf(kStartMessage) >= 0);
    QVERIFY(log.indexOf(kStartMessage) < log.indexOf("Screen capture error:"));
    qInfo("%s", qPrintable(QString::fromLocal8Bit(log).trimmed()));

    // Nothing to wait for: the point is that nothing happens. A while later the
    // program still runs and its window is still there.
    QTest::qWait(1500);
    QVERIFY(probe.isRunning());
    QVERIFY(!swayWindowOf(probe.process().processId(), bare.environment()).isEmpty());

    QVERIFY2(closeWindowOf(probe.process().processId(), bare.environment(), &why), qPrintable(why));
    QVERIFY2(endsInTime(probe, &why), qPrintable(why));
    QCOMPARE(probe.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.process().exitCode(), 0);
    QVERIFY2(bare.stop(&why), qPrintable(why));
}

void TestCaptureTools::probe_neverAsksForCapture_whenClosedWithinFirstSecond()
{
    // The desktop's portal is held for the whole test: nothing before the first
    // second may depend on it, so a slow or hung portal must neither keep the window
    // from coming up nor be asked anything.
    const uint portal = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral(
        "org.freedesktop.portal.Desktop"));
    QVERIFY2(portal > 1, "the desktop's portal is not on the session bus");
    QVERIFY(::kill(pid_t(portal), SIGSTOP) == 0);
    const auto resume = qScopeGuard([portal] { ::kill(pid_t(portal), SIGCONT); });

    // The window has to be up and closed inside the first second; on a machine too
    // busy for that the attempt proves nothing, so it is made again.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ChildProcess probe;
        QElapsedTimer clock;
        clock.start();
        probe.start(QStringLiteral(CAPTURE_PROBE_BIN), {});
        QVERIFY2(QTest::qWaitFor([&] { return !swayWindowOf(probe.process().processId(), _env).isEmpty(); }, 20000),
                 qPrintable(QStringLiteral("no window of capture-probe (%1); it said: %2")
                                .arg(probe.isRunning() ? QStringLiteral("running") : QStringLiteral("ended"),
                                     QString::fromLocal8Bit(probe.stderrSoFar()))));
        QString why;
        QVERIFY2(closeWindowOf(probe.process().processId(), _env, &why), qPrintable(why));
        const qint64 closedAfter = clock.elapsed();
        QVERIFY2(endsInTime(probe, &why), qPrintable(why));
        QCOMPARE(probe.process().exitCode(), 0);
        if (closedAfter >= 850) {
            qInfo("attempt %d: closed only after %lld ms", attempt, closedAfter);
            continue;
        }
        const QByteArray log = probe.stderrSoFar();
        QVERIFY2(!log.contains(kStartMessage), log.constData());
        QVERIFY2(!log.contains("Screen capture active:"), log.constData());
        return;
    }
    QFAIL("the window never came up and closed within the first second");
}

void TestCaptureTools::preview_showsCapturedScreen()
{
    QString why;
    QTemporaryDir dir;
    const QString background = dir.filePath(QStringLiteral("background.png"));
    QVERIFY(kScreen.render(QSize(1920, 1080)).save(background));
    // The background, not the test pattern: a full-screen window would hide the preview.
    QVERIFY2(swaymsg(QStringLiteral("output HEADLESS-1 bg %1 fill").arg(background), _env, &why), qPrintable(why));
    const QString shotPath = dir.filePath(QStringLiteral("shot.png"));
    auto screenshot = [&] {
        QString ignored;
        if (!runToEnd(QStringLiteral("grim"), {shotPath}, _env, &ignored))
            return QImage();
        return QImage(shotPath);
    };
    QVERIFY(QTest::qWaitFor([&] { return near(screenshot().pixelColor(100, 100), kScreen.topLeft, 2); }, 10000));

    ChildProcess preview;
    preview.start(QStringLiteral(CAPTURE_PREVIEW_BIN), {});
    const qint64 pid = preview.process().processId();
    QVERIFY(QTest::qWaitFor([&] { return !swayWindowOf(pid, _env).isEmpty(); }, 20000));
    // Into the bottom-right quadrant, where the background is one flat colour: the
    // other three colours can only appear there through the preview.
    QVERIFY2(swaymsg(QStringLiteral("[pid=%1] resize set 640 360, move absolute position 1200 680").arg(pid), _env,
                     &why),
             qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(rectOf(swayWindowOf(pid, _env)), QRect(1200, 680, 640, 360), 5000);

    // The widget keeps the screen's aspect ratio; 640 x 360 is the screen's, so the
    // picture fills the window. Its quadrants then sit around these points.
    const QRect win(1200, 680, 640, 360);
    const QPoint centres[] = {win.topLeft() + QPoint(160, 90), win.topLeft() + QPoint(480, 90),
                              win.topLeft() + QPoint(160, 270)};
    const QColor expected[] = {kScreen.topLeft, kScreen.topRight, kScreen.bottomLeft};
    // Screen capture on Wayland delivers a frame when the screen changes; until the
    // first one has reached the preview, a nudge of the window makes a change.
    auto nudge = [&] {
        QString ignored;
        swaymsg(QStringLiteral("[pid=%1] move absolute position 1202 680").arg(pid), _env, &ignored);
        swaymsg(QStringLiteral("[pid=%1] move absolute position 1200 680").arg(pid), _env, &ignored);
    };
    QImage shot;
    const bool shows = QTest::qWaitFor(
        [&] {
            nudge();
            shot = screenshot();
            if (shot.isNull())
                return false;
            for (int i = 0; i < 3; ++i)
                if (!near(averageAround(shot, centres[i], 8), expected[i], 12))
                    return false;
            return true;
        },
        15000);
    if (!shows) {
        const QString kept = keepEvidence(shot, kScreen.render(QSize(1920, 1080)));
        QFAIL(qPrintable(QStringLiteral("the preview does not show the screen (screenshot kept in %1); its log: %2")
                             .arg(kept, QString::fromLocal8Bit(preview.stderrSoFar()))));
    }

    QVERIFY2(closeWindowOf(pid, _env, &why), qPrintable(why));
    QVERIFY2(endsInTime(preview, &why), qPrintable(why));
    QCOMPARE(preview.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(preview.process().exitCode(), 0);
}

void TestCaptureTools::tools_sayThereIsNoDesktop_whenNoSessionIsSet_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::newRow("capture-probe") << QStringLiteral(CAPTURE_PROBE_BIN) << QStringLiteral("capture-probe");
    QTest::newRow("capture-preview") << QStringLiteral(CAPTURE_PREVIEW_BIN) << QStringLiteral("capture-preview");
}

void TestCaptureTools::tools_sayThereIsNoDesktop_whenNoSessionIsSet()
{
    QFETCH(QString, program);
    QFETCH(QString, name);

    // As over SSH or in a container: no display of either kind, no platform chosen.
    QProcessEnvironment env = _env;
    for (const char *key : {"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(key));
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(program, {});
    QVERIFY(tool.waitForFinished(20000));
    const QString err = QString::fromLocal8Bit(tool.readAllStandardError());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.exitCode(), 1);
    QCOMPARE(err, name + QStringLiteral(": no desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): "
                                        "there is no screen to capture.\n"));
}

QTEST_GUILESS_MAIN(TestCaptureTools)
#include "tst_e2e_tools.moc"
