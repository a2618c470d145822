#include "hyperionclient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Every server we talk to reads "image" data as raw RGB unless told otherwise, and
// then refuses a PNG file for not matching width × height × 3. "auto" makes it
// decode the file.
constexpr char kImageHeaderTail[] = ",\"format\":\"auto\",\"imagedata\":\"";
constexpr char kImageTail[] = "\"}\n";

constexpr int kReconnectDelayMs = 5000;

// A send that moves no byte for this long means the server has stopped reading;
// waiting longer would freeze the whole program, so the connection is given up.
constexpr int kSendStallMs = 30000;

// Cuts of the command dumps in the log, so picture data does not flood it.
constexpr qsizetype kImageLogBytes = 500;
constexpr qsizetype kCommandLogBytes = 1000;

struct ColorKey {
    int flag;
    QString HyperionClient::*text;
    const char *key;
};

} // namespace

HyperionClient::HyperionClient(QString address, quint16 port, QString priority)
    : QObject(nullptr)
    , _socket(new QTcpSocket(this))
    , _host(std::move(address))
    , _port(port)
    , _priority(std::move(priority))
{
    connect(_socket, &QTcpSocket::connected, this, &HyperionClient::_connected);
    connect(_socket, &QTcpSocket::disconnected, this, &HyperionClient::_disconnected);
    connect(_socket, &QTcpSocket::readyRead, this, &HyperionClient::_readyRead);
    connect(_socket, &QTcpSocket::errorOccurred, this, &HyperionClient::_socketError);
    _connectHost();
    qDebug() << "HyperionClient: Connection attempt initiated.";
}

HyperionClient::~HyperionClient()
{
    qDebug() << "HyperionClient destructor called.";
    // A closed connection leaves the last picture on the LEDs, so the clear goes out
    // and is flushed before the socket is closed.
    clearLeds();
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        while (_socket->waitForBytesWritten(kSendStallMs)) {
        }
        _socket->disconnectFromHost();
    }
    // Whatever the socket still signals while it goes must not reach a client that
    // is half destroyed.
    _socket->disconnect(this);
    delete _socket;
    _socket = nullptr;
}

QByteArray HyperionClient::imageHeader(const QString &priority, int width, int height)
{
    QByteArray header;
    header.reserve(96);
    header += "{\"command\":\"image\",\"priority\":";
    header += priority.toUtf8();
    header += ",\"imageheight\":";
    header += QByteArray::number(height);
    header += ",\"imagewidth\":";
    header += QByteArray::number(width);
    header += kImageHeaderTail;
    return header;
}

void HyperionClient::setImgSize(int width, int height)
{
    _imageHeader = imageHeader(_priority, width, height);
}

void HyperionClient::sendImage(const uchar *data, int size)
{
    // The buffer keeps its capacity from frame to frame; the caller's bytes are
    // encoded where they are.
    _command.truncate(0);
    _command += _imageHeader;
    _command += QByteArray::fromRawData(reinterpret_cast<const char *>(data), size).toBase64();
    _command += kImageTail;
    qDebug() << "Sending image command: " << _command.left(kImageLogBytes) << "...";
    _sendCommand();
}

void HyperionClient::clearLeds()
{
    // "clearall" takes no priority, and a server refuses it with one; "clear" with
    // the priority removes exactly what this client has shown.
    _command.truncate(0);
    _command += "{\"command\":\"clear\",\"priority\":";
    _command += _priority.toUtf8();
    _command += "}\n";
    _sendCommand();
}

void HyperionClient::setLedColor(uchar red, uchar green, uchar blue)
{
    _command.truncate(0);
    _command += "{\"color\":[";
    _command += QByteArray::number(red);
    _command += ',';
    _command += QByteArray::number(green);
    _command += ',';
    _command += QByteArray::number(blue);
    _command += "],\"command\":\"color\",\"priority\":";
    _command += _priority.toUtf8();
    _command += "}\n";
    _sendCommand();
}

void HyperionClient::ledAdjustments(QString red, QString green, QString blue, QString temperature,
                                    QString threshold, QString transform)
{
    _redAdjust = std::move(red);
    _greenAdjust = std::move(green);
    _blueAdjust = std::move(blue);
    _temperature = std::move(temperature);
    _threshold = std::move(threshold);
    _transform = std::move(transform);
    _ledAdjustments();
}

void HyperionClient::_ledAdjustments()
{
    _colorFlags = 0;
    if (!_redAdjust.isEmpty())
        _colorFlags |= 1;
    if (!_greenAdjust.isEmpty())
        _colorFlags |= 4;
    if (!_blueAdjust.isEmpty())
        _colorFlags |= 2;
    _colorAdjustment();
    _temperatureAdjustment();
    _thresholdAdjustment();
    _transformdAdjustment();
}

