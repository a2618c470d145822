/*
 * Keeps a live list of the Hyperion servers that Avahi announces, over asynchronous D-Bus calls
 * and signals. start() subscribes and asks whether Avahi answers; _browse() then creates the
 * browsers, _itemNew() records each service and asks for a resolver, and _found() fills in the
 * address. A service seen on several interfaces is one Entry with several sightings, and _update()
 * alone turns these into found and changed signals. _generation ties each pending call to the
 * Avahi session it was made in, so that a reply from an earlier session does not touch the present
 * one.
 */
#include "serverdiscovery.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

Q_LOGGING_CATEGORY(lcDiscovery, "lumavane.discovery", QtInfoMsg)

namespace {

// The same service name filters the signals, addresses the calls and is watched for a change of
// owner.
const QString kService = QStringLiteral("org.freedesktop.Avahi");
const QString kServerPath = QStringLiteral("/");
const QString kServer = QStringLiteral("org.freedesktop.Avahi.Server");
const QString kBrowser = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QString kResolver = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");

// Avahi's AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC and AVAHI_PROTO_INET.
constexpr int kAnyInterface = -1;
constexpr int kAnyProtocol = -1;
constexpr int kIPv4 = 0;
const QString kDomain = QStringLiteral("local");

// What Avahi's ItemNew, ItemRemove and Found signals begin with alike: where the
// service was seen and which one it is.
struct Seen {
    int interface = -1;
    int protocol = -1;
    QString name;
    QString type;
    QString domain;
};

// False when the signal carries fewer than `arguments` values.
bool readSeen(const QList<QVariant> &a, qsizetype arguments, Seen *seen)
{
    // The five leading values are read whatever the count asked for, so `arguments` must be at
    // least 5. Callers pass the highest index they read themselves plus one, or more: _found()
    // reads up to index 9 and asks for 10.
    if (a.size() < arguments)
        return false;
    *seen = {a.at(0).toInt(), a.at(1).toInt(), a.at(2).toString(), a.at(3).toString(), a.at(4).toString()};
    return true;
}

// Avahi's "aay" arrives as a list of byte arrays where Qt knows the type, and as a
// D-Bus argument to take apart otherwise.
QList<QByteArray> byteArrays(const QVariant &value)
{
    if (value.canConvert<QDBusArgument>()) {
        QList<QByteArray> out;
        // The argument is read in order, as a cursor: each extraction moves to the next item, and
        // atEnd() turns true after the last one.
        const QDBusArgument arg = value.value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            QByteArray item;
            arg >> item;
            out << item;
        }
        arg.endArray();
        return out;
    }
    return value.value<QList<QByteArray>>();
}

bool sameServer(const ServerRecords::Server &a, const ServerRecords::Server &b)
{
    // Avahi may report the same service again with nothing new in it; comparing the fields keeps
    // such a repeat from becoming a serverChanged.
    return a.name == b.name && a.type == b.type && a.host == b.host && a.address == b.address && a.port == b.port
        && a.kind == b.kind && a.version == b.version && a.portAssumed == b.portAssumed;
}

} // namespace

ServerDiscovery::ServerDiscovery(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , _bus(bus)
{
}

ServerDiscovery::~ServerDiscovery()
{
    // Avahi frees a client's objects when its connection closes; a discovery that
    // ends before the process does frees its own, without waiting for an answer.
    if (!_bus.isConnected())
        return;
    // Browsers and resolvers are separate objects in Avahi, each with its own path and Free call,
    // so both kinds are gone through.
    for (const QString &path : std::as_const(_browserPaths))
        _freeObject(path, "org.freedesktop.Avahi.ServiceBrowser");
    for (const Entry &entry : std::as_const(_entries)) {
        for (const Sighting &s : entry.sightings) {
            if (!s.resolverPath.isEmpty())
                _freeObject(s.resolverPath, "org.freedesktop.Avahi.ServiceResolver");
        }
    }
}

void ServerDiscovery::start()
{
    if (_started)
        return;
    _started = true;
    if (!_bus.isConnected()) {
        const QString error = _bus.lastError().message();
        _lost(QStringLiteral("the system bus cannot be reached (%1)")
                  .arg(error.isEmpty() ? QStringLiteral("no address") : error));
        return;
    }
    // Subscribed before any browser exists, and for every object path: Avahi starts
    // sending a new browser's items as soon as it has made it, before the reply that
    // names its path has reached us. The signals carry the service itself, so none
    // needs the path to be understood.
    _bus.connect(kService, QString(), kBrowser, QStringLiteral("ItemNew"), this, SLOT(_itemNew(QDBusMessage)));
    _bus.connect(kService, QString(), kBrowser, QStringLiteral("ItemRemove"), this, SLOT(_itemRemove(QDBusMessage)));
    _bus.connect(kService, QString(), kBrowser, QStringLiteral("Failure"), this, SLOT(_browserFailure(QDBusMessage)));
    _bus.connect(kService, QString(), kResolver, QStringLiteral("Found"), this, SLOT(_found(QDBusMessage)));
    _bus.connect(kService, QString(), kResolver, QStringLiteral("Failure"), this,
                 SLOT(_resolverFailure(QDBusMessage)));
    // Avahi started later, or again after a restart, is browsed at once.
    _watcher = std::make_unique<QDBusServiceWatcher>(kService, _bus, QDBusServiceWatcher::WatchForOwnerChange);
    connect(_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &owner) { _ownerChanged(owner); });
    // The watcher reports only changes of owner, so an Avahi that is already running has to be
    // asked directly.
    _askAvahi();
}

