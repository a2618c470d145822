#include "videoformats.h"

#include <spa/param/video/raw.h>

#include <algorithm>

namespace PipeWireFormats {

const QList<Row> &table()
{
    constexpr auto kConverted = QVideoFrameFormat::Format_BGRX8888;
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
        // Deeper samples only after every 8-bit one: a desktop that converts to 8 bits
        // itself (Mutter does, also with HDR on) gets the colours exactly right.
        {SPA_VIDEO_FORMAT_xRGB_210LE, kConverted, "xRGB_210LE", Samples::Packed10, 4, {20, 10, 0}},
        {SPA_VIDEO_FORMAT_xBGR_210LE, kConverted, "xBGR_210LE", Samples::Packed10, 4, {0, 10, 20}},
        {SPA_VIDEO_FORMAT_RGBx_102LE, kConverted, "RGBx_102LE", Samples::Packed10, 4, {22, 12, 2}},
        {SPA_VIDEO_FORMAT_BGRx_102LE, kConverted, "BGRx_102LE", Samples::Packed10, 4, {2, 12, 22}},
        {SPA_VIDEO_FORMAT_ARGB_210LE, kConverted, "ARGB_210LE", Samples::Packed10, 4, {20, 10, 0}},
        {SPA_VIDEO_FORMAT_ABGR_210LE, kConverted, "ABGR_210LE", Samples::Packed10, 4, {0, 10, 20}},
        {SPA_VIDEO_FORMAT_RGBA_102LE, kConverted, "RGBA_102LE", Samples::Packed10, 4, {22, 12, 2}},
        {SPA_VIDEO_FORMAT_BGRA_102LE, kConverted, "BGRA_102LE", Samples::Packed10, 4, {2, 12, 22}},
        {SPA_VIDEO_FORMAT_RGBA_F16, kConverted, "RGBA_F16", Samples::HalfFloat, 8, {0, 0, 0}},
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
