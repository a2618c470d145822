#pragma once

#include <QHash>
#include <QString>

class QCommandLineParser;

// Every option that was given, keyed by the name exactly as it was typed (short or
// long, without dashes), holding the last value given for the option.
using OptionMap = QHash<QString, QString>;

namespace LumavaneCli {

// Description, Qt's help and version options, then the twelve options in help order.
void declareOptions(QCommandLineParser &parser);

// Builds the map from what the parser found. No defaults, no positional arguments.
OptionMap optionMap(const QCommandLineParser &parser);

} // namespace LumavaneCli
