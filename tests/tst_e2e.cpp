// lumavane end to end on a real desktop: the test pattern on the screen, lumavane
// capturing it through the desktop's own screen capture (the portal and PipeWire
// on Wayland, the X server on X11), and mock-server or an in-test server on the
// other end of the connection. The same suite runs on both desktops.
#include "e2esupport.h"
#include "procstats.h"
#include "qtestcompat.h"
#include "renderdevice.h"
#include "strictpeer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

using namespace e2e;

namespace {


const QSize kPictureSize(240, 135);
const QString kMockServer = QStringLiteral(MOCK_SERVER_BIN);

QImage pictureOfImageLine(const QByteArray &line)
{
    const QByteArray key = "\"imagedata\":\"";
    const qsizetype from = line.indexOf(key);
    if (from < 0 || !line.endsWith("\"}"))
        return {};
    const qsizetype start = from + key.size();
    return QImage::fromData(QByteArray::fromBase64(line.mid(start, line.size() - 2 - start)), "PNG");
}

// A running piece of a desktop session, as /proc shows it: enough to start it again
// exactly as it was.
struct Piece {
    qint64 pid = 0;
    QStringList command;
    QProcessEnvironment env;
};

// The processes named `names` whose environment has this runtime directory: the
// pieces of one session, never anything else on the machine.
std::vector<Piece> sessionPieces(const QStringList &names, const QString &runtimeDir)
{
    std::vector<Piece> found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &name : names) {
        for (const QString &pid : pids) {
            bool isPid = false;
            pid.toLongLong(&isPid);
            if (!isPid)
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            if (!cmdline.open(QIODevice::ReadOnly) || !environ.open(QIODevice::ReadOnly))
                continue;
            QList<QByteArray> words = cmdline.readAll().split('\0');
            if (!words.isEmpty() && words.last().isEmpty())
                words.removeLast();
            if (words.isEmpty() || QFileInfo(QString::fromLocal8Bit(words.first())).fileName() != name)
                continue;
            Piece piece;
            piece.pid = pid.toLongLong();
            for (const QByteArray &w : words)
                piece.command << QString::fromLocal8Bit(w);
            bool ours = false;
            for (const QByteArray &kv : environ.readAll().split('\0')) {
                const qsizetype eq = kv.indexOf('=');
                if (eq <= 0)
                    continue;
                const QString key = QString::fromLocal8Bit(kv.left(eq));
                const QString value = QString::fromLocal8Bit(kv.mid(eq + 1));
                piece.env.insert(key, value);
                ours |= key == QLatin1String("XDG_RUNTIME_DIR") && value == runtimeDir;
            }
            if (ours)
                found.push_back(piece);
        }
    }
    return found;
}


// Waits for the first image command at `server`, redrawing the screen now and then:
// capture on Wayland delivers frames only when the screen changes.
bool waitForImageCommand(TestPattern &screen, const LineServer &server)
{
    QElapsedTimer sincePoke;
    sincePoke.start();
    return QTest::qWaitFor(
        [&] {
            if (sincePoke.elapsed() > 300) {
                screen.refresh();
                sincePoke.restart();
            }
            return server.firstImage() >= 0;
        },
        kPictureTimeoutMs);
}

// The session's xdg-desktop-portal-wlr, which a test may have to start again: 0.8.4
// sometimes dies (SIGSEGV) when the output it shares goes away while it is still
// busy with the stream, the more often the slower the machine. It shares the output
// its configuration file names, so a start again may be pointed at another.
class WlrPortal
{
public:
    bool find(const WaylandSession &session, QString *why)
    {
        _logPath = session.directory() + QStringLiteral("/log/xdg-desktop-portal-wlr.log");
        _clientEnv = session.environment();
        const std::vector<Piece> found =
            sessionPieces({QStringLiteral("xdg-desktop-portal-wlr")}, _clientEnv.value(QStringLiteral("XDG_RUNTIME_DIR")));
        if (found.size() != 1) {
            *why = QStringLiteral("%1 xdg-desktop-portal-wlr processes in the session").arg(found.size());
            return false;
        }
        _piece = found.front();
        for (const QString &arg : std::as_const(_piece.command))
            if (arg.startsWith(QLatin1String("--config=")))
                _configPath = arg.mid(9);
        if (_configPath.isEmpty()) {
            *why = QStringLiteral("no --config= in ") + _piece.command.join(QLatin1Char(' '));
            return false;
        }
        return true;
    }

    bool isRunning() const
    {
        if (_restarted)
            return _restarted->isRunning();
        // Not ours to reap: a zombie counts as gone.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(_piece.pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
    }

    // The end of its log, and how it ended when the test started it.
    QString evidence()
    {
        if (_restarted) {
            QString how;
            if (!_restarted->isRunning())
                how = _restarted->process().exitStatus() == QProcess::CrashExit
                    ? QStringLiteral(" (it died of signal %1)").arg(_restarted->process().exitCode())
                    : QStringLiteral(" (it exited with %1)").arg(_restarted->process().exitCode());
            return QStringLiteral("xdg-desktop-portal-wlr, started again by the test%1:\n").arg(how)
                + tail(_restarted->stderrSoFar(), 1500);
        }
        QFile log(_logPath);
        if (!log.open(QIODevice::ReadOnly))
            return QStringLiteral("no log at ") + _logPath;
        return QStringLiteral("xdg-desktop-portal-wlr's log:\n") + tail(log.readAll(), 1500);
    }

    // Starts it again as the session did, sharing `output`, and waits until it has
    // its name on the bus.
    bool restart(const QString &output, QString *why)
    {
        QFile config(_configPath);
        if (!config.open(QIODevice::ReadOnly)) {
            *why = QStringLiteral("cannot read ") + _configPath;
            return false;
        }
        QString text = QString::fromUtf8(config.readAll());
        config.close();
        text.replace(QRegularExpression(QStringLiteral("output_name=[^\n]*")), QStringLiteral("output_name=") + output);
        const QByteArray bytes = text.toUtf8();
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate) || config.write(bytes) != bytes.size()) {
            *why = QStringLiteral("cannot write ") + _configPath;
            return false;
        }
        config.close();
        if (_restarted)
            _restarted->stop();
        _restarted = std::make_unique<ChildProcess>();
        _restarted->start(_piece.command.first(), _piece.command.mid(1), _piece.env);
        const auto onBus = [&] {
            const auto reply = runToEnd(QStringLiteral("dbus-send"),
                                        {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                         QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                         QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                                         QStringLiteral("string:org.freedesktop.impl.portal.desktop.wlr")},
                                        _clientEnv, why);
            return reply && reply->contains("boolean true");
        };
        if (!QTest::qWaitFor([&] { return onBus() || !_restarted->isRunning(); }, 15000) || !_restarted->isRunning()) {
            *why = QStringLiteral("xdg-desktop-portal-wlr did not come back on the bus; ") + evidence();
            return false;
        }
        return true;
    }

    // Before the session ends: the session stops only what it started itself.
    void stop() { _restarted.reset(); }

private:
    Piece _piece;
    QString _logPath;
    QString _configPath;
    QProcessEnvironment _clientEnv;
    std::unique_ptr<ChildProcess> _restarted;
};

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void pictures_showScreenUpright_whenPatternShown_data();
    void pictures_showScreenUpright_whenPatternShown();
    void pictures_followScreen_whenPatternChanges();
    void connection_carriesAdjustments_inServersDialect_data();
    void connection_carriesAdjustments_inServersDialect();
    void hyperionNg_acceptsEverything_withEveryOption();
    void termination_sendsClearAndExitsZero_data();
    void termination_sendsClearAndExitsZero();
    void pictures_arriveAgain_whenMockServerRestarts_data();
    void pictures_arriveAgain_whenMockServerRestarts();
    void capture_streamsScreen_fromEachSource_data();
    void capture_streamsScreen_fromEachSource();
    void latency_fromScreenChangeToPicture_data();
    void latency_fromScreenChangeToPicture();
    void pictures_noneStale_afterChangeUnderAnimation();
    void restartedServer_getsLastPicture_onStillScreen();
    void inactivity_clearsStillScreen();
    void frameSkip_stillShowsFinalScreen();
    void capture_comesBack_whenPipeWireAndPortalRestart_data();
    void capture_comesBack_whenPipeWireAndPortalRestart();
    void capture_comesBack_whenScreenGoesAndComes_data();
    void capture_comesBack_whenScreenGoesAndComes();
    void termination_isQuick_whenPortalHangsInSessionSetup();
    void compositorEnd_clearsAndExitsForTheService();
    void screenChoice_isAskedOncePerInstance();
    void termination_clearsAndExits_whenQtCaptureRestarts_data();
    void termination_clearsAndExits_whenQtCaptureRestarts();
    void badServer_costsBoundedMemory_andExitIsQuick_data();
    void badServer_costsBoundedMemory_andExitIsQuick();
    void adjustments_showInPictures_andLeaveServerAsOwnerSetIt_data();
    void adjustments_showInPictures_andLeaveServerAsOwnerSetIt();
    void graphicsDriver_isMappedOnlyWhenShrinkingOnGpu_data();
    void graphicsDriver_isMappedOnlyWhenShrinkingOnGpu();

