// The commands and the dialects without a socket: every line byte for byte, per
// command and per dialect, and what the table of dialects says of each.
#include "adjustmentfixtures.h"
#include "hyperioncommands.h"
#include "hyperiondialect.h"

#include <QtTest>

using HyperionDialects::Dialect;

namespace {

// Sets just the three primary colours and leaves every other adjustment unset, so the expected
// commands show that an unset adjustment adds no key and no line of its own.
LedAdjustments colours()
{
    LedAdjustments a;
    a.red = Triple{255, 10, 0};
    a.green = Triple{75, 210, 0};
    a.blue = Triple{0, 10, 160};
    return a;
}

// The adjustments as the dialect's row sends them to a server of that version;
// "waits" when it sends none yet.
QList<QByteArray> adjustmentsIn(Dialect dialect, const LedAdjustments &a, int priority = 100,
                                const QString &version = QString())
{
    // A row without an adjustments function belongs to a dialect that cannot be served yet. The
    // marker "waits" keeps that case apart from an empty list, which means that the dialect is
    // known but nothing set has a counterpart in it.
    const HyperionDialects::Row &row = HyperionDialects::row(dialect);
    if (!row.adjustments)
        return {"waits"};
    return row.adjustments(a, priority, version);
}

// Takes the origin flag from the dialect's row instead of from the caller, so the picture rows
// below check the table and the command builder together.
QByteArray imageIn(Dialect dialect, int priority, int width, int height, const QByteArray &base64)
{
    return HyperionCommands::image(priority, width, height, base64, HyperionDialects::row(dialect).imageOrigin);
}

} // namespace

// Qt Test runs each slot ending in _data first and then calls the slot of the same name once per
// row. A new column therefore needs an addColumn, a value in every row and a QFETCH with the same
// name and type.
class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void command_isExactBytes_data();
    void command_isExactBytes();
    void jsonNumber_writesAsJsonDoes_data();
    void jsonNumber_writesAsJsonDoes();
    void dialect_tableRow_data();
    void dialect_tableRow();
};

