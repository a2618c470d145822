// The OptionMap that start-up hands to the pipeline, built from argument lists.
#include "options.h"

#include <QCommandLineParser>
#include <QtTest>

using Map = QHash<QString, QString>;
// Checks how typed arguments become an option map and which of its values are then refused. The
// first test runs argument lists through declareOptions, a real parser and optionMap; the last
// feeds hand-built maps straight to refusedValues, so a parsing failure cannot hide a failure
// there. Between them, the help text is checked for its entries and their order. The alias is
// needed because the comma in the hash type would split a macro's arguments.
Q_DECLARE_METATYPE(Map)

class TestOptions : public QObject
{
    Q_OBJECT

private slots:
    void optionMap_holdsTypedNamesWithLastValue_data();
    void optionMap_holdsTypedNamesWithLastValue();
    void declareOptions_listsTwelveOptionsInHelpOrder();
    void refusedValues_nameEachIgnoredValueOnce_data();
    void refusedValues_nameEachIgnoredValueOnce();
};

void TestOptions::optionMap_holdsTypedNamesWithLastValue_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Map>("expected");

    // Keys are the names without their dashes.
    QTest::newRow("short forms") << QStringList{"-a", "127.0.0.1", "-p", "19444"}
                                 << Map{{"a", "127.0.0.1"}, {"p", "19444"}};
    QTest::newRow("equals and separate value")
        << QStringList{"--address=10.0.0.1", "--port", "19444", "--scale", "4"}
        << Map{{"address", "10.0.0.1"}, {"port", "19444"}, {"scale", "4"}};
    QTest::newRow("repeated long name keeps last") << QStringList{"--port", "1", "--port", "2"}
                                                   << Map{{"port", "2"}};
    // One key for each name typed, both with the option's last value: "-p 1 --port 2" gives "2"
    // under "p" as well.
    QTest::newRow("short then long share the last value")
        << QStringList{"-p", "1", "--port", "2"} << Map{{"p", "2"}, {"port", "2"}};
    // A stray word does not end option parsing: the "-p 1" after it still counts.
    QTest::newRow("positional arguments ignored")
        << QStringList{"-a", "h", "stray", "-p", "1", "more"} << Map{{"a", "h"}, {"p", "1"}};
    QTest::newRow("not given means no key") << QStringList{"-a", "h"} << Map{{"a", "h"}};
    // The spaces must come through unchanged, so optionMap may not tidy what was typed.
    QTest::newRow("value kept untrimmed") << QStringList{"-r", " 255, 10,0 "} << Map{{"r", " 255, 10,0 "}};
    QTest::newRow("empty value") << QStringList{"--address="} << Map{{"address", ""}};
    // Asking QCommandLineParser for a switch's value only earns a warning.
    QTest::newRow("switches carry no value") << QStringList{"--verbose", "-a", "h", "--forget-screen"}
                                             << Map{{"verbose", ""}, {"a", "h"}, {"forget-screen", ""}};
    QTest::newRow("exact average, a switch") << QStringList{"--exact-average", "--shrink", "cpu"}
                                             << Map{{"exact-average", ""}, {"shrink", "cpu"}};
    QTest::newRow("every option")
        << QStringList{"-a", "x", "-p", "1", "-c", "2", "-s", "3", "-f", "4", "-i", "5", "-r", "6",
                       "-g", "7", "-b", "8", "-t", "9", "-d", "10", "-l", "11"}
        << Map{{"a", "x"}, {"p", "1"}, {"c", "2"}, {"s", "3"}, {"f", "4"}, {"i", "5"},
               {"r", "6"}, {"g", "7"}, {"b", "8"}, {"t", "9"}, {"d", "10"}, {"l", "11"}};
}

void TestOptions::optionMap_holdsTypedNamesWithLastValue()
{
    QFETCH(QStringList, args);
    QFETCH(Map, expected);

    // The pattern matches any warning that has text. It is set before the parser is used, so a
    // warning while declaring, parsing or building the map fails the row.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QCommandLineParser parser;
    LumavaneCli::declareOptions(parser);
    // QCommandLineParser takes the first entry as the program name; without this one, a leading
    // "-a" would be skipped.
    args.prepend(QStringLiteral("lumavane"));
    QVERIFY2(parser.parse(args), qPrintable(parser.errorText()));
    // Whole maps are compared, so a surplus key, such as one for an option not typed, fails too.
    QCOMPARE(LumavaneCli::optionMap(parser), expected);
}

