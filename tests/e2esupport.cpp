/*
 * Drives real programs as child processes and judges the pictures that come out. A test sends four
 * colours to the pattern, gets back the moment they were painted, and then looks for a saved
 * picture stamped at or after it; both stamps are epoch milliseconds, so they compare directly.
 * Output from the pattern and the line server is collected in signal handlers, so it arrives while
 * the Qt event loop runs, which is why those waits use QTest::qWaitFor. Waits carry a deadline,
 * and the ones on a started program also end early when it exits. Failures come back as a text, an
 * empty optional or -1, for the test to report.
 */
#include "e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace e2e {

namespace {

// Applies to the start and to each of the two waits in stop(), so ending a stubborn child can
// block for 10 seconds.
constexpr int kGraceMs = 5000;

QString hex(QColor c)
{
    // Without the leading #: the pattern's command takes bare digits, and quadrantMismatch adds
    // its own.
    return c.name(QColor::HexRgb).mid(1);
}

} // namespace

QString scriptPath(const char *name)
{
    return QStringLiteral(LUMAVANE_SOURCE_DIR "/scripts/") + QLatin1String(name);
}

QImage Quadrants::render(QSize size) const
{
    QImage image(size, QImage::Format_RGB32);
    const int w = size.width(), h = size.height();
    QPainter p(&image);
    p.fillRect(0, 0, w / 2, h / 2, topLeft);
    // The right and bottom parts take what the halves leave over, because a new QImage is
    // uninitialised. At a width of 135 the left is 67 wide and the right 68, so no column stays
    // unpainted.
    p.fillRect(w / 2, 0, w - w / 2, h / 2, topRight);
    p.fillRect(0, h / 2, w / 2, h - h / 2, bottomLeft);
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, bottomRight);
    return image;
}

QString Quadrants::command() const
{
    // kWarm gives "quadrants d02828 30c048 2840d8 e8d030"; sendAndWait adds the newline that ends
    // the command.
    return QStringLiteral("quadrants %1 %2 %3 %4")
        .arg(hex(topLeft), hex(topRight), hex(bottomLeft), hex(bottomRight));
}

QString quadrantMismatch(const QImage &picture, const Quadrants &expected, int tolerance)
{
    if (picture.isNull())
        return QStringLiteral("no picture");
    const int w = picture.width(), h = picture.height();
    // The midlines may fall inside a pixel of the picture (1080 / 8 / 2 = 67.5), which
    // then mixes two quadrants; a margin of a few pixels keeps clear of them.
    const int margin = 3;
    struct Area {
        const char *name;
        QRect rect;
        QColor colour;
    };
    // A QRect made from two points includes both, hence the <= in the loops below. At a width of
    // 135 the left areas cover columns 0 to 64 and the right ones 70 to 134, so columns 65 to 69
    // go unchecked.
    const Area areas[] = {
        {"top left", QRect(QPoint(0, 0), QPoint(w / 2 - margin, h / 2 - margin)), expected.topLeft},
        {"top right", QRect(QPoint(w / 2 + margin, 0), QPoint(w - 1, h / 2 - margin)), expected.topRight},
        {"bottom left", QRect(QPoint(0, h / 2 + margin), QPoint(w / 2 - margin, h - 1)), expected.bottomLeft},
        {"bottom right", QRect(QPoint(w / 2 + margin, h / 2 + margin), QPoint(w - 1, h - 1)),
         expected.bottomRight},
    };
    for (const Area &a : areas) {
        for (int y = a.rect.top(); y <= a.rect.bottom(); ++y) {
            for (int x = a.rect.left(); x <= a.rect.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                // The limit itself still passes: with a tolerance of 6, a channel that is off by 6
                // is accepted and one off by 7 is reported.
                if (qAbs(c.red() - a.colour.red()) > tolerance || qAbs(c.green() - a.colour.green()) > tolerance
                    || qAbs(c.blue() - a.colour.blue()) > tolerance) {
                    return QStringLiteral("%1 quadrant: pixel (%2,%3) is #%4, expected #%5")
                        .arg(QLatin1String(a.name))
                        .arg(x)
                        .arg(y)
                        .arg(hex(c), hex(a.colour));
                }
            }
        }
    }
    return {};
}

