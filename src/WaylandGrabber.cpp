#include "WaylandGrabber.h"

WaylandGrabber::WaylandGrabber(QObject *parent)
    : QObject(parent)
{
    _captureSession.setScreenCapture(&_screenCapture);
    _captureSession.setVideoSink(&_videoSink);
    connect(&_videoSink, &QVideoSink::videoFrameChanged, this, &WaylandGrabber::handleFrame);
}

void WaylandGrabber::start()
{
    _screenCapture.setActive(true);
}

void WaylandGrabber::handleFrame(const QVideoFrame &frame)
{
    if (frame.isValid())
        emit frameReady(frame);
}
