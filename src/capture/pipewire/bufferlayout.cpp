/*
 * Works out from a buffer's own description where its picture starts, how far it reaches and how
 * it is turned, and which parts of it changed. PipeWireStream's process callback asks for the
 * damage of every buffer it dequeues but for the layout of the newest one only, and queues that
 * one back when the layout carries a refusal. Nothing is kept between calls and no pixel is read.
 */
#include "bufferlayout.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <algorithm>

namespace {

BufferLayout refused(const QString &why)
{
    BufferLayout layout;
    layout.refusal = why;
    return layout;
}

// Null when the buffer lacks this metadata or its block is smaller than Meta, so callers only test
// the pointer.
template<class Meta>
const Meta *metaOf(const spa_buffer &buffer, uint32_t type)
{
    return static_cast<const Meta *>(spa_buffer_find_meta_data(&buffer, type, sizeof(Meta)));
}

bool corrupted(const spa_buffer &buffer, const spa_data &data)
{
    const auto *header = metaOf<spa_meta_header>(buffer, SPA_META_Header);
    return (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
}

} // namespace

void uprightOf(uint32_t transform, QtVideo::Rotation *rotation, bool *mirrored)
{
    // Turned counter-clockwise by q quarters (mirrored first from Flipped on): turned
    // back clockwise by q, then mirrored.
    static const struct {
        QtVideo::Rotation rotation;
        bool mirrored;
    } kUpright[8] = {
        {QtVideo::Rotation::None, false},         {QtVideo::Rotation::Clockwise90, false},
        {QtVideo::Rotation::Clockwise180, false}, {QtVideo::Rotation::Clockwise270, false},
        {QtVideo::Rotation::None, true},          {QtVideo::Rotation::Clockwise90, true},
        {QtVideo::Rotation::Clockwise180, true},  {QtVideo::Rotation::Clockwise270, true},
    };
    const auto &row = kUpright[transform < 8 ? transform : 0];
    *rotation = row.rotation;
    *mirrored = row.mirrored;
}

BufferLayout bufferLayout(const spa_buffer &buffer, QSize size, QVideoFrameFormat::PixelFormat format,
                          int bytesPerPixel)
{
    const int bpp = bytesPerPixel;
    if (buffer.n_datas < 1 || format == QVideoFrameFormat::Format_Invalid || size.isEmpty())
        return refused(QStringLiteral("no data or no format"));
    const spa_data &d = buffer.datas[0];
    if (!d.data)
        return refused(QStringLiteral("memory not mapped (type %1)").arg(d.type));
    if (corrupted(buffer, d))
        return refused(QStringLiteral("marked corrupted"));
    if (d.chunk->size == 0)
        return refused(QStringLiteral("empty"));
    // Computed in 64 bits, as are the products below, so that large sizes cannot wrap before the
    // bounds check.
    const qint64 stride = d.chunk->stride > 0 ? d.chunk->stride : qint64(size.width()) * bpp;
    QRect area(QPoint(0, 0), size);
    const auto *crop = metaOf<spa_meta_region>(buffer, SPA_META_VideoCrop);
    if (crop && spa_meta_region_is_valid(crop)) {
        area &= QRect(crop->region.position.x, crop->region.position.y, int(crop->region.size.width),
                      int(crop->region.size.height));
        if (area.isEmpty())
            return refused(QStringLiteral("crop outside the frame"));
    }
    // With 4 bytes a pixel, stride 7680, chunk offset 0 and an 800x600 crop at (100, 50), this is
    // 50 * 7680 + 400 = 384400. The floor of 1 avoids a modulo by zero.
    const qint64 offset = qint64(d.chunk->offset % std::max<uint32_t>(d.maxsize, 1)) + area.y() * stride
        + qint64(area.x()) * bpp;
    // The last row counts only up to its last pixel, since memory may end without that row's
    // padding: 599 * 7680 + 3200 = 4603520 in the same example.
    const qint64 bytes = stride * (area.height() - 1) + qint64(area.width()) * bpp;
    if (stride < qint64(area.width()) * bpp || offset + bytes > qint64(d.maxsize))
        return refused(QStringLiteral("%1x%2 with stride %3 does not fit its %4 bytes")
                           .arg(area.width()).arg(area.height()).arg(stride).arg(d.maxsize));
    BufferLayout layout;
    layout.offset = offset;
    layout.bits = static_cast<uchar *>(d.data) + offset;
    layout.bytesPerLine = int(stride);
    layout.bytes = int(bytes);
    layout.area = area;
    if (const auto *t = metaOf<spa_meta_videotransform>(buffer, SPA_META_VideoTransform))
        layout.transform = t->transform < 8 ? t->transform : 0;
    uprightOf(layout.transform, &layout.rotation, &layout.mirrored);
    return layout;
}

std::optional<QRegion> bufferDamage(const spa_buffer &buffer)
{
    // Looked up as the raw block, not through metaOf, because its size gives the length of the
    // array.
    const spa_meta *meta = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage);
    if (!meta || !meta->data)
        return std::nullopt;
    // The array ends at its size or at the first rectangle without area.
    const auto *regions = static_cast<const spa_meta_region *>(meta->data);
    QRegion damage;
    for (size_t i = 0, n = meta->size / sizeof(spa_meta_region); i < n && spa_meta_region_is_valid(&regions[i]); ++i) {
        const spa_region &r = regions[i].region;
        // The cap keeps a huge unsigned size from turning negative as an int.
        damage += QRect(r.position.x, r.position.y, int(std::min<uint32_t>(r.size.width, 1u << 16)),
                        int(std::min<uint32_t>(r.size.height, 1u << 16)));
    }
    // An empty region would claim that nothing changed; the stream takes no value as the whole
    // frame.
    if (damage.isEmpty())
        return std::nullopt;
    return damage;
}
