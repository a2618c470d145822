// What the end-to-end tests drive: the real programs as child processes (lumavane,
// mock-server, the capture tools, the test pattern), a headless Wayland desktop of
// their own, and the checks on the pictures that arrive.
#pragma once

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QMetaType>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace e2e {

// Four flat colours, one per quadrant of the screen.
struct Quadrants {
    QColor topLeft, topRight, bottomLeft, bottomRight;

    QImage render(QSize size) const;
    QString command() const; // the test pattern's "quadrants" line
};

// The end-to-end suites' screens: distinct in every quadrant and in every channel,
// so a flipped, mirrored or channel-swapped picture cannot pass.
inline const Quadrants kWarm{QColor(0xd0, 0x28, 0x28), QColor(0x30, 0xc0, 0x48), QColor(0x28, 0x40, 0xd8),
                             QColor(0xe8, 0xd0, 0x30)};
inline const Quadrants kCool{QColor(0xf0, 0xf0, 0xf0), QColor(0xb0, 0x30, 0xc0), QColor(0x30, 0xb8, 0xb8),
                             QColor(0x40, 0x40, 0x40)};
inline const Quadrants kDim{QColor(0x10, 0x10, 0x60), QColor(0x60, 0x10, 0x10), QColor(0x10, 0x60, 0x10),
                            QColor(0x80, 0x80, 0x80)};
// Flat areas survive the shrink and PNG exactly; the slack allows for a colour
// conversion on the way that rounds differently.
constexpr int kTolerance = 6;

// How long a first picture may take to reach the server after lumavane starts.
constexpr int kPictureTimeoutMs = 20000;

// Milliseconds since the epoch, the clock of test-pattern's and mock-server's stamps.
qint64 now();

// The end of a program's log, for a failure message.
QString tail(const QByteArray &log, int chars = 3000);

// Empty when every pixel of each quadrant, away from the two midlines, lies within
// `tolerance` of its colour in every channel; otherwise says where it does not.
QString quadrantMismatch(const QImage &picture, const Quadrants &expected, int tolerance);

// Keeps a picture that failed a check, with the expected one beside it, as
// <build>/tests/evidence/<test>-<row>-{actual,expected}.png; returns the directory.
QString keepEvidence(const QImage &actual, const QImage &expected);

// A child process that is ended when the object goes: SIGTERM, then SIGKILL after
// a grace period, so no test leaves one behind.
class ChildProcess
{
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    QProcess &process() { return _process; }
    void start(const QString &program, const QStringList &args,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    bool isRunning() const { return _process.state() != QProcess::NotRunning; }
    // Sends the signal and waits for the end; false when it did not end in time.
    bool signalAndWait(int sig, int timeoutMs = 10000);
    void stop();
    QByteArray stderrSoFar();

private:
    QByteArray _stderr;
    // Last, so it goes first: ending the process may still deliver its output.
    QProcess _process;
};

// The full-screen test pattern (test-pattern). Each change is reported back with
// the moment its painting went to the display server.
class TestPattern
{
public:
    explicit TestPattern(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // Starts it and waits for its first painting; false (with a reason) otherwise.
    bool start(QString *why);
    // Shows the quadrants and waits until they are painted: the epoch milliseconds
    // of that moment, or -1.
    qint64 show(const Quadrants &q);
    // Paints the last pattern again: screen capture on Wayland delivers a frame only
    // when something on the screen changed.
    void refresh();
    qint64 animate();
    // The window's size at its latest painting (the screen's, as it covers it);
    // empty before the first.
    QSize paintedSize() const { return _size; }

private:
    qint64 sendAndWait(const QByteArray &line);

    QProcessEnvironment _env;
    QList<qint64> _painted;
    QSize _size;
    QByteArray _out;
    QByteArray _last;
    // Last, so it goes first: its output handler writes into the members above.
    ChildProcess _child;
};

struct Picture {
    qint64 ms = 0; // from the file name: when mock-server saved it
    QString path;
    QImage image;
};

// mock-server (the program at `program`) in a fresh directory of its own, and the
// pictures it saved there.
class MockServer
{
public:
    explicit MockServer(const QString &program);
    bool start(QString *why); // waits until port 19444 is listening
    void stop();
    bool isRunning() const { return _child.isRunning(); }
    QString directory() const { return _dir.path(); }

    // Every picture saved so far, oldest first. A file still being written is left
    // out until it can be read whole.
    QList<Picture> pictures();

    // Waits for the first picture saved at `sinceMs` or later that passes `accept`,
    // calling `poke` now and then while it waits.
    std::optional<Picture> waitForPicture(qint64 sinceMs, const std::function<bool(const Picture &)> &accept,
                                          int timeoutMs, const std::function<void()> &poke = {});

private:
    QString _program;
    QTemporaryDir _dir;
    ChildProcess _child;
    QHash<QString, Picture> _seen;
};

// True while something listens on the TCP port of this network namespace.
bool portListening(quint16 port);

// A headless Wayland desktop of the test's own (scripts/wayland-session), for cases
// that need one beside the desktop the test runs on, such as one without the portal.
class WaylandSession
{
public:
    WaylandSession();
    ~WaylandSession();
    bool start(const QStringList &options, QString *why);
    bool stop(QString *why);
    QString directory() const { return _dir; }
    // The system environment with the session's variables and without DISPLAY.
    QProcessEnvironment environment() const { return _env; }

private:
    QTemporaryDir _base;
    QString _dir;
    QProcessEnvironment _env;
    bool _running = false;
};

// Runs a program to its end with the environment; its standard output, or an empty
// optional when it failed (the reason then goes to `why`).
std::optional<QByteArray> runToEnd(const QString &program, const QStringList &args,
                                   const QProcessEnvironment &env, QString *why, int timeoutMs = 20000);

// sway's window of the process with that pid, as in `swaymsg -t get_tree`; empty
// when there is none.
QJsonObject swayWindowOf(qint64 pid, const QProcessEnvironment &env);

QString scriptPath(const char *name);

// For a failure message: each picture saved from `sinceMs - 2000` on, its time
// against `sinceMs` and whether it shows `expected` (at most the last 20).
QString pictureTimeline(const QList<Picture> &pictures, qint64 sinceMs, const Quadrants &expected);

// A picture check that takes any picture.
inline bool anyPicture(const Picture &)
{
    return true;
}

// The other end of lumavane's connection, keeping every line it is sent: what
// shows the clear, the order of the commands, and whether a picture came after a
// given line.
class LineServer
{
public:
    LineServer();
    bool listen(quint16 port = 0);
    quint16 port() const;
    // A server restart: every connection dropped, then listening again on the port.
    bool restart();
    qsizetype firstImage() const { return imageAfter(0); }
    // The first picture at line `from` or later; -1 when there is none.
    qsizetype imageAfter(qsizetype from) const;

    QList<QByteArray> lines;
    int connections = 0;
    int disconnects = 0;

private:
    QByteArray _pending;
    // Last, so it goes first: its sockets' handlers write into the members above.
    QTcpServer _server;
};

} // namespace e2e

Q_DECLARE_METATYPE(e2e::Quadrants)
