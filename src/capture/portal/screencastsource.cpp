#include "screencastsource.h"

#include "pipewire/pipewirestream.h"
#include "portal/portalscreencast.h"

#include <QDBusConnection>
#include <QDebug>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QScreen>

#include <algorithm>

namespace {

constexpr int kRetryMs = 5000;
// How long after a stream ended its cause is judged: a portal, its backend or
// PipeWire that went away has said so on the bus or the socket by then.
constexpr int kJudgeMs = 1500;
// A stream that paused after it had run and stays paused is over.
constexpr int kPausedMs = 5000;
constexpr int kStatsMs = 10000;
// The reason a pause is judged by, and how a pause that ended is told from an end.
const QString kStayedPaused = QStringLiteral("the stream stayed paused");
// A screen that left this long before the stream ended took the stream with it
// (the portal closes the session a moment after the output is gone).
constexpr int kScreenBeforeEndMs = 5000;
// A screen that came is given this long before the portal is asked: its backend
// learns of the output from the compositor too, no sooner than we do.
constexpr int kScreenSettleMs = 1000;
// A display configuration that changed this long before a stream's end (or up to
// its judging) ended it: GNOME closes the session of any monitor configuration.
constexpr int kDisplayBeforeEndMs = 5000;
// After a Start that asked the user and failed: a person's pace, not the clock's.
const QList<int> kAskPausesMs{5000, 30000, 120000, 600000};

const QString kMutterDisplayConfig = QStringLiteral("org.gnome.Mutter.DisplayConfig");
const QString kMutterDisplayConfigPath = QStringLiteral("/org/gnome/Mutter/DisplayConfig");

QString durationText(int ms)
{
    if (ms >= 60000 && ms % 60000 == 0)
        return QStringLiteral("%1 min").arg(ms / 60000);
    return QStringLiteral("%1 s").arg(ms / 1000.0);
}

QString resumeHint()
{
    return QStringLiteral("To share the screen again, restart lumavane or send it SIGUSR1 "
                          "(systemctl --user kill -s USR1 lumavane).");
}

} // namespace

ScreenCastSource::ScreenCastSource(QObject *parent, RestoreTokenStore store, const QDBusConnection &bus)
    : FrameSource(parent)
    , _store(std::move(store))
    , _bus(bus)
    , _askPauses(kAskPausesMs)
{
    _retryTimer.setSingleShot(true);
    _retryTimer.setInterval(kRetryMs);
    connect(&_retryTimer, &QTimer::timeout, this, &ScreenCastSource::_openSession);
    _judgeTimer.setSingleShot(true);
    connect(&_judgeTimer, &QTimer::timeout, this, &ScreenCastSource::_judgeEnd);
    _statsTimer.setInterval(kStatsMs);
    connect(&_statsTimer, &QTimer::timeout, this, &ScreenCastSource::_logStats);
    _screenBackTimer.setSingleShot(true);
    _screenBackTimer.setInterval(kScreenSettleMs);
    connect(&_screenBackTimer, &QTimer::timeout, this, [this] {
        if (!_waitingForScreen)
            return;
        _waitingForScreen = false;
        _openSession();
    });
    _clock.start();
}

ScreenCastSource::~ScreenCastSource()
{
    _wanted = false;
    _bus.disconnect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                    SLOT(_nameOwnerChanged(QString, QString, QString)));
    _bus.disconnect(kMutterDisplayConfig, kMutterDisplayConfigPath, kMutterDisplayConfig,
                    QStringLiteral("MonitorsChanged"), this, SLOT(_displayChanged()));
    // At once, not later: the stream ends, then the session closes, before this
    // source is gone.
    destroyNow(_stream);
    destroyNow(_session);
}

void ScreenCastSource::start()
{
    if (_wanted)
        return;
    _wanted = true;
    _watchPortal();
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::screenRemoved, this, &ScreenCastSource::_screenRemoved);
        connect(app, &QGuiApplication::screenAdded, this, &ScreenCastSource::_screenAdded);
        for (QScreen *screen : QGuiApplication::screens())
            _watchScreen(screen);
    }
    if (lcCapture().isDebugEnabled())
        _statsTimer.start();
    _openSession();
}

