/*
 * Turns one static table of options into command line declarations, and a parsed command line into
 * a name-to-value map. The parser carries everything between the two steps: it must be given the
 * declarations first, then process the arguments, and only then be read into the map. Values pass
 * through as plain text, with no range or format check here.
 */
#include "options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

namespace {

struct OptionSpec {
    const char *shortName;
    const char *longName;
    // Must not be empty: a value name is what makes Qt expect a value after the option instead of
    // treating it as a flag.
    const char *valueName;
    const char *help;
};

// Order matters: it is the order of the help text. The texts, typos included, are
// what users and scripts already know.
const OptionSpec kOptions[] = {
    {"a", "address", "address", "Address to the hyperion json server. (ex. 127.0.0.1)"},
    {"p", "port", "port", "Port for the hyperion json server. (ex. 19444)"},
    {"c", "priority", "number",
     "Priority to send to Hyperion, lower number means higher priority, defaults to 100. Range 0-255"},
    {"s", "scale", "scale",
     "Divisor used to scale your screen resolution (ex. 8 ; if your screen is 1920x1080, the result image sent to hyperion is 240x135"},
    {"f", "frameskip", "frameskip",
     "Number of frames to skip between captures (ex. 1 ; 0 means no frames are skipped)"},
    {"i", "inactive", "seonds",
     "How many seconds after the screen is inactive to turn off the LED's. Set to 0 to disable."},
    {"r", "redadjust", "value",
     "Adjustment of the LED's red color (requires 3 space seperated values between 0 and 255) (ex. \"255,10,0\")"},
    {"g", "greenadjust", "value",
     "Adjustment of the LED's green color (requires 3 space seperated values between 0 and 255) (ex. \"75,210,0\")"},
    {"b", "blueadjust", "value",
     "Adjustment of the LED's blue color (requires 3 space seperated values between 0 and 255) (ex. \"0,10,160\")"},
    {"t", "temperature", "value",
     "Adjustment of the LED's color temperature (requires 3 space seperated values between 0 and 255) (ex. \"255,255,250\")"},
    {"d", "threshold", "value",
     "Set the threshold of the LED's (requires 3 space seperated values between 0.0 and 1.0) (ex. \"0.0025,0.005,0.01\")"},
    {"l", "transform", "value",
     "Adjusts the luminance / saturation of the LED's values are in this order: luminanceGain, luminanceMin, saturationL (requires 3 space seperated values between 0.0 and 1.0) (ex. \"1.0,0.01,1.0\")"},
};

} // namespace

namespace LumavaneCli {

void declareOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("Lumavane for Wayland using Qt"));
    parser.addHelpOption();
    parser.addVersionOption();
    // Names in the table must be unique and differ from the help and version names added above,
    // because addOption() refuses a name already taken.
    for (const OptionSpec &o : kOptions) {
        parser.addOption(QCommandLineOption(
            QStringList{QString::fromLatin1(o.shortName), QString::fromLatin1(o.longName)},
            QString::fromUtf8(o.help), QString::fromLatin1(o.valueName)));
    }
}

// An option typed under both names gets two entries with the same value: "-p 1 --port 2" gives p=2
// and port=2, so a reader has to look up both. An option not given has no entry.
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
        // A repeated name just overwrites its entry with the same last value.
        if (!builtIn.contains(name))
            map.insert(name, parser.value(name));
    }
    return map;
}

} // namespace LumavaneCli
