#pragma once

#include <QByteArrayView>
#include <QString>

// Text that a server sent, made fit for the log: whatever the server says, it
// becomes part of one line of bounded length. Every piece of server text that is
// logged goes through here.
namespace LogText {

// How much of a server's text the log shows, in characters of the log line.
constexpr qsizetype kServerTextChars = 240;

enum class Form {
    Plain,
    // In double quotes, with `"` and `\` escaped, as Qt's debug stream prints a
    // byte array: a reply line reads as it always did.
    Quoted,
};

// `utf8` as the log shows it: control and format characters (line feeds, terminal
// escapes, line separators, direction overrides) written as escapes such as "\n"
// and "\u001b", so a server cannot start a line of its own nor drive a terminal;
// bad UTF-8 as U+FFFD. Cut after kServerTextChars characters between two
// characters, with "… (N more bytes)" saying how much of `utf8` is not shown.
QString serverText(QByteArrayView utf8, Form form = Form::Plain);

} // namespace LogText
