#include "x11source.h"

#include <QAbstractVideoBuffer>
#include <QSocketNotifier>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply: a reply taken when it is there

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A frame's pipeline may hold one frame waiting and one being shrunk; a third lets
// the next read go ahead meanwhile. Past that, the read waits for one to come back.
constexpr std::size_t kMaxSegments = 3;
// When every segment is still held: how soon to look again.
constexpr int kSegmentRetryMs = 5;

} // namespace

// One shared-memory segment, mapped here once and attached to the server, or (with
// GetImage) the reply a frame was read into. Frames hold it while they are out.
struct X11Source::Segment {
    uchar *memory = nullptr;
    std::size_t size = 0;
    quint32 id = 0;                    // the server's name for it; 0 for a reply
    xcb_get_image_reply_t *reply = nullptr;
    std::atomic<int> users{0};         // frames made from it that are still out

    ~Segment()
    {
        if (reply)
            std::free(reply);
        else if (memory)
            munmap(memory, size);
    }
};

namespace {

// The frame's pixels are the segment itself: mapping hands out its memory.
class X11VideoBuffer : public QAbstractVideoBuffer
{
public:
    X11VideoBuffer(std::shared_ptr<X11Source::Segment> segment, uchar *bits, QSize size)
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
    std::shared_ptr<X11Source::Segment> _segment;
    uchar *_bits;
    QSize _size;
};

// True when the root window's pixels are 32 bits each, blue first in memory: what
// the frame is described as (BGRx), read without a conversion.
bool isBgrx(xcb_connection_t *c, const xcb_screen_t *screen)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    bool bits32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == screen->root_depth)
            bits32 = f.data->bits_per_pixel == 32;
    }
    if (!bits32)
        return false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual)
                return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
        }
    }
    return false;
}

} // namespace

X11Source::X11Source(Options options, QObject *parent)
    : FrameSource(parent)
    , _options(std::move(options))
{
    _readTimer.setSingleShot(true);
    _readTimer.setTimerType(Qt::PreciseTimer);
    connect(&_readTimer, &QTimer::timeout, this, &X11Source::_readNow);
    if (_options.maxRate > 0)
        _intervalNs = qint64(std::llround(1e9 / _options.maxRate));
}

X11Source::~X11Source()
{
    _notifier.reset();
    if (_connection) {
        // Frames still out keep their mapping; the server lets go of the segments
        // with the connection.
        xcb_disconnect(_connection);
    }
}

void X11Source::start()
{
    QString why;
    if (!_setUp(&why)) {
        _fail(why);
        return;
    }
    _changed = true; // the screen as it is now: the LEDs show it at once
    _schedule();
}

void X11Source::_fail(const QString &why)
{
    _notifier.reset();
    _readTimer.stop();
    emit unavailable(why);
}