private:
    bool startLumavane(ChildProcess &lumavane, quint16 port, const QStringList &extra = {},
                       const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    std::optional<Picture> startStreaming(TestPattern &screen, MockServer &mock, ChildProcess &lumavane,
                                          QString *why, const QStringList &args = {});
    bool streamToLineServer(TestPattern &screen, const Quadrants &pattern, LineServer &server,
                            ChildProcess &lumavane, const QStringList &args, QString *why);

    bool ownWaylandDesktop(WaylandSession &session, QProcessEnvironment *env, QString *why);

    QString _desktop;
};

// On Wayland a desktop of the test's own, started in `session`: whatever the cases
// before did to the shared desktop's portal (a crash of xdg-desktop-portal-wlr,
// sessions still closing) is no matter then. On X11 the shared display.
bool TestEndToEnd::ownWaylandDesktop(WaylandSession &session, QProcessEnvironment *env, QString *why)
{
    *env = QProcessEnvironment::systemEnvironment();
    if (_desktop != QLatin1String("wayland"))
        return true;
    if (!session.start({}, why))
        return false;
    *env = session.environment();
    return true;
}

void TestEndToEnd::initTestCase()
{
    if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        _desktop = QStringLiteral("wayland");
    else if (qEnvironmentVariableIsSet("DISPLAY"))
        _desktop = QStringLiteral("x11");
    else
        QFAIL("no desktop: run this under scripts/with-wayland or scripts/with-xvfb");
    qInfo("desktop: %s", qPrintable(_desktop));
}

bool TestEndToEnd::startLumavane(ChildProcess &lumavane, quint16 port, const QStringList &extra,
                                 const QProcessEnvironment &env)
{
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   QStringList{QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                               QString::number(port)}
                       + extra,
                   env);
    return lumavane.isRunning();
}

// mock-server and lumavane on the screen as it is; the first picture once it arrives.
std::optional<Picture> TestEndToEnd::startStreaming(TestPattern &screen, MockServer &mock,
                                                    ChildProcess &lumavane, QString *why, const QStringList &args)
{
    if (!mock.start(why))
        return std::nullopt;
    if (!startLumavane(lumavane, 19444, args)) {
        *why = QStringLiteral("lumavane did not start");
        return std::nullopt;
    }
    auto first = mock.waitForPicture(0, anyPicture, kPictureTimeoutMs, [&] { screen.refresh(); });
    if (!first)
        *why = QStringLiteral("no picture arrived; lumavane: ") + tail(lumavane.stderrSoFar());
    return first;
}

// The pattern on the screen, an in-test server, and lumavane streaming to it: true
// once the first image command has arrived.
bool TestEndToEnd::streamToLineServer(TestPattern &screen, const Quadrants &pattern, LineServer &server,
                                      ChildProcess &lumavane, const QStringList &args, QString *why)
{
    if (!screen.start(why))
        return false;
    if (screen.show(pattern) <= 0 || !server.listen() || !startLumavane(lumavane, server.port(), args)) {
        *why = QStringLiteral("the pattern, the server or lumavane did not start");
        return false;
    }
    if (!waitForImageCommand(screen, server)) {
        *why = QStringLiteral("no image command; lumavane: ") + tail(lumavane.stderrSoFar());
        return false;
    }
    return true;
}

void TestEndToEnd::pictures_showScreenUpright_whenPatternShown_data()
{
    QTest::addColumn<Quadrants>("pattern");
    QTest::newRow("warm") << kWarm;
    QTest::newRow("cool") << kCool;
    QTest::newRow("dim") << kDim;
}

void TestEndToEnd::pictures_showScreenUpright_whenPatternShown()
{
    QFETCH(Quadrants, pattern);
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(pattern) > 0);

    MockServer mock(kMockServer);
    ChildProcess lumavane;
    // The pattern was on the screen before lumavane started, so every picture shows it.
    const auto first = startStreaming(screen, mock, lumavane, &why);
    QVERIFY2(first, qPrintable(why));
    // The stream goes on: a later change of the screen arrives too, so a stream
    // that goes wrong after its first frame is caught.
    const Quadrants other = pattern.command() == kDim.command() ? kWarm : kDim;
    const qint64 changed = screen.show(other);
    QVERIFY(changed > 0);
    const auto later = mock.waitForPicture(
        changed, [&](const Picture &p) { return quadrantMismatch(p.image, other, kTolerance).isEmpty(); },
        kPictureTimeoutMs);
    QVERIFY2(later, "no picture of the changed screen");

    const QList<Picture> pictures = mock.pictures();
    QVERIFY(pictures.size() >= 2);
    for (const Picture &p : pictures) {
        if (p.ms >= changed)
            continue;
        QCOMPARE(p.image.size(), kPictureSize);
        const QString mismatch = quadrantMismatch(p.image, pattern, kTolerance);
        if (!mismatch.isEmpty()) {
            const QString kept = keepEvidence(p.image, pattern.render(kPictureSize));
            QFAIL(qPrintable(QStringLiteral("%1: %2 (kept in %3)").arg(p.path, mismatch, kept)));
        }
    }
}

void TestEndToEnd::pictures_followScreen_whenPatternChanges()
{
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kWarm) > 0);
    MockServer mock(kMockServer);
    ChildProcess lumavane;
    QVERIFY2(startStreaming(screen, mock, lumavane, &why), qPrintable(why));

    for (const Quadrants &next : {kCool, kWarm, kDim}) {
        const qint64 changed = screen.show(next);
        QVERIFY(changed > 0);
        const auto shown = mock.waitForPicture(
            changed, [&](const Picture &p) { return quadrantMismatch(p.image, next, kTolerance).isEmpty(); },
            kPictureTimeoutMs);
        if (!shown) {
            const QList<Picture> all = mock.pictures();
            const Picture last = all.isEmpty() ? Picture() : all.last();
            const QString kept = keepEvidence(last.image, next.render(kPictureSize));
            QFAIL(qPrintable(QStringLiteral("no picture of %1 after the change; the last one (%2): %3 (kept in %4); "
                                            "the pictures around the change:\n%5")
                                 .arg(next.command(), last.path, quadrantMismatch(last.image, next, kTolerance),
                                      kept, pictureTimeline(all, changed, next))));
        }
        // The screen stays as it is now: every later picture shows it too.
        mock.waitForPicture(shown->ms + 1, anyPicture, 3000, [&] { screen.refresh(); });
        for (const Picture &p : mock.pictures()) {
            if (p.ms <= shown->ms)
                continue;
            const QString mismatch = quadrantMismatch(p.image, next, kTolerance);
            QVERIFY2(mismatch.isEmpty(), qPrintable(p.path + QStringLiteral(": ") + mismatch));
        }
    }
}

void TestEndToEnd::connection_carriesAdjustments_inServersDialect_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("adjustments");
    QTest::addColumn<QByteArray>("imageStart");

    // A server that never answers "sysinfo" is taken for a classic one: its
    // commands, as they always were, after the first pictures.
    QTest::newRow("colours, threshold and transform")
        << QStringList{"-r", "255,10,0", "-g", "75,210,0", "-b", "0,10,160", "-d", "0.0025,0.005,0.01", "-l",
                       "1.0,0.01,1.0"}
        << QList<QByteArray>{
               R"({"adjustment":{"redAdjust":[255,10,0],"greenAdjust":[75,210,0],"blueAdjust":[0,10,160]},"command":"adjustment","priority":100})",
               R"({"command":"transform","priority":100,"transform":{"threshold":[0.0025,0.005,0.01]}})",
               R"({"command":"transform","priority":100,"transform":{"luminanceGain":1,"luminanceMinimum":0.01,"saturationGain":1}})"}
        << QByteArray(R"({"command":"image","priority":100,"imageheight":135,"imagewidth":240,"format":"auto","imagedata":")");
    QTest::newRow("green only, priority 50")
        << QStringList{"-c", "50", "--greenadjust", "75,210,0"}
        << QList<QByteArray>{R"({"adjustment":{"greenAdjust":[75,210,0]},"command":"adjustment","priority":50})"}
        << QByteArray(R"({"command":"image","priority":50,"imageheight":135,"imagewidth":240,"format":"auto","imagedata":")");
}

