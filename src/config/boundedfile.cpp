/*
 * Reads a whole regular file into memory, or refuses it with a status and a short reason. Type and
 * size are checked on the descriptor that is then read, so replacing the path meanwhile cannot
 * slip in another file.
 */
#include "boundedfile.h"

#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BoundedFile {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Result refused(Result::Status status, const QString &why)
{
    Result r;
    r.status = status;
    r.why = why;
    return r;
}

} // namespace

QString boundText(qsizetype bound)
{
    // Only exact multiples are given in KiB, so nothing is rounded: 65536 gives "64 KiB", 1536
    // gives "1536 bytes".
    if (bound >= 1024 && bound % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bound / 1024);
    return QStringLiteral("%1 bytes").arg(bound);
}

Result read(const QString &path, qsizetype bound)
{
    if (path.isEmpty())
        return refused(Result::Status::Unreadable, errnoText(ENOENT));
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return refused(Result::Status::Unreadable, errnoText(errno));
    // Runs on every return below, after the result is built, so close() cannot change the errno a
    // refusal reports.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refused(Result::Status::Unreadable, errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return refused(Result::Status::Unreadable,
                       S_ISDIR(st.st_mode) ? errnoText(EISDIR) : QStringLiteral("not a regular file"));
    const QString tooLarge = QStringLiteral("larger than %1").arg(boundText(bound));
    // The size is only a first answer (a file may grow while it is read): the
    // reading below stops one byte past the bound whatever it says.
    if (st.st_size > bound)
        return refused(Result::Status::TooLarge, tooLarge);

    Result r;
    r.mode = unsigned(st.st_mode) & 07777u;
    // The extra byte tells a full file from a larger one: with a bound of 4096, got ends at 4096
    // or less for a file that fits, at 4097 for one that does not.
    r.data.resize(bound + 1);
    qsizetype got = 0;
    while (got < r.data.size()) {
        // May return less than asked, so each pass continues at got.
        const ssize_t n = ::read(fd, r.data.data() + got, size_t(r.data.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(Result::Status::Unreadable, errnoText(errno));
        if (n == 0)
            break;
        got += n;
    }
    if (got > bound)
        return refused(Result::Status::TooLarge, tooLarge);
    // Drops the unfilled tail, at least the extra byte.
    r.data.truncate(got);
    r.status = Result::Status::Read;
    return r;
}

} // namespace BoundedFile
