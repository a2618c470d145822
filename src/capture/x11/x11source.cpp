#include "x11source.h"

#include "x11events.h"
#include "x11shmsegments.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QSpan>

#include <cmath>
#include <cstdlib>

namespace {

// When every segment is still held: how soon to look again.
constexpr int kSegmentRetryMs = 5;
// A read that failed for a reason that may last is tried again no sooner than this.
constexpr qint64 kFailureRetryNs = 1000000000;
// A changed region of more rectangles than this is taken as its bounding box.
constexpr int kMaxDamageRects = 256;

// The core protocol's names for the errors a read may meet, for the log.
QString errorName(int code)
{
    switch (code) {
    case XCB_VALUE: return QStringLiteral("BadValue");
    case XCB_MATCH: return QStringLiteral("BadMatch");
    case XCB_DRAWABLE: return QStringLiteral("BadDrawable");
    case XCB_ACCESS: return QStringLiteral("BadAccess");
    case XCB_ALLOC: return QStringLiteral("BadAlloc");
    case XCB_IMPLEMENTATION: return QStringLiteral("BadImplementation");
    default: return QStringLiteral("error %1").arg(code);
    }
}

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
    _events.reset();
    _segments.reset();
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
    _events.reset();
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
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damage || !damage->present) {
        *why = QStringLiteral("the X display has no DAMAGE extension");
        return false;
    }
    _damageEvent = damage->first_event;
    // DAMAGE must be told the version the client speaks before it is used.
    const xcb_damage_query_version_cookie_t damageVersion = xcb_damage_query_version(c, 1, 1);
    // XFixes 2 holds the region each read takes from the damage, so a frame can say
    // what changed in it; XFixes too must be told the client's version first.
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const bool haveXfixes = xfixes && xfixes->present;
    xcb_xfixes_query_version_cookie_t xfixesVersion{};
    if (haveXfixes)
        xfixesVersion = xcb_xfixes_query_version(c, 2, 0);

    QString noShm;
    if (!_options.useShm) {
        noShm = QStringLiteral("MIT-SHM is not used");
    } else if (const xcb_query_extension_reply_t *shm = xcb_get_extension_data(c, &xcb_shm_id); !shm || !shm->present) {
        noShm = QStringLiteral("the X display has no MIT-SHM (a remote display, or a server started without it)");
    } else {
        _shmOpcode = shm->major_opcode;
        _shmError = shm->first_error;
        xcb_shm_query_version_reply_t *v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
        // Segments are handed over as file descriptors, which needs MIT-SHM 1.2.
        if (!v || v->major_version < 1 || (v->major_version == 1 && v->minor_version < 2))
            noShm = QStringLiteral("the X display's MIT-SHM is older than 1.2");
        std::free(v);
    }
    std::free(xcb_damage_query_version_reply(c, damageVersion, nullptr));
    if (haveXfixes) {
        xcb_xfixes_query_version_reply_t *v = xcb_xfixes_query_version_reply(c, xfixesVersion, nullptr);
        if (v && v->major_version >= 2) {
            _parts = xcb_generate_id(c);
            xcb_xfixes_create_region(c, _parts, 0, nullptr);
        }
        std::free(v);
    }
    if (!_parts)
        qCDebug(lcCapture) << "No XFixes 2 on the X display: every frame counts as changed all over.";
    _segments = std::make_unique<X11ShmSegments>(c);
    _stats.shm = true;

    if (const xcb_query_extension_reply_t *randr = xcb_get_extension_data(c, &xcb_randr_id); randr && randr->present) {
        _randrEvent = randr->first_event;
        std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        xcb_randr_select_input(c, _root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                                             | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    // A monitor made, moved or removed with RandR 1.5 (xrandr --setmonitor) comes as
    // the root window's ConfigureNotify, not as a RandR event.
    const quint32 structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, _root, XCB_CW_EVENT_MASK, &structure);
    if (!_chooseArea(why))
        return false;

    // One report each time the changed region's bounding box grows; the region is
    // emptied by each read, so the next change reports again.
    _damage = xcb_generate_id(c);
    xcb_damage_create(c, _damage, _root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    xcb_flush(c);

    if (!noShm.isEmpty())
        _useGetImage(noShm);
    const X11Monitor shown{_areaName, _monitor, false};
    qCInfo(lcCapture).noquote() << QStringLiteral("Capturing the X11 output %1%2 with %3, %4.")
                                       .arg(X11Monitors::describe(shown),
                                            _area == _monitor || _area.isEmpty()
                                                ? QString()
                                                : QStringLiteral(" (%1x%2+%3+%4 of it on the screen)")
                                                      .arg(_area.width()).arg(_area.height())
                                                      .arg(_area.x()).arg(_area.y()),
                                            _stats.shm ? QStringLiteral("MIT-SHM") : QStringLiteral("GetImage"),
                                            _options.maxRate > 0 ? QStringLiteral("at most %1 frames/s").arg(_options.maxRate)
                                                                 : QStringLiteral("no frame rate cap"));
    if (!_noArea.isEmpty())
        qCWarning(lcCapture).noquote() << _noArea;

    _events = std::make_unique<X11Events>(c);
    connect(_events.get(), &X11Events::readable, this, &X11Source::_readEvents);
    connect(_events.get(), &X11Events::event, this, &X11Source::_onEvent);
    return true;
}

// The chosen monitor asked for again, and the part of it on the screen: a RandR
// monitor may reach past the root window (a layout made for another screen size),
// and a read past the root window fails.
bool X11Source::_chooseArea(QString *why)
{
    const QList<X11Monitor> monitors = X11Monitors::list(_connection, _screen);
    const X11Monitor *chosen = X11Monitors::choose(monitors, _options.output);
    if (!chosen) {
        *why = X11Monitors::unknownNameError(monitors, _options.output);
        return false;
    }
    _areaName = chosen->name;
    _monitor = chosen->rect;
    const QRect area = chosen->rect.intersected(X11Monitors::screenRect(_connection, _screen));
    if (area.isEmpty()) {
        _noArea = QStringLiteral("The X11 output %1 lies outside the screen. No pictures until the layout changes.")
                      .arg(X11Monitors::describe(*chosen));
    } else {
        _noArea.clear();
    }
    if (area != _area) {
        _area = area;
        _segments->drop();
    }
    return true;
}

// After a RandR change: the monitor may have moved, changed size or gone away.
void X11Source::_updateArea()
{
    _layoutChanged = false; // what the answers bring is another change
    const bool hadArea = _noArea.isEmpty();
    QString why;
    if (!_chooseArea(&why)) {
        _noArea = why + QStringLiteral(" No pictures until it is back.");
        _area = QRect();
        _segments->drop();
    }
    if (_noArea.isEmpty() && !hadArea) {
        qCInfo(lcCapture) << "The X11 output is back.";
    } else if (!_noArea.isEmpty() && hadArea) {
        qCWarning(lcCapture).noquote() << _noArea;
    }
    _changed = !_area.isEmpty();
    _unsentWhole = true; // a new mode redraws the screen; its damage is not followed
    // The answers came with whatever events the server sent meanwhile.
    _events->takeQueued();
}

// Said once, when it happens: every later frame comes through the connection.
void X11Source::_useGetImage(const QString &why)
{
    if (!_stats.shm)
        return;
    qCInfo(lcCapture).noquote() << why + QStringLiteral("; reading the X screen with GetImage, which copies every "
                                                        "frame through the connection.");
    _stats.shm = false;
    _segments->drop();
}

void X11Source::_schedule()
{
    if (!_changed || _reading || _readTimer.isActive() || !_events || _area.isEmpty())
        return;
    qint64 waitNs = 0;
    if (_intervalNs > 0 && _sinceRead.isValid())
        waitNs = _intervalNs - _sinceRead.nsecsElapsed();
    if (_failing)
        waitNs = std::max(waitNs, kFailureRetryNs - _sinceFailure.nsecsElapsed());
    if (waitNs > 0) {
        _readTimer.start(int((waitNs + 999999) / 1000000));
        return;
    }
    _readNow();
}

void X11Source::_readNow()
{
    if (!_changed || _reading || !_events || _area.isEmpty())
        return;
    xcb_connection_t *c = _connection;
    std::shared_ptr<X11Segment> into;
    if (_stats.shm) {
        QString why;
        into = _segments->free(std::size_t(_area.width()) * std::size_t(_area.height()) * 4, &why);
        if (!why.isEmpty()) {
            _useGetImage(QStringLiteral("No shared memory for the X screen (%1)").arg(why));
        } else if (!into) {
            // Every segment is still held by the pipeline: look again shortly.
            _readTimer.start(kSegmentRetryMs);
            return;
        }
    }

    _changed = false;
    // The damage so far is what this read shows; a change after it reports anew. The
    // region it held comes back before the image.
    _subtractSequence = xcb_damage_subtract(c, _damage, XCB_NONE, _parts).sequence;
    if (_parts) {
        _regionSequence = xcb_xfixes_fetch_region(c, _parts).sequence;
        _fetchingRegion = true;
    }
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

void X11Source::_onEvent(const xcb_generic_event_t *event)
{
    const quint8 type = event->response_type & 0x7f;
    if (type == 0) {
        // A request without a reply failed: MIT-SHM's attach says here that the
        // server cannot take our segments.
        const auto *error = reinterpret_cast<const xcb_generic_error_t *>(event);
        if (_shmOpcode && error->major_code == _shmOpcode
            && (error->error_code == _shmError + XCB_SHM_BAD_SEG || error->error_code == XCB_ACCESS
                || error->error_code == XCB_IMPLEMENTATION)) {
            _useGetImage(QStringLiteral("The X server refused the shared memory (error %1)").arg(error->error_code));
        } else {
            _failure(QStringLiteral("An X request failed (%1, request %2.%3)")
                         .arg(errorName(error->error_code))
                         .arg(error->major_code)
                         .arg(error->minor_code));
        }
        _changed = true;
        _unsentWhole = true;
    } else if (type == quint8(_damageEvent + XCB_DAMAGE_NOTIFY)) {
        const auto *notify = reinterpret_cast<const xcb_damage_notify_event_t *>(event);
        ++_stats.damageEvents;
        // A report sent before the last read's subtract (the one that comes with
        // the damage object, say) is of a change that read already shows.
        const bool beforeRead = _stats.reads > 0 && quint16(notify->sequence - quint16(_subtractSequence)) >= 0x8000;
        if (!beforeRead && _area.intersects(QRect(notify->area.x, notify->area.y, notify->area.width, notify->area.height)))
            _changed = true;
    } else if ((_randrEvent && (type == quint8(_randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY)
                                || type == quint8(_randrEvent + XCB_RANDR_NOTIFY)))
               || (type == XCB_CONFIGURE_NOTIFY
                   && reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window == _root)) {
        _layoutChanged = true;
    }
}

void X11Source::_readEvents()
{
    if (!_events)
        return;
    _events->readAll();
    // A layout change is rare: the monitors are asked for again, with a few round
    // trips. xcb reads the socket while it waits for their answers: the read's reply
    // and another change may come that way, with nothing left in the socket to say so.
    for (int round = 0;; ++round) {
        if (_reading)
            _takeReply();
        if (!_events)
            return;
        if (xcb_connection_has_error(_connection)) {
            qCWarning(lcCapture) << "The connection to the X display broke; no more frames from it.";
            _events.reset();
            _readTimer.stop();
            return;
        }
        if (!_layoutChanged)
            break;
        if (round == 4) {
            // Changes that keep coming: the rest on the next turn of the loop.
            QMetaObject::invokeMethod(this, &X11Source::_readEvents, Qt::QueuedConnection);
            return;
        }
        _updateArea();
    }
    _schedule();
}

// The region the read's subtract took, added to what changed since the last frame
// handed on: kept until a frame goes out, whatever becomes of this read.
bool X11Source::_takeRegion()
{
    void *reply = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (!_events->pollForReply(_regionSequence, &reply, &error))
        return false;
    _fetchingRegion = false;
    const auto *region = static_cast<const xcb_xfixes_fetch_region_reply_t *>(reply);
    if (error || !region) {
        _unsentWhole = true;
    } else if (xcb_xfixes_fetch_region_rectangles_length(region) > kMaxDamageRects) {
        _unsent += QRect(region->extents.x, region->extents.y, region->extents.width, region->extents.height);
    } else {
        const xcb_rectangle_t *r = xcb_xfixes_fetch_region_rectangles(region);
        QList<QRect> rects;
        for (int i = 0, n = xcb_xfixes_fetch_region_rectangles_length(region); i < n; ++i)
            rects.append(QRect(r[i].x, r[i].y, r[i].width, r[i].height));
        QRegion taken;
        taken.setRects(QSpan<const QRect>(rects));
        _unsent += taken;
        if (_unsent.rectCount() > kMaxDamageRects)
            _unsent = _unsent.boundingRect();
    }
    std::free(error);
    std::free(reply);
    return true;
}

// In the frame's own pixels; the whole of it when the area moved since the last
// frame, or when a change was not followed.
FrameDamage X11Source::_frameDamage() const
{
    if (_unsentWhole || _readArea != _sentArea)
        return FrameDamage::whole();
    return FrameDamage::of(_unsent.intersected(_readArea).translated(-_readArea.topLeft()));
}

void X11Source::_takeReply()
{
    if (_fetchingRegion && !_takeRegion())
        return; // its reply comes first: the image's is not in yet either
    void *reply = nullptr;
    xcb_generic_error_t *error = nullptr;
    if (!_events->pollForReply(_readSequence, &reply, &error))
        return;
    _reading = false;
    std::shared_ptr<X11Segment> segment = std::move(_readInto);
    if (error) {
        _readFailed(error, bool(segment));
        std::free(error);
        return;
    }
    if (!reply)
        return;
    uchar *bits = nullptr;
    if (segment) {
        std::free(reply);
        bits = segment->memory;
    } else {
        segment = X11Segment::ofReply(static_cast<xcb_get_image_reply_t *>(reply));
        bits = segment->memory;
        if (segment->size < std::size_t(_readArea.width()) * std::size_t(_readArea.height()) * 4)
            bits = nullptr;
    }
    // A read that the layout changed under (a RandR event not yet followed, or one
    // that was) shows the old area in memory of the old size: it is dropped, and the
    // read of the new area follows.
    if (!bits || _layoutChanged || _readArea != _area)
        return;
    if (_failing) {
        qCInfo(lcCapture) << "The X screen is read again.";
        _failing = false;
    }
    ++_stats.frames;
    const FrameDamage damage = _frameDamage();
    _stats.partFrames += !damage.isWhole() && *damage.region != QRegion(QRect(QPoint(0, 0), _readArea.size()));
    _unsent = QRegion();
    _unsentWhole = !_parts;
    _sentArea = _readArea;
    emit frameReady(X11Segment::frameOf(std::move(segment), bits, _readArea.size()), damage);
}

// What a refused read means decides what comes next: only MIT-SHM's own refusals
// mean that it cannot be used; a rectangle that does not fit means the layout
// changed (a mode switch while the read was out); anything else is said and tried
// again a second later, never in a loop.
void X11Source::_readFailed(const xcb_generic_error_t *error, bool intoSegment)
{
    const int code = error->error_code;
    ++_stats.failedReads;
    _changed = true;
    if (intoSegment && error->major_code == _shmOpcode
        && (code == _shmError + XCB_SHM_BAD_SEG || code == XCB_ACCESS || code == XCB_IMPLEMENTATION)) {
        // The server took no segment from us after all: GetImage it is.
        _useGetImage(QStringLiteral("The X server refused the shared memory (error %1)").arg(code));
        return;
    }
    if (code == XCB_MATCH || code == XCB_VALUE) {
        // The read was asked for a layout that is gone (its RandR events may have
        // been taken before this answer came): the new one is read at once.
        _updateArea();
        if (_area != _readArea) {
            qCDebug(lcCapture) << "A read of" << _readArea << "came under a layout change; reading" << _area;
            return;
        }
    }
    _failure(QStringLiteral("The X server refused to read the output %1 (%2x%3+%4+%5): %6")
                 .arg(_areaName)
                 .arg(_readArea.width())
                 .arg(_readArea.height())
                 .arg(_readArea.x())
                 .arg(_readArea.y())
                 .arg(errorName(code)));
}

// Said once an episode, at warning level; the next read waits a second.
void X11Source::_failure(const QString &what)
{
    if (!_failing)
        qCWarning(lcCapture).noquote() << what + QStringLiteral("; trying again every second until it works.");
    else
        qCDebug(lcCapture).noquote() << what;
    _failing = true;
    _sinceFailure.start();
}