bool X11Source::_setUp(QString *why)
{
    const QByteArray display = _options.display.toLocal8Bit();
    _connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &_screen);
    if (xcb_connection_has_error(_connection)) {
        *why = QStringLiteral("cannot connect to the X display %1")
                   .arg(display.isEmpty() ? qEnvironmentVariable("DISPLAY") : _options.display);
        return false;
    }
    xcb_connection_t *c = _connection;
    xcb_screen_t *screen = X11Monitors::screenOf(c, _screen);
    if (!screen) {
        *why = QStringLiteral("the X display has no screen %1").arg(_screen);
        return false;
    }
    _root = screen->root;
    if (!isBgrx(c, screen)) {
        *why = QStringLiteral("the X screen's pixels (depth %1) are not 32-bit BGRx").arg(screen->root_depth);
        return false;
    }

    // The extensions asked for together: the start's few round trips overlap.
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damage || !damage->present) {
        *why = QStringLiteral("the X display has no DAMAGE extension");
        return false;
    }
    _damageEvent = damage->first_event;
    // DAMAGE must be told the version the client speaks before it is used.
    const xcb_damage_query_version_cookie_t damageVersion = xcb_damage_query_version(c, 1, 1);

    QString noShm;
    if (!_options.useShm) {
        noShm = QStringLiteral("MIT-SHM is not used");
    } else if (const xcb_query_extension_reply_t *shm = xcb_get_extension_data(c, &xcb_shm_id); !shm || !shm->present) {
        noShm = QStringLiteral("the X display has no MIT-SHM (a remote display, or a server started without it)");
    } else {
        xcb_shm_query_version_reply_t *v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
        // Segments are handed over as file descriptors, which needs MIT-SHM 1.2.
        if (!v || v->major_version < 1 || (v->major_version == 1 && v->minor_version < 2))
            noShm = QStringLiteral("the X display's MIT-SHM is older than 1.2");
        std::free(v);
    }
    std::free(xcb_damage_query_version_reply(c, damageVersion, nullptr));
    _stats.shm = noShm.isEmpty();

    if (const xcb_query_extension_reply_t *randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
        _randrEvent = randr->first_event;
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        xcb_randr_select_input(c, _root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                                             | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    if (!_chooseArea(why))
        return false;

    // One report each time the changed region's bounding box grows; the region is
    // emptied by each read, so the next change reports again.
    _damage = xcb_generate_id(c);
    xcb_damage_create(c, _damage, _root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    xcb_flush(c);

    if (!noShm.isEmpty())
        _useGetImage(noShm);
    qCInfo(lcCapture).noquote() << QStringLiteral("Capturing the X11 output %1 with %2, %3.")
                                       .arg(X11Monitors::describe(X11Monitor{_areaName, _area, false}),
                                            _stats.shm ? QStringLiteral("MIT-SHM") : QStringLiteral("GetImage"),
                                            _options.maxRate > 0 ? QStringLiteral("at most %1 frames/s").arg(_options.maxRate)
                                                                 : QStringLiteral("no frame rate cap"));

    _notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &X11Source::_readEvents);
    return true;
}

bool X11Source::_chooseArea(QString *why)
{
    const QList<X11Monitor> monitors = X11Monitors::list(_connection, _screen);
    const X11Monitor *chosen = X11Monitors::choose(monitors, _options.output);
    if (!chosen) {
        *why = X11Monitors::unknownNameError(monitors, _options.output);
        return false;
    }
    _areaName = chosen->name;
    const QRect area = chosen->rect.intersected(QRect(0, 0, 65535, 65535));
    if (area != _area) {
        _area = area;
        _dropSegments();
    }
    return true;
}

void X11Source::_dropSegments()
{
    // Frames of the old size keep their memory; the server forgets the segments now.
    for (const auto &s : _segments) {
        if (s->id)
            xcb_shm_detach(_connection, s->id);
    }
    _segments.clear();
}

// Said once, when it happens: every later frame comes through the connection.
void X11Source::_useGetImage(const QString &why)
{
    qCInfo(lcCapture).noquote() << why + QStringLiteral("; reading the X screen with GetImage, which copies every "
                                                        "frame through the connection.");
    _stats.shm = false;
    _dropSegments();
}

void X11Source::_schedule()
{
    if (!_changed || _reading || _readTimer.isActive() || !_notifier || _area.isEmpty())
        return;
    if (_intervalNs > 0 && _sinceRead.isValid()) {
        const qint64 waitNs = _intervalNs - _sinceRead.nsecsElapsed();
        if (waitNs > 0) {
            _readTimer.start(int((waitNs + 999999) / 1000000));
            return;
        }
    }
    _readNow();
}

void X11Source::_readNow()
{
    if (!_changed || _reading || !_notifier || _area.isEmpty())
        return;
    xcb_connection_t *c = _connection;
    const std::size_t bytes = std::size_t(_area.width()) * std::size_t(_area.height()) * 4;
    std::shared_ptr<Segment> into;
    if (_stats.shm) {
        for (const auto &s : _segments) {
            if (s->users == 0) {
                into = s;
                break;
            }
        }
        if (!into && _segments.size() < kMaxSegments) {
            into = std::make_shared<Segment>();
            const int fd = memfd_create("lumavane-x11", MFD_CLOEXEC);
            if (fd >= 0 && ftruncate(fd, off_t(bytes)) == 0) {
                void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (memory != MAP_FAILED) {
                    into->memory = static_cast<uchar *>(memory);
                    into->size = bytes;
                }
            }
            if (!into->memory) {
                const QString why = QString::fromUtf8(std::strerror(errno));
                if (fd >= 0)
                    close(fd);
                _useGetImage(QStringLiteral("No shared memory for the X screen (%1)").arg(why));
                into.reset();
            } else {
                into->id = xcb_generate_id(c);
                xcb_shm_attach_fd(c, into->id, fd, 0); // xcb closes fd once it is sent
                _segments.push_back(into);
            }
        }
        if (_stats.shm && !into) {
            // Every segment is still held by the pipeline: look again shortly.
            _readTimer.start(kSegmentRetryMs);
            return;
        }
    }

    _changed = false;
    // The damage so far is what this read shows; a change after it reports anew.
    _subtractSequence = xcb_damage_subtract(c, _damage, XCB_NONE, XCB_NONE).sequence;
    const qint16 x = qint16(_area.x()), y = qint16(_area.y());
    const quint16 w = quint16(_area.width()), h = quint16(_area.height());
    if (into)
        _readSequence = xcb_shm_get_image(c, _root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into->id, 0).sequence;
    else
        _readSequence = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, x, y, w, h, ~0u).sequence;
    _readInto = std::move(into);
    _readArea = _area;
    _reading = true;
    _sinceRead.start();
    ++_stats.reads;
    xcb_flush(c);
    // The reply may already have been read while the request went out.
    QMetaObject::invokeMethod(this, &X11Source::_readEvents, Qt::QueuedConnection);
}