void TestEndToEnd::connection_carriesAdjustments_inServersDialect()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, adjustments);
    QFETCH(QByteArray, imageStart);

    TestPattern screen;
    LineServer server;
    ChildProcess lumavane;
    QString why;
    QVERIFY2(streamToLineServer(screen, kWarm, server, lumavane, args, &why), qPrintable(why));
    const auto others = [&] {
        QList<QByteArray> out;
        for (const QByteArray &line : server.lines)
            if (!line.startsWith("{\"command\":\"image\"") && !line.contains("\"sysinfo\"") && !line.contains("\"authorize\""))
                out << line;
        return out;
    };
    QTRY_COMPARE_WITH_TIMEOUT(others(), adjustments, 8000);
    QCOMPARE(server.connections, 1);
    QVERIFY(server.lines.value(0).contains("\"authorize\"") && server.lines.value(1).contains("\"sysinfo\""));
    const QByteArray image = server.lines.at(server.firstImage());
    QVERIFY2(image.startsWith(imageStart), image.left(200).constData());
    const QImage picture = pictureOfImageLine(image);
    QCOMPARE(picture.size(), kPictureSize);
    const QString mismatch = quadrantMismatch(picture, kWarm, kTolerance);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void TestEndToEnd::hyperionNg_acceptsEverything_withEveryOption()
{
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kCool) > 0);
    StrictPeer peer(StrictPeer::Mode::Ng);
    QVERIFY(peer.listen());
    ChildProcess lumavane;
    QVERIFY(startLumavane(lumavane, peer.port(),
                          {"-r", "255,10,0", "-g", "75,210,0", "-b", "0,10,160", "-t", "255,255,250", "-d",
                           "0.0025,0.005,0.01", "-l", "1.0,0.01,1.0", "-i", "30"}));
    const auto count = [&](const char *command) {
        int n = 0;
        for (const QByteArray &line : peer.received())
            n += line.contains(QByteArray(QByteArray("\"command\":\"") + command + '"'));
        return n;
    };
    // Once lumavane knows the server its pictures name their source (and carry the
    // adjustments: no command tells the server of them).
    const auto named = [&] {
        int n = 0;
        for (const QByteArray &line : peer.received())
            n += line.startsWith("{\"command\":\"image\"") && line.contains("\"origin\":\"Lumavane\"");
        return n;
    };
    QElapsedTimer sincePoke;
    sincePoke.start();
    QVERIFY2(QTest::qWaitFor([&] {
                 if (sincePoke.elapsed() > 300) {
                     screen.refresh();
                     sincePoke.restart();
                 }
                 return named() >= 1;
             }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("lumavane: ") + tail(lumavane.stderrSoFar())));
    // A change of the screen once lumavane knows the server: that picture names its source.
    const int namedBefore = named();
    QVERIFY(screen.show(kWarm) > 0);
    QVERIFY2(QTest::qWaitFor([&] { return named() > namedBefore; }, kPictureTimeoutMs), "no picture after the change");
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QTRY_COMPARE(count("clear"), 1);
    QTRY_COMPARE(peer.replies().size(), peer.received().size());
    QVERIFY2(peer.errorCount() == 0, peer.replies().join().constData());
    // Pictures do not wait for the server's answer, so the first ones may go out
    // before lumavane knows it speaks to Hyperion.ng; from the first named one on,
    // every picture names its source.
    bool known = false;
    for (const QByteArray &line : peer.received()) {
        QVERIFY2(!line.contains("\"command\":\"adjustment\""), line.constData());
        known = known || line.contains("\"origin\":\"Lumavane\"");
        if (known && line.startsWith("{\"command\":\"image\""))
            QVERIFY2(line.contains("\"origin\":\"Lumavane\""), line.left(150).constData());
    }
    const QByteArray err = lumavane.stderrSoFar();
    QVERIFY2(err.contains("Hyperion server: Hyperion.ng 2.2.1"), err.right(1500).constData());
    // -d takes effect in the picture now: nothing is said to be without one.
    QCOMPARE(err.count("has no counterpart"), 0);
}

void TestEndToEnd::termination_sendsClearAndExitsZero_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("clearLine");

    QTest::newRow("SIGTERM") << int(SIGTERM) << QStringList{} << QByteArray(R"({"command":"clear","priority":100})");
    QTest::newRow("SIGINT, priority 7") << int(SIGINT) << QStringList{"-c", "7"}
                                        << QByteArray(R"({"command":"clear","priority":7})");
    QTest::newRow("SIGHUP: the terminal closed") << int(SIGHUP) << QStringList{}
                                                 << QByteArray(R"({"command":"clear","priority":100})");
}

void TestEndToEnd::termination_sendsClearAndExitsZero()
{
    QFETCH(int, signalNumber);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, clearLine);

    TestPattern screen;
    LineServer server;
    ChildProcess lumavane;
    QString why;
    QVERIFY2(streamToLineServer(screen, kCool, server, lumavane, args, &why), qPrintable(why));

    QElapsedTimer took;
    took.start();
    QVERIFY(lumavane.signalAndWait(signalNumber));
    qInfo("%s: exit %lld ms after the signal", qPrintable(_desktop), took.elapsed());
    QVERIFY2(took.elapsed() < 2500, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(lumavane.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(lumavane.process().exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server.disconnects, 1, 5000);
    QVERIFY(!server.lines.isEmpty());
    QCOMPARE(server.lines.last(), clearLine);
    QCOMPARE(server.lines.count(clearLine), 1);
}

void TestEndToEnd::pictures_arriveAgain_whenMockServerRestarts_data()
{
    QTest::addColumn<int>("awayMs");
    QTest::newRow("back at once") << 0;
    QTest::newRow("back after 7 s") << 7000;
}

void TestEndToEnd::pictures_arriveAgain_whenMockServerRestarts()
{
    QFETCH(int, awayMs);
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0); // a screen that keeps changing keeps pictures coming

    ChildProcess lumavane;
    {
        MockServer first(kMockServer);
        QVERIFY2(first.start(&why), qPrintable(why));
        QVERIFY(startLumavane(lumavane, 19444));
        QVERIFY2(first.waitForPicture(0, anyPicture, kPictureTimeoutMs),
                 qPrintable(QStringLiteral("no picture arrived; lumavane: ") + tail(lumavane.stderrSoFar())));
        first.stop();
    }
    // How long the server stays away is the scenario, not a wait for something.
    QTest::qWait(awayMs);

    MockServer second(kMockServer);
    const qint64 restarted = now();
    QVERIFY2(second.start(&why), qPrintable(why));
    const auto again = second.waitForPicture(0, anyPicture, kPictureTimeoutMs);
    QVERIFY2(again, qPrintable(QStringLiteral("no picture after the restart; lumavane: ")
                               + tail(lumavane.stderrSoFar())));
    const qint64 after = again->ms - restarted;
    qInfo("%s: first picture %lld ms after mock-server was back", qPrintable(_desktop), after);
    // lumavane tries again every 5 s (tst_client checks that to the second); the rest
    // is slack for a busy machine or a sanitizer build.
    QVERIFY2(after <= 15000, qPrintable(QStringLiteral("%1 ms").arg(after)));
    QVERIFY(lumavane.isRunning());
}

void TestEndToEnd::capture_streamsScreen_fromEachSource_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("own"); // lumavane's own portal session, not Qt's capture
    const bool wayland = _desktop == QLatin1String("wayland");
    QTest::newRow("default") << QStringList{} << wayland;
    if (wayland)
        QTest::newRow("--capture portal") << QStringList{"--capture", "portal"} << true;
    QTest::newRow("--capture qt") << QStringList{"--capture", "qt"} << false;
}

// Each source puts the screen upright into the pictures and keeps up with a moving
// screen; the log says which one runs. The figures are the ones the README gives.
void TestEndToEnd::capture_streamsScreen_fromEachSource()
{
    QFETCH(QStringList, args);
    QFETCH(bool, own);
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kDim) > 0);
    MockServer mock(kMockServer);
    QVERIFY2(mock.start(&why), qPrintable(why));
    ChildProcess lumavane;
    const qint64 started = now();
    QVERIFY(startLumavane(lumavane, 19444, args));
    const auto first = mock.waitForPicture(0, anyPicture, kPictureTimeoutMs, [&] { screen.refresh(); });
    QVERIFY2(first, qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));
    const QString mismatch = quadrantMismatch(first->image, kDim, kTolerance);
    QVERIFY2(mismatch.isEmpty(), qPrintable(first->path + QStringLiteral(": ") + mismatch));

    QVERIFY(screen.animate() > 0);
    QTest::qWait(1000);
    const qsizetype before = mock.pictures().size();
    QElapsedTimer window;
    window.start();
    QTest::qWait(4000);
    const double perSecond = double(mock.pictures().size() - before) * 1000.0 / double(window.elapsed());
    qInfo("%s, %s: first picture %lld ms after start; %.1f pictures per second while the pattern moves",
          qPrintable(_desktop), QTest::currentDataTag(), first->ms - started, perSecond);
    // The compositor paces the frames (about 30 a second here); a source that
    // stalls or delivers a few frames only falls far below.
    QVERIFY2(perSecond >= 5, qPrintable(QString::number(perSecond)));

    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.contains("Screen cast by xdg-desktop-portal"), own);
    if (own)
        QVERIFY2(err.contains("with the wlr portal (desktop sway)"), err.right(2000).constData());
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestEndToEnd::latency_fromScreenChangeToPicture_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("default source") << QStringList{};
    QTest::newRow("Qt's capture") << QStringList{"--capture", "qt"};
}

