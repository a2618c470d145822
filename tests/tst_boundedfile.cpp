// Files the user names, read as untrusted input: only regular files, only up to a
// bound, never blocking; and the token, which must look like one.
#include "boundedfile.h"
#include "tokenfile.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using Status = BoundedFile::Result::Status;
// QTest stores each cell of a data table by its metatype, and QFETCH asks for it back by type, so
// the enum has to be one to serve as a column.
Q_DECLARE_METATYPE(Status)

namespace {

// Makes what a row names inside dir and gives its path: "<fifo>", "<dir>",
// "<loop>" (a symlink to itself), "<sparse>" (1 GiB of hole), "<missing>", "<link>"
// (a symlink to a regular file holding content), an absolute path as it is, and
// otherwise a regular file holding content with the given mode.
QString make(const QTemporaryDir &dir, const QString &kind, const QByteArray &content, int mode)
{
    // Files made here share this one name, so a directory serves for a single call: a second
    // mkfifo() or link() on it would fail. An empty return means that the setup failed, and
    // callers check for it before they test anything.
    const QString path = dir.filePath(QStringLiteral("f"));
    const QByteArray name = QFile::encodeName(path);
    if (kind.startsWith(QLatin1Char('/')))
        return kind;
    if (kind == QLatin1String("<fifo>"))
        return ::mkfifo(name.constData(), 0600) == 0 ? path : QString();
    if (kind == QLatin1String("<dir>"))
        return dir.path();
    // Nothing is created: in a fresh directory no entry has this name.
    if (kind == QLatin1String("<missing>"))
        return dir.filePath(QStringLiteral("none"));
    // The link's target is its own path, so following it never ends and the system gives up with
    // its error about too many symbolic links.
    if (kind == QLatin1String("<loop>"))
        return QFile::link(path, path) ? path : QString();
    // Every kind not handled above starts as a regular file here, including "<sparse>" and
    // "<link>", which are finished further down.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return {};
    // Growing the file by resize() writes no data, so the row has a size of 1073741824 bytes
    // without filling the disk.
    if (kind == QLatin1String("<sparse>") && !f.resize(qint64(1) << 30))
        return {};
    f.close();
    // The mode is set last, and by chmod(): a file of mode 0400 could not be opened for writing
    // first, and the umask, which trims the mode of a new file, does not touch this one. A row's
    // 0602 is thus exactly 0602.
    if (::chmod(name.constData(), mode_t(mode)) != 0)
        return {};
    if (kind == QLatin1String("<link>")) {
        const QString link = dir.filePath(QStringLiteral("link"));
        return QFile::link(path, link) ? link : QString();
    }
    return path;
}

} // namespace

// Each test runs once for every row of the _data() function of the same name, in a temporary
// directory of its own. The first two tests exercise BoundedFile::read() with a bound of 64 bytes;
// the others check what TokenFile accepts from a file or from a variable's value, and which
// warnings come with it.
class TestBoundedFile : public QObject
{
    Q_OBJECT

private slots:
    void read_onlyRegularFilesToTheBound_data();
    void read_onlyRegularFilesToTheBound();
    void read_doesNotBlockOnAFifoWithAWriter();
    void tokenFile_mustHoldOneToken_data();
    void tokenFile_mustHoldOneToken();
    void tokenFromEnvironment_mustLookLikeOne_data();
    void tokenFromEnvironment_mustLookLikeOne();
};

// The kind tells make() what to create, and whyHas is a part of the reason expected with a
// refusal, empty where the file is read.
void TestBoundedFile::read_onlyRegularFilesToTheBound_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("whyHas");

    // As long as the bound the test passes to read(): these 64 bytes are read, and the row with
    // one more, 65, is refused.
    const QByteArray at(64, 'x');
    QTest::newRow("a small file") << "" << QByteArray("scale = 4\n") << Status::Read << "";
    QTest::newRow("an empty file") << "" << QByteArray() << Status::Read << "";
    QTest::newRow("exactly the bound") << "" << at << Status::Read << "";
    // The length is given because a QByteArray made from a plain literal ends at the first NUL,
    // which would leave only "a".
    QTest::newRow("NUL bytes are data") << "" << QByteArray("a\0b", 3) << Status::Read << "";
    QTest::newRow("a link to a file") << "<link>" << QByteArray("x") << Status::Read << "";
    QTest::newRow("one byte over") << "" << at + 'x' << Status::TooLarge << "larger than 64 bytes";
    // Its size says 0 bytes: only the reading finds out it holds more.
    QTest::newRow("a file that says it is empty") << "/proc/self/mountinfo" << QByteArray() << Status::TooLarge
                                                  << "larger than 64 bytes";
    QTest::newRow("1 GiB of hole") << "<sparse>" << QByteArray() << Status::TooLarge << "larger than 64 bytes";
    QTest::newRow("a FIFO") << "<fifo>" << QByteArray() << Status::Unreadable << "not a regular file";
    QTest::newRow("/dev/zero") << "/dev/zero" << QByteArray() << Status::Unreadable << "not a regular file";
    // Reading this device would simply give no data, like the empty file above, yet it is refused:
    // what the path is decides, not how much it holds.
    QTest::newRow("/dev/null") << "/dev/null" << QByteArray() << Status::Unreadable << "not a regular file";
    QTest::newRow("a directory") << "<dir>" << QByteArray() << Status::Unreadable << "directory";
    QTest::newRow("a missing file") << "<missing>" << QByteArray() << Status::Unreadable << "No such file";
    // The content is a marker here, not data for a file. An empty kind alone would make a regular
    // file, so the test looks for the marker and passes an empty path instead.
    QTest::newRow("an empty path") << "" << QByteArray("<empty path>") << Status::Unreadable << "No such file";
    QTest::newRow("a symlink loop") << "<loop>" << QByteArray() << Status::Unreadable << "symbolic links";
}

