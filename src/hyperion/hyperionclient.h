#pragma once

#include "options.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class QJsonObject;
class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcClient)

// The one client of the Hyperion server's JSON interface: keeps the TCP connection
// up and builds every command byte for byte. Nothing here waits for the server: a
// command is handed to the socket and the event loop moves it on. A server that
// reads slowly gets only the newest picture, one at a time; a picture that waits is
// replaced by a newer one instead of piling up behind it, so memory stays bounded
// whatever the server does.
//
// Every connection starts by asking the server who it is ("sysinfo") and whether it
// wants a token; the adjustments then go out in the dialect it speaks: Hyperion.ng's
// one "adjustment" object, or Hyperion classic's commands for a server that does not
// answer (or refuses) "sysinfo". Pictures, clear and colour never wait for that.
class HyperionClient : public QObject
{
    Q_OBJECT

public:
    enum class Dialect { Unknown, Classic, Ng };
    Q_ENUM(Dialect)

    HyperionClient(QString address, quint16 port, int priority, QObject *parent = nullptr);
    ~HyperionClient() override;

    void clearLeds();
    void setLedColor(uchar red, uchar green, uchar blue);
    // Stored and sent now when connected, and again on every new connection.
    void ledAdjustments(const LedAdjustments &adjustments);

    // Ends the run: a picture still waiting is dropped, the clear command goes out,
    // and the connection is closed once the socket has handed everything on, or
    // after `deadlineMs` at the latest; finished() follows, from the event loop.
    void finish(int deadlineMs);

    bool isConnected() const;
    // The next connection is no news (the program started again): said at debug level.
    void setQuietConnect(bool quiet) { _quietConnect = quiet; }

    // For a signal handler: writes the clear command of the connected client straight
    // into its socket, when the event loop cannot do it in time. Async-signal-safe.
    static void emergencyClear();
    // Nothing waits to be handed to the system: no picture, no command.
    bool isIdle() const;

    // The token for servers that ask for one; never logged.
    void setToken(const QByteArray &token) { _token = token; }
    Dialect dialect() const { return _dialect; }

    // The image command up to the opening quote of its data; Hyperion.ng's also names
    // the source, which classic servers do not know.
    static QByteArray imageHeader(int priority, int width, int height, Dialect dialect = Dialect::Classic);
    // The lines the adjustments make in a dialect, in the order they are sent.
    static QList<QByteArray> adjustmentCommands(const LedAdjustments &adjustments, int priority,
                                                Dialect dialect = Dialect::Classic);
    // What the options become in Hyperion.ng's adjustment object, and which of them
    // have no counterpart there.
    static QJsonObject ngAdjustment(const LedAdjustments &adjustments, QStringList *unsupported = nullptr);
    // A number as JSON writes it: integers without a fraction, others in the
    // shortest form that reads back to the same value.
    static QByteArray jsonNumber(double value);

signals:
    void clientConnected();
    void finished();

public slots:
    void sendImage(const uchar *data, int size);
    void setImgSize(int width, int height);

private slots:
    void _connected();
    void _disconnected();
    void _readyRead();
    void _socketError(QAbstractSocket::SocketError socketError);
    void _bytesWritten();
    void _stalled();
    void _sysinfoTimedOut();

private:
    void _connectHost();
    void _scheduleReconnect();
    void _sendCommand();
    void _write(const QByteArray &command);
    void _ledAdjustments();
    void _handleReply(const QByteArray &line);
    void _setDialect(Dialect dialect);
    void _askServer();
    QByteArray _imageCommand() const;
    void _noteSkipped();
    void _endFinish();
    void _publish();
    void _noteNotConnected();
    QByteArray _clearCommand() const;

    QString _host;
    quint16 _port = 0;
    int _priority = 100;
    LedAdjustments _adjustments;
    int _imageWidth = 0;  // the size of the last setImgSize
    int _imageHeight = 0;
    QByteArray _command;  // the last control command built
    // The newest picture, base64-encoded: sent again on every new connection, so a
    // restarted server shows the screen without waiting for it to change. Forgotten
    // once the LEDs are cleared.
    QByteArray _lastData;
    int _lastWidth = 0;
    int _lastHeight = 0;
    // A picture that waits for the socket to take the previous one; a newer picture
    // replaces it.
    QByteArray _waitingImage;

    // Episodes, each reported once when it starts and once when it ends.
    bool _outage = false;       // not connected, after a failed attempt or a drop
    qint64 _notSent = 0;        // pictures made during the outage
    bool _notConnectedSaid = false;
    bool _slow = false;         // the server takes pictures slower than they come
    qint64 _skipped = 0;        // pictures replaced during that episode
    QSet<QString> _refusedKinds; // refusals said on this connection, by command
    Dialect _dialect = Dialect::Unknown;
    QByteArray _token;
    bool _tokenRequired = false;
    bool _loggedIn = false;
    bool _askedSinceLogin = false;
    bool _noTokenSaid = false;
    bool _tokenRefusedSaid = false;
    QSet<QString> _unsupportedSaid; // options said to have no effect on a Hyperion.ng server
    bool _reconnectPending = false;
    bool _finishing = false;
    bool _finishedSent = false;
    bool _quietConnect = false;

    QByteArray _replyLine;      // the reply read so far, up to its line feed
    bool _replyTooLong = false; // the rest of an overlong reply is being skipped

    QTimer _reconnectTimer;
    QTimer _sysinfoTimer; // a server that does not answer "sysinfo" speaks classic
    QTimer _stallTimer;    // no byte moved on for too long: the connection is given up
    QTimer _calmTimer;     // how long the socket must keep up before a slow episode ends
    QTimer _deadlineTimer; // the end of finish()
    // Last, so it goes first: it still signals while it is destroyed.
    std::unique_ptr<QTcpSocket> _socket;
};
