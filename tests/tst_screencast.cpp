// The own screen-cast source against real PipeWire: a test source stream made here
// feeds PipeWireStream in each pixel format, with padded rows, a crop, corrupted and
// empty buffers, and faster than the main thread reads; then ScreenCastSource with
// the desktop's real portal (xdg-desktop-portal-wlr) and the token it hands out.
// Runs on the private desktop (scripts/with-wayland), which has PipeWire and the portal.
// PortalScreenCast also meets a fake portal on a private bus of the test's own, one
// that answers wrongly or not at all, beside a stranger that sends its signals.
#include "e2esupport.h"
#include "frameshrinker.h"
#include "pipewire/pipewirestream.h"
#include "pipewire/sampleconverter.h"
#include "pipewire/videoformats.h"
#include "portal/portalscreencast.h"
#include "portal/restoretoken.h"
#include "portal/screencastsource.h"
#include "qtestcompat.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTemporaryDir>
#include <QVideoFrame>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The colour of a frame pixel: distinct per pixel and per channel, so a shifted,
// mirrored or channel-swapped read cannot pass.
struct Rgb {
    uchar r, g, b;
};
Rgb colourAt(int x, int y, int seed)
{
    return {uchar(x * 7 + seed), uchar(y * 11 + 3 * seed), uchar((x + y) * 5 + 101 + seed)};
}

// A video source stream of the test's own: one frame each time produce() is called,
// laid out as asked (format, row stride, crop, flags).
class TestSource
{
public:
    struct Layout {
        uint32_t format = SPA_VIDEO_FORMAT_BGRx;
        QSize size{64, 48};
        int stride = 64 * 4;
        QRect crop; // none when null
        bool chunkCorrupted = false;
        bool headerCorrupted = false;
        bool empty = false;
        int seed = 0;
        int transform = -1;  // the video transform sent with each buffer; none when -1
        int transfer = -1;   // the colorimetry's transfer function offered; none when -1
        uint32_t alsoOffered = SPA_VIDEO_FORMAT_UNKNOWN; // a second format, offered after `format`
        // Paints the buffer when set (its rows `stride` bytes apart); else the colours
        // of colourAt in the format's byte order.
        std::function<void(uchar *bytes, int stride, QSize size)> paint;
    };

    explicit TestSource(const Layout &layout) : _layout(layout)
    {
        pw_init(nullptr, nullptr);
        _loop = pw_thread_loop_new("test-source", nullptr);
        _context = pw_context_new(pw_thread_loop_get_loop(_loop), nullptr, 0);
        pw_thread_loop_start(_loop);
        pw_thread_loop_lock(_loop);
        _core = pw_context_connect(_context, nullptr, 0);
        if (_core) {
            _stream = pw_stream_new(_core, "lumavane-test-source",
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.param_changed = &TestSource::paramChanged;
                e.state_changed = &TestSource::stateChanged;
                e.process = &TestSource::process;
                return e;
            }();
            pw_stream_add_listener(_stream, &_listener, &events, this);
            uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_rectangle size{uint32_t(layout.size.width()), uint32_t(layout.size.height())};
            spa_fraction rate{0, 1};
            const spa_pod *params[2];
            uint32_t count = 0;
            for (const uint32_t format : {layout.format, layout.alsoOffered}) {
                if (format == SPA_VIDEO_FORMAT_UNKNOWN)
                    continue;
                spa_pod_frame f;
                spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
                spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                                    SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                                    SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
                                    SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                                    SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
                if (layout.transfer >= 0)
                    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_transferFunction, SPA_POD_Id(uint32_t(layout.transfer)), 0);
                params[count++] = static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &f));
            }
            pw_stream_connect(_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, count);
        }
        pw_thread_loop_unlock(_loop);
    }

    ~TestSource()
    {
        stop();
        pw_thread_loop_stop(_loop);
        pw_context_destroy(_context);
        pw_thread_loop_destroy(_loop);
    }

    // The stream goes, as when a compositor ends a cast.
    void stop()
    {
        pw_thread_loop_lock(_loop);
        if (_stream) {
            pw_stream_destroy(_stream);
            _stream = nullptr;
        }
        if (_core) {
            pw_core_disconnect(_core);
            _core = nullptr;
        }
        pw_thread_loop_unlock(_loop);
    }

    // Its node, once PipeWire has given it one; SPA_ID_INVALID before.
    uint32_t nodeId()
    {
        pw_thread_loop_lock(_loop);
        const uint32_t id = _stream ? pw_stream_get_node_id(_stream) : SPA_ID_INVALID;
        pw_thread_loop_unlock(_loop);
        return id;
    }

    void setLayout(const Layout &layout)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _layout = layout;
    }

    // Asks for one frame; true once it went out. The caller's event loop does not
    // run meanwhile, as on a main thread that is busy.
    bool produce()
    {
        const int before = _produced;
        pw_thread_loop_lock(_loop);
        if (_stream)
            pw_stream_trigger_process(_stream);
        pw_thread_loop_unlock(_loop);
        QDeadlineTimer deadline(5000);
        while (_produced <= before && !deadline.hasExpired())
            QThread::msleep(2);
        return _produced > before;
    }

    bool negotiated() const { return _negotiated; }
    bool streaming() const { return _streaming; }

private:
    static void stateChanged(void *data, pw_stream_state, pw_stream_state state, const char *)
    {
        static_cast<TestSource *>(data)->_streaming = state == PW_STREAM_STATE_STREAMING;
    }

    static void paramChanged(void *data, uint32_t id, const spa_pod *param)
    {
        auto *self = static_cast<TestSource *>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const int stride = self->_layout.stride;
        const spa_pod *params[4] = {
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
                SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->_layout.size.height()),
                SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride))),
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header))))),
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_region))))),
            static_cast<const spa_pod *>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoTransform),
                SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_videotransform))))),
        };
        // The transform meta only where the layout sends one, as a producer does.
        pw_stream_update_params(self->_stream, params, self->_layout.transform >= 0 ? 4 : 3);
        self->_negotiated = true;
    }

    static void process(void *data)
    {
        auto *self = static_cast<TestSource *>(data);
        pw_buffer *b = pw_stream_dequeue_buffer(self->_stream);
        if (!b)
            return;
        Layout l;
        {
            std::lock_guard<std::mutex> lock(self->_mutex);
            l = self->_layout;
        }
        spa_buffer *buf = b->buffer;
        spa_data &d = buf->datas[0];
        auto *bytes = static_cast<uchar *>(d.data);
        const QByteArray order = orderOf(l.format);
        if (l.paint && bytes)
            l.paint(bytes, l.stride, l.size);
        for (int y = 0; y < l.size.height() && bytes && !l.paint; ++y) {
            uchar *row = bytes + qsizetype(y) * l.stride;
            for (int x = 0; x < l.size.width(); ++x) {
                const Rgb c = colourAt(x, y, l.seed);
                for (int i = 0; i < 4; ++i) {
                    const char ch = order.at(i);
                    row[x * 4 + i] = ch == 'R' ? c.r : ch == 'G' ? c.g : ch == 'B' ? c.b : 0x5a;
                }
            }
        }
        d.chunk->offset = 0;
        d.chunk->stride = l.stride;
        d.chunk->size = l.empty ? 0 : uint32_t(l.stride * l.size.height());
        d.chunk->flags = l.chunkCorrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
        if (auto *h = static_cast<spa_meta_header *>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->flags = l.headerCorrupted ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
            h->pts = -1;
            h->offset = 0;
            h->seq = uint64_t(self->_produced.load());
        }
        if (auto *t = static_cast<spa_meta_videotransform *>(
                spa_buffer_find_meta_data(buf, SPA_META_VideoTransform, sizeof(spa_meta_videotransform))))
            t->transform = uint32_t(std::max(l.transform, 0));
        if (auto *crop = static_cast<spa_meta_region *>(
                spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
            const QRect r = l.crop.isNull() ? QRect(QPoint(0, 0), l.size) : l.crop;
            crop->region.position.x = r.x();
            crop->region.position.y = r.y();
            crop->region.size.width = uint32_t(r.width());
            crop->region.size.height = uint32_t(r.height());
        }
        pw_stream_queue_buffer(self->_stream, b);
        ++self->_produced;
    }

public:
    // The bytes of a pixel in memory order, as the format's name spells them.
    static QByteArray orderOf(uint32_t format)
    {
        switch (format) {
        case SPA_VIDEO_FORMAT_BGRx: return "BGRx";
        case SPA_VIDEO_FORMAT_BGRA: return "BGRA";
        case SPA_VIDEO_FORMAT_RGBx: return "RGBx";
        case SPA_VIDEO_FORMAT_RGBA: return "RGBA";
        case SPA_VIDEO_FORMAT_xRGB: return "xRGB";
        case SPA_VIDEO_FORMAT_ARGB: return "ARGB";
        case SPA_VIDEO_FORMAT_xBGR: return "xBGR";
        case SPA_VIDEO_FORMAT_ABGR: return "ABGR";
        case SPA_VIDEO_FORMAT_xRGB_210LE: return "xRGB_210LE";
        case SPA_VIDEO_FORMAT_xBGR_210LE: return "xBGR_210LE";
        case SPA_VIDEO_FORMAT_RGBx_102LE: return "RGBx_102LE";
        case SPA_VIDEO_FORMAT_BGRx_102LE: return "BGRx_102LE";
        case SPA_VIDEO_FORMAT_ARGB_210LE: return "ARGB_210LE";
        case SPA_VIDEO_FORMAT_ABGR_210LE: return "ABGR_210LE";
        case SPA_VIDEO_FORMAT_RGBA_102LE: return "RGBA_102LE";
        case SPA_VIDEO_FORMAT_BGRA_102LE: return "BGRA_102LE";
        case SPA_VIDEO_FORMAT_RGBA_F16: return "RGBA_F16";
        default: return "????";
        }
    }

private:
    Layout _layout;
    std::mutex _mutex;
    std::atomic<int> _produced{0};
    std::atomic<bool> _negotiated{false};
    std::atomic<bool> _streaming{false};
    pw_thread_loop *_loop = nullptr;
    pw_context *_context = nullptr;
    pw_core *_core = nullptr;
    pw_stream *_stream = nullptr;
    spa_hook _listener{};
};

