#include "pipewirestream.h"

#include "bufferlayout.h"
#include "framesource.h"
#include "pipewirevideobuffer.h"
#include "sampleconverter.h"
#include "videoformats.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QScopeGuard>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <vector>

namespace {

// Between 2 and 8 buffers, 4 by default: with one waiting and one or two in the
// pipeline, the compositor still has one to draw into.
constexpr int kBuffersDefault = 4;
constexpr int kBuffersMin = 2;
constexpr int kBuffersMax = 8;

// The buffer's user_data points at its state, which Shared::buffers owns.
std::shared_ptr<BufferState> stateOf(pw_buffer *b)
{
    auto *state = static_cast<BufferState *>(b->user_data);
    return state ? state->shared_from_this() : nullptr;
}

} // namespace

struct PipeWireStream::Shared : VideoBufferOwner {
    PipeWireStream *owner = nullptr; // valid while the loop runs

    pw_thread_loop *threadLoop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    pw_stream *stream = nullptr;
    spa_source *returnEvent = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    // The node the stream reads, asked once for the formats it offers.
    pw_registry *registry = nullptr;
    pw_proxy *node = nullptr;
    spa_hook nodeListener{};

    // Written on the loop thread when the format is settled.
    QSize size;
    QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_Invalid;
    int bytesPerPixel = PipeWireFormats::kBytesPerPixel;
    std::shared_ptr<const SampleConverter> converter; // for deeper samples

    std::mutex mutex;
    bool open = false; // the loop takes returned buffers
    Held pending;      // the newest buffer, not yet delivered
    bool posted = false;
    std::vector<std::shared_ptr<BufferState>> returned; // to queue back on the loop thread
    // The stream's buffers from add_buffer to remove_buffer; loop thread only.
    std::vector<std::shared_ptr<BufferState>> buffers;
    Stats stats;
    // What changed since the last frame delivered, in buffer pixels (added up over
    // every buffer dequeued since, replaced or skipped ones too), and the part of the
    // buffer that frame showed. The whole frame after a new format and at the start.
    FrameDamage undelivered;
    QRect deliveredArea;
    bool skipWarned = false;
    QStringList offered; // the node's formats, by name, in its order
    std::vector<std::vector<uchar>> scratch; // converted pictures' memory, kept for the next frames

    // Loop thread.
    void queueBack(const std::shared_ptr<BufferState> &state)
    {
        if (state && !state->gone && stream)
            pw_stream_queue_buffer(stream, state->buffer);
    }
    void dropHeld(Held &held) // with mutex
    {
        if (!held)
            return;
        queueBack(held.state);
        held = Held();
        --stats.held;
    }

    // Any thread: the last copy of a frame is gone.
    void giveBack(const std::shared_ptr<BufferState> &state) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) {
            --stats.held;
            return;
        }
        returned.push_back(state);
        pw_loop_signal_event(pw_thread_loop_get_loop(threadLoop), returnEvent);
    }
    void mappedOne(bool inPlace) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.maps;
        stats.mapsInPlace += inPlace;
    }
    std::vector<uchar> takeScratch() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (scratch.empty())
            return {};
        std::vector<uchar> memory = std::move(scratch.back());
        scratch.pop_back();
        return memory;
    }
    void keepScratch(std::vector<uchar> &&memory) override
    {
        // As many as frames are out at once, usually one or two.
        std::lock_guard<std::mutex> lock(mutex);
        if (scratch.size() < 2)
            scratch.push_back(std::move(memory));
    }
};

// The stream's callbacks, on the loop thread.
struct PipeWireStreamCallbacks {
    using Shared = PipeWireStream::Shared;

    static void coreError(void *data, uint32_t id, int seq, int res, const char *message)
    {
        Q_UNUSED(seq)
        auto *shared = static_cast<Shared *>(data);
        if (id != PW_ID_CORE)
            return;
        const QString why = QString::fromUtf8(message ? message : "") + QStringLiteral(" (")
            + QString::fromUtf8(std::strerror(-res)) + QLatin1Char(')');
        const bool gone = res == -EPIPE || res == -ECONNRESET;
        PipeWireStream *owner = shared->owner;
        QMetaObject::invokeMethod(owner, [owner, gone, why] {
            if (!owner->_ended) {
                owner->_ended = true;
                emit owner->ended(gone, gone ? QStringLiteral("PipeWire went away") : why);
            }
        }, Qt::QueuedConnection);
    }

