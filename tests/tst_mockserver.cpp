// mock-server as a real process on port 19444, fed over loopback the way TCP really
// delivers: a picture in one write or in many, several commands in one write, bad
// lines between good ones, a line that never ends, and a port that is taken.
#include "hyperionclient.h"
#include "hyperioncommands.h"
#include "procstats.h"
#include "qtestcompat.h"

#include <QBuffer>
#include <QDataStream>
#include <QRandomGenerator>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <vector>
#include <unistd.h>

namespace {

// Each test starts its own mock on this one fixed port, so two tests, or two runs of this program,
// cannot work side by side on one machine. The expected start message spells the same number out.
constexpr quint16 kMockPort = 19444;
// 64 x 1024 x 1024 = 67108864 bytes, the number that the expected "Dropped a command line" message
// spells out. The line feed is not counted: a line of just this length followed by one is still
// accepted.
constexpr qsizetype kLineBound = qsizetype(64) * 1024 * 1024;
// The file name follows this prefix in quotes; savedName() cuts both off, so a change of the
// mock's wording has to be made here too.
const QString kSaved = QStringLiteral("Received and saved image: ");

// One mock-server process in its own working directory; killed when it goes.
class MockProcess
{
public:
    // Returns without waiting for the process. A mock that cannot start shows up only later, when
    // the caller's wait for the start message times out.
    explicit MockProcess(const QString &dir)
    {
        // Must come before start(): the tests look for the saved pictures in this directory, and a
        // process takes its working directory at its start.
        _process.setWorkingDirectory(dir);
        // The output grows only while Qt handles events, which is why the tests poll with the QTRY
        // macros instead of checking count() once. The lambda holds `this`, so the object has to
        // stay where it was built.
        QObject::connect(&_process, &QProcess::readyReadStandardError,
                         [this] { _err += _process.readAllStandardError(); });
        _process.start(QStringLiteral(MOCK_SERVER_BIN), {});
    }
    // Waiting after the kill makes sure that the port is free for the next test and that nothing
    // more is written to the directory. The tests declare the directory before the mock, so the
    // process is gone before the directory is removed.
    ~MockProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    QProcess &process() { return _process; }

    // Splits all output so far anew on each call. Empty lines are left out, but a last line whose
    // line feed has not come yet is returned as it stands.
    QStringList lines() const
    {
        QStringList out;
        for (const QByteArray &line : _err.split('\n')) {
            if (!line.isEmpty())
                out << QString::fromUtf8(line);
        }
        return out;
    }
    // The prefix is escaped and tied to the start of the line, so dots and brackets in it count as
    // plain characters. An empty prefix matches each line, which makes count(QString()) the number
    // of all messages.
    QStringList matching(const QString &prefix) const { return lines().filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix))); }
    qsizetype count(const QString &prefix) const { return matching(prefix).size(); }

    // The file named by the n-th success message, without its quotes.
    QString savedName(qsizetype n) const
    {
        // Messages are counted from 0, and an n that has not been reached yet gives an empty name
        // instead of an access past the end.
        const QStringList saved = matching(kSaved);
        if (n >= saved.size())
            return QString();
        // `Received and saved image: "a.png"` becomes `"a.png"` here and a.png on the next line;
        // the length check keeps a cut-off message from being stripped to nonsense.
        QString name = saved.at(n).mid(kSaved.size());
        return name.size() >= 2 ? name.mid(1, name.size() - 2) : QString();
    }

private:
    QProcess _process;
    QByteArray _err;
};

// PNG loses nothing, so a picture that went through the mock can be compared with its source pixel
// for pixel.
QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// The client's image command for a picture, without its line feed.
QByteArray imageCommand(const QImage &image)
{
    // The header has to end inside the opened imagedata string, because the text added here closes
    // that string and the object. Base64 has no quotes or backslashes, so the data needs no
    // escaping.
    return HyperionCommands::imageHeader(100, image.width(), image.height())
        + pngOf(image).toBase64() + "\"}";
}

// Three by two, one colour a pixel:
//   R G B
//   W K Y
QImage tinyFixture()
{
    // Six different colours, so swapped channels, a mirrored row or a shifted pixel all make the
    // comparison fail.
    QImage image(3, 2, QImage::Format_RGB32);
    const QRgb pixels[2][3] = {{qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)},
                               {qRgb(255, 255, 255), qRgb(0, 0, 0), qRgb(255, 255, 0)}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x)
            image.setPixel(x, y, pixels[y][x]);
    }
    return image;
}

// The same size and seed give the same picture in each run, so the expected picture can be built
// again instead of being stored.
QImage noisyPicture(QSize size, quint32 seed)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 state = seed;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // A linear congruential step; the unsigned product wraps at 32 bits, which is defined
            // behaviour. The low bits of such a generator repeat quickly, so the shift drops eight
            // of them and the alpha byte is set to opaque.
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, 0xff000000u | (state >> 8));
        }
    }
    return image;
}

// A picture of the pipeline's usual size whose PNG file does not compress: its
// command is some 130 KB and comes in many reads.
QImage noisyPicture()
{
    // 240 x 135 pixels at 3 bytes are 97200 bytes, and Base64 turns each 3 bytes into 4
    // characters: 129600, plus the PNG framing and the command's header.
    return noisyPicture(QSize(240, 135), 12345);
}

