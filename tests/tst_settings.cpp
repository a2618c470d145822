// The pipeline's settings phase: defaults, keys, conversions, ranges and the
// checked adjustment texts, without a screen, a GPU or a server.
#include "hyperionclient.h"
#include "hyperioncommands.h"
#include "lumavane.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

using Map = QHash<QString, QString>;
// Lets a Map travel as a test column: addColumn<Map> stores it in a row and QFETCH takes it out
// again under the same type.
Q_DECLARE_METATYPE(Map)

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills a table, and the slot without the
    // suffix then runs once per row. Rename them together, or QFETCH finds no columns.
    void settingsFrom_appliesTable_data();
    void settingsFrom_appliesTable();
    void parseColorArr_checksThreeNumbers_data();
    void parseColorArr_checksThreeNumbers();
    // Has no _data slot, so it runs once and makes its own cases in a loop.
    void commands_areValidJson_forAnyTypedOptions();
};

namespace {

// A triple as the client writes it, or "" when there is none.
QString text(const std::optional<Triple> &t)
{
    // QCOMPARE takes a null QString and "" as equal, so rows can write "" for a triple that was
    // refused or never given.
    if (!t)
        return QString();
    // The numbers go through jsonNumber, so expected texts must have its form and not the typed
    // one: "1.0,0,0.5" is expected as "[1,0,0.5]".
    return QString::fromLatin1('[' + HyperionCommands::jsonNumber((*t)[0]) + ',' + HyperionCommands::jsonNumber((*t)[1])
                               + ',' + HyperionCommands::jsonNumber((*t)[2]) + ']');
}

// Names the setting a row looks at, so one table covers them all.
QString field(const LumavaneSettings &s, const QString &name)
{
    // A null address gets a visible mark because QCOMPARE would not tell it from an empty one, and
    // a row below expects an address that is present but empty.
    if (name == "address")
        return s.address.isNull() ? QStringLiteral("<null>") : s.address;
    if (name == "port")
        return QString::number(s.port);
    if (name == "priority")
        return QString::number(s.priority);
    if (name == "scale")
        return QString::number(s.scale);
    if (name == "frameskip")
        return QString::number(s.frameSkip);
    if (name == "inactiveMs")
        return QString::number(s.inactiveMs);
    // The six adjustments are optional triples, so they go through text() and read as "" while
    // unset.
    if (name == "red")
        return text(s.adjustments.red);
    if (name == "green")
        return text(s.adjustments.green);
    if (name == "blue")
        return text(s.adjustments.blue);
    if (name == "temperature")
        return text(s.adjustments.temperature);
    if (name == "threshold")
        return text(s.adjustments.threshold);
    if (name == "transform")
        return text(s.adjustments.transform);
    if (name == "exactAverage")
        return s.exactAverage ? QStringLiteral("true") : QStringLiteral("false");
    // A misspelt name must fail its row. Returning "" here would let it pass wherever a row
    // expects a refused adjustment.
    return QStringLiteral("<unknown field %1>").arg(name);
}

} // namespace

