#pragma once

#include "framesource.h"

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <memory>

// A PipeWire video stream, read in place: one pw_stream on a thread loop of its
// own, connected to the remote the screen-cast portal opened (its fd) and to the
// node the portal named. Shared-memory buffers only (MemFd mapped by the stream,
// or MemPtr): they are what every compositor offers and what the CPU and the GPU
// upload can read without an import step.
//
// Each buffer leaves as a QVideoFrame whose video buffer maps the PipeWire memory
// itself (PipeWireVideoBuffer); the buffer goes back to the stream when the last
// copy of the frame is gone. 8-bit formats are read in place; 10-bit and half-float
// ones, which a desktop may offer alone for a deep or HDR output, are turned into
// 8-bit BGRx when the frame is mapped. A buffer the compositor sent turned or
// mirrored (an output turned in its settings) says so in its frame's format, as
// a rotation and mirroring that show it upright. Where the compositor says what
// changed (its video damage), the frame says so too, added up over the buffers that
// were replaced or skipped before it. Newest frame wins: the loop thread keeps one buffer waiting for the main
// thread and a newer one replaces it (the older is queued back at once), so the
// stream keeps at most this one plus the frames the pipeline still holds.
class PipeWireStream : public QObject
{
    Q_OBJECT

public:
    struct Stats {
        quint64 frames = 0;    // delivered as QVideoFrame
        quint64 replaced = 0;  // dequeued, then replaced by a newer one before delivery
        quint64 skipped = 0;   // empty, corrupted or not fitting its memory
        quint64 damaged = 0;   // delivered with the compositor's damage
        quint64 partFrames = 0; // of those, changed in a part of the frame only
        quint64 maps = 0;      // maps of delivered frames
        quint64 mapsInPlace = 0; // maps whose pointer lies in the buffer's own memory
                                 // (all but those of deeper samples, converted to 8 bits)
        int held = 0;          // buffers kept from the stream now
        int maxHeld = 0;
    };

    explicit PipeWireStream(QObject *parent = nullptr);
    ~PipeWireStream() override;

    // Connects to the remote the portal opened and to the node. The connection
    // works on a copy of the descriptor; `remote` stays the caller's. False, with
    // the reason, when no loop or connection could be made.
    bool open(const QDBusUnixFileDescriptor &remote, quint32 nodeId, QString *why);

    // The highest frame rate open() offers the compositor (0: any it has), so that it
    // sends no more frames than that in the first place.
    void setMaxFrameRate(int hz) { _maxFrameRate = hz > 0 ? hz : 0; }

    Stats stats() const;
    // What the loop thread, this object and the frames share (defined in the source).
    struct Shared;
    QSize size() const { return _size; }
    QString formatName() const { return _formatName; }

signals:
    void frameReady(const QVideoFrame &frame, const FrameDamage &damage = FrameDamage::whole());
    // The stream is running (frames may still be rare: a still screen sends none).
    void streaming();
    // The stream left streaming for paused after it had run.
    void paused();
    // The stream is over: PipeWire itself went away (pipeWireGone) or the stream was
    // ended or failed.
    void ended(bool pipeWireGone, const QString &why);

private slots:
    void _deliver();

private:
    friend struct PipeWireStreamCallbacks;
    void _stateChanged(int state, const QString &error);
    void _formatChanged(QSize size, const QString &name, bool readable);
    // When no format could be agreed: what the desktop offered, said once.
    void _sayOffered();
    void _close();

    // Reached from the loop thread and from every frame still out; it outlives this
    // object while frames do.
    std::shared_ptr<Shared> _shared;
    int _maxFrameRate = 0;
    bool _wasStreaming = false;
    bool _ended = false;
    QSize _size;
    QString _formatName;
};
