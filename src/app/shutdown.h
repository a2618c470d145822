#pragma once

#include <QByteArray>
#include <QObject>

#include <csignal>

// How a run ends: the signals that end it or ask for the screen again, the bound on
// the whole exit, and the clear that a signal handler sends itself when the main
// thread cannot. A handler may only do async-signal-safe work, so it writes one byte
// into a pipe and the event loop does the real work (SignalRelay); the deadline is a
// timer signal whose handler needs no event loop at all.
namespace Shutdown {

// How long the clear command may take to reach the server at the end, and the
// bound on the whole exit: a server that does not read cannot hold the program.
constexpr int kClearDeadlineMs = 500;
constexpr int kExitDeadlineMs = 900;

// What ends the run: Ctrl-C, a service manager, a closed terminal.
sigset_t terminationSignals();

// Makes the pipe and installs the handlers of the termination signals, SIGUSR1 and
// SIGPIPE. Goes in before anything else, so that a signal during start-up already
// ends the run cleanly once the event loop can act on it; a signal that arrives
// before the loop runs waits in the pipe until it does. False, with errno set, when
// the pipe cannot be made.
bool installHandlers();

// The process ends here, without running destructors: Qt's PipeWire screen capture
// can crash or hang for seconds when it is torn down while its stream is live, and
// nothing is left to save once the clear command is out. The system closes the
// sockets and the capture's connections as for any process that ends.
[[noreturn]] void exitNow(int code = 0);

} // namespace Shutdown

// The clear command as the deadline's handler sends it straight into the server's
// socket when the main thread is stuck (in Qt's screen capture start-up, which waits
// on the portal with the main thread). The client says where its socket is; this
// record keeps it where a handler can read it.
namespace EmergencyClear {

// The clear line, line feed included. Copied once; a longer line than the record
// holds is not kept (then nothing is sent).
void setLine(const QByteArray &line);
// The connected socket, or -1; `midLine` when a command is only partly written, so
// that a line feed ends it first and the clear is a line of its own.
void setRoute(int fd, bool midLine);
// Async-signal-safe: writes without waiting, and only what the socket takes now.
void send();

} // namespace EmergencyClear

// The event loop's end of the signal pipe.
class SignalRelay : public QObject
{
    Q_OBJECT

public:
    // Needs the application object: it watches the pipe from the event loop.
    explicit SignalRelay(QObject *parent = nullptr);

signals:
    // SIGINT, SIGTERM or SIGHUP: the exit deadline is already running.
    void stopRequested();
    // SIGUSR1: ask for the screen again after the user refused or stopped sharing it.
    void resumeRequested();

private:
    void _read();
};