// A new connection to the PipeWire daemon, as the portal hands one out.
int connectToPipeWire()
{
    QString dir = qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/pipewire-0"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || size_t(path.size()) >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The mapping of this process that holds `p`, as /proc/self/maps says it: its
// permissions and what it maps; empty when none does.
QString mappingOf(const void *p)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    const quintptr at = quintptr(p);
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 5)
            continue;
        const QList<QByteArray> range = f.at(0).split('-');
        bool ok1 = false, ok2 = false;
        const quintptr from = range.value(0).toULongLong(&ok1, 16);
        const quintptr to = range.value(1).toULongLong(&ok2, 16);
        if (ok1 && ok2 && at >= from && at < to)
            return QString::fromLatin1(f.at(1) + ' ' + (f.size() > 5 ? f.mid(5).join(' ') : QByteArray("[anonymous]")));
    }
    return {};
}

// Where mismatches are, as text; empty when the frame shows the source's picture.
QString frameMismatch(const QVideoFrame &frame, const TestSource::Layout &l, const QByteArray &order)
{
    QVideoFrame f = frame;
    if (!f.map(QVideoFrame::ReadOnly))
        return QStringLiteral("cannot map");
    const QRect area = l.crop.isNull() ? QRect(QPoint(0, 0), l.size) : l.crop;
    QString out;
    if (f.size() != area.size())
        out = QStringLiteral("size %1x%2, not %3x%4").arg(f.width()).arg(f.height()).arg(area.width()).arg(area.height());
    for (int y = 0; y < area.height() && out.isEmpty(); ++y) {
        const uchar *row = f.bits(0) + qsizetype(y) * f.bytesPerLine(0);
        for (int x = 0; x < area.width() && out.isEmpty(); ++x) {
            const Rgb c = colourAt(x + area.x(), y + area.y(), l.seed);
            for (int i = 0; i < 4; ++i) {
                const char ch = order.at(i);
                const int want = ch == 'R' ? c.r : ch == 'G' ? c.g : ch == 'B' ? c.b : -1;
                if (want >= 0 && row[x * 4 + i] != want)
                    out = QStringLiteral("pixel %1,%2 byte %3 (%4) is %5, not %6")
                              .arg(x).arg(y).arg(i).arg(QLatin1Char(ch)).arg(row[x * 4 + i]).arg(want);
            }
        }
    }
    f.unmap();
    return out;
}

} // namespace

class TestScreenCast : public QObject
{
    Q_OBJECT

private slots:
    void formats_tableMapsEachSpaFormatToQtsOwn();
    void stream_readsFramesInPlace_inEveryLayout_data();
    void stream_readsFramesInPlace_inEveryLayout();
    void stream_skipsBuffer_whenCorruptedOrEmpty_data();
    void stream_skipsBuffer_whenCorruptedOrEmpty();
    void stream_deliversNewestOnly_andGivesBuffersBack_whenMainThreadIsBusy();
    void stream_staysPaused_whenSourceGoes();
    void stream_closesWhatItOpened_data();
    void stream_closesWhatItOpened();
    void stream_turnsFramesUpright_data();
    void stream_turnsFramesUpright();
    void stream_readsDeeperSamples_data();
    void stream_readsDeeperSamples();
    void stream_saysWhatIsOffered_whenNothingIsReadable();
    void stream_takes8Bit_whenDeeperIsOfferedFirst();
    void screenCast_streamsDesktopInPlace_andKeepsPortalsToken();
    void desktop_turnedOutputsComeUpright_data();
    void desktop_turnedOutputsComeUpright();
    void desktop_tenBitOutput_comesInItsColours();
    // Last of those with the desktop's portal: xdg-desktop-portal-wlr may not survive it.
    void desktop_transformChangedWhileStreaming_comesUpright();
    void portal_heedsOnlyThePortal_andBoundsItsRequests_data();
    void portal_heedsOnlyThePortal_andBoundsItsRequests();
    void portal_startFailsAfterAsking_asksAgainAtAPersonsPace();
    void portal_backendGoes_streamLostSaysSoOnce();

private:
    // A test source with the layout and a PipeWireStream reading it.
    bool connectStream(TestSource &source, PipeWireStream &stream, QString *why);
};

// The same names on both sides: byte order in memory. The deeper formats follow
// every 8-bit one and are delivered as BGRx, which their samples are turned into.
void TestScreenCast::formats_tableMapsEachSpaFormatToQtsOwn()
{
    const QList<QPair<uint32_t, QVideoFrameFormat::PixelFormat>> expected{
        {SPA_VIDEO_FORMAT_BGRx, QVideoFrameFormat::Format_BGRX8888}, {SPA_VIDEO_FORMAT_BGRA, QVideoFrameFormat::Format_BGRA8888},
        {SPA_VIDEO_FORMAT_RGBx, QVideoFrameFormat::Format_RGBX8888}, {SPA_VIDEO_FORMAT_RGBA, QVideoFrameFormat::Format_RGBA8888},
        {SPA_VIDEO_FORMAT_xRGB, QVideoFrameFormat::Format_XRGB8888}, {SPA_VIDEO_FORMAT_ARGB, QVideoFrameFormat::Format_ARGB8888},
        {SPA_VIDEO_FORMAT_xBGR, QVideoFrameFormat::Format_XBGR8888}, {SPA_VIDEO_FORMAT_ABGR, QVideoFrameFormat::Format_ABGR8888},
    };
    const QList<uint32_t> deeper{SPA_VIDEO_FORMAT_xRGB_210LE, SPA_VIDEO_FORMAT_xBGR_210LE, SPA_VIDEO_FORMAT_RGBx_102LE,
                                 SPA_VIDEO_FORMAT_BGRx_102LE, SPA_VIDEO_FORMAT_ARGB_210LE, SPA_VIDEO_FORMAT_ABGR_210LE,
                                 SPA_VIDEO_FORMAT_RGBA_102LE, SPA_VIDEO_FORMAT_BGRA_102LE, SPA_VIDEO_FORMAT_RGBA_F16};
    const QList<PipeWireFormats::Row> &table = PipeWireFormats::table();
    QCOMPARE(table.size(), expected.size() + deeper.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const auto &[spa, qt] = expected.at(i);
        const PipeWireFormats::Row *row = PipeWireFormats::bySpa(spa);
        QVERIFY(row);
        QCOMPARE(row->qt, qt);
        QCOMPARE(PipeWireFormats::byQt(qt), row);
        QCOMPARE(QByteArray(row->name), TestSource::orderOf(spa));
        QCOMPARE(int(row->samples), int(PipeWireFormats::Samples::Bytes));
        QCOMPARE(table.at(i).samples, PipeWireFormats::Samples::Bytes); // every 8-bit one first
    }
    for (const uint32_t spa : deeper) {
        const PipeWireFormats::Row *row = PipeWireFormats::bySpa(spa);
        QVERIFY(row);
        QCOMPARE(row->qt, QVideoFrameFormat::Format_BGRX8888);
        QCOMPARE(QByteArray(row->name), TestSource::orderOf(spa));
        QVERIFY(row->samples != PipeWireFormats::Samples::Bytes);
    }
    QVERIFY(!PipeWireFormats::bySpa(SPA_VIDEO_FORMAT_NV12));
    // Opaque first: what a compositor is asked for before formats with alpha.
    QCOMPARE(table.first().spa, uint32_t(SPA_VIDEO_FORMAT_BGRx));
}

bool TestScreenCast::connectStream(TestSource &source, PipeWireStream &stream, QString *why)
{
    if (!QTest::qWaitFor([&] { return source.nodeId() != SPA_ID_INVALID; }, 5000)) {
        *why = QStringLiteral("the test source got no node");
        return false;
    }
    const int fd = connectToPipeWire();
    if (fd < 0) {
        *why = QStringLiteral("no PipeWire socket");
        return false;
    }
    QDBusUnixFileDescriptor remote;
    remote.giveFileDescriptor(fd);
    QSignalSpy streaming(&stream, &PipeWireStream::streaming);
    if (!stream.open(remote, source.nodeId(), why))
        return false;
    if (!streaming.wait(5000)
        || !QTest::qWaitFor([&] { return source.negotiated() && source.streaming(); }, 5000)) {
        *why = QStringLiteral("the stream did not start");
        return false;
    }
    return true;
}

