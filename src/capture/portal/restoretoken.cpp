#include "restoretoken.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Portal tokens are UUIDs; anything much longer is not one.
constexpr qint64 kMaxTokenBytes = 1024;

bool plausible(const QByteArray &token)
{
    if (token.isEmpty() || token.size() > kMaxTokenBytes)
        return false;
    for (char c : token) {
        if (uchar(c) < 0x21 || uchar(c) > 0x7e)
            return false;
    }
    return true;
}

} // namespace

RestoreTokenStore::RestoreTokenStore(QString path, QString formerPath)
    : _path(std::move(path))
    , _formerPath(formerPath == _path ? QString() : std::move(formerPath))
{
}

RestoreTokenStore RestoreTokenStore::forInstance(const QString &address, quint16 port, const QString &settingsFile)
{
    return RestoreTokenStore(instancePath(address, port, settingsFile), defaultPath());
}

QString RestoreTokenStore::instancePath(const QString &address, quint16 port, const QString &settingsFile)
{
    const auto shortHash = [](const QString &text) {
        return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    };
    QString server = address.left(64);
    for (QChar &c : server) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char('-');
        if (!plain)
            c = QLatin1Char('_');
    }
    if (server != address)
        server += QLatin1Char('_') + shortHash(address);
    QString name = QStringLiteral("-%1-%2").arg(server).arg(port);
    if (!settingsFile.isEmpty())
        name += QLatin1Char('-') + shortHash(QFileInfo(settingsFile).absoluteFilePath());
    return defaultPath() + name;
}

QString RestoreTokenStore::defaultPath()
{
    // A relative XDG_STATE_HOME is invalid by the base directory rules and ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/lumavane/screencast-restore-token");
}

QString RestoreTokenStore::load(QString *warning) const
{
    QFile file(_path);
    if (!file.exists() && !_formerPath.isEmpty())
        file.setFileName(_formerPath);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        if (warning)
            *warning = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return {};
    }
    const QByteArray token = file.read(kMaxTokenBytes + 1).trimmed();
    if (!plausible(token)) {
        if (warning)
            *warning = QStringLiteral("%1 holds no token; the portal will ask again").arg(file.fileName());
        return {};
    }
    return QString::fromLatin1(token);
}

bool RestoreTokenStore::save(const QString &token, QString *why) const
{
    const QByteArray bytes = token.toLatin1();
    if (!plausible(bytes) || token != QString::fromLatin1(bytes)) {
        if (why)
            *why = QStringLiteral("the portal's token is not one line of plain text");
        return false;
    }
    const QString dir = QFileInfo(_path).absolutePath();
    // Our directory in the state directory, the user's only, as the base directory
    // rules ask for the state directory itself.
    const QString parent = QFileInfo(dir).absolutePath();
    const bool made = QFileInfo(dir).isDir()
        || (QDir().mkpath(parent) && QDir().mkdir(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (!made) {
        if (why)
            *why = QStringLiteral("cannot make the directory %1").arg(dir);
        return false;
    }
    QSaveFile file(_path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        if (why)
            *why = QStringLiteral("cannot write %1: %2").arg(_path, file.errorString());
        return false;
    }
    // The new file is the user's alone before the token is in it.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        if (why)
            *why = QStringLiteral("cannot restrict %1: %2").arg(_path, QString::fromLocal8Bit(std::strerror(errno)));
        file.cancelWriting();
        return false;
    }
    file.write(bytes + '\n');
    if (!file.commit()) {
        if (why)
            *why = QStringLiteral("cannot write %1: %2").arg(_path, file.errorString());
        return false;
    }
    if (!_formerPath.isEmpty())
        QFile::remove(_formerPath);
    return true;
}

bool RestoreTokenStore::forget(bool *removed, QString *why) const
{
    if (removed)
        *removed = false;
    for (const QString &path : {_path, _formerPath}) {
        QFile file(path);
        if (path.isEmpty() || !file.exists())
            continue;
        if (!file.remove()) {
            if (why)
                *why = QStringLiteral("cannot remove %1: %2").arg(path, file.errorString());
            return false;
        }
        if (removed)
            *removed = true;
    }
    return true;
}