void HyperionClient::_colorAdjustment()
{
    if (_colorFlags == 0)
        return;
    // The object's members go out red, green, blue, whatever the flag values are.
    static const ColorKey keys[] = {
        {1, &HyperionClient::_redAdjust, "\"redAdjust\":"},
        {4, &HyperionClient::_greenAdjust, "\"greenAdjust\":"},
        {2, &HyperionClient::_blueAdjust, "\"blueAdjust\":"},
    };
    _command.truncate(0);
    _command += "{\"adjustment\":{";
    for (const ColorKey &k : keys) {
        if (_colorFlags & k.flag) {
            _command += k.key;
            _command += (this->*k.text).toUtf8();
            _command += ',';
        }
    }
    _command.chop(1);
    _command += "},\"command\":\"adjustment\",\"priority\":";
    _command += _priority.toUtf8();
    _command += "}\n";
    _sendCommand();
}

void HyperionClient::_temperatureAdjustment()
{
    if (_temperature.isEmpty())
        return;
    _command.truncate(0);
    _command += "{\"command\":\"temperature\",\"priority\":";
    _command += _priority.toUtf8();
    _command += ",\"temperature\":{\"correctionValues\":";
    _command += _temperature.toUtf8();
    _command += "}}\n";
    _sendCommand();
}

void HyperionClient::_thresholdAdjustment()
{
    if (_threshold.isEmpty())
        return;
    _command.truncate(0);
    _command += "{\"command\":\"transform\",\"priority\":";
    _command += _priority.toUtf8();
    _command += ",\"transform\":{\"threshold\":";
    _command += _threshold.toUtf8();
    _command += "}}\n";
    _sendCommand();
}

void HyperionClient::_transformdAdjustment()
{
    if (_transform.isEmpty())
        return;
    const QStringList parts = _transform.split(QLatin1Char(','), Qt::KeepEmptyParts);
    // Missing values would make a command the server cannot read, and inventing
    // them would change the LEDs behind the user's back: send nothing.
    if (parts.size() < 3)
        return;
    _command.truncate(0);
    _command += "{\"command\":\"transform\",\"priority\":";
    _command += _priority.toUtf8();
    _command += ",\"transform\":{\"luminanceGain\":";
    _command += parts.at(0).toUtf8();
    _command += ",\"luminanceMinimum\":";
    _command += parts.at(1).toUtf8();
    _command += ",\"saturationGain\":";
    _command += parts.at(2).toUtf8();
    _command += "}}\n";
    _sendCommand();
}

void HyperionClient::_connectHost()
{
    if (_socket->state() != QAbstractSocket::UnconnectedState)
        return;
    _socket->connectToHost(_host, _port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void HyperionClient::_scheduleReconnect()
{
    // One attempt at a time: a drop reports both an error and the disconnect.
    if (_reconnectPending)
        return;
    _reconnectPending = true;
    // Bound to the client: once it is gone the attempt never runs.
    QTimer::singleShot(kReconnectDelayMs, Qt::CoarseTimer, this, [this] {
        _reconnectPending = false;
        _connectHost();
    });
}

void HyperionClient::_connected()
{
    qDebug() << "Successfully connected to Hyperion server at" << _host << ":" << _port;
    _ledAdjustments();
    emit clientConnected();
}

void HyperionClient::_disconnected()
{
    qDebug() << "Disconnected from Hyperion server. Attempting to reconnect in 5 seconds...";
    _scheduleReconnect();
}

void HyperionClient::_readyRead()
{
    qDebug() << "Received from Hyperion:" << _socket->readAll();
}

void HyperionClient::_socketError(QAbstractSocket::SocketError)
{
    qWarning() << "Socket Error:" << _socket->errorString();
    // An established connection that breaks also signals disconnected, which
    // schedules the next attempt; a failed attempt leaves the socket unconnected
    // and signals nothing else.
    if (_socket->state() == QAbstractSocket::UnconnectedState)
        _scheduleReconnect();
}

void HyperionClient::_sendCommand()
{
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        qWarning() << "Socket not connected. Cannot send command.";
        return;
    }
    qDebug() << "_sendCommand() called. Command size: " << _command.size() << ", Data: "
             << _command.left(kCommandLogBytes) << "...";
    _socket->write(_command);

    // Waits until the socket has handed everything to the system. A slow server is
    // waited for as long as it keeps taking data; one that takes nothing for
    // kSendStallMs loses the connection, which leads into the reconnect.
    qint64 left = _socket->bytesToWrite();
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    while (left > 0 && _socket->state() == QAbstractSocket::ConnectedState) {
        const qint64 budget = kSendStallMs - sinceProgress.elapsed();
        if (budget <= 0) {
            qWarning() << "Hyperion server took no data for" << kSendStallMs / 1000
                       << "seconds; closing the connection.";
            _socket->abort();
            return;
        }
        _socket->waitForBytesWritten(int(budget));
        const qint64 now = _socket->bytesToWrite();
        if (now < left) {
            left = now;
            sinceProgress.restart();
        }
    }
}
