#include "shutdown.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <QCoreApplication>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const QByteArray kClear = QByteArrayLiteral("{\"command\":\"clear\",\"priority\":100}\n");

// What arrived on a socket within `ms`, until its peer closed or went quiet.
QByteArray readFor(int fd, int ms)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(ms - clock.elapsed())) <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got;
}

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

// Waits for a forked run to end by itself within `ms`; kills it otherwise.
bool waitForChild(pid_t child, int ms, int *status)
{
    QElapsedTimer took;
    took.start();
    pid_t ended = 0;
    while ((ended = ::waitpid(child, status, WNOHANG)) == 0 && took.elapsed() < ms)
        QTest::qSleep(10);
    if (ended == child)
        return true;
    ::kill(child, SIGKILL);
    ::waitpid(child, status, 0);
    return false;
}

// A server on loopback that answers every command line with a reply, as Hyperion
// does, but stops reading after the first ones for a while: the client's queue
// fills up behind it. Everything it read, and whether the connection ended in a
// reset instead of an orderly close, is kept.
class AnsweringServer
{
public:
    AnsweringServer()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Small buffers: a deep queue is a few dozen kilobytes.
        const int small = 16 * 1024;
        ::setsockopt(_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(_listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(_listener, 1) != 0
            || ::getsockname(_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~AnsweringServer()
    {
        join();
        ::close(_listener);
    }
    // Once the client has gone: what it read is complete then.
    void join()
    {
        if (_thread.joinable())
            _thread.join();
    }
    // Answers the first `early` lines at once, then reads nothing until `holdMs` after
    // `go` has a byte, then reads and answers everything until the client closes.
    void serve(int early, int go, int holdMs)
    {
        _thread = std::thread([=] {
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            QByteArray pending;
            int answered = 0;
            // A reset shows on whichever call meets it first: the read of the next
            // commands, or the write of an answer to ones already read.
            const auto resetBy = [&](int error) {
                if (error == ECONNRESET || error == EPIPE)
                    reset = true;
            };
            const auto readSome = [&] {
                char buffer[8192];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0)
                    resetBy(errno);
                if (n <= 0)
                    return false;
                pending.append(buffer, n);
                qsizetype eol;
                while ((eol = pending.indexOf('\n')) >= 0) {
                    lines.append(pending.left(eol));
                    pending.remove(0, eol + 1);
                    static const char reply[] = "{\"success\":true}\n";
                    if (::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) {
                        resetBy(errno);
                        return false;
                    }
                    ++answered;
                }
                return true;
            };
            while (answered < early && readSome()) {
            }
            char byte;
            if (::read(go, &byte, 1) == 1) {
                QTest::qSleep(holdMs);
                while (readSome()) {
                }
            }
            ::close(fd);
        });
    }

    quint16 port = 0;
    QList<QByteArray> lines;
    std::atomic<bool> reset{false};

private:
    int _listener = -1;
    std::thread _thread;
};

} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void relay_reportsResume_fromTheEventLoop();
    void emergencyClear_sendsWhatTheRouteSays_data();
    void emergencyClear_sendsWhatTheRouteSays();
    void deadline_clearsAndExits_whenMainThreadIsStuck_data();
    void deadline_clearsAndExits_whenMainThreadIsStuck();
    void emergencyClear_arrives_behindDeepQueue_ofAnsweringServer();
    void handOver_losesNoStop_data();
    void handOver_losesNoStop();
};

void TestShutdown::initTestCase()
{
    // main() below has started the signal thread, as the program's own does.
    EmergencyClear::setLine(kClear);
    // The first line stays: a second client of the process cannot replace it.
    EmergencyClear::setLine(QByteArrayLiteral("{\"command\":\"clear\",\"priority\":7}\n"));
}

