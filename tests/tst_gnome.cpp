// lumavane on a real GNOME desktop (scripts/with-gnome: gnome-shell headless,
// xdg-desktop-portal-gnome, PipeWire), whose portal asks the user before it shares
// the screen. The dialog is answered, or watched for, over the accessibility bus by
// scripts/share-dialog, as a person would answer it. The cases build on each other
// in the order they are declared: the first start asks and leaves the remembered
// screen choice that the later ones start with.
#include "e2esupport.h"
#include "qtestcompat.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <csignal>
#include <memory>

using namespace e2e;

namespace {

const QString kMockServer = QStringLiteral(MOCK_SERVER_BIN);

// What the portal's dialog and the desktop's top bar make lumavane say.
const QByteArray kCancelled = "The screen sharing was cancelled";
const QByteArray kStopped = "The screen sharing was stopped from the desktop";
const QByteArray kRemembered = "The screen choice is remembered in";
const QByteArray kGone = "The shared screen went away; waiting for it to come back.";
const QByteArray kReconfigured = "The desktop's display configuration changed and ended the screen sharing";
const QByteArray kBack = "Screen capture is back.";
// A debug line of lumavane.capture, one per portal session it asks for.
const QByteArray kSessionStarting = "Screen-cast session starting";
const QByteArray kClear = R"({"command":"clear","priority":100})";

double median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    if (n == 0)
        return 0;
    return n % 2 ? double(values.at(n / 2)) : double(values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// Sanitizer builds run everything several times slower; the tests that run there
// get that much more time for what is not the point of a check.
bool sanitized()
{
    return qEnvironmentVariableIsSet("ASAN_OPTIONS");
}

// scripts/share-dialog in the background: answers the dialog, or watches that none
// appears, while the test goes on.
class DialogWatcher
{
public:
    void start(const QStringList &args) { _child.start(scriptPath("share-dialog"), args); }
    // True when it ended with 0 within the time; its line goes to `said`.
    bool succeeded(int timeoutMs, QString *said)
    {
        QProcess &p = _child.process();
        if (p.state() != QProcess::NotRunning && !p.waitForFinished(timeoutMs)) {
            *said = QStringLiteral("share-dialog did not end in time");
            return false;
        }
        *said = QString::fromLocal8Bit(p.readAllStandardOutput() + _child.stderrSoFar()).trimmed();
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

private:
    ChildProcess _child;
};

// Mutter's monitors, as its display settings would set them (a configuration for
// this run of the shell, not stored; gdctl builds the ApplyMonitorsConfig call from
// GetCurrentState): Meta-0 is the one shared, Meta-1 and Meta-2 (Meta-0's twin, of
// its size) the ones scripts/gnome-session leaves off. `first` is more of the first
// logical monitor's settings (--transform 90, --scale 2).
bool setMonitors(const QStringList &connectors, QString *why, const QStringList &first = {})
{
    QStringList args{QStringLiteral("set")};
    for (const QString &c : connectors) {
        args << QStringLiteral("--logical-monitor");
        if (&c == &connectors.first())
            args << QStringLiteral("--primary") << first;
        args << QStringLiteral("--monitor") << c;
        if (&c != &connectors.first())
            args << QStringLiteral("--right-of") << connectors.first();
    }
    return runToEnd(QStringLiteral("gdctl"), args, QProcessEnvironment::systemEnvironment(), why).has_value();
}

} // namespace

class TestGnome : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void firstStart_asksOnce_andStreamsScreenAfterShare();
    void laterStarts_askNothing_andStreamWithinTwoSeconds();
    void streaming_followsScreen_framesPerSecondAndLatency();
    void portalBackendRestart_resumesPictures_withoutAsking();
    void stopSharingOnDesktop_saysSo_andAsksNothingMore();
    void cancel_saysSo_asksNothingMore_untilSigusr1();
    void sharedMonitorGoesAndComes_waits_thenStreamsWithoutAsking();
    void sharedTwinGoesAndComes_clears_thenStreamsWithoutAsking();
    void displayChange_whileStreaming_picturesWithinFiveSeconds_data();
    void displayChange_whileStreaming_picturesWithinFiveSeconds();

private:
    QProcessEnvironment lumavaneEnv(const QString &stateDir) const;
    bool startLumavane(ChildProcess &lumavane, const QString &stateDir);
    // The screen choice of the instance that streams to mock-server.
    QString tokenFile() const { return tokenFileFor(19444); }
    QString tokenFileFor(quint16 port) const
    {
        return _state.path() + QStringLiteral("/lumavane/screencast-restore-token-127.0.0.1-%1").arg(port);
    }
    // Lends mock-server's screen choice to an instance that streams to `port`, and
    // takes back the token that instance was handed (each token serves once) when
    // the guard goes.
    auto lendChoice(quint16 port)
    {
        QFile::copy(tokenFile(), tokenFileFor(port));
        return qScopeGuard([this, port] {
            if (QFileInfo::exists(tokenFileFor(port))) {
                QFile::remove(tokenFile());
                QFile::rename(tokenFileFor(port), tokenFile());
            }
        });
    }

    QTemporaryDir _state; // where lumavane keeps its screen choice through the cases
    std::unique_ptr<TestPattern> _screen;
    std::unique_ptr<MockServer> _mock;
};

void TestGnome::initTestCase()
{
    if (qEnvironmentVariable("XDG_CURRENT_DESKTOP") != QLatin1String("GNOME")
        || !qEnvironmentVariableIsSet("LUMAVANE_GNOME_SESSION"))
        QFAIL("no GNOME desktop: run this under scripts/with-gnome");
    QVERIFY(_state.isValid());
    QString why;
    _screen = std::make_unique<TestPattern>();
    QVERIFY2(_screen->start(&why), qPrintable(why));
    QVERIFY(_screen->show(kWarm) > 0);
    _mock = std::make_unique<MockServer>(kMockServer);
    QVERIFY2(_mock->start(&why), qPrintable(why));
}

void TestGnome::cleanupTestCase()
{
    _mock.reset();
    _screen.reset();
}

QProcessEnvironment TestGnome::lumavaneEnv(const QString &stateDir) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateDir);
    // The session starts are debug lines: they show whether a new session was asked for.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumavane.capture.debug=true"));
    return env;
}

