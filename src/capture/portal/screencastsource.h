#pragma once

#include "framesource.h"
#include "laterptr.h"
#include "restoretoken.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

class PipeWireStream;
class QScreen;
class PortalScreenCast;

// The screen through our own portal session and PipeWire stream, in-process from
// start to end (no restart of the process, unlike Qt's capture).
//
// Ask once: the portal's restore token is kept (RestoreTokenStore) and sent with
// the next session, so a desktop that honours it (GNOME, KDE) does not ask again.
//
// What ends a stream decides what follows:
// - PipeWire or the portal went away (or the portal could not be reached): one
//   warning, then a new session with the token every 5 s until frames come again.
// - The shared screen went away (a screen left the desktop shortly before the end,
//   or right after it: a monitor or TV switched off, an output unplugged): one
//   line, screenGone(), and a new session with the token once a screen comes back.
// - The user said no in the dialog, or stopped the sharing from the desktop (the
//   portal closed the session, or the stream ended, while the screens, the portal,
//   its backend and PipeWire all stayed): one line, stoppedByUser(), and nothing
//   more in this run until resume() (SIGUSR1) asks again.
// - The desktop's display configuration changed (Mutter's MonitorsChanged, or a
//   screen's geometry, orientation or refresh rate) shortly before the end or
//   right after it, while the shared screen stayed: GNOME closes the session of
//   any ApplyMonitorsConfig. One line, screenGone(), and a new session with the
//   token at once.
// - Start failed for another reason than a no after the desktop asked the user
//   (no token was sent, or Start took longer than one that asks nobody): the
//   retries are paced for a person, with growing pauses (5 s, 30 s, 2 min, then
//   every 10 min), and resume() (SIGUSR1) asks at once.
// A stream end is judged a moment later, so that a portal, a screen or PipeWire
// that is going away has been noticed by then. Only the backend that casts the
// session's screen counts: another desktop portal that restarts changes nothing.
class ScreenCastSource : public FrameSource
{
    Q_OBJECT

public:
    explicit ScreenCastSource(QObject *parent = nullptr, RestoreTokenStore store = RestoreTokenStore(),
                              const QDBusConnection &bus = QDBusConnection::sessionBus());
    ~ScreenCastSource() override;

    void start() override;
    void setRetrying(bool retrying) override { _failing = retrying; }
    void resume() override;
    void stop() override;
    bool framesOnlyOnChange() const override { return true; }
    // The most frames a second its streams ask the compositor for (0: no cap).
    void setMaxFrameRate(int hz) { _maxFrameRate = hz; }
    // The pauses before asking again after a Start that asked the user and failed;
    // the last one repeats. For tests.
    void setAskRetryPauses(const QList<int> &ms) { _askPauses = ms; }

    // The stream now, for tests and the statistics line; nullptr between sessions.
    PipeWireStream *stream() const { return _stream.get(); }

signals:
    // The portal has no screen casting at all: only another source can help.
    void unavailable(const QString &why);

private slots:
    void _openSession();
    void _nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void _displayChanged();

private:
    void _opened(const QDBusUnixFileDescriptor &pipeWireRemote, quint32 nodeId, QSize size);
    void _tokenReceived(const QString &token);
    void _streamEnded(const QString &why);
    void _judgeEnd();
    void _lost(const QString &why);
    void _stopped(const QString &what);
    void _closeSession();
    void _frame(const QVideoFrame &frame, const FrameDamage &damage);
    void _logStats();
    void _watchPortal();
    void _screenRemoved(QScreen *screen);
    void _screenAdded(QScreen *screen);
    void _screenLost();
    // A screen left the desktop since shortly before the stream's end.
    bool _screenWentAround() const;
    void _noteEnd();
    void _watchScreen(QScreen *screen);
    // The display configuration changed since shortly before the stream's end.
    bool _displayChangedAround() const;
    void _reconfigured();
    void _askFailed(const QString &why);

    RestoreTokenStore _store;
    QDBusConnection _bus;
    QList<int> _askPauses;
    int _askRetries = 0;             // Starts that asked and failed since the last frame
    bool _askTold = false;
    bool _waitingToAsk = false;      // a paced retry is due; resume() asks at once
    bool _severalTold = false;
    qint64 _displayChangedMs = -1;   // the last change of the display configuration
    int _maxFrameRate = 0;
    bool _wanted = false;
    bool _failing = false;      // a failure was reported; the next frame ends the episode
    bool _stoppedForGood = false;
    bool _told = false;         // the portal and the token were reported once
    bool _tokenTold = false;
    bool _sawFrame = false;
    bool _somethingWentAway = false; // since the session opened: portal, backend or PipeWire
    bool _waitingForScreen = false;
    QElapsedTimer _clock;            // the time line of the two below
    qint64 _screenRemovedMs = -1;    // the last screen that left the desktop
    qint64 _endMs = -1;              // the stream's end (or pause) being judged
    QString _sharedScreen;           // the screen at the stream's place and of its size, while it streams
    QTimer _screenBackTimer;
    QString _endWhy;
    QElapsedTimer _sinceStart;
    QTimer _retryTimer;
    QTimer _judgeTimer;
    QTimer _statsTimer;
    // Both are let go of from their own signals, so they go later; the stream
    // before the session, so that it ends before the portal is told to close the
    // cast.
    LaterPtr<PortalScreenCast> _session;
    LaterPtr<PipeWireStream> _stream;
};
