#pragma once

#include <QString>

// The program and the desktop's display connection (the Wayland compositor or the
// X server): whether one can be reached at all before Qt tries, and what happens when
// it breaks during the run.
//
// Qt's platform plugin ends the process itself (_exit) right after it says that the
// display connection broke, without returning to the event loop: that message is
// the last moment the program has. The handler installed here takes it to send the
// clear straight into the server's socket (as the signal thread does for a stuck
// main thread) and to end the process with kBrokenExitCode, a failure the user
// service answers with a restart once the desktop is back.
namespace DisplayConnection {

// The exit code after the display connection broke during the run.
constexpr int kBrokenExitCode = 3;

// Before the application object: the one line to say when no display the
// environment names (WAYLAND_DISPLAY, DISPLAY; the one QT_QPA_PLATFORM names, when
// it names wayland or xcb) answers, so that Qt does not abort trying them; empty
// when one answers, or when the platform needs none.
QString unreachable();

// Installs the message handler that acts on Qt's word that the connection broke;
// every message still goes on to the handler that was there before. Qt's note that
// it made a placeholder screen, said each time the last output goes off, is left
// out of the log: the capture says what it means for the LEDs.
void watch();

} // namespace DisplayConnection
