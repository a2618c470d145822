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
QList<QByteArray> classicAdjustments(const LedAdjustments &adjustments, int priority);
// Hyperion.ng: one "adjustment" object for everything, and no priority (it acts on
// the whole server); nothing when no option maps to it.
QList<QByteArray> ngAdjustments(const LedAdjustments &adjustments, int priority);
// What the options become in Hyperion.ng's adjustment object, and which of them
// have no counterpart there.
QJsonObject ngAdjustment(const LedAdjustments &adjustments, QStringList *unsupported = nullptr);
QStringList ngUnsupported(const LedAdjustments &adjustments);

// HyperHDR: one "adjustment" object without a priority, like Hyperion.ng's, with
// the keys of its major version (21, or 22 and later) and no other: one key it does
// not know makes it refuse the whole command.
int hyperHdrMajor(const QString &version);
QJsonObject hyperHdrAdjustment(const LedAdjustments &adjustments, int major, QStringList *unsupported = nullptr);
QList<QByteArray> hyperHdrAdjustments(const LedAdjustments &adjustments, int major);

// The questions at the start of every connection, told apart by their tan.
QByteArray sysinfo();
QByteArray tokenRequired();
QByteArray login(const QByteArray &token);

} // namespace HyperionCommands
