#pragma once

#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QVideoFrameFormat>
#include <QtMultimedia/qtvideo.h>

#include <QtGlobal>

#include <cstdint>
#include <optional>

struct spa_buffer;

// Where the picture of one PipeWire buffer lies in its memory, or why it cannot be
// read. Only the buffer's own description counts (its first data plane, its chunk,
// the header and video-crop metadata) and the size and format the stream settled
// on; nothing here talks to PipeWire, so every branch can be tried on buffers made
// by hand.
struct BufferLayout {
    QString refusal;       // empty when the picture can be read
    uchar *bits = nullptr; // the picture's first pixel (datas[0].data + offset)
    qint64 offset = 0;     // of that pixel from the start of datas[0]
    int bytesPerLine = 0;
    int bytes = 0;         // from bits to the end of the last row's last pixel
    QRect area;            // the part of the frame that is read: all of it, or the crop
    // How the compositor turned the picture into the buffer (enum
    // spa_meta_videotransform_value: a screen turned or mirrored by its output
    // settings is sent as the output lies), and how to show it upright again: turn
    // it clockwise by `rotation`, then mirror it, as a QVideoFrameFormat says.
    uint32_t transform = 0;
    QtVideo::Rotation rotation = QtVideo::Rotation::None;
    bool mirrored = false;

    bool readable() const { return refusal.isEmpty(); }
    // The picture's size once upright.
    QSize uprightSize() const
    {
        return rotation == QtVideo::Rotation::Clockwise90 || rotation == QtVideo::Rotation::Clockwise270
            ? area.size().transposed()
            : area.size();
    }
};

// The rotation and mirroring that undo a video transform: the buffer was turned
// counter-clockwise by a quarter per step (after a mirroring, from Flipped on), so
// it is turned back clockwise, and a mirrored one mirrored after that. An unknown
// value is taken for none.
void uprightOf(uint32_t transform, QtVideo::Rotation *rotation, bool *mirrored);

// A chunk without a stride has rows of the frame's width, one after another; a
// video crop narrows what is read; a chunk offset is taken within the memory's
// maxsize. Refused: no plane, no format, unmapped memory, a buffer marked
// corrupted (in its header or its chunk), an empty chunk, a crop that leaves
// nothing of the frame, and a picture that does not fit the memory. The video
// transform, when there is one, is read as well.
BufferLayout bufferLayout(const spa_buffer &buffer, QSize size, QVideoFrameFormat::PixelFormat format,
                          int bytesPerPixel = 4);

// Where the compositor says the buffer changed since the one it sent before
// (SPA_META_VideoDamage, in the buffer's pixels as they lie): none when it says
// nothing, without the metadata or without one valid rectangle in it.
std::optional<QRegion> bufferDamage(const spa_buffer &buffer);
