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

// Looked through in this order when a server answers "sysinfo": a dialect that is
// recognised by something particular comes before one that takes any answer.
const Row kRows[] = {
    {Dialect::Unknown, "unknown", nullptr, nullptr, nullptr, nullptr, false},
    {Dialect::Classic, "Hyperion classic", nullptr, nullptr, &HyperionCommands::classicAdjustments, nullptr, false},
    // Classic servers do not know "sysinfo": whoever answers it is Hyperion.ng.
    {Dialect::Ng, "Hyperion.ng", &anyServer, &hyperionVersion, &HyperionCommands::ngAdjustments,
     &HyperionCommands::ngUnsupported, true},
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