bool TestGnome::startLumavane(ChildProcess &lumavane, const QString &stateDir)
{
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("19444")},
                   lumavaneEnv(stateDir));
    return lumavane.isRunning();
}

void TestGnome::firstStart_asksOnce_andStreamsScreenAfterShare()
{
    QVERIFY(!QFileInfo::exists(tokenFile()));
    DialogWatcher dialog;
    dialog.start({QStringLiteral("--timeout"), QStringLiteral("40")});
    ChildProcess lumavane;
    const qint64 started = now();
    QVERIFY(startLumavane(lumavane, _state.path()));

    QString said;
    QVERIFY2(dialog.succeeded(45000, &said), qPrintable(said + QStringLiteral("; lumavane: ") + tail(lumavane.stderrSoFar())));
    const qint64 shared = now();
    qInfo("%s", qPrintable(said));
    const auto first = _mock->waitForPicture(started, anyPicture, kPictureTimeoutMs);
    QVERIFY2(first, qPrintable(QStringLiteral("no picture after Share; lumavane: ") + tail(lumavane.stderrSoFar())));
    qInfo("first start: the dialog answered %lld ms after the start, first picture %lld ms after Share",
          shared - started, first->ms - shared);
    // The screen as it is, the right way up, even while nothing on it moves.
    const auto right = _mock->waitForPicture(
        started, [](const Picture &p) { return quadrantMismatch(p.image, kWarm, kTolerance).isEmpty(); },
        kPictureTimeoutMs);
    QVERIFY2(right, qPrintable(quadrantMismatch(_mock->pictures().last().image, kWarm, kTolerance)));

    const QByteArray err = lumavane.stderrSoFar();
    QVERIFY2(err.contains("gnome portal"), qPrintable(tail(err)));
    QVERIFY2(err.contains(kRemembered), qPrintable(tail(err)));
    QCOMPARE(err.count(kSessionStarting), 1);
    QFileInfo token(tokenFile());
    QVERIFY2(token.exists() && token.size() > 0, qPrintable(tokenFile()));
    QCOMPARE(token.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
             QFile::Permissions());

    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestGnome::laterStarts_askNothing_andStreamWithinTwoSeconds()
{
    QVERIFY2(QFileInfo::exists(tokenFile()), "no screen choice from the first start");
    // Within 2 s is what a user sees; a sanitizer build gets more for its slower start.
    const qint64 limitMs = sanitized() ? 5000 : 2000;
    QList<qint64> times;
    for (int i = 0; i < 10; ++i) {
        DialogWatcher noDialog;
        noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("3")});
        ChildProcess lumavane;
        const qint64 started = now();
        QVERIFY(startLumavane(lumavane, _state.path()));
        const auto first = _mock->waitForPicture(started, anyPicture, kPictureTimeoutMs);
        QVERIFY2(first, qPrintable(QStringLiteral("start %1: no picture; lumavane: ").arg(i + 1)
                                   + tail(lumavane.stderrSoFar())));
        times.append(first->ms - started);
        QString said;
        QVERIFY2(noDialog.succeeded(10000, &said), qPrintable(QStringLiteral("start %1: %2").arg(i + 1).arg(said)));
        QVERIFY(lumavane.signalAndWait(SIGTERM));
        QCOMPARE(lumavane.process().exitCode(), 0);
        QCOMPARE(lumavane.stderrSoFar().count(kSessionStarting), 1);
    }
    QStringList each;
    for (qint64 t : times)
        each << QString::number(t);
    qInfo("10 starts with the remembered screen, no dialog: start -> first picture at mock-server, median %.0f ms, "
          "worst %lld ms (each: %s)",
          median(times), *std::max_element(times.begin(), times.end()), qPrintable(each.join(QLatin1Char(' '))));
    for (int i = 0; i < times.size(); ++i)
        QVERIFY2(times[i] <= limitMs, qPrintable(QStringLiteral("start %1: %2 ms").arg(i + 1).arg(times[i])));
}