// Each row gives the typed options, the one setting to look at and its expected text. The other
// settings of that row are not compared. A refused value shows up as the default, so a row proves
// a refusal only when the typed value differs from that default.
void TestSettings::settingsFrom_appliesTable_data()
{
    QTest::addColumn<Map>("options");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    // Defaults of an empty map.
    const Map none;
    QTest::newRow("default address") << none << "address" << "localhost";
    QTest::newRow("default port") << none << "port" << "19444";
    QTest::newRow("default priority") << none << "priority" << "100";
    QTest::newRow("default scale") << none << "scale" << "8";
    QTest::newRow("default frameskip") << none << "frameskip" << "0";
    QTest::newRow("default inactive") << none << "inactiveMs" << "0";
    QTest::newRow("default sampled average") << none << "exactAverage" << "false";
    // These names must match the branches in field(). The rows expect "", which is what text()
    // gives for a triple that is not set.
    for (const char *f : {"red", "green", "blue", "temperature", "threshold", "transform"})
        QTest::newRow(qPrintable(QStringLiteral("default %1").arg(QLatin1String(f)))) << none << f << "";

    // Address: anything present, the empty text included; both key forms.
    QTest::newRow("address short") << Map{{"a", "10.1.2.3"}} << "address" << "10.1.2.3";
    QTest::newRow("address long") << Map{{"address", "hyperion.lan"}} << "address" << "hyperion.lan";
    QTest::newRow("address empty but present") << Map{{"a", ""}} << "address" << "";
    QTest::newRow("key in other case ignored") << Map{{"Address", "x"}} << "address" << "localhost";
    QTest::newRow("unknown key ignored") << Map{{"server", "x"}} << "address" << "localhost";

    // Port 1..65535.
    QTest::newRow("port max") << Map{{"p", "65535"}} << "port" << "65535";
    QTest::newRow("port min") << Map{{"port", "1"}} << "port" << "1";
    QTest::newRow("port 0") << Map{{"p", "0"}} << "port" << "19444";
    // One past the 16-bit maximum. Cut to 16 bits it would become 0, so the range has to be
    // checked on the wider number.
    QTest::newRow("port overflow") << Map{{"p", "65536"}} << "port" << "19444";
    QTest::newRow("port word") << Map{{"p", "abc"}} << "port" << "19444";

    // Priority 1..255, stored as decimal text.
    QTest::newRow("priority max") << Map{{"c", "255"}} << "priority" << "255";
    QTest::newRow("priority min") << Map{{"priority", "1"}} << "priority" << "1";
    QTest::newRow("priority leading zeros") << Map{{"c", "007"}} << "priority" << "7";
    QTest::newRow("priority 0") << Map{{"c", "0"}} << "priority" << "100";
    QTest::newRow("priority 256") << Map{{"c", "256"}} << "priority" << "100";
    // Guards against narrowing before the check: the low 8 bits of 70000 are 112, which would look
    // like a valid priority. In the same way -1 in the next row would become 255.
    QTest::newRow("priority 70000") << Map{{"c", "70000"}} << "priority" << "100";
    QTest::newRow("priority -1") << Map{{"c", "-1"}} << "priority" << "100";
    QTest::newRow("priority word") << Map{{"c", "high"}} << "priority" << "100";

    // Divisor and frame skip.
    QTest::newRow("scale 4") << Map{{"s", "4"}} << "scale" << "4";
    QTest::newRow("scale long max") << Map{{"scale", "65535"}} << "scale" << "65535";
    // The scale is used as a divisor, also by the random test below, so 0 must never get through.
    // It falls back to 8.
    QTest::newRow("scale 0") << Map{{"s", "0"}} << "scale" << "8";
    QTest::newRow("frameskip 2") << Map{{"f", "2"}} << "frameskip" << "2";
    QTest::newRow("frameskip long") << Map{{"frameskip", "9"}} << "frameskip" << "9";
    // 0 is also the default, so this row cannot tell an accepted 0 from a refused one.
    QTest::newRow("frameskip 0") << Map{{"f", "0"}} << "frameskip" << "0";
    QTest::newRow("frameskip word") << Map{{"f", "many"}} << "frameskip" << "0";

    // Inactivity in seconds, stored as a 32-bit millisecond count.
    QTest::newRow("inactive 30") << Map{{"i", "30"}} << "inactiveMs" << "30000";
    // Negative seconds are accepted and keep their sign, unlike a negative priority.
    QTest::newRow("inactive negative") << Map{{"inactive", "-5"}} << "inactiveMs" << "-5000";
    QTest::newRow("inactive 0") << Map{{"i", "0"}} << "inactiveMs" << "0";
    QTest::newRow("inactive word") << Map{{"i", "soon"}} << "inactiveMs" << "0";
    // 2147483 * 1000 = 2147483000 still fits below the 32-bit limit of 2147483647. One second more
    // gives 2147484000, which is 353 too much, and the next row expects 0 for it instead of a
    // wrapped number. The two negative rows test the same edge on the other side.
    QTest::newRow("inactive largest fitting") << Map{{"i", "2147483"}} << "inactiveMs" << "2147483000";
    QTest::newRow("inactive overflowing ms") << Map{{"i", "2147484"}} << "inactiveMs" << "0";
    QTest::newRow("inactive most negative fitting") << Map{{"i", "-2147483"}} << "inactiveMs" << "-2147483000";
    QTest::newRow("inactive underflowing ms") << Map{{"i", "-2147484"}} << "inactiveMs" << "0";

    // Colour adjustment texts through _parseColorArr with integer parts.
    QTest::newRow("red") << Map{{"r", "255,10,0"}} << "red" << "[255,10,0]";
    QTest::newRow("green long") << Map{{"greenadjust", "75,210,0"}} << "green" << "[75,210,0]";
    QTest::newRow("blue blanks dropped") << Map{{"b", " 0, 10,160"}} << "blue" << "[0,10,160]";
    QTest::newRow("temperature") << Map{{"temperature", "255,255,250"}} << "temperature" << "[255,255,250]";
    QTest::newRow("red wrong count") << Map{{"r", "255,10"}} << "red" << "";
    QTest::newRow("red out of range") << Map{{"redadjust", "256,0,0"}} << "red" << "";
    // The short and the long key fill the same field. A refused text must leave that field alone
    // and not clear it, so the two-part "redadjust" does not wipe out the 1,2,3 from "r".
    QTest::newRow("refused red keeps the accepted one") << Map{{"r", "1,2,3"}, {"redadjust", "1,2"}} << "red"
                                                        << "[1,2,3]";

    // Threshold with fractional parts.
    QTest::newRow("threshold") << Map{{"d", "0.0025,0.005,0.01"}} << "threshold" << "[0.0025,0.005,0.01]";
    QTest::newRow("threshold edges") << Map{{"threshold", "1.0,0,0.5"}} << "threshold" << "[1,0,0.5]";
    QTest::newRow("threshold above 1") << Map{{"d", "1.01,0,0"}} << "threshold" << "";

    // Transform: three fractions like the threshold.
    QTest::newRow("transform") << Map{{"l", "1.0,0.01,1.0"}} << "transform" << "[1,0.01,1]";
    QTest::newRow("transform blanks") << Map{{"transform", " 1.0, 0.5,1"}} << "transform" << "[1,0.5,1]";
    QTest::newRow("transform out of range") << Map{{"l", "2,0,0"}} << "transform" << "";
    // This has three parts, so the count alone lets it pass. It is refused because "1}}" is not a
    // number; copied as typed, the braces would end up in the JSON command.
    QTest::newRow("transform injection") << Map{{"l", "1,1,1}}"}} << "transform" << "";

    // A switch: present means on, whatever the map holds for it.
    QTest::newRow("exact average") << Map{{"exact-average", ""}} << "exactAverage" << "true";

    // Both key forms carry the same text when typed together.
    QTest::newRow("both port keys") << Map{{"p", "2"}, {"port", "2"}} << "port" << "2";
    // Both keys carry a refused 0, so nothing replaces the default port.
    QTest::newRow("refused value keeps earlier good one")
        << Map{{"p", "0"}, {"port", "0"}} << "port" << "19444";
}