void TestScreenCast::stream_readsFramesInPlace_inEveryLayout_data()
{
    QTest::addColumn<uint32_t>("format");
    QTest::addColumn<QVideoFrameFormat::PixelFormat>("qtFormat");
    QTest::addColumn<int>("stride");
    QTest::addColumn<QRect>("crop");
    const QList<QPair<uint32_t, QVideoFrameFormat::PixelFormat>> formats{
        {SPA_VIDEO_FORMAT_BGRx, QVideoFrameFormat::Format_BGRX8888}, {SPA_VIDEO_FORMAT_BGRA, QVideoFrameFormat::Format_BGRA8888},
        {SPA_VIDEO_FORMAT_RGBx, QVideoFrameFormat::Format_RGBX8888}, {SPA_VIDEO_FORMAT_RGBA, QVideoFrameFormat::Format_RGBA8888},
        {SPA_VIDEO_FORMAT_xRGB, QVideoFrameFormat::Format_XRGB8888}, {SPA_VIDEO_FORMAT_ARGB, QVideoFrameFormat::Format_ARGB8888},
        {SPA_VIDEO_FORMAT_xBGR, QVideoFrameFormat::Format_XBGR8888}, {SPA_VIDEO_FORMAT_ABGR, QVideoFrameFormat::Format_ABGR8888},
    };
    for (const auto &[spa, qt] : formats)
        QTest::addRow("%s", TestSource::orderOf(spa).constData()) << spa << qt << 64 * 4 << QRect();
    QTest::newRow("rows padded to 320 bytes") << uint32_t(SPA_VIDEO_FORMAT_BGRx) << QVideoFrameFormat::Format_BGRX8888
                                              << 320 << QRect();
    QTest::newRow("cropped to 31x21 at 5,3") << uint32_t(SPA_VIDEO_FORMAT_RGBx) << QVideoFrameFormat::Format_RGBX8888
                                             << 64 * 4 << QRect(5, 3, 31, 21);
    QTest::newRow("padded and cropped") << uint32_t(SPA_VIDEO_FORMAT_xBGR) << QVideoFrameFormat::Format_XBGR8888 << 300
                                        << QRect(1, 1, 62, 46);
}

void TestScreenCast::stream_readsFramesInPlace_inEveryLayout()
{
    QFETCH(uint32_t, format);
    QFETCH(QVideoFrameFormat::PixelFormat, qtFormat);
    QFETCH(int, stride);
    QFETCH(QRect, crop);
    TestSource::Layout layout;
    layout.format = format;
    layout.stride = stride;
    layout.crop = crop;
    layout.seed = 9;
    TestSource source(layout);
    PipeWireStream stream;
    QSignalSpy frames(&stream, &PipeWireStream::frameReady);
    QString why;
    QVERIFY2(connectStream(source, stream, &why), qPrintable(why));
    QVERIFY(source.produce());
    QVERIFY(frames.wait(5000));
    const QVideoFrame frame = frames.takeFirst().at(0).value<QVideoFrame>();
    QCOMPARE(frame.pixelFormat(), qtFormat);
    const QString mismatch = frameMismatch(frame, layout, TestSource::orderOf(format));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

    // Read in place: the mapped pixels are the PipeWire buffer's shared memory, not
    // a copy on our heap.
    QVideoFrame mapped = frame;
    QVERIFY(mapped.map(QVideoFrame::ReadOnly));
    const QString where = mappingOf(mapped.bits(0));
    mapped.unmap();
    QVERIFY2(where.section(QLatin1Char(' '), 0, 0).endsWith(QLatin1Char('s')), qPrintable(where)); // a shared mapping
    QVERIFY2(!where.contains(QLatin1String("[heap]")), qPrintable(where));
    const PipeWireStream::Stats stats = stream.stats();
    QCOMPARE(stats.frames, quint64(1));
    QCOMPARE(stats.mapsInPlace, stats.maps);
    qInfo("%s: %llu maps, all in the buffer's memory (%s)", QTest::currentDataTag(), stats.maps, qPrintable(where));
}

void TestScreenCast::stream_skipsBuffer_whenCorruptedOrEmpty_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("chunk marked corrupted") << 0;
    QTest::newRow("header marked corrupted") << 1;
    QTest::newRow("chunk of size 0") << 2;
}

void TestScreenCast::stream_skipsBuffer_whenCorruptedOrEmpty()
{
    QFETCH(int, kind);
    TestSource::Layout bad;
    bad.chunkCorrupted = kind == 0;
    bad.headerCorrupted = kind == 1;
    bad.empty = kind == 2;
    bad.seed = 1;
    TestSource source(bad);
    PipeWireStream stream;
    QSignalSpy frames(&stream, &PipeWireStream::frameReady);
    QString why;
    QVERIFY2(connectStream(source, stream, &why), qPrintable(why));
    QVERIFY(source.produce());
    QVERIFY(!frames.wait(500));
    QTRY_COMPARE(stream.stats().skipped, quint64(1));

    // The next good buffer comes through, and the bad one was given back.
    TestSource::Layout good;
    good.seed = 2;
    source.setLayout(good);
    QVERIFY(source.produce());
    QVERIFY(frames.wait(5000));
    const QString mismatch = frameMismatch(frames.first().at(0).value<QVideoFrame>(), good, "BGRx");
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(stream.stats().skipped, quint64(1));
}

void TestScreenCast::stream_deliversNewestOnly_andGivesBuffersBack_whenMainThreadIsBusy()
{
    TestSource::Layout layout;
    TestSource source(layout);
    auto stream = std::make_unique<PipeWireStream>();
    QList<QVideoFrame> kept;
    connect(stream.get(), &PipeWireStream::frameReady, this, [&](const QVideoFrame &f) { kept << f; });
    QString why;
    QVERIFY2(connectStream(source, *stream, &why), qPrintable(why));

    // Ten frames while the main thread does not look: only the last waits for it,
    // each older one went back to the source as the next came.
    for (int seed = 1; seed <= 10; ++seed) {
        layout.seed = seed;
        source.setLayout(layout);
        QVERIFY(source.produce());
        QThread::msleep(20); // time for the stream's thread to take it
    }
    QTRY_VERIFY(!kept.isEmpty());
    QTest::qWait(200);
    PipeWireStream::Stats s = stream->stats();
    QCOMPARE(kept.size(), 1);
    QCOMPARE(s.frames, quint64(1));
    QCOMPARE(s.replaced, quint64(9));
    QVERIFY2(frameMismatch(kept.last(), layout, "BGRx").isEmpty(), "the frame is not the newest");
    // The delivered frame holds its buffer; no other buffer is held.
    QCOMPARE(s.held, 1);
    QCOMPARE(s.maxHeld, 1);

    // Released frames go back to the stream: the source can send as many again.
    kept.clear();
    QTRY_COMPARE(stream->stats().held, 0);
    // More frames than the stream has buffers: each must come back to be sent again.
    for (int i = 0; i < 12; ++i) {
        QVERIFY2(source.produce(), qPrintable(QStringLiteral("frame %1 of 12 after the release").arg(i)));
        QVERIFY(QTest::qWaitFor([&] { return !kept.isEmpty(); }, 5000));
        kept.clear();
    }
    QTRY_COMPARE(stream->stats().held, 0);
    QVERIFY(source.produce());
    QTRY_VERIFY(!kept.isEmpty());

    // A frame that outlives its stream maps nothing, and letting it go is harmless.
    const QVideoFrame orphan = kept.last();
    kept.clear();
    stream.reset();
    QVideoFrame late = orphan;
    QVERIFY(!late.map(QVideoFrame::ReadOnly));
}

// What PipeWire does when the producer's node goes (a compositor ending a cast): the
// link goes and the stream drops from streaming to paused at once, and stays there;
// the connection to PipeWire stays, so the stream does not end. ScreenCastSource
// counts a stream that stays paused for 5 s as stopped from the desktop, so the
// pause must come, and nothing may follow it in that time that would call the
// judgement off (streaming again, a frame) or blame PipeWire itself.
void TestScreenCast::stream_staysPaused_whenSourceGoes()
{
    constexpr int kPausedMs = 5000; // ScreenCastSource's wait on a paused stream
    TestSource source({});
    auto stream = std::make_unique<PipeWireStream>();
    QString why;
    QVERIFY2(connectStream(source, *stream, &why), qPrintable(why));
    QSignalSpy paused(stream.get(), &PipeWireStream::paused);
    QSignalSpy streaming(stream.get(), &PipeWireStream::streaming);
    QSignalSpy frames(stream.get(), &PipeWireStream::frameReady);
    QSignalSpy ended(stream.get(), &PipeWireStream::ended);
    QElapsedTimer sinceStop;
    sinceStop.start();
    source.stop();
    QVERIFY2(paused.wait(5000), "the stream did not report that its source went");
    qInfo("source gone: stream paused after %lld ms", sinceStop.elapsed());

    QTest::qWait(kPausedMs + 500);
    QCOMPARE(paused.size(), 1);
    QCOMPARE(streaming.size(), 0);
    QCOMPARE(frames.size(), 0);
    // An end, should a later PipeWire send one, is the stream's and not PipeWire's.
    for (const QList<QVariant> &e : std::as_const(ended))
        QVERIFY2(!e.at(0).toBool(), qPrintable(e.at(1).toString()));
    qInfo("then %s", ended.isEmpty() ? "nothing more" : qPrintable(ended.first().at(1).toString()));

    // The stream holds no buffer of the gone node and goes without waiting.
    QCOMPARE(stream->stats().held, 0);
    QElapsedTimer closing;
    closing.start();
    stream.reset();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
}

