#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The token for a Hyperion server that requires one, from a file or the
// environment. Either is input like any other: it is read to a bound, and what does
// not look like a token (a control character anywhere in it) is not sent. No
// warning ever shows the token.
namespace TokenFile {

// A token is one line of text; no file of one is larger.
constexpr qsizetype kMaxBytes = 4096;

struct Result {
    QByteArray token; // empty: no token is used
    QStringList warnings;
};

// The token in the file at path: its text without surrounding blanks.
Result fromFile(const QString &path);

// The token in an environment variable's value; name only names it in a warning.
Result fromEnvironment(const QByteArray &value, const QString &name);

} // namespace TokenFile