void TestShutdown::emergencyClear_sendsWhatTheRouteSays_data()
{
    QTest::addColumn<bool>("routed");
    QTest::addColumn<bool>("midLine");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("between commands") << true << false << kClear;
    // A picture only partly written: a line feed ends it, so the clear is a line of its own.
    QTest::newRow("mid line") << true << true << QByteArray('\n' + kClear);
    QTest::newRow("not connected") << false << false << QByteArray();
}

void TestShutdown::emergencyClear_sendsWhatTheRouteSays()
{
    QFETCH(bool, routed);
    QFETCH(bool, midLine);
    QFETCH(QByteArray, expected);
    SocketPair pair;
    EmergencyClear::setRoute(pair.fds[0], midLine);
    if (!routed)
        EmergencyClear::setRoute(-1, false);
    EmergencyClear::send(100);
    EmergencyClear::setRoute(-1, false);
    QCOMPARE(readFor(pair.fds[1], 200), expected);
}

void TestShutdown::deadline_clearsAndExits_whenMainThreadIsStuck_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestShutdown::deadline_clearsAndExits_whenMainThreadIsStuck()
{
    QFETCH(int, sig);
    SocketPair pair;
    QElapsedTimer took;
    took.start();
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // A main thread that never returns to its event loop, as in a capture that
        // waits on the portal: only the handlers can end this.
        // A child of fork() has no signal thread: it starts its own, as main() does.
        ::close(pair.fds[1]);
        if (!Shutdown::installHandlers())
            ::_exit(3);
        EmergencyClear::setRoute(pair.fds[0], false);
        ::kill(::getpid(), sig);
        for (;;)
            ::pause();
    }
    ::close(pair.fds[0]);
    pair.fds[0] = -1;
    const QByteArray got = readFor(pair.fds[1], 5000);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && took.elapsed() < 6000)
        QTest::qSleep(20);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        QFAIL("the stuck run did not end by itself");
    }
    QCOMPARE(ended, child);
    const qint64 ms = took.elapsed();
    QCOMPARE(got, kClear);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    // The emergency clear starts at 0.65 s and waits for the server's close until the
    // 0.9 s bound (this peer never closes); a loaded machine gets slack, a missing
    // deadline would not end at all.
    QVERIFY2(ms >= Shutdown::kExitDeadlineMs - 50 && ms < 4000, qPrintable(QString::number(ms)));
}

void TestShutdown::relay_reportsResume_fromTheEventLoop()
{
    SignalRelay relay;
    QSignalSpy resumed(&relay, &SignalRelay::resumeRequested);
    QSignalSpy stopped(&relay, &SignalRelay::stopRequested);
    // To the process, as kill(1) sends it: the signal thread takes it, not this one.
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGUSR1); // two in a row are one request
    // Both are taken before the event loop runs: on a busy machine it could
    // otherwise read the first one's byte before the second is even taken.
    // (qSleep, not qWait: no event in between.)
    for (int waited = 0;; waited += 10) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGUSR1))
            break;
        QVERIFY2(waited < 2000, "the signal thread did not take SIGUSR1");
        QTest::qSleep(10);
    }
    QTest::qSleep(100); // it writes its byte right after taking the signal
    QVERIFY(resumed.wait(2000));
    QTest::qWait(100);
    QCOMPARE(resumed.count(), 1);
    QCOMPARE(stopped.count(), 0);
}

