// The real lumavane binary driven as a user would: help, version, the missing-option
// usage errors, refused values, a malformed command line and termination by signal.
#include "qtestcompat.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpServer>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    void forgetScreen_dropsRememberedChoiceAndExits_data();
    void forgetScreen_dropsRememberedChoiceAndExits();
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

Run runLumavane(const QStringList &args, bool headless = false, const QProcessEnvironment &env = {})
{
    QProcess p;
    if (headless)
        dropDesktop(p);
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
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

// True once the process takes sig itself: it keeps it blocked for its signal
// thread, which reads it (the main thread's SigBlk mask says so).
bool catchesSignal(qint64 pid, int sig)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:"))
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
    QTest::addColumn<bool>("usageOnStderr"); // and nothing on standard output

    QTest::newRow("--help") << QStringList{"--help"} << 0 << kHelpMark << "" << "missing" << false;
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "-l, --transform <value>" << "" << "missing" << false;
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "Lumavane 0.2\n" << "" << "missing" << false;
    QTest::newRow("-v with address only") << QStringList{"-v", "-a", "x"} << 0 << "Lumavane 0.2\n" << "" << "missing"
                                          << false;
    // A port without an address is a usage error: a service manager sees it fail.
    // (Without either, or with an address alone, the server is looked for on the
    // local network: tst_discovery.)
    QTest::newRow("port only") << QStringList{"-p", "19444"} << 2 << "" << "Hyperion address missing.\n"
                               << "port missing" << true;
    // A value the option refuses is said in the settings file's words, and the
    // default stays: here the address is missing too, so the run ends at once.
    QTest::newRow("-p 1944x") << QStringList{"-p", "1944x"} << 2 << ""
                              << "command line: bad value \"1944x\" for \"-p\"; option ignored\n"
                                 "Hyperion address missing.\n"
                              << "port missing" << true;
    QTest::newRow("--scale=0 and --shrink=fast")
        << QStringList{"--scale=0", "--shrink=fast", "-p", "19444"} << 2 << ""
        << "command line: bad value \"0\" for \"--scale\"; option ignored\n"
           "command line: bad value \"fast\" for \"--shrink\"; option ignored\n"
           "Hyperion address missing.\n"
        << "for \"-p\"" << true;
    QTest::newRow("-f 0 and -i 0 are the defaults, not refused")
        << QStringList{"-f", "0", "-i", "0", "-p", "19444"} << 2 << "" << "Hyperion address missing.\n"
        << "bad value" << true;
    QTest::newRow("--port without value") << QStringList{"-a", "127.0.0.1", "--port"} << 1 << "" << "Lumavane: "
                                          << "missing." << false;
    QTest::newRow("undeclared option") << QStringList{"--bogus"} << 1 << "" << "Lumavane: " << "missing." << false;
}

void TestCli::commandLine_exitsAsDocumented()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);
    QFETCH(QString, stderrLacks);
    QFETCH(bool, usageOnStderr);

    const Run r = runLumavane(args);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.out.contains(stdoutHas), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    QVERIFY2(!r.err.contains(stderrLacks, Qt::CaseInsensitive), qPrintable(r.err));
    if (usageOnStderr) {
        // The lines above, then the usage, exactly as --help gives it.
        const Run help = runLumavane({QStringLiteral("--help")});
        QVERIFY(help.out.contains(QLatin1String(kHelpMark)));
        QCOMPARE(r.err, stderrHas + help.out);
        QCOMPARE(r.out, QString());
    } else {
        QVERIFY2(!r.err.contains(QLatin1String(kHelpMark)), qPrintable(r.err));
    }
}