    static void stateChanged(void *data, pw_stream_state old, pw_stream_state state, const char *error)
    {
        Q_UNUSED(old)
        auto *shared = static_cast<Shared *>(data);
        PipeWireStream *owner = shared->owner;
        const QString text = QString::fromUtf8(error ? error : "");
        const int s = int(state);
        QMetaObject::invokeMethod(owner, [owner, s, text] { owner->_stateChanged(s, text); }, Qt::QueuedConnection);
    }

    static void paramChanged(void *data, uint32_t id, const spa_pod *param)
    {
        auto *shared = static_cast<Shared *>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video
            || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        const PipeWireFormats::Row *row = PipeWireFormats::bySpa(info.format);
        // Only the transfer matters to the conversion: the primaries and matrix of an
        // RGB stream are left as they are.
        const SampleConverter::Transfer transfer = SampleConverter::transferOf(info.transfer_function);
        std::shared_ptr<const SampleConverter> converter;
        if (row && row->samples != PipeWireFormats::Samples::Bytes)
            converter = std::make_shared<const SampleConverter>(*row, transfer);
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->undelivered = FrameDamage::whole();
            shared->size = QSize(int(info.size.width), int(info.size.height));
            shared->format = row ? row->qt : QVideoFrameFormat::Format_Invalid;
            shared->bytesPerPixel = row ? row->bytesPerPixel : PipeWireFormats::kBytesPerPixel;
            shared->converter = converter;
        }
        PipeWireStream *owner = shared->owner;
        const QSize size = shared->size;
        QString name = row ? QString::fromLatin1(row->name)
                           : QString::fromUtf8(spa_debug_type_find_short_name(spa_type_video_format, info.format));
        if (converter)
            name += QStringLiteral(" (%1)").arg(SampleConverter::nameOf(transfer));
        const bool readable = row != nullptr;
        QMetaObject::invokeMethod(owner, [owner, size, name, readable] { owner->_formatChanged(size, name, readable); },
                                  Qt::QueuedConnection);
        if (!row)
            return;

