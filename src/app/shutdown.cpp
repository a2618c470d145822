#include "shutdown.h"

#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
// The byte says which: the end of the run, or a request to share the screen again.
constexpr char kStopByte = 1;
constexpr char kResumeByte = 2;

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the deadline's handler, written by the main thread.
std::atomic<int> emergencyFd{-1};
std::atomic<bool> emergencyMidLine{false};
char emergencyLine[64];
std::atomic<int> emergencyLineSize{0};

void writeByte(char byte)
{
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
}

// The main thread did not get the clear out in time: the clear goes straight into
// the socket, then the process ends.
void onDeadline(int)
{
    EmergencyClear::send();
    ::_exit(0);
}

void onResume(int)
{
    writeByte(kResumeByte);
}

void onStop(int)
{
    writeByte(kStopByte);
    // Whatever the main thread is doing, the process is gone within the bound.
    std::signal(SIGALRM, onDeadline);
    const itimerval deadline{{0, 0}, {0, Shutdown::kExitDeadlineMs * 1000}};
    ::setitimer(ITIMER_REAL, &deadline, nullptr);
}

} // namespace

sigset_t Shutdown::terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals)
        sigaddset(&set, sig);
    return set;
}

bool Shutdown::installHandlers()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // SIGHUP is a closed terminal: the LEDs are cleared then too.
    for (int sig : kTerminationSignals)
        std::signal(sig, onStop);
    std::signal(SIGUSR1, onResume);
    // A server that resets the connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A restart for the capture blocked these across exec; they are handled now.
    const sigset_t set = terminationSignals();
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

void Shutdown::exitNow(int code)
{
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(code);
}

void EmergencyClear::setLine(const QByteArray &line)
{
    if (emergencyLineSize.load() > 0 || line.size() >= qsizetype(sizeof emergencyLine))
        return;
    std::memcpy(emergencyLine, line.constData(), std::size_t(line.size()));
    emergencyLineSize = int(line.size());
}

void EmergencyClear::setRoute(int fd, bool midLine)
{
    // The order matters to a handler that runs in between: the socket only once the
    // state of its last line is known.
    emergencyFd = -1;
    emergencyMidLine = midLine;
    emergencyFd = fd;
}

void EmergencyClear::send()
{
    const int fd = emergencyFd.load();
    const int size = emergencyLineSize.load();
    if (fd < 0 || size <= 0)
        return;
    if (emergencyMidLine.load())
        (void)::send(fd, "\n", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)::send(fd, emergencyLine, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
}

SignalRelay::SignalRelay(QObject *parent)
    : QObject(parent)
{
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalRelay::_read);
}

void SignalRelay::_read()
{
    char buffer[64];
    bool stopping = false;
    bool resuming = false;
    ssize_t n;
    while ((n = ::read(signalPipe[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            stopping |= buffer[i] == kStopByte;
            resuming |= buffer[i] == kResumeByte;
        }
    }
    if (stopping)
        emit stopRequested();
    else if (resuming)
        emit resumeRequested();
}
