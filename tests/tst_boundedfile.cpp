// Files the user names, read as untrusted input: only regular files, only up to a
// bound, never blocking; and the token, which must look like one. Every read is made
// in a child process with a deadline, so one that blocks fails its row in seconds.
#include "boundedfile.h"
#include "tokenfile.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Status = BoundedFile::Result::Status;
// Makes Status a meta type, which is how QTest stores the status column below and hands it back
// through QFETCH.
Q_DECLARE_METATYPE(Status)

namespace {

// Makes what a row names inside dir and gives its path: "<fifo>", "<dir>",
// "<loop>" (a symlink to itself), "<sparse>" (1 GiB of hole), "<missing>", "<link>"
// (a symlink to a regular file holding content), an absolute path as it is, and
// otherwise a regular file holding content with the given mode.
QString make(const QTemporaryDir &dir, const QString &kind, const QByteArray &content, int mode)
{
    // What is made here goes by the one name f, so each row brings its own directory. An empty
    // return means that the setup failed, and the tests check for it before reading anything.
    const QString path = dir.filePath(QStringLiteral("f"));
    const QByteArray name = QFile::encodeName(path);
    if (kind.startsWith(QLatin1Char('/')))
        return kind;
    if (kind == QLatin1String("<fifo>"))
        return ::mkfifo(name.constData(), 0600) == 0 ? path : QString();
    if (kind == QLatin1String("<dir>"))
        return dir.path();
    if (kind == QLatin1String("<missing>"))
        return dir.filePath(QStringLiteral("none"));
    // The link f points at f itself, so following it never reaches a file and an open fails with
    // ELOOP.
    if (kind == QLatin1String("<loop>"))
        return QFile::link(path, path) ? path : QString();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        return {};
    // Growing the file writes no data: where the file system has sparse files, it reports
    // 1073741824 bytes and takes next to no disk.
    if (kind == QLatin1String("<sparse>") && !f.resize(qint64(1) << 30))
        return {};
    // QFile buffers what it writes; closing puts the content into the file before anyone else
    // opens it by name.
    f.close();
    // Sets the exact bits whatever the umask is, which a row with mode 0602 or 0644 depends on. It
    // comes after the writing, so a read-only mode such as 0400 cannot get in its way.
    if (::chmod(name.constData(), mode_t(mode)) != 0)
        return {};
    if (kind == QLatin1String("<link>")) {
        const QString link = dir.filePath(QStringLiteral("link"));
        return QFile::link(path, link) ? link : QString();
    }
    return path;
}

// A read that does not block is done in milliseconds; one that blocks (the open or
// the read of a FIFO) never is. Ample for a child process on a loaded machine.
constexpr int kDeadlineMs = 5000;

// Runs call in a child process and gives what it returned, or nothing when the child
// was not done within kDeadlineMs; it is killed then. The test itself never waits on
// a FIFO: a call that blocks fails its row instead of holding up every later one.
std::optional<QByteArray> inChild(const std::function<QByteArray()> &call)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    // The child gets a copy of the whole process, so call may use what it captured by reference,
    // but nothing it changes shows up here. Its result has to travel through the pipe as bytes.
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const QByteArray out = call();
        // A pipe may take less than it is offered, so this goes on from done until all is written.
        // An empty result skips the loop and still counts as an answer: the caller gets an empty
        // array, not nullopt.
        for (qsizetype done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.constData() + done, size_t(out.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            // _exit skips the exit handlers and the stdio buffers copied from the test process,
            // which would otherwise run or be flushed twice. Status 1 makes the parent drop the
            // bytes already sent.
            if (n <= 0)
                ::_exit(1);
            done += n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. If it kept it open, the read below would
    // never see the end of the pipe, and a child that finished would look like one that blocks.
    QByteArray out;
    bool ended = false; // the child closed its end: it returned
    // One deadline for the whole exchange: each poll waits for what is left of it, so a child that
    // trickles out bytes cannot stretch it.
    const QDeadlineTimer deadline(kDeadlineMs);
    while (!deadline.hasExpired()) {
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno != EINTR)
            break;
        // Zero is a timeout and a negative value here is an interrupted poll; both go back to the
        // loop's test of the deadline.
        if (ready <= 0)
            continue;
        char buffer[4096];
        // poll also wakes up for a hang-up, so this read finds either bytes or the end. Longer
        // results arrive over several rounds of up to 4096 bytes.
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        out.append(buffer, n);
    }
    ::close(fds[0]);
    // SIGKILL cannot be caught or ignored, so a child still waiting in the open or read of a FIFO
    // ends, and the wait below does too.
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the child in either case, so that no row leaves a zombie behind; a signal during
    // the wait only starts it again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The end of the pipe alone does not prove success: a child that crashed closes it too. So it
    // must also have left by itself, with status 0.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

// Runs BoundedFile::read under inChild's deadline. The result is flattened to bytes in the child
// and rebuilt here, and nullopt means no usable answer rather than a refused file, which is a
// Result like any other.
std::optional<BoundedFile::Result> readInChild(const QString &path, qsizetype bound)
{
    const std::optional<QByteArray> bytes = inChild([&] {
        const BoundedFile::Result r = BoundedFile::read(path, bound);
        QByteArray out;
        QDataStream s(&out, QIODevice::WriteOnly);
        // The enum and the mode go as integers of known width. The fields must be read back below
        // in this same order; one added here needs its twin there.
        s << int(r.status) << r.data << r.why << quint32(r.mode);
        return out;
    });
    if (!bytes)
        return std::nullopt;
    BoundedFile::Result r;
    int status = 0;
    quint32 mode = 0;
    QDataStream s(*bytes);
    s >> status >> r.data >> r.why >> mode;
    r.status = Status(status);
    r.mode = mode;
    return r;
}

// The same way through the child for TokenFile::fromFile; the token and the warnings are what
// comes back, the rest of the Result keeps its defaults.
std::optional<TokenFile::Result> tokenInChild(const QString &path)
{
    const std::optional<QByteArray> bytes = inChild([&] {
        const TokenFile::Result r = TokenFile::fromFile(path);
        QByteArray out;
        QDataStream s(&out, QIODevice::WriteOnly);
        s << r.token << r.warnings;
        return out;
    });
    if (!bytes)
        return std::nullopt;
    TokenFile::Result r;
    QDataStream s(*bytes);
    s >> r.token >> r.warnings;
    return r;
}

} // namespace

class TestBoundedFile : public QObject
{
    Q_OBJECT

private slots:
    // QTest pairs the slots by name: the one ending in _data fills a table, and its partner then
    // runs once for each row.
    void read_onlyRegularFilesToTheBound_data();
    void read_onlyRegularFilesToTheBound();
    void read_refusesAFifoAtOnce_data();
    void read_refusesAFifoAtOnce();
    void tokenFile_mustHoldOneToken_data();
    void tokenFile_mustHoldOneToken();
    void tokenFromEnvironment_mustLookLikeOne_data();
    void tokenFromEnvironment_mustLookLikeOne();
};

void TestBoundedFile::read_onlyRegularFilesToTheBound_data()
{
    // kind is what make() understands, and an empty one means a regular file. whyHas is a part of
    // the expected reason; empty matches any text, so the test checks separately that a successful
    // read gives none.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("whyHas");

    // As long as the bound the test passes, so this row is the last size accepted, and the row
    // with one more byte, 65, is the first refused.
    const QByteArray at(64, 'x');
    QTest::newRow("a small file") << "" << QByteArray("scale = 4\n") << Status::Read << "";
    QTest::newRow("an empty file") << "" << QByteArray() << Status::Read << "";
    QTest::newRow("exactly the bound") << "" << at << Status::Read << "";
    // The length is given because the constructor would otherwise stop at the NUL and leave just
    // "a".
    QTest::newRow("NUL bytes are data") << "" << QByteArray("a\0b", 3) << Status::Read << "";
    QTest::newRow("a link to a file") << "<link>" << QByteArray("x") << Status::Read << "";
    QTest::newRow("one byte over") << "" << at + 'x' << Status::TooLarge << "larger than 64 bytes";
    // Its size says 0 bytes: only the reading finds out it holds more.
    QTest::newRow("a file that says it is empty") << "/proc/self/mountinfo" << QByteArray() << Status::TooLarge
                                                  << "larger than 64 bytes";
    QTest::newRow("1 GiB of hole") << "<sparse>" << QByteArray() << Status::TooLarge << "larger than 64 bytes";
    QTest::newRow("/dev/zero") << "/dev/zero" << QByteArray() << Status::Unreadable << "not a regular file";
    // Reading this device gives no bytes, just like an empty file, so the kind of file has to
    // decide and not the data.
    QTest::newRow("/dev/null") << "/dev/null" << QByteArray() << Status::Unreadable << "not a regular file";
    QTest::newRow("a directory") << "<dir>" << QByteArray() << Status::Unreadable << "directory";
    QTest::newRow("a missing file") << "<missing>" << QByteArray() << Status::Unreadable << "No such file";
    // An empty kind already stands for a regular file, so this row is marked in the content
    // column, and the test then skips make().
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
    QVERIFY(emptyPath || !path.isEmpty());

    const std::optional<BoundedFile::Result> read = readInChild(path, 64);
    QVERIFY2(read, "BoundedFile::read did not return within 5 s");
    const BoundedFile::Result &r = *read;
    QCOMPARE(r.status, status);
    QVERIFY2(r.why.contains(whyHas), qPrintable(r.why));
    // A reason is there exactly when the read was refused.
    QCOMPARE(r.why.isEmpty(), status == Status::Read);
    QVERIFY(!r.why.contains(QLatin1Char('\n')));
    // A refused file yields no part of its content: for 65 bytes the data is empty, not the first
    // 64.
    QCOMPARE(r.data, status == Status::Read ? content : QByteArray());
}

void TestBoundedFile::read_refusesAFifoAtOnce_data()
{
    QTest::addColumn<bool>("writer");
    QTest::addColumn<QByteArray>("written");
    // A blocking open of a FIFO waits for a writer, which may never come.
    QTest::newRow("no writer") << false << QByteArray();
    // Still no file to read: what was written is not taken.
    QTest::newRow("a writer that wrote") << true << QByteArray("scale = 4\n");
}

void TestBoundedFile::read_refusesAFifoAtOnce()
{
    QFETCH(bool, writer);
    QFETCH(QByteArray, written);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = make(dir, QStringLiteral("<fifo>"), {}, 0600);
    QVERIFY(!path.isEmpty());
    // Opening a FIFO to write waits for a reader; read-write does not. Without
    // blocking: the test's own read below must not wait either.
    const int other = writer ? ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    // A failing QVERIFY or QCOMPARE returns from the function at once; the guard closes the
    // descriptor on those ways out too.
    const auto closeOther = qScopeGuard([other] {
        if (other >= 0)
            ::close(other);
    });
    if (writer) {
        QVERIFY(other >= 0);
        // Ten bytes fit into the FIFO's buffer, so the non-blocking write takes them whole. They
        // stay there while this descriptor is open.
        QCOMPARE(::write(other, written.constData(), size_t(written.size())), ssize_t(written.size()));
    }

    const std::optional<BoundedFile::Result> r = readInChild(path, 64);
    QVERIFY2(r, "BoundedFile::read of a FIFO did not return within 5 s");
    QCOMPARE(r->status, Status::Unreadable);
    QCOMPARE(r->why, QStringLiteral("not a regular file"));
    QVERIFY(r->data.isEmpty());
    if (writer) {
        // Room for one byte more than was written, so surplus bytes would show up in the
        // comparison. Had the child taken the data, the read would give -1, counted as 0 bytes,
        // and the comparison would fail.
        QByteArray left(written.size() + 1, '\0');
        const ssize_t n = ::read(other, left.data(), size_t(left.size()));
        QCOMPARE(left.left(qMax<ssize_t>(n, 0)), written);
    }
}

void TestBoundedFile::tokenFile_mustHoldOneToken_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("token"); // empty: none is used
    QTest::addColumn<QString>("warningHas"); // empty: no warning