void TestGnome::streaming_followsScreen_framesPerSecondAndLatency()
{
    ChildProcess lumavane;
    const qint64 started = now();
    QVERIFY(startLumavane(lumavane, _state.path()));
    QVERIFY2(_mock->waitForPicture(started, anyPicture, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    // Pictures per second while the whole screen keeps changing.
    QVERIFY(_screen->animate() > 0);
    QTest::qWait(1000);
    const qint64 from = now();
    QTest::qWait(5000);
    const qint64 to = now();
    qsizetype pictures = 0;
    for (const Picture &p : _mock->pictures())
        pictures += p.ms >= from && p.ms < to;
    const double fps = double(pictures) * 1000.0 / double(to - from);
    qInfo("GNOME, test pattern animating: %.1f pictures per second at mock-server", fps);
    QVERIFY2(fps >= 5, qPrintable(QString::number(fps)));

    // From a change on the screen to the picture that shows it.
    const Quadrants cycle[] = {kCool, kDim, kWarm};
    QList<qint64> latencies;
    for (int i = 0; i < 12; ++i) {
        const Quadrants &next = cycle[i % 3];
        const qint64 changed = _screen->show(next);
        QVERIFY(changed > 0);
        const auto shown = _mock->waitForPicture(
            changed, [&](const Picture &p) { return quadrantMismatch(p.image, next, kTolerance).isEmpty(); },
            kPictureTimeoutMs);
        QVERIFY2(shown, qPrintable(QStringLiteral("change %1 never showed").arg(i)));
        latencies.append(shown->ms - changed);
    }
    QStringList each;
    for (qint64 l : latencies)
        each << QString::number(l);
    qInfo("latency on GNOME, pattern painted -> picture saved by mock-server, %lld changes: median %.1f ms, worst "
          "%lld ms (each: %s)",
          qint64(latencies.size()), median(latencies), *std::max_element(latencies.begin(), latencies.end()),
          qPrintable(each.join(QLatin1Char(' '))));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestGnome::portalBackendRestart_resumesPictures_withoutAsking()
{
    QVERIFY(_screen->animate() > 0); // pictures keep coming while the capture works
    ChildProcess lumavane;
    const qint64 started = now();
    QVERIFY(startLumavane(lumavane, _state.path()));
    QVERIFY2(_mock->waitForPicture(started, anyPicture, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    DialogWatcher noDialog;
    noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("15")});
    QString why;
    const qint64 killed = now();
    QVERIFY2(runToEnd(scriptPath("gnome-session"),
                      {QStringLiteral("restart-portal"), qEnvironmentVariable("LUMAVANE_GNOME_SESSION")},
                      QProcessEnvironment::systemEnvironment(), &why, 90000),
             qPrintable(why));
    const qint64 restarted = now();
    // The stream ends with the backend: a moment without pictures, then they come again.
    QTRY_VERIFY_WITH_TIMEOUT(lumavane.stderrSoFar().contains("Screen capture failed:"), 10000);
    const auto again = _mock->waitForPicture(restarted + 200, anyPicture, kPictureTimeoutMs);
    QVERIFY2(again, qPrintable(QStringLiteral("no picture after the portal backend restarted; lumavane: ")
                               + tail(lumavane.stderrSoFar())));
    qInfo("portal backend killed: restarted after %lld ms, pictures again %lld ms after the restart",
          restarted - killed, again->ms - restarted);
    QVERIFY2(again->ms - restarted <= 10000, qPrintable(QStringLiteral("%1 ms").arg(again->ms - restarted)));
    QTRY_VERIFY_WITH_TIMEOUT(lumavane.stderrSoFar().contains("Screen capture is back."), 5000);
    QString said;
    QVERIFY2(noDialog.succeeded(30000, &said), qPrintable(said));
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count("Screen capture failed:"), 1);
    QVERIFY2(!err.contains(kStopped) && !err.contains(kCancelled), qPrintable(tail(err)));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestGnome::stopSharingOnDesktop_saysSo_andAsksNothingMore()
{
    QVERIFY(_screen->animate() > 0);
    ChildProcess lumavane;
    const qint64 started = now();
    QVERIFY(startLumavane(lumavane, _state.path()));
    QVERIFY2(_mock->waitForPicture(started, anyPicture, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    DialogWatcher noDialog;
    noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("8")});
    // What the top bar's "Stop Screen Sharing" does.
    QString why;
    const auto stoppedCasts = runToEnd(scriptPath("gnome-session"),
                                       {QStringLiteral("stop-sharing"), qEnvironmentVariable("LUMAVANE_GNOME_SESSION")},
                                       QProcessEnvironment::systemEnvironment(), &why);
    QVERIFY2(stoppedCasts, qPrintable(why));
    QCOMPARE(stoppedCasts->trimmed(), QByteArray("1"));
    const qint64 stopped = now();
    QTRY_VERIFY_WITH_TIMEOUT(lumavane.stderrSoFar().contains(kStopped), 5000);
    qInfo("stopped on the desktop: lumavane said so within %lld ms", now() - stopped);

    // Longer than the 5 s between attempts after a failure: no new session, no
    // picture, no dialog, while the screen keeps changing.
    QTest::qWait(7000);
    QString said;
    QVERIFY2(noDialog.succeeded(10000, &said), qPrintable(said));
    for (const Picture &p : _mock->pictures())
        QVERIFY2(p.ms < stopped + 1000, qPrintable(QStringLiteral("a picture %1 ms after the stop").arg(p.ms - stopped)));
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count(kStopped), 1);
    QCOMPARE(err.count(kSessionStarting), 1);
    QVERIFY2(err.contains("SIGUSR1"), qPrintable(tail(err))); // how to go on
    QVERIFY2(!err.contains("Screen capture failed"), qPrintable(tail(err)));
    QVERIFY(lumavane.isRunning()); // waiting, not ending: a service would start it again
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestGnome::cancel_saysSo_asksNothingMore_untilSigusr1()
{
    // No screen choice yet: the portal asks, and the user says no.
    QTemporaryDir fresh;
    DialogWatcher dialog;
    dialog.start({QStringLiteral("--cancel"), QStringLiteral("--timeout"), QStringLiteral("40")});
    ChildProcess lumavane;
    QVERIFY(startLumavane(lumavane, fresh.path()));
    QString said;
    QVERIFY2(dialog.succeeded(45000, &said), qPrintable(said + QStringLiteral("; lumavane: ") + tail(lumavane.stderrSoFar())));
    const qint64 cancelled = now();
    QTRY_VERIFY_WITH_TIMEOUT(lumavane.stderrSoFar().contains(kCancelled), 5000);

    DialogWatcher noDialog;
    noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("7")});
    QVERIFY2(noDialog.succeeded(15000, &said), qPrintable(said));
    QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count(kCancelled), 1);
    QCOMPARE(err.count(kSessionStarting), 1);
    QVERIFY2(err.contains("SIGUSR1"), qPrintable(tail(err)));
    QVERIFY2(!err.contains("Screen capture failed"), qPrintable(tail(err)));
    for (const Picture &p : _mock->pictures())
        QVERIFY2(p.ms < cancelled, "a picture after Cancel");
    QVERIFY(!QFileInfo::exists(fresh.path() + QStringLiteral("/lumavane/screencast-restore-token-127.0.0.1-19444")));
    QVERIFY(lumavane.isRunning());

    // SIGUSR1: the question comes once more, and this time the user shares.
    dialog.start({QStringLiteral("--timeout"), QStringLiteral("40")});
    const qint64 resumed = now();
    ::kill(pid_t(lumavane.process().processId()), SIGUSR1);
    QVERIFY2(dialog.succeeded(45000, &said), qPrintable(said + QStringLiteral("; lumavane: ") + tail(lumavane.stderrSoFar())));
    QVERIFY2(_mock->waitForPicture(resumed, anyPicture, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture after SIGUSR1 and Share; lumavane: ") + tail(lumavane.stderrSoFar())));
    err = lumavane.stderrSoFar();
    QCOMPARE(err.count(kSessionStarting), 2);
    QVERIFY(QFileInfo::exists(fresh.path() + QStringLiteral("/lumavane/screencast-restore-token-127.0.0.1-19444")));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestGnome::sharedMonitorGoesAndComes_waits_thenStreamsWithoutAsking()
{
    QVERIFY2(QFileInfo::exists(tokenFile()), "no screen choice from the first start");
    QString why;
    // Whatever happens here, the next case finds the desktop as it started.
    const auto restore = qScopeGuard([] {
        QString ignored;
        setMonitors({QStringLiteral("Meta-0")}, &ignored);
    });
    LineServer server;
    QVERIFY(server.listen());
    const auto lent = lendChoice(server.port());
    QVERIFY(_screen->animate() > 0);
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(server.port())},
                   lumavaneEnv(_state.path()));
    QVERIFY2(QTest::qWaitFor([&] { return server.imageAfter(0) >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));

    // The shared monitor goes (switched off, as a TV at night) and comes back, round
    // after round: the LEDs go dark meanwhile, and the pictures come back with the
    // monitor, without a question and without SIGUSR1.
    const int rounds = qEnvironmentVariableIntValue("LUMAVANE_SCREEN_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("LUMAVANE_SCREEN_ROUNDS") : 3;
    QList<qint64> backMs;
    for (int round = 1; round <= rounds; ++round) {
        DialogWatcher noDialog;
        noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("12")});
        // A second monitor first, as the desktop then has one to go on with; one
        // that comes beside the shared one changes nothing.
        QVERIFY2(setMonitors({QStringLiteral("Meta-0"), QStringLiteral("Meta-1")}, &why), qPrintable(why));
        QTest::qWait(1500);
        const qsizetype beside = server.lines.size();
        QVERIFY2(QTest::qWaitFor([&] { return server.imageAfter(beside) >= 0; }, 5000),
                 qPrintable(QStringLiteral("round %1: no picture with a second monitor; lumavane: ").arg(round)
                            + tail(lumavane.stderrSoFar())));
        QCOMPARE(lumavane.stderrSoFar().count(kGone), round - 1);

        // This round's clear, not the last round's.
        const qsizetype clearsBefore = server.lines.count(kClear);
        const qint64 off = now();
        QVERIFY2(setMonitors({QStringLiteral("Meta-1")}, &why), qPrintable(why));
        QVERIFY2(QTest::qWaitFor([&] { return lumavane.stderrSoFar().count(kGone) == round; }, 15000),
                 qPrintable(QStringLiteral("round %1: ").arg(round) + tail(lumavane.stderrSoFar())));
        const qint64 said = now();
        QTRY_VERIFY_WITH_TIMEOUT(server.lines.count(kClear) > clearsBefore, 3000);
        const qsizetype cleared = server.lines.lastIndexOf(kClear);
        // Away for a while: nothing is sent meanwhile, though the screen changes.
        QTest::qWait(3000);
        QVERIFY2(server.imageAfter(cleared) < 0,
                 qPrintable(QStringLiteral("round %1: a picture after the clear; lumavane: ").arg(round)
                            + tail(lumavane.stderrSoFar())));

        QElapsedTimer sinceBack;
        sinceBack.start();
        QVERIFY2(setMonitors({QStringLiteral("Meta-0")}, &why), qPrintable(why));
        QVERIFY2(QTest::qWaitFor([&] { return server.imageAfter(cleared) >= 0; }, 20000),
                 qPrintable(QStringLiteral("round %1: no picture after the monitor came back; lumavane: ").arg(round)
                            + tail(lumavane.stderrSoFar())));
        backMs << sinceBack.elapsed();
        qInfo("round %d: the gone line %lld ms after the monitor went, first picture %lld ms after it came back",
              round, said - off, backMs.last());
        QVERIFY2(backMs.last() <= 10000, qPrintable(QString::number(backMs.last())));
        QString dialogSaid;
        QVERIFY2(noDialog.succeeded(20000, &dialogSaid), qPrintable(dialogSaid));
    }
    std::sort(backMs.begin(), backMs.end());
    qInfo("GNOME, shared monitor off and on, %d rounds: monitor back -> first picture median %lld ms, worst %lld ms",
          rounds, backMs.at(backMs.size() / 2), backMs.last());
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count(kGone), rounds);
    QCOMPARE(err.count(kSessionStarting), rounds + 1);
    QVERIFY2(!err.contains(kStopped) && !err.contains(kCancelled), qPrintable(tail(err)));
    QVERIFY2(!err.contains("SIGUSR1"), qPrintable(tail(err)));
    QVERIFY2(!err.contains("Screen capture failed"), qPrintable(tail(err)));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

// Two monitors of one size side by side, the shared one switched off: Mutter keeps
// the stream and casts what is now where it was, the other monitor. Told by its
// place, the shared one is gone as a single one is: the clear, no pictures while it
// is off, and the pictures back with it, without a question.
void TestGnome::sharedTwinGoesAndComes_clears_thenStreamsWithoutAsking()
{
    QVERIFY2(QFileInfo::exists(tokenFile()), "no screen choice from the first start");
    QString why;
    const auto restore = qScopeGuard([] {
        QString ignored;
        setMonitors({QStringLiteral("Meta-0")}, &ignored);
    });
    const QStringList twins{QStringLiteral("Meta-0"), QStringLiteral("Meta-2")};
    QVERIFY2(setMonitors(twins, &why), qPrintable(why));
    QTest::qWait(1000);
    LineServer server;
    QVERIFY(server.listen());
    const auto lent = lendChoice(server.port());
    QVERIFY(_screen->animate() > 0);
    DialogWatcher noDialog;
    noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("20")});
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN),
                   {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(server.port())},
                   lumavaneEnv(_state.path()));
    QVERIFY2(QTest::qWaitFor([&] { return server.imageAfter(0) >= 0; }, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));
    QTest::qWait(1000);

    const qsizetype beforeOff = server.lines.size();
    const qint64 off = now();
    QVERIFY2(setMonitors({QStringLiteral("Meta-2")}, &why), qPrintable(why));
    // Off for 4 s: what reaches the LEDs meanwhile.
    QTest::qWait(4000);
    const qsizetype afterOff = server.lines.size();
    qsizetype images = 0;
    for (qsizetype i = beforeOff; i < afterOff; ++i)
        images += server.lines[i].startsWith("{\"command\":\"image\"");
    const qsizetype cleared = server.lines.indexOf(kClear, beforeOff);
    const QByteArray err = lumavane.stderrSoFar();
    qInfo("twin monitors, the shared one off for 4 s: %lld pictures sent meanwhile, %s, %s", qint64(images),
          err.contains(kGone) ? "the gone line" : "no gone line", cleared >= 0 ? "a clear" : "no clear");
    QVERIFY2(err.count(kGone) == 1, qPrintable(tail(err)));
    QVERIFY2(cleared >= 0, "no clear");
    QVERIFY2(server.imageAfter(cleared) < 0 || server.imageAfter(cleared) >= afterOff,
             qPrintable(QStringLiteral("pictures after the clear; lumavane: ") + tail(err)));
    Q_UNUSED(off)

    QElapsedTimer sinceBack;
    sinceBack.start();
    QVERIFY2(setMonitors(twins, &why), qPrintable(why));
    QVERIFY2(QTest::qWaitFor([&] { return server.imageAfter(afterOff) >= 0; }, 20000),
             qPrintable(QStringLiteral("no picture after the monitor came back; lumavane: ") + tail(lumavane.stderrSoFar())));
    qInfo("twin monitors: first picture %lld ms after the shared one came back", sinceBack.elapsed());
    QString said;
    QVERIFY2(noDialog.succeeded(30000, &said), qPrintable(said));
    const QByteArray all = lumavane.stderrSoFar();
    QVERIFY2(!all.contains(kStopped) && !all.contains(kCancelled) && !all.contains("SIGUSR1"), qPrintable(tail(all)));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestGnome::displayChange_whileStreaming_picturesWithinFiveSeconds_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::newRow("nothing changed") << QStringList();
    QTest::newRow("rotated") << QStringList{QStringLiteral("--transform"), QStringLiteral("90")};
    QTest::newRow("scaled") << QStringList{QStringLiteral("--scale"), QStringLiteral("2")};
}

