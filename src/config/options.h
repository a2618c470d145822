#pragma once

// config: what the user can say and what it resolves to. The option table (names,
// help, value checks), the settings it gives, the settings file that says the same
// as a command line, and the server's token; both files are read as untrusted
// input, to a bound (boundedfile). Plain values only, Qt Core only: every other
// part of the program may take these types, and this folder uses none of them.

#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

class QCommandLineParser;

// Every option that was given, keyed by the name exactly as it was typed (short or
// long, without dashes), holding the last value given for the option.
using OptionMap = QHash<QString, QString>;

// Three numbers of an adjustment option, as numbers: they are written into JSON in
// canonical form, never as the user typed them.
using Triple = std::array<double, 3>;

// The LED adjustments of the command line, in the order they are sent; an empty
// optional means the option was not given (or was refused).
struct LedAdjustments {
    std::optional<Triple> red;
    std::optional<Triple> green;
    std::optional<Triple> blue;
    std::optional<Triple> temperature;
    std::optional<Triple> threshold;
    std::optional<Triple> transform; // luminance gain, luminance minimum, saturation gain
};

// What the command line resolves to once defaults and ranges are applied.
struct LumavaneSettings {
    QString address = QStringLiteral("localhost");
    quint16 port = 19444;
    int priority = 100;
    quint16 scale = 8;
    quint16 frameSkip = 0;
    qint32 inactiveMs = 0;
    LedAdjustments adjustments;
    QString tokenFile; // where the token for a server that asks for one is kept
    QString shrink = QStringLiteral("auto"); // auto, gpu or cpu
    bool exactAverage = false; // on the CPU every frame row, not a few per picture row
    QString capture = QStringLiteral("auto"); // auto, portal or qt
    QString output;  // an X11 monitor by its RandR name; empty: the primary one
    int maxRate = 60; // frames per second taken from the screen at most; 0: no cap
};

namespace LumavaneCli {

// Description, Qt's help and version options, then the options in help order.
void declareOptions(QCommandLineParser &parser);

// Builds the map from what the parser found. No defaults, no positional arguments.
OptionMap optionMap(const QCommandLineParser &parser);

// The settings of a map. Reports nothing: an unusable value keeps the default.
LumavaneSettings settingsFrom(const OptionMap &options);

// The server is named in full (an address and a port): it is connected to as it is,
// and nothing is looked for on the local network. Otherwise the server is found
// there: the one announced, or the one the address alone names.
bool serverGiven(const OptionMap &options);
// What the address names when no port is given: an announced server's name, host
// name or address; empty when no address is given either.
QString serverWanted(const OptionMap &options);

// One line for each option of the map whose value settingsFrom() refuses, in the
// shape of the settings file's: `command line: bad value "1944x" for "-p"; option
// ignored`, in help order.
QStringList refusedValues(const OptionMap &options);

// Three comma-separated numbers: 0..255 integers, or 0.0..1.0 fractions. Blanks
// around a number are allowed; anything else that is not a number in range refuses
// the whole text.
std::optional<Triple> parseTriple(const QString &text, bool integers);

} // namespace LumavaneCli
