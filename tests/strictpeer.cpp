#include "strictpeer.h"

#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Measured: how Hyperion.ng words a schema problem.
QString schemaError(const QString &problem)
{
    return QStringLiteral("JSON parse error @(JsonRpc@::ffff:127.0.0.1) -  ") + problem;
}

QByteArray reply(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray answer(const QString &command, int tan, const QString &error = QString(),
                  const QStringList &problems = {}, const QJsonObject &info = {})
{
    QJsonObject o;
    o.insert(QLatin1String("command"), command);
    o.insert(QLatin1String("success"), error.isEmpty());
    if (!error.isEmpty())
        o.insert(QLatin1String("error"), error);
    if (!problems.isEmpty()) {
        QJsonArray data;
        for (const QString &p : problems)
            data.append(QJsonObject{{QLatin1String("description"), schemaError(p)}});
        o.insert(QLatin1String("errorData"), data);
    }
    if (!info.isEmpty())
        o.insert(QLatin1String("info"), info);
    o.insert(QLatin1String("tan"), tan);
    return reply(o);
}

struct Schema {
    const char *command;
    QList<const char *> members; // besides "command" and "tan"
    QList<const char *> required;
    bool prioritised;
};

const Schema kNgSchemas[] = {
    {"image", {"priority", "imagewidth", "imageheight", "imagedata", "format", "origin", "duration"},
     {"priority", "imagewidth", "imageheight", "imagedata"}, true},
    {"color", {"priority", "color", "duration", "origin"}, {"priority", "color"}, true},
    {"clear", {"priority"}, {"priority"}, true},
    {"clearall", {}, {}, false},
    {"adjustment", {"adjustment"}, {"adjustment"}, false},
};

const Schema kClassicSchemas[] = {
    {"image", {"priority", "imagewidth", "imageheight", "imagedata", "format", "duration"},
     {"priority", "imagewidth", "imageheight", "imagedata"}, true},
    {"color", {"priority", "color", "duration"}, {"priority", "color"}, true},
    {"clear", {"priority"}, {"priority"}, true},
    {"clearall", {}, {}, false},
    {"adjustment", {"priority", "adjustment"}, {"adjustment"}, true},
    {"temperature", {"priority", "temperature"}, {"temperature"}, true},
    {"transform", {"priority", "transform"}, {"transform"}, true},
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

bool isInt(const QJsonValue &v, int min, int max)
{
    return v.isDouble() && v.toDouble() == double(v.toInt()) && v.toInt() >= min && v.toInt() <= max;
}

bool isNumber(const QJsonValue &v, double min, double max)
{
    return v.isDouble() && v.toDouble() >= min && v.toDouble() <= max;
}

bool isRgb(const QJsonValue &v)
{
    const QJsonArray a = v.toArray();
    return v.isArray() && a.size() == 3 && isInt(a[0], 0, 255) && isInt(a[1], 0, 255) && isInt(a[2], 0, 255);
}

QString checkColor(const QJsonObject &o)
{
    if (!isRgb(o.value(QLatin1String("color"))))
        return QStringLiteral("[root].color: three values 0 to 255"); // our words
    return QString();
}

// Hyperion.ng's adjustment object: the keys it lists and what each takes; the type
// texts are our words in the measured form.
QStringList ngAdjustmentProblems(const QJsonObject &adjustment)
{
    QStringList problems;
    for (auto it = adjustment.constBegin(); it != adjustment.constEnd(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        bool ok = true;
        static const QStringList colours{"red", "green", "blue", "cyan", "magenta", "yellow", "white"};
        if (colours.contains(key))
            ok = isRgb(v);
        else if (key == QLatin1String("gammaRed") || key == QLatin1String("gammaGreen") || key == QLatin1String("gammaBlue"))
            ok = isNumber(v, 0.1, 5.0);
        else if (key == QLatin1String("brightness") || key == QLatin1String("brightnessCompensation")
                 || key == QLatin1String("backlightThreshold"))
            ok = isInt(v, 0, 100);
        else if (key == QLatin1String("backlightColored"))
            ok = v.isBool();
        else if (key == QLatin1String("saturationGain"))
            ok = isNumber(v, 0.0, 10.0);
        else if (key == QLatin1String("brightnessGain"))
            ok = isNumber(v, 0.1, 10.0);
        else if (key == QLatin1String("temperature"))
            ok = isInt(v, 1000, 40000);
        else if (key == QLatin1String("id"))
            ok = v.isString();
        else {
            problems << QStringLiteral("[root].adjustment.%1: no schema definition").arg(key);
            continue;
        }
        if (!ok)
            problems << QStringLiteral("[root].adjustment.%1: value out of range").arg(key); // our words
    }
    return problems;
}

QString checkClassicAdjustment(const QJsonObject &o)
{
    const QJsonObject adjustment = o.value(QLatin1String("adjustment")).toObject();
    for (auto it = adjustment.constBegin(); it != adjustment.constEnd(); ++it) {
        if (it.key() != QLatin1String("redAdjust") && it.key() != QLatin1String("greenAdjust")
            && it.key() != QLatin1String("blueAdjust"))
            return QStringLiteral("[adjustment].%1: unknown").arg(it.key()); // our words
        if (!isRgb(it.value()))
            return QStringLiteral("[adjustment].%1: three values 0 to 255").arg(it.key()); // our words
    }
    return QString();
}

QString checkClassicTriples(const QJsonObject &inner, const QStringList &keys, bool integers)
{
    for (auto it = inner.constBegin(); it != inner.constEnd(); ++it) {
        if (!keys.contains(it.key()))
            return QStringLiteral("%1: unknown").arg(it.key()); // our words
        const QJsonValue v = it.value();
        if (v.isArray()) {
            const QJsonArray a = v.toArray();
            if (a.size() != 3)
                return QStringLiteral("%1: three values").arg(it.key()); // our words
            for (const QJsonValue &x : a)
                if (integers ? !isInt(x, 0, 255) : !isNumber(x, 0.0, 1.0))
                    return QStringLiteral("%1: out of range").arg(it.key()); // our words
        } else if (!isNumber(v, 0.0, 1.0)) {
            return QStringLiteral("%1: out of range").arg(it.key()); // our words
        }
    }
    return QString();
}

} // namespace

StrictPeer::StrictPeer(Mode mode, QObject *parent)
    : QObject(parent)
    , _mode(mode)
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
    StrictPeer ng(Mode::Ng);
    Connection c;
    return ng._answer(line, c);
}

QByteArray StrictPeer::_answer(const QByteArray &line, Connection &connection) const
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    const QJsonObject o = doc.object();
    const QString command = o.value(QLatin1String("command")).toString();
    const int tan = o.value(QLatin1String("tan")).toInt(0);
    if (!doc.isObject())
        return answer(command, tan, QStringLiteral("Invalid JSON: %1").arg(parseError.errorString())); // our words

    if (_mode == Mode::Classic) {
        const Schema *schema = nullptr;
        for (const Schema &s : kClassicSchemas)
            if (command == QLatin1String(s.command))
                schema = &s;
        if (!schema) // our words; no "command" member in the reply
            return reply(QJsonObject{{QLatin1String("error"), QStringLiteral("Unknown command")},
                                     {QLatin1String("success"), false}});
        for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
            if (it.key() == QLatin1String("command") || it.key() == QLatin1String("tan"))
                continue;
            if (!schema->members.contains(it.key().toLatin1()))
                return answer(command, tan, QStringLiteral("[root].%1: unknown member").arg(it.key())); // our words
        }
        for (const char *m : schema->required)
            if (!o.contains(QLatin1String(m)))
                return answer(command, tan, QStringLiteral("[root].%1: missing").arg(QLatin1String(m))); // our words
        if (schema->prioritised && !isInt(o.value(QLatin1String("priority")), 0, 255))
            return answer(command, tan, QStringLiteral("[root].priority: out of range")); // our words
        QString error;
        if (command == QLatin1String("image"))
            error = checkImage(o);
        else if (command == QLatin1String("color"))
            error = checkColor(o);
        else if (command == QLatin1String("adjustment"))
            error = checkClassicAdjustment(o);
        else if (command == QLatin1String("temperature"))
            error = checkClassicTriples(o.value(QLatin1String("temperature")).toObject(), {"correctionValues"}, true);
        else if (command == QLatin1String("transform"))
            error = checkClassicTriples(o.value(QLatin1String("transform")).toObject(),
                                        {"threshold", "luminanceGain", "luminanceMinimum", "saturationGain"}, false);
        return answer(command, tan, error);
    }

    // Hyperion.ng.
    if (command == QLatin1String("authorize")) {
        const QString sub = o.value(QLatin1String("subcommand")).toString();
        if (sub == QLatin1String("tokenRequired"))
            return answer(QStringLiteral("authorize-tokenRequired"), tan, QString(), {},
                          QJsonObject{{QLatin1String("required"), !_token.isEmpty()}});
        if (sub == QLatin1String("login")) {
            const bool ok = !_token.isEmpty() && o.value(QLatin1String("token")).toString().toUtf8() == _token;
            connection.loggedIn = connection.loggedIn || ok;
            return answer(QStringLiteral("authorize-login"), tan, ok ? QString() : QStringLiteral("No Authorization"));
        }
        return answer(QStringLiteral("authorize"), tan, QStringLiteral("Unknown subcommand")); // our words
    }
    if (!_token.isEmpty() && !connection.loggedIn)
        return answer(command, tan, QStringLiteral("No Authorization"));
    if (command == QLatin1String("sysinfo")) {
        const QJsonObject hyperion{{QLatin1String("version"), QStringLiteral("2.2.1")},
                                   {QLatin1String("build"), QStringLiteral("lumavane-test")},
                                   {QLatin1String("id"), QStringLiteral("00000000-test")}};
        return answer(command, tan, QString(), {},
                      QJsonObject{{QLatin1String("hyperion"), hyperion},
                                  {QLatin1String("system"), QJsonObject{{QLatin1String("kernelType"), QStringLiteral("linux")}}}});
    }
    if (command == QLatin1String("transform") || command == QLatin1String("temperature"))
        return answer(command, tan, QStringLiteral("The command is deprecated, please use the Hyperion Web Interface to configure"));
    const Schema *schema = nullptr;
    for (const Schema &s : kNgSchemas)
        if (command == QLatin1String(s.command))
            schema = &s;
    if (!schema)
        return answer(command, tan, QStringLiteral("Unknown command")); // our words
    QStringList problems;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (it.key() == QLatin1String("command") || it.key() == QLatin1String("tan"))
            continue;
        if (!schema->members.contains(it.key().toLatin1()))
            problems << QStringLiteral("[root].%1: no schema definition").arg(it.key());
    }
    for (const char *m : schema->required)
        if (!o.contains(QLatin1String(m)))
            problems << QStringLiteral("[root].%1: missing").arg(QLatin1String(m)); // our words
    if (schema->prioritised && o.contains(QLatin1String("priority"))) {
        const QJsonValue p = o.value(QLatin1String("priority"));
        if (!p.isDouble() || p.toDouble() != double(p.toInt()) || p.toInt() < 1)
            problems << QStringLiteral("[root].priority: value is too small (minimum=1)"); // our words, measured form
        else if (p.toInt() > 253)
            problems << QStringLiteral("[root].priority: value is too large (maximum=253)");
    }
    if (o.contains(QLatin1String("origin"))) {
        const qsizetype n = o.value(QLatin1String("origin")).toString().size();
        if (n < 4 || n > 20)
            problems << QStringLiteral("[root].origin: length must be 4 to 20"); // our words
    }
    if (command == QLatin1String("adjustment"))
        problems << ngAdjustmentProblems(o.value(QLatin1String("adjustment")).toObject());
    if (!problems.isEmpty()) {
        problems.sort(); // the measured reply lists them in this order
        return answer(command, tan, QStringLiteral("Invalid params"), problems);
    }
    QString error;
    if (command == QLatin1String("image"))
        error = checkImage(o);
    else if (command == QLatin1String("color"))
        error = checkColor(o);
    return answer(command, tan, error);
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
        _connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void StrictPeer::_read(QTcpSocket *socket)
{
    Connection &c = _connections[socket];
    c.pending += socket->readAll();
    qsizetype end;
    while ((end = c.pending.indexOf('\n')) >= 0) {
        const QByteArray line = c.pending.left(end);
        c.pending.remove(0, end + 1);
        _received.append(line);
        const QByteArray r = _answer(line, c);
        socket->write(r);
        _replies.append(r);
        emit replied(r);
    }
}
