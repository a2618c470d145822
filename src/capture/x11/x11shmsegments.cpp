#include "x11shmsegments.h"

#include <QAbstractVideoBuffer>
#include <QVideoFrameFormat>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A frame's pipeline may hold one frame waiting and one being shrunk; a third lets
// the next read go ahead meanwhile. Past that, the read waits for one to come back.
constexpr std::size_t kMaxSegments = 3;

// The frame's pixels are the segment itself: mapping hands out its memory.
class X11VideoBuffer : public QAbstractVideoBuffer
{
public:
    X11VideoBuffer(std::shared_ptr<X11Segment> segment, uchar *bits, QSize size)
        : _segment(std::move(segment))
        , _bits(bits)
        , _size(size)
    {
        ++_segment->users;
    }
    ~X11VideoBuffer() override { --_segment->users; }

    MapData map(QVideoFrame::MapMode mode) override
    {
        MapData data;
        // The next read may go into this memory once the frame is gone; until then
        // it is for reading only.
        if (mode != QVideoFrame::ReadOnly)
            return data;
        data.planeCount = 1;
        data.bytesPerLine[0] = _size.width() * 4;
        data.data[0] = _bits;
        data.dataSize[0] = _size.width() * 4 * _size.height();
        return data;
    }
    void unmap() override {}
    QVideoFrameFormat format() const override { return QVideoFrameFormat(_size, QVideoFrameFormat::Format_BGRX8888); }

private:
    std::shared_ptr<X11Segment> _segment;
    uchar *_bits;
    QSize _size;
};

} // namespace

X11Segment::~X11Segment()
{
    if (reply)
        std::free(reply);
    else if (memory)
        munmap(memory, size);
}

std::shared_ptr<X11Segment> X11Segment::ofReply(xcb_get_image_reply_t *reply)
{
    auto segment = std::make_shared<X11Segment>();
    segment->reply = reply;
    segment->memory = xcb_get_image_data(reply);
    segment->size = std::size_t(xcb_get_image_data_length(reply));
    return segment;
}

QVideoFrame X11Segment::frameOf(std::shared_ptr<X11Segment> segment, uchar *bits, QSize size)
{
    return QVideoFrame(std::make_unique<X11VideoBuffer>(std::move(segment), bits, size));
}

X11ShmSegments::X11ShmSegments(xcb_connection_t *connection)
    : _connection(connection)
{
}

X11ShmSegments::~X11ShmSegments() = default; // the server lets go of them with the connection

std::shared_ptr<X11Segment> X11ShmSegments::free(std::size_t bytes, QString *why)
{
    if (bytes != _bytes) {
        drop();
        _bytes = bytes;
    }
    for (const auto &s : _segments) {
        if (s->users == 0)
            return s;
    }
    if (_segments.size() >= kMaxSegments)
        return nullptr;
    auto segment = std::make_shared<X11Segment>();
    const int fd = memfd_create("lumavane-x11", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, off_t(bytes)) == 0) {
        void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory != MAP_FAILED) {
            segment->memory = static_cast<uchar *>(memory);
            segment->size = bytes;
        }
    }
    if (!segment->memory) {
        *why = QString::fromUtf8(std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    segment->id = xcb_generate_id(_connection);
    xcb_shm_attach_fd(_connection, segment->id, fd, 0); // xcb closes fd once it is sent
    _segments.push_back(segment);
    return segment;
}

void X11ShmSegments::drop()
{
    for (const auto &s : _segments)
        xcb_shm_detach(_connection, s->id);
    _segments.clear();
}
