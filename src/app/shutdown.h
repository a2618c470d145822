#pragma once

#include <QByteArray>
#include <QObject>

// How a run ends: the signals that end it or ask for the screen again, the bound on
// the whole exit, and the clear that goes straight into the server's socket when the
// main thread cannot send it. The handled signals are blocked in every thread (they
// are blocked before the first thread starts, and threads inherit the mask) and taken
// by one thread of their own through a signalfd, so no thread of Qt, PipeWire or
// D-Bus ever runs a handler. That thread hands each signal to the event loop through
// a pipe (SignalRelay) and keeps the exit's deadline itself: it needs nothing of the
// main thread, which may be the one that is stuck.
namespace Shutdown {

// How long the clear command may take to reach the server at the end on the main
// thread's own path; when the signal thread takes over with the emergency clear
// because the main thread has not ended the run; and the bound on the whole exit: a
// server that does not read, or a main thread that hangs, cannot hold the program.
constexpr int kClearDeadlineMs = 500;
constexpr int kEmergencyAfterMs = 650;
constexpr int kExitDeadlineMs = 900;

// Blocks the handled signals in the calling thread, makes the pipe and starts the
// signal thread; SIGPIPE is ignored. The first thing in main(), before anything
// starts a thread, so that every thread inherits the mask. A signal that arrived
// before (one that was pending across the exec of a restart, for instance) is taken
// at once; the event loop acts on it once it runs. False, with errno set, when the
// pipe, the signalfd or the thread cannot be made. In a child of fork(), which has
// no signal thread, it makes a new one with pipes of its own.
bool installHandlers();

// Before an exec: ends the signal thread unless a stop is already under way. True
// when it ended: from then on every handled signal waits in the kernel, blocked in
// all threads, and is carried across the exec to the next image. False when a stop
// was taken first: it is in the event loop's pipe, the deadline runs, and there must
// be no exec. After a failed exec, takeBack() starts the thread again.
bool handOver();
void takeBack();

// The process ends here, without running destructors: Qt's PipeWire screen capture
// can crash or hang for seconds when it is torn down while its stream is live, and
// nothing is left to save once the clear command is out. The system closes the
// sockets and the capture's connections as for any process that ends. Should the
// signal thread be sending the emergency clear at that moment, it ends the process
// itself once that is out.
[[noreturn]] void exitNow(int code = 0);

} // namespace Shutdown

// The clear command as the signal thread sends it straight into the server's socket
// when the main thread is stuck (in Qt's screen capture start-up, which waits on the
// portal with the main thread). The client says where its socket is; this record
// keeps it where that thread can read it.
namespace EmergencyClear {

// The clear line, line feed included. Copied once; a longer line than the record
// holds is not kept (then nothing is sent).
void setLine(const QByteArray &line);
// The connected socket, or -1; `midLine` when a command is only partly written, so
// that a line feed ends it first and the clear is a line of its own.
void setRoute(int fd, bool midLine);
// Takes the socket from the main thread (its descriptor then leads nowhere, so no
// picture can follow the clear), writes the clear, waiting for room in the socket
// within `withinMs`, then ends the sending side and reads what the server still
// sends until it closes or the time is up: replies left unread would make the system
// reset the connection, which can cost the server the clear. True when the whole
// clear was written.
bool send(int withinMs);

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
