#include "hyperionclient.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTcpSocket>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcClient, "lumavane.client", QtInfoMsg)

namespace {

// Every server we talk to reads "image" data as raw RGB unless told otherwise, and
// then refuses a PNG file for not matching width × height × 3. "auto" makes it
// decode the file.
constexpr char kImageHeaderTail[] = ",\"format\":\"auto\",\"imagedata\":\"";
// How a Hyperion.ng server lists this source instead of "JsonRpc@<address>".
constexpr char kOrigin[] = ",\"origin\":\"Lumavane\"";

// The questions at the start of every connection, told apart by their tan.
constexpr char kSysinfo[] = "{\"command\":\"sysinfo\",\"tan\":1}\n";
constexpr char kTokenRequired[] = "{\"command\":\"authorize\",\"subcommand\":\"tokenRequired\",\"tan\":2}\n";
constexpr int kLoginTan = 3;
// A server that has not answered "sysinfo" by then is taken for a classic one.
constexpr int kSysinfoTimeoutMs = 2000;
constexpr char kNoAuthorization[] = "No Authorization";
constexpr char kImageTail[] = "\"}\n";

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
constexpr qsizetype kReplyLogBytes = 500;

QByteArray triple(const Triple &t)
{
    return '[' + HyperionClient::jsonNumber(t[0]) + ',' + HyperionClient::jsonNumber(t[1]) + ','
        + HyperionClient::jsonNumber(t[2]) + ']';
}

// The colour adjustment's members, red, green, blue.
struct ColorKey {
    std::optional<Triple> LedAdjustments::*value;
    const char *key;
};
const ColorKey kColorKeys[] = {
    {&LedAdjustments::red, "\"redAdjust\":"},
    {&LedAdjustments::green, "\"greenAdjust\":"},
    {&LedAdjustments::blue, "\"blueAdjust\":"},
};

// What a signal handler needs to clear the LEDs when the main thread is stuck: the
// connected socket, whether a command is only partly written (then a line feed
// ends it first, so the clear is a line of its own) and the clear line itself.
std::atomic<int> g_emergencyFd{-1};
std::atomic<bool> g_emergencyMidLine{false};
char g_emergencyClear[64];
std::atomic<int> g_emergencyClearSize{0};
const HyperionClient *g_emergencyOwner = nullptr;

} // namespace

void HyperionClient::emergencyClear()
{
    const int fd = g_emergencyFd.load();
    const int size = g_emergencyClearSize.load();
    if (fd < 0 || size <= 0)
        return;
    if (g_emergencyMidLine.load())
        (void)::send(fd, "\n", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)::send(fd, g_emergencyClear, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void HyperionClient::_publish()
{
    if (g_emergencyOwner && g_emergencyOwner != this)
        return;
    if (isConnected() && !_finishedSent) {
        g_emergencyOwner = this;
        g_emergencyMidLine = _socket->bytesToWrite() > 0;
        g_emergencyFd = int(_socket->socketDescriptor());
    } else {
        g_emergencyFd = -1;
        g_emergencyOwner = nullptr;
    }
}

HyperionClient::HyperionClient(QString address, quint16 port, int priority, QObject *parent)
    : QObject(parent)
    , _host(std::move(address))
    , _port(port)
    , _priority(priority)
    , _socket(std::make_unique<QTcpSocket>())
{
    _socket->setReadBufferSize(kReadBufferBytes);
    connect(_socket.get(), &QTcpSocket::connected, this, &HyperionClient::_connected);
    connect(_socket.get(), &QTcpSocket::disconnected, this, &HyperionClient::_disconnected);
    connect(_socket.get(), &QTcpSocket::readyRead, this, &HyperionClient::_readyRead);
    connect(_socket.get(), &QTcpSocket::errorOccurred, this, &HyperionClient::_socketError);
    connect(_socket.get(), &QTcpSocket::bytesWritten, this, &HyperionClient::_bytesWritten);

    _reconnectTimer.setSingleShot(true);
    _reconnectTimer.setInterval(kReconnectDelayMs);
    connect(&_reconnectTimer, &QTimer::timeout, this, [this] {
        _reconnectPending = false;
        _connectHost();
    });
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
    _sysinfoTimer.setSingleShot(true);
    connect(&_sysinfoTimer, &QTimer::timeout, this, &HyperionClient::_sysinfoTimedOut);
    _deadlineTimer.setSingleShot(true);
    connect(&_deadlineTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcClient) << "Hyperion server did not take the clear command in time; closing the connection.";
        _socket->abort();
        _endFinish();
    });

    const QByteArray clear = _clearCommand();
    if (!g_emergencyOwner && clear.size() < qsizetype(sizeof g_emergencyClear)) {
        std::memcpy(g_emergencyClear, clear.constData(), std::size_t(clear.size()));
        g_emergencyClearSize = int(clear.size());
    }

    _connectHost();
    qCDebug(lcClient) << "HyperionClient: Connection attempt initiated.";
}

