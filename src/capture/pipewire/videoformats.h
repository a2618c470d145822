#pragma once

#include <QList>
#include <QVideoFrameFormat>

#include <cstdint>

// The pixel formats a screen-cast stream is asked for, in order of preference, and
// what Qt calls each. Both name the bytes in memory order (BGRx: blue first), so
// the frame is read as it lies; the shrink takes all of them directly.
namespace PipeWireFormats {

// Every format of the table has four bytes a pixel.
constexpr int kBytesPerPixel = 4;

struct Row {
    uint32_t spa;                          // enum spa_video_format
    QVideoFrameFormat::PixelFormat qt;
    const char *name;
};

const QList<Row> &table();
// The row of an SPA format; nullptr for one the table lacks.
const Row *bySpa(uint32_t spa);
const Row *byQt(QVideoFrameFormat::PixelFormat qt);

} // namespace PipeWireFormats
