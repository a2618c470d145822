// The store of the screen-cast portal's restore token: where it lives, that only the
// user can read it, that a new token replaces the old one as a whole (never a file
// half written), and that forgetting it leaves nothing behind.
#include "portal/restoretoken.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

QTEST_GUILESS_MAIN(TestRestoreToken)
#include "tst_restoretoken.moc"
