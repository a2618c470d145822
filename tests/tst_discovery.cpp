// Servers found on the local network. The announcement's fields as read from the
// resolver's answer (no network); then a real one: two machines made of network
// namespaces joined by a veth pair (tests/scripts/mdns-lan.sh), each with its own
// system bus and avahi-daemon, avahi-publish announcing beside mock-server on the
// server side, and lumavane on the client side, on the test's Xvfb display.
#include "e2esupport.h"
#include "qtestcompat.h"
#include "serverrecords.h"
#include "sysinfoprobe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

using e2e::ChildProcess;

namespace {

const QString kServerAddress = QStringLiteral("169.254.77.2");
// Added to the server's side when a test moves the server. The expected log lines spell both
// addresses out again, so a change here has to be made there as well.
const QString kMovedAddress = QStringLiteral("169.254.77.3");

// Avahi's first announcement takes a second or two; a loaded machine, more.
constexpr int kAnnounceMs = 30000;
// Bounds the wait for a connection or a first picture. It is longer than kAnnounceMs because the
// client has to find the server before it can connect.
constexpr int kPictureMs = 40000;

QString lanScript()
{
    // The macro must expand to a string literal, since it is joined to the rest of the path while
    // compiling.
    return QStringLiteral(LUMAVANE_SOURCE_DIR "/tests/scripts/mdns-lan.sh");
}

// The two machines, taken down again when the object goes.
class Lan
{
public:
    // A failing QVERIFY returns from the test at once, so taking the machines down is left to the
    // destructor and happens on that path too.
    ~Lan() { stop(); }

    // On failure it returns false and writes the reason to *why, which must therefore not be null.
    // With clientAvahi false the client side gets no avahi-daemon, which the tests without a
    // resolver need.
    bool start(QString *why, bool clientAvahi = true)
    {
        if (!_dir.isValid()) {
            *why = QStringLiteral("no scratch directory");
            return false;
        }
        QStringList args{QStringLiteral("start"), _dir.path()};
        if (!clientAvahi)
            args << QStringLiteral("--no-client-avahi");
        QProcess p;
        p.start(lanScript(), args);
        // waitForFinished() is false both when the script could not be started and when it ran out
        // of its 60 s, so either ends up here along with a non-zero exit code.
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            *why = QStringLiteral("mdns-lan.sh start failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
            return false;
        }
        // Set only once the script has succeeded. stop() asks the script to take down only what is
        // marked as up here.
        _up = true;
        return true;
    }

    void stop()
    {
        // What runs on the machines goes before them.
        _children.clear();
        // Makes stop() harmless to repeat: an explicit call clears _up, and the one from the
        // destructor then returns here.
        if (!_up)
            return;
        QProcess p;
        p.start(lanScript(), {QStringLiteral("stop"), _dir.path()});
        p.waitForFinished(30000);
        _up = false;
    }

    // Runs a program on one side, ended with the Lan (or by the caller first).
    ChildProcess &run(const QString &side, const QStringList &command, const QString &workDir = QString(),
                      const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        // Each child is held by pointer, so a reference handed out earlier stays valid when the
        // vector grows; the tests keep several at once. After stop() those references are dead.
        _children.push_back(std::make_unique<ChildProcess>());
        ChildProcess &child = *_children.back();
        // The mock servers are given a scratch directory here and leave their received frames in
        // it, which is where pictureCount() looks.
        if (!workDir.isEmpty())
            child.process().setWorkingDirectory(workDir);
        // What is started is the script, with "run", the scratch directory and the side put before
        // the command. The environment is given to the script, which is how startLumavane() gets
        // its settings directory through to the program.
        child.start(lanScript(), QStringList{QStringLiteral("run"), _dir.path(), side} + command, env);
        return child;
    }

    // An address more on the server's side of the veth.
    bool addServerAddress(const QString &address)
    {
        // Runs "ip addr add" on the server side. The address joins the existing one and does not
        // replace it. The /16 prefix puts it in the same network as the first, so it is reached
        // over the veth directly.
        QProcess p;
        p.start(lanScript(), {QStringLiteral("run"), _dir.path(), QStringLiteral("server"), QStringLiteral("ip"),
                              QStringLiteral("addr"), QStringLiteral("add"), address + QStringLiteral("/16"),
                              QStringLiteral("dev"), QStringLiteral("vs")});
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }

