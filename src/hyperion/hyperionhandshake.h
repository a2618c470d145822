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
//
// With a token to give, nothing but the questions and the login goes out until the
// server has answered them (holding()): a server that wants the token would refuse
// whatever came before it. Then the adjustments, then the picture.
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
    // The server's version, as its "sysinfo" said; empty when it did not say.
    QString version() const { return _version; }

    // A new connection: what the last one settled is forgotten, the questions go out.
    void start();
    // The connection is gone: no answer is awaited any more.
    void stop();
    // True when the reply was the handshake's own.
    bool handle(const Reply &reply);
    // Pictures and adjustments wait: the login comes first.
    bool holding() const { return _holding; }
    // The server said it wants a token: a refusal for want of a login is either
    // undone by the login on its way (everything refused goes again after it) or
    // already said, by the warning about the token.
    bool tokenRequired() const { return _tokenRequired; }

signals:
    void send(const QByteArray &line);
    // The dialect is known and nothing is held back: the adjustments go out.
    void adjustmentsDue();
    // What was held back may go: the picture, after what adjustmentsDue() sent.
    void released();

private:
    void _askServer();
    void _askOnceMore();
    void _setDialect(HyperionDialects::Dialect dialect, const QString &version = QString());
    void _release();
    void _timedOut();

    std::function<bool()> _connected;
    QByteArray _token;
    HyperionDialects::Dialect _dialect = HyperionDialects::Dialect::Unknown;
    QString _version;
    // This connection's answers.
    bool _holding = false;
    bool _tokenAnswered = false;
    bool _tokenRequired = false;
    bool _loggedIn = false;
    bool _loginRefused = false;
    // "sysinfo" was refused for want of a login; asked once more when no login is
    // going to make it answer, so the log still says who refused the token.
    bool _sysinfoRefused = false;
    bool _askedOnceMore = false;
    // Said once for the run (no token), or until a login succeeds (token refused);
    // a refused token also means no login is under way.
    bool _noTokenSaid = false;
    bool _tokenRefusedSaid = false;
    QTimer _sysinfoTimer;
};