// The portal and the desktop's backend behind it: when one of them goes away the
// stream is lost, not stopped by the user.
void ScreenCastSource::_watchPortal()
{
    _bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                 SLOT(_nameOwnerChanged(QString, QString, QString)));
    // GNOME's display settings, also one that changes nothing, and what the shell
    // does itself when a TV's mode changes: each may close the session.
    _bus.connect(kMutterDisplayConfig, kMutterDisplayConfigPath, kMutterDisplayConfig, QStringLiteral("MonitorsChanged"),
                 this, SLOT(_displayChanged()));
}

void ScreenCastSource::_watchScreen(QScreen *screen)
{
    connect(screen, &QScreen::geometryChanged, this, &ScreenCastSource::_displayChanged);
    connect(screen, &QScreen::orientationChanged, this, &ScreenCastSource::_displayChanged);
    connect(screen, &QScreen::refreshRateChanged, this, &ScreenCastSource::_displayChanged);
}

void ScreenCastSource::_displayChanged()
{
    qCDebug(lcCapture) << "The display configuration changed";
    _displayChangedMs = _clock.elapsed();
}

bool ScreenCastSource::_displayChangedAround() const
{
    return _displayChangedMs >= 0 && _endMs >= 0 && _displayChangedMs >= _endMs - kDisplayBeforeEndMs;
}

void ScreenCastSource::_nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner)
{
    Q_UNUSED(newOwner)
    const bool portal = name == QLatin1String(PortalScreenCast::kService);
    const QString backend = PortalScreenCast::backendOf(name);
    if ((!portal && backend.isEmpty()) || oldOwner.isEmpty())
        return;
    // Another desktop's portal (one that casts no screens) may come and go.
    if (!backend.isEmpty() && _session && !_session->mayServe(name))
        return;
    _somethingWentAway = true;
    if (!_session)
        return;
    // A backend that dies with the screen it shares: the screen is what went.
    _endMs = _clock.elapsed();
    if (_screenWentAround()) {
        _screenLost();
        return;
    }
    _lost(portal ? QStringLiteral("the screen-cast portal went away")
                 : QStringLiteral("the desktop's portal (%1) went away").arg(backend));
}

// Qt stands in a screen of no name while the compositor has no output at all: that
// one neither leaves nor comes.
void ScreenCastSource::_screenRemoved(QScreen *screen)
{
    qCDebug(lcCapture).noquote() << "A screen left the desktop:" << screen->name();
    if (screen->name().isEmpty())
        return;
    _screenRemovedMs = _clock.elapsed();
    // Mutter keeps the stream of a monitor that is switched off in its display
    // settings running, and goes on casting whatever is now where it was (another
    // monitor's corner, black): no end to judge, so its leaving is the end.
    if (_stream && screen->name() == _sharedScreen) {
        _endMs = _screenRemovedMs;
        _screenLost();
    }
}

void ScreenCastSource::_screenAdded(QScreen *screen)
{
    qCDebug(lcCapture).noquote() << "A screen came to the desktop:" << screen->name();
    _watchScreen(screen);
    if (_waitingForScreen && !screen->name().isEmpty())
        _screenBackTimer.start();
}

bool ScreenCastSource::_screenWentAround() const
{
    return _screenRemovedMs >= 0 && _endMs >= 0 && _screenRemovedMs >= _endMs - kScreenBeforeEndMs;
}

void ScreenCastSource::_noteEnd()
{
    if (!_judgeTimer.isActive())
        _endMs = _clock.elapsed();
}

void ScreenCastSource::_screenLost()
{
    if (!_wanted || _stoppedForGood)
        return;
    _judgeTimer.stop();
    _retryTimer.stop();
    _closeSession();
    if (!_waitingForScreen) {
        qCWarning(lcCapture).noquote() << "The shared screen went away; waiting for it to come back.";
        emit screenGone();
    }
    _waitingForScreen = true;
    // Not news again until frames come: a session that fails meanwhile is part of
    // the same episode.
    _failing = true;
}