    // The test looks for pieces of this value in the warnings, so a changed token needs the same
    // change there.
    const QByteArray t = "s3cr3t-token";
    QTest::newRow("one line") << "" << t + '\n' << 0600 << t << "";
    QTest::newRow("no line feed") << "" << t << 0400 << t << "";
    QTest::newRow("CRLF") << "" << t + "\r\n" << 0600 << t << "";
    QTest::newRow("blanks around") << "" << "  " + t + " \n\n" << 0600 << t << "";
    // The largest token accepted is 4096 bytes; the row with 4097 further down is refused.
    QTest::newRow("exactly 4 KiB") << "" << QByteArray(4096, 'k') << 0600 << QByteArray(4096, 'k') << "";
    // Still used, with a word of advice.
    QTest::newRow("readable by all") << "" << t + '\n' << 0644 << t << "open to other users (mode 0644)";
    QTest::newRow("readable by the group") << "" << t + '\n' << 0640 << t << "open to other users (mode 0640)";
    // Others may write here but not read, and that earns the advice as well.
    QTest::newRow("writable by all") << "" << t + '\n' << 0602 << t << "open to other users (mode 0602)";
    // Refused: no token is used.
    const QString notOne = QStringLiteral("does not hold one token on one line");
    const QString control = QStringLiteral("holds a control character");
    QTest::newRow("two lines") << "" << t + "\nmore\n" << 0600 << QByteArray() << notOne;
    QTest::newRow("empty") << "" << QByteArray() << 0600 << QByteArray() << notOne;
    // Six bytes, the NUL, five more and the line feed make 13; without the length the token would
    // end at the NUL.
    QTest::newRow("NUL inside") << "" << QByteArray("s3cr3t\0token\n", 13) << 0600 << QByteArray() << control;
    QTest::newRow("tab inside") << "" << QByteArray("s3cr3t\ttoken") << 0600 << QByteArray() << control;
    // A CR counts as part of the line's end in the CRLF row, but not in the middle of the token.
    QTest::newRow("CR inside") << "" << QByteArray("s3cr3t\rtoken") << 0600 << QByteArray() << control;
    QTest::newRow("escape inside") << "" << QByteArray("s3cr3t\x1b[2Jtoken") << 0600 << QByteArray() << control;
    QTest::newRow("DEL inside") << "" << QByteArray("s3cr3t\x7ftoken") << 0600 << QByteArray() << control;
    // Both complaints would apply, yet the test allows one warning: the refusal stands alone,
    // without the advice on the mode.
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

