// Where a PipeWire buffer's picture lies, or why it is skipped: buffers described by
// hand (the spa_buffer, its one data plane and chunk, the header, video-crop and
// video-damage metadata), so that every branch is reached without a PipeWire daemon.
#include "pipewire/bufferlayout.h"

#include <QtTest>

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <vector>

namespace {

// One buffer as a producer would describe it; by default a readable 64x48 BGRx
// frame with rows of 256 bytes and a header without flags.
struct BufferShape {
    // The size, the format and bytesPerPixel are not part of a spa_buffer; the tests hand them to
    // bufferLayout beside it.
    QSize size{64, 48};
    QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_BGRX8888;
    // 0 or 1, since HandMadeBuffer has a single spa_data to point at.
    uint32_t datas = 1;
    uint32_t type = SPA_DATA_MemFd;
    bool mapped = true;
    // 12288 bytes, the size of the plane and also of the memory really allocated for it.
    uint32_t maxsize = 64 * 4 * 48;
    uint32_t offset = 0;
    // What the producer says it filled. It is set apart from maxsize, so a row can have an empty
    // chunk in a plane of full size.
    uint32_t chunkSize = 64 * 4 * 48;
    int32_t stride = 64 * 4;
    int32_t chunkFlags = SPA_CHUNK_FLAG_NONE;
    bool header = true;
    uint32_t headerFlags = 0;
    bool crop = false;
    // The position is signed and may lie outside the frame; the size is unsigned, and 0 x 0 stands
    // for no crop.
    int32_t cropX = 0, cropY = 0;
    uint32_t cropWidth = 0, cropHeight = 0;
    int transform = -1; // the video transform meta's value; no meta when -1
    int bytesPerPixel = 4;
    // The video damage meta's rectangles, in room for `damageRoom`; no meta when 0.
    QList<QRect> damage;
    // The number of entries in the meta's array. Those beyond the rectangles in damage stay zero,
    // and the first of them acts as the end marker.
    int damageRoom = 0;
};

// The structs of a spa_buffer for a BufferShape, kept together while the buffer is read.
class HandMadeBuffer
{
public:
    // Copies the shape into the structs and links them by pointers to this object's own members. A
    // copy of the object would still point into the first one, so the tests build it in place and
    // keep it until they are done with the layout.
    explicit HandMadeBuffer(const BufferShape &shape) : _memory(shape.maxsize)
    {
        _chunk.offset = shape.offset;
        _chunk.size = shape.chunkSize;
        _chunk.stride = shape.stride;
        _chunk.flags = shape.chunkFlags;
        _data.type = shape.type;
        // There is no file behind the buffer even when its type is MemFd or DmaBuf; the pixels can
        // be reached through the data pointer alone.
        _data.fd = -1;
        _data.maxsize = shape.maxsize;
        _data.data = shape.mapped ? _memory.data() : nullptr;
        _data.chunk = &_chunk;
        _header.flags = shape.headerFlags;
        _crop.region.position.x = shape.cropX;
        _crop.region.position.y = shape.cropY;
        _crop.region.size.width = shape.cropWidth;
        _crop.region.size.height = shape.cropHeight;
        if (shape.header)
            _metas.push_back({SPA_META_Header, sizeof _header, &_header});
        if (shape.crop)
            _metas.push_back({SPA_META_VideoCrop, sizeof _crop, &_crop});
        // For -1 this stores a huge number, but the meta is then not listed, so nobody finds it
        // through the buffer.
        _transform.transform = uint32_t(shape.transform);
        if (shape.transform >= 0)
            _metas.push_back({SPA_META_VideoTransform, sizeof _transform, &_transform});
        // New entries are zeroed, which makes the unused ones end markers. The resize comes before
        // the meta takes the array's address, as it may move the array.
        _damage.resize(size_t(shape.damageRoom));
        // Rectangles that do not fit the room are left out, so the index stays inside the array.
        for (qsizetype i = 0; i < shape.damage.size() && i < shape.damageRoom; ++i) {
            const QRect &r = shape.damage[i];
            _damage[size_t(i)].region = SPA_REGION(r.x(), r.y(), uint32_t(r.width()), uint32_t(r.height()));
        }
        if (shape.damageRoom > 0)
            _metas.push_back({SPA_META_VideoDamage, uint32_t(_damage.size() * sizeof(spa_meta_region)), _damage.data()});
        // The address and the count are taken after the last push_back, because growing the vector
        // can move its elements.
        _buffer.n_metas = uint32_t(_metas.size());
        _buffer.metas = _metas.data();
        _buffer.n_datas = shape.datas;
        _buffer.datas = &_data;
    }

