#include "hyperionclient.h"
#include "lumavane.h"
#include "options.h"
#include "portal/restoretoken.h"
#include "settingsfile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static QApplication *qapp = nullptr;
static Lumavane *grab = nullptr;

namespace {

// How long the clear command may take to reach the server at the end, and the
// bound on the whole exit: a server that does not read cannot hold the program.
constexpr int kClearDeadlineMs = 500;
constexpr int kExitDeadlineMs = 900;

// Set for a run that restarts a failed screen capture.
constexpr char kRetryVariable[] = "LUMAVANE_CAPTURE_RETRY";

// The handler may only do async-signal-safe work, so it writes one byte into a pipe;
// the main thread reads it from the event loop and does the real work there. A
// signal that arrives before the loop runs waits in the pipe until it does.
int quitPipe[2] = {-1, -1};
// The byte says which: the end of the run, or a request to share the screen again.
constexpr char kQuitByte = 1;
constexpr char kResumeByte = 2;

// The process ends here, without running destructors: Qt's PipeWire screen capture
// can crash or hang for seconds when it is torn down while its stream is live, and
// nothing is left to save once the clear command is out. The system closes the
// sockets and the capture's connections as for any process that ends.
[[noreturn]] void exitNow()
{
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(0);
}

// The main thread did not get the clear out in time (it can be stuck in Qt's screen
// capture start-up, which waits on the portal): the clear goes straight into the
// socket, then the process ends.
// What ends the run: Ctrl-C, a service manager, a closed terminal.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals)
        sigaddset(&set, sig);
    return set;
}

// Where onDeadline sends the clear: the client's socket as it last said, whether a
// command is only partly written there (then a line feed ends it first, so the clear
// is a line of its own), and the clear line itself, copied while nothing hurries.
std::atomic<int> emergencyFd{-1};
std::atomic<bool> emergencyMidLine{false};
char emergencyClear[64];
std::atomic<int> emergencyClearSize{0};

void followEmergencyRoute(HyperionClient *client)
{
    const QByteArray clear = client->clearCommand();
    if (clear.size() < qsizetype(sizeof emergencyClear)) {
        std::memcpy(emergencyClear, clear.constData(), std::size_t(clear.size()));
        emergencyClearSize = int(clear.size());
    }
    QObject::connect(client, &HyperionClient::emergencyRouteChanged, [](int fd, bool midLine) {
        emergencyMidLine = midLine;
        emergencyFd = fd;
    });
}

