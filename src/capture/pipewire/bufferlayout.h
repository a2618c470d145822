#pragma once

#include <QRect>
#include <QSize>
#include <QString>
#include <QVideoFrameFormat>

#include <QtGlobal>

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

    bool readable() const { return refusal.isEmpty(); }
};

// A chunk without a stride has rows of the frame's width, one after another; a
// video crop narrows what is read; a chunk offset is taken within the memory's
// maxsize. Refused: no plane, no format, unmapped memory, a buffer marked
// corrupted (in its header or its chunk), an empty chunk, a crop that leaves
// nothing of the frame, and a picture that does not fit the memory.
BufferLayout bufferLayout(const spa_buffer &buffer, QSize size, QVideoFrameFormat::PixelFormat format);
