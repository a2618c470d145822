#include "hyperionclient.h"

#include "hyperioncommands.h"
#include "logtext.h"

#include <QDebug>
#include <QTcpSocket>

#include <cstring>

Q_LOGGING_CATEGORY(lcClient, "lumavane.client", QtInfoMsg)

namespace {

constexpr int kReconnectDelayMs = 5000;

// A connection that moves no byte on for this long, or an attempt that does not
// connect in this time, is given up and tried again.
constexpr int kStallMs = 30000;
constexpr int kConnectTimeoutMs = 10000;

// A slow episode ends once the socket has kept up for this long, so a server that
// is only just fast enough is reported once, not at every picture.
constexpr int kCalmMs = 10000;

// The system's own send buffer: small enough that a stalled server does not keep
// seconds of old pictures in it, large enough for a LAN's round trip.
constexpr int kSendBufferBytes = 256 * 1024;

// Replies: the socket reads at most this much ahead, and a reply line longer than
// this is skipped (no server sends one), so a flood costs bounded memory.
constexpr qint64 kReadBufferBytes = 64 * 1024;
constexpr qsizetype kReplyLineBytes = 64 * 1024;

// Cuts of the command dumps in the log, so picture data does not flood it.
constexpr qsizetype kImageLogBytes = 500;
constexpr qsizetype kCommandLogBytes = 1000;

// Kinds of refused command said per connection: a server that refuses every
// command under a name of its own would otherwise get a line for each.
constexpr qsizetype kRefusalKinds = 8;

// HyperHDR's one text for every refused command.
constexpr char kHyperHdrRefusal[] = "Errors during specific message validation, please consult the HyperHDR Log";

} // namespace

HyperionClient::HyperionClient(QString address, quint16 port, int priority, QObject *parent)
    : HyperionClient(
          [target = std::make_pair(std::move(address), port)]() -> Target { return target; }, priority, parent)
{
}

HyperionClient::HyperionClient(TargetProvider provider, int priority, QObject *parent)
    : QObject(parent)
    , _provider(std::move(provider))
    , _priority(priority)
    , _handshake([this] { return isConnected(); })
    , _socket(std::make_unique<QTcpSocket>())
{
    _socket->setReadBufferSize(kReadBufferBytes);
    connect(_socket.get(), &QTcpSocket::connected, this, &HyperionClient::_connected);
    connect(_socket.get(), &QTcpSocket::disconnected, this, &HyperionClient::_disconnected);
    connect(_socket.get(), &QTcpSocket::readyRead, this, &HyperionClient::_readyRead);
    connect(_socket.get(), &QTcpSocket::errorOccurred, this, &HyperionClient::_socketError);
    connect(_socket.get(), &QTcpSocket::bytesWritten, this, &HyperionClient::_bytesWritten);

    connect(&_handshake, &HyperionHandshake::send, this, &HyperionClient::_write);
    connect(&_handshake, &HyperionHandshake::adjustmentsDue, this, [this] {
        _ledAdjustments();
        emit dialectKnown(dialect());
    });
    connect(&_handshake, &HyperionHandshake::released, this, [this] {
        if (!_lastData.isEmpty())
            _write(_imageCommand());
    });

    _reconnectTimer.setSingleShot(true);
    _reconnectTimer.setInterval(kReconnectDelayMs);
    connect(&_reconnectTimer, &QTimer::timeout, this, &HyperionClient::_connectHost);
    _stallTimer.setSingleShot(true);
    connect(&_stallTimer, &QTimer::timeout, this, &HyperionClient::_stalled);
    _calmTimer.setSingleShot(true);
    _calmTimer.setInterval(kCalmMs);
    connect(&_calmTimer, &QTimer::timeout, this, [this] {
        if (!_slow)
            return;
        qCInfo(lcClient) << "Hyperion server keeps up again;" << _skipped << "pictures were skipped meanwhile.";
        _slow = false;
        _skipped = 0;
    });
    _deadlineTimer.setSingleShot(true);
    connect(&_deadlineTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcClient) << "Hyperion server did not take the clear command in time; closing the connection.";
        _socket->abort();
        _endFinish();
    });

    _connectHost();
    qCDebug(lcClient) << "HyperionClient: Connection attempt initiated.";
}

