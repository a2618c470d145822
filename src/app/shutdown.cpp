#include "shutdown.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal thread writes one byte per signal for the event loop: the end of the
// run, or a request to share the screen again.
int signalPipe[2] = {-1, -1};
constexpr char kStopByte = 1;
constexpr char kResumeByte = 2;

// handOver() asks the signal thread on one pipe, the thread answers on the other.
int askPipe[2] = {-1, -1};
int answerPipe[2] = {-1, -1};
constexpr char kHandOver = 'h';
constexpr char kHandedOver = 'y';
constexpr char kStopUnderWay = 'n';
// A thread that answers in microseconds; the bound is for one that is gone.
constexpr int kAnswerMs = 1000;

int signalFd = -1;

// What ends the run (Ctrl-C, a service manager, a closed terminal) and SIGUSR1:
// the signals the signal thread takes.
sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&set, sig);
    return set;
}

// Whoever ends the process first: exitNow() on the main thread or the emergency
// clear on the signal thread. The other waits for it to finish.
std::atomic<bool> ending{false};

// Written by the main thread, read by the signal thread.
std::atomic<int> emergencyFd{-1};
std::atomic<bool> emergencyMidLine{false};
char emergencyLine[64];
std::atomic<int> emergencyLineSize{0};

qint64 monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remainingMs(qint64 until)
{
    const qint64 left = until - monotonicMs();
    return left > 0 ? int(left) : 0;
}

void writeByte(int fd, char byte)
{
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

bool makePipe(int fds[2], int flags)
{
    return ::pipe2(fds, O_CLOEXEC | flags) == 0;
}

// The main thread did not end the run in time: the clear goes straight into the
// socket, then the process ends, within the exit's bound.
[[noreturn]] void emergencyEnd(qint64 stopAt)
{
    if (ending.exchange(true)) {
        // The main thread is ending the process right now.
        for (;;)
            ::pause();
    }
    EmergencyClear::send(remainingMs(stopAt + Shutdown::kExitDeadlineMs));
    std::fflush(stderr);
    ::_exit(0);
}

void *signalThread(void *)
{
    qint64 stopAt = -1;
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {askPipe[0], POLLIN, 0}};
    for (;;) {
        const int timeout = stopAt < 0 ? -1 : remainingMs(stopAt + Shutdown::kEmergencyAfterMs);
        if (stopAt >= 0 && timeout == 0)
            emergencyEnd(stopAt);
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR)
            ::_exit(1); // cannot happen with valid descriptors; never run without the deadline
        // Signals first: one taken in the same moment as a request to hand over wins.
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
            if (int(info.ssi_signo) == SIGUSR1) {
                writeByte(signalPipe[1], kResumeByte);
                continue;
            }
            // Every stop goes to the event loop (a second one there ends the run at
            // once); the deadline counts from the first.
            writeByte(signalPipe[1], kStopByte);
            if (stopAt < 0)
                stopAt = monotonicMs();
        }
        char ask = 0;
        if (::read(askPipe[0], &ask, 1) == 1) {
            if (stopAt >= 0) {
                writeByte(answerPipe[1], kStopUnderWay);
            } else {
                writeByte(answerPipe[1], kHandedOver);
                return nullptr;
            }
        }
    }
}

bool startSignalThread()
{
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0)
        return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attr, signalThread, nullptr);
    ::pthread_attr_destroy(&attr);
    if (error != 0) {
        errno = error;
        return false;
    }
    ::pthread_setname_np(thread, "lumavane-signal");
    return true;
}

} // namespace

bool Shutdown::installHandlers()
{
    // SIGHUP is a closed terminal: the LEDs are cleared then too.
    const sigset_t set = handledSignals();
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    // A server that resets the connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // New ones each time: in a child of fork() the parent's still serve the parent.
    if (!makePipe(signalPipe, O_NONBLOCK) || !makePipe(askPipe, O_NONBLOCK) || !makePipe(answerPipe, 0))
        return false;
    signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0)
        return false;
    return startSignalThread();
}

bool Shutdown::handOver()
{
    writeByte(askPipe[1], kHandOver);
    pollfd p{answerPipe[0], POLLIN, 0};
    char answer = 0;
    if (::poll(&p, 1, kAnswerMs) != 1 || ::read(answerPipe[0], &answer, 1) != 1)
        return false;
    return answer == kHandedOver;
}

void Shutdown::takeBack()
{
    if (!startSignalThread())
        std::perror("lumavane: signal thread");
}

void Shutdown::exitNow(int code)
{
    if (ending.exchange(true)) {
        // The signal thread is getting the clear out and ends the process then.
        for (;;)
            ::pause();
    }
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
    // The order matters to a reader in between: the socket only once the state of
    // its last line is known.
    emergencyFd = -1;
    emergencyMidLine = midLine;
    emergencyFd = fd;
}

bool EmergencyClear::send(int withinMs)
{
    const qint64 until = monotonicMs() + withinMs;
    const int fd = emergencyFd.exchange(-1);
    const int size = emergencyLineSize.load();
    if (fd < 0 || size <= 0)
        return false;
    // The connection becomes this thread's alone: the main thread's descriptor now
    // leads to /dev/null, so a picture it still writes cannot follow the clear.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nowhere >= 0) {
        ::dup3(nowhere, fd, O_CLOEXEC);
        ::close(nowhere);
    }
    char line[sizeof emergencyLine + 1];
    int length = 0;
    if (emergencyMidLine.load())
        line[length++] = '\n';
    std::memcpy(line + length, emergencyLine, std::size_t(size));
    length += size;

    // A full send buffer is waited for, within the bound, instead of dropping the clear.
    int sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(own, line + sent, std::size_t(length - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        pollfd p{own, POLLOUT, 0};
        const int left = remainingMs(until);
        if (left == 0 || ::poll(&p, 1, left) == 0)
            break;
    }
    // The end of what this side sends: the server reads the clear, then the end of
    // the connection. What it sent meanwhile is read away until it closes, so the
    // close is an orderly one.
    ::shutdown(own, SHUT_WR);
    for (;;) {
        pollfd p{own, POLLIN, 0};
        const int left = remainingMs(until);
        if (left == 0 || ::poll(&p, 1, left) <= 0)
            break;
        char sink[4096];
        const ssize_t n = ::recv(own, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    ::close(own);
    return sent == length;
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