static int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

void TestScreenCast::stream_closesWhatItOpened_data()
{
    QTest::addColumn<bool>("validRemote");
    QTest::newRow("remote not usable: open fails") << false;
    QTest::newRow("streaming, then destroyed") << true;
}

// The stream connects on a copy of the caller's descriptor: the caller's stays open
// while the stream runs, and once both are gone no descriptor of either is left,
// whether the open failed or the stream ran.
void TestScreenCast::stream_closesWhatItOpened()
{
    QFETCH(bool, validRemote);
    // Around the test source too: its buffers come with the stream's link.
    const int before = openDescriptors();
    {
        TestSource source({});
        QVERIFY(QTest::qWaitFor([&] { return source.nodeId() != SPA_ID_INVALID; }, 5000));
        QDBusUnixFileDescriptor remote;
        if (validRemote) {
            const int fd = connectToPipeWire();
            QVERIFY(fd >= 0);
            remote.giveFileDescriptor(fd);
        }
        auto stream = std::make_unique<PipeWireStream>();
        QSignalSpy streaming(stream.get(), &PipeWireStream::streaming);
        QString why;
        QCOMPARE(stream->open(remote, source.nodeId(), &why), validRemote);
        if (validRemote) {
            QVERIFY(streaming.wait(5000));
            QVERIFY(::fcntl(remote.fileDescriptor(), F_GETFD) != -1);
        } else {
            QVERIFY2(why.startsWith(QLatin1String("no usable PipeWire remote")), qPrintable(why));
        }
        stream.reset();
        if (validRemote)
            QVERIFY(::fcntl(remote.fileDescriptor(), F_GETFD) != -1);
    }
    QCOMPARE(openDescriptors(), before);
}

namespace {

const e2e::Quadrants kUpright{Qt::red, Qt::green, Qt::blue, Qt::white};

// Paints four flat quadrants into a BGRx buffer.
std::function<void(uchar *, int, QSize)> quadrantPainter(const e2e::Quadrants &q)
{
    return [q](uchar *bytes, int stride, QSize size) {
        const QImage image = q.render(size);
        for (int y = 0; y < size.height(); ++y)
            std::memcpy(bytes + qsizetype(y) * stride, image.constScanLine(y), size_t(size.width()) * 4);
    };
}

// A flat colour of three samples: 10-bit codes packed as the format says, or the
// bits of half floats (alpha 1).
std::function<void(uchar *, int, QSize)> samplePainter(uint32_t format, QList<int> rgb)
{
    return [format, rgb](uchar *bytes, int stride, QSize size) {
        const uint32_t r = uint32_t(rgb.at(0)), g = uint32_t(rgb.at(1)), b = uint32_t(rgb.at(2));
        uint32_t word = 0;
        switch (format) {
        case SPA_VIDEO_FORMAT_xRGB_210LE: word = r << 20 | g << 10 | b; break;
        case SPA_VIDEO_FORMAT_xBGR_210LE: word = b << 20 | g << 10 | r; break;
        case SPA_VIDEO_FORMAT_RGBx_102LE: word = r << 22 | g << 12 | b << 2; break;
        case SPA_VIDEO_FORMAT_BGRx_102LE: word = b << 22 | g << 12 | r << 2; break;
        default: break;
        }
        const uint16_t half[4] = {uint16_t(r), uint16_t(g), uint16_t(b), 0x3c00};
        for (int y = 0; y < size.height(); ++y) {
            uchar *row = bytes + qsizetype(y) * stride;
            for (int x = 0; x < size.width(); ++x) {
                if (format == SPA_VIDEO_FORMAT_RGBA_F16)
                    std::memcpy(row + 8 * x, half, 8);
                else
                    std::memcpy(row + 4 * x, &word, 4);
            }
        }
    };
}

} // namespace


// A buffer sent turned or mirrored, with the transform it had, comes out upright:
// the picture shows what the screen showed, at the screen's size and aspect.
void TestScreenCast::stream_turnsFramesUpright_data()
{
    QTest::addColumn<int>("transform");
    QTest::addColumn<e2e::Quadrants>("buffer");
    // The screen shows red, green / blue, white; each buffer holds it as the
    // transform left it (counter-clockwise turns, mirrored first from Flipped on).
    // sway's "transform 90" is the 270 here, its buffer measured so on sway 1.12.
    const QColor R = Qt::red, G = Qt::green, B = Qt::blue, W = Qt::white;
    QTest::newRow("none") << int(SPA_META_TRANSFORMATION_None) << e2e::Quadrants{R, G, B, W};
    QTest::newRow("90 (sway 270)") << int(SPA_META_TRANSFORMATION_90) << e2e::Quadrants{G, W, R, B};
    QTest::newRow("180") << int(SPA_META_TRANSFORMATION_180) << e2e::Quadrants{W, B, G, R};
    QTest::newRow("270 (sway 90)") << int(SPA_META_TRANSFORMATION_270) << e2e::Quadrants{B, R, W, G};
    QTest::newRow("flipped") << int(SPA_META_TRANSFORMATION_Flipped) << e2e::Quadrants{G, R, W, B};
    QTest::newRow("flipped 90") << int(SPA_META_TRANSFORMATION_Flipped90) << e2e::Quadrants{R, B, G, W};
    QTest::newRow("flipped 180") << int(SPA_META_TRANSFORMATION_Flipped180) << e2e::Quadrants{B, W, R, G};
    QTest::newRow("flipped 270") << int(SPA_META_TRANSFORMATION_Flipped270) << e2e::Quadrants{W, G, B, R};
}

void TestScreenCast::stream_turnsFramesUpright()
{
    QFETCH(int, transform);
    QFETCH(e2e::Quadrants, buffer);
    const bool quarter = transform % 2 == 1;
    const QSize screen(64, 48);
    TestSource::Layout layout;
    layout.size = quarter ? screen.transposed() : screen;
    layout.stride = layout.size.width() * 4;
    layout.transform = transform;
    layout.paint = quadrantPainter(buffer);
    TestSource source(layout);
    PipeWireStream stream;
    QSignalSpy frames(&stream, &PipeWireStream::frameReady);
    QString why;
    QVERIFY2(connectStream(source, stream, &why), qPrintable(why));
    QVERIFY(source.produce());
    QVERIFY(frames.wait(5000));
    const QVideoFrame frame = frames.takeFirst().at(0).value<QVideoFrame>();
    QCOMPARE(frame.size(), layout.size); // as the buffer lies

    FrameShrinker shrinker(FrameShrinker::Backend::CpuOnly);
    QVERIFY(shrinker.load(frame));
    QCOMPARE(shrinker.frameSize(), screen);
    shrinker.shrink(screen / 2);
    const QImage picture = shrinker.readBack();
    const QString mismatch = e2e::quadrantMismatch(picture, kUpright, 0);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    const PipeWireStream::Stats stats = stream.stats();
    QCOMPARE(stats.mapsInPlace, stats.maps);
}