QString keepEvidence(const QImage &actual, const QImage &expected)
{
    const QString dir = QStringLiteral(LUMAVANE_BUILD_DIR "/tests/evidence");
    QDir().mkpath(dir);
    QString stem = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        stem += QLatin1Char('-') + QString::fromLatin1(QTest::currentDataTag());
    // Data tags are free text; a slash in one would otherwise name a directory that does not
    // exist.
    stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
    actual.save(dir + QLatin1Char('/') + stem + QStringLiteral("-actual.png"));
    expected.save(dir + QLatin1Char('/') + stem + QStringLiteral("-expected.png"));
    return dir;
}

// --- ChildProcess ---

ChildProcess::ChildProcess()
{
    QObject::connect(&_process, &QProcess::readyReadStandardError, &_process,
                     [this] { _stderr += _process.readAllStandardError(); });
}

ChildProcess::~ChildProcess()
{
    stop();
}

void ChildProcess::start(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    // Each run's log stands alone, so a failure message does not quote the run before.
    _stderr.clear();
    _process.setProcessEnvironment(env);
    _process.start(program, args);
    // The result is not returned: a program that could not be started shows up as isRunning()
    // being false, which callers check in their own waits.
    _process.waitForStarted(kGraceMs);
}

bool ChildProcess::signalAndWait(int sig, int timeoutMs)
{
    // A process that has already ended counts as success. The check also keeps pid 0 away from
    // kill(), which would signal the test's own process group.
    if (!isRunning())
        return true;
    ::kill(pid_t(_process.processId()), sig);
    return _process.waitForFinished(timeoutMs);
}

void ChildProcess::stop()
{
    if (!isRunning())
        return;
    if (!signalAndWait(SIGTERM, kGraceMs)) {
        _process.kill();
        _process.waitForFinished(kGraceMs);
    }
}

QByteArray ChildProcess::stderrSoFar()
{
    // Picks up what the handler has not taken yet, so a message built right after the child ended
    // has its last words.
    _stderr += _process.readAllStandardError();
    return _stderr;
}

// --- TestPattern ---

TestPattern::TestPattern(const QProcessEnvironment &env) : _env(env)
{
    // Output arrives in arbitrary pieces, so it is gathered in _out and only whole lines are taken
    // off. "painted 5000 1920x1080" appends the stamp 5000 and sets the size to 1920 by 1080.
    QObject::connect(&_child.process(), &QProcess::readyReadStandardOutput, &_child.process(), [this] {
        _out += _child.process().readAllStandardOutput();
        qsizetype eol;
        while ((eol = _out.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = _out.left(eol).split(' ');
            if (words.value(0) == "painted") {
                _painted.append(words.value(1).toLongLong());
                const QList<QByteArray> size = words.value(2).split('x');
                if (size.size() == 2)
                    _size = QSize(size[0].toInt(), size[1].toInt());
            }
            _out.remove(0, eol + 1);
        }
    });
}

bool TestPattern::start(QString *why)
{
    _child.start(QStringLiteral(TEST_PATTERN_BIN), {}, _env);
    // An exit ends the wait as well, so the list is checked again to tell a painting from a
    // program that died.
    if (!QTest::qWaitFor([this] { return !_painted.isEmpty() || !_child.isRunning(); }, 15000)
        || _painted.isEmpty()) {
        *why = QStringLiteral("test-pattern did not paint: ") + QString::fromLocal8Bit(_child.stderrSoFar());
        return false;
    }
    return true;
}

qint64 TestPattern::sendAndWait(const QByteArray &line)
{
    // Counted before the write, so that earlier paintings do not end the wait.
    const qsizetype before = _painted.size();
    _child.process().write(line + '\n');
    if (!QTest::qWaitFor([&] { return _painted.size() > before; }, 10000))
        return -1;
    return _painted.last();
}

qint64 TestPattern::show(const Quadrants &q)
{
    _last = q.command().toLatin1();
    return sendAndWait(_last);
}

void TestPattern::refresh()
{
    if (!_last.isEmpty())
        _child.process().write(_last + '\n');
}

qint64 TestPattern::animate()
{
    // Makes refresh() do nothing from here on; otherwise it would send the old quadrants into the
    // animation.
    _last.clear();
    return sendAndWait("animate");
}

// --- MockServer ---

MockServer::MockServer(const QString &program) : _program(program) {}

bool portListening(quint16 port)
{
    // Each row holds the local address as HEX_IP:HEX_PORT and the state (0A: LISTEN).
    const QByteArray suffix = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // A socket listening on the IPv6 wildcard address appears only in tcp6, even when it also
    // accepts IPv4. Reading the tables opens no connection that the server would notice.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f{QString::fromLatin1(table)};
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            // Port 19444 is 4BF4 in hex, so a row with 0100007F:4BF4 and state 0A matches. The
            // heading row fails on its state column.
            if (cols.size() > 3 && cols[1].endsWith(suffix) && cols[3] == "0A")
                return true;
        }
    }
    return false;
}

