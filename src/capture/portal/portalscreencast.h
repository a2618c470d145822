#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

// One screen-cast session of xdg-desktop-portal (org.freedesktop.portal.ScreenCast)
// over the session bus, every call asynchronous: the portal's owner on the bus, the
// interface's version and cursor modes, CreateSession, SelectSources for one monitor
// (persist_mode 2 and the restore token when the portal knows them), Start,
// OpenPipeWireRemote. Each request's answer is the Response signal of a Request
// object whose path follows from our handle_token; it is subscribed to before the
// call goes out, so no answer can come first.
//
// Only the portal speaks for the portal: Response and Closed count only from the
// connection that owned org.freedesktop.portal.Desktop when the session began, on
// the paths this session expects, and what the answers carry is read only when its
// D-Bus type is the one the portal documents.
//
// Every step but Start has a bound (the portal answers them in milliseconds when
// it works): past it the session fails. Start may wait for a person in the
// desktop's dialog, without a bound; dialogStillOpen() says once that it is long.
//
// The session is closed (Session.Close, sent and not awaited) by close() or when
// the object goes, also when its handle was never heard of: it follows from our
// token.
class PortalScreenCast : public QObject
{
    Q_OBJECT

public:
    explicit PortalScreenCast(QObject *parent = nullptr, const QDBusConnection &bus = QDBusConnection::sessionBus());
    ~PortalScreenCast() override;

    // How long a step other than Start may take, and when a Start still open is
    // worth a word. Before start().
    void setBounds(int requestMs, int dialogNoteMs);

    // Begins the session; restoreToken may be empty.
    void start(const QString &restoreToken);
    // Ends it now, without waiting for the portal; nothing more is emitted.
    void close();

    // What the portal said about itself, once known (after probed()).
    uint version() const { return _version; }
    // The desktop's own portal that serves it: "wlr", "gnome", "kde"... when one
    // is on the bus; empty otherwise.
    QString backend() const;
    // Whether `name` (org.freedesktop.impl.portal.desktop.X) may be the backend that
    // casts this session's screen: one that offers screen casting, or any when that
    // could not be learnt.
    bool mayServe(const QString &name) const;
    // The short name ("wlr", "gnome") of a desktop's portal backend from its bus name
    // (org.freedesktop.impl.portal.desktop.X); empty for any other name, and for
    // GTK's, which serves file choosers and settings, never screens.
    static QString backendOf(const QString &busName);
    bool sentToken() const { return _sentToken; }

    // What Start said of the stream it gave: the portal's own properties of it.
    struct StreamInfo {
        quint32 node = 0;
        uint sourceType = 0;   // 1 a monitor, 2 a window, 4 a virtual one; 0 not said
        QSize size;            // in the desktop's logical pixels; empty when not said
        QPoint position;       // where it is on the desktop, when hasPosition
        bool hasPosition = false;
        QString id;            // the portal's id of it (version 5 on), may be empty
        QString mappingId;
    };
    // The stream taken, and how many Start listed (after opened()).
    const StreamInfo &streamInfo() const { return _stream; }
    int streamCount() const { return _streamCount; }
    // The desktop's screens, in its logical coordinates: when Start lists several
    // streams, the monitor among them that is one of these is taken. Before start().
    void setScreens(const QList<QRect> &screens) { _screens = screens; }
    // Whether the session failed in Start after the desktop had (we judge) asked
    // the user: no restore token was sent, or Start took longer than a Start that
    // needs nobody does. Such a Start is not to be repeated at the pace of the clock.
    bool failedAfterAsking() const { return _failedAfterAsking; }
    // A Start with a token that takes longer than this had a person in it.
    static constexpr int kUnaskedStartMs = 3000;

    static constexpr const char *kService = "org.freedesktop.portal.Desktop";
    static constexpr int kRequestBoundMs = 4000;
    static constexpr int kDialogNoteMs = 60000;

signals:
    // The portal has a ScreenCast interface of this version.
    void probed(uint version);
    // The portal is there but offers no screen casting.
    void unavailable(const QString &why);
    // The stream to read: the PipeWire remote (closed when its last copy goes) and
    // the node.
    void opened(const QDBusUnixFileDescriptor &pipeWireRemote, quint32 nodeId, QSize size);
    // A new restore token came with Start (empty when the portal gives none).
    void tokenReceived(const QString &token);
    // The user said no in the portal's dialog (or its chooser).
    void cancelled();
    // The session could not be made or opened; `why` for the log.
    void failed(const QString &why);
    // The portal closed the session: stopped from the desktop, the screen went
    // away, or the portal's backend went away.
    void closed();
    // Start has waited kDialogNoteMs for the desktop's dialog (once a session).
    void dialogStillOpen();

private slots:
    void _response(uint code, const QVariantMap &results);
    void _sessionClosed();

private:
    enum class Step { Idle, Closed, Resolving, Probing, CreatingSession, SelectingSources, Starting, OpeningRemote, Open };

    void _probe();
    void _createSession();
    void _selectSources();
    void _startCast();
    void _openRemote();
    // Sends a method call whose answer is a Response signal on a fresh request.
    void _request(const QString &method, const QList<QVariant> &args, QVariantMap options);
    void _listen(const QString &requestPath);
    void _unlisten();
    void _fail(const QString &why);
    void _findBackends();
    void _bound(Step step, const QString &what);
    bool _startStreams(const QVariantMap &results);
    QString _token();
    QString _objectPathFor(const QString &kind, const QString &token) const;
    void _watchSession(bool watch);

    QDBusConnection _bus;
    Step _step = Step::Idle;
    QString _restoreToken;
    bool _sentToken = false;
    uint _version = 0;
    uint _cursorModes = 0;
    QString _portalOwner;      // the unique name that answers for the portal
    QStringList _backends;     // every desktop backend on the bus, but GTK's
    QStringList _castBackends; // those of them that offer screen casting
    QString _requestPath;      // the request whose Response is awaited
    QString _sessionHandle;    // known, or expected from our token
    StreamInfo _stream;
    int _streamCount = 0;
    QList<QRect> _screens;
    QElapsedTimer _startClock;
    bool _failedAfterAsking = false;
    int _requestBoundMs = kRequestBoundMs;
    QTimer _boundTimer;
    QTimer _dialogTimer;
    QString _boundWhat;
    static int _counter;
};
