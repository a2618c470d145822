/*
 * Turns Qt's screen capture into a stream of frameReady signals and asks for a restart when the
 * capture is lost. Frames arrive on the sink's own thread, where handleFrame keeps the newest
 * under a mutex; _deliver then emits it on this object's thread. Capture errors, a new portal
 * owner and a replaced PipeWire socket all meet in _lost, which starts one timer that ends in
 * restartNeeded. Nothing here restarts the capture itself: that is left to whoever receives the
 * signal.
 */
#include "WaylandGrabber.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDebug>
#include <QFile>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QMutexLocker>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcCapture, "lumavane.capture", QtInfoMsg)

namespace {

constexpr int kRestartDelayMs = 5000;
// After a restart of the portal or PipeWire: time for the other pieces to follow.
constexpr int kSettleDelayMs = 2000;

// Device and inode packed into one number, so a socket recreated under the same path can be told
// from the old one. 0 stands for a file that cannot be read by stat.
quint64 fileId(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return (quint64(st.st_dev) << 40) ^ quint64(st.st_ino);
}

} // namespace

WaylandGrabber::WaylandGrabber(QObject *parent)
    : FrameSource(parent)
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
    connect(&_restartTimer, &QTimer::timeout, this, &WaylandGrabber::restartNeeded);
    _sinkThread.start();
}

WaylandGrabber::~WaylandGrabber()
{
    _wanted = false;
    _restartTimer.stop();
    // No frame may reach a half-destroyed source from the sink's thread.
    disconnect(_videoSink.get(), nullptr, this, nullptr);
    disconnect(&_screenCapture, nullptr, this, nullptr);
    // The thread must have ended before the members go: the sink lives on it and is destroyed
    // after this body.
    _sinkThread.quit();
    _sinkThread.wait();
    _captureSession.setVideoSink(nullptr);
}

void WaylandGrabber::start()
{
    // Set before the capture is activated, as _lost ignores every failure while this is false.
    _wanted = true;
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        _watchDesktop();
    _screenCapture.setActive(true);
}

void WaylandGrabber::_watchDesktop()
{
    _portalWatcher = std::make_unique<QDBusServiceWatcher>(
        QStringLiteral("org.freedesktop.portal.Desktop"), QDBusConnection::sessionBus(),
        QDBusServiceWatcher::WatchForOwnerChange);
    connect(_portalWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            &WaylandGrabber::_portalOwnerChanged);

    QString dir = qEnvironmentVariable("PIPEWIRE_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString name = qEnvironmentVariable("PIPEWIRE_REMOTE");
    if (name.isEmpty())
        name = QStringLiteral("pipewire-0");
    // With no directory, or an absolute socket path, only the portal is watched.
    if (dir.isEmpty() || name.startsWith(QLatin1Char('/')))
        return;
    _pipewireSocket = dir + QLatin1Char('/') + name;
    _pipewireId = fileId(_pipewireSocket);
    _runtimeWatcher = std::make_unique<QFileSystemWatcher>(QStringList{dir});
    connect(_runtimeWatcher.get(), &QFileSystemWatcher::directoryChanged, this, &WaylandGrabber::_runtimeDirChanged);
}

// An empty new owner means the name has just gone; the restart waits until someone owns it again.
void WaylandGrabber::_portalOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    if (!newOwner.isEmpty())
        _lost(QStringLiteral("the screen-cast portal restarted"), kSettleDelayMs);
}

void WaylandGrabber::_runtimeDirChanged()
{
    // The directory reports changes to other entries too, so only a changed id counts. With ids
    // going 7, 0, 9, the 0 is just remembered and the 9 triggers the restart.
    const quint64 id = fileId(_pipewireSocket);
    if (id == _pipewireId)
        return;
    _pipewireId = id;
    if (id != 0)
        _lost(QStringLiteral("PipeWire restarted"), kSettleDelayMs);
}

void WaylandGrabber::handleFrame(const QVideoFrame &frame)
{
    if (!frame.isValid())
        return;
    QMutexLocker lock(&_mutex);
    _newest = frame;
    // At most one delivery is queued: three frames before _deliver runs give one call, which takes
    // the third.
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
        // Cleared under the same lock that takes the frame, so a frame arriving later queues a
        // delivery of its own.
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
    if (error == QScreenCapture::NoError)
        return;
    const char *name = QMetaEnum::fromType<QScreenCapture::Error>().valueToKey(int(error));
    _lost(QStringLiteral("%1 (%2)").arg(text, QString::fromLatin1(name ? name : "?")), kRestartDelayMs);
}

void WaylandGrabber::_lost(const QString &why, int delayMs)
{
    if (!_wanted)
        return;
    if (!_failing) {
        qCWarning(lcCapture).noquote() << "Screen capture failed:" << why << "- trying again every 5 seconds.";
        _failing = true;
    } else {
        qCDebug(lcCapture).noquote() << "Screen capture failed again:" << why;
    }
    // A running timer keeps its due time: a portal restart one second after an error still fires
    // at 5000 ms, not at 3000.
    if (!_restartTimer.isActive())
        _restartTimer.start(delayMs);
}
