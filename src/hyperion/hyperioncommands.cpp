/*
 * Turns priorities, sizes, colours and adjustment options into newline-terminated JSON commands.
 * Fixed fragments are joined with numbers by hand; only the login goes through Qt's JSON writer,
 * because its token is free text. Pictures are wrapped in a header and a tail, while the
 * adjustments share one number format through jsonNumber() and triple(). Nothing is kept between
 * calls, so the order of commands is up to the caller.
 */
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

QByteArray triple(const Triple &t)
{
    return '[' + jsonNumber(t[0]) + ',' + jsonNumber(t[1]) + ',' + jsonNumber(t[2]) + ']';
}

// The colour adjustment's members, red, green, blue.
struct ColorKey {
    std::optional<Triple> LedAdjustments::*value;
    const char *key;
};
// The table order is the order of the members in the JSON, and each key already carries its quotes
// and colon.
const ColorKey kColorKeys[] = {
    {&LedAdjustments::red, "\"redAdjust\":"},
    {&LedAdjustments::green, "\"greenAdjust\":"},
    {&LedAdjustments::blue, "\"blueAdjust\":"},
};

} // namespace

// For example, 2.0 gives "2" and 0.45 gives "0.45". Below 1e15 a whole double fits qint64 exactly,
// so the cast loses nothing; larger ones take the floating-point path.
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

// The data goes in unescaped, which works because base64 has no quotes, backslashes or line feeds.
// The 3 extra bytes reserved are the tail: quote, brace, line feed.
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
    // number() writes the uchar as decimal digits, so 255 becomes "255"; appending the uchar
    // itself would add one raw byte.
    return "{\"color\":[" + QByteArray::number(red) + ',' + QByteArray::number(green) + ','
        + QByteArray::number(blue) + "],\"command\":\"color\",\"priority\":" + QByteArray::number(priority) + "}\n";
}

// An option that is not set makes no command, so the list is empty when none is.
QList<QByteArray> classicAdjustments(const LedAdjustments &a, int priority)
{
    const QByteArray prio = QByteArray::number(priority);
    QList<QByteArray> out;
    QByteArray colors;
    for (const ColorKey &k : kColorKeys) {
        if (const std::optional<Triple> &v = a.*k.value) {
            // The comma goes in only after an earlier colour: red and blue without green give
            // "redAdjust":[...],"blueAdjust":[...].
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
    // With a threshold set too, two separate "transform" lines go out, threshold first. The triple
    // holds luminance gain, luminance minimum and saturation gain, in that order.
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
    // QJsonDocument escapes quotes and control characters in the token, so it cannot end the
    // string or the line early.
    const QJsonObject login{{QLatin1String("command"), QLatin1String("authorize")},
                            {QLatin1String("subcommand"), QLatin1String("login")},
                            {QLatin1String("token"), QString::fromUtf8(token)},
                            {QLatin1String("tan"), kLoginTan}};
    return QJsonDocument(login).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace HyperionCommands
