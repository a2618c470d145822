#include "lumavane.h"
#include "options.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

static QApplication *qapp = nullptr;
static Lumavane *grab = nullptr;

// The handler may only do async-signal-safe work, so it writes one byte into a pipe;
// the main thread reads it from the event loop and does the real work there. A
// signal that arrives before the loop runs waits in the pipe until it does.
static int quitPipe[2] = {-1, -1};

static void quit(int)
{
    const char byte = 1;
    const ssize_t written = ::write(quitPipe[1], &byte, 1);
    (void)written;
}

static void quitOnMainThread()
{
    char buffer[64];
    while (::read(quitPipe[0], buffer, sizeof buffer) > 0) {
    }
    // A second signal finds grab null: the pipeline is destroyed once.
    Lumavane *pipeline = grab;
    grab = nullptr;
    delete pipeline;
    qapp->exit(0);
}

int main(int argc, char *argv[])
{
    // The handler goes in before anything else, so that a signal during start-up
    // already ends the run cleanly once the event loop can act on it.
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("lumavane: termination pipe");
        return 1;
    }
    std::signal(SIGINT, quit);
    std::signal(SIGTERM, quit);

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

    if (!parser.isSet(QStringLiteral("address"))) {
        qWarning() << "Hyperion address missing.";
        parser.showHelp(0);
    }
    if (!parser.isSet(QStringLiteral("port"))) {
        qWarning() << "Hyperion port missing.";
        parser.showHelp(0);
    }

    if (noDesktop)
        qWarning() << "No desktop session (neither WAYLAND_DISPLAY nor DISPLAY is set): there is no screen to capture.";

    const OptionMap options = LumavaneCli::optionMap(parser);
    grab = new Lumavane(options);

    return qapp->exec();
}