    // Stops or starts the side's avahi-daemon.
    bool avahi(const QString &side, const QString &what)
    {
        // The side is "client" or "server" and the second word "start" or "stop", both handed to
        // the script unchanged. True means the script finished in time with exit code 0.
        QProcess p;
        p.start(lanScript(), {QStringLiteral("avahi"), _dir.path(), side, what});
        return p.waitForFinished(20000) && p.exitCode() == 0;
    }

    QString path() const { return _dir.path(); }

private:
    // Every call to the script passes this path, which tells it which pair of machines is meant.
    // The destructor body runs stop() before members are destroyed, so the directory is still
    // there when the script needs it.
    QTemporaryDir _dir;
    bool _up = false;
    std::vector<std::unique_ptr<ChildProcess>> _children;
};

bool waitForText(ChildProcess &child, const QByteArray &text, int timeoutMs)
{
    // Also stops waiting when the child has exited, so a crash does not cost the full timeout.
    // That makes the wait succeed without the text, hence the second look. It searches all output
    // so far: a text that was already there matches at once, so a repeated message has to be
    // counted instead.
    return QTest::qWaitFor([&] { return child.stderrSoFar().contains(text) || !child.isRunning(); }, timeoutMs)
        && child.stderrSoFar().contains(text);
}

// avahi-publish -s: the service stays announced while it runs.
ChildProcess &announce(Lan &lan, const QStringList &args, QString *why)
{
    // A failure is reported only through *why; the process is returned either way. *why is not
    // cleared on success, so it must be empty before the call and be checked after it.
    ChildProcess &p = lan.run(QStringLiteral("server"), QStringList{QStringLiteral("avahi-publish"), QStringLiteral("-s")} + args);
    // It says so on standard error once the name is established.
    if (!waitForText(p, "Established under name", kAnnounceMs))
        *why = QStringLiteral("avahi-publish: ") + QString::fromLocal8Bit(p.stderrSoFar());
    return p;
}

QStringList hyperionNg(const QString &name)
{
    // The arguments in the order "avahi-publish -s" takes them: name, service type, port, then the
    // TXT entries. Options such as -H have to be put in front of this list.
    return {name, QStringLiteral("_hyperiond-json._tcp"), QStringLiteral("19444"), QStringLiteral("id=4f1b2c"),
            QStringLiteral("version=2.2.1")};
}

int pictureCount(const QString &dir)
{
    // Looks at the directory anew on each call, so it can be polled while a mock server is still
    // writing.
    return int(QDir(dir).entryList({QStringLiteral("received_frame_*.png")}, QDir::Files).size());
}

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the tests and, if it fails, runs none of them.
    void initTestCase();
    void announcement_readAsServer_data();
    void announcement_readAsServer();
    void sysinfoProbe_confirmsAnAssumedPort_data();
    void sysinfoProbe_confirmsAnAssumedPort();
    void listServers_namesEachAnnouncedServer();
    void stream_findsTheOneServer_withEmptySettingsFile();
    void twoServers_listedAndNoneGuessed_untilOneIsNamed();
    void movedServer_isFollowedAtTheNextConnection();
    void resolverRestart_isFollowed();
    void noResolver_saidInOneLine_data();
    void noResolver_saidInOneLine();

private:
    // lumavane on the client side with an empty settings file (or the given text).
    ChildProcess &startLumavane(Lan &lan, const QByteArray &settings = QByteArray());

    // Shared by the whole run; each start of lumavane gets a subdirectory of its own in it.
    QTemporaryDir _config;
    // One pattern serves all tests and stays up until the test object goes, because the streaming
    // tests need something on the screen that they can refresh.
    std::unique_ptr<e2e::TestPattern> _pattern;
};

void TestDiscovery::initTestCase()
{
    // A screen that changes, so pictures keep coming.
    _pattern = std::make_unique<e2e::TestPattern>();
    QString why;
    QVERIFY2(_pattern->start(&why), qPrintable(why));
    QVERIFY(_pattern->show(e2e::kWarm) > 0);
}