void X11Source::_readEvents()
{
    xcb_connection_t *c = _connection;
    if (!c || !_notifier)
        return;
    bool layoutChanged = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
        const quint8 type = event->response_type & 0x7f;
        if (type == quint8(_damageEvent + XCB_DAMAGE_NOTIFY)) {
            const auto *notify = reinterpret_cast<xcb_damage_notify_event_t *>(event);
            ++_stats.damageEvents;
            // A report sent before the last read's subtract (the one that comes with
            // the damage object, say) is of a change that read already shows.
            const bool beforeRead = _stats.reads > 0 && quint16(notify->sequence - quint16(_subtractSequence)) >= 0x8000;
            if (!beforeRead && _area.intersects(QRect(notify->area.x, notify->area.y, notify->area.width, notify->area.height)))
                _changed = true;
        } else if (_randrEvent && (type == quint8(_randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY)
                                   || type == quint8(_randrEvent + XCB_RANDR_NOTIFY))) {
            layoutChanged = true;
        }
        std::free(event);
    }
    if (_reading) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (xcb_poll_for_reply(c, _readSequence, &reply, &error)) {
            _reading = false;
            std::shared_ptr<Segment> segment = std::move(_readInto);
            if (error) {
                const int code = error->error_code;
                std::free(error);
                if (segment) {
                    // The server took no segment from us after all: GetImage it is.
                    _useGetImage(QStringLiteral("The X server refused the shared memory (error %1)").arg(code));
                } else {
                    qCDebug(lcCapture) << "GetImage failed with X error" << code;
                }
                _changed = true;
            } else if (reply) {
                uchar *bits = nullptr;
                if (segment) {
                    std::free(reply);
                    bits = segment->memory;
                } else {
                    auto *image = static_cast<xcb_get_image_reply_t *>(reply);
                    segment = std::make_shared<Segment>();
                    segment->reply = image;
                    segment->memory = xcb_get_image_data(image);
                    segment->size = std::size_t(xcb_get_image_data_length(image));
                    bits = segment->memory;
                    if (segment->size < std::size_t(_readArea.width()) * std::size_t(_readArea.height()) * 4)
                        bits = nullptr;
                }
                // A read that the layout changed under (in this batch of events or an
                // earlier one) shows the old area in memory of the old size: it is
                // dropped, and the read of the new area follows.
                if (bits && !layoutChanged && _readArea == _area) {
                    ++_stats.frames;
                    emit frameReady(QVideoFrame(std::make_unique<X11VideoBuffer>(segment, bits, _readArea.size())));
                }
            }
        }
    }
    if (!_notifier)
        return;
    if (xcb_connection_has_error(c)) {
        qCWarning(lcCapture) << "The connection to the X display broke; no more frames from it.";
        _notifier.reset();
        _readTimer.stop();
        return;
    }
    if (layoutChanged) {
        // A rare event: the monitors are asked for again, with a few round trips.
        QString why;
        if (!_chooseArea(&why)) {
            if (!_areaMissing)
                qCWarning(lcCapture).noquote() << why + QStringLiteral(" No pictures until it is back.");
            _areaMissing = true;
            _area = QRect();
        } else if (_areaMissing) {
            qCInfo(lcCapture) << "The X11 output is back.";
            _areaMissing = false;
        }
        _changed = !_area.isEmpty();
    }
    _schedule();
}
