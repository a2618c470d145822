/*
 * Hands out a frame's pixels while the stream may drop the buffer under it. map() and unmap()
 * count the open mappings in the shared BufferState under its mutex, and the last unmap wakes
 * whoever waits on its condition variable. Once the buffer is gone, map() returns empty data, even
 * if a converted picture exists. Destruction returns the scratch memory, then the buffer, to the
 * owner.
 */
#include "pipewirevideobuffer.h"

PipeWireVideoBuffer::PipeWireVideoBuffer(std::shared_ptr<VideoBufferOwner> owner, Held held)
    : _owner(std::move(owner))
    , _held(std::move(held))
{
}

PipeWireVideoBuffer::~PipeWireVideoBuffer()
{
    if (!_converted.empty())
        _owner->keepScratch(std::move(_converted));
    _owner->giveBack(_held.state);
}

QAbstractVideoBuffer::MapData PipeWireVideoBuffer::map(QVideoFrame::MapMode mode)
{
    MapData data;
    // The compositor's memory is for reading: a writer gets nothing.
    if (mode != QVideoFrame::ReadOnly)
        return data;
    BufferState &s = *_held.state;
    // Held through the conversion too, so `gone` cannot be set while samples are still being read.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.gone)
        return data;
    ++s.mapped;
    data.planeCount = 1;
    const BufferLayout &l = _held.layout;
    if (_held.converter) {
        const QSize size = l.area.size();
        const qsizetype bytesPerLine = qsizetype(size.width()) * 4;
        if (_converted.empty()) {
            _converted = _owner->takeScratch();
            _converted.resize(size_t(bytesPerLine * size.height()));
            _held.converter->convert(l.bits, l.bytesPerLine, size, _converted.data(), bytesPerLine);
        }
        data.bytesPerLine[0] = int(bytesPerLine);
        data.data[0] = _converted.data();
        data.dataSize[0] = int(_converted.size());
        _owner->mappedOne(false);
        return data;
    }
    data.bytesPerLine[0] = l.bytesPerLine;
    data.data[0] = l.bits;
    data.dataSize[0] = l.bytes;
    _owner->mappedOne(l.bits >= s.memory && l.bits + l.bytes <= s.memory + s.memorySize);
    return data;
}

void PipeWireVideoBuffer::unmap()
{
    BufferState &s = *_held.state;
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unmap after an empty map can find zero here and must not push the count below it.
    if (s.mapped > 0 && --s.mapped == 0)
        s.unmapped.notify_all();
}

QVideoFrameFormat PipeWireVideoBuffer::format() const
{
    QVideoFrameFormat format(_held.layout.area.size(), _held.format);
    format.setRotation(_held.layout.rotation);
    format.setMirrored(_held.layout.mirrored);
    return format;
}