    const std::optional<TokenFile::Result> read = tokenInChild(path);
    QVERIFY2(read, "TokenFile::fromFile did not return within 5 s");
    const TokenFile::Result &r = *read;
    QCOMPARE(r.token, token);
    QCOMPARE(r.warnings.size(), warningHas.isEmpty() ? 0 : 1);
    if (!warningHas.isEmpty()) {
        const QString &w = r.warnings.first();
        QVERIFY2(w.contains(warningHas), qPrintable(w));
        QVERIFY2(w.contains(path), qPrintable(w)); // where it came from
        // A warning must not repeat the token. The second pattern has a line feed because the word
        // token itself occurs in the messages.
        QVERIFY2(!w.contains(QLatin1String("s3cr3t")) && !w.contains(QLatin1String("token\n")), qPrintable(w));
        QVERIFY(!w.contains(QLatin1Char('\n')));
    }
}

void TestBoundedFile::tokenFromEnvironment_mustLookLikeOne_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("warningHas");

    // A null value is no mistake: no token and no warning.
    QTest::newRow("unset") << QByteArray() << QByteArray() << "";
    QTest::newRow("one token") << QByteArray("s3cr3t") << QByteArray("s3cr3t") << "";
    QTest::newRow("blanks and a line feed around") << QByteArray(" s3cr3t\n") << QByteArray("s3cr3t") << "";
    // In a file the same content is refused for not being one line; from the environment the line
    // feed counts as a control character.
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

    // Called directly, without a child: the value is passed in, so the real environment is not
    // touched. The name given here is what the warnings must begin with or contain.
    const TokenFile::Result r = TokenFile::fromEnvironment(value, QStringLiteral("LUMAVANE_TOKEN"));
    QCOMPARE(r.token, token);
    QCOMPARE(r.warnings.size(), warningHas.isEmpty() ? 0 : 1);
    if (!warningHas.isEmpty()) {
        QVERIFY2(r.warnings.first().contains(warningHas), qPrintable(r.warnings.first()));
        QVERIFY2(!r.warnings.first().contains(QLatin1String("s3cr3t")), qPrintable(r.warnings.first()));
    }
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestBoundedFile)
#include "tst_boundedfile.moc"
