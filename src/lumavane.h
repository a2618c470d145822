#pragma once

#include "options.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class FrameShrinker;
class HyperionClient;
class QTimer;
class QVideoFrame;
class WaylandGrabber;

// What the command line resolves to once defaults and ranges are applied.
struct LumavaneSettings {
    QString address = QStringLiteral("localhost");
    quint16 port = 19444;
    QString priority = QStringLiteral("100");
    quint16 scale = 8;
    quint16 frameSkip = 0;
    qint32 inactiveMs = 0;
    // Adjustment texts in the order the client takes them; empty means not given.
    QString redAdjust;
    QString greenAdjust;
    QString blueAdjust;
    QString temperature;
    QString threshold;
    QString transform;
};

class Lumavane : public QObject
{
    Q_OBJECT

public:
    explicit Lumavane(OptionMap options);
    ~Lumavane() override;

    // The constructor's first phase on its own, so it can be checked without a
    // screen, a GPU or a server. Reports nothing: unusable values keep the default.
    static LumavaneSettings settingsFrom(const OptionMap &options);

    // Three comma-separated numbers (0..255 integers, or 0.0..1.0 fractions) as a
    // bracketed array text with the parts exactly as typed; empty when not acceptable.
    static QString _parseColorArr(QString text, bool integers);

private slots:
    void _inActivity();
    void _processFrame(const QVideoFrame &frame);
    void _setImgSize(int width, int height);

private:
    HyperionClient *_client = nullptr;
    QTimer *_inactivityTimer = nullptr;
    WaylandGrabber *_frameSource = nullptr;
    qint32 _inactiveMs = 0;
    QString _priority;
    quint16 _scale = 8;
    quint16 _frameSkip = 0;
    qint64 _frameCount = 0;
    // The offscreen context, shader, render target and texture, or the CPU average
    // when those cannot be had; deleted explicitly, after the client.
    FrameShrinker *_shrinker = nullptr;
    QByteArray _png;            // the encoded picture, reused frame to frame
    bool _tooSmallWarned = false; // one warning per run of frames below the divisor
};