void TestEndToEnd::latency_fromScreenChangeToPicture()
{
    QFETCH(QStringList, args);
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kWarm) > 0);
    MockServer mock(kMockServer);
    ChildProcess lumavane;
    QVERIFY2(startStreaming(screen, mock, lumavane, &why, args), qPrintable(why));

    const Quadrants cycle[] = {kCool, kDim, kWarm};
    QList<qint64> latencies;
    for (int i = 0; i < 12; ++i) {
        const Quadrants &next = cycle[i % 3];
        const qint64 changed = screen.show(next);
        QVERIFY(changed > 0);
        const auto shown = mock.waitForPicture(
            changed, [&](const Picture &p) { return quadrantMismatch(p.image, next, kTolerance).isEmpty(); },
            kPictureTimeoutMs);
        QVERIFY2(shown, qPrintable(QStringLiteral("change %1 never showed").arg(i)));
        latencies.append(shown->ms - changed);
    }
    QList<qint64> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    QStringList each;
    for (qint64 l : latencies)
        each << QString::number(l);
    const qsizetype n = sorted.size();
    const double median = n % 2 ? double(sorted.at(n / 2)) : double(sorted.at(n / 2 - 1) + sorted.at(n / 2)) / 2;
    qInfo("latency on %s, %s, pattern painted -> picture saved by mock-server, %lld changes: median %.1f ms, worst "
          "%lld ms (each: %s)",
          qPrintable(_desktop), QTest::currentDataTag(), qint64(n), median, sorted.last(),
          qPrintable(each.join(QLatin1Char(' '))));
}

