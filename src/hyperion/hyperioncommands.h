#pragma once

#include "options.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

// Every line the client sends, built byte for byte and nothing else: no socket, no
// state. Each command is one JSON object on one line, with its line feed.
namespace HyperionCommands {

// A number as JSON writes it: integers without a fraction, others in the shortest
// form that reads back to the same value.
QByteArray jsonNumber(double value);

// The image command up to the opening quote of its data. `withOrigin` names the
// source, which Hyperion.ng lists instead of "JsonRpc@<address>" and classic servers
// do not know.
QByteArray imageHeader(int priority, int width, int height, bool withOrigin = false);
// The whole image command around data that is already base64-encoded.
QByteArray image(int priority, int width, int height, const QByteArray &base64, bool withOrigin = false);

// "clearall" takes no priority, and a server refuses it with one; "clear" with the
// priority removes exactly what this client has shown.
QByteArray clear(int priority);
QByteArray color(int priority, uchar red, uchar green, uchar blue);

// Hyperion classic: one command per kind of adjustment, in the order they are sent.
// The other servers get no adjustment command: the picture carries the options.
QList<QByteArray> classicAdjustments(const LedAdjustments &adjustments, int priority);

// The questions at the start of every connection, told apart by their tan.
QByteArray sysinfo();
QByteArray tokenRequired();
QByteArray login(const QByteArray &token);

} // namespace HyperionCommands
