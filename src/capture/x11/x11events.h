#pragma once

#include <QObject>

#include <memory>

#include <xcb/xcb.h> // its event and error types have no names to declare them by

class QSocketNotifier;

// The events of an xcb connection, however xcb came to read them. The socket is
// watched, but xcb also reads it while it takes a reply or waits for an answer; the
// events that came in the same read then wait in xcb's queue and the socket shows
// nothing more, so nothing would wake the loop for them (a DAMAGE report of a
// bounding box that is not reported again: the LEDs would keep an old picture).
// Every call here that may have read the socket hands those on before it returns.
class X11Events : public QObject
{
    Q_OBJECT

public:
    // Watches the socket of `connection`, which stays the caller's.
    explicit X11Events(xcb_connection_t *connection, QObject *parent = nullptr);
    ~X11Events() override;

    // Every event the socket and xcb's queue hold, each through `event`.
    void readAll();
    // The reply to `sequence` when it has come (true; `reply` or `error` set, the
    // caller frees them), and the events read along with it.
    bool pollForReply(unsigned int sequence, void **reply, xcb_generic_error_t **error);
    // The events xcb read while it waited for answers (a few blocking round trips).
    void takeQueued();

signals:
    // The socket has something: call readAll() and take what replies are due.
    void readable();
    // One event (or, with response_type 0, the error of a request that has no
    // reply); it is valid during the call only.
    void event(const xcb_generic_event_t *event);

private:
    xcb_connection_t *_connection;
    std::unique_ptr<QSocketNotifier> _notifier;
};