void ScreenCastSource::_openSession()
{
    if (!_wanted || _stoppedForGood)
        return;
    _closeSession();
    _screenBackTimer.stop();
    _retryTimer.stop();
    _waitingForScreen = false;
    _waitingToAsk = false;
    _sharedScreen.clear();
    _somethingWentAway = false;
    _sawFrame = false;
    _endMs = -1;
    _sinceStart.start();
    _session = makeLater<PortalScreenCast>(nullptr, _bus);
    PortalScreenCast *session = _session.get();
    // The screens in the desktop's logical coordinates, and in its pixels where a
    // scale makes them differ: the portal may speak of either.
    QList<QRect> screens;
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name().isEmpty())
            continue;
        const QRect g = screen->geometry();
        screens << g;
        if (screen->devicePixelRatio() != 1.0)
            screens << QRect(g.topLeft() * screen->devicePixelRatio(), g.size() * screen->devicePixelRatio());
    }
    session->setScreens(screens);
    connect(session, &PortalScreenCast::dialogStillOpen, this, [this] {
        qCInfo(lcCapture).noquote() << QStringLiteral("The desktop's screen-sharing dialog has been open for %1 s; "
                                                      "lumavane waits for an answer there.")
                                           .arg(PortalScreenCast::kDialogNoteMs / 1000);
    });
    connect(session, &PortalScreenCast::unavailable, this, [this](const QString &why) {
        // Another source may do better; without one, keep trying.
        if (isSignalConnected(QMetaMethod::fromSignal(&ScreenCastSource::unavailable))) {
            _closeSession();
            emit unavailable(why);
        } else {
            _lost(why);
        }
    });
    connect(session, &PortalScreenCast::opened, this, &ScreenCastSource::_opened);
    connect(session, &PortalScreenCast::tokenReceived, this, &ScreenCastSource::_tokenReceived);
    connect(session, &PortalScreenCast::failed, this, [this, session](const QString &why) {
        if (session->failedAfterAsking())
            _askFailed(why);
        else
            _lost(why);
    });
    connect(session, &PortalScreenCast::closed, this,
            [this] { _streamEnded(QStringLiteral("the portal closed the screen-cast session")); });
    connect(session, &PortalScreenCast::cancelled, this,
            [this] { _stopped(QStringLiteral("The screen sharing was cancelled in the desktop's dialog (or its chooser found no screen)")); });

    QString warning;
    const QString token = _store.load(&warning);
    if (!warning.isEmpty() && !_failing)
        qCWarning(lcCapture).noquote() << "Screen choice:" << warning;
    qCDebug(lcCapture).noquote() << "Screen-cast session starting" << (token.isEmpty() ? "without" : "with")
                                 << "a restore token";
    session->start(token);
}

void ScreenCastSource::_opened(const QDBusUnixFileDescriptor &pipeWireRemote, quint32 nodeId, QSize size)
{
    _stream = makeLater<PipeWireStream>();
    PipeWireStream *stream = _stream.get();
    stream->setMaxFrameRate(_maxFrameRate);
    connect(stream, &PipeWireStream::frameReady, this, &ScreenCastSource::_frame);
    connect(stream, &PipeWireStream::ended, this, [this](bool pipeWireGone, const QString &why) {
        if (pipeWireGone) {
            _somethingWentAway = true;
            _lost(why);
        } else {
            _streamEnded(why);
        }
    });
    connect(stream, &PipeWireStream::paused, this, [this] {
        if (!_judgeTimer.isActive()) {
            _noteEnd();
            _endWhy = kStayedPaused;
            _judgeTimer.start(kPausedMs);
        }
    });
    connect(stream, &PipeWireStream::streaming, this, [this] {
        if (_endWhy == kStayedPaused)
            _judgeTimer.stop();
    });
    QString why;
    if (!stream->open(pipeWireRemote, nodeId, &why)) {
        _lost(why);
        return;
    }
    // The shared screen is the one where the portal says the stream is, of its
    // size: twin monitors are told apart by their place. A portal that gives no
    // place: the one screen of the stream's size; two of that size, neither.
    const PortalScreenCast::StreamInfo info = _session->streamInfo();
    QStringList shared;
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name().isEmpty())
            continue;
        const QRect g = screen->geometry();
        const qreal dpr = screen->devicePixelRatio();
        const bool ofSize = g.size() == size || g.size() * dpr == size;
        const bool there = !info.hasPosition || g.topLeft() == info.position || g.topLeft() * dpr == info.position;
        if (ofSize && there)
            shared << screen->name();
    }
    _sharedScreen = shared.size() == 1 ? shared.first() : QString();
    qCDebug(lcCapture).noquote() << QStringLiteral("Stream %1 (id %2, type %3) %4x%5 at %6: screen %7")
                                        .arg(info.node)
                                        .arg(info.id.isEmpty() ? QStringLiteral("none") : info.id)
                                        .arg(info.sourceType)
                                        .arg(size.width())
                                        .arg(size.height())
                                        .arg(info.hasPosition ? QStringLiteral("%1,%2").arg(info.position.x()).arg(info.position.y())
                                                              : QStringLiteral("no place"),
                                             _sharedScreen.isEmpty() ? QStringLiteral("not told") : _sharedScreen);
    if (_session->streamCount() > 1 && !_severalTold) {
        qCWarning(lcCapture).noquote()
            << QStringLiteral("The desktop's portal offered %1 streams for one monitor; lumavane takes PipeWire node %2 "
                              "(%3x%4%5).")
                   .arg(_session->streamCount())
                   .arg(info.node)
                   .arg(size.width())
                   .arg(size.height())
                   .arg(_sharedScreen.isEmpty() ? QString() : QStringLiteral(", screen ") + _sharedScreen);
        _severalTold = true;
    }
    if (!_told && !_failing) {
        const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
        qCInfo(lcCapture).noquote() << QStringLiteral("Screen cast by xdg-desktop-portal (ScreenCast version %1) with "
                                                      "the %2 portal%3: %4x%5, PipeWire node %6.")
                                           .arg(_session->version())
                                           .arg(_session->backend().isEmpty() ? QStringLiteral("desktop's")
                                                                              : _session->backend(),
                                                desktop.isEmpty() ? QString()
                                                                  : QStringLiteral(" (desktop %1)").arg(desktop))
                                           .arg(size.width())
                                           .arg(size.height())
                                           .arg(nodeId);
        _told = true;
    }
}