// A client whose main thread is held while its queue is deep: the socket's buffer
// is full when the deadline comes, and the server's answers wait unread. The clear
// must wait for room instead of being dropped, and the end must be an orderly close,
// not a reset that throws away what the server has not read yet.
void TestShutdown::emergencyClear_arrives_behindDeepQueue_ofAnsweringServer()
{
    AnsweringServer server;
    QVERIFY(server.port != 0);
    int go[2];
    QVERIFY(::pipe2(go, O_CLOEXEC) == 0);
    // The server reads again 100 ms after the emergency clear has started.
    constexpr int kEarly = 2;
    server.serve(kEarly, go[0], Shutdown::kEmergencyAfterMs + 100);
    QElapsedTimer took;
    took.start();
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (!Shutdown::installHandlers())
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(4);
        const QByteArray picture = "{\"command\":\"image\",\"imagedata\":\"" + QByteArray(4000, 'A')
            + "\",\"priority\":100}\n";
        for (int i = 0; i < kEarly; ++i)
            if (::write(fd, picture.constData(), std::size_t(picture.size())) != picture.size())
                ::_exit(5);
        // The first answers are in, unread, as a client that is busy leaves them.
        for (int waited = 0, n = 0; ::ioctl(fd, FIONREAD, &n) == 0 && n < kEarly * 17; waited += 5) {
            if (waited > 5000)
                ::_exit(6);
            ::usleep(5000);
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // Full, and full still after what loopback moves on by itself.
        qsizetype offset = 0;
        for (int round = 0; round < 4; ++round) {
            for (;;) {
                const ssize_t n = ::send(fd, picture.constData() + offset, std::size_t(picture.size() - offset),
                                         MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                offset = (offset + n) % picture.size();
            }
            ::usleep(50000);
        }
        EmergencyClear::setRoute(fd, offset != 0);
        (void)::write(go[1], "g", 1);
        ::kill(::getpid(), SIGTERM);
        for (;;)
            ::pause();
    }
    ::close(go[1]);
    int status = 0;
    QVERIFY2(waitForChild(child, 6000, &status), "the held run did not end by itself");
    const qint64 ms = took.elapsed();
    ::close(go[0]);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    server.join();
    qInfo("held run ended %lld ms after its SIGTERM; the server read %lld lines", ms, qint64(server.lines.size()));
    QVERIFY2(!server.reset, "the connection ended in a reset, not an orderly close");
    QVERIFY(server.lines.size() > kEarly + 2); // the queue was deep
    QCOMPARE(server.lines.last(), kClear.chopped(1));
    QVERIFY2(ms < 4000, qPrintable(QString::number(ms)));
}

void TestShutdown::handOver_losesNoStop_data()
{
    QTest::addColumn<bool>("stopFirst");
    QTest::addColumn<bool>("takeBack");
    QTest::addColumn<int>("expectedExit");
    // The signal thread took the stop: no exec may follow, the deadline runs on.
    QTest::newRow("stop before the hand-over") << true << false << 10;
    // Nobody takes it: it waits in the kernel, for the image an exec starts.
    QTest::newRow("stop after the hand-over") << false << false << 20;
    // The exec failed and the thread came back: it takes the waiting stop, and the
    // deadline ends the run (with exit code 0).
    QTest::newRow("stop after, thread taken back") << false << true << 0;
}

void TestShutdown::handOver_losesNoStop()
{
    QFETCH(bool, stopFirst);
    QFETCH(bool, takeBack);
    QFETCH(int, expectedExit);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (!Shutdown::installHandlers())
            ::_exit(3);
        if (stopFirst) {
            ::kill(::getpid(), SIGTERM);
            QTest::qSleep(200); // taken by now
            ::_exit(Shutdown::handOver() ? 11 : 10);
        }
        if (!Shutdown::handOver())
            ::_exit(12);
        ::kill(::getpid(), SIGTERM);
        if (takeBack)
            Shutdown::takeBack();
        // Long enough for a deadline that still ran to end the process.
        QTest::qSleep(Shutdown::kExitDeadlineMs + 1000);
        sigset_t pending;
        sigpending(&pending);
        ::_exit(sigismember(&pending, SIGTERM) ? 20 : 21);
    }
    int status = 0;
    QVERIFY2(waitForChild(child, 6000, &status), "the run did not end");
    QVERIFY2(WIFEXITED(status), qPrintable(QString::number(status)));
    QCOMPARE(WEXITSTATUS(status), expectedExit);
}

int main(int argc, char *argv[])
{
    // As in the program: before anything starts a thread.
    if (!Shutdown::installHandlers())
        return 1;
    QCoreApplication app(argc, argv);
    TestShutdown test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_shutdown.moc"
