// The store of the screen-cast portal's restore token: where it lives, that only the
// user can read it, that a new token replaces the old one as a whole (never a file
// half written), and that forgetting it leaves nothing behind.
#include "portal/restoretoken.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Sets an environment variable for one test and puts it back after.
class EnvGuard
{
public:
    EnvGuard(const char *name, const QByteArray &value, bool set)
        : _name(name)
        , _had(qEnvironmentVariableIsSet(name))
        , _old(qgetenv(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~EnvGuard()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char *_name;
    bool _had;
    QByteArray _old;
};

} // namespace

class TestRestoreToken : public QObject
{
    Q_OBJECT

private slots:
    void defaultPath_followsXdgStateHome_data();
    void defaultPath_followsXdgStateHome();
    void save_writesFileOnlyTheUserCanRead_inDirectoryOfItsOwn();
    void save_replacesWholeFile_whenNewTokenComes();
    void save_refusesToken_thatIsNoLineOfText_data();
    void save_refusesToken_thatIsNoLineOfText();
    void save_saysWhy_whenDirectoryCannotBeMade();
    void load_givesNothing_whenFileHoldsNoToken_data();
    void load_givesNothing_whenFileHoldsNoToken();
    void forget_removesToken_andSaysWhetherThereWasOne();
    void instancePath_isOneFilePerServerAndSettingsFile_data();
    void instancePath_isOneFilePerServerAndSettingsFile();
    void formerSharedFile_servesUntilTheInstanceHasItsOwn();
};

void TestRestoreToken::defaultPath_followsXdgStateHome_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    const QString home = QDir::homePath();
    QTest::newRow("XDG_STATE_HOME set") << true << QByteArray("/srv/state")
                                        << QStringLiteral("/srv/state/lumavane/screencast-restore-token");
    QTest::newRow("not set: ~/.local/state") << false << QByteArray()
                                             << home + QStringLiteral("/.local/state/lumavane/screencast-restore-token");
    QTest::newRow("empty: ~/.local/state") << true << QByteArray()
                                           << home + QStringLiteral("/.local/state/lumavane/screencast-restore-token");
    // The base directory rules: a relative path is invalid and is to be ignored.
    QTest::newRow("relative: ignored") << true << QByteArray("state")
                                       << home + QStringLiteral("/.local/state/lumavane/screencast-restore-token");
}

void TestRestoreToken::defaultPath_followsXdgStateHome()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    EnvGuard guard("XDG_STATE_HOME", value, set);
    QCOMPARE(RestoreTokenStore::defaultPath(), expected);
    QCOMPARE(RestoreTokenStore().path(), expected);
}

void TestRestoreToken::save_writesFileOnlyTheUserCanRead_inDirectoryOfItsOwn()
{
    QTemporaryDir state;
    EnvGuard guard("XDG_STATE_HOME", state.path().toLocal8Bit(), true);
    // A loose umask must not make the token readable by others.
    const mode_t oldMask = ::umask(0);
    const RestoreTokenStore store;
    QString why;
    const bool saved = store.save(QStringLiteral("c0ffee-token"), &why);
    ::umask(oldMask);
    QVERIFY2(saved, qPrintable(why));
    QCOMPARE(store.path(), state.path() + QStringLiteral("/lumavane/screencast-restore-token"));
    QCOMPARE(contents(store.path()), QByteArray("c0ffee-token\n"));
    QCOMPARE(modeOf(store.path()), mode_t(0600));
    QCOMPARE(modeOf(state.path() + QStringLiteral("/lumavane")), mode_t(0700));
    QCOMPARE(store.load(), QStringLiteral("c0ffee-token"));
    // Nothing else is left in the directory (no temporary file).
    QCOMPARE(QDir(state.path() + QStringLiteral("/lumavane")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("screencast-restore-token")});
}

