#pragma once

#include "serverdiscovery.h"
#include "serverrecords.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

// Which announced server to stream to, asked at every connection attempt. One server
// (or the one the user named): that one, and the same one for as long as it is
// announced, wherever it moves. Several: none, and the user is told them in one
// warning and how to choose. None yet: one line, and the first to appear is taken.
// Each of these lines is said once per episode, never per attempt.
class ServerChoice : public QObject
{
    Q_OBJECT

public:
    struct Target {
        QString address;
        quint16 port = 0;
    };

    // How long announcements are gathered before a server is taken when the user
    // named none: a second server announced a moment after the first must not be
    // missed and a guess made.
    static constexpr int kSettleMs = 3000;

    // `wanted`: the server the user named (its service name, host name or address);
    // empty for whichever one is announced.
    ServerChoice(ServerDiscovery *discovery, QString wanted, QObject *parent = nullptr);

    std::optional<Target> target();

signals:
    // A server may be there to connect to now.
    void available();

private:
    enum class Said { Nothing, Waiting, Several, Chosen, NoResolver };
    void _say(Said said, const QString &line, bool warning);
    static QString _chosenLine(const ServerRecords::Server &server);

    ServerDiscovery *_discovery;
    QString _wanted;
    QString _chosen;     // the instance name (and type) of the server taken
    QString _chosenType;
    Said _said = Said::Nothing;
    QString _saidLine;
    bool _settled = false;
    QTimer _settle;
};
