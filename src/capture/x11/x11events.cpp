#include "x11events.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply: a reply taken when it is there

#include <cstdlib>

X11Events::X11Events(xcb_connection_t *connection, QObject *parent)
    : QObject(parent)
    , _connection(connection)
    , _notifier(std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read))
{
    connect(_notifier.get(), &QSocketNotifier::activated, this, &X11Events::readable);
}

X11Events::~X11Events() = default;

void X11Events::readAll()
{
    while (xcb_generic_event_t *e = xcb_poll_for_event(_connection)) {
        emit event(e);
        std::free(e);
    }
}

bool X11Events::pollForReply(unsigned int sequence, void **reply, xcb_generic_error_t **error)
{
    // xcb reads the socket here when the reply is not in yet; what came after it is
    // queued, not announced.
    const bool taken = xcb_poll_for_reply(_connection, sequence, reply, error);
    takeQueued();
    return taken;
}

void X11Events::takeQueued()
{
    while (xcb_generic_event_t *e = xcb_poll_for_queued_event(_connection)) {
        emit event(e);
        std::free(e);
    }
}