bool MockServer::start(QString *why)
{
    // Without this, a server left over from elsewhere would satisfy the wait below while its
    // pictures went to another directory.
    if (portListening(19444)) {
        *why = QStringLiteral("port 19444 is taken before mock-server started");
        return false;
    }
    // Has to come before the start: pictures() looks for the saved files in this directory.
    _child.process().setWorkingDirectory(_dir.path());
    _child.start(_program, {});
    if (!QTest::qWaitFor([this] { return portListening(19444) || !_child.isRunning(); }, 15000)
        || !portListening(19444)) {
        *why = QStringLiteral("mock-server does not listen: ") + QString::fromLocal8Bit(_child.stderrSoFar());
        return false;
    }
    return true;
}

void MockServer::stop()
{
    _child.stop();
}

QList<Picture> MockServer::pictures()
{
    static const QRegularExpression name(QStringLiteral("^received_frame_(\\d+)(?:_(\\d+))?\\.png$"));
    const QStringList files = QDir(_dir.path()).entryList({QStringLiteral("received_frame_*.png")}, QDir::Files);
    for (const QString &file : files) {
        // A picture is decoded once and then kept, which makes the repeated polling in
        // waitForPicture affordable.
        if (_seen.contains(file))
            continue;
        const QRegularExpressionMatch m = name.match(file);
        if (!m.hasMatch())
            continue;
        Picture pic;
        pic.ms = m.captured(1).toLongLong();
        pic.path = _dir.filePath(file);
        pic.image = QImage(pic.path, "PNG");
        if (pic.image.isNull())
            continue; // being written; read again next time
        _seen.insert(file, pic);
    }
    QList<Picture> all = _seen.values();
    // The hash has no order of its own. For equal stamps the path decides, and the name without a
    // suffix comes first, as '.' sorts before '_'.
    std::sort(all.begin(), all.end(), [](const Picture &a, const Picture &b) {
        return a.ms != b.ms ? a.ms < b.ms : a.path < b.path;
    });
    return all;
}

std::optional<Picture> MockServer::waitForPicture(qint64 sinceMs, const std::function<bool(const Picture &)> &accept,
                                                  int timeoutMs, const std::function<void()> &poke)
{
    std::optional<Picture> found;
    QElapsedTimer sincePoke;
    sincePoke.start();
    (void)QTest::qWaitFor(
        [&] {
            // Pictures come oldest first, so the earliest match wins. Rejected ones are offered to
            // `accept` again in each round, so it should be cheap and free of side effects.
            for (const Picture &p : pictures()) {
                if (p.ms >= sinceMs && accept(p)) {
                    found = p;
                    return true;
                }
            }
            if (poke && sincePoke.elapsed() >= 300) {
                poke();
                sincePoke.restart();
            }
            return false;
        },
        timeoutMs);
    return found;
}

QString pictureTimeline(const QList<Picture> &pictures, qint64 sinceMs, const Quadrants &expected)
{
    QStringList rows;
    for (const Picture &p : pictures) {
        if (p.ms < sinceMs - 2000)
            continue;
        const QString mismatch = quadrantMismatch(p.image, expected, kTolerance);
        // Only the plus sign needs adding, as negative numbers bring their own: "+120 ms" is after
        // `sinceMs`, "-340 ms" before it.
        rows << QStringLiteral("  %1%2 ms: %3").arg(p.ms >= sinceMs ? QStringLiteral("+") : QString())
                    .arg(p.ms - sinceMs)
                    .arg(mismatch.isEmpty() ? QStringLiteral("shows it") : mismatch);
    }
    if (rows.size() > 20)
        rows = rows.mid(rows.size() - 20);
    return rows.isEmpty() ? QStringLiteral("  no pictures") : rows.join(QLatin1Char('\n'));
}

// --- WaylandSession ---

WaylandSession::WaylandSession() : _dir(_base.filePath(QStringLiteral("session"))) {}

WaylandSession::~WaylandSession()
{
    QString ignored;
    stop(&ignored);
}