void TestEndToEnd::pictures_noneStale_afterChangeUnderAnimation()
{
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0);
    MockServer mock(kMockServer);
    ChildProcess lumavane;
    QVERIFY2(startStreaming(screen, mock, lumavane, &why), qPrintable(why));

    // From a screen that changes all the time to a still one: once the new screen
    // has had time to go through, no picture of the old one may arrive. A queue of
    // frames or pictures behind a busy moment would deliver them late.
    const Quadrants cycle[] = {kCool, kDim, kWarm};
    constexpr qint64 kGraceMs = 250;
    int stale = 0;
    QList<qint64> latencies;
    for (int round = 0; round < 8; ++round) {
        QVERIFY(screen.animate() > 0);
        QTest::qWait(600);
        const Quadrants &next = cycle[round % 3];
        const qint64 changed = screen.show(next);
        QVERIFY(changed > 0);
        const auto matches = [&](const Picture &p) { return quadrantMismatch(p.image, next, kTolerance).isEmpty(); };
        const auto shown = mock.waitForPicture(changed, matches, kPictureTimeoutMs);
        QVERIFY2(shown, qPrintable(QStringLiteral("round %1: the still screen never arrived").arg(round)));
        latencies << shown->ms - changed;
        QTest::qWait(300); // anything late would come now
        for (const Picture &p : mock.pictures()) {
            if (p.ms < changed || matches(p))
                continue;
            if (p.ms > shown->ms || p.ms > changed + kGraceMs) {
                ++stale;
                qInfo("round %d: stale picture %lld ms after the change (%s)", round, p.ms - changed, qPrintable(p.path));
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    qInfo("%s: %d stale pictures after 8 changes under animation; change to picture: median %lld ms, worst %lld ms",
          qPrintable(_desktop), stale, latencies.at(latencies.size() / 2), latencies.last());
    QCOMPARE(stale, 0);
}

void TestEndToEnd::restartedServer_getsLastPicture_onStillScreen()
{
    TestPattern screen;
    LineServer server;
    ChildProcess lumavane;
    QString why;
    QVERIFY2(streamToLineServer(screen, kCool, server, lumavane, {}, &why), qPrintable(why));

    // The screen stays as it is; the server restarts.
    QTest::qWait(500);
    QVERIFY(server.restart());
    const qsizetype before = server.lines.size();
    QElapsedTimer back;
    back.start();
    QVERIFY2(QTest::qWaitFor([&] {
                 for (qsizetype i = before; i < server.lines.size(); ++i)
                     if (server.lines[i].startsWith("{\"command\":\"image\""))
                         return true;
                 return false;
             }, 15000),
             qPrintable(QStringLiteral("no picture after the restart; lumavane: ") + tail(lumavane.stderrSoFar())));
    qInfo("%s: last picture again %lld ms after the restart", qPrintable(_desktop), back.elapsed());
    QVERIFY2(back.elapsed() <= 12000, qPrintable(QString::number(back.elapsed()))); // the 5 s retry, with slack
    QCOMPARE(server.connections, 2);
    for (qsizetype i = before; i < server.lines.size(); ++i) {
        if (server.lines[i].startsWith("{\"command\":\"image\"")) {
            const QString mismatch = quadrantMismatch(pictureOfImageLine(server.lines[i]), kCool, kTolerance);
            QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        }
    }
}

void TestEndToEnd::inactivity_clearsStillScreen()
{
    TestPattern screen;
    LineServer server;
    ChildProcess lumavane;
    QString why;
    QVERIFY2(streamToLineServer(screen, kWarm, server, lumavane, {"-i", "2"}, &why), qPrintable(why));
    QElapsedTimer since;
    since.start();
    const auto imageCount = [&] {
        qsizetype n = 0;
        for (const QByteArray &line : server.lines)
            n += line.startsWith("{\"command\":\"image\"");
        return n;
    };
    const qsizetype images = imageCount();

    // Nothing changes from now on: the LEDs are cleared 2 s after the last picture,
    // and no picture follows.
    const QByteArray clear = R"({"command":"clear","priority":100})";
    QVERIFY2(QTest::qWaitFor([&] { return server.lines.contains(clear); }, 8000),
             qPrintable(QStringLiteral("no clear; lumavane: ") + tail(lumavane.stderrSoFar())));
    qInfo("%s: clear %lld ms after the first picture", qPrintable(_desktop), since.elapsed());
    QVERIFY(since.elapsed() >= 1500);
    QCOMPARE(imageCount(), images);

    // The screen changes after the clear: the stream was only quiet, and its
    // pictures go out again.
    const qsizetype cleared = server.lines.lastIndexOf(clear);
    QVERIFY(screen.show(kCool) > 0);
    qsizetype after = -1;
    QVERIFY2(QTest::qWaitFor([&] { return (after = server.imageAfter(cleared + 1)) >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture after the clear though the screen changed; lumavane: ")
                        + tail(lumavane.stderrSoFar())));
    const QString mismatch = quadrantMismatch(pictureOfImageLine(server.lines[after]), kCool, kTolerance);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    // Cleared again; then the same screen is painted once more (someone is back at a
    // screen that looks as it did): its picture, the one sent before the clear,
    // lights the LEDs again.
    QVERIFY2(QTest::qWaitFor([&] { return server.lines.lastIndexOf(clear) > after; }, 8000),
             qPrintable(QStringLiteral("no second clear; lumavane: ") + tail(lumavane.stderrSoFar())));
    const qsizetype clearedAgain = server.lines.lastIndexOf(clear);
    screen.refresh();
    qsizetype again = -1;
    QVERIFY2(QTest::qWaitFor([&] { return (again = server.imageAfter(clearedAgain + 1)) >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("the same screen painted again after the clear sent no picture; lumavane: ")
                        + tail(lumavane.stderrSoFar())));
    const QString sameMismatch = quadrantMismatch(pictureOfImageLine(server.lines[again]), kCool, kTolerance);
    QVERIFY2(sameMismatch.isEmpty(), qPrintable(sameMismatch));
}

void TestEndToEnd::frameSkip_stillShowsFinalScreen()
{
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kWarm) > 0);
    MockServer mock(kMockServer);
    ChildProcess lumavane;
    QVERIFY2(mock.start(&why), qPrintable(why));
    // Its pipeline's lines, frame by frame, are the evidence when a change is missed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumavane.pipeline.debug=true"));
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{time hh:mm:ss.zzz} %{message}"));
    QVERIFY(startLumavane(lumavane, 19444, {"-f", "1"}, env));
    QVERIFY2(mock.waitForPicture(0, anyPicture, kPictureTimeoutMs, [&] { screen.refresh(); }),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    // Changes, each followed by a still screen: every final state reaches the LEDs,
    // whichever frame the skip rule passed over.
    const Quadrants cycle[] = {kCool, kDim, kWarm};
    for (int i = 0; i < 6; ++i) {
        const Quadrants &next = cycle[i % 3];
        const qint64 changed = screen.show(next);
        QVERIFY(changed > 0);
        const auto shown = mock.waitForPicture(
            changed, [&](const Picture &p) { return quadrantMismatch(p.image, next, kTolerance).isEmpty(); }, 5000);
        QVERIFY2(shown, qPrintable(QStringLiteral("change %1 (painted at %2) never reached the server; the pictures "
                                                  "around it:\n%3\nlumavane:\n%4")
                                       .arg(i)
                                       .arg(QDateTime::fromMSecsSinceEpoch(changed).toString(QStringLiteral("hh:mm:ss.zzz")))
                                       .arg(pictureTimeline(mock.pictures(), changed, next),
                                            tail(lumavane.stderrSoFar(), 2500))));
    }
}

void TestEndToEnd::capture_comesBack_whenPipeWireAndPortalRestart_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("PipeWire, its session manager and both portals")
        << QStringList{"pipewire", "wireplumber", "xdg-desktop-portal-wlr", "xdg-desktop-portal"};
    QTest::newRow("the desktop's portal alone") << QStringList{"xdg-desktop-portal-wlr"};
}

void TestEndToEnd::capture_comesBack_whenPipeWireAndPortalRestart()
{
    QFETCH(QStringList, names);
    if (_desktop != QLatin1String("wayland"))
        QSKIP("PipeWire and the portal are the Wayland desktop's");
    // A desktop of the test's own, whose PipeWire and portals it may restart.
    WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    auto screen = std::make_unique<TestPattern>(env);
    QVERIFY2(screen->start(&why), qPrintable(why));
    QVERIFY(screen->animate() > 0);
    LineServer server;
    QVERIFY(server.listen());
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN), {"-a", "127.0.0.1", "-p", QString::number(server.port())}, env);
    const qint64 pid = lumavane.process().processId();
    QVERIFY2(QTest::qWaitFor([&] { return server.firstImage() >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    // The pieces go and come back, as after an update or a crash, while lumavane
    // runs on.
    const std::vector<Piece> pieces = sessionPieces(names, env.value(QStringLiteral("XDG_RUNTIME_DIR")));
    QCOMPARE(int(pieces.size()), int(names.size()));
    const qsizetype before = server.lines.size();
    QElapsedTimer sinceKill;
    sinceKill.start();
    for (const Piece &p : pieces)
        ::kill(pid_t(p.pid), SIGTERM);
    for (const Piece &p : pieces)
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(p.pid)), 10000);
    // The LEDs go dark while the capture is away, not only once it is back.
    const QByteArray clear = R"({"command":"clear","priority":100})";
    QVERIFY2(QTest::qWaitFor([&] { return server.lines.indexOf(clear, before) >= 0; }, 5000),
             qPrintable(QStringLiteral("no clear while the capture was away; lumavane: ") + tail(lumavane.stderrSoFar())));
    const qint64 dark = sinceKill.elapsed();
    const qsizetype cleared = server.lines.indexOf(clear, before);
    QTest::qWait(500);
    const qsizetype gone = server.lines.size();
    // Started by the test, so stopped by it (before the session goes).
    std::vector<std::unique_ptr<ChildProcess>> restarted;
    for (const Piece &p : pieces) {
        restarted.push_back(std::make_unique<ChildProcess>());
        restarted.back()->start(p.command.first(), p.command.mid(1), p.env);
        QTest::qWait(1000);
    }
    QElapsedTimer sinceBack;
    sinceBack.start();
    QVERIFY2(QTest::qWaitFor([&] { return server.imageAfter(gone) >= 0; }, 30000),
             qPrintable(QStringLiteral("no picture after the restart; lumavane: ") + tail(lumavane.stderrSoFar())));
    const qint64 back = sinceBack.elapsed();
    QVERIFY2(server.imageAfter(cleared) >= gone, "a picture between the clear and the restart");
    qInfo("%s: the LEDs cleared %lld ms after the pieces were stopped; pictures again %lld ms after the last came back",
          QTest::currentDataTag(), dark, back);
    // A new session every 5 s, with slack for a busy machine.
    QVERIFY2(back <= 10000, qPrintable(QString::number(back)));
    QVERIFY(lumavane.isRunning());
    QCOMPARE(lumavane.process().processId(), pid);
    // In the same process image: a start anew by exec would carry its marker in the
    // environment the kernel keeps for the image.
    QFile imageEnv(QStringLiteral("/proc/%1/environ").arg(pid));
    QVERIFY(imageEnv.open(QIODevice::ReadOnly));
    QVERIFY2(!imageEnv.readAll().contains("LUMAVANE_CAPTURE_RETRY="), "lumavane started itself anew");
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count("Screen capture failed:"), 1);
    QVERIFY2(err.contains("Screen capture is back."), err.right(2000).constData());

    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
    lumavane.stop();
    screen.reset();
    restarted.clear();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

void TestEndToEnd::compositorEnd_clearsAndExitsForTheService()
{
    // A display server of the test's own, which it may kill: sway with its session,
    // or an X server.
    WaylandSession session;
    ChildProcess xServer;
    QProcessEnvironment env;
    qint64 displayPid = 0;
    QString why;
    if (_desktop == QLatin1String("wayland")) {
        QVERIFY2(session.start({}, &why), qPrintable(why));
        env = session.environment();
        const std::vector<Piece> sway = sessionPieces({QStringLiteral("sway")}, env.value(QStringLiteral("XDG_RUNTIME_DIR")));
        QCOMPARE(int(sway.size()), 1);
        displayPid = sway.front().pid;
    } else {
        xServer.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
        QVERIFY(xServer.process().waitForReadyRead(15000));
        const QByteArray number = xServer.process().readLine().trimmed();
        QVERIFY2(!number.isEmpty(), "Xvfb gave no display number");
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number));
        displayPid = xServer.process().processId();
    }
    auto screen = std::make_unique<TestPattern>(env);
    QVERIFY2(screen->start(&why), qPrintable(why));
    QVERIFY(screen->animate() > 0);
    LineServer server;
    QVERIFY(server.listen());
    QTemporaryDir state;
    QProcessEnvironment lumavaneEnv = env;
    lumavaneEnv.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    const QStringList args{"-a", "127.0.0.1", "-p", QString::number(server.port())};
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN), args, lumavaneEnv);
    QVERIFY2(QTest::qWaitFor([&] { return server.firstImage() >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    // The display server is killed while pictures flow: the LEDs are cleared, and
    // the process ends with the code that makes the user service start it again.
    QElapsedTimer since;
    since.start();
    ::kill(pid_t(displayPid), SIGKILL);
    QVERIFY2(lumavane.process().waitForFinished(10000), "lumavane still runs after its display server ended");
    const qint64 ended = since.elapsed();
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(lumavane.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(lumavane.process().exitCode() == 3, qPrintable(QString::number(lumavane.process().exitCode()) + ": " + tail(err)));
    QVERIFY2(err.contains("The desktop's display connection broke (its compositor or X server ended); the LEDs were "
                          "cleared, exiting with code 3."),
             qPrintable(tail(err)));
    const QByteArray clear = R"({"command":"clear","priority":100})";
    QVERIFY2(QTest::qWaitFor([&] { return !server.lines.isEmpty() && server.lines.last() == clear; }, 5000),
             qPrintable(QStringLiteral("the last line the server got: ") + QString::fromUtf8(server.lines.value(server.lines.size() - 1))));
    qInfo("%s: lumavane ended %lld ms after its display server was killed, the clear sent", qPrintable(_desktop), ended);
    screen.reset();

    // Started again by the service while the session's variables still name the
    // dead display: one line and exit code 1, never an abort.
    ChildProcess again;
    again.start(QStringLiteral(LUMAVANE_BIN), args, lumavaneEnv);
    QVERIFY(again.process().waitForFinished(10000));
    const QByteArray againErr = again.stderrSoFar();
    QCOMPARE(again.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(again.process().exitCode(), 1);
    QVERIFY2(againErr.startsWith("The desktop session cannot be reached (") && againErr.count('\n') == 1,
             againErr.constData());
    xServer.stop();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

void TestEndToEnd::screenChoice_isAskedOncePerInstance()
{
    if (_desktop != QLatin1String("wayland"))
        QSKIP("the screen choice is the Wayland portal's");
    // Four instances, four LED servers, one user: each keeps the screen chosen for
    // it, so outputs that go and come ask nothing more.
    WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    WlrPortal portal;
    QVERIFY2(portal.find(session, &why), qPrintable(why));
    auto screen = std::make_unique<TestPattern>(env);
    QVERIFY2(screen->start(&why), qPrintable(why));
    QVERIFY(screen->animate() > 0);
    const auto swaymsg = [&](const QStringList &args) { return runToEnd(QStringLiteral("swaymsg"), args, env, &why).has_value(); };
    const QString questionsLog = session.directory() + QStringLiteral("/log/choose-output.log");
    const auto questions = [&] {
        QFile log(questionsLog);
        return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
    };
    QTemporaryDir state;
    QProcessEnvironment lumavaneEnv = env;
    lumavaneEnv.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    // The sessions each instance opens are debug lines: the evidence when one does not come back.
    lumavaneEnv.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumavane.capture.debug=true"));
    constexpr int kInstances = 4;
    std::vector<std::unique_ptr<LineServer>> servers;
    std::vector<std::unique_ptr<ChildProcess>> instances;
    for (int i = 0; i < kInstances; ++i) {
        servers.push_back(std::make_unique<LineServer>());
        QVERIFY(servers.back()->listen());
        instances.push_back(std::make_unique<ChildProcess>());
        // Few frames each: four instances beside an animated screen on a small
        // machine; what counts here is the questions, not the pace.
        instances.back()->start(QStringLiteral(LUMAVANE_BIN),
                                {"-a", "127.0.0.1", "-p", QString::number(servers.back()->port()), "--max-rate", "5"},
                                lumavaneEnv);
        // One after another, as services started apart: each asks once, at its start.
        QVERIFY2(QTest::qWaitFor([&] { return servers.back()->firstImage() >= 0; }, kPictureTimeoutMs),
                 qPrintable(QStringLiteral("instance %1: no picture; ").arg(i) + tail(instances.back()->stderrSoFar())));
    }
    const int atStart = questions();
    QCOMPARE(atStart, kInstances);

    const QByteArray gone = "The shared screen went away; waiting for it to come back.";
    // One round shows it: each instance opens its session again with its own token.
    // More with LUMAVANE_SCREEN_ROUNDS.
    const int rounds = qEnvironmentVariableIntValue("LUMAVANE_SCREEN_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("LUMAVANE_SCREEN_ROUNDS") : 1;
    int portalDeaths = 0;
    for (int round = 1; round <= rounds; ++round) {
        QVERIFY(screen->show(round % 2 ? kDim : kCool) > 0);
        QTest::qWait(1000);
        std::vector<qsizetype> lines;
        for (const auto &server : servers)
            lines.push_back(server->lines.size());
        QVERIFY2(swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("disable")}), qPrintable(why));
        for (int i = 0; i < kInstances; ++i)
            QVERIFY2(QTest::qWaitFor([&] { return instances[i]->stderrSoFar().count(gone) == round; }, 15000),
                     qPrintable(QStringLiteral("round %1, instance %2: ").arg(round).arg(i) + tail(instances[i]->stderrSoFar())));
        // Pictures to show once the screen is back: a still screen sends none.
        QVERIFY(screen->animate() > 0);
        QTest::qWait(500);
        if (!portal.isRunning()) {
            ++portalDeaths;
            qInfo("round %d: xdg-desktop-portal-wlr died; starting it again", round);
            QVERIFY2(portal.restart(QStringLiteral("HEADLESS-1"), &why), qPrintable(why));
        }
        QVERIFY2(swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-1"), QStringLiteral("enable")}), qPrintable(why));
        for (int i = 0; i < kInstances; ++i)
            QVERIFY2(QTest::qWaitFor([&] { return servers[i]->imageAfter(lines[i]) >= 0; }, 30000),
                     qPrintable(QStringLiteral("round %1, instance %2: no picture after the screen came back; ").arg(round).arg(i)
                                + tail(instances[i]->stderrSoFar()) + QLatin1Char('\n') + portal.evidence()));
    }
    qInfo("%d instances, %d rounds of the output off and on: %d questions at the start, %d later; the portal died %d times",
          kInstances, rounds, atStart, questions() - atStart, portalDeaths);
    QCOMPARE(questions(), atStart);
    const QStringList files = QDir(state.filePath(QStringLiteral("lumavane"))).entryList(QDir::Files);
    QCOMPARE(files.size(), kInstances);
    for (const auto &instance : instances)
        QVERIFY(instance->signalAndWait(SIGTERM));
    instances.clear();
    screen.reset();
    portal.stop();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

void TestEndToEnd::capture_comesBack_whenScreenGoesAndComes_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("output unplugged, a new one created") << true;
    QTest::newRow("output disabled and enabled") << false;
}

void TestEndToEnd::capture_comesBack_whenScreenGoesAndComes()
{
    QFETCH(bool, unplug);
    if (_desktop != QLatin1String("wayland"))
        QSKIP("the screen-cast portal is the Wayland desktop's");
    // A desktop of the test's own, whose outputs it may take away and add. Its
    // portal shares the newest output when the one it shared is gone.
    WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    WlrPortal portal;
    QVERIFY2(portal.find(session, &why), qPrintable(why));
    auto screen = std::make_unique<TestPattern>(env);
    QVERIFY2(screen->start(&why), qPrintable(why));
    QVERIFY(screen->animate() > 0);
    const auto swaymsg = [&](const QStringList &args) { return runToEnd(QStringLiteral("swaymsg"), args, env, &why).has_value(); };
    LineServer server;
    QVERIFY(server.listen());
    QTemporaryDir state;
    QProcessEnvironment lumavaneEnv = env;
    lumavaneEnv.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    // The session starts are debug lines: they show what is asked for when.
    lumavaneEnv.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumavane.capture.debug=true"));
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN), {"-a", "127.0.0.1", "-p", QString::number(server.port())}, lumavaneEnv);
    QVERIFY2(QTest::qWaitFor([&] { return server.firstImage() >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));
    const auto sessions = [&] { return int(lumavane.stderrSoFar().count("Screen-cast session starting")); };
    QCOMPARE(sessions(), 1);
    const auto imageAfter = [&](qsizetype from) {
        for (qsizetype i = from; i < server.lines.size(); ++i)
            if (server.lines[i].startsWith("{\"command\":\"image\""))
                return i;
        return qsizetype(-1);
    };

    // The shared screen goes away (a monitor switched off or unplugged) and comes
    // back, round after round: the LEDs go dark, and the pictures come back with
    // the screen, without a question and without SIGUSR1.
    const QByteArray gone = "The shared screen went away; waiting for it to come back.";
    const QByteArray clear = R"({"command":"clear","priority":100})";
    const int rounds = qEnvironmentVariableIntValue("LUMAVANE_SCREEN_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("LUMAVANE_SCREEN_ROUNDS") : 2;
    int shared = 1; // HEADLESS-<shared> is the one shared
    QList<qint64> backMs;
    int portalDeaths = 0;
    for (int round = 1; round <= rounds; ++round) {
        // A still screen whose last frame is through: xdg-desktop-portal-wlr 0.8.4
        // may die (SIGSEGV) when the output it copies from goes mid-frame.
        QVERIFY(screen->show(kDim) > 0);
        QTest::qWait(1000);
        const QString output = QStringLiteral("HEADLESS-%1").arg(shared);
        // This round's clear, not the last round's: the line in lumavane's log may be
        // read before the clear it sent has reached the server.
        const qsizetype clearsBefore = server.lines.count(clear);
        QVERIFY2(swaymsg({QStringLiteral("output"), output, unplug ? QStringLiteral("unplug") : QStringLiteral("disable")}),
                 qPrintable(why));
        QVERIFY2(QTest::qWaitFor([&] { return lumavane.stderrSoFar().count(gone) == round; }, 15000),
                 qPrintable(QStringLiteral("round %1: ").arg(round) + tail(lumavane.stderrSoFar()) + QLatin1Char('\n')
                            + portal.evidence()));
        QTRY_VERIFY_WITH_TIMEOUT(server.lines.count(clear) > clearsBefore, 3000);
        const qsizetype cleared = server.lines.lastIndexOf(clear);
        // Away for a while, as a switched-off TV is: nothing is sent meanwhile.
        QVERIFY(screen->animate() > 0);
        QTest::qWait(3000);
        QVERIFY2(imageAfter(cleared) < 0,
                 qPrintable(QStringLiteral("round %1: a picture (line %2 of %3) after the clear at line %4; lumavane: ")
                                .arg(round).arg(imageAfter(cleared)).arg(server.lines.size()).arg(cleared)
                            + tail(lumavane.stderrSoFar())));
        if (!portal.isRunning()) {
            // Not lumavane's fault, and no screen to share was what it saw.
            ++portalDeaths;
            qInfo("round %d: xdg-desktop-portal-wlr died with %s; starting it again", round, qPrintable(output));
            QVERIFY2(portal.restart(unplug ? QStringLiteral("HEADLESS-%1").arg(shared + 1) : output, &why), qPrintable(why));
        }
        QElapsedTimer sinceBack;
        sinceBack.start();
        if (unplug) {
            QVERIFY2(swaymsg({QStringLiteral("create_output")}), qPrintable(why));
            ++shared;
        } else {
            QVERIFY2(swaymsg({QStringLiteral("output"), output, QStringLiteral("enable")}), qPrintable(why));
        }
        QVERIFY2(QTest::qWaitFor([&] { return imageAfter(cleared) >= 0; }, 20000),
                 qPrintable(QStringLiteral("round %1: no picture after the screen came back; lumavane: ").arg(round)
                            + tail(lumavane.stderrSoFar()) + QLatin1Char('\n') + portal.evidence()));
        backMs << sinceBack.elapsed();
        qInfo("round %d: first picture %lld ms after the screen came back", round, sinceBack.elapsed());
        // With the screen: a new session every 5 s would show as more than one.
        QVERIFY2(backMs.last() <= 10000, qPrintable(QString::number(backMs.last())));
    }
    std::sort(backMs.begin(), backMs.end());
    qInfo("%s, %d rounds: screen back to picture median %lld ms, worst %lld ms; the portal died %d times",
          QTest::currentDataTag(), rounds, backMs.at(backMs.size() / 2), backMs.last(), portalDeaths);
    QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count(gone), rounds);
    QVERIFY2(!err.contains("stopped from the desktop"), err.right(2000).constData());
    QVERIFY2(!err.contains("cancelled"), err.right(2000).constData());
    QVERIFY2(!err.contains("SIGUSR1"), err.right(2000).constData());
    // Qt's note that it made a placeholder for the missing screen is no news in the log.
    QVERIFY2(!err.contains("placeholder screen"), err.right(2000).constData());
    if (portalDeaths == 0)
        QVERIFY2(!err.contains("Screen capture failed"), err.right(2000).constData());
    QVERIFY(lumavane.isRunning());

    // A "no" stays a "no": the screen goes once more, and when the next one comes
    // the desktop's chooser declines. That is said, the LEDs stay dark, and nothing
    // more is asked.
    QFile decline(session.directory() + QStringLiteral("/config/xdg-desktop-portal-wlr/decline"));
    QVERIFY(decline.open(QIODevice::WriteOnly));
    decline.close();
    QVERIFY(screen->show(kDim) > 0);
    QTest::qWait(1000);
    const qsizetype clearsBefore = server.lines.count(clear);
    QVERIFY2(swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-%1").arg(shared), QStringLiteral("unplug")}),
             qPrintable(why));
    QVERIFY2(QTest::qWaitFor([&] { return lumavane.stderrSoFar().count(gone) == rounds + 1; }, 15000),
             qPrintable(tail(lumavane.stderrSoFar())));
    QTRY_VERIFY_WITH_TIMEOUT(server.lines.count(clear) > clearsBefore, 3000);
    if (!portal.isRunning())
        QVERIFY2(portal.restart(QStringLiteral("HEADLESS-%1").arg(shared + 1), &why), qPrintable(why));
    const qsizetype clearedLast = server.lines.lastIndexOf(clear);
    QVERIFY2(swaymsg({QStringLiteral("create_output")}), qPrintable(why));
    const QByteArray cancelled = "The screen sharing was cancelled";
    QVERIFY2(QTest::qWaitFor([&] { return lumavane.stderrSoFar().contains(cancelled); }, 20000),
             qPrintable(tail(lumavane.stderrSoFar()) + QLatin1Char('\n') + portal.evidence()));
    const int atNo = sessions();
    QVERIFY(screen->animate() > 0);
    QTest::qWait(7000); // longer than the 5 s between attempts after a failure
    QCOMPARE(sessions(), atNo);
    QCOMPARE(lumavane.stderrSoFar().count(cancelled), 1);
    QCOMPARE(imageAfter(clearedLast), qsizetype(-1));
    QVERIFY(lumavane.isRunning()); // waiting, not ending: a service would start it again

    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(lumavane.process().exitCode(), 0);
    lumavane.stop();
    screen.reset();
    portal.stop();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

void TestEndToEnd::termination_isQuick_whenPortalHangsInSessionSetup()
{
    if (_desktop != QLatin1String("wayland"))
        QSKIP("the screen-cast portal is the Wayland desktop's");
    WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    const std::vector<Piece> portal = sessionPieces({"xdg-desktop-portal"}, env.value(QStringLiteral("XDG_RUNTIME_DIR")));
    QCOMPARE(int(portal.size()), 1);
    // A portal that takes every call and answers none: lumavane waits in its session
    // set-up for as long as the test wants.
    ::kill(pid_t(portal.front().pid), SIGSTOP);
    auto resume = qScopeGuard([&] { ::kill(pid_t(portal.front().pid), SIGCONT); });

    LineServer server;
    QVERIFY(server.listen());
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN), {"-a", "127.0.0.1", "-p", QString::number(server.port())}, env);
    QTRY_VERIFY_WITH_TIMEOUT(server.lines.size() >= 2, 10000); // connected: authorize and sysinfo
    QTest::qWait(1000);
    QCOMPARE(server.firstImage(), -1);

    QElapsedTimer took;
    took.start();
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    qInfo("exit %lld ms after SIGTERM, with the portal not answering", took.elapsed());
    QVERIFY2(took.elapsed() < 2500, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(lumavane.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(lumavane.process().exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server.disconnects, 1, 5000);
    QCOMPARE(server.lines.last(), QByteArray(R"({"command":"clear","priority":100})"));

    ::kill(pid_t(portal.front().pid), SIGCONT);
    resume.dismiss();
    lumavane.stop();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

void TestEndToEnd::termination_clearsAndExits_whenQtCaptureRestarts_data()
{
    QTest::addColumn<int>("afterExecMs"); // from the moment the new image exists; -1: just before the exec
    // The old run takes the stop while its restart is due: it ends instead.
    QTest::newRow("just before the restart") << -1;
    // The stop waits in the kernel across the exec for the new image.
    QTest::newRow("as the new image starts") << 0;
    QTest::newRow("in the new image's start-up") << 100;
    QTest::newRow("once the new run stands") << 1500;
}

// Qt's capture that fails (its D-Bus session bus does not exist, so it finds no
// portal) is started anew by an exec every 5 s. A stop sent around that moment
// still ends the run with the clear, at once.
void TestEndToEnd::termination_clearsAndExits_whenQtCaptureRestarts()
{
    QFETCH(int, afterExecMs);
    if (_desktop != QLatin1String("wayland"))
        QSKIP("Qt's capture fails for want of a portal only on Wayland");
    LineServer server;
    QVERIFY(server.listen());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   {"-a", "127.0.0.1", "-p", QString::number(server.port()), "--capture", "qt"}, env);
    const pid_t pid = pid_t(lumavane.process().processId());
    const QByteArray failed = "Screen capture failed:";
    QVERIFY2(QTest::qWaitFor([&] { return lumavane.stderrSoFar().contains(failed); }, 15000),
             qPrintable(tail(lumavane.stderrSoFar())));
    QElapsedTimer sinceFailure;
    sinceFailure.start();
    QTRY_VERIFY_WITH_TIMEOUT(server.connections == 1 && server.lines.size() >= 2, 10000);

    // The new image carries the marker in the environment the kernel keeps for it.
    const auto execed = [pid] {
        QFile image(QStringLiteral("/proc/%1/environ").arg(pid));
        return image.open(QIODevice::ReadOnly) && image.readAll().contains("LUMAVANE_CAPTURE_RETRY=");
    };
    QElapsedTimer clock;
    if (afterExecMs < 0) {
        // The retry is due 5 s after the failure was said.
        while (sinceFailure.elapsed() < 4990)
            QTest::qWait(1);
    } else {
        clock.start();
        while (!execed() && clock.elapsed() < 10000)
            ::usleep(200);
        QVERIFY2(execed(), qPrintable(tail(lumavane.stderrSoFar())));
        if (afterExecMs > 0)
            QTest::qWait(afterExecMs);
    }
    QElapsedTimer took;
    took.start();
    QVERIFY(lumavane.signalAndWait(SIGTERM, 10000));
    qInfo("%s: ended %lld ms after SIGTERM, after %d connections", QTest::currentDataTag(), took.elapsed(),
          server.connections);
    QCOMPARE(lumavane.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(lumavane.process().exitCode(), 0);
    // Within a second, with slack for a loaded machine; a deadline that killed the
    // new run would show as a crash or come late.
    QVERIFY2(took.elapsed() < 2500, qPrintable(QString::number(took.elapsed())));
    const QByteArray clear = R"({"command":"clear","priority":100})";
    QTRY_VERIFY_WITH_TIMEOUT(server.disconnects == server.connections && !server.lines.isEmpty()
                                 && server.lines.last() == clear, 5000);
}

void TestEndToEnd::badServer_costsBoundedMemory_andExitIsQuick_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("never reads") << "stalled";
    QTest::newRow("reads 20 KB/s") << "slow";
    QTest::newRow("floods replies") << "flood";
}

void TestEndToEnd::badServer_costsBoundedMemory_andExitIsQuick()
{
    QFETCH(QString, kind);
    QString why;
    TestPattern screen;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0); // a new frame all the time

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> peers;
    if (kind == QLatin1String("stalled"))
        server.pauseAccepting(); // connections wait in the backlog, unread
    else
        connect(&server, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                s->setReadBufferSize(20 * 1024);
                peers << s;
            }
        });
    const QByteArray reply = QByteArray(R"({"command":"image","success":true,"tan":0})") + '\n';
    const QByteArray burst = reply.repeated(1500);
    QTimer pump;
    connect(&pump, &QTimer::timeout, this, [&] {
        for (QTcpSocket *s : peers) {
            if (kind == QLatin1String("slow"))
                s->read(2 * 1024); // 2 KB every 100 ms
            else if (s->bytesToWrite() < 256 * 1024)
                s->write(burst);
            if (kind == QLatin1String("flood"))
                s->readAll();
        }
    });
    pump.start(kind == QLatin1String("slow") ? 100 : 2);

    ChildProcess lumavane;
    QVERIFY(startLumavane(lumavane, server.serverPort(), {"-s", "1"}));
    const qint64 pid = lumavane.process().processId();
    QTest::qWait(3000);
    const double start = procstats::rssMb(pid);
    double peak = start;
    // 15 s by default; LUMAVANE_SOAK_SECONDS runs it longer for a measurement.
    const int seconds = qEnvironmentVariableIsSet("LUMAVANE_SOAK_SECONDS")
        ? qEnvironmentVariableIntValue("LUMAVANE_SOAK_SECONDS") : 15;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        QTest::qWait(500);
        peak = qMax(peak, procstats::rssMb(pid));
    }
    qInfo("%s, server that %s: RSS %.0f MB after 3 s, peak %.0f MB over the next %d s", qPrintable(_desktop),
          qPrintable(kind), start, peak, seconds);
    QVERIFY2(start > 0 && peak - start < 64, qPrintable(QStringLiteral("%1 -> %2 MB").arg(start).arg(peak)));

    QElapsedTimer took;
    took.start();
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    qInfo("%s, server that %s: exit %lld ms after SIGTERM", qPrintable(_desktop), qPrintable(kind), took.elapsed());
    QVERIFY2(took.elapsed() < 2500, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(lumavane.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(lumavane.process().exitCode(), 0);
    const QByteArray err = lumavane.stderrSoFar();
    QVERIFY2(err.size() < 20000, err.right(2000).constData()); // the log stays small
}

void TestEndToEnd::adjustments_showInPictures_andLeaveServerAsOwnerSetIt_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::newRow("Hyperion.ng") << StrictPeer::Mode::Ng;
    QTest::newRow("HyperHDR 21") << StrictPeer::Mode::HyperHdr21;
    QTest::newRow("HyperHDR 22") << StrictPeer::Mode::HyperHdr22;
}

void TestEndToEnd::adjustments_showInPictures_andLeaveServerAsOwnerSetIt()
{
    QFETCH(StrictPeer::Mode, mode);
    QString why;
    WaylandSession session;
    QProcessEnvironment env;
    QVERIFY2(ownWaylandDesktop(session, &env, &why), qPrintable(why));
    TestPattern screen(env);
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kDim) > 0);
    // The owner's calibration: white shown warm.
    const QJsonObject owner{{QStringLiteral("white"), QJsonArray{255, 200, 150}}};
    StrictPeer peer(mode);
    peer.setOwnerCalibration(owner);
    QVERIFY(peer.listen());

    // Another source on the same server, there all along.
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(other.waitForConnected(5000));
    const auto sees = [&](QRgb c) {
        const qsizetype shown = peer.colorsShown().size();
        other.write("{\"color\":[" + QByteArray::number(qRed(c)) + ',' + QByteArray::number(qGreen(c)) + ','
                    + QByteArray::number(qBlue(c)) + "],\"command\":\"color\",\"priority\":50}\n");
        if (!QTest::qWaitFor([&] { return peer.colorsShown().size() > shown; }, 5000))
            return QStringLiteral("nothing shown");
        const QRgb s = peer.colorsShown().last();
        return QStringLiteral("%1,%2,%3").arg(qRed(s)).arg(qGreen(s)).arg(qBlue(s));
    };
    const QRgb white = qRgb(255, 255, 255), grey = qRgb(128, 128, 128);
    const QString ownersWhite = sees(white), ownersGrey = sees(grey);
    if (mode != StrictPeer::Mode::HyperHdr22) {
        QCOMPARE(ownersWhite, QStringLiteral("255,200,150"));
        QCOMPARE(ownersGrey, QStringLiteral("128,121,115"));
    }

    // kDim with red at half, dark channels (16, below 0.1) gone, a warm temperature:
    // 96 red is 48; blue 96 is 56, green 96 is 75; grey 128 is 64,100,75.
    const QStringList options{"-r", "128,0,0", "-t", "255,200,150", "-d", "0.1,0.1,0.1", "-l", "1.0,0.0,1.0"};
    const Quadrants adjusted{QColor(0, 0, 56), QColor(48, 0, 0), QColor(0, 75, 0), QColor(64, 100, 75)};
    for (int run = 1; run <= 2; ++run) {
        const qsizetype from = peer.received().size();
        ChildProcess lumavane;
        QVERIFY(startLumavane(lumavane, peer.port(), options, env));
        const auto firstAdjusted = [&] {
            for (qsizetype i = from; i < peer.received().size(); ++i) {
                const QByteArray line = peer.received().at(i);
                if (line.startsWith("{\"command\":\"image\"")
                    && quadrantMismatch(pictureOfImageLine(line), adjusted, kTolerance).isEmpty())
                    return i;
            }
            return qsizetype(-1);
        };
        QElapsedTimer sincePoke;
        sincePoke.start();
        QVERIFY2(QTest::qWaitFor([&] {
                     if (sincePoke.elapsed() > 300) {
                         screen.refresh();
                         sincePoke.restart();
                     }
                     return firstAdjusted() >= 0;
                 }, kPictureTimeoutMs),
                 qPrintable(QStringLiteral("run %1: no adjusted picture; lumavane: %2")
                                .arg(run)
                                .arg(tail(lumavane.stderrSoFar()))));
        QVERIFY(lumavane.signalAndWait(SIGTERM));
        QCOMPARE(lumavane.process().exitCode(), 0);
        // Every picture from the first adjusted one on is adjusted, and nothing told the
        // server to change.
        for (qsizetype i = from; i < peer.received().size(); ++i) {
            const QByteArray line = peer.received().at(i);
            QVERIFY2(!line.contains("\"command\":\"adjustment\""), line.constData());
            if (i > firstAdjusted() && line.startsWith("{\"command\":\"image\""))
                QVERIFY2(quadrantMismatch(pictureOfImageLine(line), adjusted, kTolerance).isEmpty(),
                         qPrintable(QStringLiteral("run %1: ").arg(run) + quadrantMismatch(pictureOfImageLine(line), adjusted, kTolerance)));
        }
        QVERIFY2(!lumavane.stderrSoFar().contains("counterpart"), lumavane.stderrSoFar().right(1500).constData());
        // Once lumavane is gone, the other source's colours are the owner's again.
        QCOMPARE(peer.calibration(), owner);
        QCOMPARE(sees(white), ownersWhite);
        QCOMPARE(sees(grey), ownersGrey);
    }
}

