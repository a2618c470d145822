#include "lumavane.h"

#include "WaylandGrabber.h"
#include "portal/restoretoken.h"
#include "portal/screencastsource.h"
#include "x11/x11source.h"
#include "frameshrinker.h"
#include "hyperionclient.h"
#include "pictureadjustment.h"
#include "pngencoder.h"
#include "serverchoice.h"
#include "serverdiscovery.h"
#include "tokenfile.h"

#include <QDBusConnection>
#include <QDebug>
#include <QGuiApplication>

#include <utility>

Q_LOGGING_CATEGORY(lcPipeline, "lumavane.pipeline", QtInfoMsg)

namespace {

// With frame skipping, a frame that was passed over is still shown when no frame
// follows it within this time: a screen that stops changing right after a skipped
// frame must not leave the LEDs one step behind.
constexpr int kSkippedFrameDelayMs = 200;

} // namespace

Lumavane::Lumavane(OptionMap options, LaterPtr<FrameSource> source, QString settingsFile)
    : QObject(nullptr)
    , _settings(settingsFrom(options))
    , _settingsFile(std::move(settingsFile))
{
    if (!source)
        source = _screenSource();
    _shrinker = std::make_unique<FrameShrinker>(
        _settings.shrink == QLatin1String("cpu")   ? FrameShrinker::Backend::CpuOnly
        : _settings.shrink == QLatin1String("gpu") ? FrameShrinker::Backend::GpuOnly
                                                   : FrameShrinker::Backend::Auto);
    _shrinker->setExactAverage(_settings.exactAverage);
    _pngEncoder = std::make_unique<PngEncoder>();
    // Neutral options make nothing to apply, on any server.
    auto adjustment = std::make_unique<PictureAdjustment>(_settings.adjustments);
    if (!adjustment->isNeutral())
        _pictureAdjustment = std::move(adjustment);
    if (LumavaneCli::serverGiven(options)) {
        _client = std::make_unique<HyperionClient>(_settings.address, _settings.port, _settings.priority);
    } else {
        _discovery = std::make_unique<ServerDiscovery>(QDBusConnection::systemBus());
        _serverChoice = std::make_unique<ServerChoice>(_discovery.get(), LumavaneCli::serverWanted(options));
        ServerChoice *choice = _serverChoice.get();
        _client = std::make_unique<HyperionClient>(
            [choice]() -> HyperionClient::Target {
                const std::optional<ServerChoice::Target> t = choice->target();
                if (!t)
                    return std::nullopt;
                return std::make_pair(t->address, t->port);
            },
            _settings.priority);
        connect(choice, &ServerChoice::available, _client.get(), &HyperionClient::targetAvailable);
        _discovery->start();
    }
    _client->ledAdjustments(_settings.adjustments);
    connect(_client.get(), &HyperionClient::dialectKnown, this, &Lumavane::_dialectKnown);
    _client->setToken(_readToken());

    _skippedFrameTimer.setSingleShot(true);
    _skippedFrameTimer.setInterval(kSkippedFrameDelayMs);
    connect(&_skippedFrameTimer, &QTimer::timeout, this, &Lumavane::_processSkippedFrame);

    // A negative interval would make a timer that fires without pause; none is made.
    if (_settings.inactiveMs > 0) {
        _inactivityTimer = std::make_unique<QTimer>();
        connect(_inactivityTimer.get(), &QTimer::timeout, this, &Lumavane::_inActivity);
        _inactivityTimer->start(_settings.inactiveMs);
    }

    _useSource(std::move(source));
}

LaterPtr<FrameSource> Lumavane::_screenSource()
{
    // Our own portal session wherever there is a portal to ask (Wayland): it asks for
    // the screen once, comes back by itself and ends cleanly. On X11 we read the
    // screen ourselves, only after it changed and in place.
    const QString platform = QGuiApplication::platformName();
    const bool wayland = platform == QLatin1String("wayland");
    const bool x11 = platform == QLatin1String("xcb");
    const bool automatic = _settings.capture == QLatin1String("auto");
    const bool portal = _settings.capture == QLatin1String("portal") || (automatic && wayland);
    const bool ownX11 = automatic && x11;
    if (!_settings.output.isEmpty() && !ownX11)
        qCWarning(lcCapture).noquote() << (portal ? QStringLiteral("--output chooses an X11 monitor; here the portal chooses the screen (the desktop's dialog, or xdg-desktop-portal-wlr's output_name), so it is ignored.")
                                                  : QStringLiteral("--output chooses a monitor for lumavane's own X11 capture; Qt's screen capture takes the primary screen, so it is ignored."));
    if (ownX11) {
        X11Source::Options x11Options;
        x11Options.output = _settings.output;
        x11Options.maxRate = _settings.maxRate;
        auto own = makeLater<X11Source>(x11Options);
        // A display we cannot read ourselves: Qt's capture is the one left to try.
        connect(own.get(), &X11Source::unavailable, this, [this](const QString &why) {
            qCWarning(lcCapture).noquote() << why + QStringLiteral("; trying Qt's screen capture instead.");
            _useSource(makeLater<WaylandGrabber>());
        }, Qt::QueuedConnection);
        return own;
    }
    if (!portal)
        return makeLater<WaylandGrabber>();
    // Each instance (another server, another settings file) keeps its own choice.
    auto cast = makeLater<ScreenCastSource>(nullptr, RestoreTokenStore::forInstance(_settings.address, _settings.port,
                                                                                    _settingsFile));
    cast->setMaxFrameRate(_settings.maxRate);
    if (automatic) {
        // A portal without screen casting: Qt's capture is the one left to try.
        connect(cast.get(), &ScreenCastSource::unavailable, this, [this](const QString &why) {
            qCWarning(lcCapture).noquote() << why + QStringLiteral("; trying Qt's screen capture instead.");
            _useSource(makeLater<WaylandGrabber>());
        }, Qt::QueuedConnection);
    }
    return cast;
}