bool WaylandSession::start(const QStringList &options, QString *why)
{
    if (!runToEnd(scriptPath("wayland-session"), QStringList{QStringLiteral("start"), _dir} + options,
                  QProcessEnvironment::systemEnvironment(), why, 90000))
        return false;
    // Set before session.env is read, so that the destructor still stops the session when that
    // file is missing.
    _running = true;
    QFile envFile(_dir + QStringLiteral("/session.env"));
    if (!envFile.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("no session.env");
        return false;
    }
    _env = QProcessEnvironment::systemEnvironment();
    // Keeps programs from falling back to the X server of the surrounding desktop.
    _env.remove(QStringLiteral("DISPLAY"));
    for (const QByteArray &line : envFile.readAll().split('\n')) {
        // Splits at the first '=', so "A=b=c" gives A the value "b=c"; blank lines are skipped.
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            _env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return true;
}

bool WaylandSession::stop(QString *why)
{
    if (!_running)
        return true;
    // Cleared before the script runs, so a stop that failed is not tried again by the destructor.
    _running = false;
    return runToEnd(scriptPath("wayland-session"), {QStringLiteral("stop"), _dir},
                    QProcessEnvironment::systemEnvironment(), why, 60000)
        .has_value();
}

// --- helpers ---

std::optional<QByteArray> runToEnd(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                                   QString *why, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Waits for the killed process to be gone before `p` is destroyed.
        p.waitForFinished();
        *why = program + QStringLiteral(" did not finish: ") + QString::fromLocal8Bit(p.readAllStandardError());
        return std::nullopt;
    }
    // The exit code means nothing after a crash, so the exit status is checked too.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = QStringLiteral("%1 %2 ended with %3: %4")
                   .arg(program, args.join(QLatin1Char(' ')))
                   .arg(p.exitCode())
                   .arg(QString::fromLocal8Bit(p.readAllStandardError()));
        return std::nullopt;
    }
    return p.readAllStandardOutput();
}

namespace {

// Searches depth first. A node without a pid reads as 0, which no window's process has.
QJsonObject findPid(const QJsonObject &node, qint64 pid)
{
    if (node.value(QLatin1String("pid")).toInteger() == pid)
        return node;
    // sway lists floating windows apart from the tiled ones, so both lists are searched.
    for (const char *key : {"nodes", "floating_nodes"}) {
        for (const QJsonValue &child : node.value(QLatin1String(key)).toArray()) {
            const QJsonObject found = findPid(child.toObject(), pid);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

} // namespace

QJsonObject swayWindowOf(qint64 pid, const QProcessEnvironment &env)
{
    QString why;
    const auto tree = runToEnd(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree"),
                                                           QStringLiteral("-r")},
                               env, &why);
    // A failed query looks the same to the caller as a missing window; the reason is dropped.
    if (!tree)
        return {};
    return findPid(QJsonDocument::fromJson(*tree).object(), pid);
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString tail(const QByteArray &log, int chars)
{
    return QString::fromLocal8Bit(log.right(chars));
}

LineServer::LineServer()
{
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
        while (QTcpSocket *s = _server.nextPendingConnection()) {
            ++connections;
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                // All connections share this buffer, so lines stay whole as long as one client
                // sends at a time.
                _pending += s->readAll();
                qsizetype eol;
                while ((eol = _pending.indexOf('\n')) >= 0) {
                    lines.append(_pending.left(eol));
                    _pending.remove(0, eol + 1);
                }
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                ++disconnects;
                // Deferred because the socket is still emitting the signal that led here.
                s->deleteLater();
            });
        }
    });
}

bool LineServer::listen(quint16 port)
{
    return _server.listen(QHostAddress::LocalHost, port);
}

quint16 LineServer::port() const
{
    return _server.serverPort();
}

bool LineServer::restart()
{
    // Read first, since a closed server reports port 0.
    const quint16 p = port();
    for (QTcpSocket *s : _server.findChildren<QTcpSocket *>())
        s->abort();
    _server.close();
    // Half a line from a dropped connection would otherwise be glued to the first line of the
    // next. The finished lines and the counters are kept.
    _pending.clear();
    return listen(p);
}

qsizetype LineServer::imageAfter(qsizetype from) const
{
    // Matches the raw start of the line, so it relies on "command" being the first key and on JSON
    // without spaces. A negative `from` counts as 0.
    for (qsizetype i = std::max<qsizetype>(from, 0); i < lines.size(); ++i)
        if (lines[i].startsWith("{\"command\":\"image\""))
            return i;
    return -1;
}

} // namespace e2e
