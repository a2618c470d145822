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

QList<QByteArray> classicAdjustments(const LedAdjustments &adjustments, int priority)
{
    return HyperionCommands::classicAdjustments(adjustments, priority);
}

// Looked through in this order when a server answers "sysinfo": a dialect that is
// recognised by something particular comes before one that takes any answer.
const Row kRows[] = {
    {Dialect::Unknown, "unknown", nullptr, nullptr, nullptr, false, false},
    // Classic servers take the adjustments per priority: only our own source's colours
    // change, and only while it shows.
    {Dialect::Classic, "Hyperion classic", nullptr, nullptr, &classicAdjustments, false, false},
    // HyperHDR took its JSON interface from Hyperion.ng, adjustment included.
    {Dialect::HyperHdr, "HyperHDR", &isHyperHdr, &hyperHdrVersion, nullptr, true, true},
    // Classic servers do not know "sysinfo": whoever else answers it is Hyperion.ng.
    {Dialect::Ng, "Hyperion.ng", &anyServer, &hyperionVersion, nullptr, true, true},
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

const Row &recognise(const QJsonObject &info)
{
    for (const Row &r : kRows) {
        if (r.recognises && r.recognises(info))
            return r;
    }
    return row(kFallback);
}

} // namespace HyperionDialects