void Lumavane::_useSource(LaterPtr<FrameSource> source)
{
    if (_shuttingDown)
        return;
    if (_frameSource)
        disconnect(_frameSource.get(), nullptr, this, nullptr);
    _frameSource = std::move(source); // the old one may be in one of its own signals: it goes later
    _unshown = FrameDamage::whole();   // the new source's frames follow nothing we have
    connect(_frameSource.get(), &FrameSource::frameReady, this, &Lumavane::_processFrame);
    connect(_frameSource.get(), &FrameSource::restartNeeded, this, [this] {
        if (!_shuttingDown)
            emit captureRestartNeeded();
    });
    // The user said no, the screen went away, or the capture was lost: the LEDs do
    // not keep showing a screen that is no longer shared.
    const auto dark = [this] {
        _skippedFrame = QVideoFrame();
        _unshown = FrameDamage::whole();
        _skippedFrameTimer.stop();
        _lastPicture = QImage();
        _client->clearLeds();
    };
    connect(_frameSource.get(), &FrameSource::stoppedByUser, this, dark);
    connect(_frameSource.get(), &FrameSource::screenGone, this, dark);
    connect(_frameSource.get(), &FrameSource::captureLost, this, dark);
    _frameSource->start();
}

void Lumavane::resumeCapture()
{
    if (!_shuttingDown)
        _frameSource->resume();
}

QByteArray Lumavane::_readToken() const
{
    const TokenFile::Result read = _settings.tokenFile.isEmpty()
        ? TokenFile::fromEnvironment(qgetenv("LUMAVANE_TOKEN"), QStringLiteral("LUMAVANE_TOKEN"))
        : TokenFile::fromFile(_settings.tokenFile);
    for (const QString &warning : read.warnings)
        qCWarning(lcPipeline).noquote() << warning;
    return read.token;
}

void Lumavane::setCaptureRetry(bool retry)
{
    _frameSource->setRetrying(retry);
    _client->setQuietConnect(retry);
}

Lumavane::~Lumavane()
{
    // In reverse order of building, as the members are declared; the source last and
    // at once: it may have been given up from one of its own signals, but none runs
    // now, and no event loop may follow to delete it later.
    _inactivityTimer.reset();
    _client.reset();
    _serverChoice.reset();
    _discovery.reset();
    _pictureAdjustment.reset();
    _pngEncoder.reset();
    _shrinker.reset();
    destroyNow(_frameSource);
}

LumavaneSettings Lumavane::settingsFrom(const OptionMap &options)
{
    return LumavaneCli::settingsFrom(options);
}

std::optional<Triple> Lumavane::_parseColorArr(const QString &text, bool integers)
{
    return LumavaneCli::parseTriple(text, integers);
}

void Lumavane::shutdown(int deadlineMs)
{
    if (_shuttingDown)
        return;
    _shuttingDown = true;
    disconnect(_frameSource.get(), nullptr, this, nullptr);
    _frameSource->stop(); // the portal's session is closed, not left to the bus to notice
    _skippedFrameTimer.stop();
    if (_inactivityTimer)
        _inactivityTimer->stop();
    connect(_client.get(), &HyperionClient::finished, this, &Lumavane::finished);
    _client->finish(deadlineMs);
}

void Lumavane::_inActivity()
{
    _client->clearLeds();
    // The LEDs are dark now. Where frames come only when the screen changed, the next
    // one is the user back at the screen, and its picture goes out even when it is
    // the one sent before the clear; a source that repeats a still screen at its own
    // pace would only light the LEDs again with the same still picture.
    if (_frameSource->framesOnlyOnChange())
        _lastPicture = QImage();
}