// 10-bit and half-float samples come as 8-bit BGRx: rounded when the stream says
// nothing of its colorimetry, PQ and HLG put to what an SDR screen shows (their
// reference white full, brighter clipped, the sRGB curve after).
void TestScreenCast::stream_readsDeeperSamples_data()
{
    QTest::addColumn<uint32_t>("format");
    QTest::addColumn<int>("transfer");
    QTest::addColumn<QList<int>>("samples"); // red, green, blue
    QTest::addColumn<QList<int>>("expected");
    const int none = -1, pq = SampleConverter::SpaTransferPq, hlg = SampleConverter::SpaTransferHlg;
    for (const uint32_t f : {SPA_VIDEO_FORMAT_xRGB_210LE, SPA_VIDEO_FORMAT_xBGR_210LE, SPA_VIDEO_FORMAT_RGBx_102LE,
                             SPA_VIDEO_FORMAT_BGRx_102LE}) {
        const QByteArray name = TestSource::orderOf(f);
        QTest::addRow("%s no colorimetry", name.constData()) << f << none << QList<int>{1023, 512, 0} << QList<int>{255, 128, 0};
        QTest::addRow("%s BT.709", name.constData()) << f << int(SPA_VIDEO_TRANSFER_BT709) << QList<int>{1, 2, 1022}
                                                     << QList<int>{0, 0, 255};
    }
    // 0.58 is about 203 cd/m², SDR white: near full, where dropping bits gives 0x94.
    QTest::newRow("xRGB_210LE PQ") << uint32_t(SPA_VIDEO_FORMAT_xRGB_210LE) << pq << QList<int>{593, 597, 1023}
                                   << QList<int>{254, 255, 255};
    QTest::newRow("xBGR_210LE PQ dark") << uint32_t(SPA_VIDEO_FORMAT_xBGR_210LE) << pq << QList<int>{0, 300, 450}
                                        << QList<int>{0, 60, 136};
    QTest::newRow("xRGB_210LE HLG") << uint32_t(SPA_VIDEO_FORMAT_xRGB_210LE) << hlg << QList<int>{767, 512, 0}
                                    << QList<int>{255, 137, 0};
    QTest::newRow("RGBA_F16 no colorimetry") << uint32_t(SPA_VIDEO_FORMAT_RGBA_F16) << none
                                             << QList<int>{0x3c00, 0x3800, 0x38a4} << QList<int>{255, 128, 148};
    QTest::newRow("RGBA_F16 PQ") << uint32_t(SPA_VIDEO_FORMAT_RGBA_F16) << pq << QList<int>{0x38a4, 0x3c00, 0}
                                 << QList<int>{254, 255, 0};
}

void TestScreenCast::stream_readsDeeperSamples()
{
    QFETCH(uint32_t, format);
    QFETCH(int, transfer);
    QFETCH(QList<int>, samples);
    QFETCH(QList<int>, expected);
    TestSource::Layout layout;
    layout.format = format;
    layout.stride = layout.size.width() * (format == SPA_VIDEO_FORMAT_RGBA_F16 ? 8 : 4) + 16;
    layout.transfer = transfer;
    layout.crop = QRect(3, 2, 50, 40);
    layout.paint = samplePainter(format, samples);
    TestSource source(layout);
    PipeWireStream stream;
    QSignalSpy frames(&stream, &PipeWireStream::frameReady);
    QString why;
    QVERIFY2(connectStream(source, stream, &why), qPrintable(why));
    QVERIFY(source.produce());
    QVERIFY(frames.wait(5000));
    const QVideoFrame frame = frames.takeFirst().at(0).value<QVideoFrame>();
    QCOMPARE(frame.pixelFormat(), QVideoFrameFormat::Format_BGRX8888);
    QCOMPARE(frame.size(), layout.crop.size());
    QVideoFrame mapped = frame;
    QVERIFY(mapped.map(QVideoFrame::ReadOnly));
    QString mismatch;
    for (int y = 0; y < frame.height() && mismatch.isEmpty(); ++y) {
        const uchar *row = mapped.bits(0) + qsizetype(y) * mapped.bytesPerLine(0);
        for (int x = 0; x < frame.width() && mismatch.isEmpty(); ++x) {
            const QList<int> got{row[4 * x + 2], row[4 * x + 1], row[4 * x]};
            if (got != expected)
                mismatch = QStringLiteral("pixel %1,%2 is %3,%4,%5").arg(x).arg(y).arg(got[0]).arg(got[1]).arg(got[2]);
        }
    }
    mapped.unmap();
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(stream.formatName().startsWith(QLatin1String(TestSource::orderOf(format))));
    // Converted, so not read in place: counted as such.
    const PipeWireStream::Stats stats = stream.stats();
    QVERIFY(stats.maps >= 1);
    QCOMPARE(stats.mapsInPlace, quint64(0));
}

// A source whose formats cannot be read gets no stream, and the warning says what it
// offered, once.
void TestScreenCast::stream_saysWhatIsOffered_whenNothingIsReadable()
{
    QStringList lines;
    static QStringList *sink = nullptr;
    sink = &lines;
    const QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
        if (sink)
            sink->append(m);
    });
    const auto restore = qScopeGuard([&] {
        qInstallMessageHandler(old);
        sink = nullptr;
    });
    TestSource::Layout layout;
    layout.format = SPA_VIDEO_FORMAT_NV12;
    TestSource source(layout);
    QVERIFY(QTest::qWaitFor([&] { return source.nodeId() != SPA_ID_INVALID; }, 5000));
    for (int attempt = 0; attempt < 2; ++attempt) {
        PipeWireStream stream;
        QSignalSpy ended(&stream, &PipeWireStream::ended);
        const int fd = connectToPipeWire();
        QVERIFY(fd >= 0);
        QDBusUnixFileDescriptor remote;
        remote.giveFileDescriptor(fd);
        QString why;
        QVERIFY2(stream.open(remote, source.nodeId(), &why), qPrintable(why));
        QVERIFY(ended.wait(5000));
    }
    const QString line = QStringLiteral("The screen cast offers only NV12 frames, none of which can be read.");
    QVERIFY2(lines.count(line) == 1, qPrintable(lines.join(QLatin1Char('\n'))));
}

// A desktop that offers deeper samples before 8-bit ones (Mutter with HDR on offers
// both) is read in 8 bits, which it converted itself, in place.
void TestScreenCast::stream_takes8Bit_whenDeeperIsOfferedFirst()
{
    TestSource::Layout layout;
    layout.format = SPA_VIDEO_FORMAT_xRGB_210LE;
    layout.alsoOffered = SPA_VIDEO_FORMAT_BGRx;
    layout.transfer = SampleConverter::SpaTransferPq;
    TestSource source(layout);
    PipeWireStream stream;
    QSignalSpy frames(&stream, &PipeWireStream::frameReady);
    QString why;
    QVERIFY2(connectStream(source, stream, &why), qPrintable(why));
    QCOMPARE(stream.formatName(), QStringLiteral("BGRx"));
    QVERIFY(source.produce());
    QVERIFY(frames.wait(5000));
    QVideoFrame frame = frames.takeFirst().at(0).value<QVideoFrame>();
    QVERIFY(frame.map(QVideoFrame::ReadOnly));
    frame.unmap();
    const PipeWireStream::Stats stats = stream.stats();
    QCOMPARE(stats.mapsInPlace, stats.maps);
}

void TestScreenCast::screenCast_streamsDesktopInPlace_andKeepsPortalsToken()
{
    // The compositor sends frames when the screen changes: a moving pattern on it.
    e2e::TestPattern screen;
    QString why;
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0);
    QTemporaryDir state;
    const RestoreTokenStore store(state.filePath(QStringLiteral("lumavane/screencast-restore-token")));
    QVideoFrame frame;
    {
        ScreenCastSource source(nullptr, store);
        QSignalSpy frames(&source, &FrameSource::frameReady);
        source.start();
        QVERIFY2(frames.wait(15000), "no frame from the portal");
        frame = frames.first().at(0).value<QVideoFrame>();
        QCOMPARE(frame.size(), QSize(1920, 1080));
        QVideoFrame mapped = frame;
        QVERIFY(mapped.map(QVideoFrame::ReadOnly));
        const QString where = mappingOf(mapped.bits(0));
        mapped.unmap();
        qInfo("the compositor's frame is read where it lies: %s", qPrintable(where));
        QVERIFY2(where.section(QLatin1Char(' '), 0, 0).endsWith(QLatin1Char('s')), qPrintable(where));
        QVERIFY(source.stream());
        const PipeWireStream::Stats stats = source.stream()->stats();
        QCOMPARE(stats.mapsInPlace, stats.maps);
            QVERIFY2(stats.maxHeld <= 2, qPrintable(QString::number(stats.maxHeld)));
    }
    // The source went with its stream while the frame was still held: the frame
    // reads nothing now instead of memory that is gone.
    QVERIFY(!frame.map(QVideoFrame::ReadOnly));
    frame = QVideoFrame();

    // xdg-desktop-portal-wlr hands out a token: it is kept, for the user only.
    QString warning;
    const QString token = store.load(&warning);
    if (token.isEmpty())
        QSKIP("this portal gives no restore token");
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(store.path()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    // The next session sends it and keeps the one that comes back.
    QStringList lines;
    static QStringList *sink = nullptr;
    sink = &lines;
    const QtMessageHandler old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
        if (sink)
            sink->append(m);
    });
    QLoggingCategory::setFilterRules(QStringLiteral("lumavane.capture.debug=true"));
    {
        ScreenCastSource again(nullptr, store);
        QSignalSpy frames(&again, &FrameSource::frameReady);
        again.start();
        const bool got = frames.wait(15000);
        qInstallMessageHandler(old);
        sink = nullptr;
        QVERIFY2(got, qPrintable(lines.join(QLatin1Char('\n'))));
    }
    QLoggingCategory::setFilterRules(QString());
    QVERIFY2(lines.contains(QStringLiteral("Screen-cast session starting with a restore token")),
             qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(!store.load().isEmpty());
}

