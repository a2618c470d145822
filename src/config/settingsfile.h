#pragma once

#include "options.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QCommandLineParser;

// The settings file: one `key = value` per line, keys the long option names,
// `#` starts a comment. Every line goes through the command line's own parser and
// value checks, so a file can say nothing a command line could not.
namespace SettingsFile {

// No settings file is larger; a larger one is refused as a whole, as an unreadable
// one is.
constexpr qsizetype kMaxBytes = 64 * 1024;
// The refused lines named one by one; the rest are counted in one line more.
constexpr qsizetype kMaxWarnings = 10;

struct Result {
    // Long option name -> value, as the command line would have given it; a switch
    // that is on holds an empty value.
    OptionMap options;
    // One line per refused line of the file: "<file>:<line>: ...", at most
    // kMaxWarnings of them, then "<file>: <n> more lines ignored".
    QStringList warnings;
    // Set when the file could not be read at all.
    QString error;
};

// $XDG_CONFIG_HOME/lumavane/lumavane.conf, or ~/.config/lumavane/lumavane.conf.
QString defaultPath();

// The text of a file; fileName only names it in the warnings.
Result parse(const QByteArray &text, const QString &fileName);

// Reads and parses the file at path: a regular file of at most kMaxBytes.
Result read(const QString &path);

// The file of a run: the one --config names, or else the default one when it exists
// (no file there is no error). Its lines for options that the command line gives,
// under either of their names, are left out: the command line wins.
Result forCommandLine(const QCommandLineParser &parser);

} // namespace SettingsFile
