#pragma once

#include <QSize>
#include <QString>
#include <QVideoFrame>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

struct xcb_connection_t;
struct xcb_get_image_reply_t;

// The memory an X11 frame's pixels are in: a shared-memory segment mapped here once
// and attached to the server, or (with GetImage) the reply it was read into. Frames
// hold it while they are out; `users` counts them.
struct X11Segment {
    uchar *memory = nullptr;
    std::size_t size = 0;
    quint32 id = 0;                        // the server's name for it; 0 for a reply
    xcb_get_image_reply_t *reply = nullptr; // owned; freed with the segment
    std::atomic<int> users{0};             // frames made from it that are still out

    X11Segment() = default;
    X11Segment(const X11Segment &) = delete;
    X11Segment &operator=(const X11Segment &) = delete;
    ~X11Segment();

    // A GetImage reply made the memory of a frame; the segment owns it now.
    static std::shared_ptr<X11Segment> ofReply(xcb_get_image_reply_t *reply);
    // A frame whose pixels are `bits` (BGRx, `size`) inside the segment, read only:
    // the segment is not written while it is out.
    static QVideoFrame frameOf(std::shared_ptr<X11Segment> segment, uchar *bits, QSize size);
};

// The few MIT-SHM segments the reads take turns in, all of one size (the monitor's
// area): a frame the pipeline still holds is never written over, and the memory for
// frames stays bounded. Each segment is a memfd handed to the server (MIT-SHM 1.2).
class X11ShmSegments
{
public:
    explicit X11ShmSegments(xcb_connection_t *connection);
    ~X11ShmSegments();
    X11ShmSegments(const X11ShmSegments &) = delete;
    X11ShmSegments &operator=(const X11ShmSegments &) = delete;

    // A segment of `bytes` no frame holds: one already attached, or a new one while
    // there are fewer than the bound. nullptr when every one is held (ask again
    // shortly), or, with `why` set, when no shared memory can be had at all.
    std::shared_ptr<X11Segment> free(std::size_t bytes, QString *why);

    // The server forgets every segment (a new size, or MIT-SHM given up); frames
    // still out keep their memory until they are gone.
    void drop();

private:
    xcb_connection_t *_connection;
    std::size_t _bytes = 0;
    std::vector<std::shared_ptr<X11Segment>> _segments;
};