namespace {

// The colours at the centres of a picture's quadrants, for the log.
QString quadrantColours(const QImage &picture)
{
    const int w = picture.width(), h = picture.height();
    const auto at = [&](int x, int y) { return picture.pixelColor(x, y).name(); };
    return QStringLiteral("TL %1 TR %2 BL %3 BR %4")
        .arg(at(w / 4, h / 4), at(3 * w / 4, h / 4), at(w / 4, 3 * h / 4), at(3 * w / 4, 3 * h / 4));
}

bool sway(const QString &command, QString *why)
{
    return e2e::runToEnd(QStringLiteral("swaymsg"), {command}, QProcessEnvironment::systemEnvironment(), why).has_value();
}

// The desktop's screen through our own portal session, shrunk as lumavane does (by 8
// on the CPU), until a picture shows `expected` at the upright size `screen`; the
// pictures that did not, in their order, in `others`. Empty when one did; else why not.
QString awaitUpright(ScreenCastSource &source, e2e::TestPattern &pattern, const e2e::Quadrants &expected, QSize screen,
                     QStringList *others, int timeoutMs = 15000)
{
    QSignalSpy frames(&source, &FrameSource::frameReady);
    FrameShrinker shrinker(FrameShrinker::Backend::CpuOnly);
    QDeadlineTimer deadline(timeoutMs);
    QString last = QStringLiteral("no frame");
    while (!deadline.hasExpired()) {
        if (frames.isEmpty() && !frames.wait(500)) {
            pattern.refresh();
            continue;
        }
        const QVideoFrame frame = frames.takeLast().at(0).value<QVideoFrame>();
        frames.clear();
        // A buffer the stream took back before it was read (the stream renegotiated,
        // the portal went) maps to nothing; the next frame is read instead. Only if
        // every frame is like that does it end as the failure.
        if (!shrinker.load(frame)) {
            last = QStringLiteral("a frame that cannot be read");
            if (others && (others->isEmpty() || others->last() != last))
                others->append(last);
            pattern.refresh();
            continue;
        }
        const QSize size = shrinker.frameSize();
        shrinker.shrink(size / 8);
        const QImage picture = shrinker.readBack();
        const QString mismatch = e2e::quadrantMismatch(picture, expected, e2e::kTolerance);
        const QString seen = QStringLiteral("%1x%2 %3").arg(size.width()).arg(size.height()).arg(quadrantColours(picture));
        if (size == screen && mismatch.isEmpty()) {
            qInfo("upright: %s", qPrintable(seen));
            return {};
        }
        last = seen + QStringLiteral(": ") + mismatch;
        if (others && (others->isEmpty() || others->last() != seen))
            others->append(seen);
        pattern.refresh();
    }
    return last;
}

} // namespace

// sway turns and mirrors its output on request and sends the buffers as the output
// lies, saying how in the video transform: the pictures show the screen as it is seen.
void TestScreenCast::desktop_turnedOutputsComeUpright_data()
{
    QTest::addColumn<QString>("transform");
    QTest::addColumn<QSize>("screen");
    QTest::newRow("90") << QStringLiteral("90") << QSize(1080, 1920);
    QTest::newRow("180") << QStringLiteral("180") << QSize(1920, 1080);
    QTest::newRow("270") << QStringLiteral("270") << QSize(1080, 1920);
    QTest::newRow("flipped") << QStringLiteral("flipped") << QSize(1920, 1080);
    QTest::newRow("flipped-90") << QStringLiteral("flipped-90") << QSize(1080, 1920);
    QTest::newRow("flipped-270") << QStringLiteral("flipped-270") << QSize(1080, 1920);
}

void TestScreenCast::desktop_turnedOutputsComeUpright()
{
    QFETCH(QString, transform);
    QFETCH(QSize, screen);
    QString why;
    QVERIFY2(sway(QStringLiteral("output HEADLESS-1 transform %1").arg(transform), &why), qPrintable(why));
    const auto normal = qScopeGuard([] { sway(QStringLiteral("output HEADLESS-1 transform normal"), nullptr); });
    e2e::TestPattern pattern;
    QVERIFY2(pattern.start(&why), qPrintable(why));
    QVERIFY(pattern.show(e2e::kWarm) > 0);
    QTemporaryDir state;
    const RestoreTokenStore store(state.filePath(QStringLiteral("token")));
    ScreenCastSource source(nullptr, store);
    source.start();
    QStringList others;
    const QString failure = awaitUpright(source, pattern, e2e::kWarm, screen, &others);
    if (!others.isEmpty())
        qInfo("before it: %s", qPrintable(others.join(QStringLiteral("; "))));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// A transform changed while the cast runs renegotiates the stream at the same size;
// the pictures come upright again.
void TestScreenCast::desktop_transformChangedWhileStreaming_comesUpright()
{
    QString why;
    const auto normal = qScopeGuard([] { sway(QStringLiteral("output HEADLESS-1 transform normal"), nullptr); });
    e2e::TestPattern pattern;
    QVERIFY2(pattern.start(&why), qPrintable(why));
    QVERIFY(pattern.show(e2e::kWarm) > 0);
    QTemporaryDir state;
    const RestoreTokenStore store(state.filePath(QStringLiteral("token")));
    ScreenCastSource source(nullptr, store);
    source.start();
    QString failure = awaitUpright(source, pattern, e2e::kWarm, QSize(1920, 1080), nullptr);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString backend = QStringLiteral("org.freedesktop.impl.portal.desktop.wlr");
    QDBusServiceWatcher watcher(backend, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForUnregistration);
    QSignalSpy backendGone(&watcher, &QDBusServiceWatcher::serviceUnregistered);
    QVERIFY2(sway(QStringLiteral("output HEADLESS-1 transform 90"), &why), qPrintable(why));
    QStringList between;
    failure = awaitUpright(source, pattern, e2e::kWarm, QSize(1080, 1920), &between);
    qInfo("%lld pictures on the way: %s", qlonglong(between.size()), qPrintable(between.join(QStringLiteral("; "))));
    // xdg-desktop-portal-wlr 0.8.4 on headless wlroots 0.20 dies on that renegotiation
    // (its ext-image-copy-capture session asks for a second frame object, a protocol
    // error), whatever the consumer does; there is no cast left to judge then.
    if (!backendGone.isEmpty())
        QSKIP("xdg-desktop-portal-wlr left the bus when the output turned");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// An output drawn at 10 bits a channel is offered as xRGB_210LE only (no
// colorimetry); it is read, and its colours are the screen's.
void TestScreenCast::desktop_tenBitOutput_comesInItsColours()
{
    QString why;
    if (!sway(QStringLiteral("output HEADLESS-1 render_bit_depth 10"), &why))
        QSKIP(qPrintable(QStringLiteral("this sway takes no render_bit_depth: ") + why));
    const auto eight = qScopeGuard([] { sway(QStringLiteral("output HEADLESS-1 render_bit_depth 8"), nullptr); });
    e2e::TestPattern pattern;
    QVERIFY2(pattern.start(&why), qPrintable(why));
    QVERIFY(pattern.show(e2e::kWarm) > 0);
    QTemporaryDir state;
    const RestoreTokenStore store(state.filePath(QStringLiteral("token")));
    ScreenCastSource source(nullptr, store);
    source.start();
    const QString failure = awaitUpright(source, pattern, e2e::kWarm, QSize(1920, 1080), nullptr);
    QVERIFY2(source.stream(), qPrintable(failure));
    qInfo("the stream's format: %s", qPrintable(source.stream()->formatName()));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

namespace {
// --- a fake portal on a private bus ---

// What Start's streams hold: a(ua{sv}), with size (ii) among the properties.
struct FakeStream {
    uint node = 0;
    QVariantMap props;
};
struct FakeSize {
    int w = 0, h = 0;
};
QDBusArgument &operator<<(QDBusArgument &a, const FakeStream &s)
{
    a.beginStructure();
    a << s.node << s.props;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, FakeStream &s)
{
    a.beginStructure();
    a >> s.node >> s.props;
    a.endStructure();
    return a;
}
QDBusArgument &operator<<(QDBusArgument &a, const FakeSize &s)
{
    a.beginStructure();
    a << s.w << s.h;
    a.endStructure();
    return a;
}
const QDBusArgument &operator>>(const QDBusArgument &a, FakeSize &s)
{
    a.beginStructure();
    a >> s.w >> s.h;
    a.endStructure();
    return a;
}

} // namespace

Q_DECLARE_METATYPE(FakeStream)
Q_DECLARE_METATYPE(FakeSize)

namespace {

// How the fake portal goes wrong; the stranger is another connection on the bus.
enum class Fault {
    None,                 // answers every step as a portal does
    SilentCreateSession,  // takes CreateSession and never answers
    StrangerResponds,     // never answers; a stranger sends Response on the request's path
    BadResponseSignature, // answers CreateSession with Response of signature "us"
    SessionHandleNumber,  // session_handle is a number
    StreamsString,        // Start's streams is a string
    StreamsWrongType,     // Start's streams is a(us)
    SilentStart,          // Start's dialog never answers
    SilentRemote,         // OpenPipeWireRemote never answers
    StrangerCloses,       // once open, a stranger sends Closed, then the portal does
    SeveralStreams,       // Start lists a window, a monitor of no screen, then the real monitor
    StartUnsupported,     // Start ends with response 2, as KWin without OpenGL does
};

class FakePortal : public QDBusVirtualObject
{
public:
    FakePortal(QDBusConnection bus, Fault fault)
        : _bus(bus)
        , _fault(fault)
    {
        sinceCreated.start();
    }

    QString introspect(const QString &) const override { return QString(); }

    bool handleMessage(const QDBusMessage &m, const QDBusConnection &) override
    {
        calls << m.member();
        if (m.member() == QLatin1String("GetAll")) {
            QVariantMap props{{QStringLiteral("version"), uint(4)}, {QStringLiteral("AvailableCursorModes"), uint(1)}};
            _bus.send(m.createReply(QVariant::fromValue(props)));
            return true;
        }
        if (m.member() == QLatin1String("Close")) {
            closedPath = m.path();
            _bus.send(m.createReply());
            return true;
        }
        if (m.member() == QLatin1String("OpenPipeWireRemote")) {
            if (_fault == Fault::SilentRemote)
                return true;
            int fds[2];
            if (::pipe(fds) != 0)
                return false;
            _bus.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[0]))));
            ::close(fds[0]);
            ::close(fds[1]);
            if (_fault == Fault::StrangerCloses)
                opened = true;
            return true;
        }
        // The requests: the Request object's path from the caller's name and token.
        const QVariant last = m.arguments().value(m.arguments().size() - 1);
        const QVariantMap options = last.metaType() == QMetaType::fromType<QDBusArgument>()
            ? qdbus_cast<QVariantMap>(last.value<QDBusArgument>())
            : last.toMap();
        QString sender = m.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        _bus.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        lastRequest = request;
        QVariantMap results;
        if (m.member() == QLatin1String("CreateSession")) {
            session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                          .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
            if (_fault == Fault::SilentCreateSession || _fault == Fault::StrangerResponds)
                return true;
            if (_fault == Fault::SessionHandleNumber)
                results.insert(QStringLiteral("session_handle"), uint(7));
            else
                results.insert(QStringLiteral("session_handle"), session);
            if (_fault == Fault::BadResponseSignature) {
                QDBusMessage wrong = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                                QStringLiteral("Response"));
                wrong << uint(0) << session;
                _bus.send(wrong);
                return true;
            }
        } else if (m.member() == QLatin1String("Start")) {
            startMs << sinceCreated.elapsed();
            if (_fault == Fault::SilentStart)
                return true;
            if (_fault == Fault::StartUnsupported) {
                respond(_bus, request, 2, {});
                return true;
            }
            FakeStream stream{42, {{QStringLiteral("size"), QVariant::fromValue(FakeSize{64, 48})}}};
            if (_fault == Fault::StreamsString)
                results.insert(QStringLiteral("streams"), QStringLiteral("42"));
            else if (_fault == Fault::SeveralStreams) {
                const auto at = [](uint node, uint type, FakeSize size, FakeSize position) {
                    return FakeStream{node, {{QStringLiteral("source_type"), type},
                                             {QStringLiteral("size"), QVariant::fromValue(size)},
                                             {QStringLiteral("position"), QVariant::fromValue(position)}}};
                };
                results.insert(QStringLiteral("streams"),
                               QVariant::fromValue(QList<FakeStream>{at(40, 2, {64, 48}, {0, 0}),
                                                                     at(41, 1, {32, 24}, {64, 0}),
                                                                     at(42, 1, {64, 48}, {0, 0})}));
            } else if (_fault == Fault::StreamsWrongType)
                results.insert(QStringLiteral("streams"),
                               QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/x")}));
            else
                results.insert(QStringLiteral("streams"), QVariant::fromValue(QList<FakeStream>{stream}));
        }
        respond(_bus, request, 0, results);
        return true;
    }

    static void respond(QDBusConnection from, const QString &request, uint code, const QVariantMap &results)
    {
        QDBusMessage r = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                    QStringLiteral("Response"));
        r << code << results;
        from.send(r);
    }

    QStringList calls;
    QList<qint64> startMs; // when each Start came
    QElapsedTimer sinceCreated;
    QString lastRequest;
    QString session;
    QString closedPath;
    bool opened = false;

