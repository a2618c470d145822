/*
 * Picks the server a connection attempt goes to out of what the discovery has announced, and logs
 * why one was taken or not. The choice is pulled: target() works it out afresh from the
 * discovery's current list at every call. Servers found, changed or removed, and the end of the
 * settling time, only raise available(), the cue to call target() again. _chosen and _chosenType
 * carry the choice from one call to the next, and _said with _saidLine keep repeated calls from
 * repeating a log line.
 */
#include "serverchoice.h"

#include "logtext.h"

#include <QStringList>

namespace {

QString described(const ServerRecords::Server &s)
{
    // The name is free text from the network, so it goes through serverText() before it joins a
    // log line.
    QString line = LogText::serverText(s.name.toUtf8()) + QStringLiteral(" (") + s.address + QLatin1Char(':')
        + QString::number(s.port) + QStringLiteral(", ") + ServerRecords::kindName(s.kind);
    if (!s.version.isEmpty())
        line += QLatin1Char(' ') + s.version;
    return line + QLatin1Char(')');
}

} // namespace

ServerChoice::ServerChoice(ServerDiscovery *discovery, QString wanted, QObject *parent)
    : QObject(parent)
    , _discovery(discovery)
    , _wanted(std::move(wanted))
{
    // A server the user named cannot be a guess: it is taken as soon as it is seen.
    _settled = !_wanted.isEmpty();
    _settle.setSingleShot(true);
    _settle.setInterval(kSettleMs);
    // While the time runs, target() returns nothing even for servers already seen. Their
    // serverFound has passed by then, so available() is raised here to have them looked at.
    connect(&_settle, &QTimer::timeout, this, [this] {
        _settled = true;
        emit available();
    });
    connect(_discovery, &ServerDiscovery::browsingStarted, this, [this] {
        if (_said == Said::NoResolver)
            _say(Said::Nothing, QStringLiteral("Avahi answers on the system bus again; looking for Hyperion servers "
                                               "on the local network."),
                 false);
        // Starting a running timer begins its 3000 ms again, so the time counts from the latest
        // start of browsing.
        if (!_settled)
            _settle.start();
    });
    connect(_discovery, &ServerDiscovery::serverFound, this, &ServerChoice::available);
    connect(_discovery, &ServerDiscovery::serverChanged, this, &ServerChoice::available);
    connect(_discovery, &ServerDiscovery::serverRemoved, this, &ServerChoice::available);
    connect(_discovery, &ServerDiscovery::unavailable, this, [this](const QString &why) {
        _say(Said::NoResolver,
             QStringLiteral("Hyperion servers on the local network cannot be found: %1. Give the server's address "
                            "and port (-a and -p, or address and port in the settings file); waiting for Avahi "
                            "meanwhile.")
                 .arg(why),
             true);
    });
}

void ServerChoice::_say(Said said, const QString &line, bool warning)
{
    // Both must match to stay quiet: a chosen server that moves from port 8090 to 8091 keeps
    // Said::Chosen but yields a new line, which is logged.
    if (said == _said && line == _saidLine)
        return;
    _said = said;
    _saidLine = line;
    if (warning)
        qCWarning(lcDiscovery).noquote() << line;
    else
        qCInfo(lcDiscovery).noquote() << line;
}

std::optional<ServerChoice::Target> ServerChoice::target()
{
    const QList<ServerRecords::Server> servers = _discovery->servers();
    // The server taken stays the one, at whatever address it is now announced.
    for (const ServerRecords::Server &s : servers) {
        // Name and type together identify the service, since two services of different types may
        // carry the same name. This comes before the browsing and settling checks, so a server
        // already taken is not held up by them.
        if (!_chosen.isEmpty() && s.name == _chosen && s.type == _chosenType) {
            // Said again only when it moved.
            _say(Said::Chosen, _chosenLine(s), false);
            return Target{s.address, s.port};
        }
    }
    // The server taken is no longer announced: the choice is open again, and another may be taken
    // below.
    _chosen.clear();
    if (!_discovery->isBrowsing() || !_settled)
        return std::nullopt;
    // A service's own name before host names and addresses: two servers on one host
    // share its name, never their service names.
    QList<ServerRecords::Server> candidates;
    for (const ServerRecords::Server &s : servers) {
        // With "den" wanted, a service called "Den" is taken here alone, even if another service
        // runs on a host called den. The looser matches() is tried only when no service name fits.
        if (_wanted.isEmpty() || s.name.compare(_wanted, Qt::CaseInsensitive) == 0)
            candidates << s;
    }
    if (candidates.isEmpty()) {
        for (const ServerRecords::Server &s : servers) {
            if (ServerRecords::matches(s, _wanted))
                candidates << s;
        }
    }
    if (candidates.isEmpty()) {
        _say(Said::Waiting,
             _wanted.isEmpty()
                 ? QStringLiteral("no Hyperion server announced on the local network yet; waiting")
                 : QStringLiteral("No Hyperion server named \"%1\" announced on the local network yet; waiting (with a port as "
                                  "well, -p or port in the settings file, it is connected to as it is).")
                       .arg(LogText::serverText(_wanted.toUtf8())),
             false);
        return std::nullopt;
    }
    // A named server can end here too, when several services match the same host name or address.
    // _chosen stays empty, so the next call decides anew.
    if (candidates.size() > 1) {
        QStringList names;
        for (const ServerRecords::Server &s : candidates)
            names << described(s);
        // The names are filled in last, so a "%1" inside a server's name is not taken for a
        // placeholder.
        _say(Said::Several,
             QStringLiteral("%1 Hyperion servers are announced on the local network: %2. Not choosing one: name it "
                            "with \"address = NAME\" in the settings file (or -a NAME); waiting meanwhile.")
                 .arg(candidates.size())
                 .arg(names.join(QStringLiteral("; "))),
             true);
        return std::nullopt;
    }
    const ServerRecords::Server &s = candidates.first();
    _chosen = s.name;
    _chosenType = s.type;
    _say(Said::Chosen, _chosenLine(s), false);
    return Target{s.address, s.port};
}

QString ServerChoice::_chosenLine(const ServerRecords::Server &server)
{
    return QStringLiteral("Hyperion server announced on the local network: %1.").arg(described(server));
}
