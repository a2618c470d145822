#include "lumavane.h"

#include <QStringList>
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

} // namespace

Lumavane::Lumavane(OptionMap options)
    : QObject(nullptr)
    , _settings(settingsFrom(options))
{
    _priority = _settings.priority;
    _scale = _settings.scale;
    _frameSkip = _settings.frameSkip;
    _inactiveMs = _settings.inactiveMs;
}

Lumavane::~Lumavane() = default;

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

void Lumavane::_inActivity() {}

void Lumavane::_processFrame(const QVideoFrame &) {}

void Lumavane::_setImgSize(int, int) {}
