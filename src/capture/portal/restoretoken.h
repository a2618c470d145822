#pragma once

#include <QString>

// The screen-cast portal's restore token: what lets the next session start with the
// screen chosen before, without asking. One line in
// $XDG_STATE_HOME/lumavane/screencast-restore-token (~/.local/state/... by default),
// readable by the user only, replaced as a whole by each new token.
class RestoreTokenStore
{
public:
    explicit RestoreTokenStore(QString path = defaultPath());

    static QString defaultPath();
    QString path() const { return _path; }

    // The stored token; empty when there is none. A file that holds no plausible
    // token gives empty, with the reason in `warning`.
    QString load(QString *warning = nullptr) const;
    // Writes the token atomically (a new file renamed over the old one), mode 0600;
    // false with the reason when it could not be written.
    bool save(const QString &token, QString *why = nullptr) const;
    // Drops the token. True when there is none afterwards; `removed` says whether
    // there was one.
    bool forget(bool *removed = nullptr, QString *why = nullptr) const;

private:
    QString _path;
};
