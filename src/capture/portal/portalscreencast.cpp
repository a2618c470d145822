#include "portalscreencast.h"

#include "framesource.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDebug>
#include <QRandomGenerator>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kBackendPrefix = QStringLiteral("org.freedesktop.impl.portal.desktop.");
const QString kBackendScreenCast = QStringLiteral("org.freedesktop.impl.portal.ScreenCast");

// SelectSources: what to share and how.
constexpr uint kSourceMonitor = 1;
constexpr uint kCursorHidden = 1;   // the pointer is no colour of the screen
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistUntilRevoked = 2;
// The interface versions that brought what we use.
constexpr uint kCursorModesSince = 2;
constexpr uint kPersistSince = 4;

QDBusMessage busCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// A value the portal sent inside a{sv}, when it has the D-Bus type we read it as;
// anything else is as if it had not been sent.
QString stringOf(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QString>())
        return value.toString();
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return QString();
}

bool argumentOf(const QVariant &value, const char *signature, QDBusArgument *out)
{
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return false;
    *out = value.value<QDBusArgument>();
    return out->currentSignature() == QLatin1String(signature);
}

} // namespace

int PortalScreenCast::_counter = 0;

PortalScreenCast::PortalScreenCast(QObject *parent, const QDBusConnection &bus)
    : QObject(parent)
    , _bus(bus)
{
    _boundTimer.setSingleShot(true);
    connect(&_boundTimer, &QTimer::timeout, this, [this] {
        _fail(QStringLiteral("xdg-desktop-portal did not answer %1 within %2 s")
                  .arg(_boundWhat)
                  .arg(_requestBoundMs / 1000.0));
    });
    _dialogTimer.setSingleShot(true);
    _dialogTimer.setInterval(kDialogNoteMs);
    connect(&_dialogTimer, &QTimer::timeout, this, [this] {
        if (_step == Step::Starting)
            emit dialogStillOpen();
    });
}

PortalScreenCast::~PortalScreenCast()
{
    close();
}

void PortalScreenCast::setBounds(int requestMs, int dialogNoteMs)
{
    _requestBoundMs = requestMs;
    _dialogTimer.setInterval(dialogNoteMs);
}

void PortalScreenCast::close()
{
    _boundTimer.stop();
    _dialogTimer.stop();
    _step = Step::Closed;
    _unlisten();
    if (_sessionHandle.isEmpty() || _portalOwner.isEmpty())
        return;
    _watchSession(false);
    // Sent, not awaited: the portal ends the cast and the stream with it. A session
    // that never came to be answers with an error nobody reads.
    QDBusMessage call = QDBusMessage::createMethodCall(_portalOwner, _sessionHandle, kSession, QStringLiteral("Close"));
    call.setAutoStartService(false);
    _bus.send(call);
    _sessionHandle.clear();
}

QString PortalScreenCast::backend() const
{
    return (_castBackends.isEmpty() ? _backends : _castBackends).join(QLatin1Char('+'));
}

QString PortalScreenCast::backendOf(const QString &busName)
{
    if (!busName.startsWith(kBackendPrefix) || busName.endsWith(QLatin1String(".gtk")))
        return QString();
    return busName.mid(kBackendPrefix.size());
}

bool PortalScreenCast::mayServe(const QString &name) const
{
    const QString which = backendOf(name);
    if (which.isEmpty())
        return false;
    return _castBackends.isEmpty() || _castBackends.contains(which);
}

QString PortalScreenCast::_token()
{
    return QStringLiteral("lumavane%1_%2").arg(++_counter).arg(QRandomGenerator::global()->generate());
}

// Where the portal puts a request or a session made with `token`: below our own
// bus name, its dots as underscores.
QString PortalScreenCast::_objectPathFor(const QString &kind, const QString &token) const
{
    QString sender = _bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return kPath + QLatin1Char('/') + kind + QLatin1Char('/') + sender + QLatin1Char('/') + token;
}

// Only the portal's own connection speaks for the session, and only at its path.
void PortalScreenCast::_watchSession(bool watch)
{
    if (watch)
        _bus.connect(_portalOwner, _sessionHandle, kSession, QStringLiteral("Closed"), this, SLOT(_sessionClosed()));
    else
        _bus.disconnect(_portalOwner, _sessionHandle, kSession, QStringLiteral("Closed"), this, SLOT(_sessionClosed()));
}