// The colour tells the number: solid(3) is (21, 93, 177). As 7 is odd, n * 7 % 256 differs for all
// n from 0 to 255; from 256 on the colours repeat.
QImage solid(int n)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(qRgb(n * 7 % 256, n * 31 % 256, n * 59 % 256));
    return image;
}

// PNG's chunk checksum (CRC-32, as zlib computes it).
quint32 crc32(const QByteArray &bytes)
{
    // Works bit by bit from the low end. The mask 0u - (crc & 1u) is all ones when the lowest bit
    // is set and zero otherwise, so the polynomial is applied without a branch; the start value
    // and the final inversion belong to the standard.
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // The cast matters where char is signed: a byte such as 0x89 would otherwise be widened
        // with ones and change the upper 24 bits as well.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG file that declares `size` in its header but carries only a few bytes of
// pixel data: a decoder would fail on it, so a refusal without "Failed to decode"
// shows that the header alone was read.
QByteArray declaredOnlyPng(QSize size)
{
    // Builds one chunk: length, type, data, checksum. The length counts the data alone, while the
    // checksum covers type and data. QDataStream writes big-endian by default, as PNG wants.
    auto chunk = [](const char *type, const QByteArray &data) {
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << quint32(data.size());
        const QByteArray body = QByteArray(type, 4) + data;
        // Raw, because the stream's << for a QByteArray would put a length of its own in front.
        stream.writeRawData(body.constData(), int(body.size()));
        stream << crc32(body);
        return out;
    };
    QByteArray header;
    QDataStream h(&header, QIODevice::WriteOnly);
    // The 13 bytes of IHDR: width, height, 8 bits a channel, colour type 2 (RGB), then the
    // compression, filter and interlace methods, all 0. It has to be a valid header, or the file
    // would be turned down for another reason than its size.
    h << quint32(size.width()) << quint32(size.height()) << quint8(8) << quint8(2) << quint8(0) << quint8(0)
      << quint8(0);
    // qCompress() puts the unpacked length in four bytes before the zlib stream; PNG has no place
    // for them, so they are cut off.
    const QByteArray pixels = qCompress(QByteArray(64, '\0')).mid(4); // a zlib stream of a few bytes
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", pixels) + chunk("IEND", {});
}

// A PNG file is whole when it ends with its IEND chunk.
bool isWholePng(const QString &path)
{
    // Looks at both ends only: the signature, and the 12 bytes of an empty IEND chunk (length 0,
    // type, checksum). Damage in between is left to samePicture().
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = f.readAll();
    // The explicit 12 is needed because the literal begins with zero bytes: taken as a C string it
    // would be empty, and endsWith() would accept any file.
    return bytes.startsWith("\x89PNG\r\n\x1a\n") && bytes.endsWith(QByteArray("\0\0\0\0IEND\xae\x42\x60\x82", 12));
}

// Compares pixel for pixel; on a mismatch both pictures stay behind for a look.
bool samePicture(const QImage &actual, const QImage &expected, const QString &tag)
{
    // QImage's == also compares the pixel format, and a loaded PNG may have another one than the
    // picture built in the test. A file that is missing or cannot be read loads as a null image
    // and so counts as different.
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
    if (a == e)
        return true;
    // The tag becomes part of a file name, so its blanks turn into underscores. A later mismatch
    // with the same tag overwrites the pair; if the actual picture is null, only the expected one
    // is written.
    const QString stem = QDir::temp().filePath(QStringLiteral("tst_mockserver-") + tag.simplified().replace(QLatin1Char(' '), QLatin1Char('_')));
    actual.save(stem + QStringLiteral("-actual.png"));
    expected.save(stem + QStringLiteral("-expected.png"));
    qWarning() << "pictures differ; left as" << stem + QStringLiteral("-*.png");
    return false;
}

// The name's milliseconds: received_frame_<ms>.png or received_frame_<ms>_<n>.png.
qint64 stampOf(const QString &name)
{
    // received_frame_123_2.png gives "123" at once; received_frame_123.png gives "123.png", from
    // which the second cut takes "123". Text that is no number gives 0.
    return name.section(QLatin1Char('_'), 2, 2).section(QLatin1Char('.'), 0, 0).toLongLong();
}

// True means that the system has taken the bytes, not that the mock has read them, so callers
// still wait for a message. The ten seconds apply to each wait, not to the whole write.
bool writeAll(QTcpSocket &socket, const QByteArray &bytes)
{
    socket.write(bytes);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000))
            return false;
    }
    return true;
}

} // namespace

// Each test gives a fresh mock its own temporary directory and judges it from outside: by the
// lines on its standard error, by the files left in the directory and by the state of the sockets.
// Qt Test calls the function ending in _data first and then runs its namesake once for each row.
// No state passes from one test to the next except the port, which must be free again.
class TestMockServer : public QObject
{
    Q_OBJECT

private slots:
    void mock_savesPictureOnce_data();
    void mock_savesPictureOnce();
    void mock_dropsBadLine_andKeepsServing_data();
    void mock_dropsBadLine_andKeepsServing();
    void mock_boundsLineLength_data();
    void mock_boundsLineLength();
    void mock_addsCounter_whenNameIsTaken();
    void mock_keepsEveryPicture_whenManyArriveAtOnce();
    void mock_savesClientPictures();
    void mock_refusesHugePicture_beforeDecoding_data();
    void mock_refusesHugePicture_beforeDecoding();
    void mock_leavesOnlyWholePictures_whenStopped_data();
    void mock_leavesOnlyWholePictures_whenStopped();
    void mock_logsCriticalAndStaysAlive_whenPortTaken();
    void mock_keepsOtherClientsPictures_whileOneSendsSlowPictures();
    void mock_boundsBytesHeldOverAllConnections_data();
    void mock_boundsBytesHeldOverAllConnections();
};

