#pragma once

#include "serverrecords.h"

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <memory>

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

// The Hyperion servers announced on the local network, as the desktop's own mDNS
// resolver (Avahi, on the system bus) sees them: it browses for Hyperion.ng's JSON
// interface and HyperHDR's web interface, resolves each service it finds, and keeps
// one row per server, whatever number of interfaces it is seen on. Every call to
// Avahi is asynchronous; nothing here waits for the bus.
//
// The table is bounded (kMaxServers); announcements past that are left out, said
// once. When Avahi cannot be reached, unavailable() says why, once; when it comes to
// the bus later (or comes back after a restart), browsing starts again by itself.
class ServerDiscovery : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype kMaxServers = 32;
    // Interfaces one server is followed on (a machine on the LAN by cable and Wi-Fi
    // is seen twice).
    static constexpr qsizetype kMaxSightings = 8;

    explicit ServerDiscovery(const QDBusConnection &bus, QObject *parent = nullptr);
    ~ServerDiscovery() override;

    // Starts browsing; the answers come from the event loop.
    void start();

    // The servers resolved so far, in the order they were first announced.
    QList<ServerRecords::Server> servers() const;
    bool isBrowsing() const { return _browsing; }

    // A "sysinfo" at the server's address and port answered: the port is no longer
    // assumed, and the kind and version are the server's own.
    void confirm(const ServerRecords::Server &server, ServerRecords::Kind kind, const QString &version);

signals:
    void serverFound(const ServerRecords::Server &server);
    void serverChanged(const ServerRecords::Server &server);
    void serverRemoved(const ServerRecords::Server &server);
    // Avahi answers and the browsers are there.
    void browsingStarted();
    // Avahi cannot be reached, or left the bus: one line saying why.
    void unavailable(const QString &why);

private slots:
    void _itemNew(const QDBusMessage &message);
    void _itemRemove(const QDBusMessage &message);
    void _found(const QDBusMessage &message);
    void _resolverFailure(const QDBusMessage &message);
    void _browserFailure(const QDBusMessage &message);

private:
    // One interface (and protocol) a service is seen on, with its resolver.
    struct Sighting {
        int interface = -1;
        int protocol = -1;
        QString resolverPath;
        bool resolved = false;
        ServerRecords::Server server;
    };
    struct Entry {
        QString name;
        QString type;
        QString domain;
        QList<Sighting> sightings;
        bool announced = false; // serverFound() was emitted for it
        ServerRecords::Server shown; // what the signals last said
        bool confirmed = false;
        ServerRecords::Server confirmation;
    };

    void _askAvahi();
    void _browse();
    void _lost(const QString &why);
    void _forget();
    void _ownerChanged(const QString &owner);
    void _freeObject(const QString &path, const char *interface);
    void _update(Entry &entry);
    Entry *_entry(const QString &name, const QString &type, const QString &domain);
    static QString _key(const QString &name, const QString &type, const QString &domain);

    QDBusConnection _bus;
    std::unique_ptr<QDBusServiceWatcher> _watcher;
    QList<QString> _order;            // keys, in the order first announced
    QHash<QString, Entry> _entries;   // by _key()
    QList<QString> _browserPaths;
    bool _browsing = false;
    bool _unavailableSaid = false;
    bool _fullSaid = false;
    bool _started = false;
    quint64 _generation = 0; // replies of an earlier Avahi are not taken
};