void TestSettings::settingsFrom_appliesTable()
{
    QFETCH(Map, options);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    // The leading :: is needed because QFETCH declares a local variable named field, which hides
    // the helper function.
    QCOMPARE(::field(Lumavane::settingsFrom(options), field), expected);
}

// Calls the parser directly, without the option map. The flag picks the rule for the parts: whole
// numbers from 0 to 255 when true, fractions from 0 to 1 when false, with both ends included. An
// expected "" means that no triple came back.
void TestSettings::parseColorArr_checksThreeNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("integers");
    QTest::addColumn<QString>("expected");

    QTest::newRow("integers") << "255,10,0" << true << "[255,10,0]";
    QTest::newRow("integer edges") << "0,255,0" << true << "[0,255,0]";
    QTest::newRow("fractions") << "0.0025,0.005,0.01" << false << "[0.0025,0.005,0.01]";
    QTest::newRow("fraction edges") << "0,1,1.0" << false << "[0,1,1]";
    // Numbers as people type them, written as JSON has them: a line of JSON must
    // never carry "+1", "01", ".5", "1." or a control character.
    QTest::newRow("blanks") << " 75, 210,0" << true << "[75,210,0]";
    QTest::newRow("trailing blank") << "1,2,3 " << true << "[1,2,3]";
    QTest::newRow("plus sign and leading zero") << "+1,01,007" << true << "[1,1,7]";
    QTest::newRow("fraction forms") << ".5,1.,+0.25" << false << "[0.5,1,0.25]";
    // Exponents are read and written out as plain decimals: 2.5E-1 becomes 0.25 and 0e0 becomes 0.
    QTest::newRow("exponent") << "1e-3,2.5E-1,0e0" << false << "[0.001,0.25,0]";
    // Minus zero compares equal to zero and so passes a range check, but its sign must not appear
    // in the output.
    QTest::newRow("negative zero") << "-0,-0.0,0" << false << "[0,0,0]";
    QTest::newRow("tab and newline") << "1\t,\n2,3\r" << true << "[1,2,3]";
    QTest::newRow("vertical tab and form feed") << "\v1,2\f,3" << true << "[1,2,3]";
    // Blanks outside ASCII are dropped too: U+00A0 before the 1 and U+2028 after the 2.
    QTest::newRow("no-break space and line separator")
        << QStringLiteral("\u00a01,2\u2028,3") << true << "[1,2,3]";
    QTest::newRow("two parts") << "255,10" << true << "";
    QTest::newRow("four parts") << "255,10,0,1" << true << "";
    QTest::newRow("no text") << "" << true << "";
    QTest::newRow("256") << "256,0,0" << true << "";
    QTest::newRow("negative") << "-1,0,0" << true << "";
    // 1.5 lies between 0 and 255, so it is refused for not being whole and not for its range.
    QTest::newRow("fraction for integer") << "1.5,0,0" << true << "";
    QTest::newRow("above one") << "1.01,0,0" << false << "";
    QTest::newRow("negative fraction") << "-0.1,0,0" << false << "";
    // Qt's conversions turn these into 0 or NaN; they must not reach a JSON command.
    QTest::newRow("empty part") << "1,,2" << true << "";
    QTest::newRow("empty fractional part") << "0.1,,0.2" << false << "";
    QTest::newRow("blank part") << "1, ,2" << true << "";
    QTest::newRow("word") << "red,0,0" << true << "";
    // Every ordered comparison with NaN is false, so a check that only asks for "below 0 or above
    // 1" would let it through.
    QTest::newRow("nan") << "nan,0,0" << false << "";
    QTest::newRow("inf") << "inf,0,0" << false << "";
    QTest::newRow("json injection") << "0]},\"command\":\"clearall,0,0" << true << "";
    QTest::newRow("json injection fractional") << "0]},\"command\":\"clearall,0,0" << false << "";
}

