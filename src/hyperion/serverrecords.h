#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What an announcement on the local network says about a Hyperion server, read
// from the resolver's answer: plain values and pure functions, so the reading of
// every field can be checked without a network.
namespace ServerRecords {

// The service types browsed for. Hyperion.ng announces its JSON interface; HyperHDR
// announces only its web interface, so its JSON port is assumed.
constexpr char kHyperionNgType[] = "_hyperiond-json._tcp";
constexpr char kHyperHdrType[] = "_hyperhdr-http._tcp";
// HyperHDR's JSON port unless its owner changed it; a "sysinfo" there confirms it.
constexpr quint16 kHyperHdrJsonPort = 19444;
// No TXT value shown is longer (a server's text goes into the log and the list).
constexpr qsizetype kMaxTxtValueBytes = 64;

enum class Kind { HyperionNg, HyperHdr };

struct Server {
    QString name;    // the service's instance name, as announced
    QString type;    // the service type it was found by
    QString host;    // the host name the resolver gave (living-room.local)
    QString address; // the address to connect to
    quint16 port = 0; // the JSON port
    Kind kind = Kind::HyperionNg;
    QString version; // as the TXT record says, or a sysinfo answer; empty if neither
    bool portAssumed = false; // the JSON port was not announced and no sysinfo confirmed it
};

// The kind of server a browsed service type is; false for a type not browsed here.
bool kindOfType(const QString &type, Kind *kind);
// "Hyperion.ng" or "HyperHDR".
QString kindName(Kind kind);

// The value of `key` in a TXT record (its strings `key=value`, keys compared without
// case), cut to kMaxTxtValueBytes; empty when absent.
QString txtValue(const QList<QByteArray> &txt, const char *key);

// The server an answer of the resolver describes; false when its type is not one of
// ours or it gives no usable address.
bool fromResolved(const QString &name, const QString &type, const QString &host, const QString &address,
                  quint16 port, const QList<QByteArray> &txt, Server *server);

// One line of `lumavane --list-servers`: name, address, port, kind and version where
// known, e.g. `living-room 192.168.1.20 19444 Hyperion.ng 2.2.1`; a HyperHDR server's
// assumed port is marked. A name with blanks is quoted, as the settings file takes it.
QString listLine(const Server &server);

// True when `wanted` names the server: its instance name, its host name (with or
// without ".local") or its address, without regard to case.
bool matches(const Server &server, const QString &wanted);

} // namespace ServerRecords