HyperionClient::~HyperionClient()
{
    qCDebug(lcClient) << "HyperionClient destructor called.";
    // Whatever the socket still signals while it goes must not reach a client that
    // is half destroyed.
    _socket->disconnect(this);
    // A closed connection leaves the last picture on the LEDs. Without finish() the
    // clear is handed to the system here, without waiting: what the socket could
    // not take by now is lost, as it would be at a crash.
    if (!_finishing() && _socket->state() == QAbstractSocket::ConnectedState) {
        _waitingImage.clear();
        clearLeds();
        _socket->flush();
    }
    // Replies left unread would make the system reset the connection instead of
    // closing it, which can cost the server the last bytes.
    if (_socket->isOpen())
        _socket->readAll();
    // The descriptor is closed next, and may then be reused for anything else.
    _setRoute(-1, false);
    _socket->disconnectFromHost();
}

bool HyperionClient::isConnected() const
{
    return _socket->state() == QAbstractSocket::ConnectedState;
}

bool HyperionClient::isIdle() const
{
    return _waitingImage.isEmpty() && _socket->bytesToWrite() == 0;
}

void HyperionClient::_publishRoute()
{
    if (isConnected() && _phase != Phase::Finished)
        _setRoute(int(_socket->socketDescriptor()), _socket->bytesToWrite() > 0);
    else
        _setRoute(-1, false);
}

void HyperionClient::_setRoute(int fd, bool midLine)
{
    // Called for every write: said only when it changes.
    if (fd == _routeFd && midLine == _routeMidLine)
        return;
    _routeFd = fd;
    _routeMidLine = midLine;
    emit emergencyRouteChanged(fd, midLine);
}

void HyperionClient::setImgSize(int width, int height)
{
    _imageWidth = width;
    _imageHeight = height;
}

QByteArray HyperionClient::_imageCommand() const
{
    return HyperionCommands::image(_priority, _lastWidth, _lastHeight, _lastData,
                                   HyperionDialects::row(dialect()).imageOrigin);
}

void HyperionClient::sendImage(const uchar *data, int size)
{
    if (_finishing())
        return;
    _lastData = QByteArray::fromRawData(reinterpret_cast<const char *>(data), size).toBase64();
    _lastWidth = _imageWidth;
    _lastHeight = _imageHeight;
    const QByteArray command = _imageCommand();
    qCDebug(lcClient) << "Sending image command: " << command.left(kImageLogBytes) << "...";

    if (!isConnected()) {
        // While the first attempt (or any attempt) is still under way, the picture
        // simply waits as the last one and goes out on connecting.
        _noteNotConnected();
        ++_notSent;
        return;
    }
    // Held back until the login is answered; it goes out as the last picture then.
    if (_handshake.holding())
        return;
    if (_socket->bytesToWrite() > 0) {
        // The previous picture has not left yet: this one waits, and replaces any
        // picture that was already waiting.
        if (!_waitingImage.isEmpty())
            _noteSkipped();
        _waitingImage = command;
        return;
    }
    _write(command);
}

QByteArray HyperionClient::clearCommand() const
{
    return HyperionCommands::clear(_priority);
}

void HyperionClient::clearLeds()
{
    // Cleared LEDs stay cleared: a new connection must not bring the old picture back,
    // and a waiting one must not follow the clear.
    _lastData.clear();
    _waitingImage.clear();
    _sendCommand(clearCommand());
}

void HyperionClient::setLedColor(uchar red, uchar green, uchar blue)
{
    _sendCommand(HyperionCommands::color(_priority, red, green, blue));
}

void HyperionClient::ledAdjustments(const LedAdjustments &adjustments)
{
    _adjustments = adjustments;
    if (isConnected())
        _ledAdjustments();
}

void HyperionClient::_ledAdjustments()
{
    const HyperionDialects::Row &dialect = HyperionDialects::row(this->dialect());
    // Until the server has said who it is, the adjustments wait for the dialect; and
    // for the login, on a server that wants one. A server whose picture carries them
    // gets no command.
    if (!dialect.adjustments || _handshake.holding())
        return;
    for (const QByteArray &line : dialect.adjustments(_adjustments, _priority))
        _sendCommand(line);
}

void HyperionClient::finish(int deadlineMs)
{
    if (_finishing())
        return;
    _phase = Phase::Finishing;
    _reconnectTimer.stop();
    _stallTimer.stop();
    _calmTimer.stop();
    if (_socket->state() == QAbstractSocket::HostLookupState || _socket->state() == QAbstractSocket::ConnectingState) {
        // An attempt under way: the LEDs may still show what this server got before
        // (from the run before a restart for the capture), so the clear goes out once
        // it connects, within the deadline.
        _deadlineTimer.start(deadlineMs);
        return;
    }
    if (!isConnected()) {
        _socket->abort();
        QTimer::singleShot(0, this, &HyperionClient::_endFinish);
        return;
    }
    _sendClearAndClose(deadlineMs);
}