private:
    QDBusConnection _bus;
    Fault _fault;
};

} // namespace

Q_DECLARE_METATYPE(Fault)

namespace {
// A bus of the test's own, with nothing on it but the test's connections; its
// address, or empty.
QString startPrivateBus(const QTemporaryDir &dir, QProcess &daemon)
{
    QFile conf(dir.filePath(QStringLiteral("bus.conf")));
    if (!conf.open(QIODevice::WriteOnly))
        return QString();
    conf.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                   .arg(dir.filePath(QStringLiteral("bus")))
                   .toUtf8());
    conf.close();
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                                                 QStringLiteral("--config-file=") + conf.fileName()});
    if (!daemon.waitForReadyRead(10000))
        return QString();
    return QString::fromUtf8(daemon.readLine().trimmed());
}
} // namespace

void TestScreenCast::portal_heedsOnlyThePortal_andBoundsItsRequests_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("outcome"); // opened, failed:<text>, dialog, closed
    QTest::newRow("a portal that answers") << Fault::None << "opened";
    QTest::newRow("CreateSession unanswered") << Fault::SilentCreateSession << "failed:did not answer CreateSession";
    QTest::newRow("Response from a stranger") << Fault::StrangerResponds << "failed:did not answer CreateSession";
    QTest::newRow("Response of another signature") << Fault::BadResponseSignature << "failed:did not answer CreateSession";
    QTest::newRow("session_handle a number") << Fault::SessionHandleNumber << "failed:CreateSession gave no session";
    QTest::newRow("streams a string") << Fault::StreamsString << "failed:Start gave no stream";
    QTest::newRow("streams of another type") << Fault::StreamsWrongType << "failed:Start gave no stream";
    QTest::newRow("Start's dialog open long") << Fault::SilentStart << "dialog";
    QTest::newRow("OpenPipeWireRemote unanswered") << Fault::SilentRemote << "failed:did not answer OpenPipeWireRemote";
    QTest::newRow("Closed from a stranger, then from the portal") << Fault::StrangerCloses << "closed";
    QTest::newRow("several streams, the real monitor last") << Fault::SeveralStreams << "opened";
}

