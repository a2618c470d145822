#include "options.h"

#include <algorithm>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <cmath>
#include <limits>

namespace {

using Accept = bool (*)(LumavaneSettings &s, const QString &value);

bool takeUShort(const QString &value, quint16 min, quint16 max, quint16 &out)
{
    // toUShort gives 0 for a non-number or an overflow, and 0 is refused everywhere.
    const quint16 v = value.toUShort();
    if (v == 0 || v < min || v > max)
        return false;
    out = v;
    return true;
}

bool takeTriple(const QString &value, bool integers, std::optional<Triple> &out)
{
    // A refused text leaves the setting as it was, like every other option.
    const std::optional<Triple> t = LumavaneCli::parseTriple(value, integers);
    if (!t)
        return false;
    out = t;
    return true;
}

// One row per option: its names and help, and how its value lands in the settings.
// accept() returns false for a value the setting refuses, which then stays as it was.
// The order is the order of the help text; the texts, typos included, are what users
// and scripts already know.
struct OptionRow {
    const char *shortName;
    const char *longName;
    const char *valueName;
    const char *help;
    Accept accept;
};

const OptionRow kOptions[] = {
    {"a", "address", "address", "Address to the hyperion json server. (ex. 127.0.0.1)",
     [](LumavaneSettings &s, const QString &v) {
         if (v.isNull())
             return false;
         s.address = v;
         return true;
     }},
    {"p", "port", "port", "Port for the hyperion json server. (ex. 19444)",
     [](LumavaneSettings &s, const QString &v) { return takeUShort(v, 1, 65535, s.port); }},
    {"c", "priority", "number",
     "Priority to send to Hyperion, lower number means higher priority, defaults to 100. Range 0-255",
     [](LumavaneSettings &s, const QString &v) {
         quint16 p = 0;
         if (!takeUShort(v, 1, 255, p))
             return false;
         s.priority = p;
         return true;
     }},
    {"s", "scale", "scale",
     "Divisor used to scale your screen resolution (ex. 8 ; if your screen is 1920x1080, the result image sent to hyperion is 240x135",
     [](LumavaneSettings &s, const QString &v) { return takeUShort(v, 1, 65535, s.scale); }},
    {"f", "frameskip", "frameskip",
     "Number of frames to skip between captures (ex. 1 ; 0 means no frames are skipped)",
     [](LumavaneSettings &s, const QString &v) {
         // 0 is the default spelt out, not a refused value.
         bool ok = false;
         const quint16 n = v.toUShort(&ok);
         if (!ok)
             return false;
         s.frameSkip = n;
         return true;
     }},
    {"i", "inactive", "seonds",
     "How many seconds after the screen is inactive to turn off the LED's. Set to 0 to disable.",
     [](LumavaneSettings &s, const QString &v) {
         bool ok = false;
         const int seconds = v.toInt(&ok);
         if (!ok)
             return false;
         // The interval is a 32-bit millisecond count; refuse what would wrap.
         const qint64 ms = qint64(seconds) * 1000;
         if (ms > std::numeric_limits<qint32>::max() || ms < std::numeric_limits<qint32>::min())
             return false;
         s.inactiveMs = qint32(ms);
         return true;
     }},
    {"r", "redadjust", "value",
     "Adjustment of the LED's red color (requires 3 space seperated values between 0 and 255) (ex. \"255,10,0\")",
     [](LumavaneSettings &s, const QString &v) { return takeTriple(v, true, s.adjustments.red); }},
    {"g", "greenadjust", "value",
     "Adjustment of the LED's green color (requires 3 space seperated values between 0 and 255) (ex. \"75,210,0\")",
     [](LumavaneSettings &s, const QString &v) { return takeTriple(v, true, s.adjustments.green); }},
    {"b", "blueadjust", "value",
     "Adjustment of the LED's blue color (requires 3 space seperated values between 0 and 255) (ex. \"0,10,160\")",
     [](LumavaneSettings &s, const QString &v) { return takeTriple(v, true, s.adjustments.blue); }},
    {"t", "temperature", "value",
     "Adjustment of the LED's color temperature (requires 3 space seperated values between 0 and 255) (ex. \"255,255,250\")",
     [](LumavaneSettings &s, const QString &v) { return takeTriple(v, true, s.adjustments.temperature); }},
    {"d", "threshold", "value",
     "Set the threshold of the LED's (requires 3 space seperated values between 0.0 and 1.0) (ex. \"0.0025,0.005,0.01\")",
     [](LumavaneSettings &s, const QString &v) { return takeTriple(v, false, s.adjustments.threshold); }},
    {"l", "transform", "value",
     "Adjusts the luminance / saturation of the LED's values are in this order: luminanceGain, luminanceMin, saturationL (requires 3 space seperated values between 0.0 and 1.0) (ex. \"1.0,0.01,1.0\")",
     [](LumavaneSettings &s, const QString &v) { return takeTriple(v, false, s.adjustments.transform); }},
    // Where frames are shrunk: by default on the GPU unless it draws in software.
    {nullptr, "shrink", "auto|gpu|cpu", "Where frames are shrunk: auto (the GPU, unless it renders in software), gpu or cpu.",
     [](LumavaneSettings &s, const QString &v) {
         const QString t = v.trimmed().toLower();
         if (t != QLatin1String("auto") && t != QLatin1String("gpu") && t != QLatin1String("cpu"))
             return false;
         s.shrink = t;
         return true;
     }},
    // A switch: the CPU average reads a few rows of each footprint unless told to read
    // them all.
    {nullptr, "exact-average", nullptr,
     "On the CPU, shrink by the exact area average of every frame row, instead of reading a few rows of each picture pixel's area (four at 1080p, two at 4K).",
     [](LumavaneSettings &s, const QString &) {
         s.exactAverage = true;
         return true;
     }},
    // Which frame source: our own portal session and PipeWire stream on Wayland (it
    // remembers the screen chosen), our own X11 capture on X11, Qt's on request.
    {nullptr, "capture", "auto|portal|qt",
     "How the screen is captured: auto (the screen-cast portal on Wayland, where it remembers the chosen screen; lumavane's own capture on X11), portal or qt (Qt's screen capture).",
     [](LumavaneSettings &s, const QString &v) {
         const QString t = v.trimmed().toLower();
         if (t != QLatin1String("auto") && t != QLatin1String("portal") && t != QLatin1String("qt"))
             return false;
         s.capture = t;
         return true;
     }},
    // Which monitor on X11, by the name RandR gives it; on Wayland the portal chooses.
    {nullptr, "output", "name",
     "The monitor to capture on X11, by its RandR name (see --list-outputs); default the primary one. On Wayland the desktop's screen-sharing dialog chooses.",
     [](LumavaneSettings &s, const QString &v) {
         const QString t = v.trimmed();
         if (t.isEmpty())
             return false;
         s.output = t;
         return true;
     }},
    // LED servers and strips update at 25-60 Hz: frames beyond that are work for nothing.
    {nullptr, "max-rate", "hz",
     "Take at most this many frames per second from the screen, default 60; 0 for no cap.",
     [](LumavaneSettings &s, const QString &v) {
         bool ok = false;
         const int hz = v.trimmed().toInt(&ok);
         if (!ok || hz < 0 || hz > 1000)
             return false;
         s.maxRate = hz;
         return true;
     }},
    // An action: start-up lists the servers announced on the local network and ends.
    {nullptr, "list-servers", nullptr,
     "Look for Hyperion servers announced on the local network for about 3 seconds, print one line for each (name, address, port, kind, version), and exit.",
     nullptr},
    // An action: start-up prints the monitors and ends.
    {nullptr, "list-outputs", nullptr, "Print the names, sizes and positions of the X11 monitors, and exit.", nullptr},
    // An action, not a setting: start-up handles it and ends.
    {nullptr, "forget-screen", nullptr,
     "Forget the screen chosen in the desktop's screen-sharing dialog, so that the next start asks again, and exit.",
     nullptr},
    // The token is read from a file (or LUMAVANE_TOKEN), never taken from the command
    // line, where every user of the machine can read it.
    {nullptr, "token-file", "path", "File holding the token for a Hyperion server that requires one (or set LUMAVANE_TOKEN).",
     [](LumavaneSettings &s, const QString &v) {
         if (v.isEmpty())
             return false;
         s.tokenFile = v;
         return true;
     }},
    // A switch of its own: the per-picture and per-command lines of the log.
    {nullptr, "verbose", nullptr, "Log every picture and command (the lumavane.* debug lines).", nullptr},
    // Where the settings file is, when not in its usual place; read by start-up.
    {nullptr, "config", "path",
     "Read the settings from this file instead of $XDG_CONFIG_HOME/lumavane/lumavane.conf (~/.config/lumavane/lumavane.conf).",
     nullptr},
};

} // namespace