void HyperionClient::_sendClearAndClose(int deadlineMs)
{
    _waitingImage.clear();
    clearLeds();
    if (_socket->isOpen())
        _socket->readAll();
    // Closes once everything written so far has been handed to the system; the
    // disconnected signal then ends the finish.
    _deadlineTimer.start(deadlineMs);
    _socket->disconnectFromHost();
    if (_socket->state() == QAbstractSocket::UnconnectedState)
        QTimer::singleShot(0, this, &HyperionClient::_endFinish);
}

void HyperionClient::_endFinish()
{
    if (_phase == Phase::Finished)
        return;
    _phase = Phase::Finished;
    _deadlineTimer.stop();
    _publishRoute();
    emit finished();
}

void HyperionClient::_sendCommand(const QByteArray &command)
{
    if (!isConnected()) {
        // Control commands are rebuilt on connecting (adjustments) or only matter
        // while connected (a clear of a server that has nothing of ours).
        if (!_finishing())
            _noteNotConnected();
        return;
    }
    qCDebug(lcClient) << "_sendCommand() called. Command size: " << command.size() << ", Data: "
                      << command.left(kCommandLogBytes) << "...";
    _write(command);
}

void HyperionClient::_noteNotConnected()
{
    // Once per outage, and only after an attempt has failed: while one is under way
    // the command is simply not needed yet, and while there is no server to try the
    // provider has said why.
    if (_socket->state() != QAbstractSocket::UnconnectedState || _said.notConnected || _waitingForTarget)
        return;
    qCWarning(lcClient) << "Socket not connected. Cannot send command.";
    _said.notConnected = true;
    _phase = Phase::Outage;
}

void HyperionClient::_write(const QByteArray &command)
{
    _socket->write(command);
    if (!_stallTimer.isActive())
        _stallTimer.start(kStallMs);
    _publishRoute();
}

void HyperionClient::_bytesWritten()
{
    _publishRoute();
    if (_socket->bytesToWrite() > 0) {
        // Progress: the server is reading, however slowly.
        _stallTimer.start(kStallMs);
        return;
    }
    _stallTimer.stop();
    if (!_waitingImage.isEmpty() && !_finishing()) {
        const QByteArray next = std::move(_waitingImage);
        _waitingImage.clear();
        _write(next);
        return;
    }
    if (_slow && !_calmTimer.isActive())
        _calmTimer.start();
}

void HyperionClient::_noteSkipped()
{
    ++_skipped;
    _calmTimer.stop();
    if (!_slow) {
        _slow = true;
        qCWarning(lcClient) << "Hyperion server takes pictures slower than they come; sending only the newest.";
    }
}

void HyperionClient::_stalled()
{
    if (isConnected()) {
        qCWarning(lcClient) << "Hyperion server took no data for" << kStallMs / 1000
                            << "seconds; closing the connection.";
    } else {
        qCWarning(lcClient) << "Hyperion server did not answer within" << kConnectTimeoutMs / 1000
                            << "seconds; trying again.";
    }
    _socket->abort();
    // abort() of an established connection reports the disconnect; a pending
    // attempt ends silently, so the retry is scheduled here for both.
    _scheduleReconnect();
}

void HyperionClient::_connectHost()
{
    if (_finishing() || _socket->state() != QAbstractSocket::UnconnectedState)
        return;
    const Target target = _provider();
    _waitingForTarget = !target;
    if (!target)
        return; // targetAvailable() tries again
    _host = target->first;
    _port = target->second;
    _socket->connectToHost(_host, _port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    _stallTimer.start(kConnectTimeoutMs);
}

void HyperionClient::targetAvailable()
{
    if (_reconnectTimer.isActive())
        return;
    _connectHost();
}

void HyperionClient::_scheduleReconnect()
{
    // One attempt at a time: a drop reports both an error and the disconnect.
    if (_reconnectTimer.isActive() || _finishing())
        return;
    _reconnectTimer.start();
}

void HyperionClient::_connected()
{
    _stallTimer.stop();
    if (_finishing()) {
        _publishRoute();
        _sendClearAndClose(int(_deadlineTimer.remainingTime()));
        return;
    }
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSendBufferBytes);
    if (_quietConnect)
        qCDebug(lcClient) << "Successfully connected to Hyperion server at" << _host << ":" << _port;
    else
        qCInfo(lcClient) << "Successfully connected to Hyperion server at" << _host << ":" << _port;
    _quietConnect = false;
    if (_phase == Phase::Outage && _notSent > 0)
        qCInfo(lcClient) << _notSent << "pictures were not sent while the server was away.";
    _phase = Phase::Connected;
    _said = {};
    _notSent = 0;
    _replyLine.clear();
    _replyTooLong = false;
    _waitingImage.clear();
    _publishRoute();
    _handshake.start();
    // What the LEDs showed before the server went away, or a picture made while it
    // was connecting: it goes out now, not at the next change of the screen; after
    // the login, when one comes first.
    if (!_lastData.isEmpty() && !_handshake.holding())
        _write(_imageCommand());
    emit clientConnected();
}