void TestScreenCast::portal_heedsOnlyThePortal_andBoundsItsRequests()
{
    QFETCH(Fault, fault);
    QFETCH(QString, outcome);
    qDBusRegisterMetaType<FakeStream>();
    qDBusRegisterMetaType<QList<FakeStream>>();
    qDBusRegisterMetaType<FakeSize>();

    QTemporaryDir dir;
    QProcess daemon;
    auto stopDaemon = qScopeGuard([&] { daemon.kill(); daemon.waitForFinished(); });
    const QString address = startPrivateBus(dir, daemon);
    QVERIFY(!address.isEmpty());
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    QDBusConnection portalBus = QDBusConnection::connectToBus(address, QStringLiteral("portal ") + tag);
    QDBusConnection stranger = QDBusConnection::connectToBus(address, QStringLiteral("stranger ") + tag);
    QDBusConnection clientBus = QDBusConnection::connectToBus(address, QStringLiteral("client ") + tag);
    auto disconnect = qScopeGuard([&] {
        QDBusConnection::disconnectFromBus(QStringLiteral("portal ") + tag);
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger ") + tag);
        QDBusConnection::disconnectFromBus(QStringLiteral("client ") + tag);
    });
    QVERIFY(portalBus.isConnected() && stranger.isConnected() && clientBus.isConnected());
    FakePortal fake(portalBus, fault);
    QVERIFY(portalBus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &fake,
                                            QDBusConnection::SubPath));
    QVERIFY(portalBus.registerService(QString::fromLatin1(PortalScreenCast::kService)));

    auto cast = std::make_unique<PortalScreenCast>(nullptr, clientBus);
    constexpr int kBoundMs = 600;
    constexpr int kNoteMs = 800;
    cast->setBounds(kBoundMs, kNoteMs);
    cast->setScreens({QRect(0, 0, 64, 48)});
    QStringList seen;
    QSize size;
    QObject::connect(cast.get(), &PortalScreenCast::opened, [&](const QDBusUnixFileDescriptor &, quint32 node, QSize s) {
        seen << QStringLiteral("opened %1").arg(node);
        size = s;
    });
    QObject::connect(cast.get(), &PortalScreenCast::failed, [&](const QString &why) { seen << "failed:" + why; });
    QObject::connect(cast.get(), &PortalScreenCast::closed, [&] { seen << QStringLiteral("closed"); });
    QObject::connect(cast.get(), &PortalScreenCast::cancelled, [&] { seen << QStringLiteral("cancelled"); });
    QObject::connect(cast.get(), &PortalScreenCast::dialogStillOpen, [&] { seen << QStringLiteral("dialog"); });
    QElapsedTimer since;
    since.start();
    cast->start(QString());

    if (fault == Fault::StrangerResponds) {
        // Whatever the stranger says on the request's path, even "here is your session".
        QTRY_VERIFY(!fake.lastRequest.isEmpty());
        FakePortal::respond(stranger, fake.lastRequest, 0, {{QStringLiteral("session_handle"), fake.session}});
        FakePortal::respond(stranger, fake.lastRequest, 1, {});
    }
    if (fault == Fault::StrangerCloses) {
        QTRY_VERIFY(fake.opened);
        QTRY_COMPARE(seen.size(), 1);
        stranger.send(QDBusMessage::createSignal(fake.session, QStringLiteral("org.freedesktop.portal.Session"),
                                                 QStringLiteral("Closed")));
        QTest::qWait(500);
        QCOMPARE(seen, QStringList{"opened 42"});
        portalBus.send(QDBusMessage::createSignal(fake.session, QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Closed")));
    }
    const QString expected = outcome == QLatin1String("opened") ? QStringLiteral("opened 42") : outcome;
    const auto outcomeSeen = [&] {
        return std::any_of(seen.cbegin(), seen.cend(), [&](const QString &e) {
            return e.section(QLatin1Char(':'), 0, 0) == expected.section(QLatin1Char(':'), 0, 0)
                && e.contains(expected.section(QLatin1Char(':'), 1));
        });
    };
    QVERIFY2(QTest::qWaitFor(outcomeSeen, 5000), qPrintable(seen.join(QLatin1Char('|'))));
    const qint64 took = since.elapsed();
    // Past the outcome nothing more comes: a bounded step fails once, the dialog
    // is mentioned once, and Start itself is never given up.
    QTest::qWait(fault == Fault::SilentStart ? 2 * kNoteMs : 300);
    QVERIFY2(seen.size() == (fault == Fault::StrangerCloses ? 2 : 1), qPrintable(seen.join(QLatin1Char('|'))));
    if (expected.contains(QLatin1String("did not answer")))
        QVERIFY2(took >= kBoundMs - 50 && took < kBoundMs + 1500, qPrintable(QString::number(took)));
    if (fault == Fault::None || fault == Fault::SeveralStreams)
        QCOMPARE(size, QSize(64, 48));
    if (fault == Fault::SeveralStreams) {
        QCOMPARE(cast->streamCount(), 3);
        QCOMPARE(cast->streamInfo().position, QPoint(0, 0));
        QCOMPARE(cast->streamInfo().sourceType, 1u);
    }
    if (fault == Fault::StrangerResponds || fault == Fault::BadResponseSignature)
        QVERIFY2(!fake.calls.contains(QStringLiteral("SelectSources")), qPrintable(fake.calls.join(QLatin1Char(' '))));

    // The session is closed when it goes, also one whose creation was never
    // answered; one the portal closed itself is not closed again.
    cast.reset();
    if (fault == Fault::StrangerCloses) {
        QTest::qWait(300);
        QVERIFY(fake.closedPath.isEmpty());
    } else {
        QTRY_COMPARE(fake.closedPath, fake.session);
    }
}

// KWin without OpenGL shows its dialog, then ends Start with 2. A source that
// asked again every 5 s would put the dialog up for ever: the pauses grow, the
// reason is said once, and resume() (SIGUSR1) asks at once.
void TestScreenCast::portal_startFailsAfterAsking_asksAgainAtAPersonsPace()
{
    qDBusRegisterMetaType<FakeStream>();
    qDBusRegisterMetaType<QList<FakeStream>>();
    qDBusRegisterMetaType<FakeSize>();
    QTemporaryDir dir;
    QProcess daemon;
    auto stopDaemon = qScopeGuard([&] { daemon.kill(); daemon.waitForFinished(); });
    const QString address = startPrivateBus(dir, daemon);
    QVERIFY(!address.isEmpty());
    QDBusConnection portalBus = QDBusConnection::connectToBus(address, QStringLiteral("portal asked"));
    QDBusConnection clientBus = QDBusConnection::connectToBus(address, QStringLiteral("client asked"));
    auto disconnect = qScopeGuard([&] {
        QDBusConnection::disconnectFromBus(QStringLiteral("portal asked"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client asked"));
    });
    QVERIFY(portalBus.isConnected() && clientBus.isConnected());
    FakePortal fake(portalBus, Fault::StartUnsupported);
    QVERIFY(portalBus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &fake,
                                            QDBusConnection::SubPath));
    QVERIFY(portalBus.registerService(QString::fromLatin1(PortalScreenCast::kService)));

    static QStringList *sink = nullptr;
    static QtMessageHandler old = nullptr;
    QStringList lines;
    sink = &lines;
    old = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &m) {
        if (sink && type == QtWarningMsg)
            sink->append(m);
        else if (old)
            old(type, context, m);
    });
    auto restore = qScopeGuard([&] {
        qInstallMessageHandler(old);
        sink = nullptr;
    });

    // No screen choice yet: the desktop asks.
    const RestoreTokenStore store(dir.filePath(QStringLiteral("lumavane/screencast-restore-token")));
    const QList<int> pauses{300, 900, 1800};
    {
        ScreenCastSource source(nullptr, store, clientBus);
        source.setAskRetryPauses(pauses);
        source.start();
        QVERIFY2(QTest::qWaitFor([&] { return fake.startMs.size() >= 4; }, 15000),
                 qPrintable(QString::number(fake.startMs.size())));
        QStringList gaps;
        for (int i = 1; i < 4; ++i) {
            const qint64 gap = fake.startMs.at(i) - fake.startMs.at(i - 1);
            gaps << QString::number(gap);
            QVERIFY2(gap >= pauses.at(i - 1) - 50 && gap < pauses.at(i - 1) + 1500, qPrintable(gaps.join(QLatin1Char(' '))));
        }
        qInfo("Starts that asked and failed, asked again after %s ms", qPrintable(gaps.join(QLatin1Char(' '))));
        // The last pause repeats: none sooner.
        QTest::qWait(pauses.last() / 2);
        QCOMPARE(fake.startMs.size(), 4);
        // SIGUSR1's resume(): at once, not at the end of the pause.
        const qint64 resumed = fake.sinceCreated.elapsed();
        source.resume();
        QVERIFY(QTest::qWaitFor([&] { return fake.startMs.size() == 5; }, 2000));
        QVERIFY2(fake.startMs.last() - resumed < pauses.last() / 2, qPrintable(QString::number(fake.startMs.last() - resumed)));
        source.stop();
    }
    const qsizetype told = std::count_if(lines.cbegin(), lines.cend(), [](const QString &l) {
        return l.contains(QLatin1String("asked to share the screen but could not share it"));
    });
    QVERIFY2(told == 1, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(lines.first().contains(QLatin1String("response 2")), qPrintable(lines.first()));
    QVERIFY2(!lines.join(QLatin1Char('\n')).contains(QLatin1String("every 5 seconds")), qPrintable(lines.join(QLatin1Char('\n'))));
}

// The desktop's portal dies (SIGKILL, as in a crash) under a running stream: the
// stream is lost, not stopped nor gone with its screen, and captureLost() says so
// at once, once, for the LEDs to drop the last picture.
void TestScreenCast::portal_backendGoes_streamLostSaysSoOnce()
{
    // A desktop of the test's own: its portal may die.
    e2e::WaylandSession session;
    QString why;
    QVERIFY2(session.start({}, &why), qPrintable(why));
    auto stopSession = qScopeGuard([&] { session.stop(&why); });
    const QProcessEnvironment env = session.environment();
    e2e::TestPattern screen(env);
    QVERIFY2(screen.start(&why), qPrintable(why));
    QVERIFY(screen.animate() > 0);
    QDBusConnection bus = QDBusConnection::connectToBus(env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")),
                                                        QStringLiteral("own desktop"));
    auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("own desktop")); });
    QVERIFY(bus.isConnected());
    QTemporaryDir state;
    const RestoreTokenStore store(state.filePath(QStringLiteral("lumavane/screencast-restore-token")));
    {
        ScreenCastSource source(nullptr, store, bus);
        QSignalSpy frames(&source, &FrameSource::frameReady);
        QSignalSpy lost(&source, &FrameSource::captureLost);
        QSignalSpy gone(&source, &FrameSource::screenGone);
        QSignalSpy stopped(&source, &FrameSource::stoppedByUser);
        source.start();
        QVERIFY2(frames.wait(15000), "no frame from the portal");

        const QDBusReply<uint> pid = bus.interface()->servicePid(QStringLiteral("org.freedesktop.impl.portal.desktop.wlr"));
        QVERIFY2(pid.isValid() && pid.value() > 0, qPrintable(pid.error().message()));
        QElapsedTimer since;
        since.start();
        QCOMPARE(::kill(pid_t(pid.value()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(lost.size() == 1, 3000);
        qInfo("the portal killed: captureLost %lld ms later", since.elapsed());
        // The retries that follow are part of the same outage.
        QTest::qWait(6000);
        QCOMPARE(lost.size(), 1);
        QCOMPARE(gone.size(), 0);
        QCOMPARE(stopped.size(), 0);
        source.stop();
    }
}

QTEST_GUILESS_MAIN(TestScreenCast)
#include "tst_screencast.moc"
