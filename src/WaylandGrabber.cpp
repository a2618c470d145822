#include "WaylandGrabber.h"

#include <QDebug>
#include <QMetaEnum>
#include <QMutexLocker>

Q_LOGGING_CATEGORY(lcCapture, "lumavane.capture", QtInfoMsg)

namespace {
constexpr int kRestartDelayMs = 5000;
}

WaylandGrabber::WaylandGrabber(QObject *parent)
    : QObject(parent)
    , _videoSink(std::make_unique<QVideoSink>())
{
    _captureSession.setScreenCapture(&_screenCapture);
    _captureSession.setVideoSink(_videoSink.get());
    _sinkThread.setObjectName(QStringLiteral("lumavane-frames"));
    _videoSink->moveToThread(&_sinkThread);
    // Direct: the frame is taken on the sink's thread, which does nothing else.
    connect(_videoSink.get(), &QVideoSink::videoFrameChanged, this, &WaylandGrabber::handleFrame,
            Qt::DirectConnection);
    connect(&_screenCapture, &QScreenCapture::errorOccurred, this, &WaylandGrabber::_captureError);
    _restartTimer.setSingleShot(true);
    _restartTimer.setInterval(kRestartDelayMs);
    connect(&_restartTimer, &QTimer::timeout, this, &WaylandGrabber::_restart);
    _sinkThread.start();
}

WaylandGrabber::~WaylandGrabber()
{
    _wanted = false;
    _restartTimer.stop();
    // No frame may reach a half-destroyed source from the sink's thread.
    disconnect(_videoSink.get(), nullptr, this, nullptr);
    disconnect(&_screenCapture, nullptr, this, nullptr);
    _sinkThread.quit();
    _sinkThread.wait();
    _captureSession.setVideoSink(nullptr);
}

void WaylandGrabber::start()
{
    _wanted = true;
    _screenCapture.setActive(true);
}

void WaylandGrabber::handleFrame(const QVideoFrame &frame)
{
    if (!frame.isValid())
        return;
    QMutexLocker lock(&_mutex);
    _newest = frame;
    if (_deliveryPending)
        return;
    _deliveryPending = true;
    lock.unlock();
    QMetaObject::invokeMethod(this, &WaylandGrabber::_deliver, Qt::QueuedConnection);
}

void WaylandGrabber::_deliver()
{
    QVideoFrame frame;
    {
        QMutexLocker lock(&_mutex);
        frame = std::move(_newest);
        _newest = QVideoFrame();
        _deliveryPending = false;
    }
    if (!frame.isValid())
        return;
    if (_failing) {
        qCInfo(lcCapture) << "Screen capture is back.";
        _failing = false;
    }
    emit frameReady(frame);
}

void WaylandGrabber::_captureError(QScreenCapture::Error error, const QString &text)
{
    if (error == QScreenCapture::NoError || !_wanted)
        return;
    if (!_failing) {
        const char *name = QMetaEnum::fromType<QScreenCapture::Error>().valueToKey(int(error));
        qCWarning(lcCapture).noquote() << "Screen capture failed:" << text << QStringLiteral("(%1)").arg(QString::fromLatin1(name ? name : "?"))
                                       << "- trying again every 5 seconds.";
        _failing = true;
    } else {
        qCDebug(lcCapture).noquote() << "Screen capture failed again:" << text;
    }
    if (!_restartTimer.isActive())
        _restartTimer.start();
}

void WaylandGrabber::_restart()
{
    if (!_wanted)
        return;
    qCDebug(lcCapture) << "Starting the screen capture again.";
    // Qt's capture keeps reporting its last error; switching it off and on again
    // opens a new portal session and stream.
    _screenCapture.setActive(false);
    _screenCapture.setActive(true);
}
