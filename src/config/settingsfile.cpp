#include "settingsfile.h"

#include "boundedfile.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace SettingsFile {

namespace {

bool sameSettings(const LumavaneSettings &a, const LumavaneSettings &b)
{
    const LedAdjustments &x = a.adjustments;
    const LedAdjustments &y = b.adjustments;
    return a.address == b.address && a.port == b.port && a.priority == b.priority && a.scale == b.scale
        && a.frameSkip == b.frameSkip && a.inactiveMs == b.inactiveMs && x.red == y.red && x.green == y.green
        && x.blue == y.blue && x.temperature == y.temperature && x.threshold == y.threshold
        && x.transform == y.transform;
}

// The options the pipeline's settings take, with their defaults as they would be
// typed. The command line's checks leave a refused value at the default, so a value
// that changes nothing is either refused or the default itself; this tells which.
// (The command line refuses 0 for --frameskip and --inactive yet 0 is their
// default: in a file, "0" says "the default" and is not worth a warning.)
struct Checked {
    const char *key;
    const char *defaultValue; // nullptr: no value equals the default
};

const Checked kChecked[] = {
    {"address", "localhost"}, {"port", "19444"},      {"priority", "100"},     {"scale", "8"},
    {"frameskip", "0"},       {"inactive", "0"},      {"redadjust", nullptr},  {"greenadjust", nullptr},
    {"blueadjust", nullptr},  {"temperature", nullptr}, {"threshold", nullptr}, {"transform", nullptr},
};

bool isDefault(const char *defaultValue, const QString &value)
{
    if (!defaultValue)
        return false;
    const QString d = QString::fromLatin1(defaultValue);
    bool isNumber = false;
    const qlonglong number = d.toLongLong(&isNumber);
    if (!isNumber)
        return value == d;
    bool ok = false;
    const qlonglong v = value.trimmed().toLongLong(&ok, 10);
    return ok && v == number;
}

// True when the command line's checks take the value for the key; keys the
// pipeline does not read are checked by whatever reads them.
bool valueAccepted(const QString &key, const QString &value)
{
    for (const Checked &c : kChecked) {
        if (key != QLatin1String(c.key))
            continue;
        const LumavaneSettings taken = LumavaneCli::settingsFrom(OptionMap{{key, value}});
        return !sameSettings(taken, LumavaneSettings{}) || isDefault(c.defaultValue, value);
    }
    return true;
}

enum class Switch { On, Off, Invalid };

Switch switchValue(const QString &value)
{
    const QString v = value.toLower();
    for (const char *on : {"true", "yes", "on", "1"})
        if (v == QLatin1String(on))
            return Switch::On;
    for (const char *off : {"false", "no", "off", "0"})
        if (v == QLatin1String(off))
            return Switch::Off;
    return Switch::Invalid;
}

// Outcome of asking the command line's parser about one option.
enum class Parsed { WithValue, Switch, Unknown };

Parsed parseAsCommandLine(const QString &key, const QString &value)
{
    const QString program = QStringLiteral("lumavane");
    {
        QCommandLineParser parser;
        LumavaneCli::declareOptions(parser);
        if (parser.parse({program, QStringLiteral("--") + key + QLatin1Char('=') + value}))
            return Parsed::WithValue;
        if (!parser.unknownOptionNames().isEmpty())
            return Parsed::Unknown;
    }
    // Known, but not with a value: a switch such as --verbose.
    QCommandLineParser parser;
    LumavaneCli::declareOptions(parser);
    return parser.parse({program, QStringLiteral("--") + key}) ? Parsed::Switch : Parsed::Unknown;
}

} // namespace

QString defaultPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME must be absolute; a relative value is ignored, as desktops do.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/lumavane/lumavane.conf");
}

Result parse(const QByteArray &text, const QString &fileName)
{
    Result result;
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString where = fileName + QLatin1Char(':') + QString::number(i + 1) + QStringLiteral(": ");
        QString line = lines.at(i);
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0) {
            result.warnings << where + QStringLiteral("\"%1\" is not of the form key = value; line ignored").arg(line);
            continue;
        }
        const QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1).trimmed();
        // The help texts show the three-number values in quotes; take them so too.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);

        // Long names only: one letter would read as a short option, and the
        // built-in options, the file's own name and the one-off actions make no
        // sense here.
        static const QStringList notKeys{QStringLiteral("help"), QStringLiteral("help-all"),
                                         QStringLiteral("version"), QStringLiteral("config"),
                                         QStringLiteral("forget-screen"), QStringLiteral("list-outputs"),
                                         QStringLiteral("list-servers")};
        const bool plausible = key.size() > 1 && !notKeys.contains(key) && !key.startsWith(QLatin1Char('-'))
            && !key.contains(QLatin1Char(' '));
        const Parsed parsed = plausible ? parseAsCommandLine(key, value) : Parsed::Unknown;
        if (parsed == Parsed::Unknown) {
            result.warnings << where + QStringLiteral("unknown key \"%1\"; line ignored").arg(key);
            continue;
        }
        if (parsed == Parsed::Switch) {
            const Switch s = switchValue(value);
            if (s == Switch::Invalid) {
                result.warnings << where
                        + QStringLiteral("bad value \"%1\" for \"%2\" (true or false); line ignored").arg(value, key);
            } else if (s == Switch::On) {
                result.options.insert(key, QString());
            } else {
                result.options.remove(key);
            }
            continue;
        }
        if (value.isEmpty() || !valueAccepted(key, value)) {
            result.warnings << where + QStringLiteral("bad value \"%1\" for \"%2\"; line ignored").arg(value, key);
            continue;
        }
        result.options.insert(key, value);
    }
    // Past the first few, the refused lines are only counted: a file of junk is told
    // in a dozen lines, not in one line per line.
    const qsizetype unsaid = result.warnings.size() - kMaxWarnings;
    if (unsaid > 0) {
        result.warnings.erase(result.warnings.begin() + kMaxWarnings, result.warnings.end());
        result.warnings << fileName + QStringLiteral(": %1 more lines ignored").arg(unsaid);
    }
    return result;
}

Result read(const QString &path)
{
    const BoundedFile::Result file = BoundedFile::read(path, kMaxBytes);
    if (!file.read()) {
        Result result;
        result.error = QStringLiteral("cannot read the settings file %1: %2").arg(path, file.why);
        return result;
    }
    return parse(file.data, path);
}

Result forCommandLine(const QCommandLineParser &parser)
{
    const QString config = QStringLiteral("config");
    const bool named = parser.isSet(config);
    const QString path = named ? parser.value(config) : defaultPath();
    if (!named && !QFileInfo::exists(path))
        return {};
    Result result = read(path);
    for (auto it = result.options.begin(); it != result.options.end();) {
        if (parser.isSet(it.key()))
            it = result.options.erase(it);
        else
            ++it;
    }
    return result;
}

} // namespace SettingsFile