// The commands are built here, while the table is being filled, and the test itself only compares.
// Expected values are literal bytes, so a changed key order, number format or line end fails even
// if the JSON would mean the same.
void TestCommands::command_isExactBytes_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QList<QByteArray>>("expected");

    using namespace HyperionCommands;
    // Wraps a single command so that it fits the same columns as the adjustments, which may be
    // several lines or none.
    const auto one = [](const QByteArray &line) { return QList<QByteArray>{line}; };

    // Pictures.
    QTest::newRow("image header, classic") << one(imageHeader(100, 240, 135))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":135,\"imagewidth\":240,"
               "\"format\":\"auto\",\"imagedata\":\"");
    // The header ends inside the open string of "imagedata", so that key has to stay last: the
    // base64 text follows directly, and then the closing quote, brace and newline. The origin goes
    // in before "format".
    QTest::newRow("image header, with origin") << one(imageHeader(7, 2, 3, true))
        << one("{\"command\":\"image\",\"priority\":7,\"imageheight\":3,\"imagewidth\":2,"
               "\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"");
    QTest::newRow("image, classic") << one(imageIn(Dialect::Classic, 100, 1, 1, "Zg=="))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
               "\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n");
    QTest::newRow("image, Hyperion.ng names the source") << one(imageIn(Dialect::Ng, 100, 1, 1, "Zg=="))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
               "\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n");
    // Width and height differ here so that a swap would show: the arguments 4, 3 must come out as
    // imagewidth 4 and imageheight 3. An empty picture still gives a complete, closed command.
    QTest::newRow("image, dialect not known yet: as classic") << one(imageIn(Dialect::Unknown, 100, 4, 3, ""))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":3,\"imagewidth\":4,"
               "\"format\":\"auto\",\"imagedata\":\"\"}\n");

    // Clear and colour: the same in every dialect.
    QTest::newRow("clear") << one(clear(100)) << one("{\"command\":\"clear\",\"priority\":100}\n");
    QTest::newRow("clear, priority 253") << one(clear(253)) << one("{\"command\":\"clear\",\"priority\":253}\n");
    QTest::newRow("colour") << one(color(100, 255, 0, 16))
        << one("{\"color\":[255,0,16],\"command\":\"color\",\"priority\":100}\n");

    // Adjustments, per dialect.
    QTest::newRow("adjustments, classic: one command per kind, in order") << adjustmentsIn(Dialect::Classic, allAdjustments())
        << QList<QByteArray>{
               "{\"adjustment\":{\"redAdjust\":[255,10,0]},\"command\":\"adjustment\",\"priority\":100}\n",
               "{\"command\":\"temperature\",\"priority\":100,\"temperature\":{\"correctionValues\":[255,255,250]}}\n",
               "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"threshold\":[0.0025,0.005,0.01]}}\n",
               "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1,"
               "\"luminanceMinimum\":0.01,\"saturationGain\":1}}\n"};
    // The priority is 5 instead of the default 100, to show that it reaches the command. The keys
    // keep the order red, green, blue and are not sorted by name, unlike those in the Hyperion.ng
    // and HyperHDR objects.
    QTest::newRow("adjustments, classic: colours red, green, blue, priority") << adjustmentsIn(Dialect::Classic, colours(), 5)
        << one("{\"adjustment\":{\"redAdjust\":[255,10,0],\"greenAdjust\":[75,210,0],"
               "\"blueAdjust\":[0,10,160]},\"command\":\"adjustment\",\"priority\":5}\n");
    // An empty list, not "waits": the dialect is known and there is simply nothing to send.
    QTest::newRow("adjustments, classic: none") << adjustmentsIn(Dialect::Classic, {}) << QList<QByteArray>();
    // Hyperion.ng gets the temperature as colours. With 255,255,250, blue becomes [0,0,250], cyan
    // [0,255,250] and white the temperature itself, while red keeps its explicit [255,10,0]
    // instead of a derived [255,0,0]. The luminance minimum 0.01 comes out as a backlightThreshold
    // of 1, and the threshold triple is left out.
    QTest::newRow("adjustments, Hyperion.ng: one object, no priority") << adjustmentsIn(Dialect::Ng, allAdjustments())
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"backlightThreshold\":1,\"blue\":[0,0,250],"
               "\"brightnessGain\":1,\"cyan\":[0,255,250],\"green\":[0,255,0],\"magenta\":[255,0,250],"
               "\"red\":[255,10,0],\"saturationGain\":1,\"white\":[255,255,250],\"yellow\":[255,255,0]}}\n");
    QTest::newRow("adjustments, Hyperion.ng: colours") << adjustmentsIn(Dialect::Ng, colours(), 5)
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"blue\":[0,10,160],\"green\":[75,210,0],"
               "\"red\":[255,10,0]}}\n");
    // Used for Hyperion.ng and again for HyperHDR further down: neither has a counterpart for the
    // threshold, so no command may go out, not even one with an empty adjustment object.
    LedAdjustments thresholdOnly;
    thresholdOnly.threshold = Triple{0.1, 0.1, 0.1};
    QTest::newRow("adjustments, Hyperion.ng: nothing that maps sends nothing") << adjustmentsIn(Dialect::Ng, thresholdOnly)
        << QList<QByteArray>();
    // The suffix "beta2" is deliberate: a version that is not purely numeric must still select the
    // form for 22.
    const QString v21 = QStringLiteral("21.0.0.0"), v22 = QStringLiteral("22.0.0.0beta2");
    // With version 21 the luminance minimum 0.01 becomes a backlightThreshold of 3, where
    // Hyperion.ng gets 1. The colours come from the temperature as they do there, again with the
    // explicit red winning.
    QTest::newRow("adjustments, HyperHDR 21: classic_config, seven colours, levels")
        << adjustmentsIn(Dialect::HyperHdr, allAdjustments(), 100, v21)
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"backlightColored\":false,\"backlightThreshold\":3,"
               "\"blue\":[0,0,250],\"classic_config\":true,\"cyan\":[0,255,250],\"green\":[0,255,0],"
               "\"luminanceGain\":1,\"magenta\":[255,0,250],\"red\":[255,10,0],\"saturationGain\":1,"
               "\"white\":[255,255,250],\"yellow\":[255,255,0]}}\n");
    // Each colour takes the temperature's value in the channels it uses and 0 in the others: from
    // 255,200,150, yellow is [255,200,0] and magenta [255,0,150]. Neither classic_config nor a
    // backlight key may appear, since no explicit colour and no transform was given.
    LedAdjustments temperatureOnly;
    temperatureOnly.temperature = Triple{255, 200, 150};
    QTest::newRow("adjustments, HyperHDR 21: a temperature alone leaves the mode as it is")
        << adjustmentsIn(Dialect::HyperHdr, temperatureOnly, 100, v21)
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"blue\":[0,0,150],\"cyan\":[0,200,150],"
               "\"green\":[0,200,0],\"magenta\":[255,0,150],\"red\":[255,0,0],\"white\":[255,200,150],"
               "\"yellow\":[255,200,0]}}\n");
    // The triple holds luminance gain, luminance minimum and saturation gain, in that order. Three
    // different values make a mix-up visible: 0.5 must arrive as luminanceGain and 2.0 as
    // saturationGain, while the minimum of 1.0 reaches the upper limit of the backlight threshold.
    LedAdjustments fullMinimum;
    fullMinimum.transform = Triple{0.5, 1.0, 2.0};
    QTest::newRow("adjustments, HyperHDR 21: backlight threshold at most 100")
        << adjustmentsIn(Dialect::HyperHdr, fullMinimum, 100, QStringLiteral("21.1.0.0"))
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"backlightColored\":false,\"backlightThreshold\":100,"
               "\"classic_config\":true,\"luminanceGain\":0.5,\"saturationGain\":2}}\n");
    // From 22 on the temperature is sent as factors and no longer as seven colours, so red is the
    // only colour left. Each factor is the channel divided by 255: 250 / 255 gives
    // 0.9803921568627451. The luminance minimum 0.01 goes out unscaled.
    QTest::newRow("adjustments, HyperHDR 22: fractions, custom temperature")
        << adjustmentsIn(Dialect::HyperHdr, allAdjustments(), 100, v22)
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"backlightThreshold\":0.01,\"luminanceGain\":1,"
               "\"red\":[255,10,0],\"saturationGain\":1,\"temperatureBlue\":0.9803921568627451,"
               "\"temperatureGreen\":1,\"temperatureRed\":1,\"temperatureSetting\":\"custom\"}}\n");
    // The same full minimum of 1.0 that gives 100 with version 21 is held at 0.99 here.
    QTest::newRow("adjustments, HyperHDR 23: as 22, threshold below 1")
        << adjustmentsIn(Dialect::HyperHdr, fullMinimum, 100, QStringLiteral("23.0.0.0"))
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"backlightThreshold\":0.99,\"luminanceGain\":0.5,"
               "\"saturationGain\":2}}\n");
    QTest::newRow("adjustments, HyperHDR: colours, no priority") << adjustmentsIn(Dialect::HyperHdr, colours(), 5, v22)
        << one("{\"command\":\"adjustment\",\"adjustment\":{\"blue\":[0,10,160],\"green\":[75,210,0],"
               "\"red\":[255,10,0]}}\n");
    QTest::newRow("adjustments, HyperHDR: nothing that maps sends nothing")
        << adjustmentsIn(Dialect::HyperHdr, thresholdOnly, 100, v21) << QList<QByteArray>();
    // The Unknown row has no adjustments function, so adjustmentsIn() returns its marker and no
    // command is built.
    QTest::newRow("adjustments, dialect not known yet: they wait") << adjustmentsIn(Dialect::Unknown, allAdjustments())
        << one("waits");

    // The questions at the start of a connection.
    QTest::newRow("sysinfo") << one(sysinfo()) << one("{\"command\":\"sysinfo\",\"tan\":1}\n");
    // The three questions carry different fixed "tan" numbers, 1 for sysinfo, 2 for tokenRequired
    // and 3 for login, which a change to one of them must keep distinct.
    QTest::newRow("token required?") << one(tokenRequired())
        << one("{\"command\":\"authorize\",\"subcommand\":\"tokenRequired\",\"tan\":2}\n");
    QTest::newRow("login") << one(login("s3cr3t-t0ken"))
        << one("{\"command\":\"authorize\",\"subcommand\":\"login\",\"tan\":3,\"token\":\"s3cr3t-t0ken\"}\n");
    // The token a"b\c must have its quote and its backslash escaped, or it would end the JSON
    // string early or change its meaning. The doubled backslashes in the literals are C++ escaping
    // on top of that.
    QTest::newRow("login, token escaped as JSON") << one(login("a\"b\\c"))
        << one("{\"command\":\"authorize\",\"subcommand\":\"login\",\"tan\":3,\"token\":\"a\\\"b\\\\c\"}\n");
}