ChildProcess &TestDiscovery::startLumavane(Lan &lan, const QByteArray &settings)
{
    // Named after the current time in milliseconds, so a second start in the same test does not
    // reuse the settings of the first. Two starts within one millisecond would share a directory.
    const QString dir = _config.path() + QStringLiteral("/") + QString::number(QDateTime::currentMSecsSinceEpoch());
    QDir().mkpath(dir + QStringLiteral("/lumavane"));
    QFile file(dir + QStringLiteral("/lumavane/lumavane.conf"));
    if (file.open(QIODevice::WriteOnly))
        file.write(settings);
    // Closing writes out what is still buffered; the program started below must find the complete
    // text.
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the program at this directory in place of the settings of whoever runs the tests,
    // which could name a server and bypass the search.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir);
    return lan.run(QStringLiteral("client"), {QStringLiteral(LUMAVANE_BIN)}, QString(), env);
}

void TestDiscovery::announcement_readAsServer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QList<QByteArray>>("txt");
    QTest::addColumn<QString>("line"); // the --list-servers line; empty: not a server
    QTest::addColumn<QStringList>("names"); // what address = NAME may say to pick it

    // The two service types that are read as servers. The type decides the product name in the
    // line and whether the announced port is the JSON port.
    const QString ng = QStringLiteral("_hyperiond-json._tcp");
    const QString hdr = QStringLiteral("_hyperhdr-http._tcp");
    // The names column shows what picks a server: its name in either case, the name with ".local",
    // or its address.
    QTest::newRow("Hyperion.ng") << "living-room" << ng << "192.168.1.20" << 19444
                                 << QList<QByteArray>{"id=4f1b", "version=2.2.1"}
                                 << "living-room 192.168.1.20 19444 Hyperion.ng 2.2.1"
                                 << QStringList{"living-room", "LIVING-ROOM", "living-room.local", "192.168.1.20"};
    // The TXT key is found whatever its case, the announced port is used as it is, and a missing
    // id does no harm.
    QTest::newRow("another port, keys in capitals") << "tv" << ng << "10.0.0.7" << 19400
                                                   << QList<QByteArray>{"VERSION=2.0.16"}
                                                   << "tv 10.0.0.7 19400 Hyperion.ng 2.0.16" << QStringList{"tv"};
    // Without a version the line simply ends after the product name, with no blank or placeholder
    // behind it.
    QTest::newRow("no version announced") << "tv" << ng << "10.0.0.7" << 19444 << QList<QByteArray>{"id=1"}
                                          << "tv 10.0.0.7 19444 Hyperion.ng" << QStringList{"tv"};
    // HyperHDR announces its web interface: the JSON port is the usual one, assumed.
    QTest::newRow("HyperHDR") << "kitchen:8090" << hdr << "192.168.1.21" << 8090
                              << QList<QByteArray>{"version=21.0.0.0"}
                              << "kitchen:8090 192.168.1.21 19444 HyperHDR 21.0.0.0 (port assumed)"
                              << QStringList{"kitchen:8090", "kitchen", "192.168.1.21"};
    // Announced text never splits a line or a column.
    QTest::newRow("version with a line feed and blanks")
        << "tv" << ng << "10.0.0.7" << 19444 << QList<QByteArray>{"version=2.2\n1 x"}
        << "tv 10.0.0.7 19444 Hyperion.ng 2.2_1_x" << QStringList{"tv"};
    // Quotes keep the name a single column in the line. They are not part of the name: matching
    // uses the plain text and ignores case.
    QTest::newRow("a name with blanks is quoted") << "Living Room" << ng << "10.0.0.7" << 19444
                                                  << QList<QByteArray>{} << "\"Living Room\" 10.0.0.7 19444 Hyperion.ng"
                                                  << QStringList{"living room"};
    // 100 digits go in and 64 come out, so an announcement cannot make the line grow without
    // limit.
    QTest::newRow("a long version is cut") << "tv" << ng << "10.0.0.7" << 19444
                                           << QList<QByteArray>{"version=" + QByteArray(100, '9')}
                                           << "tv 10.0.0.7 19444 Hyperion.ng " + QString(64, QLatin1Char('9'))
                                           << QStringList{"tv"};
    // This row and the two after it must be turned down: a foreign service type, an empty address
    // and port 0 each leave nothing to connect to.
    QTest::newRow("another service type") << "printer" << "_ipp._tcp" << "10.0.0.7" << 631 << QList<QByteArray>{}
                                          << "" << QStringList{};
    QTest::newRow("no address") << "tv" << ng << "" << 19444 << QList<QByteArray>{} << "" << QStringList{};
    QTest::newRow("port 0") << "tv" << ng << "10.0.0.7" << 0 << QList<QByteArray>{} << "" << QStringList{};
}