void ServerDiscovery::_askAvahi()
{
    // The first call also starts Avahi where the bus can start it on demand.
    const quint64 generation = _generation;
    // The version itself is not used: whether the call succeeds is what decides between _browse()
    // and _lost().
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kServerPath, kServer, QStringLiteral("GetAPIVersion"));
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        // If this call made the bus start Avahi, the new owner has already led to _forget() and a
        // second question. The generation has then moved on, and this older reply must not create
        // a second set of browsers.
        if (generation != _generation || _browsing)
            return;
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            _lost(QStringLiteral("Avahi does not answer on the system bus (%1)").arg(reply.error().message()));
            return;
        }
        _browse();
    });
}

void ServerDiscovery::_browse()
{
    // Set before the calls go out, not when they are answered: _itemNew() drops items while this
    // is false, and the first items can come before the reply.
    _browsing = true;
    _unavailableSaid = false;
    const quint64 generation = _generation;
    for (const char *type : {ServerRecords::kHyperionNgType, ServerRecords::kHyperHdrType}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kServerPath, kServer,
                                                           QStringLiteral("ServiceBrowserNew"));
        // The types of these values form the D-Bus signature that Avahi expects, so the flags must
        // stay unsigned (0u, not 0).
        call << kAnyInterface << kAnyProtocol << QString::fromLatin1(type) << kDomain << 0u;
        auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation, type](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (generation != _generation)
                return;
            // One type refused leaves the browser for the other type working, so this is logged
            // and not reported through _lost().
            if (reply.isError()) {
                qCWarning(lcDiscovery).noquote() << QStringLiteral("Avahi refused to browse for %1: %2")
                                                        .arg(QLatin1String(type), reply.error().message());
                return;
            }
            // Kept for the destructor, which frees the browsers by path.
            _browserPaths << reply.value().path();
        });
    }
    qCDebug(lcDiscovery) << "Browsing for Hyperion servers through Avahi.";
    emit browsingStarted();
}

void ServerDiscovery::_lost(const QString &why)
{
    // The servers are withdrawn before unavailable() is raised, and also when the reason was
    // already given. _browse() clears the flag, so each loss after a successful start is told
    // once.
    _forget();
    if (_unavailableSaid)
        return;
    _unavailableSaid = true;
    emit unavailable(why);
}

void ServerDiscovery::_forget()
{
    // Moved on first, so that replies still on their way, and slots called by the signals below,
    // find the old session closed.
    ++_generation;
    _browsing = false;
    _browserPaths.clear();
    // What Avahi told us goes with it.
    const QList<QString> order = _order;
    for (const QString &key : order) {
        // Taken out before the signal, so a slot that calls servers() no longer sees this one. The
        // loop runs over a copy of the order, and _order itself is cleared only at the end.
        const Entry entry = _entries.take(key);
        if (entry.announced)
            emit serverRemoved(entry.shown);
    }
    _order.clear();
}

void ServerDiscovery::_ownerChanged(const QString &owner)
{
    if (owner.isEmpty()) {
        // When browsing has not begun there is nothing to withdraw, and the pending question
        // reports its own error.
        if (_browsing)
            _lost(QStringLiteral("Avahi left the system bus"));
        return;
    }
    // A new owner knows none of the old browsers and resolvers, so everything starts over, even
    // when no moment without an owner was seen.
    _forget();
    _askAvahi();
}

void ServerDiscovery::_freeObject(const QString &path, const char *interface)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, QLatin1String(interface), QStringLiteral("Free"));
    // Without this, freeing an object could make the bus start Avahi again just to be told of a
    // path it does not know.
    call.setAutoStartService(false);
    _bus.call(call, QDBus::NoBlock);
}

QString ServerDiscovery::_key(const QString &name, const QString &type, const QString &domain)
{
    // DNS names compare without case; a service's instance name is kept as it is.
    return name + QLatin1Char('\n') + type.toLower() + QLatin1Char('\n') + domain.toLower();
}

