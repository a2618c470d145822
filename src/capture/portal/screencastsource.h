#pragma once

#include "framesource.h"
#include "laterptr.h"
#include "restoretoken.h"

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
// A stream end is judged a moment later, so that a portal, a screen or PipeWire
// that is going away has been noticed by then. Only the backend that casts the
// session's screen counts: another desktop portal that restarts changes nothing.
class ScreenCastSource : public FrameSource
{
    Q_OBJECT

public:
    explicit ScreenCastSource(QObject *parent = nullptr, RestoreTokenStore store = RestoreTokenStore());
    ~ScreenCastSource() override;

    void start() override;
    void setRetrying(bool retrying) override { _failing = retrying; }
    void resume() override;
    void stop() override;
    bool framesOnlyOnChange() const override { return true; }
    // The most frames a second its streams ask the compositor for (0: no cap).
    void setMaxFrameRate(int hz) { _maxFrameRate = hz; }

    // The stream now, for tests and the statistics line; nullptr between sessions.
    PipeWireStream *stream() const { return _stream.get(); }

signals:
    // The portal has no screen casting at all: only another source can help.
    void unavailable(const QString &why);

private slots:
    void _openSession();
    void _nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void _opened(const QDBusUnixFileDescriptor &pipeWireRemote, quint32 nodeId, QSize size);
    void _tokenReceived(const QString &token);
    void _streamEnded(const QString &why);
    void _judgeEnd();
    void _lost(const QString &why);
    void _stopped(const QString &what);
    void _closeSession();
    void _frame(const QVideoFrame &frame);
    void _logStats();
    void _watchPortal();
    void _screenRemoved(QScreen *screen);
    void _screenAdded(QScreen *screen);
    void _screenLost();
    // A screen left the desktop since shortly before the stream's end.
    bool _screenWentAround() const;
    void _noteEnd();

    RestoreTokenStore _store;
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
    QString _sharedScreen;           // the one screen of the stream's size, while it streams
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