void TestCommands::command_isExactBytes()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<QByteArray>, expected);
    // Comparing whole lists also checks how many commands there are and their order.
    QCOMPARE(lines, expected);
}

void TestCommands::jsonNumber_writesAsJsonDoes_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("integer without fraction") << 255.0 << QByteArray("255");
    QTest::newRow("zero") << 0.0 << QByteArray("0");
    QTest::newRow("negative integer") << -2.0 << QByteArray("-2");
    QTest::newRow("tenth") << 0.1 << QByteArray("0.1");
    QTest::newRow("small") << 0.0025 << QByteArray("0.0025");
    QTest::newRow("exponent") << 1e-5 << QByteArray("1e-05");
    // 16 digits are enough here to get the same double back; more would only lengthen the line.
    QTest::newRow("shortest that reads back") << 1.0 / 3 << QByteArray("0.3333333333333333");
    QTest::newRow("too large to write as an integer") << 1e15 << QByteArray("1e+15");
}

void TestCommands::jsonNumber_writesAsJsonDoes()
{
    QFETCH(double, value);
    QFETCH(QByteArray, written);
    QCOMPARE(HyperionCommands::jsonNumber(value), written);
    bool ok = false;
    // QCOMPARE allows doubles a small relative tolerance, so it is the byte comparison above that
    // pins the digits.
    QCOMPARE(written.toDouble(&ok), value);
    QVERIFY(ok);
}

