#include "tokenfile.h"

#include "boundedfile.h"

namespace TokenFile {

namespace {

bool hasControl(const QByteArray &token)
{
    for (const char c : token)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return true;
    return false;
}

QString controlWarning(const QString &where)
{
    return QStringLiteral("%1 holds a control character (a NUL, a line feed or the like) in its token; no token is used.")
        .arg(where);
}

} // namespace

Result fromFile(const QString &path)
{
    Result r;
    const BoundedFile::Result file = BoundedFile::read(path, kMaxBytes);
    if (!file.read()) {
        r.warnings << QStringLiteral("Cannot read the token file %1 - %2").arg(path, file.why);
        return r;
    }
    const QByteArray token = file.data.trimmed();
    if (token.isEmpty() || token.contains('\n')) {
        r.warnings << QStringLiteral("The token file %1 does not hold one token on one line.").arg(path);
        return r;
    }
    if (hasControl(token)) {
        r.warnings << controlWarning(QStringLiteral("The token file ") + path);
        return r;
    }
    // As ssh does for a private key, though the token is still used: a token others
    // can read is one they can send.
    if (file.mode & 077u) {
        r.warnings << QStringLiteral("The token file %1 is open to other users (mode %2); "
                                     "make it readable by you only: chmod 600 %1")
                          .arg(path, QString::number(file.mode, 8).rightJustified(4, QLatin1Char('0')));
    }
    r.token = token;
    return r;
}

Result fromEnvironment(const QByteArray &value, const QString &name)
{
    Result r;
    const QByteArray token = value.trimmed();
    if (token.size() > kMaxBytes) {
        r.warnings << QStringLiteral("%1 is larger than %2; no token is used.").arg(name, BoundedFile::boundText(kMaxBytes));
        return r;
    }
    if (hasControl(token)) {
        r.warnings << controlWarning(name);
        return r;
    }
    r.token = token;
    return r;
}

} // namespace TokenFile