void TestRestoreToken::save_replacesWholeFile_whenNewTokenComes()
{
    QTemporaryDir dir;
    const RestoreTokenStore store(dir.filePath(QStringLiteral("lumavane/token")));
    QVERIFY(store.save(QStringLiteral("first")));
    // A link to the first file: an in-place rewrite would change what it shows, a
    // new file renamed over the old one leaves it as it was.
    const QString link = dir.filePath(QStringLiteral("first-file"));
    QCOMPARE(::link(QFile::encodeName(store.path()).constData(), QFile::encodeName(link).constData()), 0);
    // An old file that others could read is replaced by one that they cannot.
    QVERIFY(QFile::setPermissions(store.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const ino_t before = inodeOf(store.path());

    QVERIFY(store.save(QStringLiteral("second-token-longer-than-the-first")));
    QCOMPARE(contents(store.path()), QByteArray("second-token-longer-than-the-first\n"));
    QCOMPARE(store.load(), QStringLiteral("second-token-longer-than-the-first"));
    QVERIFY(inodeOf(store.path()) != before);
    QCOMPARE(contents(link), QByteArray("first\n"));
    QCOMPARE(modeOf(store.path()), mode_t(0600));
}

void TestRestoreToken::save_refusesToken_thatIsNoLineOfText_data()
{
    QTest::addColumn<QString>("token");
    QTest::newRow("empty") << QString();
    QTest::newRow("two lines") << QStringLiteral("abc\ndef");
    QTest::newRow("blank inside") << QStringLiteral("abc def");
    QTest::newRow("not ASCII") << QStringLiteral("t\u00f6ken");
    QTest::newRow("far too long") << QString(5000, QLatin1Char('x'));
}

void TestRestoreToken::save_refusesToken_thatIsNoLineOfText()
{
    QFETCH(QString, token);
    QTemporaryDir dir;
    const RestoreTokenStore store(dir.filePath(QStringLiteral("lumavane/token")));
    QVERIFY(store.save(QStringLiteral("kept")));
    QString why;
    QVERIFY(!store.save(token, &why));
    QVERIFY(!why.isEmpty());
    QCOMPARE(store.load(), QStringLiteral("kept")); // the good one stays
}

void TestRestoreToken::save_saysWhy_whenDirectoryCannotBeMade()
{
    QTemporaryDir dir;
    // A file where the directory would have to be.
    writeFile(dir.filePath(QStringLiteral("lumavane")), "not a directory");
    const RestoreTokenStore store(dir.filePath(QStringLiteral("lumavane/token")));
    QString why;
    QVERIFY(!store.save(QStringLiteral("token"), &why));
    QVERIFY2(why.contains(dir.filePath(QStringLiteral("lumavane"))), qPrintable(why));
}

void TestRestoreToken::load_givesNothing_whenFileHoldsNoToken_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warns");
    QTest::newRow("a token and its newline") << QByteArray("abc-123\n") << QStringLiteral("abc-123") << false;
    QTest::newRow("a token without newline") << QByteArray("abc-123") << QStringLiteral("abc-123") << false;
    QTest::newRow("empty file") << QByteArray() << QString() << true;
    QTest::newRow("two lines") << QByteArray("abc\ndef\n") << QString() << true;
    QTest::newRow("binary") << QByteArray("\x01\x02\xff", 3) << QString() << true;
    QTest::newRow("too long") << QByteArray(5000, 'x') << QString() << true;
}

void TestRestoreToken::load_givesNothing_whenFileHoldsNoToken()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QFETCH(bool, warns);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("token"));
    writeFile(path, bytes);
    QString warning;
    QCOMPARE(RestoreTokenStore(path).load(&warning), expected);
    QCOMPARE(!warning.isEmpty(), warns);
    // No file at all is no warning: the first start simply has no token.
    QString none;
    QCOMPARE(RestoreTokenStore(dir.filePath(QStringLiteral("missing"))).load(&none), QString());
    QVERIFY(none.isEmpty());
}

void TestRestoreToken::forget_removesToken_andSaysWhetherThereWasOne()
{
    QTemporaryDir dir;
    const RestoreTokenStore store(dir.filePath(QStringLiteral("lumavane/token")));
    QVERIFY(store.save(QStringLiteral("token")));
    bool removed = false;
    QVERIFY(store.forget(&removed));
    QVERIFY(removed);
    QVERIFY(!QFileInfo::exists(store.path()));
    QCOMPARE(store.load(), QString());
    QVERIFY(store.forget(&removed));
    QVERIFY(!removed);
}