    // Valid as long as this object lives.
    const spa_buffer &buffer() const { return _buffer; }
    const uchar *memory() const { return _memory.data(); }

private:
    std::vector<uchar> _memory;
    // The braces zero the fields that the constructor does not set.
    spa_chunk _chunk{};
    spa_data _data{};
    spa_meta_header _header{};
    spa_meta_region _crop{};
    spa_meta_videotransform _transform{};
    std::vector<spa_meta_region> _damage;
    std::vector<spa_meta> _metas;
    spa_buffer _buffer{};
};

// Applies change to a default shape, so a row states just what makes it differ from a plain
// readable frame.
template<class Change>
BufferShape with(Change change)
{
    BufferShape shape;
    change(shape);
    return shape;
}

} // namespace

// Lets QTest keep a BufferShape in a table column. The macro specialises a Qt template and so has
// to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(BufferShape)

class TestBufferLayout : public QObject
{
    Q_OBJECT

private slots:
    void readsPicture_data();
    void readsPicture();
    void refusesBuffer_data();
    void refusesBuffer();
    void saysHowToTurnUpright_data();
    void saysHowToTurnUpright();
    void readsDamage_data();
    void readsDamage();
};

// offset and bytes describe the span that is read: from the first pixel of the area to the end of
// the last row's pixels, without the padding after them.
void TestBufferLayout::readsPicture_data()
{
    QTest::addColumn<BufferShape>("shape");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("bytesPerLine");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QRect>("area");
    const QRect frame(0, 0, 64, 48);

    QTest::newRow("packed rows") << BufferShape() << qint64(0) << 256 << 256 * 48 << frame;
    // 47 full rows of 320 bytes and 256 bytes of pixels in the last give 15296, although the plane
    // holds 15360.
    QTest::newRow("rows padded to 320 bytes") << with([](BufferShape &s) {
        s.stride = 320;
        s.maxsize = s.chunkSize = 320 * 48;
    }) << qint64(0) << 320 << 320 * 47 + 256 << frame;
    // The padding after the last row need not be there.
    QTest::newRow("padded rows, the last one short") << with([](BufferShape &s) {
        s.stride = 320;
        s.maxsize = s.chunkSize = 320 * 47 + 256;
    }) << qint64(0) << 320 << 320 * 47 + 256 << frame;
    QTest::newRow("no stride: rows of the frame's width") << with([](BufferShape &s) { s.stride = 0; })
                                                         << qint64(0) << 256 << 256 * 48 << frame;
    // A negative stride does not turn the picture upside down here: the first row still starts at
    // offset 0.
    QTest::newRow("negative stride: rows of the frame's width") << with([](BufferShape &s) { s.stride = -256; })
                                                               << qint64(0) << 256 << 256 * 48 << frame;
    QTest::newRow("chunk offset") << with([](BufferShape &s) {
        s.offset = 1024;
        s.maxsize = 1024 + 256 * 48;
    }) << qint64(1024) << 256 << 256 * 48 << frame;
    QTest::newRow("chunk offset taken within maxsize") << with([](BufferShape &s) {
        s.maxsize = 512 + 256 * 48;
        // The offset is taken modulo maxsize: 13312 with a maxsize of 12800 leaves 512, and the
        // 12288 bytes of the picture then just fit.
        s.offset = s.maxsize + 512;
    }) << qint64(512) << 256 << 256 * 48 << frame;
    QTest::newRow("crop inside the frame") << with([](BufferShape &s) {
        s.crop = true;
        // The area starts 3 rows and 5 pixels in, at 3 * 256 + 5 * 4 = 788, and spans 20 full rows
        // and 31 pixels, 5244 bytes.
        s.cropX = 5, s.cropY = 3, s.cropWidth = 31, s.cropHeight = 21;
    }) << qint64(3 * 256 + 5 * 4) << 256 << 256 * 20 + 31 * 4 << QRect(5, 3, 31, 21);
    QTest::newRow("crop past the frame's corner, cut to it") << with([](BufferShape &s) {
        s.crop = true;
        // Columns 60 to 69 are cut at 64 and rows 40 to 49 at 48, which leaves 4 x 8. The span
        // starts at 10480 and has 1808 bytes, so it ends exactly at the plane's 12288.
        s.cropX = 60, s.cropY = 40, s.cropWidth = 10, s.cropHeight = 10;
    }) << qint64(40 * 256 + 60 * 4) << 256 << 256 * 7 + 4 * 4 << QRect(60, 40, 4, 8);
    QTest::newRow("padded and cropped") << with([](BufferShape &s) {
        s.stride = 300;
        s.maxsize = s.chunkSize = 300 * 48;
        s.crop = true;
        s.cropX = 1, s.cropY = 1, s.cropWidth = 62, s.cropHeight = 46;
    }) << qint64(300 + 4) << 300 << 300 * 45 + 62 * 4 << QRect(1, 1, 62, 46);
    QTest::newRow("crop of no size: the whole frame") << with([](BufferShape &s) {
        s.crop = true;
        // The position alone does not shift the picture when width and height are 0.
        s.cropX = 5, s.cropY = 3;
    }) << qint64(0) << 256 << 256 * 48 << frame;
    QTest::newRow("no metadata") << with([](BufferShape &s) { s.header = false; }) << qint64(0) << 256 << 256 * 48 << frame;
    // Only the corrupted flag may refuse a buffer, so a header with some other flag set has to
    // pass.
    QTest::newRow("header flag other than corrupted") << with([](BufferShape &s) { s.headerFlags = SPA_META_HEADER_FLAG_DISCONT; })
                                                      << qint64(0) << 256 << 256 * 48 << frame;
    QTest::newRow("MemPtr memory") << with([](BufferShape &s) { s.type = SPA_DATA_MemPtr; })
                                   << qint64(0) << 256 << 256 * 48 << frame;
    // Half floats: eight bytes a pixel.
    QTest::newRow("8 bytes a pixel, cropped") << with([](BufferShape &s) {
        // The format stays BGRx in this row, so the offset of 1576 can only come from the bytes
        // per pixel that are passed in.
        s.bytesPerPixel = 8;
        s.stride = 512;
        s.maxsize = s.chunkSize = 512 * 48;
        s.crop = true;
        s.cropX = 5, s.cropY = 3, s.cropWidth = 31, s.cropHeight = 21;
    }) << qint64(3 * 512 + 5 * 8) << 512 << 512 * 20 + 31 * 8 << QRect(5, 3, 31, 21);
}