ServerDiscovery::Entry *ServerDiscovery::_entry(const QString &name, const QString &type, const QString &domain)
{
    const auto it = _entries.find(_key(name, type, domain));
    // Points into _entries, so it must not be kept across a change of the container; the reply
    // handlers look the entry up again instead.
    return it == _entries.end() ? nullptr : &it.value();
}

void ServerDiscovery::_itemNew(const QDBusMessage &message)
{
    const QList<QVariant> a = message.arguments();
    Seen seen;
    // The subscriptions outlast a browsing session, so an item can arrive when none is running; it
    // must not fill the list that _forget() has emptied.
    if (!readSeen(a, 6, &seen) || !_browsing)
        return;
    ServerRecords::Kind kind;
    if (!ServerRecords::kindOfType(seen.type, &kind))
        return;
    Entry *entry = _entry(seen.name, seen.type, seen.domain);
    if (!entry) {
        // The limit counts services, not sightings: a service already in the list gets past this
        // branch and can still gain a sighting when the list is full.
        if (_entries.size() >= kMaxServers) {
            if (!_fullSaid)
                qCWarning(lcDiscovery) << "More than" << kMaxServers
                                       << "Hyperion servers are announced on the local network; the rest are left out.";
            _fullSaid = true;
            return;
        }
        const QString key = _key(seen.name, seen.type, seen.domain);
        Entry fresh;
        fresh.name = seen.name;
        fresh.type = seen.type;
        fresh.domain = seen.domain;
        _entries.insert(key, fresh);
        _order << key;
        // Looked up again because `fresh` was copied into the container; the sightings must be
        // added to the stored entry.
        entry = _entry(seen.name, seen.type, seen.domain);
    }
    for (const Sighting &s : std::as_const(entry->sightings)) {
        // One resolver per interface and protocol is enough, so a repeated announcement ends here.
        if (s.interface == seen.interface && s.protocol == seen.protocol)
            return;
    }
    if (entry->sightings.size() >= kMaxSightings)
        return;
    Sighting sighting;
    sighting.interface = seen.interface;
    sighting.protocol = seen.protocol;
    // Stored before the resolver is asked for: _found() ignores an answer that has no sighting to
    // go to.
    entry->sightings << sighting;
    qCDebug(lcDiscovery).noquote() << "Announced:" << seen.name << seen.type << "on interface" << seen.interface;

    // A resolver follows the service: it answers again when the address, the port or
    // the TXT record change. IPv4 addresses: a link-local IPv6 one means nothing
    // without its interface.
    const quint64 generation = _generation;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kServerPath, kServer,
                                                       QStringLiteral("ServiceResolverNew"));
    call << seen.interface << seen.protocol << seen.name << seen.type << seen.domain << kIPv4 << 0u;
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation, seen](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                if (generation != _generation || reply.isError()) {
                    if (reply.isError())
                        qCDebug(lcDiscovery) << "No resolver for" << seen.name << ":" << reply.error().message();
                    return;
                }
                const QString path = reply.value().path();
                if (Entry *e = _entry(seen.name, seen.type, seen.domain)) {
                    for (Sighting &s : e->sightings) {
                        // The sighting is found again by its interface and protocol, as its
                        // position in the list may have changed while the call was pending.
                        if (s.interface == seen.interface && s.protocol == seen.protocol) {
                            s.resolverPath = path;
                            return;
                        }
                    }
                }
                // Removed meanwhile.
                _freeObject(path, "org.freedesktop.Avahi.ServiceResolver");
            });
}

void ServerDiscovery::_itemRemove(const QDBusMessage &message)
{
    const QList<QVariant> a = message.arguments();
    Seen seen;
    if (!readSeen(a, 6, &seen))
        return;
    Entry *entry = _entry(seen.name, seen.type, seen.domain);
    if (!entry)
        return;
    for (qsizetype i = 0; i < entry->sightings.size(); ++i) {
        const Sighting &s = entry->sightings.at(i);
        if (s.interface == seen.interface && s.protocol == seen.protocol) {
            // An empty path means that the reply naming the resolver is still to come; its handler
            // then finds no sighting and frees the resolver itself.
            if (!s.resolverPath.isEmpty())
                _freeObject(s.resolverPath, "org.freedesktop.Avahi.ServiceResolver");
            entry->sightings.removeAt(i);
            break;
        }
    }
    qCDebug(lcDiscovery).noquote() << "Withdrawn:" << seen.name << seen.type << "on interface" << seen.interface;
    // Losing one sighting need not lose the server: _update() falls back on another resolved one
    // and withdraws the server only when there is none.
    _update(*entry);
}

