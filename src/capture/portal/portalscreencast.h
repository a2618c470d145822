#pragma once

#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>

// One screen-cast session of xdg-desktop-portal (org.freedesktop.portal.ScreenCast)
// over the session bus, every call asynchronous: the interface's version and cursor
// modes, CreateSession, SelectSources for one monitor (persist_mode 2 and the
// restore token when the portal knows them), Start, OpenPipeWireRemote. Each
// request's answer is the Response signal of a Request object whose path follows
// from our handle_token; it is subscribed to before the call goes out, so no answer
// can come first.
//
// The session is closed when the object goes.
class PortalScreenCast : public QObject
{
    Q_OBJECT

public:
    explicit PortalScreenCast(QObject *parent = nullptr);
    ~PortalScreenCast() override;

    // Begins the session; restoreToken may be empty.
    void start(const QString &restoreToken);

    // What the portal said about itself, once known (after probed()).
    uint version() const { return _version; }
    // The desktop's own portal that serves it: "wlr", "gnome", "kde"... when one
    // is on the bus; empty otherwise.
    QString backend() const { return _backend; }
    bool sentToken() const { return _sentToken; }

    static constexpr const char *kService = "org.freedesktop.portal.Desktop";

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
    // The portal closed the session: stopped from the desktop, or the portal's
    // backend went away.
    void closed();

private slots:
    void _response(uint code, const QVariantMap &results);
    void _sessionClosed();

private:
    enum class Step { Idle, Probing, CreatingSession, SelectingSources, Starting, OpeningRemote, Open };

    void _createSession();
    void _selectSources();
    void _startCast();
    void _openRemote();
    // Sends a method call whose answer is a Response signal on a fresh request.
    void _request(const QString &method, const QList<QVariant> &args, QVariantMap options);
    void _fail(const QString &why);
    void _findBackend();

    Step _step = Step::Idle;
    QString _restoreToken;
    bool _sentToken = false;
    uint _version = 0;
    uint _cursorModes = 0;
    QString _backend;
    QString _requestPath; // the request whose Response is awaited
    QString _sessionHandle;
    quint32 _nodeId = 0;
    QSize _size;
    static int _counter;
};