// Starts the mock in `dir` and connects `socket` to it.
#define START_MOCK(mock, dir, socket)                                                                   \
    MockProcess mock((dir).path());                                                                     \
    QTRY_VERIFY_WITH_TIMEOUT(mock.count(QStringLiteral("Mock server listening on port")) == 1, 10000); \
    QCOMPARE(mock.lines(), QStringList{QStringLiteral("Mock server listening on port 19444")});       \
    QTcpSocket socket;                                                                                  \
    socket.connectToHost(QHostAddress::LocalHost, kMockPort);                                           \
    QVERIFY(socket.waitForConnected(5000));                                                             \
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1)

// Ways in which the same picture command can be cut up, wrapped or ended on its way. The expected
// result is the same for each: one saved picture and no other message.
enum class Delivery { OneWrite, SmallWrites, WithOtherCommands, BlanksAndCrLf, DataWithLineBreaks, NoLineFeedThenClose };
// Lets the enum travel through the test table as a QVariant, which addColumn() and QFETCH need.
Q_DECLARE_METATYPE(Delivery)

void TestMockServer::mock_savesPictureOnce_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<QImage>("picture");

    QTest::newRow("one write, 3x2") << Delivery::OneWrite << tinyFixture();
    QTest::newRow("one write, 240x135") << Delivery::OneWrite << noisyPicture();
    QTest::newRow("many small writes") << Delivery::SmallWrites << noisyPicture();
    QTest::newRow("with other commands in one write") << Delivery::WithOtherCommands << noisyPicture();
    QTest::newRow("blanks before, CR LF after") << Delivery::BlanksAndCrLf << tinyFixture();
    QTest::newRow("escaped line breaks inside the data") << Delivery::DataWithLineBreaks << noisyPicture();
    QTest::newRow("no final line feed, then the client closes") << Delivery::NoLineFeedThenClose << tinyFixture();
}

void TestMockServer::mock_savesPictureOnce()
{
    QFETCH(Delivery, delivery);
    QFETCH(QImage, picture);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A macro and not a function, because a failed check inside must return from the test itself.
    // It declares `mock` and `socket` in this scope, and the low-delay option keeps small writes
    // from being gathered into larger ones.
    START_MOCK(mock, dir, socket);

    const QByteArray command = imageCommand(picture);
    switch (delivery) {
    case Delivery::OneWrite:
        QVERIFY(writeAll(socket, command + '\n'));
        break;
    case Delivery::SmallWrites: {
        // The pauses let the mock read each piece on its own.
        const QByteArray line = command + '\n';
        // At most 40 pieces: a line of 130000 bytes gives steps of 3251. The added 1 keeps the
        // step above zero for lines under 40 bytes, where the loop would never end.
        const qsizetype step = line.size() / 40 + 1;
        for (qsizetype at = 0; at < line.size(); at += step) {
            QVERIFY(writeAll(socket, line.mid(at, step)));
            QTest::qWait(5);
        }
        break;
    }
    case Delivery::WithOtherCommands:
        // The picture sits in the middle, so the mock must find it behind other commands in the
        // same bytes and go on past it. The other four commands must cause neither a message nor a
        // file, which the counts at the end show.
        QVERIFY(writeAll(socket, "{\"adjustment\":{\"redAdjust\":[255,10,0]},\"command\":\"adjustment\",\"priority\":100}\n"
                                 "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"threshold\":[0.1,0.1,0.1]}}\n"
                                 + command + "\n{\"color\":[255,0,16],\"command\":\"color\",\"priority\":100}\n"
                                 "{\"command\":\"clear\",\"priority\":100}\n"));
        break;
    case Delivery::BlanksAndCrLf:
        // Spaces, tabs and a carriage return are white space in JSON, so the line is still one
        // valid object with them around it.
        QVERIFY(writeAll(socket, "  \t " + command + "\r\n"));
        break;
    case Delivery::DataWithLineBreaks: {
        const QByteArray head = HyperionCommands::imageHeader(100, picture.width(), picture.height());
        const QByteArray text = pngOf(picture).toBase64();
        QByteArray broken;
        // The doubled backslashes put the JSON escapes \r\n into the string, so no real line feed
        // is sent, which would end the command there. The breaks appear only after parsing, within
        // the Base64 text, every 76 characters.
        for (qsizetype at = 0; at < text.size(); at += 76)
            broken += text.mid(at, 76) + "\\r\\n";
        QVERIFY(writeAll(socket, head + broken + "\"}\n"));
        break;
    }
    case Delivery::NoLineFeedThenClose:
        QVERIFY(writeAll(socket, command));
        // The end of the connection has to stand in for the missing line feed. Nothing can be sent
        // after it, so this case skips the second picture and expects one file instead of two.
        socket.disconnectFromHost();
        break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), 1, 10000);

    // A second picture behind it on the same connection: once it is saved, anything
    // the first could still have caused has happened.
    if (delivery != Delivery::NoLineFeedThenClose) {
        QVERIFY(writeAll(socket, imageCommand(tinyFixture()) + '\n'));
        QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), 2, 10000);
    }
    const QString name = mock.savedName(0);
    // The counter is optional here, as it depends on whether another file already has the same
    // millisecond.
    QVERIFY2(QRegularExpression(QStringLiteral("^received_frame_\\d+(_\\d+)?\\.png$")).match(name).hasMatch(),
             qPrintable(name));
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), delivery == Delivery::NoLineFeedThenClose ? 1 : 2);
    QVERIFY(files.contains(name));
    QVERIFY(samePicture(QImage(dir.filePath(name)), picture, QString::fromLatin1(QTest::currentDataTag())));
    QCOMPARE(mock.count(QString()), mock.count(kSaved) + 1); // no other message
    QCOMPARE(socket.bytesAvailable(), 0);                     // and never an answer
}

