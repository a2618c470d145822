// The settings file: what each line gives, what is refused and why, and the real
// lumavane reading it, with the command line winning over it.
#include "settingsfile.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>

using Map = QHash<QString, QString>;

class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void parse_givesOptionsAndWarnings_data();
    void parse_givesOptionsAndWarnings();
    void exampleFile_parsesWithoutWarnings();
    void defaultPath_followsXdgConfigHome_data();
    void defaultPath_followsXdgConfigHome();
    void lumavane_readsFileUnderCommandLine_data();
    void lumavane_readsFileUnderCommandLine();
};

void TestSettingsFile::parse_givesOptionsAndWarnings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Map>("options");
    // "line:key" of each warning, in order.
    QTest::addColumn<QStringList>("warnings");

    // Every key, alone, with a value the command line takes.
    const QList<QPair<QString, QString>> every{
        {"address", "192.168.1.20"}, {"port", "19445"},          {"priority", "50"},
        {"scale", "4"},              {"frameskip", "2"},         {"inactive", "30"},
        {"redadjust", "255,10,0"},   {"greenadjust", "75,210,0"}, {"blueadjust", "0,10,160"},
        {"temperature", "255,255,250"}, {"threshold", "0.0025,0.005,0.01"}, {"transform", "1.0,0.01,1.0"},
    };
    for (const auto &[key, value] : every)
        QTest::addRow("key %s", qPrintable(key)) << (key + " = " + value + "\n").toUtf8() << Map{{key, value}}
                                                  << QStringList{};
    QTest::newRow("key verbose") << QByteArray("verbose = true\n") << Map{{"verbose", ""}} << QStringList{};
    QTest::newRow("verbose switched off again") << QByteArray("verbose = yes\nverbose = false\n") << Map{}
                                                << QStringList{};
    QTest::newRow("key exact-average") << QByteArray("exact-average = true\n") << Map{{"exact-average", ""}}
                                       << QStringList{};
    QTest::newRow("exact-average off") << QByteArray("exact-average = on\nexact-average = no\n") << Map{}
                                       << QStringList{};

    // The defaults written out are no mistake, though the command line ignores 0.
    QTest::newRow("defaults written out")
        << QByteArray("address = localhost\nport = 19444\npriority = 100\nscale = 8\nframeskip = 0\ninactive = 0\n")
        << Map{{"address", "localhost"}, {"port", "19444"}, {"priority", "100"}, {"scale", "8"},
               {"frameskip", "0"}, {"inactive", "0"}}
        << QStringList{};
    QTest::newRow("comments, blanks, no spaces, quotes")
        << QByteArray("# a comment\n\n   \n\t# port = 1\nscale=4   # four\n  port   =  19445  \n"
                      "redadjust = \"255,10,0\"\n")
        << Map{{"scale", "4"}, {"port", "19445"}, {"redadjust", "255,10,0"}} << QStringList{};
    QTest::newRow("CRLF line ends") << QByteArray("scale = 4\r\nport = 19445\r\n")
                                    << Map{{"scale", "4"}, {"port", "19445"}} << QStringList{};
    QTest::newRow("a later line wins") << QByteArray("scale = 2\nscale = 3\n") << Map{{"scale", "3"}}
                                       << QStringList{};
    QTest::newRow("empty file") << QByteArray() << Map{} << QStringList{};

    // One warning per bad line, naming line and key; the other lines still apply.
    const QList<QPair<QString, QString>> bad{
        {"port", "0"},           {"port", "70000"},       {"port", "abc"},        {"priority", "256"},
        {"priority", "0"},       {"scale", "0"},          {"scale", "-2"},        {"frameskip", "x"},
        {"inactive", "soon"},    {"inactive", "3000000"}, {"redadjust", "256,0,0"}, {"greenadjust", "1,2"},
        {"blueadjust", "a,b,c"}, {"temperature", "1,2,3,4"}, {"threshold", "2,0,0"}, {"transform", "0.5,-1,0"},
        {"address", ""},         {"port", ""},            {"verbose", "maybe"},    {"exact-average", "exact"},
    };
    for (const auto &[key, value] : bad)
        QTest::addRow("bad %s = '%s'", qPrintable(key), qPrintable(value))
            << ("scale = 4\n" + key + " = " + value + "\nport = 19445\n").toUtf8()
            << Map{{"scale", "4"}, {"port", "19445"}}
            << QStringList{"2:" + key};
    QTest::newRow("unknown keys")
        << QByteArray("colour = red\np = 1\nhelp = 1\nversion = 1\nconfig = /etc/x\n--port = 1\nscale = 4\n")
        << Map{{"scale", "4"}}
        << QStringList{"1:colour", "2:p", "3:help", "4:version", "5:config", "6:--port"};
    // An action, not a setting: a file that said it would forget the screen at every start.
    QTest::newRow("forget-screen is no key") << QByteArray("forget-screen = true\ncapture = qt\n")
                                             << Map{{"capture", "qt"}} << QStringList{"1:forget-screen"};
    QTest::newRow("a line without =") << QByteArray("scale 4\nport = 19445\n") << Map{{"port", "19445"}}
                                      << QStringList{"1:scale 4"};
}

