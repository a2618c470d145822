#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QJsonObject>
#include <QObject>
#include <QRgb>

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
// The colours the LEDs show belong to the server, not to a connection. On Hyperion.ng
// and HyperHDR an accepted "adjustment" changes the running instance for every source
// and outlives the connection that sent it, until the server restarts (measured on
// Hyperion.ng 2.2.1, HyperHDR v21.0.0.0 and v22.0.0.0beta2). shows() is the colour a
// source's colour becomes under the instance's calibration as it stands: the owner's
// (setOwnerCalibration) merged with every adjustment taken since.
// - Hyperion.ng and HyperHDR v21 mix the eight colours of the calibration by the
//   source's channels (measured: with white set to 255,200,150, grey 128 shows as
//   128,121,115);
// - v21's "classic_config":true switches the whole instance to its classic mode, the
//   classic per-channel adjustment of red, green and blue only, which ignores the
//   owner's white, cyan, magenta, yellow, black (measured: white 255,255,255, grey
//   128,128,128);
// - v22 takes the colours, and its custom temperature, in linear light (measured:
//   red set to 128 shows red as 188; set to 55, as 128).
// The gains and the backlight are kept in calibration() but not in shows().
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
    // Ends every connection, as a server that restarts (the instance's calibration stays:
    // a restart of the real server would reset it, which no test here needs).
    void dropConnections();

    // The calibration the server's owner stored, as an adjustment object of this
    // server's keys; the instance starts with it.
    void setOwnerCalibration(const QJsonObject &adjustment);
    // The instance's calibration now.
    QJsonObject calibration() const { return _calibration; }
    // What the LEDs show for a source's colour under it.
    QRgb shows(QRgb source) const;
    // For each accepted "color" command, in order, what the LEDs showed for it.
    QList<QRgb> colorsShown() const { return _colorsShown; }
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
    void _carryOut(const QByteArray &line, const QByteArray &reply);

    Mode _mode;
    QByteArray _token;
    QTcpServer *_server;
    QHash<QTcpSocket *, Connection> _connections;
    QList<QByteArray> _replies;
    QList<QByteArray> _received;
    QList<int> _connectionOf;
    int _connectionCount = 0;
    QJsonObject _calibration;
    QList<QRgb> _colorsShown;
};