void HyperionClient::_disconnected()
{
    _publishRoute();
    _stallTimer.stop();
    _handshake.stop();
    _waitingImage.clear();
    if (_finishing()) {
        _endFinish();
        return;
    }
    qCWarning(lcClient) << "Disconnected from Hyperion server. Attempting to reconnect in 5 seconds...";
    _phase = Phase::Outage;
    _scheduleReconnect();
}

void HyperionClient::_readyRead()
{
    // Read everything there is, in bounded pieces: a server that floods replies
    // costs time, never memory.
    char buffer[16 * 1024];
    for (;;) {
        const qint64 n = _socket->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        const char *p = buffer;
        const char *end = buffer + n;
        while (p < end) {
            const char *eol = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)));
            const char *stop = eol ? eol : end;
            if (!_replyTooLong) {
                if (_replyLine.size() + (stop - p) > kReplyLineBytes) {
                    _replyTooLong = true;
                    _replyLine.clear();
                    qCDebug(lcClient) << "Reply longer than" << kReplyLineBytes << "bytes skipped.";
                } else {
                    _replyLine.append(p, stop - p);
                }
            }
            if (!eol)
                break;
            if (!_replyTooLong)
                _handleReply(_replyLine);
            _replyLine.clear();
            _replyTooLong = false;
            p = eol + 1;
        }
    }
}

void HyperionClient::_handleReply(const QByteArray &line)
{
    qCDebug(lcClient).noquote() << "Received from Hyperion:" << LogText::serverText(line, LogText::Form::Quoted);
    const HyperionHandshake::Reply reply = HyperionHandshake::Reply::parse(line);
    if (_handshake.handle(reply) || reply.success)
        return;
    // Refused for want of a login: sent again after the login on its way, or said
    // already by the warning about the token.
    if (reply.unauthorized && _handshake.tokenRequired())
        return;
    // Each kind of refusal once per connection: the same one would otherwise come
    // back for every picture.
    if (_said.refusals.contains(reply.command) || _said.moreRefusals)
        return;
    if (_said.refusals.size() == kRefusalKinds) {
        _said.moreRefusals = true;
        qCWarning(lcClient) << "Hyperion server refuses more kinds of command; no more of them are logged on this"
                            << "connection.";
        return;
    }
    _said.refusals.insert(reply.command);
    // HyperHDR gives every refusal the same text and keeps the reason to its log.
    const bool reasonInLog = reply.json.value(QLatin1String("error")).toString() == QLatin1String(kHyperHdrRefusal);
    qCWarning(lcClient).noquote() << "Hyperion server refused a command:"
                                  << LogText::serverText(line, LogText::Form::Quoted)
                                  + (reasonInLog ? QStringLiteral(" - the reason is only in the server's own log; look there.")
                                                 : QString());
}

void HyperionClient::_socketError(QAbstractSocket::SocketError)
{
    if (_finishing()) {
        // The attempt a finish waited for failed: nothing more to clear.
        if (_phase == Phase::Finishing && _socket->state() == QAbstractSocket::UnconnectedState)
            _endFinish();
        return;
    }
    // Said once per outage: a server that stays away is tried every 5 s for as long
    // as it takes.
    if (_phase != Phase::Outage || _socket->state() == QAbstractSocket::ConnectedState)
        qCWarning(lcClient) << "Socket Error:" << _socket->errorString();
    else
        qCDebug(lcClient) << "Socket Error:" << _socket->errorString();
    // An established connection that breaks also signals disconnected, which
    // schedules the next attempt; a failed attempt leaves the socket unconnected
    // and signals nothing else.
    if (_socket->state() == QAbstractSocket::UnconnectedState) {
        _stallTimer.stop();
        _phase = Phase::Outage;
        _scheduleReconnect();
    }
}
