#pragma once

// The server side of lumavane: what is said to a Hyperion server and how. The
// commands byte for byte (hyperioncommands), the dialects the servers speak
// (hyperiondialect), the questions at the start of every connection
// (hyperionhandshake) and the connection itself (here).

#include "hyperiondialect.h"
#include "hyperionhandshake.h"
#include "options.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcClient)

// The one client of the Hyperion server's JSON interface: keeps the TCP connection
// up and hands it the commands HyperionCommands builds. Nothing here waits for the server: a
// command is handed to the socket and the event loop moves it on. A server that
// reads slowly gets only the newest picture, one at a time; a picture that waits is
// replaced by a newer one instead of piling up behind it, so memory stays bounded
// whatever the server does.
//
// Every connection starts by asking the server who it is ("sysinfo") and whether it
// wants a token; the adjustments then go out as Hyperion classic's commands to a
// server that does not answer (or refuses) "sysinfo". Hyperion.ng and HyperHDR are
// told none: their adjustment would change the server for every source, so the
// picture carries them (dialectKnown() tells the pipeline). Pictures, clear and
// colour never wait for that; only with a token to give do the pictures wait for
// the login.
class HyperionClient : public QObject
{
    Q_OBJECT

public:
    using Dialect = HyperionDialects::Dialect;

    HyperionClient(QString address, quint16 port, int priority, QObject *parent = nullptr);
    // Where to connect, asked before every attempt: a server found on the local
    // network may move between two connections. Nothing: no attempt until
    // targetAvailable().
    using Target = std::optional<std::pair<QString, quint16>>;
    using TargetProvider = std::function<Target()>;
    HyperionClient(TargetProvider provider, int priority, QObject *parent = nullptr);
    ~HyperionClient() override;

    void clearLeds();
    void setLedColor(uchar red, uchar green, uchar blue);
    // Stored and sent now when connected, and again on every new connection.
    void ledAdjustments(const LedAdjustments &adjustments);

    // Ends the run: a picture still waiting is dropped, the clear command goes out
    // (once a connection under way is made, if it is made in time), and the connection is closed once the socket has handed everything on, or
    // after `deadlineMs` at the latest; finished() follows, from the event loop.
    void finish(int deadlineMs);

    bool isConnected() const;
    // The next connection is no news (the program started again): said at debug level.
    void setQuietConnect(bool quiet) { _quietConnect = quiet; }

    // The LEDs show a picture of ours, which a new connection gets again: one was
    // sent and no clear followed it.
    bool showsPicture() const { return !_lastData.isEmpty(); }

    // Nothing waits to be handed to the system: no picture, no command.
    bool isIdle() const;

    // The token for servers that ask for one; never logged.
    void setToken(const QByteArray &token) { _handshake.setToken(token); }
    Dialect dialect() const { return _handshake.dialect(); }

    // The clear command, with its line feed: what the signal thread sends straight
    // into the socket when the event loop cannot get it out in time.
    QByteArray clearCommand() const;

signals:
    void clientConnected();
    // The server of this connection has said who it is (or is taken for classic),
    // and nothing is held back for a login any more: the adjustments it takes have
    // gone out; the pictures from now on are for this dialect.
    void dialectKnown(HyperionDialects::Dialect dialect);
    void finished();
    // Where a signal handler would send clearCommand(): the connected socket, and
    // whether a command is only partly written (then a line feed must end it first,
    // so the clear is a line of its own). fd is -1 while there is nowhere to send it:
    // not connected, the final clear sent, the client gone. Emitted on change only.
    void emergencyRouteChanged(int fd, bool midLine);

public slots:
    void sendImage(const uchar *data, int size);
    // The target provider may have a server now: an attempt at once, unless one is
    // under way or scheduled.
    void targetAvailable();
    void setImgSize(int width, int height);

private slots:
    void _connected();
    void _disconnected();
    void _readyRead();
    void _socketError(QAbstractSocket::SocketError socketError);
    void _bytesWritten();
    void _stalled();

private:
    void _connectHost();
    void _scheduleReconnect();
    void _sendCommand(const QByteArray &command);
    void _write(const QByteArray &command);
    void _ledAdjustments();
    void _handleReply(const QByteArray &line);
    QByteArray _imageCommand() const;
    void _noteSkipped();
    void _sendClearAndClose(int deadlineMs);
    void _endFinish();
    void _publishRoute();
    void _setRoute(int fd, bool midLine);
    void _noteNotConnected();
    bool _finishing() const { return _phase == Phase::Finishing || _phase == Phase::Finished; }

    // Where the connection is in its life. Connecting until the first connection or
    // the first failure; an outage from a failed attempt or a drop until the next
    // connection; finishing from finish() until finished() is emitted.
    enum class Phase { Connecting, Connected, Outage, Finishing, Finished };
    // What was said since the last connection was made, so each is said once: not
    // being connected once per outage, each kind of refusal once per connection, up
    // to a few kinds, then that there are more.
    struct Said {
        bool notConnected = false;
        QSet<QString> refusals; // by command
        bool moreRefusals = false;
    };

    QString _host;
    quint16 _port = 0;
    TargetProvider _provider;
    bool _waitingForTarget = false; // the provider had no server at the last attempt
    int _priority = 100;
    LedAdjustments _adjustments;
    int _imageWidth = 0;  // the size of the last setImgSize
    int _imageHeight = 0;
    // The newest picture, base64-encoded: sent again on every new connection, so a
    // restarted server shows the screen without waiting for it to change. Forgotten
    // once the LEDs are cleared.
    QByteArray _lastData;
    int _lastWidth = 0;
    int _lastHeight = 0;
    // A picture that waits for the socket to take the previous one; a newer picture
    // replaces it.
    QByteArray _waitingImage;

    Phase _phase = Phase::Connecting;
    Said _said;
    qint64 _notSent = 0;        // pictures made during the outage
    // Episodes of a server that takes pictures slower than they come, each reported
    // once when it starts and once when it ends.
    bool _slow = false;
    qint64 _skipped = 0;        // pictures replaced during that episode
    bool _quietConnect = false;
    // The route last published by emergencyRouteChanged().
    int _routeFd = -1;
    bool _routeMidLine = false;

    QByteArray _replyLine;      // the reply read so far, up to its line feed
    bool _replyTooLong = false; // the rest of an overlong reply is being skipped

    QTimer _reconnectTimer;
    QTimer _stallTimer;    // no byte moved on for too long: the connection is given up
    QTimer _calmTimer;     // how long the socket must keep up before a slow episode ends
    QTimer _deadlineTimer; // the end of finish()
    HyperionHandshake _handshake;
    // Last, so it goes first: it still signals while it is destroyed.
    std::unique_ptr<QTcpSocket> _socket;
};
