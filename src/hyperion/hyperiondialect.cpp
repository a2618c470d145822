#include "hyperiondialect.h"

#include "hyperioncommands.h"

#include <iterator>

namespace HyperionDialects {

namespace {

bool anyServer(const QJsonObject &)
{
    return true;
}

QString hyperionVersion(const QJsonObject &info)
{
    return info.value(QLatin1String("hyperion")).toObject().value(QLatin1String("version")).toString();
}

// HyperHDR's "sysinfo" names it where Hyperion.ng's says "hyperion".
bool isHyperHdr(const QJsonObject &info)
{
    return info.value(QLatin1String("hyperhdr")).isObject();
}

QString hyperHdrVersion(const QJsonObject &info)
{
    return info.value(QLatin1String("hyperhdr")).toObject().value(QLatin1String("version")).toString();
}

QList<QByteArray> classicAdjustments(const LedAdjustments &adjustments, int priority, const QString &)
{
    return HyperionCommands::classicAdjustments(adjustments, priority);
}

QList<QByteArray> ngAdjustments(const LedAdjustments &adjustments, int priority, const QString &)
{
    return HyperionCommands::ngAdjustments(adjustments, priority);
}

QStringList ngUnsupported(const LedAdjustments &adjustments, const QString &)
{
    return HyperionCommands::ngUnsupported(adjustments);
}

QList<QByteArray> hyperHdrAdjustments(const LedAdjustments &adjustments, int, const QString &version)
{
    return HyperionCommands::hyperHdrAdjustments(adjustments, HyperionCommands::hyperHdrMajor(version));
}

QStringList hyperHdrUnsupported(const LedAdjustments &adjustments, const QString &version)
{
    QStringList unsupported;
    HyperionCommands::hyperHdrAdjustment(adjustments, HyperionCommands::hyperHdrMajor(version), &unsupported);
    return unsupported;
}

// Looked through in this order when a server answers "sysinfo": a dialect that is
// recognised by something particular comes before one that takes any answer.
const Row kRows[] = {
    {Dialect::Unknown, "unknown", nullptr, nullptr, nullptr, nullptr, false, "this %1 server"},
    {Dialect::Classic, "Hyperion classic", nullptr, nullptr, &classicAdjustments, nullptr, false, "this %1 server"},
    // HyperHDR took its JSON interface from Hyperion.ng and then changed the
    // adjustment's keys from one version to the next: its version says which.
    {Dialect::HyperHdr, "HyperHDR", &isHyperHdr, &hyperHdrVersion, &hyperHdrAdjustments, &hyperHdrUnsupported, true,
     "%1 %2"},
    // Classic servers do not know "sysinfo": whoever else answers it is Hyperion.ng.
    {Dialect::Ng, "Hyperion.ng", &anyServer, &hyperionVersion, &ngAdjustments, &ngUnsupported, true,
     "this %1 server"},
};

} // namespace

const Row &row(Dialect dialect)
{
    for (const Row &r : kRows) {
        if (r.dialect == dialect)
            return r;
    }
    return kRows[0];
}

QString serverNamed(const Row &row, const QString &version)
{
    return QString::fromLatin1(row.namedAs)
        .replace(QLatin1String("%1"), QLatin1String(row.name))
        .replace(QLatin1String("%2"), version)
        .trimmed();
}

const Row &recognise(const QJsonObject &info)
{
    for (const Row &r : kRows) {
        if (r.recognises && r.recognises(info))
            return r;
    }
    return row(kFallback);
}

} // namespace HyperionDialects