// The bound is this timer, not the call's own timeout: one message for every step.
void PortalScreenCast::_bound(Step step, const QString &what)
{
    _step = step;
    _boundWhat = what;
    _boundTimer.start(_requestBoundMs);
}

void PortalScreenCast::start(const QString &restoreToken)
{
    _restoreToken = restoreToken;
    if (!_bus.isConnected()) {
        _fail(QStringLiteral("no session bus"));
        return;
    }
    // Who answers for the portal now: only that connection's signals count.
    QDBusMessage call = busCall(QStringLiteral("GetNameOwner"));
    call << QString::fromLatin1(kService);
    _bound(Step::Resolving, QStringLiteral("who owns ") + QString::fromLatin1(kService));
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (_step != Step::Resolving)
            return;
        const QDBusPendingReply<QString> reply = *w;
        if (reply.isError()) {
            // Not running, and the bus may start it: the call itself does that.
            if (reply.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
                QDBusMessage ping = QDBusMessage::createMethodCall(QString::fromLatin1(kService), kPath,
                                                                   QStringLiteral("org.freedesktop.DBus.Peer"),
                                                                   QStringLiteral("Ping"));
                auto *started = new QDBusPendingCallWatcher(_bus.asyncCall(ping), this);
                connect(started, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *s) {
                    s->deleteLater();
                    if (_step != Step::Resolving)
                        return;
                    const QDBusMessage answer = s->reply();
                    if (answer.type() == QDBusMessage::ErrorMessage)
                        _fail(QStringLiteral("xdg-desktop-portal did not answer: %1").arg(answer.errorMessage()));
                    else if (answer.service().startsWith(QLatin1Char(':')))
                        _portalOwner = answer.service();
                    if (_portalOwner.isEmpty())
                        _fail(QStringLiteral("xdg-desktop-portal did not answer"));
                    else
                        _probe();
                });
                return;
            }
            _fail(QStringLiteral("xdg-desktop-portal did not answer: %1").arg(reply.error().message()));
            return;
        }
        _portalOwner = reply.value();
        _probe();
    });
}

void PortalScreenCast::_probe()
{
    _findBackends();
    QDBusMessage call = QDBusMessage::createMethodCall(_portalOwner, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << kScreenCast;
    _bound(Step::Probing, QStringLiteral("what it offers"));
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (_step != Step::Probing)
            return;
        _boundTimer.stop();
        const QDBusPendingReply<QVariantMap> reply = *w;
        if (reply.isError()) {
            const QDBusError error = reply.error();
            // The portal runs but has no such interface: no backend casts screens here.
            if (error.type() == QDBusError::UnknownInterface || error.type() == QDBusError::InvalidArgs
                || error.type() == QDBusError::UnknownProperty)
                emit unavailable(QStringLiteral("xdg-desktop-portal offers no screen casting (%1)").arg(error.message()));
            else
                _fail(QStringLiteral("xdg-desktop-portal did not answer: %1").arg(error.message()));
            return;
        }
        const QVariantMap props = reply.value();
        const QVariant version = props.value(QStringLiteral("version"));
        _version = version.metaType() == QMetaType::fromType<uint>() ? version.toUInt() : 0;
        const QVariant modes = props.value(QStringLiteral("AvailableCursorModes"));
        _cursorModes = modes.metaType() == QMetaType::fromType<uint>() ? modes.toUInt() : 0;
        if (_version == 0) {
            emit unavailable(QStringLiteral("xdg-desktop-portal offers no screen casting"));
            return;
        }
        _step = Step::Idle;
        emit probed(_version);
        if (_step == Step::Idle)
            _createSession();
    });
}

// The portal does not say which desktop serves it, but the desktop's own portal
// holds a name of its own on the bus, and the one that casts screens says so when
// asked what it offers: for the messages, and to tell the session's own backend
// from others that restart.
void PortalScreenCast::_findBackends()
{
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(busCall(QStringLiteral("ListNames")), _requestBoundMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError())
            return;
        for (const QString &name : reply.value()) {
            const QString which = backendOf(name);
            if (which.isEmpty())
                continue;
            _backends << which;
            QDBusMessage call = QDBusMessage::createMethodCall(name, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                               QStringLiteral("Introspect"));
            call.setAutoStartService(false);
            auto *asked = new QDBusPendingCallWatcher(_bus.asyncCall(call, _requestBoundMs), this);
            connect(asked, &QDBusPendingCallWatcher::finished, this, [this, which](QDBusPendingCallWatcher *a) {
                a->deleteLater();
                const QDBusPendingReply<QString> xml = *a;
                if (!xml.isError() && xml.value().contains(kBackendScreenCast))
                    _castBackends << which;
                _castBackends.sort();
            });
        }
        _backends.sort();
    });
}

