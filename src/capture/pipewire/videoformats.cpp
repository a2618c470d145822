#include "videoformats.h"

#include <spa/param/video/raw.h>

#include <algorithm>

namespace PipeWireFormats {

const QList<Row> &table()
{
    // Opaque formats first: the alpha byte of a screen means nothing to the LEDs.
    static const QList<Row> rows{
        {SPA_VIDEO_FORMAT_BGRx, QVideoFrameFormat::Format_BGRX8888, "BGRx"},
        {SPA_VIDEO_FORMAT_RGBx, QVideoFrameFormat::Format_RGBX8888, "RGBx"},
        {SPA_VIDEO_FORMAT_xRGB, QVideoFrameFormat::Format_XRGB8888, "xRGB"},
        {SPA_VIDEO_FORMAT_xBGR, QVideoFrameFormat::Format_XBGR8888, "xBGR"},
        {SPA_VIDEO_FORMAT_BGRA, QVideoFrameFormat::Format_BGRA8888, "BGRA"},
        {SPA_VIDEO_FORMAT_RGBA, QVideoFrameFormat::Format_RGBA8888, "RGBA"},
        {SPA_VIDEO_FORMAT_ARGB, QVideoFrameFormat::Format_ARGB8888, "ARGB"},
        {SPA_VIDEO_FORMAT_ABGR, QVideoFrameFormat::Format_ABGR8888, "ABGR"},
    };
    return rows;
}

namespace {

template<class Key>
const Row *find(Key Row::*column, Key value)
{
    const auto &rows = table();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.*column == value; });
    return it == rows.end() ? nullptr : &*it;
}

} // namespace

const Row *bySpa(uint32_t spa)
{
    return find(&Row::spa, spa);
}

const Row *byQt(QVideoFrameFormat::PixelFormat qt)
{
    return find(&Row::qt, qt);
}

} // namespace PipeWireFormats