void TestBoundedFile::read_onlyRegularFilesToTheBound()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(Status, status);
    QFETCH(QString, whyHas);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const bool emptyPath = content == "<empty path>";
    const QString path = emptyPath ? QString() : make(dir, kind, content, 0600);
    // Only the marker row may have an empty path. In any other row it means that make() failed,
    // and read() would then be tested on the wrong thing.
    QVERIFY(emptyPath || !path.isEmpty());

    const BoundedFile::Result r = BoundedFile::read(path, 64);
    QCOMPARE(r.status, status);
    // An empty whyHas is contained in any string, so for files that are read it is the next check
    // that counts: a reason is given exactly when the status is not Read.
    QVERIFY2(r.why.contains(whyHas), qPrintable(r.why));
    QCOMPARE(r.why.isEmpty(), status == Status::Read);
    QVERIFY(!r.why.contains(QLatin1Char('\n')));
    // A refused file gives no bytes at all, not even the first 64 of one that is too large.
    QCOMPARE(r.data, status == Status::Read ? content : QByteArray());
}

// A FIFO that someone writes into is still no file to read: it is refused at once,
// and what was written is not taken.
void TestBoundedFile::read_doesNotBlockOnAFifoWithAWriter()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = make(dir, QStringLiteral("<fifo>"), {}, 0600);
    QVERIFY(!path.isEmpty());
    QFile writer(path);
    // Opening a FIFO to write waits for a reader; read-write does not.
    QVERIFY(writer.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // Unbuffered, the ten bytes are in the pipe before read() is called. With the writer still
    // open there is no end of file either, so a reader that took the FIFO for a file would get
    // them and then wait for more.
    QCOMPARE(writer.write("scale = 4\n"), 10);
    QElapsedTimer t;
    t.start();
    const BoundedFile::Result r = BoundedFile::read(path, 64);
    // Catches a wait that ends by itself; a read that blocked for good would never reach this
    // line.
    QVERIFY(t.elapsed() < 1000);
    QCOMPARE(r.status, Status::Unreadable);
    QVERIFY(r.data.isEmpty());
}

// Three groups of rows: a token without a warning, a token with a warning about the file's mode,
// and a warning without a token.
void TestBoundedFile::tokenFile_mustHoldOneToken_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("token"); // empty: none is used
    QTest::addColumn<QString>("warningHas"); // empty: no warning

    // The test searches warnings for "s3cr3t" to see that they do not quote the file. New rows
    // should keep that word in their content, or the search proves nothing for them, as with the
    // rows made of 'k' alone.
    const QByteArray t = "s3cr3t-token";
    QTest::newRow("one line") << "" << t + '\n' << 0600 << t << "";
    QTest::newRow("no line feed") << "" << t << 0400 << t << "";
    QTest::newRow("CRLF") << "" << t + "\r\n" << 0600 << t << "";
    // Blanks and line ends are dropped around the token only; the rows further down show that a
    // tab or CR inside it is refused.
    QTest::newRow("blanks around") << "" << "  " + t + " \n\n" << 0600 << t << "";
    QTest::newRow("exactly 4 KiB") << "" << QByteArray(4096, 'k') << 0600 << QByteArray(4096, 'k') << "";
    // Still used, with a word of advice.
    QTest::newRow("readable by all") << "" << t + '\n' << 0644 << t << "open to other users (mode 0644)";
    QTest::newRow("readable by the group") << "" << t + '\n' << 0640 << t << "open to other users (mode 0640)";
    // The last digit alone matters here: others may write but not read, and that is enough for the
    // warning, while 0600 and 0400 bring none.
    QTest::newRow("writable by all") << "" << t + '\n' << 0602 << t << "open to other users (mode 0602)";
    // Refused: no token is used.
    const QString notOne = QStringLiteral("does not hold one token on one line");
    const QString control = QStringLiteral("holds a control character");
    QTest::newRow("two lines") << "" << t + "\nmore\n" << 0600 << QByteArray() << notOne;
    QTest::newRow("empty") << "" << QByteArray() << 0600 << QByteArray() << notOne;
    // The 13 bytes are 6 before the NUL, the NUL, 5 after it and the line feed, which a plain
    // literal would lose from the NUL on.
    QTest::newRow("NUL inside") << "" << QByteArray("s3cr3t\0token\n", 13) << 0600 << QByteArray() << control;
    QTest::newRow("tab inside") << "" << QByteArray("s3cr3t\ttoken") << 0600 << QByteArray() << control;
    QTest::newRow("CR inside") << "" << QByteArray("s3cr3t\rtoken") << 0600 << QByteArray() << control;
    QTest::newRow("escape inside") << "" << QByteArray("s3cr3t\x1b[2Jtoken") << 0600 << QByteArray() << control;
    // The hex escape ends at the 't', which is no hex digit, so this is the single byte 0x7f
    // followed by "token".
    QTest::newRow("DEL inside") << "" << QByteArray("s3cr3t\x7ftoken") << 0600 << QByteArray() << control;
    // Two things to report, but the test allows one warning: the refusal is given, and the open
    // mode goes unmentioned.
    QTest::newRow("world-readable and a NUL") << "" << QByteArray("s3cr3t\0token", 12) << 0644 << QByteArray()
                                              << control;
    QTest::newRow("4 KiB and one byte") << "" << QByteArray(4097, 'k') << 0600 << QByteArray() << "larger than 4 KiB";
    QTest::newRow("10 MB on one line") << "" << t + QByteArray(10'000'000, 'k') << 0600 << QByteArray()
                                       << "larger than 4 KiB";
    QTest::newRow("/dev/zero") << "/dev/zero" << QByteArray() << 0600 << QByteArray() << "not a regular file";
    QTest::newRow("a FIFO") << "<fifo>" << QByteArray() << 0600 << QByteArray() << "not a regular file";
    QTest::newRow("a directory") << "<dir>" << QByteArray() << 0600 << QByteArray() << "Cannot read the token file";
    QTest::newRow("a missing file") << "<missing>" << QByteArray() << 0600 << QByteArray()
                                    << "Cannot read the token file";
}

