#pragma once

#include <QLoggingCategory>
#include <QMediaCaptureSession>
#include <QMutex>
#include <QObject>
#include <QScreenCapture>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcCapture)

// The frame source: Qt Multimedia's screen capture chained into a video sink, whose
// valid frames leave as frameReady. It converts and copies nothing; the consumer
// decides when a frame's pixels are mapped.
//
// At most one frame waits for the consumer. Qt posts every captured frame to the
// sink's thread as an event of its own, so a sink on the busy main thread would let
// them pile up; the sink lives on a thread of its own that only keeps the newest
// frame and wakes the main thread once. A capture that reports an error is started
// again every 5 s.
class WaylandGrabber : public QObject
{
    Q_OBJECT

public:
    explicit WaylandGrabber(QObject *parent = nullptr);
    ~WaylandGrabber() override;

    // Activates the capture. Connect to frameReady first, so no frame is missed.
    void start();

signals:
    void frameReady(const QVideoFrame &frame);

public slots:
    // Called on the sink's thread (or by a test on any thread).
    void handleFrame(const QVideoFrame &frame);

private slots:
    void _deliver();
    void _captureError(QScreenCapture::Error error, const QString &text);
    void _restart();

private:
    QMutex _mutex;
    QVideoFrame _newest;           // guarded by _mutex
    bool _deliveryPending = false; // guarded by _mutex
    bool _wanted = false;  // start() was called: the capture should be running
    bool _failing = false; // a failure was reported; the next frame ends the episode
    QTimer _restartTimer;
    // Destroyed in reverse order: the sink's thread is stopped in the destructor,
    // then the sink goes, then the capture (which ends capturing), then the session.
    QMediaCaptureSession _captureSession;
    QScreenCapture _screenCapture;
    std::unique_ptr<QVideoSink> _videoSink;
    QThread _sinkThread;
};
