#pragma once

#include <QList>
#include <QRect>
#include <QString>

struct xcb_connection_t;
struct xcb_screen_t;

// The monitors of an X screen as RandR 1.5 names them (what `xrandr --listmonitors`
// shows, `xrandr --setmonitor` made ones included), each a rectangle of the root
// window. A server without RandR 1.5 has one monitor: the whole screen, "screen".
struct X11Monitor {
    QString name;
    QRect rect;
    bool primary = false;
};

namespace X11Monitors {

// Screen `number` of the connection's display; nullptr when it has no such screen.
xcb_screen_t *screenOf(xcb_connection_t *connection, int number);

// The root window of the connection's screen `screen` as it is now (a RandR change
// resizes it; the connection's setup keeps the size it had at the start). One round
// trip; empty when it cannot be asked.
QRect screenRect(xcb_connection_t *connection, int screen);

// The monitors on `connection`'s screen `screen`. A few round trips to the server:
// called at start and when the screen's layout changed, never per frame.
QList<X11Monitor> list(xcb_connection_t *connection, int screen);

// The monitor called `name`, or with an empty name the primary one (the one at the
// origin when none is marked primary). nullptr when there is no such monitor.
const X11Monitor *choose(const QList<X11Monitor> &monitors, const QString &name);

// "HDMI-1 1920x1080+0+0 (primary)", one line per monitor, for --list-outputs.
QString describe(const X11Monitor &monitor);

// For an unknown --output: the one line that says which names there are.
QString unknownNameError(const QList<X11Monitor> &monitors, const QString &name);

// The monitors of the display in $DISPLAY (its own short connection), or an empty
// list with the reason when the display cannot be reached.
QList<X11Monitor> ofDisplay(QString *why);

} // namespace X11Monitors