void TestDiscovery::announcement_readAsServer()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QList<QByteArray>, txt);
    QFETCH(QString, line);
    QFETCH(QStringList, names);

    ServerRecords::Server server;
    // Builds the host name from the part before the colon: "kitchen:8090" gives "kitchen.local".
    // That is why the HyperHDR row can expect plain "kitchen" to match.
    const QString host = name.section(QLatin1Char(':'), 0, 0) + QStringLiteral(".local");
    const bool read = ServerRecords::fromResolved(name, type, host, address, quint16(port), txt, &server);
    // An empty expected line stands for "not a server", so the return value is checked in every
    // row. The test ends there for refused ones, whose record has nothing to compare.
    QCOMPARE(read, !line.isEmpty());
    if (!read)
        return;
    QCOMPARE(ServerRecords::listLine(server), line);
    for (const QString &n : names)
        QVERIFY2(ServerRecords::matches(server, n), qPrintable(n));
    // Neither of these occurs in the table, so a matches() that accepted everything would fail
    // here.
    QVERIFY(!ServerRecords::matches(server, QStringLiteral("elsewhere")));
    QVERIFY(!ServerRecords::matches(server, QStringLiteral("10.9.9.9")));
}

void TestDiscovery::sysinfoProbe_confirmsAnAssumedPort_data()
{
    QTest::addColumn<QByteArray>("answer"); // what the port answers to "sysinfo"; "-" for nothing listening
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("dialect");
    QTest::addColumn<QString>("version");

    QTest::newRow("HyperHDR") << QByteArray("{\"command\":\"sysinfo\",\"success\":true,\"tan\":1,"
                                            "\"info\":{\"hyperhdr\":{\"version\":\"21.0.0.0\"}}}\n")
                              << true << int(HyperionDialects::Dialect::HyperHdr) << "21.0.0.0";
    // The probe has to report the server that really answers: on an assumed HyperHDR port this may
    // turn out to be a Hyperion.ng.
    QTest::newRow("Hyperion.ng there instead")
        << QByteArray("{\"command\":\"sysinfo\",\"success\":true,\"tan\":1,"
                      "\"info\":{\"hyperion\":{\"version\":\"2.2.1\"}}}\n")
        << true << int(HyperionDialects::Dialect::Ng) << "2.2.1";
    // A reply with success false does not confirm the port, although something is listening there.
    QTest::newRow("refused") << QByteArray("{\"command\":\"sysinfo\",\"success\":false}\n") << false
                             << int(HyperionDialects::Dialect::Unknown) << "";
    // The connection is accepted but nothing is written back, so only the probe's own time limit
    // can end this one.
    QTest::newRow("silent") << QByteArray() << false << int(HyperionDialects::Dialect::Unknown) << "";
    QTest::newRow("nothing listens") << QByteArray("-") << false << int(HyperionDialects::Dialect::Unknown) << "";
}

void TestDiscovery::sysinfoProbe_confirmsAnAssumedPort()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, answered);
    QFETCH(int, dialect);
    QFETCH(QString, version);

    QTcpServer server;
    // Port 0 lets the system choose a free port, so runs side by side do not collide.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    QList<QTcpSocket *> peers;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        peers << peer;
        // Writes the answer only after a question with "sysinfo" in it has come in, so a probe
        // that never asked would get nothing.
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, answer] {
            if (peer->readAll().contains("\"sysinfo\"") && !answer.isEmpty())
                peer->write(answer);
        });
    });
    // Closed only after the port was noted: the probe then tries a port that was free a moment ago
    // and where nobody listens any more.
    if (answer == "-")
        server.close();

    QElapsedTimer took;
    took.start();
    // The last argument is the probe's time limit in milliseconds. There is no separate start
    // call: constructing the probe sets it off.
    SysinfoProbe probe(QStringLiteral("127.0.0.1"), port, 1500);
    int calls = 0;
    bool gotAnswer = false;
    HyperionDialects::Dialect gotDialect = HyperionDialects::Dialect::Unknown;
    QString gotVersion;
    // Connected after construction, so done() must not be emitted from within the constructor; it
    // would be missed and the wait below would run out.
    QObject::connect(&probe, &SysinfoProbe::done, &probe,
                     [&](bool a, HyperionDialects::Dialect d, const QString &v) {
                         ++calls;
                         gotAnswer = a;
                         gotDialect = d;
                         gotVersion = v;
                     });
    // Waits up to 10 s although 5 s is the limit checked below, so a probe that is merely slow
    // fails with its measured time and not with a bare timeout.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QCOMPARE(gotAnswer, answered);
    QCOMPARE(int(gotDialect), dialect);
    QCOMPARE(gotVersion, version);
    // Within its time, and said once.
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
    // Keeps the event loop running a little longer, so that a second done(), for instance from a
    // timer that was left running, would be counted.
    QTest::qWait(200);
    QCOMPARE(calls, 1);
}