        // Shared memory only, with the header (for its corrupted flag), the crop,
        // the video transform (a turned or mirrored output is sent as it lies, and
        // says so only there) and the damage (room for 16 rectangles, at least one: a
        // compositor with more merges them). Size and stride are the producer's:
        // compositors pad rows to their own alignment, and the chunk says what each
        // buffer holds.
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod *params[5];
        params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
            SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(kBuffersDefault, kBuffersMin, kBuffersMax),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
        params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_region)))));
        params[3] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoTransform),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_videotransform)))));
        params[4] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
            SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region)) * 16, int(sizeof(spa_meta_region)),
                                                          int(sizeof(spa_meta_region)) * 64)));
        pw_stream_update_params(shared->stream, params, 5);
    }

    static void addBuffer(void *data, pw_buffer *b)
    {
        auto *shared = static_cast<Shared *>(data);
        auto state = std::make_shared<BufferState>(b);
        const spa_data &d = b->buffer->datas[0];
        state->memory = static_cast<const uchar *>(d.data);
        state->memorySize = qsizetype(d.maxsize);
        b->user_data = state.get();
        shared->buffers.push_back(std::move(state));
    }

    static void removeBuffer(void *data, pw_buffer *b)
    {
        auto *shared = static_cast<Shared *>(data);
        const std::shared_ptr<BufferState> state = stateOf(b);
        if (!state)
            return;
        {
            // A frame that is being read keeps the memory until it is done with it.
            std::unique_lock<std::mutex> lock(state->mutex);
            state->gone = true;
            state->unmapped.wait(lock, [&] { return state->mapped == 0; });
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->pending.state == state) {
                shared->pending = Held();
                --shared->stats.held;
            }
        }
        b->user_data = nullptr;
        auto &buffers = shared->buffers;
        buffers.erase(std::remove(buffers.begin(), buffers.end(), state), buffers.end());
    }

    static void process(void *data)
    {
        auto *shared = static_cast<Shared *>(data);
        pw_stream *stream = shared->stream;
        // The newest buffer wins; older ones that queued up go straight back.
        pw_buffer *b = nullptr;
        quint64 replaced = 0;
        FrameDamage damage = FrameDamage::of(QRegion());
        while (pw_buffer *next = pw_stream_dequeue_buffer(stream)) {
            if (b) {
                pw_stream_queue_buffer(stream, b);
                ++replaced;
            }
            b = next;
            const std::optional<QRegion> changed = bufferDamage(*b->buffer);
            damage.add(changed ? FrameDamage::of(*changed) : FrameDamage::whole());
        }
        if (!b)
            return;
        {
            // Counted before the buffer is judged: a buffer skipped still changed the
            // screen since the one before it.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->undelivered.add(damage);
        }

        QSize size;
        Held held;
        int bytesPerPixel;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->stats.replaced += replaced;
            size = shared->size;
            held.format = shared->format;
            held.converter = shared->converter;
            bytesPerPixel = shared->bytesPerPixel;
        }
        held.state = stateOf(b);
        if (held.state)
            held.layout = bufferLayout(*b->buffer, size, held.format, bytesPerPixel);
        const QString bad = held.state ? held.layout.refusal : QStringLiteral("unknown buffer");
        if (!bad.isEmpty()) {
            pw_stream_queue_buffer(stream, b);
            std::lock_guard<std::mutex> lock(shared->mutex);
            ++shared->stats.skipped;
            // Once per stream: a producer that sends such buffers sends many.
            if (!shared->skipWarned)
                qCWarning(lcCapture).noquote() << "Screen-cast buffer skipped:" << bad;
            shared->skipWarned = true;
            return;
        }

        bool post = false;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->pending) {
                shared->dropHeld(shared->pending);
                ++shared->stats.replaced;
            }
            shared->pending = std::move(held);
            shared->stats.maxHeld = std::max(shared->stats.maxHeld, ++shared->stats.held);
            post = !shared->posted;
            shared->posted = true;
        }
        if (post)
            QMetaObject::invokeMethod(shared->owner, "_deliver", Qt::QueuedConnection);
    }

    // One of the formats the node offers: its names are kept, to be told when none
    // of them can be read.
    static void nodeParam(void *data, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod *param)
    {
        Q_UNUSED(seq)
        Q_UNUSED(index)
        Q_UNUSED(next)
        auto *shared = static_cast<Shared *>(data);
        if (id != SPA_PARAM_EnumFormat || !param)
            return;
        const spa_pod_prop *prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_format);
        if (!prop)
            return;
        uint32_t count = 0, choice = 0;
        const spa_pod *values = spa_pod_get_values(&prop->value, &count, &choice);
        if (!values || values->type != SPA_TYPE_Id || count == 0)
            return;
        const auto *ids = static_cast<const uint32_t *>(SPA_POD_BODY_CONST(values));
        // An enumeration lists its default first and then every choice again.
        const uint32_t first = (choice == SPA_CHOICE_Enum && count > 1) ? 1 : 0;
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (uint32_t i = first; i < count; ++i) {
            const char *name = spa_debug_type_find_short_name(spa_type_video_format, ids[i]);
            const QString text = name ? QString::fromUtf8(name) : QString::number(ids[i]);
            if (!shared->offered.contains(text))
                shared->offered.append(text);
        }
    }

    static void returnBuffers(void *data, uint64_t count)
    {
        Q_UNUSED(count)
        auto *shared = static_cast<Shared *>(data);
        std::vector<std::shared_ptr<BufferState>> back;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            back.swap(shared->returned);
            shared->stats.held -= int(back.size());
        }
        for (const auto &state : back)
            shared->queueBack(state);
    }
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &PipeWireStreamCallbacks::coreError;
    return e;
}();

const pw_node_events kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.param = &PipeWireStreamCallbacks::nodeParam;
    return e;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireStreamCallbacks::stateChanged;
    e.param_changed = &PipeWireStreamCallbacks::paramChanged;
    e.add_buffer = &PipeWireStreamCallbacks::addBuffer;
    e.remove_buffer = &PipeWireStreamCallbacks::removeBuffer;
    e.process = &PipeWireStreamCallbacks::process;
    return e;
}();

} // namespace

PipeWireStream::PipeWireStream(QObject *parent)
    : QObject(parent)
    , _shared(std::make_shared<Shared>())
{
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    Q_UNUSED(initialised)
    _shared->owner = this;
}

PipeWireStream::~PipeWireStream()
{
    _close();
}

