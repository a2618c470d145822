#pragma once

#include <QMediaCaptureSession>
#include <QObject>
#include <QScreenCapture>
#include <QVideoFrame>
#include <QVideoSink>

// The frame source: Qt Multimedia's screen capture chained into a video sink, whose
// valid frames leave as frameReady. It converts and copies nothing; the consumer
// decides when a frame's pixels are mapped.
class WaylandGrabber : public QObject
{
    Q_OBJECT

public:
    explicit WaylandGrabber(QObject *parent = nullptr);

    // Activates the capture. Connect to frameReady first, so no frame is missed.
    void start();

signals:
    void frameReady(const QVideoFrame &frame);

private slots:
    void handleFrame(const QVideoFrame &frame);

private:
    // Destroyed in reverse order: the sink first, then the capture (which ends
    // capturing), then the session.
    QMediaCaptureSession _captureSession;
    QScreenCapture _screenCapture;
    QVideoSink _videoSink;
};
