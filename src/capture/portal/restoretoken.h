#pragma once

#include <QString>
#include <QtGlobal>

// The screen-cast portal's restore token: what lets the next session start with the
// screen chosen before, without asking. One line in a file of each instance in
// $XDG_STATE_HOME/lumavane/ (~/.local/state/... by default), readable by the user
// only, replaced as a whole by each new token.
//
// A token is good for one session: the portal hands out a new one each time. Two
// instances (two LED servers) with one file would each use up the other's token and
// ask the user again and again, so each instance has a file of its own, named by the
// server it streams to and, when it runs from a settings file of its own, by that
// file. The one file of earlier versions is still read by an instance that has none
// yet, and goes once its token has been used.
class RestoreTokenStore
{
public:
    explicit RestoreTokenStore(QString path = defaultPath(), QString formerPath = QString());

    // The instance's store: its file, with the one shared file of earlier versions
    // to fall back on.
    static RestoreTokenStore forInstance(const QString &address, quint16 port, const QString &settingsFile = QString());

    // The file shared by every instance of earlier versions.
    static QString defaultPath();
    // screencast-restore-token-<server>-<port>[-<settings file>] beside it: the server
    // as typed, with every character that is not a letter, a digit, '.' or '-' made
    // '_' (then a short hash of the exact text, so no two servers meet in one name);
    // a settings file other than the default by a short hash of its absolute path.
    static QString instancePath(const QString &address, quint16 port, const QString &settingsFile = QString());
    QString path() const { return _path; }

    // The stored token; empty when there is none. A file that holds no plausible
    // token gives empty, with the reason in `warning`.
    QString load(QString *warning = nullptr) const;
    // Writes the token atomically (a new file renamed over the old one), mode 0600;
    // false with the reason when it could not be written. The former shared file
    // goes then: the token it held was used for this session.
    bool save(const QString &token, QString *why = nullptr) const;
    // Drops the token, and the former shared file. True when there is none
    // afterwards; `removed` says whether there was one.
    bool forget(bool *removed = nullptr, QString *why = nullptr) const;

private:
    QString _path;
    QString _formerPath;
};