void TestMockServer::mock_dropsBadLine_andKeepsServing_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("warning");

    const QByteArray png = pngOf(tinyFixture()).toBase64();
    // An empty warning stands for a line that is dropped without a message. The rows expect a
    // warning only where the line is an image command that does have an imagedata entry.
    const QString silent;
    const QString undecodable = QStringLiteral("Failed to decode image data.");

    // The string and the object are never closed, so the parser fails although a whole picture is
    // inside.
    QTest::newRow("not JSON") << QByteArray("{\"command\":\"image\",\"imagedata\":\"" + png) << silent;
    QTest::newRow("empty line") << QByteArray() << silent;
    QTest::newRow("an array") << QByteArray("[\"image\"]") << silent;
    QTest::newRow("no command") << QByteArray("{\"imagedata\":\"" + png + "\"}") << silent;
    QTest::newRow("command in other letter case")
        << QByteArray("{\"command\":\"Image\",\"imagedata\":\"" + png + "\"}") << silent;
    QTest::newRow("command a number") << QByteArray("{\"command\":5,\"imagedata\":\"" + png + "\"}") << silent;
    QTest::newRow("another command") << QByteArray("{\"color\":[1,2,3],\"command\":\"color\",\"priority\":100}") << silent;
    QTest::newRow("image without imagedata") << QByteArray("{\"command\":\"image\",\"priority\":100}") << silent;
    // The entry is there but holds a number: unlike a missing one, this is expected to be reported
    // as a failed decode.
    QTest::newRow("imagedata not a string") << QByteArray("{\"command\":\"image\",\"imagedata\":42}") << undecodable;
    QTest::newRow("imagedata empty") << QByteArray("{\"command\":\"image\",\"imagedata\":\"\"}") << undecodable;
    QTest::newRow("bad base64") << QByteArray("{\"command\":\"image\",\"imagedata\":\"!!!!****\"}") << undecodable;
    // Valid Base64 of 3 x 2 x 3 = 18 bytes, the size of bare RGB pixels for that picture, but
    // without any image file around them.
    QTest::newRow("raw pixel bytes")
        << QByteArray("{\"command\":\"image\",\"imagedata\":\"" + QByteArray(3 * 2 * 3, '\x40').toBase64() + "\"}")
        << undecodable;
    // A picture that Qt wrote itself, and still expected to be turned down: being an image is not
    // enough, it has to be a PNG file.
    QTest::newRow("a BMP picture")
        << QByteArray("{\"command\":\"image\",\"imagedata\":\"" + encoded(tinyFixture(), "BMP").toBase64() + "\"}")
        << undecodable;
}

void TestMockServer::mock_dropsBadLine_andKeepsServing()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    START_MOCK(mock, dir, socket);

    const QImage picture = noisyPicture();
    // Both lines go out in one write, so the good one may already be waiting in the mock when the
    // bad one is dropped; discarding too much would lose the picture.
    QVERIFY(writeAll(socket, line + '\n' + imageCommand(picture) + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), 1, 10000);

    QStringList expected{QStringLiteral("Mock server listening on port 19444")};
    if (!warning.isEmpty())
        expected << warning;
    expected << kSaved + QLatin1Char('"') + mock.savedName(0) + QLatin1Char('"');
    // Compares the whole output in order, so a missing warning, an extra one or one after the
    // picture's message fails.
    QCOMPARE(mock.lines(), expected);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    QVERIFY(samePicture(QImage(dir.filePath(mock.savedName(0))), picture, QString::fromLatin1(QTest::currentDataTag())));
    // A bad line must not cost the client its connection.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestMockServer::mock_boundsLineLength_data()
{
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<bool>("lineFeed");
    QTest::addColumn<bool>("overBound");

    QTest::newRow("exactly the bound, then a line feed") << kLineBound << true << false;
    // Without a line feed the mock cannot wait for the end of the line; it has to act on the
    // length alone.
    QTest::newRow("one byte over, no line feed") << kLineBound + 1 << false << true;
    QTest::newRow("one byte over, with a line feed") << kLineBound + 1 << true << true;
}

