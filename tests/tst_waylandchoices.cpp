// What the user chooses on the headless sway desktop, beside what the portal does:
// - --max-rate at 120 Hz: the output set to 120 Hz, the test pattern animated at
//   120 Hz, and lumavane's pictures per second follow the cap, because the
//   compositor itself sends no more frames than the stream offered;
// - --output with two outputs: said once to be X11's, and otherwise ignored.
#include "e2esupport.h"

#include <QScopeGuard>
#include <QtTest>

using namespace e2e;

namespace {

bool swaymsg(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("swaymsg"), args);
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

bool setRefresh(int hz)
{
    QProcess swaymsg;
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("output"), QStringLiteral("*"), QStringLiteral("mode"),
                                              QStringLiteral("1920x1080@%1Hz").arg(hz)});
    return swaymsg.waitForFinished(10000) && swaymsg.exitCode() == 0;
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
    QVERIFY(qEnvironmentVariableIsSet("WAYLAND_DISPLAY"));
    QVERIFY2(setRefresh(120), "swaymsg could not set the output to 120 Hz");
    auto back = qScopeGuard([] { setRefresh(60); });

    QProcessEnvironment patternEnv = QProcessEnvironment::systemEnvironment();
    patternEnv.insert(QStringLiteral("LUMAVANE_PATTERN_HZ"), QStringLiteral("120"));
    TestPattern screen(patternEnv);
    QString why;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0);
    MockServer mock(QStringLiteral(MOCK_SERVER_BIN));
    QVERIFY2(mock.start(&why), qPrintable(why));
    ChildProcess lumavane;
    QStringList args{QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("19444")};
    if (cap != 60)
        args << QStringLiteral("--max-rate") << QString::number(cap);
    lumavane.start(QStringLiteral(LUMAVANE_BIN), args);
    QVERIFY2(mock.waitForPicture(0, [](const Picture &) { return true; }, kPictureTimeoutMs),
             qPrintable(tail(lumavane.stderrSoFar())));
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
}

void TestWaylandChoices::output_saidOnceAndIgnored_withTwoOutputs()
{
    QVERIFY2(swaymsg({QStringLiteral("create_output")}), "swaymsg could not add a headless output");
    auto unplug = qScopeGuard([] { swaymsg({QStringLiteral("output"), QStringLiteral("HEADLESS-2"), QStringLiteral("unplug")}); });
    TestPattern screen;
    QString why;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0);
    MockServer mock(QStringLiteral(MOCK_SERVER_BIN));
    QVERIFY2(mock.start(&why), qPrintable(why));
    ChildProcess lumavane;
    lumavane.start(QStringLiteral(LUMAVANE_BIN), {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                                  QStringLiteral("19444"), QStringLiteral("--output"),
                                                  QStringLiteral("HEADLESS-2")});
    // The portal's choice streams; --output changes nothing of it.
    QVERIFY2(mock.waitForPicture(0, [](const Picture &) { return true; }, kPictureTimeoutMs),
             qPrintable(tail(lumavane.stderrSoFar())));
    const qint64 first = now();
    QVERIFY(mock.waitForPicture(first + 1000, [](const Picture &) { return true; }, kPictureTimeoutMs));
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count("--output chooses an X11 monitor; here the portal chooses the screen"), 1);
    QVERIFY2(lumavane.isRunning(), qPrintable(tail(err)));
    lumavane.stop();
}

QTEST_GUILESS_MAIN(TestWaylandChoices)
#include "tst_waylandchoices.moc"
