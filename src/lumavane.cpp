#include "lumavane.h"

#include "WaylandGrabber.h"
#include "frameshrinker.h"
#include "hyperionclient.h"

#include <QBuffer>
#include <QDebug>
#include <QGuiApplication>
#include <QImageWriter>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QVideoFrame>

#include <cmath>
#include <limits>

namespace {

// One row per setting: its two keys and how a value is taken. accept() returns
// false for a value the setting refuses, which then leaves it unchanged.
struct SettingRow {
    const char *shortKey;
    const char *longKey;
    bool (*accept)(LumavaneSettings &s, const QString &value);
};

bool takeUShort(const QString &value, quint16 min, quint16 max, quint16 &out)
{
    // toUShort gives 0 for a non-number or an overflow, and 0 is refused everywhere.
    const quint16 v = value.toUShort();
    if (v == 0 || v < min || v > max)
        return false;
    out = v;
    return true;
}

const SettingRow kSettings[] = {
    {"a", "address",
     [](LumavaneSettings &s, const QString &v) {
         if (v.isNull())
             return false;
         s.address = v;
         return true;
     }},
    {"p", "port", [](LumavaneSettings &s, const QString &v) { return takeUShort(v, 1, 65535, s.port); }},
    {"c", "priority",
     [](LumavaneSettings &s, const QString &v) {
         quint16 p = 0;
         if (!takeUShort(v, 1, 255, p))
             return false;
         s.priority = QString::number(p);
         return true;
     }},
    {"s", "scale", [](LumavaneSettings &s, const QString &v) { return takeUShort(v, 1, 65535, s.scale); }},
    {"f", "frameskip",
     [](LumavaneSettings &s, const QString &v) { return takeUShort(v, 1, 65535, s.frameSkip); }},
    {"i", "inactive",
     [](LumavaneSettings &s, const QString &v) {
         const int seconds = v.toInt();
         if (seconds == 0)
             return false;
         // The interval is a 32-bit millisecond count; refuse what would wrap.
         const qint64 ms = qint64(seconds) * 1000;
         if (ms > std::numeric_limits<qint32>::max() || ms < std::numeric_limits<qint32>::min())
             return false;
         s.inactiveMs = qint32(ms);
         return true;
     }},
    {"r", "redadjust",
     [](LumavaneSettings &s, const QString &v) {
         s.redAdjust = Lumavane::_parseColorArr(v, true);
         return true;
     }},
    {"g", "greenadjust",
     [](LumavaneSettings &s, const QString &v) {
         s.greenAdjust = Lumavane::_parseColorArr(v, true);
         return true;
     }},
    {"b", "blueadjust",
     [](LumavaneSettings &s, const QString &v) {
         s.blueAdjust = Lumavane::_parseColorArr(v, true);
         return true;
     }},
    {"t", "temperature",
     [](LumavaneSettings &s, const QString &v) {
         s.temperature = Lumavane::_parseColorArr(v, true);
         return true;
     }},
    {"d", "threshold",
     [](LumavaneSettings &s, const QString &v) {
         s.threshold = Lumavane::_parseColorArr(v, false);
         return true;
     }},
    {"l", "transform",
     [](LumavaneSettings &s, const QString &v) {
         // Checked like the threshold, but sent as typed, without brackets.
         if (Lumavane::_parseColorArr(v, false).isEmpty())
             return false;
         s.transform = v;
         return true;
     }},
};

// Qt maps PNG quality q to zlib level (100 - q) * 9 / 91, and from 90 up to level 0,
// an uncompressed file. Level 1 (quality 89) is measured to be the best trade on
// pictures of this size: see the benchmark in bench/.
constexpr int kPngQuality = 89;

} // namespace