void TestBufferLayout::readsPicture()
{
    QFETCH(BufferShape, shape);
    QFETCH(qint64, offset);
    QFETCH(int, bytesPerLine);
    QFETCH(int, bytes);
    QFETCH(QRect, area);
    // The layout's bits point into this object's memory, so it has to outlive the layout.
    const HandMadeBuffer b(shape);
    const BufferLayout layout = bufferLayout(b.buffer(), shape.size, shape.format, shape.bytesPerPixel);
    QVERIFY2(layout.readable(), qPrintable(layout.refusal));
    QCOMPARE(layout.offset, offset);
    QCOMPARE(layout.bits, b.memory() + offset);
    QCOMPARE(layout.bytesPerLine, bytesPerLine);
    QCOMPARE(layout.bytes, bytes);
    QCOMPARE(layout.area, area);
    // What is read lies in the buffer's memory.
    QVERIFY(layout.offset + layout.bytes <= qint64(shape.maxsize));
}

void TestBufferLayout::refusesBuffer_data()
{
    QTest::addColumn<BufferShape>("shape");
    QTest::addColumn<QString>("refusal");
    const QString noFormat = QStringLiteral("no data or no format");
    // The pointer to the plane is still set; the count of 0 is what has to stop the reading.
    QTest::newRow("no data plane") << with([](BufferShape &s) { s.datas = 0; }) << noFormat;
    QTest::newRow("no format") << with([](BufferShape &s) { s.format = QVideoFrameFormat::Format_Invalid; }) << noFormat;
    QTest::newRow("no size") << with([](BufferShape &s) { s.size = QSize(); }) << noFormat;
    QTest::newRow("memory not mapped") << with([](BufferShape &s) {
        s.mapped = false;
        s.type = SPA_DATA_DmaBuf;
    }) << QStringLiteral("memory not mapped (type %1)").arg(SPA_DATA_DmaBuf);
    // Two flags at once: the corrupted bit must be picked out of the mask, not compared with the
    // whole value.
    QTest::newRow("header marked corrupted")
        << with([](BufferShape &s) { s.headerFlags = SPA_META_HEADER_FLAG_CORRUPTED | SPA_META_HEADER_FLAG_DISCONT; })
        << QStringLiteral("marked corrupted");
    QTest::newRow("chunk marked corrupted") << with([](BufferShape &s) { s.chunkFlags = SPA_CHUNK_FLAG_CORRUPTED; })
                                            << QStringLiteral("marked corrupted");
    QTest::newRow("empty chunk") << with([](BufferShape &s) { s.chunkSize = 0; }) << QStringLiteral("empty");
    QTest::newRow("crop outside the frame") << with([](BufferShape &s) {
        s.crop = true;
        // The frame's columns are 0 to 63, so a crop from 64 on shares no pixel with it. Unlike a
        // crop of no size, this is refused and does not fall back to the whole frame.
        s.cropX = 64, s.cropY = 0, s.cropWidth = 10, s.cropHeight = 10;
    }) << QStringLiteral("crop outside the frame");
    QTest::newRow("crop at negative position, outside") << with([](BufferShape &s) {
        s.crop = true;
        s.cropX = -20, s.cropY = -20, s.cropWidth = 10, s.cropHeight = 10;
    }) << QStringLiteral("crop outside the frame");
    // 252 bytes hold 63 pixels, so rows would overlap. The total of 252 * 47 + 256 = 12100 would
    // fit, so the stride needs a check of its own.
    QTest::newRow("stride below width x 4") << with([](BufferShape &s) { s.stride = 252; })
                                            << QStringLiteral("64x48 with stride 252 does not fit its 12288 bytes");
    QTest::newRow("8 bytes a pixel, rows of 4") << with([](BufferShape &s) { s.bytesPerPixel = 8; })
                                                << QStringLiteral("64x48 with stride 256 does not fit its 12288 bytes");
    // The picture needs all 12288 bytes, and starting at 4 it would end at 12292.
    QTest::newRow("chunk offset pushes the picture past maxsize") << with([](BufferShape &s) { s.offset = 4; })
                                                                  << QStringLiteral("64x48 with stride 256 does not fit its 12288 bytes");
    // 47 rows of 320 bytes and 256 more are 15296, past the 12288 there are.
    QTest::newRow("stride x height past maxsize") << with([](BufferShape &s) { s.stride = 320; })
                                                  << QStringLiteral("64x48 with stride 320 does not fit its 12288 bytes");
    QTest::newRow("one byte short") << with([](BufferShape &s) { s.maxsize = 64 * 4 * 48 - 1; })
                                    << QStringLiteral("64x48 with stride 256 does not fit its 12287 bytes");
    QTest::newRow("crop reaching past maxsize") << with([](BufferShape &s) {
        // The plane holds 40 rows, but the crop takes rows 30 to 47 and so ends at 12288, beyond
        // 10240. The message names the crop's size, not the frame's.
        s.maxsize = 256 * 40;
        s.crop = true;
        s.cropX = 0, s.cropY = 30, s.cropWidth = 64, s.cropHeight = 18;
    }) << QStringLiteral("64x18 with stride 256 does not fit its 10240 bytes");
}