void TestEndToEnd::graphicsDriver_isMappedOnlyWhenShrinkingOnGpu_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("gpu");
    QTest::newRow("default") << QStringList{} << false;
    // The check's own proof: it sees the driver where one is loaded (llvmpipe here).
    QTest::newRow("--shrink gpu") << QStringList{"--shrink", "gpu"} << true;
}

// Without a device that could draw in hardware, the default shrinks on the CPU and
// never loads the OpenGL driver (Mesa's llvmpipe: some 64 MB and a thread per core
// for the life of the process), nor the platform plugin's OpenGL integration.
void TestEndToEnd::graphicsDriver_isMappedOnlyWhenShrinkingOnGpu()
{
    QFETCH(QStringList, args);
    QFETCH(bool, gpu);
    if (!gpu && RenderDevice::find().mayBeHardware)
        QSKIP("a device here may draw in hardware: the default may rightly take the GPU");
    QString why;
    WaylandSession session;
    QProcessEnvironment env;
    QVERIFY2(ownWaylandDesktop(session, &env, &why), qPrintable(why));
    TestPattern screen(env);
    LineServer server;
    ChildProcess lumavane;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.show(kWarm) > 0);
    QVERIFY(server.listen());
    QVERIFY(startLumavane(lumavane, server.port(), args, env));
    QVERIFY2(waitForImageCommand(screen, server), qPrintable(tail(lumavane.stderrSoFar())));
    const qint64 pid = lumavane.process().processId();
    int threads = 0;
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < 2000) {
        threads = qMax(threads, procstats::threads(pid));
        QTest::qWait(200);
    }
    QFile maps(procstats::procPath(pid, "maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    static const QRegularExpression driver(QStringLiteral(
        "/(libgallium[^/]*|libLLVM[^/]*|[^/]*_dri\\.so[^/]*|libEGL_mesa[^/]*|libGLX_mesa[^/]*|libgbm[^/]*"
        "|libqxcb-(glx|egl)-integration\\.so|libqt-plugin-wayland-egl\\.so)$"));
    QStringList mapped;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QRegularExpressionMatch m = driver.match(QString::fromLocal8Bit(line.trimmed()));
        if (m.hasMatch() && !mapped.contains(m.captured(1)))
            mapped << m.captured(1);
    }
    qInfo("%s, %s: %d threads; mapped: %s", qPrintable(_desktop), QTest::currentDataTag(), threads,
          mapped.isEmpty() ? "no OpenGL driver" : qPrintable(mapped.join(QLatin1Char(' '))));
    QVERIFY2(mapped.isEmpty() != gpu, qPrintable(mapped.join(QLatin1Char(' '))));
    const QByteArray err = lumavane.stderrSoFar();
    // The one line that says at start why auto takes the CPU.
    QCOMPARE(err.count("shrinking frames on the CPU"), gpu ? 0 : 1);
    // The main thread, the signal thread, Qt's D-Bus thread and the display
    // connection's reader (two on Wayland), and PipeWire's loop on Wayland. The
    // average's pool starts at 6 megapixels read only. AddressSanitizer starts no thread
    // of its own.
    if (!gpu)
        QVERIFY2(threads <= 8, qPrintable(QString::number(threads)));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