Lumavane::Lumavane(OptionMap options)
    : QObject(nullptr)
{
    const LumavaneSettings settings = settingsFrom(options);
    _priority = settings.priority;
    _scale = settings.scale;
    _frameSkip = settings.frameSkip;
    _inactiveMs = settings.inactiveMs;

    _client = new HyperionClient(settings.address, settings.port, _priority);
    _client->ledAdjustments(settings.redAdjust, settings.greenAdjust, settings.blueAdjust,
                            settings.temperature, settings.threshold, settings.transform);

    _shrinker = new FrameShrinker();

    _frameSource = new WaylandGrabber(this);
    connect(_frameSource, &WaylandGrabber::frameReady, this, &Lumavane::_processFrame);
    _frameSource->start();

    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QSize size = screen->size();
        _setImgSize(size.width() / _scale, size.height() / _scale);
    } else {
        qWarning() << "Could not get primary screen size for Wayland grabber.";
        _setImgSize(1920 / _scale, 1080 / _scale);
    }

    // A negative interval would make a timer that fires without pause; none is made.
    if (_inactiveMs > 0) {
        _inactivityTimer = new QTimer(this);
        connect(_inactivityTimer, &QTimer::timeout, this, &Lumavane::_inActivity);
        _inactivityTimer->start(_inactiveMs);
    }
}

Lumavane::~Lumavane()
{
    if (_inactivityTimer) {
        _inactivityTimer->stop();
        delete _inactivityTimer;
        _inactivityTimer = nullptr;
    }
    // The client goes first: its destruction sends the clear command while the rest
    // of the pipeline still stands.
    delete _client;
    _client = nullptr;
    // Frees the GL objects with their context current, then the context and surface.
    delete _shrinker;
    _shrinker = nullptr;
    // The frame source leaves last, with the QObject children.
}

LumavaneSettings Lumavane::settingsFrom(const OptionMap &options)
{
    LumavaneSettings s;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        for (const SettingRow &row : kSettings) {
            if (it.key() == QLatin1String(row.shortKey) || it.key() == QLatin1String(row.longKey)) {
                if (row.accept(s, it.value()))
                    break;
            }
        }
    }
    return s;
}

QString Lumavane::_parseColorArr(QString text, bool integers)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() != 3)
        return QString();
    for (const QString &part : parts) {
        // The part goes into a JSON command verbatim, so it must really be a number:
        // Qt's conversions give 0 for words and empty text, and NaN compares false.
        bool ok = false;
        if (integers) {
            const int v = part.trimmed().toInt(&ok, 10);
            if (!ok || v < 0 || v > 255)
                return QString();
        } else {
            const double v = part.trimmed().toDouble(&ok);
            if (!ok || std::isnan(v) || v < 0.0 || v > 1.0)
                return QString();
        }
    }
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

void Lumavane::_inActivity()
{
    _client->clearLeds();
}

void Lumavane::_processFrame(const QVideoFrame &frame)
{
    if (!frame.isValid())
        return;
    ++_frameCount;
    if (_frameSkip != 0 && _frameCount % (_frameSkip + 1) != 0)
        return;

    if (!_shrinker->load(frame)) {
        qWarning() << "Failed to convert QVideoFrame to QImage.";
        return;
    }
    const QSize frameSize = _shrinker->frameSize();
    const QSize picture(frameSize.width() / _scale, frameSize.height() / _scale);
    if (picture.isEmpty()) {
        // A picture of width or height 0 cannot be drawn or shown; say so once, not
        // for every frame of a tiny source.
        if (!_tooSmallWarned)
            qWarning() << "Frame of" << frameSize.width() << "x" << frameSize.height()
                       << "is smaller than the divisor" << _scale << "- no picture is sent for it.";
        _tooSmallWarned = true;
        _shrinker->readBack();
        return;
    }
    _tooSmallWarned = false;
    _shrinker->shrink(picture);
    const QImage &image = _shrinker->readBack();
    if (image.isNull())
        return;

    _png.resize(0);
    QBuffer buffer(&_png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(kPngQuality);
    if (!writer.write(image)) {
        qWarning() << "Failed to encode the picture as PNG:" << writer.errorString();
        return;
    }

    _client->setImgSize(image.width(), image.height());
    _client->sendImage(reinterpret_cast<const uchar *>(_png.constData()), int(_png.size()));
    // The LEDs are cleared only after a whole interval without a picture.
    if (_inactivityTimer)
        _inactivityTimer->start();
}

void Lumavane::_setImgSize(int width, int height)
{
    // Written directly, so the header is in place before the first picture; the
    // client's own builder keeps the bytes identical to its setImgSize.
    _client->_imageHeader = HyperionClient::imageHeader(_priority, width, height);
}