void TestBufferLayout::refusesBuffer()
{
    QFETCH(BufferShape, shape);
    QFETCH(QString, refusal);
    const HandMadeBuffer b(shape);
    const BufferLayout layout = bufferLayout(b.buffer(), shape.size, shape.format, shape.bytesPerPixel);
    QVERIFY(!layout.readable());
    QCOMPARE(layout.refusal, refusal);
    // A refused layout gives no address that a caller could read from by mistake.
    QCOMPARE(layout.bits, nullptr);
}

// The video transform says how the compositor turned the picture into the buffer
// (counter-clockwise, mirrored first from Flipped on); the layout says how to turn it
// back as a QVideoFrameFormat does (clockwise, then mirrored), and the upright size.
void TestBufferLayout::saysHowToTurnUpright_data()
{
    QTest::addColumn<BufferShape>("shape");
    QTest::addColumn<uint32_t>("transform");
    QTest::addColumn<QtVideo::Rotation>("rotation");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<QSize>("upright");
    using R = QtVideo::Rotation;
    // Builds a shape with the given transform, and on request with a crop of 40 x 30 whose sides
    // differ, so that a swap shows.
    const auto t = [](int value, bool crop = false) {
        return with([=](BufferShape &s) {
            s.transform = value;
            if (crop) {
                s.crop = true;
                s.cropX = 2, s.cropY = 1, s.cropWidth = 40, s.cropHeight = 30;
            }
        });
    };
    QTest::newRow("no meta") << t(-1) << 0u << R::None << false << QSize(64, 48);
    QTest::newRow("none") << t(SPA_META_TRANSFORMATION_None) << 0u << R::None << false << QSize(64, 48);
    // A quarter turn swaps the sides: 64x48 in the buffer is 48x64 upright. A half turn keeps
    // them.
    QTest::newRow("90") << t(SPA_META_TRANSFORMATION_90) << 1u << R::Clockwise90 << false << QSize(48, 64);
    QTest::newRow("180") << t(SPA_META_TRANSFORMATION_180) << 2u << R::Clockwise180 << false << QSize(64, 48);
    QTest::newRow("270 (sway's 90)") << t(SPA_META_TRANSFORMATION_270) << 3u << R::Clockwise270 << false << QSize(48, 64);
    QTest::newRow("flipped") << t(SPA_META_TRANSFORMATION_Flipped) << 4u << R::None << true << QSize(64, 48);
    QTest::newRow("flipped 90") << t(SPA_META_TRANSFORMATION_Flipped90) << 5u << R::Clockwise90 << true << QSize(48, 64);
    QTest::newRow("flipped 180") << t(SPA_META_TRANSFORMATION_Flipped180) << 6u << R::Clockwise180 << true << QSize(64, 48);
    QTest::newRow("flipped 270") << t(SPA_META_TRANSFORMATION_Flipped270) << 7u << R::Clockwise270 << true << QSize(48, 64);
    // The crop is in the buffer's coordinates, before turning: its 40 x 30 become 30 x 40.
    QTest::newRow("270, cropped: the crop turned") << t(SPA_META_TRANSFORMATION_270, true) << 3u << R::Clockwise270
                                                    << false << QSize(30, 40);
    // 8 is one past the last known value, 7. The layout then reports 0, not the number it found.
    QTest::newRow("unknown value: none") << t(8) << 0u << R::None << false << QSize(64, 48);
}

