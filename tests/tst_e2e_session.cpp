// The desktops the end-to-end tests and the demo run on: scripts/wayland-session
// brings up every piece, says which one failed, and leaves nothing behind;
// scripts/with-wayland runs a command on such a desktop; scripts/demo.sh, the
// main-job command's default, streams a test pattern to mock-server on one.
#include "e2esupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

using namespace e2e;

namespace {

// Processes carrying the session's marker: everything the script started, and what
// those started in turn.
QList<qint64> processesOf(const QString &sessionDir)
{
    // An environ file holds whole NAME=value entries separated by NUL, and one entry has to equal
    // the marker in full. A session in /tmp/a therefore does not match one in /tmp/ab, as a plain
    // substring search would.
    const QByteArray marker = "LUMAVANE_SESSION=" + sessionDir.toLocal8Bit();
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        // Besides one directory per process, /proc holds others such as /proc/sys, whose names are
        // not numbers.
        if (!isPid)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        // A process may end between the listing and this open, or belong to another user. The open
        // then fails and the entry is passed over.
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            found.append(pid);
    }
    return found;
}

// What is mounted at or below dir, as the session scripts themselves read it (every
// escape of the mount table decoded): one reader of that table in the project.
QStringList mountsBelow(const QString &dir)
{
    QString why;
    // After -c and the script, bash takes the next argument as $0, so the library is $1 and dir is
    // $2. Handing them over as arguments keeps spaces and quotes in a path from being read as
    // shell code.
    const auto listed = runToEnd(QStringLiteral("bash"),
                                 {QStringLiteral("-c"), QStringLiteral(". \"$1\" && lv_mounts_below \"$2\""),
                                  QStringLiteral("bash"), QStringLiteral(LUMAVANE_SOURCE_DIR "/scripts/session-lib.sh"), dir},
                                 QProcessEnvironment::systemEnvironment(), &why);
    // A failure comes back as a list of one message, not as an empty list, so a caller that
    // compares with "nothing mounted" fails and prints the reason.
    if (!listed)
        return {QStringLiteral("cannot read the mount table: ") + why};
    QStringList found;
    for (const QByteArray &point : listed->split('\0'))
        if (!point.isEmpty())
            found.append(QString::fromLocal8Bit(point));
    return found;
}

// Asks the bus itself about the name instead of calling its owner, so the question does not start
// the service. False also stands for a dbus-send that failed.
bool busHasName(const QString &name, const QProcessEnvironment &env)
{
    QString why;
    const auto reply = runToEnd(QStringLiteral("dbus-send"),
                                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                 QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                 QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:") + name},
                                env, &why);
    return reply && reply->contains("boolean true");
}

} // namespace

// The cases share no members and each brings up its own desktop, so none relies on another having
// run before it.
class TestDesktopSession : public QObject
{
    Q_OBJECT

private slots:
    void session_runsEveryPieceAndLeavesNothing_data();
    void session_runsEveryPieceAndLeavesNothing();
    void session_namesFailedPiece_whenPieceCannotStart();
    void withWayland_runsCommandOnItsOwnDesktop();
    void demo_streamsPicturesAndSaysWhereTheyAre();
};

// Qt Test runs this before the case of the same name and then runs that case once per row. The
// portal column is what the bus is expected to show for the row's options.
void TestDesktopSession::session_runsEveryPieceAndLeavesNothing_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("portal");
    QTest::newRow("with the portal") << QStringList{} << true;
    QTest::newRow("without the portal") << QStringList{"--no-portal"} << false;
}

void TestDesktopSession::session_runsEveryPieceAndLeavesNothing()
{
    QFETCH(QStringList, options);
    QFETCH(bool, portal);

    QString why;
    WaylandSession session;
    QVERIFY2(session.start(options, &why), qPrintable(why));
    const QProcessEnvironment env = session.environment();
    const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    QVERIFY(runtime.startsWith(session.directory()));
    // Masks out all but two bits: mode 0700 leaves nothing and passes, 0750 leaves ReadGroup and
    // fails.
    QCOMPARE(QFileInfo(runtime).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // WAYLAND_DISPLAY is joined to the runtime directory because it is a bare socket name, while
    // SWAYSOCK is already a full path.
    const QStringList sockets{runtime + QLatin1Char('/') + env.value(QStringLiteral("WAYLAND_DISPLAY")),
                              env.value(QStringLiteral("SWAYSOCK")), runtime + QStringLiteral("/pipewire-0")};
    for (const QString &socket : sockets)
        QVERIFY2(QFileInfo(socket).exists(), qPrintable(socket));
    QCOMPARE(env.value(QStringLiteral("QT_QPA_PLATFORM")), QStringLiteral("wayland"));
    // With DISPLAY gone, a client cannot fall back to an X server outside this desktop.
    QVERIFY(!env.contains(QStringLiteral("DISPLAY")));

    const auto outputs = runToEnd(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_outputs"),
                                                              QStringLiteral("-r")},
                                  env, &why);
    QVERIFY2(outputs, qPrintable(why));
    const QJsonArray list = QJsonDocument::fromJson(*outputs).array();
    // Output that is not JSON gives an empty array and fails here too. QCOMPARE leaves the
    // function on failure, so at(0) is reached only when there is an entry.
    QCOMPARE(list.size(), 1);
    const QJsonObject output = list.at(0).toObject();
    QCOMPARE(output.value(QLatin1String("name")).toString(), QStringLiteral("HEADLESS-1"));
    const QJsonObject mode = output.value(QLatin1String("current_mode")).toObject();
    QCOMPARE(QSize(mode.value(QLatin1String("width")).toInt(), mode.value(QLatin1String("height")).toInt()),
             QSize(1920, 1080));

    // Compared with the row's flag, not just verified: without the portal both names must be
    // absent.
    QCOMPARE(busHasName(QStringLiteral("org.freedesktop.portal.Desktop"), env), portal);
    QCOMPARE(busHasName(QStringLiteral("org.freedesktop.impl.portal.desktop.wlr"), env), portal);
    // A lower bound, since the pieces may start helpers of their own.
    QVERIFY(processesOf(session.directory()).size() >= (portal ? 6 : 4));

    QVERIFY2(session.stop(&why), qPrintable(why));
    QVERIFY(!QFileInfo::exists(session.directory()));
    // Goes by the inherited marker, not by parentage, so a process that outlived its parent is
    // found as well.
    QCOMPARE(processesOf(session.directory()), QList<qint64>());
    QCOMPARE(mountsBelow(session.directory()), QStringList());
}

