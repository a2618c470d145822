#pragma once

#include <QList>
#include <QVideoFrameFormat>

#include <cstdint>

// The pixel formats a screen-cast stream is asked for, in order of preference, and
// what Qt calls each. Both name the bytes in memory order (BGRx: blue first), so
// the frame is read as it lies; the shrink takes all of them directly.
//
// The 8-bit formats come first and are read in place. The 10-bit and half-float
// ones (what a desktop sends for an output of more depth, or with HDR on) follow:
// they are turned into 8-bit BGRx when a frame is mapped (SampleConverter), so
// their Qt format is that one.
namespace PipeWireFormats {

// Every 8-bit format of the table has four bytes a pixel.
constexpr int kBytesPerPixel = 4;

enum class Samples {
    Bytes,      // one byte a channel, read in place
    Packed10,   // one little-endian 32-bit word, 10 bits a channel at `shift`
    HalfFloat,  // four little-endian 16-bit floats, red first
};

struct Row {
    uint32_t spa;                          // enum spa_video_format
    QVideoFrameFormat::PixelFormat qt;     // what the frame is delivered as
    const char *name;
    Samples samples = Samples::Bytes;
    int bytesPerPixel = kBytesPerPixel;
    int shift[3] = {0, 0, 0};              // Packed10: the lowest bit of red, green, blue
};

const QList<Row> &table();
// The row of an SPA format; nullptr for one the table lacks.
const Row *bySpa(uint32_t spa);
// The first row delivered as that Qt format (the 8-bit one).
const Row *byQt(QVideoFrameFormat::PixelFormat qt);

} // namespace PipeWireFormats
