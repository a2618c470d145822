#pragma once

#include "options.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The servers that speak the JSON interface differ in a few things: how they are
// recognised, how the adjustments reach them and what a picture may carry. Each
// dialect is one row of one table; a server that speaks another is a new row (and
// its builders in HyperionCommands), not a new case across the client.
namespace HyperionDialects {
Q_NAMESPACE

enum class Dialect { Unknown, Classic, HyperHdr, Ng };
Q_ENUM_NS(Dialect)

struct Row {
    Dialect dialect;
    // As the log names the server.
    const char *name;
    // Whether the info of a successful "sysinfo" reply comes from this dialect's
    // server; null for a dialect that is never recognised that way.
    bool (*recognises)(const QJsonObject &info);
    // The server's version in that info, for the log.
    QString (*version)(const QJsonObject &info);
    // The lines the adjustments make, in the order they are sent; null where no line
    // goes: while the dialect is not known (they wait for it), or when the picture
    // carries them.
    QList<QByteArray> (*adjustments)(const LedAdjustments &adjustments, int priority);
    // The adjustments are applied to the picture itself and the server is told none
    // of them: its own adjustment acts on the whole instance, for every source, and
    // outlives our connection, so the owner's calibration would be ours until it
    // restarts.
    bool adjustsPicture;
    // Whether a picture names its source ("origin").
    bool imageOrigin;
};

const Row &row(Dialect dialect);
// The dialect of the server a successful "sysinfo" reply's info comes from: the
// first row that recognises it.
const Row &recognise(const QJsonObject &info);
// What a server that does not answer "sysinfo", or does not know it, speaks.
constexpr Dialect kFallback = Dialect::Classic;

} // namespace HyperionDialects
