#include "sysinfoprobe.h"

#include "hyperioncommands.h"
#include "hyperionhandshake.h"

namespace {

// No answer of a server to "sysinfo" is longer; a longer line is not one.
constexpr qsizetype kMaxAnswerBytes = 64 * 1024;

} // namespace

SysinfoProbe::SysinfoProbe(const QString &address, quint16 port, int timeoutMs, QObject *parent)
    : QObject(parent)
{
    _timeout.setSingleShot(true);
    connect(&_timeout, &QTimer::timeout, this, [this] { _end(false); });
    connect(&_socket, &QTcpSocket::connected, this, [this] { _socket.write(HyperionCommands::sysinfo()); });
    connect(&_socket, &QTcpSocket::readyRead, this, &SysinfoProbe::_read);
    connect(&_socket, &QTcpSocket::errorOccurred, this, [this] { _end(false); });
    _socket.setReadBufferSize(kMaxAnswerBytes);
    _timeout.start(timeoutMs);
    _socket.connectToHost(address, port);
}

void SysinfoProbe::_read()
{
    while (!_ended) {
        const QByteArray piece = _socket.read(kMaxAnswerBytes);
        if (piece.isEmpty())
            return;
        _line += piece;
        for (qsizetype eol = _line.indexOf('\n'); eol >= 0 && !_ended; eol = _line.indexOf('\n')) {
            const HyperionHandshake::Reply reply = HyperionHandshake::Reply::parse(_line.left(eol));
            _line.remove(0, eol + 1);
            if (reply.command != QLatin1String("sysinfo"))
                continue;
            if (!reply.success) {
                _end(false);
                return;
            }
            const QJsonObject info = reply.json.value(QLatin1String("info")).toObject();
            const HyperionDialects::Row &row = HyperionDialects::recognise(info);
            _end(true, row.dialect, row.version ? row.version(info) : QString());
        }
        if (_line.size() > kMaxAnswerBytes)
            _end(false);
    }
}

void SysinfoProbe::_end(bool answered, HyperionDialects::Dialect dialect, const QString &version)
{
    if (_ended)
        return;
    _ended = true;
    _timeout.stop();
    _socket.abort();
    emit done(answered, dialect, version);
}
