// What the user chooses on the headless sway desktop, beside what the portal does:
// - --max-rate at 120 Hz: the output set to 120 Hz, the test pattern animated at
//   120 Hz, and lumavane's pictures per second follow the cap, because the
//   compositor itself sends no more frames than the stream offered;
// - --output with two outputs: said once to be X11's, and otherwise ignored.
// Each test has a desktop of its own: an output changed or added while the portal
// is still ending the last test's stream is not what is tested here.
#include "e2esupport.h"

#include <QFile>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

using namespace e2e;

namespace {

bool swaymsg(const QStringList &args, const QProcessEnvironment &env)
{
    QString why;
    return runToEnd(QStringLiteral("swaymsg"), args, env, &why, 10000).has_value();
}

bool setRefresh(int hz, const QProcessEnvironment &env)
{
    return swaymsg({QStringLiteral("output"), QStringLiteral("*"), QStringLiteral("mode"),
                    QStringLiteral("1920x1080@%1Hz").arg(hz)},
                   env);
}

// What lumavane said and, since the portal is where a missing picture usually comes
// from (xdg-desktop-portal-wlr 0.8.4 can die while an output changes), the end of
// the portal's own log.
QString evidence(ChildProcess &lumavane, const WaylandSession &session)
{
    QFile log(session.directory() + QStringLiteral("/log/xdg-desktop-portal-wlr.log"));
    const QByteArray portal = log.open(QIODevice::ReadOnly) ? log.readAll().right(3000) : QByteArray("(no log)");
    return tail(lumavane.stderrSoFar()) + QStringLiteral("\nxdg-desktop-portal-wlr: ") + QString::fromLocal8Bit(portal);
}

} // namespace

class TestWaylandChoices : public QObject
{
    Q_OBJECT

private slots:
    void pictures_followCap_onA120HzScreen_data();
    void pictures_followCap_onA120HzScreen();
    void output_saidOnceAndIgnored_withTwoOutputs();
};

void TestWaylandChoices::pictures_followCap_onA120HzScreen_data()
{
    QTest::addColumn<int>("cap");
    QTest::newRow("--max-rate 30") << 30;
    QTest::newRow("--max-rate 60 (the default)") << 60;
}

void TestWaylandChoices::pictures_followCap_onA120HzScreen()
{
    QFETCH(int, cap);
    WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    QVERIFY2(setRefresh(120, env), "swaymsg could not set the output to 120 Hz");

    QProcessEnvironment patternEnv = env;
    patternEnv.insert(QStringLiteral("LUMAVANE_PATTERN_HZ"), QStringLiteral("120"));
    auto screen = std::make_unique<TestPattern>(patternEnv);
    QVERIFY2(screen->start(&why), qPrintable(why));
    QVERIFY(screen->animate() > 0);
    MockServer mock(QStringLiteral(MOCK_SERVER_BIN));
    QVERIFY2(mock.start(&why), qPrintable(why));
    ChildProcess lumavane;
    QStringList args{QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("19444")};
    if (cap != 60)
        args << QStringLiteral("--max-rate") << QString::number(cap);
    lumavane.start(QStringLiteral(LUMAVANE_BIN), args, env);
    QVERIFY2(mock.waitForPicture(0, [](const Picture &) { return true; }, kPictureTimeoutMs),
             qPrintable(evidence(lumavane, session)));
    QTest::qWait(1500); // past the start

    constexpr int kSeconds = 4;
    const qint64 t0 = now();
    QTest::qWait(kSeconds * 1000);
    const qint64 t1 = now();
    int pictures = 0;
    for (const Picture &p : mock.pictures())
        pictures += p.ms >= t0 && p.ms < t1;
    const double perSecond = pictures * 1000.0 / double(t1 - t0);
    qInfo("%d pictures in %lld ms: %.1f per second under a cap of %d", pictures, t1 - t0, perSecond, cap);
    // Never above the cap (a frame or two of slack for the window's edges); still
    // streaming well below it on a loaded machine.
    QVERIFY2(perSecond <= cap * 1.1 + 1, qPrintable(QString::number(perSecond)));
    QVERIFY2(perSecond >= cap * 0.3, qPrintable(QString::number(perSecond)));
    lumavane.stop();
    screen.reset();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

void TestWaylandChoices::output_saidOnceAndIgnored_withTwoOutputs()
{
    WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    QVERIFY2(swaymsg({QStringLiteral("create_output")}, env), "swaymsg could not add a headless output");
    auto screen = std::make_unique<TestPattern>(env);
    QVERIFY2(screen->start(&why), qPrintable(why));
    QVERIFY(screen->animate() > 0);
    MockServer mock(QStringLiteral(MOCK_SERVER_BIN));
    QVERIFY2(mock.start(&why), qPrintable(why));
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN), {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                                  QStringLiteral("19444"), QStringLiteral("--output"),
                                                  QStringLiteral("HEADLESS-2")},
                   env);
    // The portal's choice streams; --output changes nothing of it.
    QVERIFY2(mock.waitForPicture(0, [](const Picture &) { return true; }, kPictureTimeoutMs),
             qPrintable(evidence(lumavane, session)));
    const qint64 first = now();
    QVERIFY(mock.waitForPicture(first + 1000, [](const Picture &) { return true; }, kPictureTimeoutMs));
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count("--output chooses an X11 monitor; here the portal chooses the screen"), 1);
    QVERIFY2(lumavane.isRunning(), qPrintable(tail(err)));
    lumavane.stop();
    screen.reset();
    QVERIFY2(session.stop(&why), qPrintable(why));
}

QTEST_GUILESS_MAIN(TestWaylandChoices)
#include "tst_waylandchoices.moc"