void TestCli::commandLine_answersWithoutDesktop_data()
{
    QTest::addColumn<QString>("desktop"); // none, or which display is named but gone
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");
    QTest::addColumn<int>("stderrLines"); // nothing else: no warning of Qt's about the missing display

    const QString noDesktop = QStringLiteral(
        "No desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): there is no screen to capture.");
    // The service started again after the compositor (or X server) ended: the
    // variables still name it, and nothing answers there.
    const QString gone = QStringLiteral("The desktop session cannot be reached (");
    const QString goneEnd = QStringLiteral("): there is no screen to capture.");
    for (const QString desktop : {"none", "wayland gone", "x11 gone", "both gone"}) {
        const QByteArray d = desktop.toUtf8();
        // Qt cannot reach a display here; the program still answers as on a desktop...
        QTest::addRow("%s: --help", d.constData()) << desktop << QStringList{"--help"} << 0 << kHelpMark << "" << 0;
        QTest::addRow("%s: a port alone", d.constData())
            << desktop << QStringList{"-p", "19444"} << 2 << "" << "Hyperion address missing." << 1;
        // ...and a real run says there is nothing to capture, and ends.
        QString said = noDesktop;
        if (desktop == QLatin1String("wayland gone"))
            said = gone + QStringLiteral("WAYLAND_DISPLAY=wayland-9: Connection refused") + goneEnd;
        else if (desktop == QLatin1String("x11 gone"))
            said = gone + QStringLiteral("DISPLAY=:1999: no X server answers") + goneEnd;
        else if (desktop == QLatin1String("both gone"))
            said = gone + QStringLiteral("WAYLAND_DISPLAY=wayland-9: Connection refused; DISPLAY=:1999: no X server answers")
                + goneEnd;
        QTest::addRow("%s: a real run", d.constData())
            << desktop << QStringList{"-a", "127.0.0.1", "-p", "<port>"} << 1 << "" << said << 1;
        // Nothing is looked for on the network either: no screen, no server.
        QTest::addRow("%s: no arguments", d.constData()) << desktop << QStringList{} << 1 << "" << said << 1;
    }
    QTest::newRow("both gone: --list-outputs")
        << "both gone" << QStringList{"--list-outputs"} << 1 << "" << gone << 1;
}

void TestCli::commandLine_answersWithoutDesktop()
{
    QFETCH(QString, desktop);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutHas);
    QFETCH(QString, stderrHas);
    QFETCH(int, stderrLines);

    // A server that would see any picture sent, black or not.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    args.replaceInStrings(QStringLiteral("<port>"), QString::number(server.serverPort()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    // A compositor's socket that is left behind: its file is there, nobody listens.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    if (desktop.contains(QLatin1String("gone"))) {
        const QByteArray path = QFile::encodeName(runtime.filePath(QStringLiteral("wayland-9")));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        QVERIFY(fd >= 0 && size_t(path.size()) < sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
        ::close(fd);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    }
    if (desktop == QLatin1String("wayland gone") || desktop == QLatin1String("both gone"))
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-9"));
    if (desktop == QLatin1String("x11 gone") || desktop == QLatin1String("both gone"))
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":1999"));
    const Run r = runLumavane(args, false, env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.out.contains(stdoutHas), qPrintable(r.out));
    QVERIFY2(r.err.contains(stderrHas), qPrintable(r.err));
    // A usage error ends with the usage, on standard error.
    QString said = r.err;
    if (exitCode == 2) {
        QVERIFY2(said.contains(QLatin1String(kHelpMark)), qPrintable(said));
        said.truncate(said.indexOf(QLatin1String("Usage: ")));
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
    }
    QVERIFY2(said.count(QLatin1Char('\n')) == stderrLines, qPrintable(r.err));
    QVERIFY(!server.hasPendingConnections());
    QVERIFY(!server.waitForNewConnection(200));
}

void TestCli::signal_endsRunWithExitZero_data()
{
    QTest::addColumn<QList<int>>("sigs");
    QTest::addColumn<bool>("waitForLoop");

    QTest::newRow("SIGTERM") << QList<int>{SIGTERM} << true;
    QTest::newRow("SIGINT") << QList<int>{SIGINT} << true;
    QTest::newRow("SIGHUP: the terminal closed") << QList<int>{SIGHUP} << true;
    QTest::newRow("two signals in a row") << QList<int>{SIGTERM, SIGINT} << true;
    QTest::newRow("SIGTERM during start-up") << QList<int>{SIGTERM} << false;
}