// The outcome is the token, possibly empty, and at most one warning.
void TestBoundedFile::tokenFile_mustHoldOneToken()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QByteArray, token);
    QFETCH(QString, warningHas);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = make(dir, kind, content, mode);
    QVERIFY(!path.isEmpty());

    const TokenFile::Result r = TokenFile::fromFile(path);
    QCOMPARE(r.token, token);
    QCOMPARE(r.warnings.size(), warningHas.isEmpty() ? 0 : 1);
    if (!warningHas.isEmpty()) {
        const QString &w = r.warnings.first();
        QVERIFY2(w.contains(warningHas), qPrintable(w));
        QVERIFY2(w.contains(path), qPrintable(w)); // where it came from
        // The end of the content is looked for with its line feed, since the word "token" by
        // itself may well stand in the warning's own text.
        QVERIFY2(!w.contains(QLatin1String("s3cr3t")) && !w.contains(QLatin1String("token\n")), qPrintable(w));
        QVERIFY(!w.contains(QLatin1Char('\n')));
    }
}

void TestBoundedFile::tokenFromEnvironment_mustLookLikeOne_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("warningHas");

    // A null value stands for a variable that is not set. That is no mistake, so it passes without
    // a warning, unlike an empty token file.
    QTest::newRow("unset") << QByteArray() << QByteArray() << "";
    QTest::newRow("one token") << QByteArray("s3cr3t") << QByteArray("s3cr3t") << "";
    QTest::newRow("blanks and a line feed around") << QByteArray(" s3cr3t\n") << QByteArray("s3cr3t") << "";
    // In a file the same content counts as more than one line; in a variable the line feed is
    // reported as a control character.
    QTest::newRow("a line feed inside") << QByteArray("s3cr3t\nsecond") << QByteArray()
                                        << "LUMAVANE_TOKEN holds a control character";
    QTest::newRow("a tab inside") << QByteArray("s3cr3t\tsecond") << QByteArray()
                                  << "LUMAVANE_TOKEN holds a control character";
    QTest::newRow("a NUL inside") << QByteArray("s3cr3t\0second", 13) << QByteArray()
                                  << "LUMAVANE_TOKEN holds a control character";
    QTest::newRow("over 4 KiB") << QByteArray(5000, 'k') << QByteArray() << "LUMAVANE_TOKEN is larger than 4 KiB";
}

void TestBoundedFile::tokenFromEnvironment_mustLookLikeOne()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, token);
    QFETCH(QString, warningHas);

    // Value and name are passed in, so the test need not change its own environment; the name
    // serves the warnings, which must mention it.
    const TokenFile::Result r = TokenFile::fromEnvironment(value, QStringLiteral("LUMAVANE_TOKEN"));
    QCOMPARE(r.token, token);
    QCOMPARE(r.warnings.size(), warningHas.isEmpty() ? 0 : 1);
    if (!warningHas.isEmpty()) {
        QVERIFY2(r.warnings.first().contains(warningHas), qPrintable(r.warnings.first()));
        QVERIFY2(!r.warnings.first().contains(QLatin1String("s3cr3t")), qPrintable(r.warnings.first()));
    }
}

QTEST_GUILESS_MAIN(TestBoundedFile)
#include "tst_boundedfile.moc"
