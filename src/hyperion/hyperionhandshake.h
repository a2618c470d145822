#pragma once

#include "hyperiondialect.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The start of every connection: asks the server who it is ("sysinfo") and whether
// it wants a token, logs in with the token when it does, and settles the dialect
// from the answers (a server that does not answer "sysinfo" in time, or does not
// know it, speaks the fallback dialect). It writes nothing itself: what it sends
// goes out through send(), in the order it is emitted.
class HyperionHandshake : public QObject
{
    Q_OBJECT

public:
    // A reply line of the server, read once.
    struct Reply {
        QJsonObject json;
        QString command;
        bool success = false;
        bool unauthorized = false; // refused for want of a login
        static Reply parse(const QByteArray &line);
    };

    // `connected` says whether the connection is still up when the server's time to
    // answer "sysinfo" runs out.
    explicit HyperionHandshake(std::function<bool()> connected, QObject *parent = nullptr);

    void setToken(const QByteArray &token) { _token = token; }
    HyperionDialects::Dialect dialect() const { return _dialect; }

    // A new connection: what the last one settled is forgotten, the questions go out.
    void start();
    // The connection is gone: no answer is awaited any more.
    void stop();
    // True when the reply was the handshake's own.
    bool handle(const Reply &reply);
    // A refusal for want of a login is undone by the login on its way: everything
    // refused goes again after it.
    bool loginUnderWay() const;

signals:
    void send(const QByteArray &line);
    // The dialect is known, or a login made the server take commands: the
    // adjustments go out (again).
    void adjustmentsDue();
    // Logged in: the picture goes out again, after what adjustmentsDue() sent.
    void loggedIn();

private:
    void _askServer();
    void _setDialect(HyperionDialects::Dialect dialect);
    void _timedOut();

    std::function<bool()> _connected;
    QByteArray _token;
    HyperionDialects::Dialect _dialect = HyperionDialects::Dialect::Unknown;
    // This connection's answers.
    bool _tokenRequired = false;
    bool _loggedIn = false;
    // Said once for the run (no token), or until a login succeeds (token refused);
    // a refused token also means no login is under way.
    bool _noTokenSaid = false;
    bool _tokenRefusedSaid = false;
    QTimer _sysinfoTimer;
};