// What GNOME Settings does (and the shell itself when a TV's mode changes): an
// ApplyMonitorsConfig, which may close the portal's session while the screen stays.
// That is no "stop": pictures again within 5 s, without a question.
void TestGnome::displayChange_whileStreaming_picturesWithinFiveSeconds()
{
    QFETCH(QStringList, change);
    QVERIFY2(QFileInfo::exists(tokenFile()), "no screen choice from the first start");
    QString why;
    const auto restore = qScopeGuard([] {
        QString ignored;
        setMonitors({QStringLiteral("Meta-0")}, &ignored);
    });
    QVERIFY(_screen->animate() > 0);
    ChildProcess lumavane;
    const qint64 started = now();
    QVERIFY(startLumavane(lumavane, _state.path()));
    QVERIFY2(_mock->waitForPicture(started, anyPicture, kPictureTimeoutMs),
             qPrintable(QStringLiteral("no picture; lumavane: ") + tail(lumavane.stderrSoFar())));
    QTest::qWait(1000);

    DialogWatcher noDialog;
    noDialog.start({QStringLiteral("--expect-none"), QStringLiteral("10")});
    const qint64 applied = now();
    QVERIFY2(setMonitors({QStringLiteral("Meta-0")}, &why, change), qPrintable(why));
    QTest::qWait(9000);
    // The longest time without a picture since the call, and when it ended.
    qint64 last = applied, longest = 0, endedAt = applied;
    for (const Picture &p : _mock->pictures()) {
        if (p.ms < applied)
            continue;
        if (p.ms - last > longest) {
            longest = p.ms - last;
            endedAt = p.ms;
        }
        last = p.ms;
    }
    const qint64 sinceLast = now() - last;
    const QByteArray err = lumavane.stderrSoFar();
    qInfo("ApplyMonitorsConfig (%s): %s; the longest gap %lld ms, pictures again %lld ms after the call",
          change.isEmpty() ? "nothing changed" : qPrintable(change.join(QLatin1Char(' '))),
          err.contains(kReconfigured) ? "the session was closed and opened again" : "the session stayed", longest,
          endedAt - applied);
    // Within 5 s, and on to the end: an animated screen keeps sending. Under
    // AddressSanitizer on two loaded cores a turned screen's pictures were seen 1.7 s
    // apart, so the end has the same slack as the gap.
    QVERIFY2(longest <= 5000 && sinceLast <= 5000,
             qPrintable(QStringLiteral("%1 ms without pictures; lumavane: ").arg(qMax(longest, sinceLast)) + tail(err)));
    QString said;
    QVERIFY2(noDialog.succeeded(15000, &said), qPrintable(said));
    QVERIFY2(!err.contains(kStopped) && !err.contains(kCancelled) && !err.contains("SIGUSR1"), qPrintable(tail(err)));
    if (err.contains(kReconfigured))
        QVERIFY2(err.contains(kBack), qPrintable(tail(err)));
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestGnome)
#include "tst_gnome.moc"