void TestBufferLayout::saysHowToTurnUpright()
{
    QFETCH(BufferShape, shape);
    QFETCH(uint32_t, transform);
    QFETCH(QtVideo::Rotation, rotation);
    QFETCH(bool, mirrored);
    QFETCH(QSize, upright);
    const HandMadeBuffer b(shape);
    // The bytes per pixel are left to the function's default here.
    const BufferLayout layout = bufferLayout(b.buffer(), shape.size, shape.format);
    QVERIFY2(layout.readable(), qPrintable(layout.refusal));
    QCOMPARE(layout.transform, transform);
    QCOMPARE(layout.rotation, rotation);
    QCOMPARE(layout.mirrored, mirrored);
    QCOMPARE(layout.uprightSize(), upright);
}

void TestBufferLayout::readsDamage_data()
{
    QTest::addColumn<BufferShape>("shape");
    // Tells "nothing known" from a region: when false, bufferDamage must give no value at all, and
    // the damage column is not looked at.
    QTest::addColumn<bool>("known");
    QTest::addColumn<QRegion>("damage");
    // The second rectangle ends at 64 and 48, right in the corner of the default frame.
    const QRect a(0, 0, 8, 2), b(30, 40, 34, 8);
    QTest::newRow("no meta: anything may have changed") << BufferShape() << false << QRegion();
    // The first entry is already the end marker. That must come out as unknown and not as an empty
    // region, which would say that nothing changed.
    QTest::newRow("an empty array: nothing said") << with([](BufferShape &s) { s.damageRoom = 4; }) << false << QRegion();
    QTest::newRow("two, then the end marker") << with([&](BufferShape &s) {
        s.damageRoom = 4;
        s.damage = {a, b};
    }) << true << (QRegion(a) + b);
    // Without a marker, the size of the meta has to end the walk through the array.
    QTest::newRow("the array full, no end marker") << with([&](BufferShape &s) {
        s.damageRoom = 2;
        s.damage = {a, b};
    }) << true << (QRegion(a) + b);
    QTest::newRow("nothing after the end marker counts") << with([&](BufferShape &s) {
        s.damageRoom = 3;
        // The entry of size 0 ends the list, so b is in the array but must not be in the region.
        s.damage = {a, QRect(5, 5, 0, 0), b};
    }) << true << QRegion(a);
}

void TestBufferLayout::readsDamage()
{
    QFETCH(BufferShape, shape);
    QFETCH(bool, known);
    QFETCH(QRegion, damage);
    const HandMadeBuffer b(shape);
    const std::optional<QRegion> read = bufferDamage(b.buffer());
    QCOMPARE(read.has_value(), known);
    // The comparison above has already returned if the two disagree, so read holds a value here.
    if (known)
        QCOMPARE(*read, damage);
}

// Layouts and regions are plain values, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(TestBufferLayout)
#include "tst_bufferlayout.moc"
