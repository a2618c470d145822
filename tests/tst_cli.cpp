// The real lumavane binary driven as a user would: help, version, the missing-option
// warnings, a malformed command line and termination by signal.
#include <QProcess>
#include <QtTest>

#include <csignal>

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_exitsAsDocumented_data();
    void commandLine_exitsAsDocumented();
    void commandLine_answersWithoutDesktop_data();
    void commandLine_answersWithoutDesktop();
    void signal_endsRunWithExitZero_data();
    void signal_endsRunWithExitZero();
};

namespace {

struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
    QString err;
};

// As on a machine with no desktop session at all.
void dropDesktop(QProcess &p)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    p.setProcessEnvironment(env);
}

Run runLumavane(const QStringList &args, bool headless = false)
{
    QProcess p;
    if (headless)
        dropDesktop(p);
    p.start(QStringLiteral(LUMAVANE_BIN), args);
    Run r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// True once the process has installed a handler for sig (its SigCgt mask says so).
bool catchesSignal(qint64 pid, int sig)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

const char kHelpMark[] = "Lumavane for Wayland using Qt";

} // namespace

void TestCli::commandLine_exitsAsDocumented_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<QString>("stderrLacks");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << kHelpMark << "" << "missing";
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "-l, --transform <value>" << "" << "missing";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "Lumavane 0.2\n" << "" << "missing";
    QTest::newRow("-v with address only") << QStringList{"-v", "-a", "x"} << 0 << "Lumavane 0.2\n" << "" << "missing";
    QTest::newRow("no arguments") << QStringList{} << 0 << kHelpMark << "Hyperion address missing." << "port missing";
    QTest::newRow("port only") << QStringList{"-p", "19444"} << 0 << kHelpMark << "Hyperion address missing." << "port missing";
    QTest::newRow("address only") << QStringList{"-a", "127.0.0.1"} << 0 << kHelpMark << "Hyperion port missing." << "address missing";
    QTest::newRow("--port without value") << QStringList{"-a", "127.0.0.1", "--port"} << 1 << "" << "Lumavane: " << "missing.";
    QTest::newRow("undeclared option") << QStringList{"--bogus"} << 1 << "" << "Lumavane: " << "missing.";
}

void TestCli::commandLine_exitsAsDocumented()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);
    QFETCH(QString, stderrLacks);

    const Run r = runLumavane(args);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.out.contains(stdoutHas), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    QVERIFY2(!r.err.contains(stderrLacks, Qt::CaseInsensitive), qPrintable(r.err));
}

void TestCli::commandLine_answersWithoutDesktop_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    // Qt cannot reach a display here; the program still answers as on a desktop.
    QTest::newRow("--help") << QStringList{"--help"} << kHelpMark << "";
    QTest::newRow("--version") << QStringList{"--version"} << "Lumavane 0.2\n" << "";
    QTest::newRow("no arguments") << QStringList{} << kHelpMark << "Hyperion address missing.";
}

void TestCli::commandLine_answersWithoutDesktop()
{
    QFETCH(QStringList, args);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);

    const Run r = runLumavane(args, true);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.out.contains(stdoutHas), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    QVERIFY2(!r.err.contains(QLatin1String("No desktop session")), qPrintable(r.err));
}

void TestCli::signal_endsRunWithExitZero_data()
{
    QTest::addColumn<QList<int>>("sigs");
    QTest::addColumn<bool>("waitForLoop");
    QTest::addColumn<bool>("headless");

    QTest::newRow("SIGTERM") << QList<int>{SIGTERM} << true << false;
    QTest::newRow("SIGINT") << QList<int>{SIGINT} << true << false;
    QTest::newRow("two signals in a row") << QList<int>{SIGTERM, SIGINT} << true << false;
    QTest::newRow("SIGTERM during start-up") << QList<int>{SIGTERM} << false << false;
    QTest::newRow("SIGTERM without a desktop") << QList<int>{SIGTERM} << true << true;
}

void TestCli::signal_endsRunWithExitZero()
{
    QFETCH(QList<int>, sigs);
    QFETCH(bool, waitForLoop);
    QFETCH(bool, headless);

    QProcess p;
    if (headless)
        dropDesktop(p);
    // Port 9 on loopback: nothing listens, so the run never depends on a server.
    p.start(QStringLiteral(LUMAVANE_BIN), {"-a", "127.0.0.1", "-p", "9"});
    QVERIFY(p.waitForStarted());
    // Either inside the event loop, or as soon as the handler exists, mid start-up.
    // The refused connection is reported from the event loop, so its warning after
    // the client's first line means the pipeline stands and the loop runs.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(p.processId(), SIGTERM), 10000);
    QByteArray err;
    if (waitForLoop) {
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("Socket Error:"), 20000);
        QVERIFY(err.indexOf("HyperionClient: Connection attempt initiated.") < err.indexOf("Socket Error:"));
        QVERIFY(err.indexOf("HyperionClient: Connection attempt initiated.") >= 0);
        QCOMPARE(p.state(), QProcess::Running); // nothing but a signal ends it
        QCOMPARE(err.contains("No desktop session"), headless);
    }

    for (int sig : sigs)
        ::kill(pid_t(p.processId()), sig);
    QVERIFY2(p.waitForFinished(30000), "lumavane did not end on the signal");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
