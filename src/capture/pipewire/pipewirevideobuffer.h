#pragma once

#include "bufferlayout.h"
#include "sampleconverter.h"

#include <QAbstractVideoBuffer>
#include <QVideoFrameFormat>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

struct pw_buffer;

// One buffer of a PipeWire stream. Frames keep it alive after the stream dropped the
// buffer: they then find it gone and map nothing.
struct BufferState : std::enable_shared_from_this<BufferState> {
    explicit BufferState(pw_buffer *b) : buffer(b) {}
    pw_buffer *buffer; // dereferenced on the loop thread only, and only while !gone
    std::mutex mutex;
    std::condition_variable unmapped;
    int mapped = 0;    // guarded by mutex
    bool gone = false; // guarded by mutex; written on the loop thread
    // The memory the stream mapped, for the in-place check.
    const uchar *memory = nullptr;
    qsizetype memorySize = 0;
};

// A buffer dequeued from the stream, with where its picture is and, for deeper
// samples, how they become 8-bit ones.
struct Held {
    std::shared_ptr<BufferState> state;
    BufferLayout layout;
    QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_Invalid;
    std::shared_ptr<const SampleConverter> converter; // none: read in place
    explicit operator bool() const { return bool(state); }
};

// What the frames of a stream report to it, from any thread.
class VideoBufferOwner
{
public:
    virtual ~VideoBufferOwner() = default;
    // The last copy of a frame is gone: its buffer can go back to the stream.
    virtual void giveBack(const std::shared_ptr<BufferState> &state) = 0;
    // A frame was mapped, in the buffer's own memory or not.
    virtual void mappedOne(bool inPlace) = 0;
    // Memory for a converted picture: one left by an earlier frame, or a new one; and
    // back when the frame is gone (the owner keeps a few).
    virtual std::vector<uchar> takeScratch() = 0;
    virtual void keepScratch(std::vector<uchar> &&scratch) = 0;
};

// A frame's memory. In place, mapping hands out the stream buffer's pointer; with a
// converter, the first map turns the buffer's samples into BGRx in scratch memory of
// the frame's own, and every map hands out that. Upright or not, the format tells:
// a transformed buffer is described as it lies, with the rotation and mirroring that
// show it upright.
class PipeWireVideoBuffer : public QAbstractVideoBuffer
{
public:
    PipeWireVideoBuffer(std::shared_ptr<VideoBufferOwner> owner, Held held);
    ~PipeWireVideoBuffer() override;

    MapData map(QVideoFrame::MapMode mode) override;
    void unmap() override;
    QVideoFrameFormat format() const override;

private:
    std::shared_ptr<VideoBufferOwner> _owner;
    Held _held;
    std::vector<uchar> _converted; // BGRx rows of 4 x width bytes, once converted
};
