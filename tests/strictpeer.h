#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

// A stand-in for a current Hyperion server's JSON port that is as strict as a real
// one where it matters to us: it buffers input until a line feed, answers every
// command line with one JSON line, never closes a connection over a bad command, and
// accepts or refuses what a real server accepts or refuses:
// - "image" with an encoded picture needs "format":"auto"; without it the data is
//   taken for raw RGB and must be exactly width × height × 3 bytes;
// - "clearall" takes no members, "clear" takes the priority;
// - priorities 1 to 253 only;
// - the colour adjustment keys redAdjust/greenAdjust/blueAdjust and the "transform"
//   command are Hyperion classic's and refused.
// Error texts that were seen from a real server are used as they are; the others
// (marked below) are our own words.
class StrictPeer : public QObject
{
    Q_OBJECT

public:
    explicit StrictPeer(QObject *parent = nullptr);
    ~StrictPeer() override;

    bool listen();
    quint16 port() const;

    // The verdict on one command line, as the reply the server writes.
    static QByteArray judge(const QByteArray &line);

    // Every reply written so far, over all connections, in order.
    QList<QByteArray> replies() const { return _replies; }
    int errorCount() const;

signals:
    void replied(const QByteArray &reply);

private:
    void _adopt();
    void _read(QTcpSocket *socket);

    QTcpServer *_server;
    QHash<QTcpSocket *, QByteArray> _pending;
    QList<QByteArray> _replies;
};
