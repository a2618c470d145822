#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

class QJsonObject;
class QTcpServer;
class QTcpSocket;

// A stand-in for a Hyperion server's JSON port, as strict as a real one where it
// matters to us: it buffers input until a line feed, answers every command line
// with one JSON line, never closes a connection over a bad command, and accepts or
// refuses what the server it plays accepts or refuses.
//
// As Hyperion.ng (2.2, the servers people run now):
// - "sysinfo" names the server; "authorize" says whether a token is required and
//   logs in; while a token is required and not given, everything else is refused
//   with "No Authorization";
// - "image" with an encoded picture needs "format":"auto"; without it the data is
//   taken for raw RGB and must be exactly width × height × 3 bytes; "origin" names
//   the source (4 to 20 characters);
// - "clearall" takes no members, "clear" takes the priority; priorities 1 to 253;
// - "adjustment" takes one object of the keys it knows, and no priority;
// - classic's "temperature" and "transform" are refused as deprecated.
// Schema errors come in the measured form: "Invalid params" with one description
// per problem.
//
// As Hyperion classic: the classic commands with their priorities ("adjustment"
// with redAdjust/greenAdjust/blueAdjust, "temperature", "transform"); members it does
// not know, such as "origin", are refused; "sysinfo" and "authorize" are unknown.
//
// Error texts that were seen from a real server are used as they are; the others
// (marked below) are our own words.
class StrictPeer : public QObject
{
    Q_OBJECT

public:
    enum class Mode { Ng, Classic };

    explicit StrictPeer(Mode mode = Mode::Ng, QObject *parent = nullptr);
    ~StrictPeer() override;

    // Hyperion.ng with authentication on: only this token logs in.
    void requireToken(const QByteArray &token) { _token = token; }

    bool listen();
    quint16 port() const;

    // The verdict of a Hyperion.ng server without authentication on one command line.
    static QByteArray judge(const QByteArray &line);

    // Every reply written so far, over all connections, in order.
    QList<QByteArray> replies() const { return _replies; }
    // Every command line received, over all connections, in order.
    QList<QByteArray> received() const { return _received; }
    int errorCount() const;

signals:
    void replied(const QByteArray &reply);

private:
    struct Connection {
        QByteArray pending;
        bool loggedIn = false;
    };
    QByteArray _answer(const QByteArray &line, Connection &connection) const;
    void _adopt();
    void _read(QTcpSocket *socket);

    Mode _mode;
    QByteArray _token;
    QTcpServer *_server;
    QHash<QTcpSocket *, Connection> _connections;
    QList<QByteArray> _replies;
    QList<QByteArray> _received;
};