void TestCommands::dialect_tableRow_data()
{
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("origin");
    QTest::addColumn<QStringList>("unsupported"); // of all adjustments
    // The info of a "sysinfo" reply the dialect is recognised by (empty: none), the
    // version it reads there, and how the line about an option without a
    // counterpart names that server.
    QTest::addColumn<QJsonObject>("info");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("named");

    // Builds the info with the server's own key next to "system". As "system" is in every info
    // used here, only the other key can tell HyperHDR from Hyperion.ng.
    const auto info = [](const char *server, const char *version) {
        return QJsonObject{{QLatin1String(server), QJsonObject{{QLatin1String("version"), QLatin1String(version)}}},
                           {QLatin1String("system"), QJsonObject{{QLatin1String("kernelType"), QLatin1String("linux")}}}};
    };
    const QStringList threshold{QStringLiteral("-d/--threshold")};
    QTest::newRow("unknown") << Dialect::Unknown << QByteArray("unknown") << false << QStringList() << QJsonObject()
                             << QString() << QStringLiteral("this unknown server");
    QTest::newRow("classic") << Dialect::Classic << QByteArray("Hyperion classic") << false << QStringList()
                             << QJsonObject() << QString() << QStringLiteral("this Hyperion classic server");
    QTest::newRow("HyperHDR 21") << Dialect::HyperHdr << QByteArray("HyperHDR") << true << threshold
                                 << info("hyperhdr", "21.0.0.0") << QStringLiteral("21.0.0.0")
                                 << QStringLiteral("HyperHDR 21.0.0.0");
    QTest::newRow("HyperHDR 22") << Dialect::HyperHdr << QByteArray("HyperHDR") << true << threshold
                                 << info("hyperhdr", "22.0.0.0beta2") << QStringLiteral("22.0.0.0beta2")
                                 << QStringLiteral("HyperHDR 22.0.0.0beta2");
    QTest::newRow("Hyperion.ng") << Dialect::Ng << QByteArray("Hyperion.ng") << true << threshold
                                 << info("hyperion", "2.0.16") << QStringLiteral("2.0.16")
                                 << QStringLiteral("this Hyperion.ng server");
    // With neither a "hyperion" nor a "hyperhdr" key the answer still counts as Hyperion.ng, and
    // the version read from it is empty.
    QTest::newRow("Hyperion.ng: whoever answers sysinfo")
        << Dialect::Ng << QByteArray("Hyperion.ng") << true << threshold << QJsonObject{{QLatin1String("system"), QJsonObject()}}
        << QString() << QStringLiteral("this Hyperion.ng server");
}

void TestCommands::dialect_tableRow()
{
    QFETCH(Dialect, dialect);
    QFETCH(QByteArray, name);
    QFETCH(bool, origin);
    QFETCH(QStringList, unsupported);
    QFETCH(QJsonObject, info);
    QFETCH(QString, version);
    QFETCH(QString, named);

    const HyperionDialects::Row &row = HyperionDialects::row(dialect);
    QCOMPARE(row.dialect, dialect);
    QCOMPARE(QByteArray(row.name), name);
    QCOMPARE(row.imageOrigin, origin);
    // A row may have no such function, which counts the same as an empty list.
    QCOMPARE(row.unsupported ? row.unsupported(allAdjustments(), version) : QStringList(), unsupported);
    // Only dialects with an info in the table may have a recogniser; Unknown and Classic must have
    // none.
    QCOMPARE(row.recognises != nullptr, !info.isEmpty());
    // The version shows up in the name for HyperHDR only: Hyperion.ng stays "this Hyperion.ng
    // server" even with 2.0.16.
    QCOMPARE(HyperionDialects::serverNamed(row, version), named);
    if (!info.isEmpty()) {
        // recognise() searches the whole table, so this also fails when another row claims the
        // info first.
        QCOMPARE(HyperionDialects::recognise(info).dialect, dialect);
        QCOMPARE(row.version(info), version);
    }
}

// The tests need no display, so a main without a GUI application will do. The .moc include after
// it is required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestCommands)
#include "tst_commands.moc"