void TestOptions::declareOptions_listsTwelveOptionsInHelpOrder()
{
    QCommandLineParser parser;
    LumavaneCli::declareOptions(parser);
    QVERIFY(parser.parse({QStringLiteral("lumavane")}));
    const QString help = parser.helpText();
    const char *order[] = {"-h, --help", "-v, --version", "-a, --address <address>",
                           "-p, --port <port>", "-c, --priority <number>", "-s, --scale <scale>",
                           "-f, --frameskip <frameskip>", "-i, --inactive <seonds>",
                           "-r, --redadjust <value>", "-g, --greenadjust <value>",
                           "-b, --blueadjust <value>", "-t, --temperature <value>",
                           "-d, --threshold <value>", "-l, --transform <value>"};
    // indexOf gives -1 for missing text, and -1 > -1 is false, so even a missing first entry
    // fails.
    qsizetype at = -1;
    for (const char *entry : order) {
        const qsizetype next = help.indexOf(QLatin1String(entry));
        // Each entry must start after the one before, which proves presence and order in one
        // check.
        QVERIFY2(next > at, entry);
        at = next;
    }
    QVERIFY(help.contains(QLatin1String("Lumavane for Wayland using Qt")));
}

void TestOptions::refusedValues_nameEachIgnoredValueOnce_data()
{
    QTest::addColumn<Map>("options");
    QTest::addColumn<QStringList>("lines");

    // Builds the expected line; the name is passed with its dashes, though the map's keys have
    // none.
    auto bad = [](const char *value, const char *name) {
        return QStringLiteral("command line: bad value \"%1\" for \"%2\"; option ignored")
            .arg(QLatin1String(value), QLatin1String(name));
    };
    QTest::newRow("all taken") << Map{{"a", "h"}, {"p", "19444"}, {"s", "4"}, {"shrink", "cpu"}} << QStringList{};
    // The leading digits are not salvaged: "1944x" is refused whole and quoted as typed.
    QTest::newRow("a port with junk") << Map{{"a", "h"}, {"p", "1944x"}} << QStringList{bad("1944x", "-p")};
    // One above 65535, the highest port number.
    QTest::newRow("long name as typed") << Map{{"port", "65536"}} << QStringList{bad("65536", "--port")};
    // Both names hold the option's last value: one line, the long name.
    QTest::newRow("short and long") << Map{{"p", "x"}, {"port", "x"}} << QStringList{bad("x", "--port")};
    // A QHash keeps no order of its own, so refusedValues itself must put "-c", "-r", "-d" and
    // "--capture" in this sequence.
    QTest::newRow("in help order") << Map{{"capture", "x11"}, {"c", "256"}, {"r", "1,2"}, {"d", "2,0,0"}}
                                   << QStringList{bad("256", "-c"), bad("1,2", "-r"), bad("2,0,0", "-d"),
                                                  bad("x11", "--capture")};
    // 0 is the documented default of these two, not a refused value.
    QTest::newRow("frameskip and inactive 0") << Map{{"f", "0"}, {"inactive", "0"}} << QStringList{};
    QTest::newRow("frameskip and inactive words") << Map{{"f", "some"}, {"inactive", "soon"}}
                                                  << QStringList{bad("some", "-f"), bad("soon", "--inactive")};
    QTest::newRow("empty token file") << Map{{"token-file", ""}} << QStringList{bad("", "--token-file")};
    QTest::newRow("switches and config are not values")
        << Map{{"verbose", ""}, {"forget-screen", ""}, {"config", ""}, {"exact-average", ""}} << QStringList{};
}

void TestOptions::refusedValues_nameEachIgnoredValueOnce()
{
    QFETCH(Map, options);
    QFETCH(QStringList, lines);

    // List equality covers order and count, so a line reported twice fails.
    QCOMPARE(LumavaneCli::refusedValues(options), lines);
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestOptions)
#include "tst_options.moc"
