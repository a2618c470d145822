#include "serverrecords.h"

#include "logtext.h"

#include <QHostAddress>

namespace ServerRecords {

namespace {

// One row per service type browsed: what kind of server it announces.
struct TypeRow {
    const char *type;
    Kind kind;
    const char *name;
};

const TypeRow kTypes[] = {
    {kHyperionNgType, Kind::HyperionNg, "Hyperion.ng"},
    {kHyperHdrType, Kind::HyperHdr, "HyperHDR"},
};

// Announced text goes into one line of the list and of the log: no control
// characters, no blank that would split a column, a bounded length.
QString shown(const QString &text)
{
    return LogText::serverText(text.toUtf8());
}

} // namespace

bool kindOfType(const QString &type, Kind *kind)
{
    for (const TypeRow &row : kTypes) {
        if (type.compare(QLatin1String(row.type), Qt::CaseInsensitive) == 0) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

QString kindName(Kind kind)
{
    for (const TypeRow &row : kTypes) {
        if (row.kind == kind)
            return QLatin1String(row.name);
    }
    return QString();
}

QString txtValue(const QList<QByteArray> &txt, const char *key)
{
    const QByteArray wanted = QByteArray(key).toLower();
    for (const QByteArray &entry : txt) {
        const qsizetype eq = entry.indexOf('=');
        if (eq <= 0 || entry.left(eq).toLower() != wanted)
            continue;
        QString value = QString::fromUtf8(entry.mid(eq + 1, kMaxTxtValueBytes)).trimmed();
        // Nothing of it may start a line of its own or split the list's columns.
        for (QChar &c : value) {
            if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
                c = QLatin1Char('_');
        }
        return value;
    }
    return QString();
}

bool fromResolved(const QString &name, const QString &type, const QString &host, const QString &address,
                  quint16 port, const QList<QByteArray> &txt, Server *server)
{
    Kind kind = Kind::HyperionNg;
    if (!kindOfType(type, &kind) || name.isEmpty())
        return false;
    QHostAddress parsed;
    if (!parsed.setAddress(address))
        return false;
    Server s;
    s.name = name;
    s.type = type;
    s.host = host;
    s.address = parsed.toString();
    s.kind = kind;
    s.version = txtValue(txt, "version");
    if (kind == Kind::HyperHdr) {
        // Its announcement gives the web interface's port; the JSON one is not said.
        s.port = kHyperHdrJsonPort;
        s.portAssumed = true;
    } else {
        if (port == 0)
            return false;
        s.port = port;
    }
    *server = s;
    return true;
}

QString listLine(const Server &server)
{
    QString name = shown(server.name);
    if (name.contains(QLatin1Char(' ')) || name.contains(QLatin1Char('\t')))
        name = QLatin1Char('"') + name + QLatin1Char('"');
    QString line = name + QLatin1Char(' ') + server.address + QLatin1Char(' ') + QString::number(server.port)
        + QLatin1Char(' ') + kindName(server.kind);
    if (!server.version.isEmpty())
        line += QLatin1Char(' ') + shown(server.version);
    if (server.portAssumed)
        line += QStringLiteral(" (port assumed)");
    return line;
}

bool matches(const Server &server, const QString &wanted)
{
    const QString w = wanted.trimmed();
    if (w.isEmpty())
        return false;
    const auto same = [&](const QString &a) { return a.compare(w, Qt::CaseInsensitive) == 0; };
    QString host = server.host;
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    QString shortHost = host;
    if (shortHost.endsWith(QLatin1String(".local"), Qt::CaseInsensitive))
        shortHost.chop(6);
    QHostAddress address;
    const bool isAddress = address.setAddress(w);
    return same(server.name) || (!host.isEmpty() && (same(host) || same(shortHost)))
        || (isAddress && address == QHostAddress(server.address));
}

} // namespace ServerRecords
