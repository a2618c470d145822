#pragma once

#include "framesource.h"

#include <QLoggingCategory>
#include <QMediaCaptureSession>
#include <QMutex>
#include <QScreenCapture>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <memory>

class QDBusServiceWatcher;
class QFileSystemWatcher;

// The frame source: Qt Multimedia's screen capture chained into a video sink, whose
// valid frames leave as frameReady. It converts and copies nothing; the consumer
// decides when a frame's pixels are mapped.
//
// At most one frame waits for the consumer. Qt posts every captured frame to the
// sink's thread as an event of its own, so a sink on the busy main thread would let
// them pile up; the sink lives on a thread of its own that only keeps the newest
// frame and wakes the main thread once.
//
// Qt's capture cannot be started again reliably once it has failed: it remembers a
// missing portal for the life of the process, and it says nothing at all when the
// portal or PipeWire restarts under it (frames just stop). So the source watches
// for those itself (the portal's name on the session bus, PipeWire's socket) and,
// on an error or such a restart, asks for a fresh start of the whole capture with
// restartNeeded(): 2 s after a restart was seen, 5 s after an error.
class WaylandGrabber : public FrameSource
{
    Q_OBJECT

public:
    explicit WaylandGrabber(QObject *parent = nullptr);
    ~WaylandGrabber() override;

    void start() override;
    void setRetrying(bool retrying) override { _failing = retrying; }

public slots:
    // Called on the sink's thread (or by a test on any thread).
    void handleFrame(const QVideoFrame &frame);

private slots:
    void _deliver();
    void _captureError(QScreenCapture::Error error, const QString &text);
    void _portalOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);
    void _runtimeDirChanged();

private:
    void _lost(const QString &why, int delayMs);
    void _watchDesktop();

    QMutex _mutex;
    QVideoFrame _newest;           // guarded by _mutex
    bool _deliveryPending = false; // guarded by _mutex
    bool _wanted = false;  // start() was called: the capture should be running
    bool _failing = false; // a failure was reported; the next frame ends the episode
    QTimer _restartTimer;
    QString _pipewireSocket;   // the socket PipeWire listens on, and its identity
    quint64 _pipewireId = 0;
    std::unique_ptr<QDBusServiceWatcher> _portalWatcher;
    std::unique_ptr<QFileSystemWatcher> _runtimeWatcher;
    // Destroyed in reverse order: the sink's thread is stopped in the destructor,
    // then the sink goes, then the capture (which ends capturing), then the session.
    QMediaCaptureSession _captureSession;
    QScreenCapture _screenCapture;
    std::unique_ptr<QVideoSink> _videoSink;
    QThread _sinkThread;
};