namespace LumavaneCli {

void declareOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Lumavane for Wayland using Qt"));
    parser.addHelpOption();
    parser.addVersionOption();
    for (const OptionRow &o : kOptions) {
        QStringList names{QString::fromLatin1(o.longName)};
        if (o.shortName)
            names.prepend(QString::fromLatin1(o.shortName));
        if (o.valueName)
            parser.addOption(QCommandLineOption(names, QString::fromUtf8(o.help), QString::fromLatin1(o.valueName)));
        else
            parser.addOption(QCommandLineOption(names, QString::fromUtf8(o.help)));
    }
}

OptionMap optionMap(const QCommandLineParser &parser)
{
    OptionMap map;
    // optionNames() lists each name as typed, once per occurrence; value() gives the
    // option's last value whichever of its names carried it.
    const QStringList names = parser.optionNames();
    static const QStringList builtIn{QStringLiteral("h"), QStringLiteral("help"),
                                     QStringLiteral("help-all"), QStringLiteral("v"),
                                     QStringLiteral("version")};
    for (const QString &name : names) {
        if (builtIn.contains(name))
            continue;
        // A switch has no value to ask for (QCommandLineParser warns when asked).
        const bool takesValue = std::any_of(std::begin(kOptions), std::end(kOptions), [&](const OptionRow &o) {
            return o.valueName && (name == QLatin1String(o.longName) || (o.shortName && name == QLatin1String(o.shortName)));
        });
        map.insert(name, takesValue ? parser.value(name) : QString());
    }
    return map;
}

