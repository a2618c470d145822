#include "displayconnection.h"

#include "shutdown.h"
#include "x11/x11monitors.h"

#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What Qt's Wayland and xcb plugins say just before they end the process.
const char *const kBrokenMessages[] = {
    "The Wayland connection broke",
    "The Wayland connection experienced a fatal error",
    "The X11 connection broke",
};
const char kPlaceholderScreen[] = "There are no outputs - creating placeholder screen";

QtMessageHandler g_previous = nullptr;

void passOn(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_previous)
        g_previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Empty when a Wayland compositor listens at WAYLAND_DISPLAY, else why not.
QString waylandUnreachable()
{
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    QString path = name;
    if (!path.startsWith(QLatin1Char('/'))) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return QStringLiteral("WAYLAND_DISPLAY=%1 without XDG_RUNTIME_DIR").arg(name);
        path = runtime + QLatin1Char('/') + name;
    }
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (size_t(file.size()) >= sizeof addr.sun_path)
        return QStringLiteral("WAYLAND_DISPLAY=%1: the path is too long").arg(name);
    std::memcpy(addr.sun_path, file.constData(), size_t(file.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QStringLiteral("WAYLAND_DISPLAY=%1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    // A compositor that is there takes the connection at once; it sees a client
    // that came and went.
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    if (connected == 0)
        return {};
    return QStringLiteral("WAYLAND_DISPLAY=%1: %2").arg(name, QString::fromLocal8Bit(std::strerror(error)));
}

QString x11Unreachable()
{
    QString why;
    X11Monitors::ofDisplay(&why);
    return why.isEmpty() ? QString() : QStringLiteral("DISPLAY=%1: no X server answers").arg(qEnvironmentVariable("DISPLAY"));
}

void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String(kPlaceholderScreen)))
        return;
    const bool broken = type != QtDebugMsg && type != QtInfoMsg
        && std::any_of(std::begin(kBrokenMessages), std::end(kBrokenMessages),
                       [&](const char *m) { return message.startsWith(QLatin1String(m)); });
    passOn(type, context, message);
    static std::atomic<bool> ending{false};
    if (!broken || ending.exchange(true))
        return;
    // Qt's thread that found the break ends the process when this returns; whatever
    // the main thread is doing, the LEDs go dark first.
    const bool cleared = EmergencyClear::send(Shutdown::kClearDeadlineMs);
    const QString line = QStringLiteral("The desktop's display connection broke (its compositor or X server ended); %1 "
                                        "exiting with code %2.")
                             .arg(cleared ? QStringLiteral("the LEDs were cleared,")
                                          : QStringLiteral("no server connection to clear the LEDs on,"))
                             .arg(DisplayConnection::kBrokenExitCode);
    passOn(QtCriticalMsg, context, line);
    Shutdown::exitNow(DisplayConnection::kBrokenExitCode);
}

} // namespace

QString DisplayConnection::unreachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool wayland = qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_SOCKET");
    const bool x11 = qEnvironmentVariableIsSet("DISPLAY");
    QStringList why;
    if (platform.startsWith("wayland")) {
        if (!wayland)
            return {}; // a socket handed over, or none named: Qt says what it finds
        why << waylandUnreachable();
    } else if (platform.startsWith("xcb")) {
        if (!x11)
            return {};
        why << x11Unreachable();
    } else if (platform.isEmpty()) {
        if (wayland)
            why << waylandUnreachable();
        if (x11)
            why << x11Unreachable();
    } else {
        return {}; // offscreen and the like need no display
    }
    if (why.isEmpty() || std::any_of(why.cbegin(), why.cend(), [](const QString &w) { return w.isEmpty(); }))
        return {};
    return QStringLiteral("The desktop session cannot be reached (%1): there is no screen to capture.")
        .arg(why.join(QLatin1String("; ")));
}

void DisplayConnection::watch()
{
    g_previous = qInstallMessageHandler(handle);
}