bool PipeWireStream::open(const QDBusUnixFileDescriptor &remote, quint32 nodeId, QString *why)
{
    Shared &s = *_shared;
    s.threadLoop = pw_thread_loop_new("lumavane-pw", nullptr);
    if (!s.threadLoop) {
        *why = QStringLiteral("no PipeWire loop: %1").arg(QString::fromUtf8(std::strerror(errno)));
        return false;
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.threadLoop), nullptr, 0);
    if (!s.context || pw_thread_loop_start(s.threadLoop) < 0) {
        *why = QStringLiteral("no PipeWire context: %1").arg(QString::fromUtf8(std::strerror(errno)));
        _close();
        return false;
    }

    pw_thread_loop_lock(s.threadLoop);
    const auto unlock = qScopeGuard([&] { pw_thread_loop_unlock(s.threadLoop); });
    // PipeWire closes the descriptor it is given, also when it fails: it gets a copy
    // of its own, made here so that no earlier failure can leave it open.
    const int fd = ::fcntl(remote.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        *why = QStringLiteral("no usable PipeWire remote: %1").arg(QString::fromUtf8(std::strerror(errno)));
        return false;
    }
    s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
    if (!s.core) {
        *why = QStringLiteral("cannot connect to the PipeWire remote: %1").arg(QString::fromUtf8(std::strerror(errno)));
        return false;
    }
    pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
    s.returnEvent = pw_loop_add_event(pw_thread_loop_get_loop(s.threadLoop), &PipeWireStreamCallbacks::returnBuffers, &s);

    s.stream = pw_stream_new(s.core, "lumavane",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        *why = QStringLiteral("cannot make a PipeWire stream: %1").arg(QString::fromUtf8(std::strerror(errno)));
        return false;
    }
    pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);

    // What the node offers, asked once: a desktop that offers nothing readable is
    // told by its formats' names, not by PipeWire's "no more input formats" alone.
    if (pw_registry *registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0)) {
        s.registry = registry;
        s.node = static_cast<pw_proxy *>(pw_registry_bind(registry, nodeId, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (s.node) {
            pw_proxy_add_object_listener(s.node, &s.nodeListener, &kNodeEvents, &s);
            pw_node_enum_params(reinterpret_cast<pw_node *>(s.node), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
        }
    }

    // One format offer per row, in the table's order; any size and rate the
    // compositor has.
    std::vector<uint8_t> buffer(16384); // about 250 bytes a format
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), uint32_t(buffer.size()));
    std::vector<const spa_pod *> params;
    spa_rectangle sizeDefault{1920, 1080}, sizeMin{1, 1}, sizeMax{16384, 16384};
    // The cap is offered as the highest rate, as the frame rate and as the maximum
    // of a variable one (what screen casts negotiate: xdg-desktop-portal-wlr paces
    // its copies to the maximum), so the compositor sends no more.
    const uint32_t rateTop = _maxFrameRate > 0 ? uint32_t(_maxFrameRate) : 360;
    spa_fraction rateDefault{std::min<uint32_t>(60, rateTop), 1}, rateMin{0, 1}, rateMax{rateTop, 1};
    spa_fraction maxRateDefault{rateTop, 1}, maxRateMin{1, 1};
    for (const PipeWireFormats::Row &row : PipeWireFormats::table()) {
        const auto *format = static_cast<const spa_pod *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
            SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(row.spa),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&maxRateDefault, &maxRateMin, &rateMax)));
        if (format) // none when the buffer is too small: the formats before it are still offered
            params.push_back(format);
    }
    const int res = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, nodeId,
                                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                      params.data(), uint32_t(params.size()));
    if (res < 0) {
        *why = QStringLiteral("cannot connect the stream to node %1: %2").arg(nodeId).arg(QString::fromUtf8(std::strerror(-res)));
        return false;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = true;
    return true;
}

// Our own teardown, in the order PipeWire needs it: no more returns, the stream
// disconnected and destroyed (its buffers go, waiting for a frame being read), the
// core, then the loop stopped and the context and loop destroyed.
void PipeWireStream::_close()
{
    Shared &s = *_shared;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.open = false;
        s.stats.held -= int(s.returned.size());
        s.returned.clear();
    }
    if (s.threadLoop) {
        pw_thread_loop_lock(s.threadLoop);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.dropHeld(s.pending);
        }
        if (s.stream) {
            // With the listener still in place: remove_buffer marks every buffer a
            // frame still holds as gone before its memory is unmapped.
            pw_stream_disconnect(s.stream);
            pw_stream_destroy(s.stream);
            s.stream = nullptr;
        }
        if (s.node) {
            spa_hook_remove(&s.nodeListener);
            pw_proxy_destroy(s.node);
            s.node = nullptr;
        }
        if (s.registry) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(s.registry));
            s.registry = nullptr;
        }
        if (s.returnEvent) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(s.threadLoop), s.returnEvent);
            s.returnEvent = nullptr;
        }
        if (s.core) {
            spa_hook_remove(&s.coreListener);
            pw_core_disconnect(s.core);
            s.core = nullptr;
        }
        pw_thread_loop_unlock(s.threadLoop);
        pw_thread_loop_stop(s.threadLoop);
    }
    if (s.context) {
        pw_context_destroy(s.context);
        s.context = nullptr;
    }
    if (s.threadLoop) {
        pw_thread_loop_destroy(s.threadLoop);
        s.threadLoop = nullptr;
    }
}