// The long line is nothing but the letter x. Within the bound it is therefore just a line that is
// not JSON and goes without a message; over the bound it costs the connection. In both cases the
// picture sent before it and the one after it must be saved.
void TestMockServer::mock_boundsLineLength()
{
    QFETCH(qsizetype, length);
    QFETCH(bool, lineFeed);
    QFETCH(bool, overBound);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    START_MOCK(mock, dir, socket);

    // A picture first: what came before the long line is kept.
    const QImage first = tinyFixture();
    QVERIFY(writeAll(socket, imageCommand(first) + '\n'));

    // The long line in pieces of 1 MiB, so the test holds no more than one of them.
    const QByteArray block(1024 * 1024, 'x');
    qsizetype left = length;
    // The mock may close the connection at any point of an overlong line, so both loops also end
    // when the socket is no longer connected. The inner one empties the socket's buffer before the
    // next piece is added.
    while (left > 0 && socket.state() == QAbstractSocket::ConnectedState) {
        const qsizetype n = qMin(left, block.size());
        socket.write(block.constData(), n);
        left -= n;
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(10000);
    }
    // The result is not checked, because over the bound the connection may close during this very
    // write.
    if (lineFeed && socket.state() == QAbstractSocket::ConnectedState)
        writeAll(socket, "\n");

    const QString dropped = QStringLiteral("Dropped a command line longer than 67108864 bytes and closed its connection.");
    if (overBound) {
        QTRY_COMPARE_WITH_TIMEOUT(mock.count(dropped), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
        // The server goes on with new connections.
        socket.abort();
        socket.connectToHost(QHostAddress::LocalHost, kMockPort);
        QVERIFY(socket.waitForConnected(5000));
    }
    const QImage second = noisyPicture();
    QVERIFY(writeAll(socket, imageCommand(second) + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), 2, 30000);

    // The order counts: the picture before the long line, the message about the dropped line, then
    // the picture sent on the new connection.
    QStringList expected{QStringLiteral("Mock server listening on port 19444"),
                         kSaved + QLatin1Char('"') + mock.savedName(0) + QLatin1Char('"')};
    if (overBound)
        expected << dropped;
    expected << kSaved + QLatin1Char('"') + mock.savedName(1) + QLatin1Char('"');
    QCOMPARE(mock.lines(), expected);
    QVERIFY(samePicture(QImage(dir.filePath(mock.savedName(0))), first, QStringLiteral("bound-first")));
    QVERIFY(samePicture(QImage(dir.filePath(mock.savedName(1))), second, QStringLiteral("bound-second")));
}

void TestMockServer::mock_addsCounter_whenNameIsTaken()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Every name of the next 5 s is taken, twice: the picture must find the third.
    const qint64 from = QDateTime::currentMSecsSinceEpoch();
    const qint64 to = from + 5000;
    for (qint64 ms = from; ms < to; ++ms) {
        for (const QString &name : {QStringLiteral("received_frame_%1.png"), QStringLiteral("received_frame_%1_2.png")}) {
            // Opening for writing creates an empty file; its size of 0 is what later shows that it
            // was not overwritten.
            QFile placeholder(dir.filePath(name.arg(ms)));
            QVERIFY(placeholder.open(QIODevice::WriteOnly));
        }
    }
    START_MOCK(mock, dir, socket);
    const QImage picture = tinyFixture();
    QVERIFY(writeAll(socket, imageCommand(picture) + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), 1, 10000);

    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^received_frame_(\\d+)_3\\.png$")).match(mock.savedName(0));
    QVERIFY2(m.hasMatch(), qPrintable(mock.savedName(0)));
    const qint64 stamp = m.captured(1).toLongLong();
    QVERIFY(stamp >= from && stamp < to);
    QVERIFY(samePicture(QImage(dir.filePath(mock.savedName(0))), picture, QStringLiteral("counter")));
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("received_frame_%1.png").arg(stamp))).size(), 0);
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("received_frame_%1_2.png").arg(stamp))).size(), 0);
}

void TestMockServer::mock_keepsEveryPicture_whenManyArriveAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    START_MOCK(mock, dir, socket);

    constexpr int kPictures = 40;
    // Small pictures, so that several are likely to be saved within one millisecond and need the
    // counter to keep their names apart.
    QByteArray burst;
    for (int n = 0; n < kPictures; ++n)
        burst += imageCommand(solid(n)) + '\n';
    QVERIFY(writeAll(socket, burst));
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), kPictures, 20000);

    QSet<QString> names;
    QSet<QString> stamps;
    // The n-th message must belong to the n-th picture sent, so this checks the order as well as
    // the contents.
    for (int n = 0; n < kPictures; ++n) {
        const QString name = mock.savedName(n);
        names.insert(name);
        stamps.insert(name.section(QLatin1Char('_'), 2, 2).section(QLatin1Char('.'), 0, 0));
        QVERIFY(samePicture(QImage(dir.filePath(name)), solid(n), QStringLiteral("burst-%1").arg(n)));
    }
    // A name used twice would appear once in the set, and the earlier picture would have been
    // overwritten.
    QCOMPARE(names.size(), kPictures);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), kPictures);
    qInfo() << kPictures << "pictures in one write were saved in" << stamps.size() << "distinct milliseconds";
}