void TestCli::signal_endsRunWithExitZero()
{
    QFETCH(QList<int>, sigs);
    QFETCH(bool, waitForLoop);

    QProcess p;
    // Port 9 on loopback: nothing listens there (no test may bind it), so the run
    // never depends on a server.
    p.start(QStringLiteral(LUMAVANE_BIN), {"-a", "127.0.0.1", "-p", "9"});
    QVERIFY(p.waitForStarted());
    // Either inside the event loop, or as soon as the handler exists, mid start-up.
    // The refused connection is reported from the event loop, so its warning means
    // the pipeline stands and the loop runs.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(p.processId(), SIGTERM), 10000);
    QVERIFY(catchesSignal(p.processId(), SIGHUP));
    QByteArray err;
    if (waitForLoop) {
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("Socket Error:"), 20000);
        QCOMPARE(p.state(), QProcess::Running); // nothing but a signal ends it
    }

    QElapsedTimer took;
    took.start();
    for (int sig : sigs)
        ::kill(pid_t(p.processId()), sig);
    QVERIFY2(p.waitForFinished(30000), "lumavane did not end on the signal");
    qInfo() << "ended" << took.elapsed() << "ms after the signal";
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    // Within a second, with slack for a loaded machine.
    QVERIFY2(took.elapsed() < 2500, qPrintable(QString::number(took.elapsed())));
    err += p.readAllStandardError();
    QVERIFY2(!err.contains("Attempting to reconnect"), err.constData());
}

void TestCli::forgetScreen_dropsRememberedChoiceAndExits_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("remembered"); // the token file there is; empty for none
    QTest::addColumn<QString>("forgotten");  // the one it names
    QTest::addColumn<bool>("headless");
    const QString instance = QStringLiteral("screencast-restore-token-localhost-19444");
    QTest::newRow("a choice remembered") << QStringList{} << instance << instance << false;
    QTest::newRow("nothing remembered") << QStringList{} << QString() << instance << false;
    // Each server's instance keeps its own choice; the one named is forgotten.
    QTest::newRow("another server's instance")
        << QStringList{"-a", "10.0.0.2", "-p", "19400"} << "screencast-restore-token-10.0.0.2-19400"
        << "screencast-restore-token-10.0.0.2-19400" << false;
    // The one file of earlier versions goes too.
    QTest::newRow("the former shared file") << QStringList{} << "screencast-restore-token" << instance << false;
    // Forgetting needs no screen, no server address and no port.
    QTest::newRow("without a desktop") << QStringList{} << instance << instance << true;
}

void TestCli::forgetScreen_dropsRememberedChoiceAndExits()
{
    QFETCH(QStringList, args);
    QFETCH(QString, remembered);
    QFETCH(QString, forgotten);
    QFETCH(bool, headless);
    QTemporaryDir state;
    const QString dir = state.filePath(QStringLiteral("lumavane/"));
    QVERIFY(QDir().mkpath(dir));
    // Another instance's choice, which stays.
    const QString other = dir + QStringLiteral("screencast-restore-token-tv-19444");
    for (const QString &path : {remembered.isEmpty() ? QString() : dir + remembered, other}) {
        QFile f(path);
        if (!path.isEmpty()) {
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a-token\n");
        }
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    if (headless) {
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
    }
    const Run r = runLumavane(QStringList{QStringLiteral("--forget-screen")} + args, false, env);
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.exitCode, 0);
    if (!remembered.isEmpty())
        QVERIFY(!QFileInfo::exists(dir + remembered));
    QVERIFY(QFileInfo::exists(other));
    // It says what it did and where, and it did not start streaming or ask for options.
    QVERIFY2(r.out.contains(dir + forgotten), qPrintable(r.out));
    QVERIFY2(r.out.contains(!remembered.isEmpty() ? QStringLiteral("Forgot the chosen screen") : QStringLiteral("No screen choice")),
             qPrintable(r.out));
    QVERIFY2(!r.err.contains(QLatin1String("missing")), qPrintable(r.err));
    QVERIFY(!r.out.contains(QLatin1String(kHelpMark)));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
