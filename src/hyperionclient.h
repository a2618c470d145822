#pragma once

#include "options.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcClient)

// The one client of the Hyperion server's JSON interface: keeps the TCP connection
// up and builds every command byte for byte. Nothing here waits for the server: a
// command is handed to the socket and the event loop moves it on. A server that
// reads slowly gets only the newest picture, one at a time; a picture that waits is
// replaced by a newer one instead of piling up behind it, so memory stays bounded
// whatever the server does.
class HyperionClient : public QObject
{
    Q_OBJECT

public:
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

    // The image command up to the opening quote of its data.
    static QByteArray imageHeader(int priority, int width, int height);
    // The lines the adjustments make, in the order they are sent.
    static QList<QByteArray> adjustmentCommands(const LedAdjustments &adjustments, int priority);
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

private:
    void _connectHost();
    void _scheduleReconnect();
    void _sendCommand();
    void _write(const QByteArray &command);
    void _ledAdjustments();
    void _handleReply(const QByteArray &line);
    void _noteSkipped();
    void _endFinish();
    void _publish();

    QString _host;
    quint16 _port = 0;
    int _priority = 100;
    LedAdjustments _adjustments;
    QByteArray _imageHeader; // for the size of the last setImgSize
    QByteArray _command;     // the last control command built
    // The newest picture's whole command: sent again on every new connection, so a
    // restarted server shows the screen without waiting for it to change. Forgotten
    // once the LEDs are cleared.
    QByteArray _lastImage;
    // A picture that waits for the socket to take the previous one; a newer picture
    // replaces it.
    QByteArray _waitingImage;

    // Episodes, each reported once when it starts and once when it ends.
    bool _outage = false;       // not connected, after a failed attempt or a drop
    qint64 _notSent = 0;        // pictures made during the outage
    bool _notConnectedSaid = false;
    bool _slow = false;         // the server takes pictures slower than they come
    qint64 _skipped = 0;        // pictures replaced during that episode
    bool _refusalSaid = false;  // one refused command reported per connection
    bool _reconnectPending = false;
    bool _finishing = false;
    bool _finishedSent = false;
    bool _quietConnect = false;

    QByteArray _replyLine;      // the reply read so far, up to its line feed
    bool _replyTooLong = false; // the rest of an overlong reply is being skipped

    QTimer _reconnectTimer;
    QTimer _stallTimer;    // no byte moved on for too long: the connection is given up
    QTimer _calmTimer;     // how long the socket must keep up before a slow episode ends
    QTimer _deadlineTimer; // the end of finish()
    // Last, so it goes first: it still signals while it is destroyed.
    std::unique_ptr<QTcpSocket> _socket;
};