void TestMockServer::mock_savesClientPictures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Started without the macro, since here the client under test opens the connection and no
    // plain socket is wanted.
    MockProcess mock(dir.path());
    QTRY_VERIFY_WITH_TIMEOUT(mock.count(QStringLiteral("Mock server listening on port 19444")) == 1, 10000);

    auto *client = new HyperionClient(QStringLiteral("127.0.0.1"), kMockPort, 100);
    LedAdjustments adjustments;
    adjustments.red = Triple{255, 10, 0};
    adjustments.green = Triple{75, 210, 0};
    adjustments.blue = Triple{0, 10, 160};
    adjustments.temperature = Triple{255, 255, 250};
    adjustments.threshold = Triple{0.0025, 0.005, 0.01};
    adjustments.transform = Triple{1.0, 0.01, 1.0};
    // Set before the connection is up. Whatever the client sends for these must cause no message
    // in the mock, which the count at the end checks.
    client->ledAdjustments(adjustments);
    QSignalSpy up(client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));

    const QList<QImage> pictures{noisyPicture(), tinyFixture(), solid(3)};
    // By reference, because the expected count is worked out from the element's address: the
    // second picture has index 1, so 2 saved pictures are awaited.
    for (const QImage &picture : pictures) {
        const QByteArray png = pngOf(picture);
        client->setImgSize(picture.width(), picture.height());
        client->sendImage(reinterpret_cast<const uchar *>(png.constData()), int(png.size()));
        // One at a time: the client sends only the newest of pictures that come
        // faster than the connection takes them.
        QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), &picture - pictures.constData() + 1, 10000);
    }
    // Closing the connection must neither lose a picture nor save one a second time, so the count
    // is checked again after it.
    delete client;
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), pictures.size(), 10000);
    for (qsizetype n = 0; n < pictures.size(); ++n)
        QVERIFY(samePicture(QImage(dir.filePath(mock.savedName(n))), pictures.at(n), QStringLiteral("client-%1").arg(n)));
    QCOMPARE(mock.count(QString()), pictures.size() + 1);
}

void TestMockServer::mock_refusesHugePicture_beforeDecoding_data()
{
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<bool>("refused");

    // 4096 x 4096 = 16777216 pixels, the limit named in the refusal message. One more column gives
    // 16781312 and is refused.
    QImage bound(4096, 4096, QImage::Format_RGB32);
    bound.fill(qRgb(10, 200, 30));
    QTest::newRow("8000 x 8000 declared") << declaredOnlyPng(QSize(8000, 8000)) << true;
    QTest::newRow("4097 x 4096 declared, one column over") << declaredOnlyPng(QSize(4097, 4096)) << true;
    // 20000 x 1000 = 20000000: the limit is on the product, so a low picture is refused as well
    // when it is wide enough.
    QTest::newRow("20000 x 1000 declared, wide") << declaredOnlyPng(QSize(20000, 1000)) << true;
    QTest::newRow("4096 x 4096, exactly the bound") << pngOf(bound) << false;
}

void TestMockServer::mock_refusesHugePicture_beforeDecoding()
{
    QFETCH(QByteArray, png);
    QFETCH(bool, refused);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    START_MOCK(mock, dir, socket);
    const QImage after = tinyFixture();
    // The command itself claims 1 x 1, so a refusal has to come from the size inside the PNG file
    // and not from what the client says.
    QVERIFY(writeAll(socket, "{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                             "\"format\":\"auto\",\"imagedata\":\"" + png.toBase64() + "\"}\n"
                             + imageCommand(after) + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), refused ? 1 : 2, 30000);

    const QStringList lines = mock.lines();
    if (refused) {
        static const QRegularExpression refusal(
            QStringLiteral("^Refused a picture of \\d+ x \\d+ pixels \\(more than 16777216\\); not decoded\\.$"));
        // The start message, the refusal and the one saved picture. The accepted case also has
        // three lines, but with two saved pictures after the start message.
        QCOMPARE(lines.size(), 3);
        QVERIFY2(refusal.match(lines.at(1)).hasMatch(), qPrintable(lines.join(QLatin1Char('\n'))));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    } else {
        QCOMPARE(lines.size(), 3);
        QCOMPARE(QImage(dir.filePath(mock.savedName(0))).size(), QSize(4096, 4096));
    }
    QVERIFY(samePicture(QImage(dir.filePath(mock.savedName(refused ? 0 : 1))), after,
                        QString::fromLatin1(QTest::currentDataTag())));
}

void TestMockServer::mock_leavesOnlyWholePictures_whenStopped_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    // SIGKILL cannot be caught, so no clean-up code in the mock gets a chance to run; files must
    // be whole without its help.
    QTest::newRow("SIGKILL") << int(SIGKILL);
}