void TestDesktopSession::session_namesFailedPiece_whenPieceCannotStart()
{
    // A directory whose bus socket path is longer than a Unix socket address can
    // hold: the session bus is the piece that cannot start.
    QTemporaryDir base;
    // Linux allows 108 bytes for a socket path, so 120 letters are too many whatever the base is.
    // They still fit the usual 255-byte limit for one file name, so the directory itself can be
    // made.
    const QString dir = base.filePath(QString(120, QLatin1Char('d')));
    QProcess start;
    start.start(scriptPath("wayland-session"), {QStringLiteral("start"), dir});
    QVERIFY(start.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(start.readAllStandardError());
    QCOMPARE(start.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("wayland-session: dbus ")), qPrintable(err));
    // A start that fails halfway has to remove what it had already made.
    QVERIFY(!QFileInfo::exists(dir));
    QCOMPARE(processesOf(dir), QList<qint64>());
}

void TestDesktopSession::withWayland_runsCommandOnItsOwnDesktop()
{
    QTemporaryDir tmp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fresh, empty TMPDIR makes anything the desktop leaves behind visible at the end.
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    // Planted so that the "none" expected below proves the script removed DISPLAY, even on a
    // machine that had none.
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97"));
    QProcess run;
    run.setProcessEnvironment(env);
    // ${DISPLAY-none} yields "none" only when the variable is unset, not when it is empty. Exit
    // code 1 means sway did not answer; 7 shows that the command's own code is passed through.
    run.start(scriptPath("with-wayland"),
              {QStringLiteral("sh"), QStringLiteral("-c"),
               QStringLiteral("echo \"$WAYLAND_DISPLAY|$XDG_RUNTIME_DIR|$QT_QPA_PLATFORM|${DISPLAY-none}\"; "
                              "swaymsg -t get_version >/dev/null || exit 1; exit 7")});
    QVERIFY(run.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    QCOMPARE(run.exitCode(), 7);
    const QStringList seen = QString::fromLocal8Bit(run.readAllStandardOutput()).trimmed().split(QLatin1Char('|'));
    QCOMPARE(seen.size(), 4);
    QVERIFY2(seen[0].startsWith(QStringLiteral("wayland-")), qPrintable(seen[0]));
    QVERIFY2(seen[1].startsWith(tmp.path()), qPrintable(seen[1]));
    QCOMPARE(seen[2], QStringLiteral("wayland"));
    QCOMPARE(seen[3], QStringLiteral("none"));
    // The whole desktop went with the command.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QVERIFY2(!err.contains(QStringLiteral("processes left")), qPrintable(err));
}

void TestDesktopSession::demo_streamsPicturesAndSaysWhereTheyAre()
{
    QTemporaryDir out;
    QTemporaryDir tmp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMAVANE_DEMO_OUT"), out.path());
    env.insert(QStringLiteral("TMPDIR"), tmp.path());
    QProcess demo;
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(scriptPath("demo.sh"), {QStringLiteral(LUMAVANE_BUILD_DIR), QStringLiteral("--seconds"),
                                       QStringLiteral("3")});
    QVERIFY(demo.waitForFinished(90000));
    const QString log = QString::fromLocal8Bit(demo.readAll());
    // The exit code means something only after a normal exit, so the status is tested first.
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, qPrintable(log));

    // One line per second with the count and the rate, and the folder at the end.
    static const QRegularExpression perSecond(
        QStringLiteral("\\[demo\\] +(\\d) s +(\\d+) pictures +(\\d+) per second"));
    QList<int> seconds;
    auto it = perSecond.globalMatch(log);
    while (it.hasNext())
        seconds.append(it.next().captured(1).toInt());
    // An exact list, so a second that is missing, repeated or out of order fails.
    QCOMPARE(seconds, (QList<int>{1, 2, 3}));
    QVERIFY2(log.contains(QStringLiteral("lumavane stopped (exit code 0)")), qPrintable(log));

    const QStringList folders = QDir(out.path()).entryList({QStringLiteral("demo-*")}, QDir::Dirs);
    // Guards first() below, which needs a non-empty list.
    QCOMPARE(folders.size(), 1);
    const QDir folder(out.filePath(folders.first()));
    QVERIFY2(log.contains(folders.first() + QLatin1Char('/')), qPrintable(log));
    const QStringList pictures = folder.entryList({QStringLiteral("received_frame_*.png")}, QDir::Files);
    QVERIFY2(pictures.size() >= 3, qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("%1 pictures in").arg(pictures.size())), qPrintable(log));
    // An unreadable picture loads as a null image of size 0 x 0 and fails here.
    QCOMPARE(QImage(folder.filePath(pictures.last())).size(), QSize(240, 135));
    // The desktop went with it, and mock-server too.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(portListening(19444), false);
}

// The test itself needs no display; only the programs it starts use the desktops.
QTEST_GUILESS_MAIN(TestDesktopSession)
#include "tst_e2e_session.moc"
