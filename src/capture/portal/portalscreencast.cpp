#include "portalscreencast.h"

#include "framesource.h"

#include <QDBusArgument>
#include <QDBusConnection>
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

// SelectSources: what to share and how.
constexpr uint kSourceMonitor = 1;
constexpr uint kCursorHidden = 1;   // the pointer is no colour of the screen
constexpr uint kCursorEmbedded = 2;
constexpr uint kPersistUntilRevoked = 2;
// The interface versions that brought what we use.
constexpr uint kCursorModesSince = 2;
constexpr uint kPersistSince = 4;

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

QString service()
{
    return QString::fromLatin1(PortalScreenCast::kService);
}

} // namespace

int PortalScreenCast::_counter = 0;

PortalScreenCast::PortalScreenCast(QObject *parent)
    : QObject(parent)
{
}

PortalScreenCast::~PortalScreenCast()
{
    if (!_requestPath.isEmpty())
        bus().disconnect(QString(), _requestPath, kRequest, QStringLiteral("Response"), this,
                         SLOT(_response(uint, QVariantMap)));
    if (!_sessionHandle.isEmpty()) {
        bus().disconnect(QString(), _sessionHandle, kSession, QStringLiteral("Closed"), this, SLOT(_sessionClosed()));
        // Sent, not awaited: the portal ends the cast and the stream with it.
        bus().send(QDBusMessage::createMethodCall(service(), _sessionHandle, kSession, QStringLiteral("Close")));
    }
}

void PortalScreenCast::start(const QString &restoreToken)
{
    _restoreToken = restoreToken;
    _step = Step::Probing;
    if (!bus().isConnected()) {
        _fail(QStringLiteral("no session bus"));
        return;
    }
    _findBackend();
    QDBusMessage call = QDBusMessage::createMethodCall(service(), kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << kScreenCast;
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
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
        _version = props.value(QStringLiteral("version")).toUInt();
        _cursorModes = props.value(QStringLiteral("AvailableCursorModes")).toUInt();
        if (_version == 0) {
            emit unavailable(QStringLiteral("xdg-desktop-portal offers no screen casting"));
            return;
        }
        emit probed(_version);
        _createSession();
    });
}

// Only for the messages: the portal does not say which desktop serves it, but the
// desktop's own portal holds a name of its own on the bus.
void PortalScreenCast::_findBackend()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError())
            return;
        QStringList backends;
        for (const QString &name : reply.value()) {
            // The GTK portal serves file choosers and settings, never screens.
            if (name.startsWith(kBackendPrefix) && !name.endsWith(QLatin1String(".gtk")))
                backends << name.mid(kBackendPrefix.size());
        }
        backends.sort();
        _backend = backends.join(QLatin1Char('+'));
    });
}

void PortalScreenCast::_request(const QString &method, const QList<QVariant> &args, QVariantMap options)
{
    // The request's path is known before the call: the bus name and our token.
    const QString token = QStringLiteral("lumavane%1_%2").arg(++_counter).arg(QRandomGenerator::global()->generate());
    QString sender = bus().baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    if (!_requestPath.isEmpty())
        bus().disconnect(QString(), _requestPath, kRequest, QStringLiteral("Response"), this,
                         SLOT(_response(uint, QVariantMap)));
    _requestPath = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    bus().connect(QString(), _requestPath, kRequest, QStringLiteral("Response"), this, SLOT(_response(uint, QVariantMap)));
    options.insert(QStringLiteral("handle_token"), token);

    QDBusMessage call = QDBusMessage::createMethodCall(service(), kPath, kScreenCast, method);
    QList<QVariant> all = args;
    all << options;
    call.setArguments(all);
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            _fail(QStringLiteral("%1 failed: %2").arg(method, reply.error().message()));
            return;
        }
        // A portal older than handle_token picks its own path: listen there instead.
        const QString path = reply.value().path();
        if (path != _requestPath) {
            bus().disconnect(QString(), _requestPath, kRequest, QStringLiteral("Response"), this,
                             SLOT(_response(uint, QVariantMap)));
            _requestPath = path;
            bus().connect(QString(), _requestPath, kRequest, QStringLiteral("Response"), this,
                          SLOT(_response(uint, QVariantMap)));
        }
    });
}

void PortalScreenCast::_createSession()
{
    _step = Step::CreatingSession;
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"),
                   QStringLiteral("lumavane%1_%2").arg(++_counter).arg(QRandomGenerator::global()->generate()));
    _request(QStringLiteral("CreateSession"), {}, options);
}

void PortalScreenCast::_selectSources()
{
    _step = Step::SelectingSources;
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
    _step = Step::Starting;
    // No parent window: lumavane has none, and the dialog is the desktop's own.
    _request(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(_sessionHandle)), QString()}, {});
}

void PortalScreenCast::_openRemote()
{
    _step = Step::OpeningRemote;
    QDBusMessage call = QDBusMessage::createMethodCall(service(), kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(_sessionHandle)) << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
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
        emit opened(remote, _nodeId, _size);
    });
}

void PortalScreenCast::_response(uint code, const QVariantMap &results)
{
    bus().disconnect(QString(), _requestPath, kRequest, QStringLiteral("Response"), this, SLOT(_response(uint, QVariantMap)));
    _requestPath.clear();
    if (code == 1) {
        _step = Step::Idle;
        emit cancelled();
        return;
    }
    if (code != 0) {
        _fail(QStringLiteral("the portal ended the request (response %1)").arg(code));
        return;
    }
    switch (_step) {
    case Step::CreatingSession:
        _sessionHandle = results.value(QStringLiteral("session_handle")).toString();
        if (_sessionHandle.isEmpty()) {
            _fail(QStringLiteral("CreateSession gave no session"));
            return;
        }
        bus().connect(QString(), _sessionHandle, kSession, QStringLiteral("Closed"), this, SLOT(_sessionClosed()));
        _selectSources();
        break;
    case Step::SelectingSources:
        _startCast();
        break;
    case Step::Starting: {
        // streams: a(ua{sv}), one per source; one monitor was asked for.
        const QDBusArgument streams = results.value(QStringLiteral("streams")).value<QDBusArgument>();
        bool found = false;
        streams.beginArray();
        while (!streams.atEnd()) {
            quint32 node = 0;
            QVariantMap props;
            streams.beginStructure();
            streams >> node >> props;
            streams.endStructure();
            if (found)
                continue;
            found = true;
            _nodeId = node;
            const QDBusArgument size = props.value(QStringLiteral("size")).value<QDBusArgument>();
            if (size.currentType() == QDBusArgument::StructureType) {
                int w = 0, h = 0;
                size.beginStructure();
                size >> w >> h;
                size.endStructure();
                _size = QSize(w, h);
            }
        }
        streams.endArray();
        if (!found) {
            _fail(QStringLiteral("Start gave no stream"));
            return;
        }
        emit tokenReceived(results.value(QStringLiteral("restore_token")).toString());
        _openRemote();
        break;
    }
    case Step::Idle:
    case Step::Probing:
    case Step::OpeningRemote:
    case Step::Open:
        break;
    }
}

void PortalScreenCast::_sessionClosed()
{
    if (_sessionHandle.isEmpty())
        return;
    bus().disconnect(QString(), _sessionHandle, kSession, QStringLiteral("Closed"), this, SLOT(_sessionClosed()));
    _sessionHandle.clear(); // closed already: nothing to close when we go
    _step = Step::Idle;
    emit closed();
}

void PortalScreenCast::_fail(const QString &why)
{
    _step = Step::Idle;
    emit failed(why);
}
