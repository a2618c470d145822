#pragma once

#include <QByteArray>
#include <QString>

// A file the user names is read only when it is a regular file, and only up to a
// bound: a FIFO or a device (/dev/zero, a terminal) would hold up the start or be
// read until memory runs out, and no settings or token file is large.
namespace BoundedFile {

struct Result {
    enum class Status { Read, Unreadable, TooLarge };
    Status status = Status::Unreadable;
    // The whole file, at most the bound; empty unless Read.
    QByteArray data;
    // Why it was not read, in a few words for one log line ("not a regular file",
    // "No such file or directory", "larger than 64 KiB"); empty when Read.
    QString why;
    // Its permission bits (st_mode & 07777), once it is open.
    unsigned mode = 0;

    bool read() const { return status == Status::Read; }
};

// Opens path without blocking (O_NONBLOCK: a FIFO without a writer opens at once),
// checks on the open descriptor that it is a regular file and reads at most bound
// bytes; a file with more is refused as a whole.
Result read(const QString &path, qsizetype bound);

// "64 KiB", "4 KiB", "100 bytes": the bound as the messages name it.
QString boundText(qsizetype bound);

} // namespace BoundedFile