PipeWireStream::Stats PipeWireStream::stats() const
{
    std::lock_guard<std::mutex> lock(_shared->mutex);
    return _shared->stats;
}

void PipeWireStream::_deliver()
{
    Held held;
    FrameDamage damage;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        held = std::move(_shared->pending);
        _shared->pending = Held();
        _shared->posted = false;
        if (!held)
            return;
        ++_shared->stats.frames;
        // In the frame's pixels: the buffer's, less the crop. A crop that moved shows
        // other pixels at the same place: the whole frame.
        const QRect area = held.layout.area;
        FrameDamage &undelivered = _shared->undelivered;
        if (!undelivered.isWhole() && area == _shared->deliveredArea) {
            damage = FrameDamage::of(undelivered.region->intersected(area).translated(-area.topLeft()));
            ++_shared->stats.damaged;
            _shared->stats.partFrames += *damage.region != QRegion(QRect(QPoint(0, 0), area.size()));
        }
        _shared->deliveredArea = area;
        undelivered = FrameDamage::of(QRegion());
    }
    if (lcCapture().isDebugEnabled()) {
        qCDebug(lcCapture).noquote() << "PipeWire frame damage:"
                                     << (damage.isWhole() ? QStringLiteral("whole frame")
                                                          : QStringLiteral("%1 rectangle(s) in %2x%3+%4+%5")
                                                                .arg(damage.region->rectCount())
                                                                .arg(damage.region->boundingRect().width())
                                                                .arg(damage.region->boundingRect().height())
                                                                .arg(damage.region->boundingRect().x())
                                                                .arg(damage.region->boundingRect().y()));
    }
    const QVideoFrame frame(std::make_unique<PipeWireVideoBuffer>(_shared, std::move(held)));
    emit frameReady(frame, damage);
}

void PipeWireStream::_stateChanged(int state, const QString &error)
{
    qCDebug(lcCapture).noquote() << "PipeWire stream:" << pw_stream_state_as_string(pw_stream_state(state))
                                 << error;
    switch (pw_stream_state(state)) {
    case PW_STREAM_STATE_STREAMING:
        _wasStreaming = true;
        emit streaming();
        break;
    case PW_STREAM_STATE_PAUSED:
        if (_wasStreaming)
            emit paused();
        break;
    case PW_STREAM_STATE_ERROR:
        _sayOffered();
        [[fallthrough]];
    case PW_STREAM_STATE_UNCONNECTED:
        if (!_ended) {
            _ended = true;
            emit ended(false, error.isEmpty() ? QStringLiteral("the stream was disconnected") : error);
        }
        break;
    case PW_STREAM_STATE_CONNECTING:
        break;
    }
}

namespace {

// What the last stream that could agree on no format was offered; main thread only.
// Cleared when a stream agrees on one, so a later episode is told again.
QStringList &offersSaid()
{
    static QStringList said;
    return said;
}

} // namespace

void PipeWireStream::_formatChanged(QSize size, const QString &name, bool readable)
{
    _size = size;
    _formatName = name;
    if (!readable)
        qCWarning(lcCapture).noquote() << "The screen cast offers" << name << "frames, which cannot be read.";
    else
        qCDebug(lcCapture).noquote() << "PipeWire stream format:" << name << size;
    if (readable)
        offersSaid().clear();
}

void PipeWireStream::_sayOffered()
{
    QStringList offered;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        if (_shared->format != QVideoFrameFormat::Format_Invalid)
            return; // a format was settled: the failure is another one
        offered = _shared->offered;
    }
    const bool readable = std::any_of(offered.cbegin(), offered.cend(), [](const QString &name) {
        return std::any_of(PipeWireFormats::table().cbegin(), PipeWireFormats::table().cend(),
                           [&](const PipeWireFormats::Row &row) { return name == QLatin1String(row.name); });
    });
    // Once for what a desktop offers: a source retries with new streams, and the
    // desktop offers the same each time.
    if (offered.isEmpty() || readable || offered == offersSaid())
        return;
    offersSaid() = offered;
    qCWarning(lcCapture).noquote() << "The screen cast offers only" << offered.join(QStringLiteral(", "))
                                   << "frames, none of which can be read.";
}