HyperionClient::~HyperionClient()
{
    qCDebug(lcClient) << "HyperionClient destructor called.";
    if (g_emergencyOwner == this) {
        g_emergencyFd = -1;
        g_emergencyOwner = nullptr;
    }
    // Whatever the socket still signals while it goes must not reach a client that
    // is half destroyed.
    _socket->disconnect(this);
    // A closed connection leaves the last picture on the LEDs. Without finish() the
    // clear is handed to the system here, without waiting: what the socket could
    // not take by now is lost, as it would be at a crash.
    if (!_finishing && _socket->state() == QAbstractSocket::ConnectedState) {
        _waitingImage.clear();
        clearLeds();
        _socket->flush();
    }
    // Replies left unread would make the system reset the connection instead of
    // closing it, which can cost the server the last bytes.
    if (_socket->isOpen())
        _socket->readAll();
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

QByteArray HyperionClient::jsonNumber(double value)
{
    // QJsonValue's own writer: integers without ".0", the rest in the shortest form
    // that reads back exactly. Only finite numbers reach here.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return QByteArray::number(qint64(value));
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

QByteArray HyperionClient::imageHeader(int priority, int width, int height, Dialect dialect)
{
    QByteArray header;
    header.reserve(112);
    header += "{\"command\":\"image\",\"priority\":";
    header += QByteArray::number(priority);
    header += ",\"imageheight\":";
    header += QByteArray::number(height);
    header += ",\"imagewidth\":";
    header += QByteArray::number(width);
    if (dialect == Dialect::Ng)
        header += kOrigin;
    header += kImageHeaderTail;
    return header;
}

QJsonObject HyperionClient::ngAdjustment(const LedAdjustments &a, QStringList *unsupported)
{
    QJsonObject out;
    const auto array = [](const Triple &t) {
        return QJsonArray{qRound(t[0]), qRound(t[1]), qRound(t[2])};
    };
    // Hyperion.ng names the colour each primary is shown as. A classic temperature
    // correction scales the channels of everything shown; the nearest on Hyperion.ng
    // is that scaling applied to all seven of its colours.
    struct Primary {
        const char *key;
        std::optional<Triple> LedAdjustments::*option;
        Triple plain;
    };
    static const Primary kPrimaries[] = {
        {"red", &LedAdjustments::red, {255, 0, 0}},       {"green", &LedAdjustments::green, {0, 255, 0}},
        {"blue", &LedAdjustments::blue, {0, 0, 255}},     {"cyan", nullptr, {0, 255, 255}},
        {"magenta", nullptr, {255, 0, 255}},              {"yellow", nullptr, {255, 255, 0}},
        {"white", nullptr, {255, 255, 255}},
    };
    for (const Primary &p : kPrimaries) {
        const std::optional<Triple> given = p.option ? a.*p.option : std::nullopt;
        if (!given && !a.temperature)
            continue;
        Triple colour = given ? *given : p.plain;
        if (a.temperature) {
            for (std::size_t i = 0; i < 3; ++i)
                colour[i] = colour[i] * (*a.temperature)[i] / 255.0;
        }
        out.insert(QLatin1String(p.key), array(colour));
    }
    if (a.transform) {
        // Luminance gain, luminance minimum and saturation gain become the brightness
        // gain (which a server takes from 0.1 on), the least brightness in percent,
        // and the saturation gain.
        const Triple &t = *a.transform;
        out.insert(QLatin1String("brightnessGain"), qMax(0.1, t[0]));
        out.insert(QLatin1String("backlightThreshold"), qRound(t[1] * 100));
        out.insert(QLatin1String("saturationGain"), t[2]);
    }
    // A classic threshold cuts each channel below a level; Hyperion.ng has nothing
    // that does that (its backlight threshold raises dark colours instead).
    if (a.threshold && unsupported)
        unsupported->append(QStringLiteral("-d/--threshold"));
    return out;
}

QList<QByteArray> HyperionClient::adjustmentCommands(const LedAdjustments &a, int priority, Dialect dialect)
{
    if (dialect == Dialect::Ng) {
        // One object for everything, and no priority: these act on the whole server.
        const QJsonObject adjustment = ngAdjustment(a);
        if (adjustment.isEmpty())
            return {};
        return {"{\"command\":\"adjustment\",\"adjustment\":" + QJsonDocument(adjustment).toJson(QJsonDocument::Compact)
                + "}\n"};
    }
    const QByteArray prio = QByteArray::number(priority);
    QList<QByteArray> out;
    QByteArray colors;
    for (const ColorKey &k : kColorKeys) {
        if (const std::optional<Triple> &v = a.*k.value) {
            if (!colors.isEmpty())
                colors += ',';
            colors += k.key + triple(*v);
        }
    }
    if (!colors.isEmpty())
        out << "{\"adjustment\":{" + colors + "},\"command\":\"adjustment\",\"priority\":" + prio + "}\n";
    if (a.temperature)
        out << "{\"command\":\"temperature\",\"priority\":" + prio + ",\"temperature\":{\"correctionValues\":"
                + triple(*a.temperature) + "}}\n";
    if (a.threshold)
        out << "{\"command\":\"transform\",\"priority\":" + prio + ",\"transform\":{\"threshold\":"
                + triple(*a.threshold) + "}}\n";
    if (a.transform) {
        const Triple &t = *a.transform;
        out << "{\"command\":\"transform\",\"priority\":" + prio + ",\"transform\":{\"luminanceGain\":"
                + jsonNumber(t[0]) + ",\"luminanceMinimum\":" + jsonNumber(t[1])
                + ",\"saturationGain\":" + jsonNumber(t[2]) + "}}\n";
    }
    return out;
}

void HyperionClient::setImgSize(int width, int height)
{
    _imageWidth = width;
    _imageHeight = height;
}

QByteArray HyperionClient::_imageCommand() const
{
    const QByteArray header = imageHeader(_priority, _lastWidth, _lastHeight, _dialect);
    QByteArray command;
    command.reserve(header.size() + _lastData.size() + 3);
    command += header;
    command += _lastData;
    command += kImageTail;
    return command;
}

void HyperionClient::sendImage(const uchar *data, int size)
{
    if (_finishing)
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

void HyperionClient::clearLeds()
{
    // "clearall" takes no priority, and a server refuses it with one; "clear" with
    // the priority removes exactly what this client has shown.
    _command = _clearCommand();
    // Cleared LEDs stay cleared: a new connection must not bring the old picture back,
    // and a waiting one must not follow the clear.
    _lastData.clear();
    _waitingImage.clear();
    _sendCommand();
}

void HyperionClient::setLedColor(uchar red, uchar green, uchar blue)
{
    _command = "{\"color\":[" + QByteArray::number(red) + ',' + QByteArray::number(green) + ','
        + QByteArray::number(blue) + "],\"command\":\"color\",\"priority\":" + QByteArray::number(_priority)
        + "}\n";
    _sendCommand();
}

void HyperionClient::ledAdjustments(const LedAdjustments &adjustments)
{
    _adjustments = adjustments;
    if (isConnected())
        _ledAdjustments();
}


void HyperionClient::_ledAdjustments()
{
    // Until the server has said who it is, the adjustments wait for the dialect.
    if (_dialect == Dialect::Unknown)
        return;
    if (_dialect == Dialect::Ng) {
        QStringList unsupported;
        ngAdjustment(_adjustments, &unsupported);
        for (const QString &option : unsupported) {
            if (!_unsupportedSaid.contains(option)) {
                _unsupportedSaid.insert(option);
                qCWarning(lcClient).noquote() << option << "has no counterpart on this Hyperion.ng server; it is not sent.";
            }
        }
    }
    for (const QByteArray &line : adjustmentCommands(_adjustments, _priority, _dialect)) {
        _command = line;
        _sendCommand();
    }
}

void HyperionClient::finish(int deadlineMs)
{
    if (_finishing)
        return;
    _finishing = true;
    _reconnectTimer.stop();
    _stallTimer.stop();
    _calmTimer.stop();
    if (!isConnected()) {
        _socket->abort();
        QTimer::singleShot(0, this, &HyperionClient::_endFinish);
        return;
    }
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
    if (_finishedSent)
        return;
    _finishedSent = true;
    _deadlineTimer.stop();
    _publish();
    emit finished();
}

void HyperionClient::_sendCommand()
{
    if (!isConnected()) {
        // Control commands are rebuilt on connecting (adjustments) or only matter
        // while connected (a clear of a server that has nothing of ours).
        if (!_finishing)
            _noteNotConnected();
        return;
    }
    qCDebug(lcClient) << "_sendCommand() called. Command size: " << _command.size() << ", Data: "
                      << _command.left(kCommandLogBytes) << "...";
    _write(_command);
}

QByteArray HyperionClient::_clearCommand() const
{
    return "{\"command\":\"clear\",\"priority\":" + QByteArray::number(_priority) + "}\n";
}

void HyperionClient::_noteNotConnected()
{
    // Once per outage, and only after an attempt has failed: while one is under way
    // the command is simply not needed yet.
    if (_socket->state() != QAbstractSocket::UnconnectedState || _notConnectedSaid)
        return;
    qCWarning(lcClient) << "Socket not connected. Cannot send command.";
    _notConnectedSaid = true;
    _outage = true;
}

void HyperionClient::_write(const QByteArray &command)
{
    _socket->write(command);
    if (!_stallTimer.isActive())
        _stallTimer.start(kStallMs);
    _publish();
}

void HyperionClient::_bytesWritten()
{
    _publish();
    if (_socket->bytesToWrite() > 0) {
        // Progress: the server is reading, however slowly.
        _stallTimer.start(kStallMs);
        return;
    }
    _stallTimer.stop();
    if (!_waitingImage.isEmpty() && !_finishing) {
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
    if (_finishing || _socket->state() != QAbstractSocket::UnconnectedState)
        return;
    _socket->connectToHost(_host, _port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    _stallTimer.start(kConnectTimeoutMs);
}

void HyperionClient::_scheduleReconnect()
{
    // One attempt at a time: a drop reports both an error and the disconnect.
    if (_reconnectPending || _finishing)
        return;
    _reconnectPending = true;
    _reconnectTimer.start();
}

void HyperionClient::_connected()
{
    _stallTimer.stop();
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSendBufferBytes);
    if (_quietConnect)
        qCDebug(lcClient) << "Successfully connected to Hyperion server at" << _host << ":" << _port;
    else
        qCInfo(lcClient) << "Successfully connected to Hyperion server at" << _host << ":" << _port;
    _quietConnect = false;
    if (_outage && _notSent > 0)
        qCInfo(lcClient) << _notSent << "pictures were not sent while the server was away.";
    _outage = false;
    _notConnectedSaid = false;
    _notSent = 0;
    _refusedKinds.clear();
    _dialect = Dialect::Unknown;
    _tokenRequired = false;
    _loggedIn = false;
    _askedSinceLogin = false;
    _replyLine.clear();
    _replyTooLong = false;
    _waitingImage.clear();
    _publish();
    // Who is there, and does it want a token? The adjustments follow the answer.
    _write(kTokenRequired);
    _askServer();
    // What the LEDs showed before the server went away, or a picture made while it
    // was connecting: it goes out now, not at the next change of the screen.
    if (!_lastData.isEmpty())
        _write(_imageCommand());
    emit clientConnected();
}

void HyperionClient::_askServer()
{
    _write(kSysinfo);
    _sysinfoTimer.start(kSysinfoTimeoutMs);
}

void HyperionClient::_sysinfoTimedOut()
{
    if (_dialect == Dialect::Unknown && isConnected()) {
        qCInfo(lcClient) << "Hyperion server does not answer \"sysinfo\": taking it for Hyperion classic.";
        _setDialect(Dialect::Classic);
    }
}

void HyperionClient::_setDialect(Dialect dialect)
{
    if (_dialect != Dialect::Unknown)
        return;
    _sysinfoTimer.stop();
    _dialect = dialect;
    _ledAdjustments();
}

void HyperionClient::_disconnected()
{
    _publish();
    _stallTimer.stop();
    _sysinfoTimer.stop();
    _waitingImage.clear();
    if (_finishing) {
        _endFinish();
        return;
    }
    qCWarning(lcClient) << "Disconnected from Hyperion server. Attempting to reconnect in 5 seconds...";
    _outage = true;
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
    qCDebug(lcClient) << "Received from Hyperion:" << line.left(kReplyLogBytes);
    const QJsonObject reply = QJsonDocument::fromJson(line).object();
    const bool success = reply.value(QLatin1String("success")).toBool();
    const QString command = reply.value(QLatin1String("command")).toString();
    const QString error = reply.value(QLatin1String("error")).toString();
    const bool unauthorized = error.contains(QLatin1String(kNoAuthorization));

    // Classic servers answer without naming the command: a refusal before the dialect
    // is known is theirs for "sysinfo"; later ones are refusals like any other.
    const bool aboutSysinfo = command == QLatin1String("sysinfo")
        || (!reply.contains(QLatin1String("command")) && !success && _dialect == Dialect::Unknown);
    if (aboutSysinfo) {
        if (_dialect != Dialect::Unknown)
            return;
        if (success) {
            const QJsonObject hyperion =
                reply.value(QLatin1String("info")).toObject().value(QLatin1String("hyperion")).toObject();
            qCInfo(lcClient).noquote() << "Hyperion server: Hyperion.ng"
                                       << hyperion.value(QLatin1String("version")).toString();
            _setDialect(Dialect::Ng);
        } else if (unauthorized) {
            // An answer all the same: asked again once logged in.
            _sysinfoTimer.stop();
        } else {
            qCInfo(lcClient) << "Hyperion server does not know \"sysinfo\": speaking Hyperion classic's commands.";
            _setDialect(Dialect::Classic);
        }
        return;
    }
    if (command == QLatin1String("authorize-tokenRequired")) {
        _tokenRequired = success && reply.value(QLatin1String("info")).toObject().value(QLatin1String("required")).toBool();
        if (!_tokenRequired)
            return;
        if (_token.isEmpty()) {
            if (!_noTokenSaid) {
                _noTokenSaid = true;
                qCWarning(lcClient) << "Hyperion server requires a token; give it with --token-file or LUMAVANE_TOKEN.";
            }
            return;
        }
        QJsonObject login{{QLatin1String("command"), QLatin1String("authorize")},
                          {QLatin1String("subcommand"), QLatin1String("login")},
                          {QLatin1String("token"), QString::fromUtf8(_token)},
                          {QLatin1String("tan"), kLoginTan}};
        _write(QJsonDocument(login).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    if (command == QLatin1String("authorize-login")) {
        if (!success) {
            if (!_tokenRefusedSaid) {
                _tokenRefusedSaid = true;
                qCWarning(lcClient) << "Hyperion server refused the token; it will refuse pictures too.";
            }
            return;
        }
        qCDebug(lcClient) << "Logged in to the Hyperion server.";
        _loggedIn = true;
        _tokenRefusedSaid = false;
        // What went out before was refused: ask again, send again.
        if (_dialect == Dialect::Unknown)
            _askServer();
        else
            _ledAdjustments();
        if (!_lastData.isEmpty())
            _write(_imageCommand());
        return;
    }
    if (success)
        return;
    // Refused before the login that is on its way: sent again after it.
    if (unauthorized && _tokenRequired && !_token.isEmpty() && !_loggedIn && !_tokenRefusedSaid)
        return;
    // Each kind of refusal once per connection: the same one would otherwise come
    // back for every picture.
    if (!_refusedKinds.contains(command)) {
        _refusedKinds.insert(command);
        qCWarning(lcClient) << "Hyperion server refused a command:" << line.left(kReplyLogBytes);
    }
}

void HyperionClient::_socketError(QAbstractSocket::SocketError)
{
    if (_finishing)
        return;
    // Said once per outage: a server that stays away is tried every 5 s for as long
    // as it takes.
    if (!_outage || _socket->state() == QAbstractSocket::ConnectedState)
        qCWarning(lcClient) << "Socket Error:" << _socket->errorString();
    else
        qCDebug(lcClient) << "Socket Error:" << _socket->errorString();
    // An established connection that breaks also signals disconnected, which
    // schedules the next attempt; a failed attempt leaves the socket unconnected
    // and signals nothing else.
    if (_socket->state() == QAbstractSocket::UnconnectedState) {
        _stallTimer.stop();
        _outage = true;
        _scheduleReconnect();
    }
}
