#include "hyperioncommands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <cmath>

namespace HyperionCommands {

namespace {

// Every server we talk to reads "image" data as raw RGB unless told otherwise, and
// then refuses a PNG file for not matching width × height × 3. "auto" makes it
// decode the file.
constexpr char kImageHeaderTail[] = ",\"format\":\"auto\",\"imagedata\":\"";
constexpr char kOrigin[] = ",\"origin\":\"Lumavane\"";
constexpr char kImageTail[] = "\"}\n";

constexpr char kSysinfo[] = "{\"command\":\"sysinfo\",\"tan\":1}\n";
constexpr char kTokenRequired[] = "{\"command\":\"authorize\",\"subcommand\":\"tokenRequired\",\"tan\":2}\n";
constexpr int kLoginTan = 3;

// The highest backlight threshold HyperHDR v22 takes: it refuses 1 as too high.
constexpr double kHyperHdrMostBacklight = 0.99;

QByteArray triple(const Triple &t)
{
    return '[' + jsonNumber(t[0]) + ',' + jsonNumber(t[1]) + ',' + jsonNumber(t[2]) + ']';
}

// The colour adjustment's members, red, green, blue.
struct ColorKey {
    std::optional<Triple> LedAdjustments::*value;
    const char *key;
};
const ColorKey kColorKeys[] = {
    {&LedAdjustments::red, "\"redAdjust\":"},
    {&LedAdjustments::green, "\"greenAdjust\":"},
    {&LedAdjustments::blue, "\"blueAdjust\":"},
};

} // namespace

QByteArray jsonNumber(double value)
{
    // QJsonValue's own writer: integers without ".0", the rest in the shortest form
    // that reads back exactly. Only finite numbers reach here.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return QByteArray::number(qint64(value));
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

QByteArray imageHeader(int priority, int width, int height, bool withOrigin)
{
    QByteArray header;
    header.reserve(112);
    header += "{\"command\":\"image\",\"priority\":";
    header += QByteArray::number(priority);
    header += ",\"imageheight\":";
    header += QByteArray::number(height);
    header += ",\"imagewidth\":";
    header += QByteArray::number(width);
    if (withOrigin)
        header += kOrigin;
    header += kImageHeaderTail;
    return header;
}

QByteArray image(int priority, int width, int height, const QByteArray &base64, bool withOrigin)
{
    const QByteArray header = imageHeader(priority, width, height, withOrigin);
    QByteArray command;
    command.reserve(header.size() + base64.size() + 3);
    command += header;
    command += base64;
    command += kImageTail;
    return command;
}

QByteArray clear(int priority)
{
    return "{\"command\":\"clear\",\"priority\":" + QByteArray::number(priority) + "}\n";
}

QByteArray color(int priority, uchar red, uchar green, uchar blue)
{
    return "{\"color\":[" + QByteArray::number(red) + ',' + QByteArray::number(green) + ','
        + QByteArray::number(blue) + "],\"command\":\"color\",\"priority\":" + QByteArray::number(priority) + "}\n";
}

namespace {

QJsonArray rgb(const Triple &t)
{
    return QJsonArray{qRound(t[0]), qRound(t[1]), qRound(t[2])};
}

// Hyperion.ng and HyperHDR name the colour each primary is shown as. A classic
// temperature correction scales the channels of everything shown; the nearest there
// is that scaling applied to all seven of their colours. Only the colours given, or
// all seven under a temperature, are set.
void insertColours(QJsonObject &out, const LedAdjustments &a, bool scaledByTemperature)
{
    struct Primary {
        const char *key;
        std::optional<Triple> LedAdjustments::*option;
        Triple plain;
    };
    static const Primary kPrimaries[] = {
        {"red", &LedAdjustments::red, {255, 0, 0}},       {"green", &LedAdjustments::green, {0, 255, 0}},
        {"blue", &LedAdjustments::blue, {0, 0, 255}},     {"cyan", nullptr, {0, 255, 255}},
        {"magenta", nullptr, {255, 0, 255}},              {"yellow", nullptr, {255, 255, 0}},
        {"white", nullptr, {255, 255, 255}},
    };
    const bool scaled = scaledByTemperature && a.temperature;
    for (const Primary &p : kPrimaries) {
        const std::optional<Triple> given = p.option ? a.*p.option : std::nullopt;
        if (!given && !scaled)
            continue;
        Triple colour = given ? *given : p.plain;
        if (scaled) {
            for (std::size_t i = 0; i < 3; ++i)
                colour[i] = colour[i] * (*a.temperature)[i] / 255.0;
        }
        out.insert(QLatin1String(p.key), rgb(colour));
    }
}

QByteArray adjustmentLine(const QJsonObject &adjustment)
{
    return "{\"command\":\"adjustment\",\"adjustment\":" + QJsonDocument(adjustment).toJson(QJsonDocument::Compact)
        + "}\n";
}

// Added to `unsupported` when a classic threshold is given: it cuts each channel
// below a level, and neither Hyperion.ng nor HyperHDR has anything that does that
// (their backlight threshold raises dark colours instead).
void noteThreshold(const LedAdjustments &a, QStringList *unsupported)
{
    if (a.threshold && unsupported)
        unsupported->append(QStringLiteral("-d/--threshold"));
}

} // namespace

QJsonObject ngAdjustment(const LedAdjustments &a, QStringList *unsupported)
{
    QJsonObject out;
    insertColours(out, a, true);
    if (a.transform) {
        // Luminance gain, luminance minimum and saturation gain become the brightness
        // gain (which a server takes from 0.1 on), the least brightness in percent,
        // and the saturation gain.
        const Triple &t = *a.transform;
        out.insert(QLatin1String("brightnessGain"), qMax(0.1, t[0]));
        out.insert(QLatin1String("backlightThreshold"), qRound(t[1] * 100));
        out.insert(QLatin1String("saturationGain"), t[2]);
    }
    noteThreshold(a, unsupported);
    return out;
}

int hyperHdrMajor(const QString &version)
{
    return version.section(QLatin1Char('.'), 0, 0).toInt();
}

QJsonObject hyperHdrAdjustment(const LedAdjustments &a, int major, QStringList *unsupported)
{
    QJsonObject out;
    const bool colours = a.red || a.green || a.blue;
    if (major < 22) {
        // v21 mixes eight colours unless "classic_config" is on; only then do the
        // colours and the gains act as the classic per-colour adjustment and the
        // classic transform. It switches the whole server instance, until it restarts.
        if (colours || a.transform)
            out.insert(QLatin1String("classic_config"), true);
        insertColours(out, a, true);
        if (a.transform) {
            // Its backlight threshold is in levels (of 255), from 0 to 100; uncoloured,
            // it raises dark colours to grey as a luminance minimum does.
            const Triple &t = *a.transform;
            out.insert(QLatin1String("luminanceGain"), t[0]);
            out.insert(QLatin1String("saturationGain"), t[2]);
            out.insert(QLatin1String("backlightThreshold"), qMin(100, qRound(t[1] * 255)));
            out.insert(QLatin1String("backlightColored"), false);
        }
    } else {
        // v22 adjusts the colours and the gains in its default mode, and has a
        // temperature of its own, in fractions, that acts only when set to "custom".
        insertColours(out, a, false);
        if (a.temperature) {
            const Triple &t = *a.temperature;
            out.insert(QLatin1String("temperatureSetting"), QLatin1String("custom"));
            out.insert(QLatin1String("temperatureRed"), t[0] / 255.0);
            out.insert(QLatin1String("temperatureGreen"), t[1] / 255.0);
            out.insert(QLatin1String("temperatureBlue"), t[2] / 255.0);
        }
        if (a.transform) {
            // A threshold of 1 (all of it) is refused as too high: the highest it
            // takes stands in for it.
            const Triple &t = *a.transform;
            out.insert(QLatin1String("luminanceGain"), t[0]);
            out.insert(QLatin1String("saturationGain"), t[2]);
            out.insert(QLatin1String("backlightThreshold"), qMin(t[1], kHyperHdrMostBacklight));
        }
    }
    noteThreshold(a, unsupported);
    return out;
}

QList<QByteArray> hyperHdrAdjustments(const LedAdjustments &adjustments, int major)
{
    const QJsonObject adjustment = hyperHdrAdjustment(adjustments, major);
    if (adjustment.isEmpty())
        return {};
    return {adjustmentLine(adjustment)};
}

QStringList ngUnsupported(const LedAdjustments &adjustments)
{
    QStringList unsupported;
    ngAdjustment(adjustments, &unsupported);
    return unsupported;
}

QList<QByteArray> ngAdjustments(const LedAdjustments &adjustments, int)
{
    const QJsonObject adjustment = ngAdjustment(adjustments);
    if (adjustment.isEmpty())
        return {};
    return {adjustmentLine(adjustment)};
}

QList<QByteArray> classicAdjustments(const LedAdjustments &a, int priority)
{
    const QByteArray prio = QByteArray::number(priority);
    QList<QByteArray> out;
    QByteArray colors;
    for (const ColorKey &k : kColorKeys) {
        if (const std::optional<Triple> &v = a.*k.value) {
            if (!colors.isEmpty())
                colors += ',';
            colors += k.key + triple(*v);
        }
    }
    if (!colors.isEmpty())
        out << "{\"adjustment\":{" + colors + "},\"command\":\"adjustment\",\"priority\":" + prio + "}\n";
    if (a.temperature)
        out << "{\"command\":\"temperature\",\"priority\":" + prio + ",\"temperature\":{\"correctionValues\":"
                + triple(*a.temperature) + "}}\n";
    if (a.threshold)
        out << "{\"command\":\"transform\",\"priority\":" + prio + ",\"transform\":{\"threshold\":"
                + triple(*a.threshold) + "}}\n";
    if (a.transform) {
        const Triple &t = *a.transform;
        out << "{\"command\":\"transform\",\"priority\":" + prio + ",\"transform\":{\"luminanceGain\":"
                + jsonNumber(t[0]) + ",\"luminanceMinimum\":" + jsonNumber(t[1])
                + ",\"saturationGain\":" + jsonNumber(t[2]) + "}}\n";
    }
    return out;
}

QByteArray sysinfo()
{
    return kSysinfo;
}

QByteArray tokenRequired()
{
    return kTokenRequired;
}

QByteArray login(const QByteArray &token)
{
    const QJsonObject login{{QLatin1String("command"), QLatin1String("authorize")},
                            {QLatin1String("subcommand"), QLatin1String("login")},
                            {QLatin1String("token"), QString::fromUtf8(token)},
                            {QLatin1String("tan"), kLoginTan}};
    return QJsonDocument(login).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace HyperionCommands