void ServerDiscovery::_found(const QDBusMessage &message)
{
    const QList<QVariant> a = message.arguments();
    Seen seen;
    if (!readSeen(a, 10, &seen))
        return;
    Entry *entry = _entry(seen.name, seen.type, seen.domain);
    if (!entry)
        return;
    for (Sighting &s : entry->sightings) {
        if (s.interface != seen.interface || s.protocol != seen.protocol)
            continue;
        ServerRecords::Server server;
        // Host, address, port and TXT record are at indexes 5, 7, 8 and 9. The result goes into a
        // local first, so data that fromResolved() turns down does not overwrite the sighting's
        // last server, though the sighting no longer counts as resolved.
        s.resolved = ServerRecords::fromResolved(seen.name, seen.type, a.at(5).toString(), a.at(7).toString(),
                                                 quint16(a.at(8).toUInt()), byteArrays(a.at(9)), &server);
        if (s.resolved)
            s.server = server;
        break;
    }
    _update(*entry);
}

void ServerDiscovery::_resolverFailure(const QDBusMessage &message)
{
    // A service that does not resolve in time stays unresolved until it is announced
    // again; Avahi's reason is for the debug log.
    const QString path = message.path();
    for (Entry &entry : _entries) {
        for (Sighting &s : entry.sightings) {
            // Unlike Found, this signal does not name the service, so the resolver's object path
            // is what leads back to the sighting.
            if (s.resolverPath == path) {
                qCDebug(lcDiscovery).noquote() << "Could not resolve" << entry.name << ":"
                                               << message.arguments().value(0).toString();
                s.resolved = false;
                _update(entry);
                // _update() may have changed _entries, directly or through a slot, so neither loop
                // may go on after it.
                return;
            }
        }
    }
}

void ServerDiscovery::_browserFailure(const QDBusMessage &message)
{
    qCWarning(lcDiscovery).noquote() << "Avahi stopped browsing for Hyperion servers:"
                                     << message.arguments().value(0).toString();
}

void ServerDiscovery::_update(Entry &entry)
{
    const Sighting *resolved = nullptr;
    // The first resolved sighting in the order of arrival speaks for the service. With sightings
    // on interfaces 2 and 3 both resolved, 2 is shown; when 2 goes, 3 takes over, and
    // serverChanged is raised only if its data differ.
    for (const Sighting &s : entry.sightings) {
        if (s.resolved) {
            resolved = &s;
            break;
        }
    }
    // The key and, below, the last shown server are copied out first, because `entry` refers into
    // _entries and is gone once it is removed.
    const QString key = _key(entry.name, entry.type, entry.domain);
    if (!resolved) {
        const bool wasAnnounced = entry.announced;
        const ServerRecords::Server last = entry.shown;
        entry.announced = false;
        // An entry that still has sightings stays, unannounced, and keeps its place in the order;
        // a later Found can announce it again.
        if (entry.sightings.isEmpty()) {
            _entries.remove(key);
            _order.removeAll(key);
        }
        if (wasAnnounced)
            emit serverRemoved(last);
        return;
    }
    ServerRecords::Server now = resolved->server;
    // A confirmation holds while the server stays where it was confirmed.
    if (entry.confirmed && entry.confirmation.address == now.address && entry.confirmation.port == now.port) {
        now.portAssumed = false;
        now.kind = entry.confirmation.kind;
        if (!entry.confirmation.version.isEmpty())
            now.version = entry.confirmation.version;
    }
    if (!entry.announced) {
        entry.announced = true;
        // The entry is brought up to date before the signal, so a slot that calls servers() gets
        // the new state.
        entry.shown = now;
        emit serverFound(now);
    } else if (!sameServer(entry.shown, now)) {
        entry.shown = now;
        emit serverChanged(now);
    }
}

QList<ServerRecords::Server> ServerDiscovery::servers() const
{
    QList<ServerRecords::Server> out;
    for (const QString &key : _order) {
        // A key can be in _order without an entry while _forget() is raising its signals, hence
        // the check. Entries not yet resolved are skipped as well.
        const auto it = _entries.constFind(key);
        if (it != _entries.constEnd() && it->announced)
            out << it->shown;
    }
    return out;
}

void ServerDiscovery::confirm(const ServerRecords::Server &server, ServerRecords::Kind kind, const QString &version)
{
    for (Entry &entry : _entries) {
        if (!entry.announced || entry.name != server.name || entry.type != server.type)
            continue;
        entry.confirmed = true;
        // The address and port come from the caller's copy, not from the entry: if the server has
        // moved since that copy was taken, _update() finds a difference and does not apply the
        // confirmation.
        entry.confirmation = server;
        entry.confirmation.kind = kind;
        entry.confirmation.version = version;
        // Run at once, so that a kind or version that differs from the one shown goes out as
        // serverChanged without waiting for Avahi.
        _update(entry);
        return;
    }
}