void TestRestoreToken::instancePath_isOneFilePerServerAndSettingsFile_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("settingsFile");
    QTest::addColumn<QString>("name"); // the file's name; "*" stands for the hash

    QTest::newRow("a server by name") << "hyperion.local" << 19444 << "" << "screencast-restore-token-hyperion.local-19444";
    QTest::newRow("an address") << "192.168.1.5" << 19400 << "" << "screencast-restore-token-192.168.1.5-19400";
    // Whatever is typed stays inside the directory and makes a plain name.
    QTest::newRow("a path for a server") << "../../x" << 19444 << "" << "screencast-restore-token-.._.._x_*-19444";
    QTest::newRow("IPv6 and blanks") << "fe80::1 %eth0" << 19444 << "" << "screencast-restore-token-fe80__1__eth0_*-19444";
    QTest::newRow("a settings file of its own") << "tv" << 19444 << "/etc/lumavane/tv.conf"
                                                << "screencast-restore-token-tv-19444-*";
}

void TestRestoreToken::instancePath_isOneFilePerServerAndSettingsFile()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, settingsFile);
    QFETCH(QString, name);
    QTemporaryDir dir;
    EnvGuard state("XDG_STATE_HOME", dir.path().toUtf8(), true);
    const QString path = RestoreTokenStore::instancePath(address, quint16(port), settingsFile);
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(RestoreTokenStore::defaultPath()).absolutePath());
    const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(name).replace(QStringLiteral("\\*"), QStringLiteral("[0-9a-f]{8}"))));
    QVERIFY2(shape.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
    // Another server, another port or another settings file: another file.
    QVERIFY(RestoreTokenStore::instancePath(address + QLatin1Char('x'), quint16(port), settingsFile) != path);
    QVERIFY(RestoreTokenStore::instancePath(address, quint16(port + 1), settingsFile) != path);
    QVERIFY(RestoreTokenStore::instancePath(address, quint16(port), settingsFile + QStringLiteral(".2")) != path);
    // Two instances save and load without touching each other's token.
    const RestoreTokenStore one = RestoreTokenStore::forInstance(address, quint16(port), settingsFile);
    const RestoreTokenStore other = RestoreTokenStore::forInstance(address, quint16(port + 1), settingsFile);
    QVERIFY(one.save(QStringLiteral("token-one")));
    QVERIFY(other.save(QStringLiteral("token-other")));
    QCOMPARE(one.load(), QStringLiteral("token-one"));
    QCOMPARE(other.load(), QStringLiteral("token-other"));
}

void TestRestoreToken::formerSharedFile_servesUntilTheInstanceHasItsOwn()
{
    QTemporaryDir dir;
    EnvGuard state("XDG_STATE_HOME", dir.path().toUtf8(), true);
    QVERIFY(RestoreTokenStore().save(QStringLiteral("shared-token")));
    const RestoreTokenStore tv = RestoreTokenStore::forInstance(QStringLiteral("tv"), 19444);
    const RestoreTokenStore desk = RestoreTokenStore::forInstance(QStringLiteral("desk"), 19444);
    // An instance without a file of its own starts with the earlier versions' token...
    QCOMPARE(tv.load(), QStringLiteral("shared-token"));
    // ...which that session uses up: with the new token saved, the shared file goes.
    QVERIFY(tv.save(QStringLiteral("tv-token")));
    QVERIFY(!QFileInfo::exists(RestoreTokenStore::defaultPath()));
    QCOMPARE(tv.load(), QStringLiteral("tv-token"));
    QCOMPARE(desk.load(), QString());
    // Forgetting forgets the instance's and the shared file, and no other instance's.
    QVERIFY(desk.save(QStringLiteral("desk-token")));
    QVERIFY(RestoreTokenStore().save(QStringLiteral("shared-again")));
    bool removed = false;
    QVERIFY(tv.forget(&removed));
    QVERIFY(removed);
    QCOMPARE(tv.load(), QString());
    QVERIFY(!QFileInfo::exists(RestoreTokenStore::defaultPath()));
    QCOMPARE(desk.load(), QStringLiteral("desk-token"));
}

QTEST_GUILESS_MAIN(TestRestoreToken)
#include "tst_restoretoken.moc"