void TestDiscovery::listServers_namesEachAnnouncedServer()
{
    Lan lan;
    QString why;
    QVERIFY2(lan.start(&why), qPrintable(why));
    announce(lan, hyperionNg(QStringLiteral("living-room")), &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    announce(lan, {QStringLiteral("lv-server:8090"), QStringLiteral("_hyperhdr-http._tcp"), QStringLiteral("8090"),
                   QStringLiteral("version=21.0.0.0")},
             &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // Announced a moment ago: the client's Avahi may still be learning of them, so
    // the list is asked until it has both (each run browses for about 3 s).
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    QElapsedTimer waited;
    waited.start();
    // Each round starts a new process, so the output is that of one run and never adds up. Every
    // run must exit with 0, even one that has not found both servers yet.
    do {
        ChildProcess &list = lan.run(QStringLiteral("client"), {QStringLiteral(LUMAVANE_BIN), QStringLiteral("--list-servers")});
        QVERIFY(list.process().waitForFinished(30000));
        out = list.process().readAllStandardOutput();
        err = list.stderrSoFar();
        exitCode = list.process().exitCode();
        QCOMPARE(exitCode, 0);
    } while (out.count('\n') < 2 && waited.elapsed() < kAnnounceMs);
    qInfo().noquote() << "lumavane --list-servers:\n" + QString::fromUtf8(out);
    // Trimmed first, because the line feed at the end would otherwise give split() a third, empty
    // element.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    // No mock server runs in this test, so this line rests on the announcement alone. The port was
    // announced as the JSON port, hence no "(port assumed)". The comparison by position also fixes
    // the order of the two lines.
    QCOMPARE(lines.at(0), QByteArray("living-room 169.254.77.2 19444 Hyperion.ng 2.2.1"));
    // Nobody answers "sysinfo" at the HyperHDR's address: its port stays assumed.
    QCOMPARE(lines.at(1), QByteArray("lv-server:8090 169.254.77.2 19444 HyperHDR 21.0.0.0 (port assumed)"));
}

void TestDiscovery::stream_findsTheOneServer_withEmptySettingsFile()
{
    Lan lan;
    QString why;
    QVERIFY2(lan.start(&why), qPrintable(why));
    QTemporaryDir frames;
    ChildProcess &mock = lan.run(QStringLiteral("server"), {QStringLiteral(MOCK_SERVER_BIN)}, frames.path());
    // The mock server must be listening before it is announced; otherwise lumavane could be sent
    // to a port that still refuses connections.
    QVERIFY2(waitForText(mock, "listening", 15000), mock.stderrSoFar().constData());
    announce(lan, hyperionNg(QStringLiteral("living-room")), &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    QElapsedTimer took;
    took.start();
    ChildProcess &lumavane = startLumavane(lan);
    // Refreshes the pattern on every poll, so there is always a new picture to send. The wait also
    // ends when lumavane exits, so the pictures are counted once more afterwards.
    QVERIFY2(QTest::qWaitFor([&] {
                 _pattern->refresh();
                 return pictureCount(frames.path()) > 0 || !lumavane.isRunning();
             }, kPictureMs)
                 && pictureCount(frames.path()) > 0,
             lumavane.stderrSoFar().constData());
    qInfo() << "first picture at the announced server" << took.elapsed() << "ms after lumavane started";
    const QByteArray err = lumavane.stderrSoFar();
    QVERIFY2(err.contains("Hyperion server announced on the local network: living-room (169.254.77.2:19444, "
                          "Hyperion.ng 2.2.1)."),
             err.constData());
    QVERIFY2(err.contains("Successfully connected to Hyperion server at \"169.254.77.2\" : 19444"), err.constData());
    // Exit code 0 after SIGTERM means the program handled the signal and ended by itself; a
    // process killed by the signal would not report a normal exit.
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

void TestDiscovery::twoServers_listedAndNoneGuessed_untilOneIsNamed()
{
    Lan lan;
    QString why;
    QVERIFY2(lan.start(&why), qPrintable(why));
    QTemporaryDir frames;
    ChildProcess &mock = lan.run(QStringLiteral("server"), {QStringLiteral(MOCK_SERVER_BIN)}, frames.path());
    QVERIFY2(waitForText(mock, "listening", 15000), mock.stderrSoFar().constData());
    // Both names lead to the same machine and port, where one mock server listens. Whichever of
    // them lumavane guessed, the connection would succeed and be noticed below.
    for (const char *name : {"living-room", "kitchen"}) {
        announce(lan, hyperionNg(QLatin1String(name)), &why);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    // Both known to the client's Avahi before lumavane starts.
    QByteArray listed;
    QElapsedTimer waited;
    waited.start();
    // Without this wait lumavane might see only one of the two, take it for the only server and
    // connect, and the test would fail for the wrong reason.
    while (listed.count('\n') < 2 && waited.elapsed() < kAnnounceMs) {
        ChildProcess &list = lan.run(QStringLiteral("client"), {QStringLiteral(LUMAVANE_BIN), QStringLiteral("--list-servers")});
        QVERIFY(list.process().waitForFinished(30000));
        listed = list.process().readAllStandardOutput();
    }
    QCOMPARE(listed.count('\n'), 2);

    ChildProcess &lumavane = startLumavane(lan);
    QVERIFY2(waitForText(lumavane, "2 Hyperion servers are announced on the local network: ", 20000),
             lumavane.stderrSoFar().constData());
    // Long enough for a guess to have shown: the announcements were gathered for
    // 3 s, and a connection on the veth takes milliseconds.
    QTest::qWait(6000);
    const QByteArray err = lumavane.stderrSoFar();
    qInfo().noquote() << QString::fromUtf8(err);
    QVERIFY2(err.contains("kitchen (169.254.77.2:19444, Hyperion.ng 2.2.1)"), err.constData());
    QVERIFY2(err.contains("living-room (169.254.77.2:19444, Hyperion.ng 2.2.1)"), err.constData());
    QVERIFY2(err.contains("address = NAME"), err.constData());
    // The list is said once, although the program goes on waiting for several seconds after it.
    QCOMPARE(err.count("Hyperion servers are announced"), 1);
    QVERIFY2(!err.contains("Successfully connected"), err.constData());
    // Checked on the receiving side too, so the test does not rely on lumavane's log alone. It
    // also gives the second half a directory that is still empty.
    QCOMPARE(pictureCount(frames.path()), 0);
    // Ended before the next one starts, so the pictures counted below can only come from the
    // lumavane that was given a name.
    QVERIFY(lumavane.signalAndWait(SIGTERM));

    // The user names one in the settings file: that one, at once.
    ChildProcess &named = startLumavane(lan, "address = kitchen\n");
    QVERIFY2(QTest::qWaitFor([&] {
                 _pattern->refresh();
                 return pictureCount(frames.path()) > 0 || !named.isRunning();
             }, kPictureMs),
             named.stderrSoFar().constData());
    QVERIFY2(named.stderrSoFar().contains("Hyperion server announced on the local network: kitchen ("),
             named.stderrSoFar().constData());
    // With a name given, the second announced server is no longer a question for the user, so the
    // list of servers must not appear.
    QVERIFY(!named.stderrSoFar().contains("Hyperion servers are announced"));
}

void TestDiscovery::movedServer_isFollowedAtTheNextConnection()
{
    Lan lan;
    QString why;
    QVERIFY2(lan.start(&why), qPrintable(why));
    QTemporaryDir frames;
    // A pointer, because the variable is set to the second mock server later on. The first stays
    // in the Lan's list until the end.
    auto mock = &lan.run(QStringLiteral("server"), {QStringLiteral(MOCK_SERVER_BIN)}, frames.path());
    QVERIFY2(waitForText(*mock, "listening", 15000), mock->stderrSoFar().constData());
    ChildProcess &first = announce(lan, hyperionNg(QStringLiteral("living-room")), &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    ChildProcess &lumavane = startLumavane(lan);
    QVERIFY2(waitForText(lumavane, "Successfully connected to Hyperion server at \"169.254.77.2\" : 19444", kPictureMs),
             lumavane.stderrSoFar().constData());

    // The server restarts with a new address: its announcement is withdrawn, the
    // connection drops, and it comes back announced at the other address.
    first.stop();
    mock->stop();
    // Waits until lumavane has noticed the loss, so that the connection seen later is a new one
    // made after the move.
    QVERIFY2(waitForText(lumavane, "Disconnected from Hyperion server", 20000), lumavane.stderrSoFar().constData());
    QVERIFY(lan.addServerAddress(kMovedAddress));
    // A directory of its own, so a picture found in it must have reached the server after the
    // move.
    QTemporaryDir moved;
    mock = &lan.run(QStringLiteral("server"), {QStringLiteral(MOCK_SERVER_BIN)}, moved.path());
    QVERIFY2(waitForText(*mock, "listening", 15000), mock->stderrSoFar().constData());
    // Publishes an address record for a second host name; -R leaves out the reverse entry. The
    // service announced next refers to this name, so the test waits until it is established.
    ChildProcess &host = lan.run(QStringLiteral("server"), {QStringLiteral("avahi-publish"), QStringLiteral("-a"),
                                                            QStringLiteral("-R"), QStringLiteral("lv-moved.local"),
                                                            kMovedAddress});
    QVERIFY2(waitForText(host, "Established under name", kAnnounceMs), host.stderrSoFar().constData());
    // The service name is the same as before and only the host behind it differs, so lumavane has
    // to resolve the name again and cannot go on using the address it knew.
    announce(lan, QStringList{QStringLiteral("-H"), QStringLiteral("lv-moved.local")}
                 + hyperionNg(QStringLiteral("living-room")),
             &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // The new address makes this text different from the first connection's line, so it cannot
    // match older output.
    QVERIFY2(waitForText(lumavane, "Successfully connected to Hyperion server at \"169.254.77.3\" : 19444", kPictureMs),
             lumavane.stderrSoFar().constData());
    QVERIFY2(lumavane.stderrSoFar().contains("Hyperion server announced on the local network: living-room "
                                             "(169.254.77.3:19444, Hyperion.ng 2.2.1)."),
             lumavane.stderrSoFar().constData());
    QVERIFY2(QTest::qWaitFor([&] {
                 _pattern->refresh();
                 return pictureCount(moved.path()) > 0;
             }, kPictureMs),
             lumavane.stderrSoFar().constData());
    qInfo().noquote() << QString::fromUtf8(lumavane.stderrSoFar());
}

void TestDiscovery::resolverRestart_isFollowed()
{
    Lan lan;
    QString why;
    QVERIFY2(lan.start(&why), qPrintable(why));
    QTemporaryDir frames;
    auto mock = &lan.run(QStringLiteral("server"), {QStringLiteral(MOCK_SERVER_BIN)}, frames.path());
    QVERIFY2(waitForText(*mock, "listening", 15000), mock->stderrSoFar().constData());
    announce(lan, hyperionNg(QStringLiteral("living-room")), &why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    ChildProcess &lumavane = startLumavane(lan);
    QVERIFY2(waitForText(lumavane, "Successfully connected to Hyperion server at", kPictureMs),
             lumavane.stderrSoFar().constData());

    // The desktop's Avahi restarts (an update): said once, and browsed again once it is back.
    QVERIFY(lan.avahi(QStringLiteral("client"), QStringLiteral("stop")));
    // Only the client's resolver has stopped; the mock server is still running. The loss has to be
    // reported now, without waiting for the next connection attempt.
    QVERIFY2(waitForText(lumavane, "Hyperion servers on the local network cannot be found: Avahi left the system bus",
                         20000),
             lumavane.stderrSoFar().constData());
    QVERIFY(lan.avahi(QStringLiteral("client"), QStringLiteral("start")));
    QVERIFY2(waitForText(lumavane, "Avahi answers on the system bus again", kAnnounceMs),
             lumavane.stderrSoFar().constData());
    // The server is found again: the next connection goes to it.
    mock->stop();
    // The second mock server gets a directory of its own, apart from the frames of the first.
    QTemporaryDir again;
    mock = &lan.run(QStringLiteral("server"), {QStringLiteral(MOCK_SERVER_BIN)}, again.path());
    QVERIFY2(waitForText(*mock, "listening", 15000), mock->stderrSoFar().constData());
    // Counted, because the server returns at the same address and its first connection already
    // left this text in the log. Two means one connection before the resolver's restart and one
    // after it.
    QVERIFY2(QTest::qWaitFor([&] {
                 return lumavane.stderrSoFar().count("Successfully connected to Hyperion server at \"169.254.77.2\"") == 2;
             }, kPictureMs),
             lumavane.stderrSoFar().constData());
    // Over the stop, the restart and the new connection together, the failure is reported exactly
    // once.
    QCOMPARE(lumavane.stderrSoFar().count("cannot be found"), 1);
}

void TestDiscovery::noResolver_saidInOneLine_data()
{
    QTest::addColumn<bool>("list");
    QTest::addColumn<bool>("bus"); // a system bus without Avahi, or none at all
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("said");

    // The two reasons are kept apart: either there is no bus to ask, or the bus is there and Avahi
    // does not answer on it. Each row expects the one that fits its setup.
    const QString noBus = QStringLiteral("the system bus cannot be reached");
    const QString noAvahi = QStringLiteral("Avahi does not answer on the system bus");
    QTest::newRow("--list-servers, no system bus") << true << false << "" << noBus;
    QTest::newRow("--list-servers, no Avahi") << true << true << "" << noAvahi;
    QTest::newRow("stream, no system bus") << false << false << "" << noBus;
    QTest::newRow("stream, no Avahi") << false << true << "" << noAvahi;
    // An address alone names a server to look for: no port, so no resolver means
    // waiting too.
    QTest::newRow("stream to a name, no Avahi") << false << true << "address = living-room\n" << noAvahi;
}

void TestDiscovery::noResolver_saidInOneLine()
{
    QFETCH(bool, list);
    QFETCH(bool, bus);
    QFETCH(QString, settings);
    QFETCH(QString, said);

    Lan lan;
    QString why;
    // Started without the client's avahi-daemon. The rows with a bus still have a system bus on
    // that side, only without Avahi on it.
    QVERIFY2(lan.start(&why, false), qPrintable(why));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QTemporaryDir config;
    QDir().mkpath(config.path() + QStringLiteral("/lumavane"));
    QFile file(config.path() + QStringLiteral("/lumavane/lumavane.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(settings.toUtf8());
    file.close();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // "env" sets the variable as the last step before the program, so it wins over whatever bus
    // address the run script has passed on. Without an assignment it just starts the program.
    QStringList command{QStringLiteral("env")};
    // Points to a socket path in the Lan's scratch directory that this test never creates, so
    // connecting to the bus fails.
    if (!bus)
        command << QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") + lan.path() + QStringLiteral("/no-bus");
    command << QStringLiteral(LUMAVANE_BIN);
    if (list)
        command << QStringLiteral("--list-servers");
    ChildProcess &lumavane = lan.run(QStringLiteral("client"), command, QString(), env);
    // Listing ends by itself with exit code 1, while streaming goes on waiting, so the two are
    // checked differently from here on.
    if (list) {
        QVERIFY(lumavane.process().waitForFinished(30000));
        const QByteArray err = lumavane.stderrSoFar();
        QCOMPARE(lumavane.process().exitCode(), 1);
        // The message has to be the very start of the output, and the count below allows a single
        // line feed, so nothing else may be printed around it.
        QVERIFY2(err.startsWith(QByteArray(QByteArray("Cannot look for Hyperion servers on the local network: ") + said.toUtf8())),
                 err.constData());
        QCOMPARE(err.count('\n'), 1);
        // Standard output stays empty on failure, so a script reading the list does not mistake
        // the message for a server.
        QCOMPARE(lumavane.process().readAllStandardOutput(), QByteArray());
        return;
    }
    QVERIFY2(waitForText(lumavane, QByteArray("Hyperion servers on the local network cannot be found: ") + said.toUtf8(),
                         20000),
             lumavane.stderrSoFar().constData());
    // It stays, waiting, and says it once: not once per connection attempt.
    QTest::qWait(7000);
    // A missing resolver must not end the program, since it may come back later, as
    // resolverRestart_isFollowed() plays through.
    QVERIFY(lumavane.isRunning());
    const QByteArray err = lumavane.stderrSoFar();
    QCOMPARE(err.count("cannot be found"), 1);
    QVERIFY2(err.contains("Give the server's address and port"), err.constData());
    // Neither a success nor a socket error may appear: with no address known, no connection is to
    // be tried at all.
    QVERIFY2(!err.contains("Successfully connected") && !err.contains("Socket Error"), err.constData());
    QVERIFY(lumavane.signalAndWait(SIGTERM));
    QCOMPARE(lumavane.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