void Lumavane::_processFrame(const QVideoFrame &frame, const FrameDamage &damage)
{
    if (_shuttingDown)
        return;
    if (!frame.isValid()) {
        _unshown = FrameDamage::whole();
        return;
    }
    _unshown.add(damage);
    ++_frameCount;
    if (_settings.frameSkip != 0 && _frameCount % (_settings.frameSkip + 1) != 0) {
        qCDebug(lcPipeline) << "Frame" << _frameCount << "passed over by the frame skip.";
        _skippedFrame = frame;
        _skippedFrameTimer.start();
        return;
    }
    qCDebug(lcPipeline) << "Frame" << _frameCount << "taken.";
    _skippedFrame = QVideoFrame();
    _skippedFrameTimer.stop();
    _sendPicture(frame);
}

void Lumavane::_processSkippedFrame()
{
    const QVideoFrame frame = std::move(_skippedFrame);
    _skippedFrame = QVideoFrame();
    if (frame.isValid() && !_shuttingDown) {
        qCDebug(lcPipeline) << "Frame" << _frameCount << "taken after all: no frame followed it.";
        _sendPicture(frame);
    }
}

void Lumavane::_sendPicture(const QVideoFrame &frame)
{
    // From here on the shrinker adds up what changed, shrunk or not.
    const FrameDamage damage = std::exchange(_unshown, FrameDamage::of(QRegion()));
    if (!(damage.isWhole() ? _shrinker->load(frame) : _shrinker->load(frame, *damage.region))) {
        qCWarning(lcPipeline) << "Failed to convert QVideoFrame to QImage.";
        return;
    }
    const QSize frameSize = _shrinker->frameSize();
    const QSize picture(frameSize.width() / _settings.scale, frameSize.height() / _settings.scale);
    if (picture.isEmpty()) {
        // A picture of width or height 0 cannot be drawn or shown; say so once, not
        // for every frame of a tiny source.
        if (!_tooSmallWarned)
            qCWarning(lcPipeline) << "Frame of" << frameSize.width() << "x" << frameSize.height()
                                  << "is smaller than the divisor" << _settings.scale
                                  << "- no picture is sent for it.";
        _tooSmallWarned = true;
        _shrinker->readBack();
        return;
    }
    _tooSmallWarned = false;
    _shrinker->shrink(picture);
    const QImage &image = _shrinker->readBack();
    qCDebug(lcPipeline) << "Averaged" << _shrinker->rowsAveraged() << "of" << picture.height() << "picture rows"
                        << (damage.isWhole() ? "(no damage known)" : "(the rest kept)");
    if (image.isNull())
        return;
    // A screen that shows the same thing makes the same picture: the LEDs already
    // show it (a change too small to survive the shrink, or a source that repeats a
    // still screen).
    if (image == _lastPicture) {
        qCDebug(lcPipeline) << "Picture unchanged; not sent again.";
        return;
    }
    _lastPicture = image.copy();
    if (!_encodeAndSend(image))
        return;
    // The LEDs are cleared only after a whole interval without a new picture.
    if (_inactivityTimer)
        _inactivityTimer->start();
}

bool Lumavane::_encodeAndSend(const QImage &image)
{
    // Before any server has said who it is, the picture goes as it is: a server that
    // never answers is a classic one, which gets the adjustments as commands.
    const bool adjust = _adjustPicture && _pictureAdjustment;
    const QByteArray &png = _pngEncoder->encode(adjust ? _pictureAdjustment->apply(image) : image);
    if (png.isEmpty()) {
        qCWarning(lcPipeline) << "Failed to encode the picture as PNG.";
        return false;
    }
    _sentAdjusted = adjust;
    _setImgSize(image.width(), image.height());
    qCDebug(lcPipeline) << "Picture of" << png.size() << "bytes handed to the client.";
    _client->sendImage(reinterpret_cast<const uchar *>(png.constData()), int(png.size()));
    return true;
}

void Lumavane::_dialectKnown(HyperionDialects::Dialect dialect)
{
    _adjustPicture = HyperionDialects::row(dialect).adjustsPicture;
    // A picture that went out before the server said who it is, or to another server
    // before, is sent again as this one takes it, so a still screen does not keep it;
    // LEDs cleared meanwhile stay dark.
    const bool adjust = _adjustPicture && _pictureAdjustment;
    if (_shuttingDown || adjust == _sentAdjusted || _lastPicture.isNull() || !_client->showsPicture())
        return;
    qCDebug(lcPipeline) << "Last picture sent again for the server's dialect.";
    _encodeAndSend(_lastPicture);
}

void Lumavane::_setImgSize(int width, int height)
{
    _client->setImgSize(width, height);
}