void ScreenCastSource::_tokenReceived(const QString &token)
{
    if (token.isEmpty()) {
        if (!_tokenTold && !_failing) {
            const QString backend = _session ? _session->backend() : QString();
            QString how = QStringLiteral("its own settings decide whether it asks");
            if (backend == QLatin1String("wlr"))
                how += QStringLiteral(" (chooser_type and output_name in ~/.config/xdg-desktop-portal-wlr/config)");
            qCInfo(lcCapture).noquote() << QStringLiteral("The %1 portal keeps no screen choice for the next start; %2.")
                                               .arg(backend.isEmpty() ? QStringLiteral("desktop's") : backend, how);
        }
        _tokenTold = true;
        return;
    }
    QString why;
    if (!_store.save(token, &why)) {
        qCWarning(lcCapture).noquote() << "The screen choice cannot be remembered:" << why;
        return;
    }
    if (!_tokenTold)
        qCInfo(lcCapture).noquote() << QStringLiteral("The screen choice is remembered in %1; the next start asks no "
                                                      "question (lumavane --forget-screen forgets it).")
                                           .arg(_store.path());
    _tokenTold = true;
}

void ScreenCastSource::_frame(const QVideoFrame &frame, const FrameDamage &damage)
{
    if (!_sawFrame) {
        _sawFrame = true;
        qCDebug(lcCapture) << "First frame" << _sinceStart.elapsed() << "ms after the session was asked for";
    }
    if (_failing) {
        qCInfo(lcCapture) << "Screen capture is back.";
        _failing = false;
    }
    _askRetries = 0;
    _askTold = false;
    emit frameReady(frame, damage);
}

void ScreenCastSource::_streamEnded(const QString &why)
{
    if (!_wanted || _stoppedForGood)
        return;
    _noteEnd();
    _endWhy = why;
    _judgeTimer.start(kJudgeMs);
}

void ScreenCastSource::_judgeEnd()
{
    if (_screenWentAround())
        _screenLost();
    else if (_somethingWentAway)
        _lost(_endWhy);
    else if (_displayChangedAround())
        _reconfigured();
    else
        _stopped(QStringLiteral("The screen sharing was stopped from the desktop (%1)").arg(_endWhy));
}

void ScreenCastSource::_lost(const QString &why)
{
    if (!_wanted || _stoppedForGood)
        return;
    _judgeTimer.stop();
    const bool wasStreaming = _sawFrame;
    _closeSession();
    _sawFrame = false;
    if (!_failing) {
        qCWarning(lcCapture).noquote() << "Screen capture failed:" << why << "- trying again every 5 seconds.";
        _failing = true;
    } else {
        qCDebug(lcCapture).noquote() << "Screen capture failed again:" << why;
    }
    // The picture of a stream that is gone is not the screen now.
    if (wasStreaming)
        emit captureLost();
    if (!_retryTimer.isActive())
        _retryTimer.start(kRetryMs);
}