void TestMockServer::mock_leavesOnlyWholePictures_whenStopped()
{
    QFETCH(int, signal);

    // Pictures big enough that the mock spends most of its time encoding and writing
    // them, stopped at a different moment into that work each round.
    const QImage picture = noisyPicture(QSize(1024, 768), 77);
    const QByteArray line = imageCommand(picture) + '\n';
    // A fixed seed gives the same series of random numbers in each run. The actual moments still
    // vary, since they are scaled by the measured time per picture.
    QRandomGenerator rng(20261220);
    int whole = 0;
    QStringList others;
    for (int round = 0; round < 12; ++round) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        START_MOCK(mock, dir, socket);
        // Six pictures in one go, so that after the first two are saved there is still work left
        // for the signal to interrupt.
        QVERIFY(writeAll(socket, line + line + line + line + line + line));
        QTRY_VERIFY_WITH_TIMEOUT(mock.count(kSaved) >= 2, 30000);
        // The time one picture takes, from the names of the first two files; the
        // signal comes at a random moment of the next one.
        const auto stamp = [&](int n) { return mock.savedName(n).section(QLatin1Char('_'), 2, 2).section(QLatin1Char('.'), 0, 0).toLongLong(); };
        // At least 1, because two files can carry the same millisecond and the random number below
        // needs a range above zero.
        const qint64 period = qMax<qint64>(1, stamp(1) - stamp(0));
        QTest::qWait(int(rng.bounded(quint32(period))));
        ::kill(pid_t(mock.process().processId()), signal);
        // The directory is read only after the process has ended, so no file can change during the
        // checks.
        QVERIFY(mock.process().waitForFinished(10000));

        // Hidden files are listed too, so that a partly written file under a hidden name shows up
        // in the report.
        const QStringList files = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        static const QRegularExpression name(QStringLiteral("^received_frame_\\d+(_\\d+)?\\.png$"));
        for (const QString &file : files) {
            // Only files with a final name have to be whole. Others, such as unfinished temporary
            // ones, are collected and reported but do not fail the test.
            if (!name.match(file).hasMatch()) {
                others << file;
                continue;
            }
            QVERIFY2(isWholePng(dir.filePath(file)), qPrintable(QStringLiteral("round %1: %2 is truncated").arg(round).arg(file)));
            QVERIFY(samePicture(QImage(dir.filePath(file)), picture, QStringLiteral("stopped-%1").arg(round)));
            ++whole;
        }
    }
    qInfo("%d whole pictures, other files left: %s", whole, qPrintable(others.join(QLatin1Char(' '))));
    // 12 rounds with at least 2 saved pictures each make 24. This also keeps the test from passing
    // with nothing checked.
    QVERIFY(whole >= 24);
}

void TestMockServer::mock_logsCriticalAndStaysAlive_whenPortTaken()
{
    QTcpServer squatter;
    // Takes the port on all interfaces before the mock starts, so that its own attempt to listen
    // fails.
    QVERIFY(squatter.listen(QHostAddress::Any, kMockPort));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MockProcess mock(dir.path());
    const QString prefix = QStringLiteral("Failed to start mock server: \"");
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(prefix), 1, 10000);
    QVERIFY(mock.lines().constFirst().endsWith(QLatin1Char('"')));
    QCOMPARE(mock.lines().size(), 1);
    // Alive without a listening socket, until something ends it.
    QVERIFY(!mock.process().waitForFinished(1000));
    // waitForFinished() also returns false for a process that had already ended, so the state is
    // checked as well.
    QCOMPARE(mock.process().state(), QProcess::Running);
}

void TestMockServer::mock_keepsOtherClientsPictures_whileOneSendsSlowPictures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The macro's names are free to choose: here `heavy` is the mock and `slow` the socket that
    // sends the costly pictures.
    START_MOCK(heavy, dir, slow);
    QTcpSocket light;
    light.connectToHost(QHostAddress::LocalHost, kMockPort);
    QVERIFY(light.waitForConnected(5000));
    light.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // 4096 x 4096 at 16 bits a channel, all zero: a PNG file of some 170 KB, under the
    // pixel bound, that takes about a second to decode and write again.
    QImage bomb(4096, 4096, QImage::Format_RGBA64);
    // In memory these are 4096 x 4096 x 8 = 134217728 bytes (128 MiB), which the few bytes sent do
    // not show.
    bomb.fill(Qt::transparent);
    const QByteArray bombLine = imageCommand(bomb) + '\n';
    constexpr int kBombs = 5;
    const double cpuBefore = procstats::cpuMs(heavy.process().processId()) / 1000.0;
    QVERIFY(writeAll(slow, bombLine.repeated(kBombs)));

    // The other client sends a small picture every 100 ms until the bombs are done.
    QList<qint64> sentAt;
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < 60000) {
        const int n = int(sentAt.size());
        // Taken before the write, so the delay worked out later includes the time on the
        // connection and any waiting in the mock. Both clocks are the same machine's.
        sentAt << QDateTime::currentMSecsSinceEpoch();
        QVERIFY(writeAll(light, imageCommand(solid(n)) + '\n'));
        QTest::qWait(100);
        qsizetype bombsSaved = 0;
        // QImageReader reads the size from the file's header, so counting the large pictures in
        // each round does not decode them.
        for (qsizetype i = 0; i < heavy.count(kSaved); ++i)
            bombsSaved += QImageReader(dir.filePath(heavy.savedName(i))).size() == bomb.size() ? 1 : 0;
        // Goes on to at least 21 small pictures even if the large ones are done sooner, so that
        // there are enough delays to judge.
        if (bombsSaved == kBombs && n >= 20)
            break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(heavy.count(kSaved), kBombs + sentAt.size(), 30000);
    const double cpu = procstats::cpuMs(heavy.process().processId()) / 1000.0 - cpuBefore;

    // Each small picture is found by its colour; the name says when it was saved.
    int inTime = 0;
    // Number of the small picture expected next. It moves on only for small ones, so the large
    // ones may lie anywhere between them, but the small ones must keep their order.
    int next = 0;
    QStringList late;
    for (qsizetype i = 0; i < heavy.count(kSaved); ++i) {
        const QString name = heavy.savedName(i);
        const QImage saved(dir.filePath(name));
        if (saved.size() == bomb.size())
            continue;
        // In the order they were sent.
        QVERIFY2(samePicture(saved, solid(next), QStringLiteral("light-%1").arg(next)), qPrintable(name));
        // The mock's own time stamp from the file name minus the time of sending; more than 1000
        // ms counts as late and fails the test below.
        const qint64 delay = stampOf(name) - sentAt.at(next);
        if (delay <= 1000)
            ++inTime;
        else
            late << QStringLiteral("#%1 after %2 ms").arg(next).arg(delay);
        ++next;
    }
    QCOMPARE(next, int(sentAt.size()));
    qInfo("%d bombs took %.2f s of CPU; %d of the other client's %d pictures were saved within 1 s", kBombs, cpu,
          inTime, int(sentAt.size()));
    QVERIFY2(late.isEmpty(), qPrintable(late.join(QStringLiteral(", "))));
    QCOMPARE(heavy.count(QString()), heavy.count(kSaved) + 1);
}

