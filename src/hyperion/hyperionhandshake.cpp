#include "hyperionhandshake.h"

#include "hyperioncommands.h"
#include "logtext.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

// The client's: what the handshake says is part of what the client says.
Q_DECLARE_LOGGING_CATEGORY(lcClient)

using HyperionDialects::Dialect;

namespace {

// A server that has not answered "sysinfo" by then is taken for a classic one.
constexpr int kSysinfoTimeoutMs = 2000;
constexpr char kNoAuthorization[] = "No Authorization";

} // namespace

HyperionHandshake::Reply HyperionHandshake::Reply::parse(const QByteArray &line)
{
    Reply r;
    r.json = QJsonDocument::fromJson(line).object();
    r.success = r.json.value(QLatin1String("success")).toBool();
    r.command = r.json.value(QLatin1String("command")).toString();
    r.unauthorized = r.json.value(QLatin1String("error")).toString().contains(QLatin1String(kNoAuthorization));
    return r;
}

HyperionHandshake::HyperionHandshake(std::function<bool()> connected, QObject *parent)
    : QObject(parent)
    , _connected(std::move(connected))
{
    _sysinfoTimer.setSingleShot(true);
    connect(&_sysinfoTimer, &QTimer::timeout, this, &HyperionHandshake::_timedOut);
}

void HyperionHandshake::start()
{
    _dialect = Dialect::Unknown;
    _version.clear();
    _holding = !_token.isEmpty();
    _tokenAnswered = false;
    _tokenRequired = false;
    _loggedIn = false;
    _loginRefused = false;
    _sysinfoRefused = false;
    _askedOnceMore = false;
    // Who is there, and does it want a token? The adjustments follow the answer.
    emit send(HyperionCommands::tokenRequired());
    _askServer();
}

void HyperionHandshake::stop()
{
    _sysinfoTimer.stop();
}

void HyperionHandshake::_askServer()
{
    emit send(HyperionCommands::sysinfo());
    _sysinfoTimer.start(kSysinfoTimeoutMs);
}

void HyperionHandshake::_askOnceMore()
{
    // Only once no login will make the server say who it is: without a token, or
    // with one it refused.
    const bool noLogin = _tokenRequired && (_token.isEmpty() || _loginRefused);
    if (!noLogin || !_sysinfoRefused || _askedOnceMore || _dialect != Dialect::Unknown)
        return;
    _askedOnceMore = true;
    _askServer();
}

void HyperionHandshake::_timedOut()
{
    if (_dialect == Dialect::Unknown && _connected()) {
        qCInfo(lcClient) << "Hyperion server does not answer \"sysinfo\": taking it for Hyperion classic.";
        _setDialect(HyperionDialects::kFallback);
        _release();
    }
}

void HyperionHandshake::_setDialect(Dialect dialect, const QString &version)
{
    if (_dialect != Dialect::Unknown)
        return;
    _sysinfoTimer.stop();
    _dialect = dialect;
    _version = version;
    if (!_holding)
        emit adjustmentsDue();
}

void HyperionHandshake::_release()
{
    if (!_holding)
        return;
    _holding = false;
    if (_dialect != Dialect::Unknown)
        emit adjustmentsDue();
    emit released();
}

bool HyperionHandshake::handle(const Reply &reply)
{
    // Classic servers answer without naming the command: a refusal before the dialect
    // is known is theirs for "sysinfo"; later ones are refusals like any other.
    const bool aboutSysinfo = reply.command == QLatin1String("sysinfo")
        || (!reply.json.contains(QLatin1String("command")) && !reply.success && _dialect == Dialect::Unknown);
    if (aboutSysinfo) {
        if (_dialect != Dialect::Unknown)
            return true;
        if (reply.success) {
            const QJsonObject info = reply.json.value(QLatin1String("info")).toObject();
            const HyperionDialects::Row &server = HyperionDialects::recognise(info);
            const QString version = server.version ? server.version(info) : QString();
            // A server that names no version is logged by its dialect's name alone.
            QString named = QLatin1String(server.name);
            if (!version.isEmpty())
                named += QLatin1Char(' ') + LogText::serverText(version.toUtf8());
            qCInfo(lcClient).noquote() << "Hyperion server:" << named;
            _setDialect(server.dialect, version);
            // Answered before the question about the token, which went first: this
            // server does not know tokens. Or answered after a login.
            if (!_tokenAnswered || _loggedIn)
                _release();
        } else if (reply.unauthorized) {
            // An answer all the same: asked again once logged in, or once more when
            // no login is coming.
            _sysinfoTimer.stop();
            _sysinfoRefused = true;
            _askOnceMore();
        } else {
            qCInfo(lcClient) << "Hyperion server does not know \"sysinfo\": speaking Hyperion classic's commands.";
            _setDialect(HyperionDialects::kFallback);
            _release();
        }
        return true;
    }
    if (reply.command == QLatin1String("authorize-tokenRequired")) {
        _tokenAnswered = true;
        _tokenRequired = reply.success
            && reply.json.value(QLatin1String("info")).toObject().value(QLatin1String("required")).toBool();
        if (!_tokenRequired) {
            _release();
            return true;
        }
        if (_token.isEmpty()) {
            if (!_noTokenSaid) {
                _noTokenSaid = true;
                qCWarning(lcClient) << "Hyperion server requires a token; give it with --token-file or LUMAVANE_TOKEN.";
            }
            _askOnceMore();
            return true;
        }
        emit send(HyperionCommands::login(_token));
        return true;
    }
    if (reply.command == QLatin1String("authorize-login")) {
        if (!reply.success) {
            if (!_tokenRefusedSaid) {
                _tokenRefusedSaid = true;
                qCWarning(lcClient) << "Hyperion server refused the token; it will refuse pictures too.";
            }
            _loginRefused = true;
            _askOnceMore();
            _release();
            return true;
        }
        qCDebug(lcClient) << "Logged in to the Hyperion server.";
        _loggedIn = true;
        _tokenRefusedSaid = false;
        // What was asked before was refused: ask again, and send the rest once the
        // server has said who it is.
        if (_dialect == Dialect::Unknown)
            _askServer();
        else
            _release();
        return true;
    }
    return false;
}