// The desktop closed the session because its monitors were configured anew; the
// screen is still there, and the token opens it again without a question.
void ScreenCastSource::_reconfigured()
{
    if (!_wanted || _stoppedForGood)
        return;
    _judgeTimer.stop();
    _retryTimer.stop();
    _closeSession();
    if (!_failing) {
        qCInfo(lcCapture).noquote() << "The desktop's display configuration changed and ended the screen sharing; "
                                       "sharing the screen again.";
        emit screenGone();
    }
    _failing = true;
    _openSession();
}

// The desktop asked the user (we judge) and then could not share: asking again at
// the clock's pace would put its dialog up every few seconds, for ever.
void ScreenCastSource::_askFailed(const QString &why)
{
    if (!_wanted || _stoppedForGood)
        return;
    _judgeTimer.stop();
    const QString backend = _session ? _session->backend() : QString();
    _closeSession();
    const int pause = _askPauses.isEmpty() ? kRetryMs : _askPauses.at(std::min<qsizetype>(_askRetries, _askPauses.size() - 1));
    ++_askRetries;
    if (!_askTold) {
        QString hint = QStringLiteral("The desktop portal's own log may say why.");
        if (backend.split(QLatin1Char('+')).contains(QLatin1String("kde")))
            hint = QStringLiteral("On KDE Plasma, KWin shares the screen only while it composites with OpenGL (not with "
                                  "its QPainter fallback, as in a virtual machine without a GPU): check the compositor's "
                                  "rendering backend in System Settings and KWin's log.");
        qCWarning(lcCapture).noquote()
            << QStringLiteral("The desktop asked to share the screen but could not share it (%1). %2 Asking again in %3, "
                              "then less and less often (at most every %4); SIGUSR1 asks at once.")
                   .arg(why, hint, durationText(pause), durationText(_askPauses.isEmpty() ? kRetryMs : _askPauses.last()));
        _askTold = true;
    } else {
        qCDebug(lcCapture).noquote() << "Screen sharing failed again after the desktop asked:" << why << "- next in"
                                     << durationText(pause);
    }
    _failing = true;
    _waitingToAsk = true;
    _retryTimer.start(pause);
}

void ScreenCastSource::_stopped(const QString &what)
{
    _judgeTimer.stop();
    _retryTimer.stop();
    _closeSession();
    if (_stoppedForGood)
        return;
    _stoppedForGood = true;
    _failing = false;
    qCWarning(lcCapture).noquote() << what + QStringLiteral(": no pictures in this run.") << resumeHint();
    emit stoppedByUser();
}

void ScreenCastSource::resume()
{
    if (!_wanted || (!_stoppedForGood && !_waitingForScreen && !_waitingToAsk))
        return;
    _stoppedForGood = false;
    qCInfo(lcCapture) << "Asking for the screen again.";
    _openSession();
}

void ScreenCastSource::stop()
{
    _wanted = false;
    _retryTimer.stop();
    _judgeTimer.stop();
    _screenBackTimer.stop();
    _statsTimer.stop();
    if (_session) {
        disconnect(_session.get(), nullptr, this, nullptr);
        _session->close();
    }
    if (_stream)
        disconnect(_stream.get(), nullptr, this, nullptr);
}

// Called from the session's and the stream's own signals: they go once control is
// back in the event loop, the stream before the session, and say nothing more.
void ScreenCastSource::_closeSession()
{
    _logStats();
    if (_stream) {
        disconnect(_stream.get(), nullptr, this, nullptr);
        _stream.reset();
    }
    if (_session) {
        disconnect(_session.get(), nullptr, this, nullptr);
        _session.reset();
    }
}

void ScreenCastSource::_logStats()
{
    if (!_stream || !lcCapture().isDebugEnabled())
        return;
    const PipeWireStream::Stats s = _stream->stats();
    qCDebug(lcCapture).noquote() << QStringLiteral("PipeWire stream %1x%2 %3: %4 frames delivered, %5 replaced before "
                                                   "delivery, %6 skipped; %7 maps, %8 of them in the buffer's own memory; "
                                                   "%9 buffers held now, at most %10")
                                        .arg(_stream->size().width())
                                        .arg(_stream->size().height())
                                        .arg(_stream->formatName())
                                        .arg(s.frames)
                                        .arg(s.replaced)
                                        .arg(s.skipped)
                                        .arg(s.maps)
                                        .arg(s.mapsInPlace)
                                        .arg(s.held)
                                        .arg(s.maxHeld);
}