void TestMockServer::mock_boundsBytesHeldOverAllConnections_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<qsizetype>("lineBytes");
    QTest::addColumn<int>("closed");
    QTest::addColumn<qint64>("peakMb");

    // 256 MiB over all connections: four lines of 60 MB fit, a fifth does not.
    QTest::newRow("8 connections with 60 MB incomplete lines") << 8 << qsizetype(60000000) << 4 << qint64(400);
    // -1 asks the test to build a real picture line and take its length. Nothing may be closed
    // here; the row is about the memory that one large picture takes.
    QTest::newRow("one picture line of 45 MB") << 1 << qsizetype(-1) << 0 << qint64(220);
}

void TestMockServer::mock_boundsBytesHeldOverAllConnections()
{
    QFETCH(int, connections);
    QFETCH(qsizetype, lineBytes);
    QFETCH(int, closed);
    QFETCH(qint64, peakMb);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    START_MOCK(mock, dir, first);
    const qint64 pid = mock.process().processId();
    // Kept to the end of the test, since the mock holds the unfinished lines only while their
    // connections are open. QTcpSocket cannot be copied or moved, hence the pointers.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    const QByteArray block(1024 * 1024, 'x');
    QByteArray picture;
    if (lineBytes < 0) {
        // Noise does not compress: 4096 x 2800 pixels make a line of some 45 MB.
        picture = imageCommand(noisyPicture(QSize(4096, 2800), 4)) + '\n';
        lineBytes = picture.size();
    }
    for (int c = 0; c < connections; ++c) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, kMockPort);
        QVERIFY(socket->waitForConnected(5000));
        for (qsizetype sent = 0; sent < lineBytes && socket->state() == QAbstractSocket::ConnectedState;) {
            const qsizetype n = qMin(lineBytes - sent, block.size());
            // Unfinished lines repeat the same block of x; the picture is sent from its own bytes
            // at the current offset, and n never goes past its end.
            socket->write(picture.isEmpty() ? block.constData() : picture.constData() + sent, n);
            sent += n;
            while (socket->bytesToWrite() > 0 && socket->state() == QAbstractSocket::ConnectedState)
                socket->waitForBytesWritten(10000);
        }
        sockets.push_back(std::move(socket));
    }
    static const QRegularExpression warning(QStringLiteral(
        "^Closed the connection of 127\\.0\\.0\\.1:\\d+ with an incomplete line of \\d+ bytes: all connections held "
        "more than 268435456 bytes\\.$"));
    QTest::qWait(500); // what the mock still had to read of the last line
    // VmHWM is the highest resident size that Linux has recorded for the process, so a short peak
    // is seen even when it is read later. The kernel gives kB, hence the division.
    const auto peakNow = [pid] { return procstats::statusKb(pid, "VmHWM") / 1024; };
    qInfo("%d connection(s) of %lld bytes: peak %lld MB so far", connections, static_cast<long long>(lineBytes),
          static_cast<long long>(peakNow()));
    QTRY_COMPARE_WITH_TIMEOUT(mock.lines().filter(warning).size(), closed, 10000);
    if (!picture.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), 1, 30000);
    // The mock is still serving, on the first connection too if it was not closed.
    QTcpSocket after;
    after.connectToHost(QHostAddress::LocalHost, kMockPort);
    QVERIFY(after.waitForConnected(5000));
    QVERIFY(writeAll(after, imageCommand(tinyFixture()) + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(mock.count(kSaved), picture.isEmpty() ? 1 : 2, 30000);
    int open = 0;
    for (const auto &socket : sockets) {
        // Nothing runs an event loop for these sockets here, so each needs a blocking wait to
        // notice that the other side has closed.
        socket->waitForReadyRead(10); // lets the socket see a close
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    }
    QCOMPARE(open, connections - closed);
    const qint64 peak = peakNow();
    qInfo("peak %lld MB, now %lld MB", static_cast<long long>(peak), static_cast<long long>(procstats::statusKb(pid, "VmRSS") / 1024));
    QVERIFY2(peak < peakMb, qPrintable(QString::number(peak)));
    // The start message, one warning for each closed connection and one line for each saved
    // picture, and nothing else.
    QCOMPARE(mock.count(QString()), 1 + closed + mock.count(kSaved));
}

// Runs with a QCoreApplication, so no display is needed; QImage works without one. The .moc file
// is included below because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestMockServer)
#include "tst_mockserver.moc"