void onDeadline(int)
{
    const int fd = emergencyFd.load();
    const int size = emergencyClearSize.load();
    if (fd >= 0 && size > 0) {
        if (emergencyMidLine.load())
            (void)::send(fd, "\n", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)::send(fd, emergencyClear, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::_exit(0);
}

} // namespace

static void resume(int)
{
    const char byte = kResumeByte;
    const ssize_t written = ::write(quitPipe[1], &byte, 1);
    (void)written;
}

static void quit(int)
{
    const char byte = kQuitByte;
    const ssize_t written = ::write(quitPipe[1], &byte, 1);
    (void)written;
    // Whatever the main thread is doing, the process is gone within the bound.
    std::signal(SIGALRM, onDeadline);
    const itimerval deadline{{0, 0}, {0, kExitDeadlineMs * 1000}};
    ::setitimer(ITIMER_REAL, &deadline, nullptr);
}

// The screen capture is started anew by starting the program anew, in place (same
// process, same connection to a service manager): Qt's capture cannot be restarted
// reliably inside one process. The LEDs keep the last picture meanwhile; the new
// run connects again and sends the next one.
static char **restartArgv = nullptr;

static void restartForCapture()
{
    // Signals wait across exec, for the new run's handlers.
    const sigset_t set = terminationSignals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    qputenv(kRetryVariable, "1");
    std::fflush(stderr);
    ::execv("/proc/self/exe", restartArgv);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    qCritical("Could not start again for the screen capture: %s", std::strerror(errno));
}

static void quitOnMainThread()
{
    char buffer[64];
    bool quitting = false;
    bool resuming = false;
    ssize_t n;
    while ((n = ::read(quitPipe[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            quitting |= buffer[i] == kQuitByte;
            resuming |= buffer[i] == kResumeByte;
        }
    }
    if (!quitting) {
        // SIGUSR1: after the user refused the screen or stopped sharing it, ask again.
        if (resuming && grab)
            grab->resumeCapture();
        return;
    }
    static bool stopping = false;
    Lumavane *pipeline = grab;
    if (!pipeline || stopping)
        exitNow(); // a second signal, or one before the pipeline stands: at once
    stopping = true;
    QObject::connect(pipeline, &Lumavane::finished, qapp, [] { exitNow(); });
    pipeline->shutdown(kClearDeadlineMs);
}

int main(int argc, char *argv[])
{
    // The handler goes in before anything else, so that a signal during start-up
    // already ends the run cleanly once the event loop can act on it. SIGHUP is a
    // closed terminal: the LEDs are cleared then too.
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("lumavane: termination pipe");
        return 1;
    }
    for (int sig : kTerminationSignals)
        std::signal(sig, quit);
    std::signal(SIGUSR1, resume);
    // A server that resets the connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A restart for the capture blocked these across exec; they are handled now.
    const sigset_t set = terminationSignals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    const bool captureRetry = qEnvironmentVariableIsSet(kRetryVariable);
    qunsetenv(kRetryVariable);
    // Qt takes its own options out of argv; the restart needs them all.
    static std::vector<char *> savedArgv(argv, argv + argc + 1);
    restartArgv = savedArgv.data();

    // Without any desktop session Qt would abort before --help could be answered;
    // the offscreen platform lets the program start and say what is missing.
    const bool noDesktop = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    if (noDesktop)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    qapp = new QApplication(argc, argv);
    auto *notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, qapp);
    QObject::connect(notifier, &QSocketNotifier::activated, qapp, &quitOnMainThread);

    QApplication::setApplicationName(QStringLiteral("Lumavane"));
    QApplication::setApplicationVersion(QStringLiteral("0.2"));

    QCommandLineParser parser;
    LumavaneCli::declareOptions(parser);
    parser.process(*qapp);

    // The settings file gives what the command line does not: an option typed on
    // the command line, under either of its names, wins over the file's line.
    const bool namedFile = parser.isSet(QStringLiteral("config"));
    const QString settingsPath = namedFile ? parser.value(QStringLiteral("config")) : SettingsFile::defaultPath();
    OptionMap fileOptions;
    if (namedFile || QFileInfo::exists(settingsPath)) {
        const SettingsFile::Result file = SettingsFile::read(settingsPath);
        if (!file.error.isEmpty()) {
            qCritical("%s", qPrintable(file.error));
            return 1;
        }
        for (const QString &warning : file.warnings)
            qWarning("%s", qPrintable(warning));
        for (auto it = file.options.cbegin(); it != file.options.cend(); ++it) {
            if (!parser.isSet(it.key()))
                fileOptions.insert(it.key(), it.value());
        }
    }
    // An action of its own: forget the remembered screen, say so, and end. Running on
    // would stream beside the service that is likely running already.
    if (parser.isSet(QStringLiteral("forget-screen"))) {
        const RestoreTokenStore store;
        bool removed = false;
        QString why;
        if (!store.forget(&removed, &why)) {
            qCritical("%s", qPrintable(why));
            return 1;
        }
        std::printf("%s\n", removed ? qPrintable(QStringLiteral("Forgot the chosen screen (%1 removed): the next start "
                                                                  "asks which screen to share.").arg(store.path()))
                                     : qPrintable(QStringLiteral("No screen choice was remembered (%1 does not exist).")
                                                      .arg(store.path())));
        return 0;
    }

    const auto given = [&](const char *name) {
        return parser.isSet(QLatin1String(name)) || fileOptions.contains(QLatin1String(name));
    };

    if (!given("address")) {
        qWarning() << "Hyperion address missing.";
        parser.showHelp(0);
    }
    if (!given("port")) {
        qWarning() << "Hyperion port missing.";
        parser.showHelp(0);
    }

    // Without a screen every picture would be black, and black pictures at the
    // user's priority put the LEDs out.
    if (noDesktop) {
        qCritical("No desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): there is no screen to capture.");
        return 1;
    }

    if (given("verbose"))
        QLoggingCategory::setFilterRules(QStringLiteral("lumavane.*.debug=true"));

    OptionMap options = fileOptions;
    options.insert(LumavaneCli::optionMap(parser));
    options.remove(QStringLiteral("verbose"));
    options.remove(QStringLiteral("config"));
    grab = new Lumavane(options);
    followEmergencyRoute(grab->client());
    grab->setCaptureRetry(captureRetry);
    QObject::connect(grab, &Lumavane::captureRestartNeeded, qapp, &restartForCapture);

    return qapp->exec();
}
