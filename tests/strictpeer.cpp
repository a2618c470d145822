#include "strictpeer.h"

#include <QHostAddress>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <cmath>
#include <utility>

#include <sys/socket.h>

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

// Measured: HyperHDR's one text for every refusal.
constexpr char kHyperHdrRefusal[] = "Errors during specific message validation, please consult the HyperHDR Log";

// HyperHDR's adjustment keys, per version: v22's from its published schema, v21's as
// measured (and, where not measured, marked). Any problem refuses the command.
bool hyperHdrAdjustmentTakes(const QJsonObject &adjustment, bool v22)
{
    static const QStringList colours{"red", "green", "blue", "cyan", "magenta", "yellow", "white"};
    for (auto it = adjustment.constBegin(); it != adjustment.constEnd(); ++it) {
        const QString key = it.key();
        const QJsonValue v = it.value();
        bool ok = false;
        if (colours.contains(key) || (v22 && key == QLatin1String("black")))
            ok = isRgb(v);
        else if (key == QLatin1String("classic_config") || key == QLatin1String("backlightColored"))
            ok = v.isBool();
        else if (key == QLatin1String("luminanceGain") || key == QLatin1String("saturationGain"))
            ok = isNumber(v, 0.0, 10.0); // v21's range as v22's: not measured
        else if (key == QLatin1String("temperatureRed") || key == QLatin1String("temperatureGreen")
                 || key == QLatin1String("temperatureBlue"))
            ok = v22 ? isNumber(v, 0.0, 1.0) : isInt(v, 0, 255); // v21's upper end not measured
        else if (key == QLatin1String("backlightThreshold"))
            // Measured: v22 refuses 1 as too high, although its schema says 1.0.
            ok = v22 ? v.isDouble() && v.toDouble() >= 0 && v.toDouble() < 1.0 : isInt(v, 0, 100);
        else if (v22 && key == QLatin1String("scaleOutput"))
            ok = isNumber(v, 0.0, 2.0);
        else if (v22 && key == QLatin1String("gamma"))
            ok = isNumber(v, 0.1, 5.0);
        else if (v22 && key == QLatin1String("powerLimit"))
            ok = isNumber(v, 0.0, 1.0);
        else if (v22 && key == QLatin1String("temperatureSetting"))
            ok = QStringList{"disabled", "cold", "neutral", "warm", "custom"}.contains(v.toString());
        if (!ok)
            return false;
    }
    return true;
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

QByteArray StrictPeer::judge(const QByteArray &line, Mode mode)
{
    StrictPeer peer(mode);
    Connection c;
    return peer._answer(line, c);
}

void StrictPeer::setOwnerCalibration(const QJsonObject &adjustment)
{
    _calibration = adjustment;
}

namespace {

double toLinear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double fromLinear(double v)
{
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

} // namespace

QRgb StrictPeer::shows(QRgb source) const
{
    if (_mode == Mode::Classic)
        return source; // its adjustments are per priority: not modelled
    const auto colour = [this](const char *key, std::array<int, 3> plain) {
        const QJsonArray a = _calibration.value(QLatin1String(key)).toArray();
        if (a.size() == 3)
            plain = {a[0].toInt(), a[1].toInt(), a[2].toInt()};
        return plain;
    };
    const int in[3] = {qRed(source), qGreen(source), qBlue(source)};
    if (_mode == Mode::HyperHdr21 && _calibration.value(QLatin1String("classic_config")).toBool()) {
        // The classic per-channel adjustment: a channel's own colour, plus what the
        // others carry by how far they exceed it, capped at its own colour's level.
        const std::array<int, 3> adjust[3] = {colour("red", {255, 0, 0}), colour("green", {0, 255, 0}),
                                              colour("blue", {0, 0, 255})};
        int out[3];
        for (int k = 0; k < 3; ++k) {
            int sum = 0;
            for (int c = 0; c < 3; ++c) {
                const int level = c == k ? in[c] : qMax(in[c] - in[k], 0);
                sum += level * adjust[c][std::size_t(k)] / 255;
            }
            out[k] = qMin(sum, adjust[k][std::size_t(k)]);
        }
        return qRgb(out[0], out[1], out[2]);
    }
    // The eight colours, mixed by how much of each channel the source has.
    struct Corner {
        const char *key;
        std::array<int, 3> plain;
    };
    static const Corner kCorners[] = {
        {"black", {0, 0, 0}},       {"red", {255, 0, 0}},      {"green", {0, 255, 0}},
        {"yellow", {255, 255, 0}},  {"blue", {0, 0, 255}},     {"magenta", {255, 0, 255}},
        {"cyan", {0, 255, 255}},    {"white", {255, 255, 255}},
    };
    const bool linear = _mode == Mode::HyperHdr22;
    double f[3];
    for (int k = 0; k < 3; ++k)
        f[k] = linear ? toLinear(in[k] / 255.0) : in[k] / 255.0;
    double out[3] = {0, 0, 0};
    for (int corner = 0; corner < 8; ++corner) {
        double weight = 1;
        for (int k = 0; k < 3; ++k)
            weight *= (corner >> k) & 1 ? f[k] : 1 - f[k];
        const std::array<int, 3> c = colour(kCorners[corner].key, kCorners[corner].plain);
        for (int k = 0; k < 3; ++k)
            out[k] += weight * c[std::size_t(k)] / 255.0;
    }
    static const char *const kTemperature[3] = {"temperatureRed", "temperatureGreen", "temperatureBlue"};
    const bool customTemperature = _calibration.value(QLatin1String("temperatureSetting")).toString() == QLatin1String("custom");
    for (int k = 0; k < 3; ++k) {
        const QJsonValue t = _calibration.value(QLatin1String(kTemperature[k]));
        if (!linear && t.isDouble())
            out[k] *= t.toDouble() / 255.0;
        else if (linear && customTemperature && t.isDouble())
            out[k] *= t.toDouble();
        if (linear)
            out[k] = fromLinear(out[k]);
    }
    return qRgb(qBound(0, int(std::lround(out[0] * 255)), 255), qBound(0, int(std::lround(out[1] * 255)), 255),
                qBound(0, int(std::lround(out[2] * 255)), 255));
}

void StrictPeer::_carryOut(const QByteArray &line, const QByteArray &r)
{
    if (!QJsonDocument::fromJson(r).object().value(QLatin1String("success")).toBool())
        return;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    const QString command = o.value(QLatin1String("command")).toString();
    if (command == QLatin1String("adjustment") && _mode != Mode::Classic) {
        // The running instance's, for every source, after this connection too.
        const QJsonObject adjustment = o.value(QLatin1String("adjustment")).toObject();
        for (auto it = adjustment.constBegin(); it != adjustment.constEnd(); ++it)
            _calibration.insert(it.key(), it.value());
    } else if (command == QLatin1String("color")) {
        const QJsonArray c = o.value(QLatin1String("color")).toArray();
        _colorsShown.append(shows(qRgb(c[0].toInt(), c[1].toInt(), c[2].toInt())));
    }
}

void StrictPeer::dropConnections()
{
    const QList<QTcpSocket *> sockets = _connections.keys();
    for (QTcpSocket *socket : sockets) {
        _connections.remove(socket);
        socket->abort();
        socket->deleteLater();
    }
}

QByteArray StrictPeer::_answerHyperHdr(const QJsonObject &o, Connection &) const
{
    const QString command = o.value(QLatin1String("command")).toString();
    const int tan = o.value(QLatin1String("tan")).toInt(0);
    const QString refused = QLatin1String(kHyperHdrRefusal);
    if (command == QLatin1String("sysinfo")) {
        // Measured shape; the values of id and time are our own.
        const QJsonObject hyperhdr{{QLatin1String("build"), QStringLiteral(" ()")},
                                   {QLatin1String("gitremote"), QString()},
                                   {QLatin1String("id"), QStringLiteral("00000000-test")},
                                   {QLatin1String("readOnlyMode"), false},
                                   {QLatin1String("time"), QStringLiteral("Jan  1 2025 00:00:00")},
                                   {QLatin1String("version"), _mode == Mode::HyperHdr22
                                        ? QStringLiteral("22.0.0.0beta2") : QStringLiteral("21.0.0.0")}};
        return answer(command, tan, QString(), {},
                      QJsonObject{{QLatin1String("hyperhdr"), hyperhdr},
                                  {QLatin1String("system"), QJsonObject{{QLatin1String("kernelType"), QStringLiteral("linux")}}}});
    }
    const Schema *schema = nullptr;
    for (const Schema &s : kNgSchemas)
        if (command == QLatin1String(s.command))
            schema = &s;
    if (!schema) // measured for "temperature" and "transform"
        return answer(command, tan, QStringLiteral("Command not implemented"));
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (it.key() != QLatin1String("command") && it.key() != QLatin1String("tan")
            && !schema->members.contains(it.key().toLatin1()))
            return answer(command, tan, refused);
    }
    for (const char *m : schema->required)
        if (!o.contains(QLatin1String(m)))
            return answer(command, tan, refused);
    if (schema->prioritised && !isInt(o.value(QLatin1String("priority")), 1, 253))
        return answer(command, tan, refused);
    if (o.contains(QLatin1String("origin"))) {
        const qsizetype n = o.value(QLatin1String("origin")).toString().size();
        if (n < 4 || n > 20)
            return answer(command, tan, refused);
    }
    if (command == QLatin1String("adjustment")) {
        const QJsonValue adjustment = o.value(QLatin1String("adjustment"));
        if (!adjustment.isObject() || !hyperHdrAdjustmentTakes(adjustment.toObject(), _mode == Mode::HyperHdr22))
            return answer(command, tan, refused);
        return answer(command, tan);
    }
    if (command == QLatin1String("image")) {
        QJsonObject image = o;
        // Measured: "rgb" is raw data, as no format at all.
        if (image.value(QLatin1String("format")).toString() == QLatin1String("rgb"))
            image.remove(QLatin1String("format"));
        return answer(command, tan, checkImage(image).isEmpty() ? QString() : refused);
    }
    if (command == QLatin1String("color"))
        return answer(command, tan, checkColor(o).isEmpty() ? QString() : refused);
    return answer(command, tan);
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

    // Hyperion.ng, and HyperHDR where it does the same.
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
        return answer(command, tan, QStringLiteral("No Authorization")); // HyperHDR's not measured
    if (_mode == Mode::HyperHdr21 || _mode == Mode::HyperHdr22)
        return _answerHyperHdr(o, connection);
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
        Connection c;
        c.number = _connectionCount++;
        _connections.insert(socket, c);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            const auto it = _connections.find(socket);
            // HyperHDR still carries out what came before the end.
            if (it != _connections.end() && _mode != Mode::Ng && _mode != Mode::Classic) {
                if (socket->isOpen())
                    it->pending += socket->readAll();
                it->outbox.clear();
                _take(socket, *it, true);
            }
            _connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void StrictPeer::_read(QTcpSocket *socket)
{
    const auto it = _connections.find(socket);
    if (it == _connections.end())
        return;
    it->pending += socket->readAll();
    _take(socket, *it, false);
}

bool StrictPeer::_ended(QTcpSocket *socket)
{
    // Nothing is left to read but the end: the client has closed its side.
    char next;
    return socket->state() != QAbstractSocket::ConnectedState
        || ::recv(int(socket->socketDescriptor()), &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void StrictPeer::_take(QTcpSocket *socket, Connection &c, bool ended)
{
    const bool hyperHdr = _mode == Mode::HyperHdr21 || _mode == Mode::HyperHdr22;
    qsizetype end;
    while ((end = c.pending.indexOf('\n')) >= 0) {
        const QByteArray line = c.pending.left(end);
        c.pending.remove(0, end + 1);
        _received.append(line);
        _connectionOf.append(c.number);
        const QByteArray r = _answer(line, c);
        _carryOut(line, r);
        if (!hyperHdr) {
            _send(socket, r);
        } else if (!ended) {
            // HyperHDR answers a moment later, and not at all once the client has
            // closed its side meanwhile.
            c.outbox.append(r);
            QTimer::singleShot(0, socket, [this, socket] {
                const auto it = _connections.find(socket);
                if (it == _connections.end() || it->outbox.isEmpty())
                    return;
                const QList<QByteArray> outbox = std::exchange(it->outbox, {});
                if (_ended(socket))
                    return; // measured: carried out, not answered
                for (const QByteArray &answered : outbox)
                    _send(socket, answered);
            });
        }
    }
}

void StrictPeer::_send(QTcpSocket *socket, const QByteArray &r)
{
    socket->write(r);
    _replies.append(r);
    emit replied(r);
}
