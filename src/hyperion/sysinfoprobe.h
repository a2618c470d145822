#pragma once

#include "hyperiondialect.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

// One quick question to a JSON port: "sysinfo", and who answers it. Used where a
// port was only assumed (HyperHDR announces its web interface, not its JSON port):
// an answer within the time confirms the port, the server's kind and version.
class SysinfoProbe : public QObject
{
    Q_OBJECT

public:
    SysinfoProbe(const QString &address, quint16 port, int timeoutMs, QObject *parent = nullptr);

signals:
    // Once: answered (with the dialect and version the answer names) or not.
    void done(bool answered, HyperionDialects::Dialect dialect, const QString &version);

private:
    void _read();
    void _end(bool answered, HyperionDialects::Dialect dialect = HyperionDialects::Dialect::Unknown,
              const QString &version = QString());

    QByteArray _line;
    bool _ended = false;
    QTimer _timeout;
    // Last, so it goes first.
    QTcpSocket _socket;
};