void TestSettingsFile::parse_givesOptionsAndWarnings()
{
    QFETCH(QByteArray, text);
    QFETCH(Map, options);
    QFETCH(QStringList, warnings);

    const SettingsFile::Result r = SettingsFile::parse(text, QStringLiteral("/some/lumavane.conf"));
    QVERIFY(r.error.isEmpty());
    QCOMPARE(r.options, options);
    QVERIFY2(r.warnings.size() == warnings.size(), qPrintable(r.warnings.join('\n')));
    for (int i = 0; i < warnings.size(); ++i) {
        const QString line = warnings.at(i).section(':', 0, 0);
        const QString key = warnings.at(i).section(':', 1);
        QVERIFY2(r.warnings.at(i).startsWith("/some/lumavane.conf:" + line + ": "), qPrintable(r.warnings.at(i)));
        QVERIFY2(r.warnings.at(i).contains('"' + key + '"'), qPrintable(r.warnings.at(i)));
    }
}

// The installed example: every key commented out, and every one of them valid
// once its comment sign is taken away.
void TestSettingsFile::exampleFile_parsesWithoutWarnings()
{
    QFile f(QStringLiteral(LUMAVANE_SOURCE_DIR "/packaging/lumavane.conf"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    const SettingsFile::Result asShipped = SettingsFile::parse(text, f.fileName());
    QVERIFY2(asShipped.warnings.isEmpty(), qPrintable(asShipped.warnings.join('\n')));
    QCOMPARE(asShipped.options, Map{});

    static const QRegularExpression keyLine(QStringLiteral("^#([a-z-]+ = .*)$"),
                                            QRegularExpression::MultilineOption);
    QByteArray uncommented;
    QStringList keys;
    for (auto it = keyLine.globalMatch(QString::fromUtf8(text)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        uncommented += m.captured(1).toUtf8() + '\n';
        keys << m.captured(1).section(' ', 0, 0);
    }
    const SettingsFile::Result all = SettingsFile::parse(uncommented, f.fileName());
    QVERIFY2(all.warnings.isEmpty(), qPrintable(all.warnings.join('\n')));
    // Every option of --help that a file can set has its line.
    QStringList expected{"address", "port", "priority", "scale", "frameskip", "inactive", "redadjust",
                         "greenadjust", "blueadjust", "temperature", "threshold", "transform", "shrink",
                         "capture", "output", "max-rate", "token-file", "verbose", "exact-average"};
    for (const QString &k : expected)
        QVERIFY2(keys.contains(k), qPrintable(k));
    // All but the switches, whose example lines say false: a switch that is off sets
    // nothing.
    expected.removeOne("verbose");
    expected.removeOne("exact-average");
    QStringList set = all.options.keys();
    set.sort();
    expected.sort();
    QCOMPARE(set, expected);
}

void TestSettingsFile::defaultPath_followsXdgConfigHome_data()
{
    QTest::addColumn<QByteArray>("xdg");
    QTest::addColumn<QString>("path");
    QTest::newRow("set") << QByteArray("/x/conf") << "/x/conf/lumavane/lumavane.conf";
    QTest::newRow("empty") << QByteArray("") << QDir::homePath() + "/.config/lumavane/lumavane.conf";
    QTest::newRow("relative, so invalid") << QByteArray("conf") << QDir::homePath() + "/.config/lumavane/lumavane.conf";
}

void TestSettingsFile::defaultPath_followsXdgConfigHome()
{
    QFETCH(QByteArray, xdg);
    QFETCH(QString, path);
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", xdg);
    const QString got = SettingsFile::defaultPath();
    qputenv("XDG_CONFIG_HOME", saved);
    QCOMPARE(got, path);
}

void TestSettingsFile::lumavane_readsFileUnderCommandLine_data()
{
    QTest::addColumn<QByteArray>("text"); // <A> and <B>: the ports of two servers
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("usualPlace"); // in $XDG_CONFIG_HOME, not named by --config
    QTest::addColumn<QString>("connectsTo"); // A, B or "" for an exit
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");

    const QByteArray ab = "address = 127.0.0.1\nport = <A>\n";
    QTest::newRow("file alone") << ab << QStringList{} << false << "A" << 0 << "";
    QTest::newRow("file in the usual place") << ab << QStringList{} << true << "A" << 0 << "";
    QTest::newRow("--port wins") << ab << QStringList{"--port=<B>"} << true << "B" << 0 << "";
    // The short name on the command line and the long one in the file are two keys
    // of a hash: were both handed on, the hash's order, seeded anew in every process,
    // would pick one. Several runs make a file that wins show up in one of them.
    for (int run = 1; run <= 4; ++run) {
        QTest::addRow("-p wins (run %d)", run) << ab << QStringList{"-p", "<B>"} << false << "B" << 0 << "";
        QTest::addRow("-a wins (run %d)", run) << QByteArray("address = 192.0.2.1\nport = <A>\n")
                                               << QStringList{"-a", "127.0.0.1"} << false << "A" << 0 << "";
    }
    QTest::newRow("a bad line is skipped, with a warning")
        << QByteArray("address = 127.0.0.1\nport = <A>\nscale = big\n") << QStringList{} << false << "A" << 0
        << "lumavane.conf:3: bad value \"big\" for \"scale\"";
    QTest::newRow("refused port, command line gives one")
        << QByteArray("address = 127.0.0.1\nport = none\n") << QStringList{"-p", "<B>"} << false << "B" << 0
        << "lumavane.conf:2: bad value \"none\" for \"port\"";
    // A usage error, as on the command line: the service fails. (An address alone
    // names a server announced on the local network: tst_discovery.)
    QTest::newRow("no address anywhere") << QByteArray("port = <A>\n") << QStringList{} << false << "" << 2
                                         << "Hyperion address missing.";
    QTest::newRow("--config names a missing file") << QByteArray() << QStringList{"--config", "<dir>/none.conf"}
                                                   << false << "" << 1 << "cannot read the settings file";
    // No file that is not a regular one is read: a FIFO would hold up the start for
    // good, a device would be read until memory runs out.
    QTest::newRow("--config names a FIFO") << QByteArray() << QStringList{"--config", "<dir>/fifo"} << false << ""
                                           << 1 << "cannot read the settings file";
    QTest::newRow("--config names /dev/zero") << QByteArray() << QStringList{"--config", "/dev/zero"} << false
                                              << "" << 1 << "cannot read the settings file /dev/zero";
    QTest::newRow("the usual place links to /dev/zero") << QByteArray("<link /dev/zero>") << QStringList{} << true
                                                        << "" << 1 << "cannot read the settings file";
    QTest::newRow("--config names a directory") << QByteArray() << QStringList{"--config", "<dir>"} << false << ""
                                                << 1 << "cannot read the settings file";
    QTest::newRow("a file over 64 KiB") << QByteArray("address = 127.0.0.1\nport = <A>\n") + QByteArray(64 * 1024, '#')
                                        << QStringList{} << false << "" << 1 << "64 KiB";
    // A file of junk says so in a few lines, not in one line per line.
    QByteArray junk = "address = 127.0.0.1\nport = <A>\n";
    for (int i = 0; i < 5000; ++i)
        junk += "junk\n";
    QTest::newRow("5000 junk lines, ten warnings") << junk << QStringList{} << false << "A" << 0
                                                   << "lumavane.conf: 4990 more lines ignored";
    // The token is read at the start too: a FIFO there must not hold up the first connection.
    QTest::newRow("token file is a FIFO") << QByteArray("address = 127.0.0.1\nport = <A>\ntoken-file = <dir>/fifo\n")
                                          << QStringList{} << false << "A" << 0 << "Cannot read the token file";
}

void TestSettingsFile::lumavane_readsFileUnderCommandLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, args);
    QFETCH(bool, usualPlace);
    QFETCH(QString, connectsTo);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);

    QTcpServer a, b;
    QVERIFY(a.listen(QHostAddress::LocalHost, 0));
    QVERIFY(b.listen(QHostAddress::LocalHost, 0));
    const QString portA = QString::number(a.serverPort());
    const QString portB = QString::number(b.serverPort());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.path() + QString::fromLatin1(usualPlace ? "/lumavane/lumavane.conf" : "/lumavane.conf");
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    text.replace("<A>", portA.toUtf8()).replace("<B>", portB.toUtf8()).replace("<dir>", dir.path().toUtf8());
    if (text.startsWith("<link ")) {
        QVERIFY(QFile::link(QString::fromUtf8(text.mid(6, text.size() - 7)), file));
    } else {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    const QByteArray fifo = QFile::encodeName(dir.path() + QStringLiteral("/fifo"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    args.replaceInStrings("<A>", portA).replaceInStrings("<B>", portB).replaceInStrings("<dir>", dir.path());
    if (!usualPlace && !args.contains("--config"))
        args << "--config" << file;

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir.path());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(LUMAVANE_BIN), args);
    QVERIFY(p.waitForStarted());
    QByteArray err;
    QElapsedTimer started;
    started.start();
    if (connectsTo.isEmpty()) {
        const bool ended = p.waitForFinished(30000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        err = p.readAllStandardError();
        QVERIFY2(ended, QByteArray("lumavane did not end\n" + err).constData());
        QCOMPARE(p.exitCode(), exitCode);
        // Nothing it reads at the start may hold it up: an exit comes at once.
        QVERIFY2(started.elapsed() < 5000, qPrintable(QString::number(started.elapsed())));
    } else {
        QTcpServer &want = connectsTo == "A" ? a : b;
        QTcpServer &other = connectsTo == "A" ? b : a;
        const bool connected = want.waitForNewConnection(30000);
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(10000));
        err = p.readAllStandardError();
        QVERIFY2(connected, err.constData());
        QVERIFY(!other.hasPendingConnections());
        QCOMPARE(p.exitCode(), 0);
    }
    QVERIFY2(err.contains(stderrHas.toUtf8()), err.constData());
    QVERIFY2(!err.contains("line ignored") || !stderrHas.isEmpty(), err.constData());
    // However much is wrong with the file, the log says it in a dozen lines at most.
    QVERIFY2(err.count("lumavane.conf:") <= 11, qPrintable(QString::number(err.count("lumavane.conf:"))));
    if (exitCode == 1)
        QCOMPARE(err.count('\n'), 1);
    if (exitCode == 2) // the line, then the usage
        QVERIFY2(err.startsWith(QByteArray(stderrHas.toUtf8() + "\nUsage: ")), err.constData());
}

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
