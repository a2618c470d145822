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
// As HyperHDR (v21.0.0.0 and v22.0.0.0beta2, measured): "sysinfo" names it under
// "hyperhdr"; "authorize" and the token as on Hyperion.ng; pictures and clear as
// there, with "format":"rgb" for raw data too; "adjustment" takes only the keys of
// its version's schema, and one key it does not know, or one value out of range,
// refuses the whole command; every refusal has the same text, the reason being only
// in the server's log; "temperature" and "transform" are not implemented. After
// the client has closed its side, it answers nothing more (it still carries out
// what came).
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
    enum class Mode { Ng, Classic, HyperHdr21, HyperHdr22 };
    Q_ENUM(Mode)

    explicit StrictPeer(Mode mode = Mode::Ng, QObject *parent = nullptr);
    ~StrictPeer() override;

    // Hyperion.ng with authentication on: only this token logs in.
    void requireToken(const QByteArray &token) { _token = token; }

    bool listen();
    quint16 port() const;

    // The verdict of a server without authentication on one command line.
    static QByteArray judge(const QByteArray &line, Mode mode = Mode::Ng);

    // Every reply written so far, over all connections, in order.
    QList<QByteArray> replies() const { return _replies; }
    // Every command line received, over all connections, in order; and which
    // connection (counted from 0) each came on.
    QList<QByteArray> received() const { return _received; }
    QList<int> connectionOf() const { return _connectionOf; }
    // The lines received that got no answer, because the client had closed its side.
    int unanswered() const { return int(_received.size() - _replies.size()); }
    // Ends every connection, as a server that restarts.
    void dropConnections();
    int errorCount() const;

signals:
    void replied(const QByteArray &reply);

private:
    struct Connection {
        QByteArray pending;
        bool loggedIn = false;
        int number = 0;
        QList<QByteArray> outbox; // HyperHDR's answers, not written yet
    };
    QByteArray _answer(const QByteArray &line, Connection &connection) const;
    QByteArray _answerHyperHdr(const QJsonObject &o, Connection &connection) const;
    void _take(QTcpSocket *socket, Connection &connection, bool ended);
    void _send(QTcpSocket *socket, const QByteArray &reply);
    static bool _ended(QTcpSocket *socket);
    void _adopt();
    void _read(QTcpSocket *socket);

    Mode _mode;
    QByteArray _token;
    QTcpServer *_server;
    QHash<QTcpSocket *, Connection> _connections;
    QList<QByteArray> _replies;
    QList<QByteArray> _received;
    QList<int> _connectionOf;
    int _connectionCount = 0;
};