void PortalScreenCast::_listen(const QString &requestPath)
{
    _unlisten();
    _requestPath = requestPath;
    _bus.connect(_portalOwner, _requestPath, kRequest, QStringLiteral("Response"), this, SLOT(_response(uint, QVariantMap)));
}

void PortalScreenCast::_unlisten()
{
    if (_requestPath.isEmpty())
        return;
    _bus.disconnect(_portalOwner, _requestPath, kRequest, QStringLiteral("Response"), this, SLOT(_response(uint, QVariantMap)));
    _requestPath.clear();
}

void PortalScreenCast::_request(const QString &method, const QList<QVariant> &args, QVariantMap options)
{
    // The request's path is known before the call: the bus name and our token.
    const QString token = _token();
    _listen(_objectPathFor(QStringLiteral("request"), token));
    options.insert(QStringLiteral("handle_token"), token);

    QDBusMessage call = QDBusMessage::createMethodCall(_portalOwner, kPath, kScreenCast, method);
    QList<QVariant> all = args;
    all << options;
    call.setArguments(all);
    const Step step = _step;
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method, step](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (_step != step)
            return;
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            _fail(QStringLiteral("%1 failed: %2").arg(method, reply.error().message()));
            return;
        }
        // A portal older than handle_token picks its own path: listen there instead.
        const QString path = reply.value().path();
        if (path != _requestPath && path.startsWith(kPath + QStringLiteral("/request/")))
            _listen(path);
    });
}

void PortalScreenCast::_createSession()
{
    _bound(Step::CreatingSession, QStringLiteral("CreateSession"));
    const QString token = _token();
    // Where the session will be: known now, so that it is closed even when the
    // answer never comes.
    _sessionHandle = _objectPathFor(QStringLiteral("session"), token);
    _watchSession(true);
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), token);
    _request(QStringLiteral("CreateSession"), {}, options);
}

void PortalScreenCast::_selectSources()
{
    _bound(Step::SelectingSources, QStringLiteral("SelectSources"));
    QVariantMap options;
    options.insert(QStringLiteral("types"), kSourceMonitor);
    options.insert(QStringLiteral("multiple"), false);
    if (_version >= kCursorModesSince) {
        if (_cursorModes & kCursorHidden)
            options.insert(QStringLiteral("cursor_mode"), kCursorHidden);
        else if (_cursorModes & kCursorEmbedded)
            options.insert(QStringLiteral("cursor_mode"), kCursorEmbedded);
    }
    _sentToken = false;
    if (_version >= kPersistSince) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!_restoreToken.isEmpty()) {
            options.insert(QStringLiteral("restore_token"), _restoreToken);
            _sentToken = true;
        }
    }
    _request(QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(_sessionHandle))}, options);
}

void PortalScreenCast::_startCast()
{
    // No bound: a person may be choosing in the desktop's dialog.
    _boundTimer.stop();
    _step = Step::Starting;
    _dialogTimer.start();
    _startClock.start();
    // No parent window: lumavane has none, and the dialog is the desktop's own.
    _request(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(_sessionHandle)), QString()}, {});
}

void PortalScreenCast::_openRemote()
{
    _bound(Step::OpeningRemote, QStringLiteral("OpenPipeWireRemote"));
    QDBusMessage call = QDBusMessage::createMethodCall(_portalOwner, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(_sessionHandle)) << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (_step != Step::OpeningRemote)
            return;
        _boundTimer.stop();
        // The reply's signature is checked against "h" before value() reads it.
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            _fail(QStringLiteral("OpenPipeWireRemote failed: %1").arg(reply.error().message()));
            return;
        }
        const QDBusUnixFileDescriptor remote = reply.value();
        if (!remote.isValid()) {
            _fail(QStringLiteral("OpenPipeWireRemote gave no usable descriptor"));
            return;
        }
        _step = Step::Open;
        emit opened(remote, _stream.node, _stream.size);
    });
}

