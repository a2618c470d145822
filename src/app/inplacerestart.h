#pragma once

// Qt's screen capture cannot be restarted reliably inside one process: it remembers
// a missing portal for the life of the process and does not reset its stream state.
// So it is started anew by starting the program anew, in place: the same process,
// the same arguments, the same connection to a service manager. The LEDs keep the
// last picture meanwhile; the new run connects again and sends the next one.
namespace InPlaceRestart {

// Keeps the arguments as given (Qt takes its own options out of argv later) and
// says whether this run is itself such a restart. Call before the application
// object exists.
bool begin(int argc, char **argv);

// Starts the program anew, unless a stop is already under way. Returns only then,
// or when the start failed, after saying so.
void restart();

} // namespace InPlaceRestart
