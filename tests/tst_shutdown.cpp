#include "shutdown.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // First: the forked runs below share the signal pipe and leave their stop in it.
    void relay_reportsResume_fromTheEventLoop();
    void emergencyClear_sendsWhatTheRouteSays_data();
    void emergencyClear_sendsWhatTheRouteSays();
    void deadline_clearsAndExits_whenMainThreadIsStuck_data();
    void deadline_clearsAndExits_whenMainThreadIsStuck();
};

void TestShutdown::initTestCase()
{
    QVERIFY(Shutdown::installHandlers());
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
    EmergencyClear::send();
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
        ::close(pair.fds[1]);
        EmergencyClear::setRoute(pair.fds[0], false);
        ::raise(sig);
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
    // The bound is 0.9 s; a loaded machine gets slack, a missing deadline would not end at all.
    QVERIFY2(ms >= Shutdown::kExitDeadlineMs - 50 && ms < 4000, qPrintable(QString::number(ms)));
}

void TestShutdown::relay_reportsResume_fromTheEventLoop()
{
    SignalRelay relay;
    QSignalSpy resumed(&relay, &SignalRelay::resumeRequested);
    QSignalSpy stopped(&relay, &SignalRelay::stopRequested);
    ::raise(SIGUSR1);
    ::raise(SIGUSR1); // two in a row are one request
    QVERIFY(resumed.wait(2000));
    QTest::qWait(100);
    QCOMPARE(resumed.count(), 1);
    QCOMPARE(stopped.count(), 0);
}

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"