// streams: a(ua{sv}), one per source; size and position: (ii). One monitor was
// asked for, yet a desktop may list more (KDE has been seen to put the real one
// last): the one taken is a monitor that is one of the desktop's screens, else
// a monitor, else the first.
bool PortalScreenCast::_startStreams(const QVariantMap &results)
{
    QDBusArgument read;
    if (!argumentOf(results.value(QStringLiteral("streams")), "a(ua{sv})", &read))
        return false;
    const QDBusArgument &streams = read; // read through the const side only
    const auto pairOf = [](const QVariant &value, int *a, int *b) {
        QDBusArgument readPair;
        if (!argumentOf(value, "(ii)", &readPair))
            return false;
        const QDBusArgument &pair = readPair;
        pair.beginStructure();
        pair >> *a >> *b;
        pair.endStructure();
        return true;
    };
    const auto onScreen = [this](const StreamInfo &s) {
        for (const QRect &screen : _screens) {
            if (screen.size() == s.size && (!s.hasPosition || screen.topLeft() == s.position))
                return true;
        }
        return false;
    };
    int best = -1;
    _streamCount = 0;
    streams.beginArray();
    while (!streams.atEnd()) {
        StreamInfo info;
        QVariantMap props;
        streams.beginStructure();
        streams >> info.node >> props;
        streams.endStructure();
        ++_streamCount;
        const QVariant type = props.value(QStringLiteral("source_type"));
        info.sourceType = type.metaType() == QMetaType::fromType<uint>() ? type.toUInt() : 0;
        int a = 0, b = 0;
        if (pairOf(props.value(QStringLiteral("size")), &a, &b))
            info.size = QSize(a, b);
        if (pairOf(props.value(QStringLiteral("position")), &a, &b)) {
            info.position = QPoint(a, b);
            info.hasPosition = true;
        }
        info.id = stringOf(props.value(QStringLiteral("id")));
        info.mappingId = stringOf(props.value(QStringLiteral("mapping_id")));
        // Not said counts as a monitor: older portals say nothing of the type.
        const bool monitor = info.sourceType == 0 || info.sourceType == kSourceMonitor;
        const int score = (monitor ? 2 : 0) + (monitor && onScreen(info) ? 1 : 0);
        if (score > best) {
            best = score;
            _stream = info;
        }
    }
    streams.endArray();
    return _streamCount > 0;
}

void PortalScreenCast::_response(uint code, const QVariantMap &results)
{
    _unlisten();
    _boundTimer.stop();
    if (code == 1) {
        _step = Step::Idle;
        emit cancelled();
        return;
    }
    if (code != 0) {
        // Not a no (that is 1): the desktop could not do it, maybe after asking.
        if (_step == Step::Starting)
            _failedAfterAsking = !_sentToken || _startClock.elapsed() >= kUnaskedStartMs;
        _fail(QStringLiteral("the portal ended the request (response %1)").arg(code));
        return;
    }
    switch (_step) {
    case Step::CreatingSession: {
        const QString handle = stringOf(results.value(QStringLiteral("session_handle")));
        if (handle.isEmpty()) {
            _fail(QStringLiteral("CreateSession gave no session"));
            return;
        }
        if (handle != _sessionHandle) {
            // A portal that names its sessions itself, but only where sessions are.
            if (!handle.startsWith(kPath + QStringLiteral("/session/"))) {
                _fail(QStringLiteral("CreateSession gave a session at an unexpected path (%1)").arg(handle));
                return;
            }
            _watchSession(false);
            _sessionHandle = handle;
            _watchSession(true);
        }
        _selectSources();
        break;
    }
    case Step::SelectingSources:
        _startCast();
        break;
    case Step::Starting:
        _dialogTimer.stop();
        if (!_startStreams(results)) {
            _fail(QStringLiteral("Start gave no stream"));
            return;
        }
        emit tokenReceived(stringOf(results.value(QStringLiteral("restore_token"))));
        if (_step == Step::Starting)
            _openRemote();
        break;
    case Step::Idle:
    case Step::Closed:
    case Step::Resolving:
    case Step::Probing:
    case Step::OpeningRemote:
    case Step::Open:
        break;
    }
}

void PortalScreenCast::_sessionClosed()
{
    if (_sessionHandle.isEmpty() || _step == Step::Closed)
        return;
    _watchSession(false);
    _sessionHandle.clear(); // closed already: nothing to close when we go
    _boundTimer.stop();
    _dialogTimer.stop();
    _unlisten();
    _step = Step::Idle;
    emit closed();
}

void PortalScreenCast::_fail(const QString &why)
{
    if (_step == Step::Closed)
        return;
    _boundTimer.stop();
    _dialogTimer.stop();
    _unlisten();
    _step = Step::Idle;
    emit failed(why);
}
