#include "strictpeer.h"

#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QByteArray answer(const QString &command, const QString &error)
{
    QJsonObject o;
    o.insert(QLatin1String("command"), command);
    o.insert(QLatin1String("success"), error.isEmpty());
    if (!error.isEmpty())
        o.insert(QLatin1String("error"), error);
    o.insert(QLatin1String("tan"), 0);
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

struct Schema {
    const char *command;
    QList<const char *> members; // besides "command" and "tan"
    QList<const char *> required;
    bool prioritised;
};

// Members a current server knows per command; any other member is refused in the
// words a real server used for "clearall" with a priority.
const Schema kSchemas[] = {
    {"image", {"priority", "imagewidth", "imageheight", "imagedata", "format"},
     {"priority", "imagewidth", "imageheight", "imagedata"}, true},
    {"color", {"priority", "color", "duration"}, {"priority", "color"}, true},
    {"clear", {"priority"}, {"priority"}, true},
    {"clearall", {}, {}, false},
    {"adjustment", {"priority", "adjustment"}, {"adjustment"}, false},
};

QString checkImage(const QJsonObject &o)
{
    const int width = o.value(QLatin1String("imagewidth")).toInt(-1);
    const int height = o.value(QLatin1String("imageheight")).toInt(-1);
    if (width <= 0 || height <= 0)
        return QStringLiteral("[root].imagewidth/imageheight: must be positive"); // our words
    const QJsonValue data = o.value(QLatin1String("imagedata"));
    if (!data.isString())
        return QStringLiteral("[root].imagedata: must be a string"); // our words
    const auto decoded = QByteArray::fromBase64Encoding(data.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QStringLiteral("Invalid base64 in image data"); // our words
    if (!o.contains(QLatin1String("format"))) {
        // Measured: without a format the data is raw RGB.
        if (decoded.decoded.size() != qsizetype(width) * height * 3)
            return QStringLiteral("Size of image data does not match with the width and height");
        return QString();
    }
    if (o.value(QLatin1String("format")).toString() != QLatin1String("auto"))
        return QStringLiteral("Unsupported image format"); // our words
    if (QImage::fromData(decoded.decoded).isNull())
        return QStringLiteral("Failed to decode image data"); // our words
    return QString();
}

QString checkColor(const QJsonObject &o)
{
    const QJsonArray rgb = o.value(QLatin1String("color")).toArray();
    if (rgb.size() != 3)
        return QStringLiteral("[root].color: needs three values"); // our words
    for (const QJsonValue &v : rgb) {
        if (!v.isDouble() || v.toInt(-1) < 0 || v.toInt(-1) > 255 || v.toDouble() != v.toInt())
            return QStringLiteral("[root].color: values must be 0 to 255"); // our words
    }
    return QString();
}

QString checkAdjustment(const QJsonObject &o)
{
    const QJsonObject adjustment = o.value(QLatin1String("adjustment")).toObject();
    // Classic's keys; a current server has its own names for the channels.
    for (const char *classic : {"redAdjust", "greenAdjust", "blueAdjust"}) {
        if (adjustment.contains(QLatin1String(classic)))
            return QStringLiteral("[adjustment].%1: no schema definition").arg(QLatin1String(classic));
    }
    return QString();
}

QString verdict(const QByteArray &line)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (!doc.isObject())
        return QStringLiteral("Invalid JSON: %1").arg(parseError.errorString()); // our words
    const QJsonObject o = doc.object();
    const QString command = o.value(QLatin1String("command")).toString();
    if (command == QLatin1String("transform"))
        return QStringLiteral("The transform command is deprecated"); // our words; measured: refused
    const Schema *schema = nullptr;
    for (const Schema &s : kSchemas) {
        if (command == QLatin1String(s.command))
            schema = &s;
    }
    if (!schema)
        return QStringLiteral("Unknown command"); // our words
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        const QString key = it.key();
        if (key == QLatin1String("command") || key == QLatin1String("tan"))
            continue;
        bool known = false;
        for (const char *m : schema->members)
            known = known || key == QLatin1String(m);
        if (!known)
            return QStringLiteral("[root].%1: no schema definition").arg(key); // measured form
    }
    for (const char *m : schema->required) {
        if (!o.contains(QLatin1String(m)))
            return QStringLiteral("[root].%1: missing").arg(QLatin1String(m)); // our words
    }
    if (schema->prioritised) {
        const QJsonValue p = o.value(QLatin1String("priority"));
        // Measured: 1 to 253 are taken, 254 and 255 refused.
        if (!p.isDouble() || p.toDouble() != p.toInt() || p.toInt() < 1 || p.toInt() > 253)
            return QStringLiteral("[root].priority: must be between 1 and 253"); // our words
    }
    if (command == QLatin1String("image"))
        return checkImage(o);
    if (command == QLatin1String("color"))
        return checkColor(o);
    if (command == QLatin1String("adjustment"))
        return checkAdjustment(o);
    return QString();
}

} // namespace

StrictPeer::StrictPeer(QObject *parent)
    : QObject(parent)
    , _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, &StrictPeer::_adopt);
}

StrictPeer::~StrictPeer() = default;

bool StrictPeer::listen()
{
    return _server->listen(QHostAddress::LocalHost, 0);
}

quint16 StrictPeer::port() const
{
    return _server->serverPort();
}

QByteArray StrictPeer::judge(const QByteArray &line)
{
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    return answer(o.value(QLatin1String("command")).toString(), verdict(line));
}

int StrictPeer::errorCount() const
{
    int n = 0;
    for (const QByteArray &r : _replies)
        n += QJsonDocument::fromJson(r).object().value(QLatin1String("success")).toBool() ? 0 : 1;
    return n;
}

void StrictPeer::_adopt()
{
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _pending.remove(socket);
            socket->deleteLater();
        });
    }
}

void StrictPeer::_read(QTcpSocket *socket)
{
    QByteArray &pending = _pending[socket];
    pending += socket->readAll();
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        const QByteArray reply = judge(line);
        socket->write(reply);
        _replies.append(reply);
        emit replied(reply);
    }
}