void TestSettings::parseColorArr_checksThreeNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, integers);
    QFETCH(QString, expected);
    // Qualified with :: for the same reason as field above: the fetched column text hides the
    // helper.
    QCOMPARE(::text(Lumavane::_parseColorArr(text, integers)), expected);
}

// Whatever is typed, every line the client would write for it is one JSON object:
// random texts for every option, built from the pieces that once got through
// (signs, leading zeros, bare dots, exponents, control characters and Unicode
// blanks beside a number) and from JSON's own punctuation.
void TestSettings::commands_areValidJson_forAnyTypedOptions()
{
    // The comma is listed three times to be drawn three times as often as another piece, which
    // makes texts with several parts more likely.
    const QStringList pieces{
        "0", "1", "7", "01", "+1", "-1", "255", "256", ".5", "1.", "0.25", "1e-3", "1E2", "-0", "nan", "inf",
        " ", "\t", "\n", "\r", "\v", "\f", QStringLiteral("\u00a0"), QStringLiteral("\u2028"), ",", ",", ",",
        "\"", "}", "]", "[", "\\", ":", "x", "0x1", "",
    };
    // Accepted and refused numbers are mixed on purpose. 1e400 is too large for a double, and
    // 1e-400 is too small to be told from zero.
    const QStringList numbers{"0", "1", "7", "01", "+1", "-1", "100", "255", "256", ".5", "1.", "0.25", "+.5",
                              "1e-3", "1E2", "-0", "0.0025", "nan", "inf", "0x1", "1e400", "1e-400"};
    const QStringList blanks{" ", "\t", "\n", "\r", "\v", "\f", QStringLiteral("\u00a0"), QStringLiteral("\u2028"),
                             QStringLiteral("\u3000"), "  "};
    // Some settings appear under both keys, such as "r" and "redadjust", so one round can give a
    // good and a bad text for the same field.
    const QStringList names{"a", "p", "c", "priority", "s", "f", "i", "r", "redadjust", "g", "b", "t",
                            "temperature", "d", "threshold", "l", "transform"};
    // Every draw moves the generator on, so changing a list or adding a draw changes all the cases
    // after it.
    QRandomGenerator random(20261220); // the same cases on every run
    int lines = 0, accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        Map options;
        for (const QString &name : names) {
            // Leaves out about a third of the options, so defaults and typed values meet in many
            // combinations.
            if (random.bounded(3) == 0)
                continue;
            QString value;
            // One value in four is a free mix of up to seven pieces. Drawing zero pieces gives an
            // option that is present but empty.
            if (random.bounded(4) == 0) { // anything
                const int parts = int(random.bounded(8));
                for (int k = 0; k < parts; ++k)
                    value += pieces.at(int(random.bounded(pieces.size())));
            } else { // numbers as people type them, mostly three
                // Only a text of three parts can become a triple, so four times in five the count
                // is three. Otherwise it is 0 to 4, to try wrong counts as well.
                const int count = random.bounded(5) == 0 ? int(random.bounded(5)) : 3;
                for (int k = 0; k < count; ++k) {
                    if (k)
                        value += QLatin1Char(',');
                    if (random.bounded(3) == 0)
                        value += blanks.at(int(random.bounded(blanks.size())));
                    value += numbers.at(int(random.bounded(numbers.size())));
                    if (random.bounded(3) == 0)
                        value += blanks.at(int(random.bounded(blanks.size())));
                }
            }
            options.insert(name, value);
        }
        const LumavaneSettings s = Lumavane::settingsFrom(options);
        // The adjustments must be counted before the image line is added below, or every round
        // would add one to accepted even when no adjustment got through.
        QList<QByteArray> written = HyperionCommands::classicAdjustments(s.adjustments, s.priority);
        accepted += int(written.size());
        // The header leaves a JSON string open. "AAAA" stands in for the image data, and the
        // quote, brace and newline after it close the message.
        written << HyperionCommands::imageHeader(s.priority, 240 / s.scale, 135 / s.scale) + "AAAA\"}\n";
        for (const QByteArray &line : written) {
            ++lines;
            // Checked apart from the JSON, because a parser takes a newline between tokens as
            // blank space and would not object. The newline ends a command, so one in the middle
            // would split it in two.
            QVERIFY2(line.endsWith('\n') && line.count('\n') == 1, line.constData());
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            // Asks for an object as well, since an array is valid JSON too but not a command. The
            // failure message includes the line itself.
            QVERIFY2(error.error == QJsonParseError::NoError && doc.isObject(),
                     qPrintable(QStringLiteral("%1 in %2").arg(error.errorString(), QString::fromUtf8(line))));
        }
    }
    qInfo("%d lines written for 3000 random command lines, %d of them adjustments, all valid JSON", lines, accepted);
    // Without this, a parser that refused every text would pass, because only the image lines
    // would be left to check.
    QVERIFY(accepted > 100); // the generator does reach accepted values
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