LumavaneSettings settingsFrom(const OptionMap &options)
{
    LumavaneSettings s;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        for (const OptionRow &row : kOptions) {
            if (!row.accept)
                continue;
            if ((row.shortName && it.key() == QLatin1String(row.shortName))
                || it.key() == QLatin1String(row.longName)) {
                row.accept(s, it.value());
                break;
            }
        }
    }
    return s;
}

namespace {

QString optionValue(const OptionMap &options, const char *shortName, const char *longName)
{
    const QString s = QLatin1String(shortName);
    const QString l = QLatin1String(longName);
    return options.contains(l) ? options.value(l) : options.value(s);
}

bool hasOption(const OptionMap &options, const char *shortName, const char *longName)
{
    return options.contains(QLatin1String(shortName)) || options.contains(QLatin1String(longName));
}

} // namespace

bool serverGiven(const OptionMap &options)
{
    return hasOption(options, "a", "address") && hasOption(options, "p", "port");
}

QString serverWanted(const OptionMap &options)
{
    if (!hasOption(options, "a", "address"))
        return QString();
    return optionValue(options, "a", "address").trimmed();
}

QStringList refusedValues(const OptionMap &options)
{
    QStringList lines;
    for (const OptionRow &row : kOptions) {
        if (!row.accept)
            continue;
        // Both names typed hold the same, last value; the long one names it.
        const QString longName = QString::fromLatin1(row.longName);
        const bool isLong = options.contains(longName);
        const QString shortName = row.shortName ? QString::fromLatin1(row.shortName) : QString();
        if (!isLong && (shortName.isEmpty() || !options.contains(shortName)))
            continue;
        const QString value = options.value(isLong ? longName : shortName);
        LumavaneSettings ignored;
        if (row.accept(ignored, value))
            continue;
        const QString typed = isLong ? QStringLiteral("--") + longName : QStringLiteral("-") + shortName;
        lines << QStringLiteral("command line: bad value \"%1\" for \"%2\"; option ignored").arg(value, typed);
    }
    return lines;
}

std::optional<Triple> parseTriple(const QString &text, bool integers)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() != 3)
        return std::nullopt;
    Triple out{};
    for (int i = 0; i < 3; ++i) {
        // Qt's conversions give 0 for words and empty text, and NaN compares false:
        // the ok flag and the explicit checks keep those out.
        bool ok = false;
        const QString part = parts.at(i).trimmed();
        if (integers) {
            const int v = part.toInt(&ok, 10);
            if (!ok || v < 0 || v > 255)
                return std::nullopt;
            out[std::size_t(i)] = v;
        } else {
            const double v = part.toDouble(&ok);
            if (!ok || std::isnan(v) || v < 0.0 || v > 1.0)
                return std::nullopt;
            out[std::size_t(i)] = v == 0.0 ? 0.0 : v; // -0 is written as 0
        }
    }
    return out;
}

} // namespace LumavaneCli
