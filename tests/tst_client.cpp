// HyperionClient against real sockets: every command byte for byte as it reaches a
// server on loopback, the log lines, a connection that keeps coming back, the clear
// on destruction, the bound on a send that a server never takes, and what a server
// that is as strict as a current Hyperion makes of the client's commands.
#include "adjustmentfixtures.h"
#include "hyperionclient.h"
#include "hyperioncommands.h"
#include "procstats.h"
#include "qtestcompat.h"
#include "strictpeer.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

using ClientOp = std::function<void(HyperionClient &)>;
// Lets the std::function alias travel through the QVariant that QTest::addColumn and QFETCH use,
// so a table row can carry the client call to make. The macro has to stand at global scope, hence
// its place ahead of the anonymous namespace.
Q_DECLARE_METATYPE(ClientOp)

namespace {

// Every message the process logs while one is alive, with the time it came.
class LogRecorder
{
public:
    // One message as the handler got it. ms counts from the construction of the recorder, on the
    // clock that now() reads, so two lines can be subtracted to measure a delay and compared with
    // the present.
    struct Line {
        QtMsgType type;
        QString text;
        qint64 ms;
    };

    // Starts the clock and publishes the instance before installing the handler, so the first
    // message that arrives already finds both. One recorder at a time: the two pointers are
    // static, and a second one made while the first lives would get handle itself back as
    // _previous and make it call itself without end.
    LogRecorder()
    {
        _clock.start();
        _instance = this;
        _previous = qInstallMessageHandler(&LogRecorder::handle);
    }
    // Puts the earlier handler back first and clears the pointer after that. Tests that need two
    // recordings close the scope of the first recorder before they make the second.
    ~LogRecorder()
    {
        qInstallMessageHandler(_previous);
        _instance = nullptr;
    }

    qsizetype size() const { return _lines.size(); }
    qint64 now() const { return _clock.elapsed(); }
    const Line &at(qsizetype i) const { return _lines.at(i); }

    // Texts of the lines from index `from` on.
    QStringList texts(qsizetype from = 0) const
    {
        QStringList out;
        for (qsizetype i = from; i < _lines.size(); ++i)
            out << _lines.at(i).text;
        return out;
    }

    // Lines from index `from` on that start with `prefix`.
    QList<Line> matching(const QString &prefix, qsizetype from = 0) const
    {
        // Returns copies, so a result stays valid while further messages are appended to the
        // recorder.
        QList<Line> out;
        for (qsizetype i = from; i < _lines.size(); ++i) {
            if (_lines.at(i).text.startsWith(prefix))
                out << _lines.at(i);
        }
        return out;
    }
    // Counts by prefix, not by whole text. A test that looks for a shorter form of a message
    // therefore also counts longer messages that begin the same way.
    qsizetype count(const QString &prefix, qsizetype from = 0) const { return matching(prefix, from).size(); }
    // Gives the position of the first match, to be passed on as `from` so that a later search
    // leaves out what was logged before an event. It gives -1 when nothing matches, so callers
    // wait for the line with count() first.
    qsizetype indexOf(const QString &prefix, qsizetype from = 0) const
    {
        for (qsizetype i = from; i < _lines.size(); ++i) {
            if (_lines.at(i).text.startsWith(prefix))
                return i;
        }
        return -1;
    }

private:
    // Static because Qt takes a plain function pointer with no user data; the recorder is reached
    // through _instance. The line is stored before it is passed on, and passing it on keeps the
    // messages in the normal test output.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (_instance)
            _instance->_lines.append({type, text, _instance->_clock.elapsed()});
        if (_previous)
            _previous(type, context, text);
    }

    static inline LogRecorder *_instance = nullptr;
    static inline QtMessageHandler _previous = nullptr;
    QElapsedTimer _clock;
    QList<Line> _lines;
};

// The questions every connection starts with.
const QByteArray kTokenRequired = "{\"command\":\"authorize\",\"subcommand\":\"tokenRequired\",\"tan\":2}\n";
// Both questions are kept with their line feed, as they look on the wire. Lines recorded by
// StrictPeer are compared without it, which is why tests there use chopped(1).
const QByteArray kSysinfo = "{\"command\":\"sysinfo\",\"tan\":1}\n";

// Works on its own copy and cuts out the first occurrence of each question wherever it stands,
// since a picture may go out before, between or after them. A question asked a second time on the
// same connection stays in the result and makes an exact comparison fail.
QByteArray withoutQuestions(QByteArray bytes)
{
    for (const QByteArray &q : {kTokenRequired, kSysinfo}) {
        const qsizetype at = bytes.indexOf(q);
        if (at >= 0)
            bytes.remove(at, q.size());
    }
    return bytes;
}

// A loopback server that keeps every connection it was given and all bytes read
// from it, so a test can look at them after the connection is gone. It answers
// "sysinfo" as a classic server does (it does not know it), so the client settles
// on classic at once; commands() is what came besides the questions.
class TestServer
{
public:
    // The record of one accepted connection, kept after the socket has closed. bytes grows with
    // each read, while bytesAtClose is the copy taken at the disconnect, so a test can judge
    // exactly what had arrived by then. answered limits the reply to "sysinfo" to one per
    // connection.
    struct Connection {
        QTcpSocket *socket = nullptr;
        QByteArray bytes;
        bool closed = false;
        QByteArray bytesAtClose;
        bool answered = false;
        QByteArray commands() const { return withoutQuestions(bytes); }
        QByteArray commandsAtClose() const { return withoutQuestions(bytesAtClose); }
    };

    // Wires up accepting, reading and closing with lambdas that run in the event loop of the
    // test's own thread. Nothing is accepted or read until a test waits in a way that turns that
    // loop, for example with QTRY_VERIFY or a QSignalSpy.
    TestServer()
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            // Loops because one newConnection signal can stand for several pending connections;
            // taking just one would leave the others waiting unnoticed.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                auto c = std::make_unique<Connection>();
                // The lambdas hold this plain pointer. It stays valid when the vector grows,
                // because the vector moves the unique_ptrs and not the Connection objects they
                // own.
                Connection *conn = c.get();
                conn->socket = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, [this, conn] {
                    conn->bytes += conn->socket->readAll();
                    // Searches all bytes so far, not just the latest read, so a question that
                    // arrives in two pieces is still recognised once its line feed is there.
                    if (!conn->answered && conn->bytes.contains(kSysinfo)) {
                        conn->answered = true;
                        conn->socket->write(_sysinfoReply + '\n');
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, [conn] {
                    // Bytes that came together with the end of the connection may still sit in the
                    // socket's buffer. They are fetched before the copy below is taken, otherwise
                    // a final clear could be missing from bytesAtClose. closed is set last, once
                    // the copy is complete.
                    if (conn->socket->isOpen())
                        conn->bytes += conn->socket->readAll();
                    conn->bytesAtClose = conn->bytes;
                    conn->closed = true;
                });
                _connections.push_back(std::move(c));
            }
        });
    }

    // What "sysinfo" is answered with; by default a classic server's refusal.
    void answerSysinfo(const QByteArray &reply) { _sysinfoReply = reply; }

    // With the default of 0 the system picks a free port, which port() reports afterwards. A fixed
    // number is for tests that bring a server back at the address the client already has.
    bool listen(quint16 port = 0) { return _server.listen(QHostAddress::LocalHost, port); }
    // Ends just the listening. Connections already accepted stay open, so a test that wants the
    // server gone also has to disconnect those sockets itself.
    void stopListening() { _server.close(); }
    quint16 port() const { return _server.serverPort(); }
    int count() const { return int(_connections.size()); }
    // The vector's at() throws for an index that is not there yet, so a test first waits for the
    // connection, through connectedTo() or count().
    Connection &at(int i) { return *_connections.at(std::size_t(i)); }

private:
    QByteArray _sysinfoReply = "{\"error\":\"Unknown command\",\"success\":false}";
    // Before the server: its sockets signal the end of their connection while they go.
    std::vector<std::unique_ptr<Connection>> _connections;
    QTcpServer _server;
};

// A loopback port that refuses connections for as long as the object lives: bound
// by the kernel's choice and never listened on, so no other test can take it.
class RefusingPort
{
public:
    // sin_port stays zero from the initialiser, which asks the kernel for a free port, and
    // getsockname then reads back which one it chose. The socket is bound but never put into
    // listening, so connection attempts to it are refused. If a step fails, port() stays 0.
    RefusingPort()
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (_fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr *>(&a), len) == 0
            && ::getsockname(_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            _port = ntohs(a.sin_port);
    }
    ~RefusingPort()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    // Gives the port up, so a server can listen on it from now on.
    quint16 release()
    {
        // Closes the socket and hands back its number. From here on the port is no longer
        // reserved, so the caller starts listening on it straight away. Setting _fd to -1 keeps
        // the destructor from closing a descriptor number that may by then belong to something
        // else.
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
        return _port;
    }
    quint16 port() const { return _port; }

private:
    int _fd = -1;
    quint16 _port = 0;
};

// Turns the client's per-command lines on for one test.
struct ClientDebugLog {
    // setFilterRules replaces the rules of the whole process instead of adding to them, and the
    // destructor drops them again. Two of these must not overlap: the first to go would also
    // silence the other.
    ClientDebugLog() { QLoggingCategory::setFilterRules(QStringLiteral("lumavane.client.debug=true")); }
    ~ClientDebugLog() { QLoggingCategory::setFilterRules(QString()); }
};

// How Qt's debug stream prints a byte array of printable ASCII and line feeds.
QString debugQuoted(const QByteArray &bytes)
{
    // Builds the expected text of a log line from the raw bytes: the outer quotes are added, and
    // quotes, backslashes and line feeds are escaped. For example {"a":1} followed by a line feed
    // becomes "{\"a\":1}\n", with the backslashes really in the text. Other control characters are
    // not handled here.
    QString out = QStringLiteral("\"");
    for (const char c : bytes) {
        if (c == '"')
            out += QLatin1String("\\\"");
        else if (c == '\\')
            out += QLatin1String("\\\\");
        else if (c == '\n')
            out += QLatin1String("\\n");
        else
            out += QLatin1Char(c);
    }
    return out + QLatin1Char('"');
}

// The buffer must be open for writing before it is handed to save(). It writes straight into png,
// so the array is complete when save() returns.
QByteArray pngOf(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Makes a picture of random opaque pixels. Random content hardly compresses, so the PNG has a
// realistic size, and two calls give different pictures, which lets a test tell the first one sent
// from the second.
QImage noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // Format_RGB32 stores each pixel as one 32-bit word 0xffRRGGBB, which is why a row can be
        // written as quint32 and the top byte is set to ff.
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (QRandomGenerator::global()->generate() & 0xffffffu);
    }
    return image;
}

// Hands the bytes over as they are. The client is told the dimensions separately with setImgSize,
// and many tests pass data that is no picture at all, because on the way to the wire it is just
// encoded.
void sendBytes(HyperionClient &c, const QByteArray &data)
{
    c.sendImage(reinterpret_cast<const uchar *>(data.constData()), int(data.size()));
}

const QByteArray kRedAdjustment =
    "{\"adjustment\":{\"redAdjust\":[255,10,0]},\"command\":\"adjustment\",\"priority\":100}\n";
const QByteArray kTemperature =
    "{\"command\":\"temperature\",\"priority\":100,\"temperature\":{\"correctionValues\":[255,255,250]}}\n";
const QByteArray kThreshold =
    "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"threshold\":[0.0025,0.005,0.01]}}\n";
const QByteArray kTransform = "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1,"
                              "\"luminanceMinimum\":0.01,\"saturationGain\":1}}\n";
// The order matters: the colours, then the temperature, then the threshold, then the transform,
// each as a line of its own. This is what the client must send for allAdjustments() on a classic
// connection, so it also serves as the expected text after each reconnection.
const QByteArray kAllAdjustments = kRedAdjustment + kTemperature + kThreshold + kTransform;
const QByteArray kClear = "{\"command\":\"clear\",\"priority\":100}\n";
const QString kDisconnected =
    QStringLiteral("Disconnected from Hyperion server. Attempting to reconnect in 5 seconds...");
const QString kConnectedPrefix = QStringLiteral("Successfully connected to Hyperion server at");
const QString kNotConnected = QStringLiteral("Socket not connected. Cannot send command.");

// The lines of what arrived, without their line feeds.
QList<QByteArray> linesOf(const QByteArray &bytes)
{
    // Text that ends in a line feed gives one empty last element when split, and that one is
    // dropped: "a\nb\n" gives a and b. If the text stops in the middle of a line, that unfinished
    // piece stays as the last element.
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Waits for the client's connection and for the server to have accepted it.
bool connectedTo(HyperionClient &client, TestServer &server, int count = 1)
{
    // A client that is already connected sends no further signal, so waiting on a spy would then
    // run into the timeout. After a drop, the caller first waits until isConnected() is false, or
    // this check would still see the old connection.
    if (!client.isConnected()) {
        QSignalSpy up(&client, &HyperionClient::clientConnected);
        if (!up.wait(12000)) // the first attempt, or the retry 5 s after a drop
            return false;
    }
    // The client can be connected before the server has accepted, and at(i) needs the server's
    // side. count is the total since the server was made, so the first reconnection needs 2.
    // Waiting for the dialect as well means the opening questions are over and what follows on the
    // wire is easier to predict.
    return QTest::qWaitFor([&] { return server.count() >= count; }, 5000)
        && QTest::qWaitFor([&] { return client.dialect() != HyperionClient::Dialect::Unknown; }, 5000);
}

} // namespace

// Each test builds its own client and its own peer on loopback. Client and TestServer share one
// thread and one event loop, so a wait has to keep that loop turning; a blocking sleep would stop
// both sides. Slots ending in _data fill the table for the test of the same name.
class TestClient : public QObject
{
    Q_OBJECT

private slots:
    void command_reachesServerByteForByte_data();
    void command_reachesServerByteForByte();
    void sendImage_encodesWithoutLineBreaks_whenDataIsLarge();
    void log_isQuietByDefault_andCutsDumpsWhenAsked_data();
    void log_isQuietByDefault_andCutsDumpsWhenAsked();
    void replies_areReadWithBoundedMemory_andRefusalSaidOnce();
    void serverText_keepsTheLogBounded_data();
    void serverText_keepsTheLogBounded();
    void notConnected_warnsOncePerOutage_andNothingAtStart();
    void destructor_writesNothing_whenNotConnected();
    void destructor_handsClearToSystem_andNeverReconnects();
    void emergencyRoute_isTheConnectedSocket_untilTheEnd_data();
    void emergencyRoute_isTheConnectedSocket_untilTheEnd();
    void lastPicture_goesOutOnConnect_data();
    void lastPicture_goesOutOnConnect();
    void slowServer_getsOnlyNewestPicture();
    void finish_sendsClearAndEnds_data();
    void finish_sendsClearAndEnds();
    void strictPeer_answersLikeRealServer_data();
    void strictPeer_answersLikeRealServer();
    void strictPeer_adjustmentOutlivesConnection_data();
    void strictPeer_adjustmentOutlivesConnection();
    void strictPeer_judgesClientCommand_data();
    void strictPeer_judgesClientCommand();
    void strictPeer_refusesNothing_inDefaultStream_data();
    void strictPeer_refusesNothing_inDefaultStream();
    void dialectKnown_saysHowThePictureGoes_data();
    void dialectKnown_saysHowThePictureGoes();
    void refusal_saysWhereTheReasonIs_data();
    void refusal_saysWhereTheReasonIs();
    void token_logsInOnlyWhenAsked_data();
    void token_logsInOnlyWhenAsked();
    void dialect_isClassic_whenServerNeverAnswers();

    // These take real time: the reconnect delay is 5 s and the send bound 30 s.
    void connect_retriesAndSendsAdjustments_whenServerComesUpLate();
    void connect_returns_whenServerIsBackAfterTwelveSeconds();
    void token_reconnection_sendsNothingBeforeTheLogin_data();
    void token_reconnection_sendsNothingBeforeTheLogin();
    void stalledServer_neverBlocks_givesUpAndReconnects();
};

void TestClient::command_reachesServerByteForByte_data()
{
    QTest::addColumn<int>("priority");
    QTest::addColumn<ClientOp>("op");
    QTest::addColumn<QByteArray>("expected");

    // Makes a row's operation out of a size and its data. The values are captured by copy because
    // the lambda runs later, in the test function, when the locals of this one are gone.
    const auto image = [](int w, int h, QByteArray data) {
        return ClientOp([=](HyperionClient &c) {
            c.setImgSize(w, h);
            sendBytes(c, data);
        });
    };
    const auto adjust = [](LedAdjustments a) { return ClientOp([=](HyperionClient &c) { c.ledAdjustments(a); }); };
    // Sets one member, chosen by pointer to member, in a copy and returns it. Calls can therefore
    // be nested: the inner call sets red, the outer takes that result as its base and adds blue.
    const auto with = [](std::optional<Triple> LedAdjustments::*m, Triple t, LedAdjustments a = {}) {
        a.*m = t;
        return a;
    };

    QTest::newRow("image 240x135, format auto, no data") << 100 << image(240, 135, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":135,\"imagewidth\":240,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    QTest::newRow("image height before width") << 100 << image(1, 2000, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":2000,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    // One byte leaves two padding characters: "f" is 0x66, which encodes as Zg==. The next row has
    // two bytes and one padding character. Together with unpadded data this covers the three
    // possible lengths modulo 3.
    QTest::newRow("image data padded twice") << 100 << image(1, 1, "f")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n");
    QTest::newRow("image data padded once") << 100 << image(1, 1, "fo")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"Zm8=\"}\n");
    // The bits of fb ff bf fall into the 6-bit groups 62, 63, 62, 63, which are + / + / in the
    // standard alphabet. The URL variant would give - _ - _ instead, so this input tells the two
    // apart.
    QTest::newRow("image data in the standard alphabet") << 100 << image(1, 1, "\xfb\xff\xbf")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"+/+/\"}\n");
    // Height and width differ here, as does the priority from the usual 100, so swapped or
    // hard-wired values would show up in the text.
    QTest::newRow("priority") << 7 << image(2, 3, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":7,\"imageheight\":3,\"imagewidth\":2,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    QTest::newRow("colour") << 100 << ClientOp([](HyperionClient &c) { c.setLedColor(255, 0, 16); })
        << QByteArray("{\"color\":[255,0,16],\"command\":\"color\",\"priority\":100}\n");
    QTest::newRow("clear") << 100 << ClientOp([](HyperionClient &c) { c.clearLeds(); }) << kClear;
    QTest::newRow("clear, priority 253") << 253 << ClientOp([](HyperionClient &c) { c.clearLeds(); })
        << QByteArray("{\"command\":\"clear\",\"priority\":253}\n");

    // The expected order is red, green, blue. A QJsonObject writes its keys in alphabetical order
    // and would put blueAdjust first, so building the command that way would break this row.
    LedAdjustments colours;
    colours.red = Triple{255, 10, 0};
    colours.green = Triple{75, 210, 0};
    colours.blue = Triple{0, 10, 160};
    QTest::newRow("all three colours in red, green, blue order") << 100 << adjust(colours)
        << QByteArray("{\"adjustment\":{\"redAdjust\":[255,10,0],\"greenAdjust\":[75,210,0],"
                      "\"blueAdjust\":[0,10,160]},\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("only blue, no trailing comma") << 100 << adjust(with(&LedAdjustments::blue, {0, 10, 160}))
        << QByteArray("{\"adjustment\":{\"blueAdjust\":[0,10,160]},\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("red and blue")
        << 100 << adjust(with(&LedAdjustments::blue, {4, 5, 6}, with(&LedAdjustments::red, {1, 2, 3})))
        << QByteArray("{\"adjustment\":{\"redAdjust\":[1,2,3],\"blueAdjust\":[4,5,6]},"
                      "\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("temperature") << 100 << adjust(with(&LedAdjustments::temperature, {255, 255, 250}))
                                 << kTemperature;
    // Threshold and transform both travel as a "transform" command, but as two separate lines. The
    // options are set here in one structure, and the expected text fixes which line goes first.
    QTest::newRow("threshold before transform")
        << 100
        << adjust(with(&LedAdjustments::transform, {1.0, 0.01, 1.0},
                       with(&LedAdjustments::threshold, {0.0025, 0.005, 0.01})))
        << QByteArray(kThreshold + kTransform);
    // Numbers must be written with as few digits as still read back to the same double: 0.1 stays
    // 0.1, 1e-5 becomes 1e-05, and a third needs sixteen digits.
    QTest::newRow("fractions in shortest form")
        << 100 << adjust(with(&LedAdjustments::transform, {0.1, 1e-5, 1.0 / 3}))
        << QByteArray("{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":0.1,"
                      "\"luminanceMinimum\":1e-05,\"saturationGain\":0.3333333333333333}}\n");
    QTest::newRow("all six: colour, temperature, threshold, transform") << 100 << adjust(allAdjustments())
                                                                         << kAllAdjustments;
    QTest::newRow("none sends nothing") << 100 << adjust({}) << QByteArray();
}

void TestClient::command_reachesServerByteForByte()
{
    QFETCH(int, priority);
    QFETCH(ClientOp, op);
    QFETCH(QByteArray, expected);

    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), priority);
    QVERIFY(connectedTo(client, server));

    // The operation runs once the dialect is settled. Before that, adjustments would be held back
    // and could mix with the marker sent next.
    op(client);
    // A last command marks the end, so "nothing" and "nothing more" can be told.
    client.setLedColor(1, 2, 3);
    const QByteArray marker = "{\"color\":[1,2,3],\"command\":\"color\",\"priority\":" + QByteArray::number(priority) + "}\n";
    // The marker is the last thing sent, so once it has arrived everything before it has too.
    // Comparing the whole text with expected + marker then also catches extra bytes, which a test
    // for mere presence would let pass.
    QTRY_VERIFY(server.at(0).bytes.endsWith(marker));
    QCOMPARE(server.at(0).commands(), QByteArray(expected + marker));
    // Parses each line as JSON as well, the opening questions included. The byte comparison alone
    // would accept a command whose expected text has a syntax mistake in it.
    for (const QByteArray &line : linesOf(server.at(0).bytes)) {
        QJsonParseError error{};
        QVERIFY2(QJsonDocument::fromJson(line, &error).isObject(), line.constData());
    }
}

void TestClient::sendImage_encodesWithoutLineBreaks_whenDataIsLarge()
{
    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    QVERIFY(connectedTo(client, server));

    // 1 MiB (one byte past a multiple of 3, so padded twice): long enough for any
    // encoder that wraps lines.
    const QByteArray data = pngOf(noise(40, 30)).leftJustified(1024 * 1024, '\xff');
    client.setImgSize(40, 30);
    sendBytes(client, data);
    const QByteArray head = HyperionCommands::imageHeader(100, 40, 30);
    // Base64 turns each started group of 3 bytes into 4 characters. For 1048576 bytes that is
    // (1048576 + 2) / 3 = 349526 groups, so 1398104 characters, and the last 3 added are the
    // closing quote, the brace and the line feed.
    const qsizetype expectedSize = head.size() + (data.size() + 2) / 3 * 4 + 3;
    QTRY_COMPARE(server.at(0).commands().size(), expectedSize);

    const QByteArray wire = server.at(0).commands();
    QVERIFY(wire.startsWith(head));
    QVERIFY(wire.endsWith("==\"}\n"));
    QCOMPARE(wire.count('\n'), 1);
    const QByteArray text = wire.mid(head.size(), wire.size() - head.size() - 3);
    // By default Qt's decoder skips characters outside the alphabet, so a line break inside the
    // data would go unnoticed. With this option such a character is an error and `decoded` tests
    // false.
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    QCOMPARE(decoded.decoded, data);
}

// 5000 bytes encode to far more than the 500 that a dump shows. 100 bytes give 136 characters,
// which together with the header stay below 500, so that row expects the whole command.
void TestClient::log_isQuietByDefault_andCutsDumpsWhenAsked_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<int>("dataSize");

    QTest::newRow("default: nothing per picture") << false << 5000;
    QTest::newRow("verbose, short") << true << 100;
    QTest::newRow("verbose, large: first 500 bytes") << true << 5000;
}

void TestClient::log_isQuietByDefault_andCutsDumpsWhenAsked()
{
    QFETCH(bool, verbose);
    QFETCH(int, dataSize);

    // Engaged just in the verbose rows. It is declared before the client and so outlives it, and
    // the destructor of the client still runs under the same rules.
    std::optional<ClientDebugLog> debug;
    if (verbose)
        debug.emplace();
    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    QVERIFY(connectedTo(client, server));
    // Made after the connection stands, so the lines about connecting are not recorded and the
    // quiet row can demand a completely empty log.
    LogRecorder log;

    const QByteArray data(qsizetype(dataSize), 'A');
    client.setImgSize(8, 8);
    QByteArray expected;
    for (int i = 0; i < 20; ++i) {
        sendBytes(client, data);
        expected += HyperionCommands::imageHeader(100, 8, 8) + data.toBase64() + "\"}\n";
        // Waits for each picture before the next is sent. A picture still waiting in the client
        // may be replaced by a newer one, and then fewer than 20 would arrive and be logged.
        QTRY_COMPARE(server.at(0).commands().size(), expected.size());
    }
    client.clearLeds();
    QTRY_COMPARE(server.at(0).commands(), QByteArray(expected + kClear));

    if (!verbose) {
        QCOMPARE(log.texts(), QStringList());
        return;
    }
    const QByteArray image = HyperionCommands::imageHeader(100, 8, 8) + data.toBase64() + "\"}\n";
    QCOMPARE(log.count(QStringLiteral("Sending image command:")), 20);
    QCOMPARE(log.matching(QStringLiteral("Sending image command:")).first().text,
             QStringLiteral("Sending image command:  %1 ...").arg(debugQuoted(image.left(500))));
    // The clear command is 34 characters and a line feed, hence the size of 35. It is the last
    // command sent, so its dump has to be the last line logged.
    QCOMPARE(log.texts().last(),
             QStringLiteral("_sendCommand() called. Command size:  35 , Data:  %1 ...").arg(debugQuoted(kClear)));
}

void TestClient::replies_areReadWithBoundedMemory_andRefusalSaidOnce()
{
    ClientDebugLog debug;
    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    QVERIFY(connectedTo(client, server));
    LogRecorder log;

    const QByteArray ok = "{\"command\":\"image\",\"success\":true,\"tan\":0}";
    const QByteArray refused = "{\"command\":\"image\",\"error\":\"Invalid params\",\"success\":false,\"tan\":0}";
    QTcpSocket *peer = server.at(0).socket;
    // Two replies in one read, one in two pieces, a 10 MB line, then refusals.
    peer->write(ok + '\n' + ok + "\n{\"command\":");
    // Pushes out two complete replies and the beginning of a third. The count of 2 shows that the
    // unfinished reply is held back, and the next write completes it, so the third line must be
    // put together from both pieces.
    peer->flush();
    QTRY_COMPARE(log.count(QStringLiteral("Received from Hyperion:")), 2);
    peer->write("\"clear\",\"success\":true}\n");
    QTRY_COMPARE(log.count(QStringLiteral("Received from Hyperion:")), 3);
    QCOMPARE(log.matching(QStringLiteral("Received from Hyperion:")).at(2).text,
             QStringLiteral("Received from Hyperion: \"{\\\"command\\\":\\\"clear\\\",\\\"success\\\":true}\""));
    peer->write(QByteArray(10 * 1024 * 1024, 'x') + '\n');
    for (int i = 0; i < 5; ++i)
        peer->write(refused + '\n');
    // Three replies from before plus the five refusals make 8. The line of 10 MB is not among
    // them: it is dropped with a single warning, and the refusals behind it must still be read as
    // separate lines. The longer timeout leaves time for moving the 10 MB.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Received from Hyperion:")), 8, 20000);
    QCOMPARE(log.count(QStringLiteral("Reply longer than")), 1);
    // Five equal refusals of the same command give one warning. The refusals below, which name no
    // command, count as a kind of their own and bring the total to 2.
    QCOMPARE(log.count(QStringLiteral("Hyperion server refused a command:")), 1);
    QCOMPARE(log.matching(QStringLiteral("Hyperion server refused a command:")).first().type, QtWarningMsg);
    // A classic server names no command in its refusals: said once too.
    for (int i = 0; i < 3; ++i)
        peer->write("{\"error\":\"Errors during specific message validation\",\"success\":false}\n");
    QTRY_COMPARE(log.count(QStringLiteral("Received from Hyperion:")), 11);
    QCOMPARE(log.count(QStringLiteral("Hyperion server refused a command:")), 2);
    QVERIFY(client.isConnected());
}

void TestClient::serverText_keepsTheLogBounded_data()
{
    QTest::addColumn<QByteArray>("sysinfo"); // the answer to "sysinfo"
    QTest::addColumn<QByteArray>("replies"); // sent once the dialect is settled
    QTest::addColumn<QStringList>("starts"); // every line the client logs, by its start
    QTest::addColumn<QString>("lastEnds");   // a pattern the last line ends with
    QTest::addColumn<int>("maxBytes");       // of those lines together

    const QByteArray classic = "{\"error\":\"Unknown command\",\"success\":false}";
    const QString classicLine = QStringLiteral("Hyperion server does not know \"sysinfo\"");
    // Written in the form the log uses: the server's text stands in quotes with its own quotes
    // escaped. The entries of `starts` are compared literally, while lastEnds is a regular
    // expression.
    const QString refused = QStringLiteral(R"(Hyperion server refused a command: "{\"command\":\")");
    // The mark a shortened text ends with: an ellipsis and the number of bytes left out.
    const QString cut = QStringLiteral("… \\(\\d+ more bytes\\)$");
    const auto ng = [](const QByteArray &version) {
        return "{\"command\":\"sysinfo\",\"info\":{\"hyperion\":{\"version\":\"" + version
            + "\"}},\"success\":true,\"tan\":1}";
    };

    // Builds 2000 refusals that each name a different command, so suppressing repeats of one
    // command does not help. Expected are the two lines about connecting, the warnings for
    // command-0 to command-7 and one closing line: 11 lines for 2000 refusals.
    QByteArray manyKinds;
    QStringList manyStarts{kConnectedPrefix, classicLine};
    for (int i = 0; i < 2000; ++i) {
        const QByteArray n = QByteArray::number(i);
        manyKinds += "{\"command\":\"command-" + n + "\",\"error\":\"Unknown command\",\"success\":false,\"tan\":" + n + "}\n";
        if (i < 8)
            manyStarts << refused + QStringLiteral(R"(command-%1\")").arg(i);
    }
    manyStarts << QStringLiteral("Hyperion server refuses more kinds of command");
    QTest::newRow("2000 refusals, each of another command: 8, then one line") << classic << manyKinds << manyStarts
                                                                             << QString() << 2048;

    QTest::newRow("a 60 KB version: its start") << ng("2.2.1" + QByteArray(60000, 'x')) << QByteArray()
                                                << QStringList{kConnectedPrefix, QStringLiteral("Hyperion server: Hyperion.ng 2.2.1")
                                                                                     + QString(100, QLatin1Char('x'))}
                                                << cut << 512;
    // U+00E9 takes two bytes in UTF-8, so a limit counted in bytes can fall in the middle of a
    // character. The pattern demands a complete character right before the ellipsis, and the test
    // body also rejects the replacement character that half of one would decode to.
    QTest::newRow("a 60 KB version in two-byte characters: cut between two")
        << ng("2.2.1" + QString(30000, QChar(0xe9)).toUtf8()) << QByteArray()
        << QStringList{kConnectedPrefix, QStringLiteral("Hyperion server: Hyperion.ng 2.2.1") + QString(100, QChar(0xe9))}
        << QString(QChar(0xe9)) + cut << 640;
    // In the raw string these are JSON escapes. Parsing turns them into a real line feed, an
    // escape character and a line separator, and the log must show them in escaped form again, so
    // that the version cannot start a new line.
    QTest::newRow("a line feed and escapes in the version: one line")
        << ng(R"(2.2.1\nHyperion server refused a command: forged\u001b[2J\u2028)") << QByteArray()
        << QStringList{kConnectedPrefix,
                       QStringLiteral(R"(Hyperion server: Hyperion.ng 2.2.1\nHyperion server refused a command: forged\u001b[2J\u2028)")}
        << QStringLiteral("2J\\\\u2028$") << 512;
    QTest::newRow("a raw escape in a refusal, and a long one")
        << classic
        << QByteArray("{\"command\":\"image\",\"error\":\"\x1b[2Jgone\\n\",\"success\":false}\n"
                      "{\"command\":\"color\",\"error\":\"" + QByteArray(10000, 'e') + "\",\"success\":false}\n")
        << QStringList{kConnectedPrefix, classicLine,
                       QStringLiteral(R"(Hyperion server refused a command: "{\"command\":\"image\",\"error\":\"\u001b[2Jgone\\n\",\"success\":false}")"),
                       refused + QStringLiteral(R"(color\",\"error\":\"eeee)")}
        << QStringLiteral("eeee\"") + cut << 1024;
}

void TestClient::serverText_keepsTheLogBounded()
{
    QFETCH(QByteArray, sysinfo);
    QFETCH(QByteArray, replies);
    QFETCH(QStringList, starts);
    QFETCH(QString, lastEnds);
    QFETCH(int, maxBytes);

    ClientDebugLog debug; // the debug lines carry server text too
    TestServer server;
    // Set before the client can connect, since the reply goes out as soon as the question has been
    // read.
    server.answerSysinfo(sysinfo);
    QVERIFY(server.listen());
    // Unlike in the tests that record later, this one starts before the client exists, because the
    // expected lines begin with the one about the connection.
    LogRecorder log;
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    QVERIFY(connectedTo(client, server));
    server.at(0).socket->write(replies);
    // Each received line leaves one debug line: one for the answer to "sysinfo", and one for each
    // line feed in `replies`. Waiting for that number means all server text has been handled
    // before the log is judged.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("Received from Hyperion:")), 1 + replies.count('\n'), 10000);
    QVERIFY(client.isConnected());

    QStringList said;
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < log.size(); ++i) {
        const QString &text = log.at(i).text;
        // Whatever the server sends, a line of the log is one line, without
        // terminal controls, and short.
        for (const QChar c : text) {
            QVERIFY2(c.isPrint() && c.category() != QChar::Separator_Line && c.category() != QChar::Separator_Paragraph
                         && c != QChar::ReplacementCharacter,
                     qPrintable(text.left(300)));
        }
        QVERIFY2(text.size() < 400, qPrintable(QString::number(text.size()) + QLatin1Char(' ') + text.left(300)));
        // Debug lines are held to the same rules for characters and length, but they are left out
        // of the list and the byte total, which describe what a user sees by default.
        if (log.at(i).type == QtDebugMsg)
            continue;
        said << text;
        bytes += text.toUtf8().size();
    }
    QVERIFY2(bytes <= maxBytes, qPrintable(QString::number(bytes)));
    // Compared ahead of the loop, so an additional line fails here and the loop never indexes past
    // the end of `starts`.
    QCOMPARE(said.size(), starts.size());
    for (qsizetype i = 0; i < said.size(); ++i)
        QVERIFY2(said.at(i).startsWith(starts.at(i)), qPrintable(said.at(i) + QLatin1String("\n") + starts.at(i)));
    if (!lastEnds.isEmpty())
        QVERIFY2(said.last().contains(QRegularExpression(lastEnds)), qPrintable(said.last()));
}

void TestClient::notConnected_warnsOncePerOutage_andNothingAtStart()
{
    RefusingPort port;
    LogRecorder log;
    {
        // The inner scope makes the client's destructor run while the recorder still listens, so a
        // message written on destruction would be part of the comparison at the end.
        HyperionClient client(QStringLiteral("127.0.0.1"), port.port(), 100);
        // Before the first attempt has failed: the adjustments and a picture wait for
        // the connection without a word.
        client.ledAdjustments(allAdjustments());
        client.setImgSize(1, 1);
        sendBytes(client, "foo");
        client.clearLeds();
        // No event loop has run since the client was made, so the refused attempt cannot have been
        // reported yet. The log must be empty although four calls were made without a connection.
        QCOMPARE(log.texts(), QStringList());

        QTRY_COMPARE(log.count(QStringLiteral("Socket Error:")), 1);
        for (int i = 0; i < 50; ++i)
            sendBytes(client, "bar");
        client.setLedColor(1, 2, 3);
        client.clearLeds();
    }
    // 50 pictures, a colour and a clear are 52 commands without a connection, and they share one
    // warning. The exact list also shows that the refusal itself was reported once and that the
    // destructor added nothing.
    QCOMPARE(log.texts(), (QStringList{QStringLiteral("Socket Error: \"Connection refused\""), kNotConnected}));
    QCOMPARE(log.at(0).type, QtWarningMsg);
    QCOMPARE(log.at(1).type, QtWarningMsg);
}

void TestClient::destructor_writesNothing_whenNotConnected()
{
    TestServer server;
    QVERIFY(server.listen());
    // Deleted before the event loop could report the connection: still connecting.
    delete new HyperionClient(QStringLiteral("127.0.0.1"), server.port(), 100);

    // A later client's connection is accepted after any the first one left behind.
    HyperionClient later(QStringLiteral("127.0.0.1"), server.port(), 100);
    QSignalSpy up(&later, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    later.setLedColor(9, 9, 9);
    // The last connection belongs to the later client. Connections are accepted in order, so once
    // this one has delivered something, whatever the deleted client left behind is already in the
    // list below it.
    QTRY_VERIFY(server.count() >= 1 && server.at(server.count() - 1).bytes.endsWith("}\n"));
    // Runs zero or more times, depending on whether the system had already completed the first
    // client's connection. If it had, that connection must have closed without carrying a command.
    for (int i = 0; i < server.count() - 1; ++i) {
        QTRY_VERIFY(server.at(i).closed);
        QCOMPARE(server.at(i).commandsAtClose(), QByteArray());
    }
}

void TestClient::destructor_handsClearToSystem_andNeverReconnects()
{
    TestServer server;
    QVERIFY(server.listen());
    // Held by a plain pointer so that the deletion can be placed and timed exactly.
    auto *client = new HyperionClient(QStringLiteral("127.0.0.1"), server.port(), 100);
    QVERIFY(connectedTo(*client, server));
    // Unread replies must not turn the close into a reset that loses the clear: the
    // client is deleted only once the reply has reached it.
    {
        const QByteArray reply = "{\"command\":\"image\",\"success\":true,\"tan\":0}";
        ClientDebugLog debug;
        LogRecorder received;
        server.at(0).socket->write(reply + '\n');
        server.at(0).socket->flush();
        const QString line = QStringLiteral("Received from Hyperion: ") + debugQuoted(reply);
        QVERIFY2(QTest::qWaitFor([&] { return received.count(line) == 1; }, 5000),
                 qPrintable(received.texts().join(QLatin1Char('\n'))));
    }
    LogRecorder log;

    QElapsedTimer took;
    took.start();
    delete client;
    // Far less than a wait for the server would take: the destructor has to hand the clear to the
    // system and return, without waiting for it to be read.
    QVERIFY2(took.elapsed() < 100, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(log.texts(), QStringList()); // no reconnect message at the end
    QTRY_VERIFY(server.at(0).closed);
    QCOMPARE(server.at(0).commandsAtClose(), kClear);

    // The reconnect timer went with the client: watch past its delay.
    QTest::qWait(6500);
    // 6.5 seconds go past the reconnect delay of 5 seconds with some to spare. A timer that had
    // outlived the client would have produced a second connection by now.
    QCOMPARE(server.count(), 1);
}

void TestClient::emergencyRoute_isTheConnectedSocket_untilTheEnd_data()
{
    QTest::addColumn<bool>("finish"); // or deleted
    QTest::newRow("finish") << true;
    QTest::newRow("deleted") << false;
}

// What a signal handler is told: the socket of the connection (a clear sent straight
// into it reaches the server), nothing twice in a row, and -1 once the final clear
// is out or the client is gone.
void TestClient::emergencyRoute_isTheConnectedSocket_untilTheEnd()
{
    QFETCH(bool, finish);

    TestServer server;
    QVERIFY(server.listen());
    auto client = std::make_unique<HyperionClient>(QStringLiteral("127.0.0.1"), server.port(), 100);
    QCOMPARE(client->clearCommand(), kClear);
    QList<std::pair<int, bool>> routes;
    // Connected before the event loop runs, so the route announced on connecting is recorded as
    // well.
    connect(client.get(), &HyperionClient::emergencyRouteChanged, this,
            [&](int fd, bool midLine) { routes.append({fd, midLine}); });
    QVERIFY(connectedTo(*client, server));
    client->setLedColor(1, 2, 3);
    // Waits until nothing is left to send and the latest route says no line is half written. Bytes
    // put into the socket in the middle of a command would become part of that command and spoil
    // both.
    QTRY_VERIFY(client->isIdle() && !routes.isEmpty() && !routes.last().second);

    const int fd = routes.last().first;
    QVERIFY(fd >= 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Asks the system who is at the other end, which shows that the number is an open socket
    // connected to this server and not some other descriptor.
    QCOMPARE(::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    QCOMPARE(ntohs(peer.sin_port), server.port());
    const QByteArray clear = client->clearCommand();
    // Goes past Qt's buffers, the way a signal handler would have to. MSG_DONTWAIT returns instead
    // of blocking when the system buffer is full, and MSG_NOSIGNAL avoids SIGPIPE if the server
    // has gone. A partial send returns a smaller number and fails the comparison.
    QCOMPARE(::send(fd, clear.constData(), std::size_t(clear.size()), MSG_DONTWAIT | MSG_NOSIGNAL),
             ssize_t(clear.size()));
    QTRY_VERIFY(server.at(0).bytes.endsWith(kClear));

    if (finish) {
        QSignalSpy finished(client.get(), &HyperionClient::finished);
        client->finish(500);
        QVERIFY(finished.wait(2000));
    } else {
        client.reset();
    }
    // After either ending the last route must be -1, so a handler that still holds the old number
    // is told to stop using it. The descriptor may be given to something else once the socket has
    // closed.
    QCOMPARE(routes.last(), std::make_pair(-1, false));
    for (qsizetype i = 1; i < routes.size(); ++i)
        QVERIFY2(routes.at(i) != routes.at(i - 1), qPrintable(QString::number(i)));
}

void TestClient::lastPicture_goesOutOnConnect_data()
{
    QTest::addColumn<bool>("clearedBefore");
    QTest::newRow("the last picture") << false;
    QTest::newRow("nothing after a clear") << true;
}

void TestClient::lastPicture_goesOutOnConnect()
{
    QFETCH(bool, clearedBefore);

    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    client.ledAdjustments(allAdjustments());
    // Made while the first attempt is under way: it goes out on connecting.
    const QByteArray first = pngOf(noise(4, 3));
    client.setImgSize(4, 3);
    sendBytes(client, first);
    QVERIFY(connectedTo(client, server));
    const QByteArray firstLine = HyperionCommands::imageHeader(100, 4, 3) + first.toBase64() + "\"}\n";
    // The picture does not wait for the server's answer; the adjustments do.
    QTRY_COMPARE(server.at(0).commands(), QByteArray(firstLine + kAllAdjustments));

    const QByteArray second = pngOf(noise(4, 3));
    sendBytes(client, second);
    const QByteArray secondLine = HyperionCommands::imageHeader(100, 4, 3) + second.toBase64() + "\"}\n";
    QTRY_COMPARE(server.at(0).commands(), QByteArray(firstLine + kAllAdjustments + secondLine));
    if (clearedBefore)
        client.clearLeds();

    // The server restarts: the new connection gets the adjustments and what the
    // LEDs showed, at once, without a new picture.
    server.at(0).socket->disconnectFromHost();
    // Without this wait connectedTo() could still see the old connection as up and skip waiting
    // for the new one.
    QTRY_VERIFY(!client.isConnected());
    QVERIFY(connectedTo(client, server, 2));
    // On reconnecting just the second picture goes out, not the first again, followed by the
    // adjustments. A clear leaves no picture to repeat, so then the adjustments come alone.
    const QByteArray expected = clearedBefore ? kAllAdjustments : QByteArray(secondLine + kAllAdjustments);
    QTRY_COMPARE(server.at(1).commands(), expected);
    QTest::qWait(200);
    // Checked again after a pause: the exact text could have been there for a moment with a
    // duplicate still to come.
    QCOMPARE(server.at(1).commands(), expected);
}

void TestClient::slowServer_getsOnlyNewestPicture()
{
    // The server reads 64 KB every 50 ms (about 1.3 MB/s) while pictures of 300 KB
    // come every 10 ms: most must be skipped, the newest must arrive, and the
    // connection stays.
    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    QVERIFY(connectedTo(client, server));
    QTcpSocket *peer = server.at(0).socket;
    // Takes the reading away from TestServer, whose handler would empty the socket at once, so
    // from here on the timer below sets the pace.
    QObject::disconnect(peer, &QTcpSocket::readyRead, nullptr, nullptr);
    // Limits what Qt takes from the system ahead of the reader. Without a limit Qt would keep
    // reading into memory, and the client would never notice a slow server.
    peer->setReadBufferSize(64 * 1024);
    QByteArray received;
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] { received += peer->read(64 * 1024); });
    reader.start(50);
    LogRecorder log;

    // Has to stay at 256 or below, because one byte of the data holds the number of the picture
    // and the order is judged by it.
    const int pictures = 100;
    client.setImgSize(8, 8);
    QElapsedTimer took;
    took.start();
    for (int i = 0; i < pictures; ++i) {
        // A distinct first byte names the picture; the rest is incompressible noise.
        QByteArray data(300 * 1024, Qt::Uninitialized);
        // 300 KB are 76800 words of 4 bytes. Encoded, a picture has about 400 KB, which takes the
        // reader more than six rounds of 50 ms, while a new picture comes about every 10 ms.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        data[0] = char(i);
        sendBytes(client, data);
        QTest::qWait(10);
    }
    qInfo() << pictures << "pictures handed over in" << took.elapsed() << "ms";
    QVERIFY2(took.elapsed() < 10000, "sending waited for the server");

    const auto lines = [&] {
        QList<QByteArray> images;
        // Cuts the text after the last line feed, so a picture still on its way is left out. When
        // there is no line feed yet, lastIndexOf gives -1 and the cut leaves nothing.
        for (const QByteArray &line : linesOf(received.left(received.lastIndexOf('\n') + 1)))
            if (line.startsWith("{\"command\":\"image\""))
                images << line;
        return images;
    };
    // Decodes just the first 8 characters behind the header, which hold 6 bytes, and returns the
    // first of them, the number written in when the picture was made.
    const auto nameOf = [](const QByteArray &line) {
        const QByteArray head = HyperionCommands::imageHeader(100, 8, 8);
        return int(uchar(QByteArray::fromBase64(line.mid(head.size(), 8)).at(0)));
    };
    // The newest picture has to get through even though others are dropped, otherwise the LEDs
    // would stay on an old one when the screen stops changing.
    QTRY_VERIFY_WITH_TIMEOUT(!lines().isEmpty() && nameOf(lines().last()) == pictures - 1, 20000);
    const QList<QByteArray> got = lines();
    qInfo() << got.size() << "of" << pictures << "pictures reached the slow server";
    QVERIFY(got.size() < pictures / 2);
    int previous = -1;
    for (const QByteArray &line : got) {
        QVERIFY(line.startsWith(HyperionCommands::imageHeader(100, 8, 8)) && line.endsWith("\"}"));
        QVERIFY(nameOf(line) > previous); // newer each time, none twice
        previous = nameOf(line);
    }
    // The state is reported once while it lasts, not once for each picture that was skipped.
    QCOMPARE(log.count(QStringLiteral("Hyperion server takes pictures slower than they come")), 1);
    QVERIFY(client.isConnected());
}

void TestClient::finish_sendsClearAndEnds_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("healthy server") << "healthy";
    QTest::newRow("server that never reads") << "stalled";
    QTest::newRow("no server") << "none";
}

void TestClient::finish_sendsClearAndEnds()
{
    QFETCH(QString, server);

    TestServer healthy;
    QTcpServer stalled; // connections wait in the backlog: no one ever reads
    RefusingPort none;
    quint16 port = none.port();
    if (server == QLatin1String("healthy")) {
        QVERIFY(healthy.listen());
        port = healthy.port();
    } else if (server == QLatin1String("stalled")) {
        QVERIFY(stalled.listen(QHostAddress::LocalHost, 0));
        // The system still completes the connection on its own, so the client believes it is
        // connected, but no socket is ever made that could read from it.
        stalled.pauseAccepting();
        port = stalled.serverPort();
    }
    HyperionClient client(QStringLiteral("127.0.0.1"), port, 100);
    if (server != QLatin1String("none")) {
        QSignalSpy up(&client, &HyperionClient::clientConnected);
        QVERIFY(up.wait(5000));
    }
    if (server == QLatin1String("stalled")) {
        // More than the system buffers hold, so the clear cannot get through.
        QByteArray data(8 * 1024 * 1024, Qt::Uninitialized);
        // 8 MB of noise fill the buffers of both ends, and the pause after sending runs the event
        // loop so that the client writes until nothing more fits. The clear then has to queue
        // behind it.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        sendBytes(client, data);
        QTest::qWait(200);
    }

    QSignalSpy finished(&client, &HyperionClient::finished);
    QElapsedTimer took;
    took.start();
    client.finish(600);
    QVERIFY(finished.wait(3000));
    qInfo() << server << ": finished after" << took.elapsed() << "ms";
    // finish(600) sets an upper limit, not a delay. A healthy server or none at all must be done
    // well before it, within 300 ms, while the stalled one uses up the 600 ms and is given slack
    // to 1500.
    QVERIFY2(took.elapsed() < (server == QLatin1String("stalled") ? 1500 : 300), qPrintable(QString::number(took.elapsed())));
    QCOMPARE(finished.size(), 1);
    if (server == QLatin1String("healthy")) {
        QTRY_VERIFY(healthy.at(0).closed);
        QCOMPARE(healthy.at(0).commandsAtClose(), kClear);
    }
    // Nothing more after the end: no retry, no second finished().
    QTest::qWait(300);
    // Looked at a second time after a pause, since a timer still running could report the end
    // twice.
    QCOMPARE(finished.size(), 1);
}

namespace {

// tan is the number that ties a reply to its request. The client's ordinary commands carry none,
// and the peer then answers with 0, hence the default.
QByteArray success(const char *command, int tan = 0)
{
    return "{\"command\":\"" + QByteArray(command) + "\",\"success\":true,\"tan\":" + QByteArray::number(tan) + "}\n";
}

QByteArray failure(const char *command, const char *error)
{
    return "{\"command\":\"" + QByteArray(command) + "\",\"error\":\"" + QByteArray(error)
        + "\",\"success\":false,\"tan\":0}\n";
}

// Hyperion.ng's form of schema errors, as measured.
QByteArray invalid(const char *command, const QList<QByteArray> &problems)
{
    // Joins the problems with commas between them and none at the end. The order counts, because
    // the reply is compared byte for byte.
    QByteArray data;
    for (const QByteArray &p : problems) {
        if (!data.isEmpty())
            data += ',';
        data += "{\"description\":\"JSON parse error @(JsonRpc@::ffff:127.0.0.1) -  " + p + "\"}";
    }
    return "{\"command\":\"" + QByteArray(command) + "\",\"error\":\"Invalid params\",\"errorData\":[" + data
        + "],\"success\":false,\"tan\":0}\n";
}

// Sets each group of options at once. Which of them may reach a server as commands depends on its
// dialect, and that is what the tests using this check.
LedAdjustments everyOption()
{
    LedAdjustments a;
    a.red = Triple{255, 10, 0};
    a.green = Triple{75, 210, 0};
    a.blue = Triple{0, 10, 160};
    a.temperature = Triple{255, 255, 250};
    a.threshold = Triple{0.0025, 0.005, 0.01};
    a.transform = Triple{1.0, 0.01, 1.0};
    return a;
}

} // namespace

void TestClient::strictPeer_answersLikeRealServer_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QByteArray>("reply");
    constexpr StrictPeer::Mode Ng = StrictPeer::Mode::Ng, Classic = StrictPeer::Mode::Classic;

    const QByteArray png = pngOf(noise(4, 3)).toBase64();
    // A picture of 4 by 3 with the remaining members put in by the caller, so rows differ just in
    // format, origin and data.
    const auto image = [](const QByteArray &members) -> QByteArray {
        return "{\"command\":\"image\",\"priority\":100,\"imageheight\":3,\"imagewidth\":4," + members + "}\n";
    };
    const char deprecated[] = "The command is deprecated, please use the Hyperion Web Interface to configure";

    QTest::newRow("picture with format auto")
        << Ng << image("\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 1 << success("image");
    // The same picture as above, cut up on its way: the peer must collect the pieces and answer
    // once, when the line is complete.
    QTest::newRow("picture in 7 pieces")
        << Ng << image("\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 7 << success("image");
    QTest::newRow("picture with its origin")
        << Ng << image("\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 1
        << success("image");
    // Without a format the data counts as raw RGB, which for 4 by 3 pixels must be exactly 4 * 3 *
    // 3 = 36 bytes. A PNG is longer than that, so it is refused; the next row sends 36 bytes and
    // is accepted.
    QTest::newRow("picture without format is taken for raw RGB")
        << Ng << image("\"imagedata\":\"" + png + '"') << 1
        << failure("image", "Size of image data does not match with the width and height");
    QTest::newRow("raw RGB of the right size without format")
        << Ng << image("\"imagedata\":\"" + QByteArray(36, '\x7f').toBase64() + '"') << 1 << success("image");
    QTest::newRow("clearall with a priority") << Ng << QByteArray("{\"command\": \"clearall\",\"priority\":100}\n") << 1
        << invalid("clearall", {"[root].priority: no schema definition"});
    QTest::newRow("clearall alone") << Ng << QByteArray("{\"command\":\"clearall\"}\n") << 1 << success("clearall");
    QTest::newRow("clear 253") << Ng << QByteArray("{\"command\":\"clear\",\"priority\":253}\n") << 1
                               << success("clear");
    QTest::newRow("clear 254") << Ng << QByteArray("{\"command\":\"clear\",\"priority\":254}\n") << 1
                               << invalid("clear", {"[root].priority: value is too large (maximum=253)"});
    // Each member that does not fit is reported on its own, so this one command gives four
    // problems, listed by name. The superfluous priority alone would be enough for a refusal.
    QTest::newRow("classic adjustment")
        << Ng
        << QByteArray("{\"adjustment\":{\"redAdjust\":[1,2,3],\"greenAdjust\":[4,5,6],\"blueAdjust\":[7,8,9]},"
                      "\"command\":\"adjustment\",\"priority\":100}\n")
        << 1
        << invalid("adjustment", {"[root].adjustment.blueAdjust: no schema definition",
                                  "[root].adjustment.greenAdjust: no schema definition",
                                  "[root].adjustment.redAdjust: no schema definition",
                                  "[root].priority: no schema definition"});
    QTest::newRow("Hyperion.ng adjustment")
        << Ng
        << QByteArray("{\"command\":\"adjustment\",\"adjustment\":{\"red\":[255,0,0],\"green\":[0,128,0],"
                      "\"blue\":[0,0,255]}}\n")
        << 1 << success("adjustment");
    QTest::newRow("temperature is deprecated")
        << Ng << QByteArray(kTemperature) << 1 << failure("temperature", deprecated);
    QTest::newRow("transform is deprecated") << Ng << QByteArray(kTransform) << 1 << failure("transform", deprecated);
    QTest::newRow("classic: sysinfo unknown") << Classic << kSysinfo << 1
                                              << QByteArray("{\"error\":\"Unknown command\",\"success\":false}\n");
    QTest::newRow("classic: adjustment") << Classic << kRedAdjustment << 1 << success("adjustment");
    QTest::newRow("classic: transform") << Classic << kTransform << 1 << success("transform");
    QTest::newRow("classic: origin unknown")
        << Classic << image("\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 1
        << failure("image", "[root].origin: unknown member");

    // HyperHDR, as measured: one text for every refusal, the whole command refused.
    constexpr StrictPeer::Mode V21 = StrictPeer::Mode::HyperHdr21, V22 = StrictPeer::Mode::HyperHdr22;
    const auto hdrRefused = [](const char *command) {
        return failure(command, "Errors during specific message validation, please consult the HyperHDR Log");
    };
    const auto adjustment = [](const QByteArray &keys) -> QByteArray {
        return "{\"command\":\"adjustment\",\"adjustment\":{" + keys + "}}\n";
    };
    QTest::newRow("HyperHDR 21: sysinfo names it") << V21 << kSysinfo << 1
        << QByteArray("{\"command\":\"sysinfo\",\"info\":{\"hyperhdr\":{\"build\":\" ()\",\"gitremote\":\"\","
                      "\"id\":\"00000000-test\",\"readOnlyMode\":false,\"time\":\"Jan  1 2025 00:00:00\","
                      "\"version\":\"21.0.0.0\"},\"system\":{\"kernelType\":\"linux\"}},\"success\":true,\"tan\":1}\n");
    QTest::newRow("HyperHDR 22: sysinfo gives its version") << V22 << kSysinfo << 1
        << QByteArray("{\"command\":\"sysinfo\",\"info\":{\"hyperhdr\":{\"build\":\" ()\",\"gitremote\":\"\","
                      "\"id\":\"00000000-test\",\"readOnlyMode\":false,\"time\":\"Jan  1 2025 00:00:00\","
                      "\"version\":\"22.0.0.0beta2\"},\"system\":{\"kernelType\":\"linux\"}},\"success\":true,\"tan\":1}\n");
    QTest::newRow("HyperHDR 21: picture with its origin")
        << V21 << image("\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 3
        << success("image");
    QTest::newRow("HyperHDR 21: raw RGB as format rgb")
        << V21 << image("\"format\":\"rgb\",\"imagedata\":\"" + QByteArray(36, '\x7f').toBase64() + '"') << 1
        << success("image");
    QTest::newRow("HyperHDR 21: origin of 3 characters")
        << V21 << image("\"origin\":\"Lum\",\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 1
        << hdrRefused("image");
    QTest::newRow("HyperHDR 21: clear 253") << V21 << QByteArray("{\"command\":\"clear\",\"priority\":253}\n") << 1
                                            << success("clear");
    QTest::newRow("HyperHDR 21: clear 254") << V21 << QByteArray("{\"command\":\"clear\",\"priority\":254}\n") << 1
                                            << hdrRefused("clear");
    QTest::newRow("HyperHDR 21: temperature not implemented") << V21 << QByteArray(kTemperature) << 1
        << failure("temperature", "Command not implemented");
    QTest::newRow("HyperHDR 22: transform not implemented") << V22 << QByteArray(kTransform) << 1
        << failure("transform", "Command not implemented");
    QTest::newRow("HyperHDR 21: colours and classic_config")
        << V21 << adjustment("\"classic_config\":true,\"red\":[200,0,0],\"white\":[255,200,150]") << 1
        << success("adjustment");
    // The first key is valid by itself, as the row before shows. One unknown key next to it makes
    // the whole command fail, so a client cannot send a mixture and hope that part of it is used.
    QTest::newRow("HyperHDR 21: one unknown key refuses the rest")
        << V21 << adjustment("\"red\":[200,0,0],\"brightnessGain\":1") << 1 << hdrRefused("adjustment");
    QTest::newRow("HyperHDR 21: scaleOutput unknown") << V21 << adjustment("\"scaleOutput\":1") << 1
                                                      << hdrRefused("adjustment");
    QTest::newRow("HyperHDR 21: black unknown") << V21 << adjustment("\"black\":[0,0,0]") << 1
                                                << hdrRefused("adjustment");
    // The two versions expect different units for the same key: 21 takes whole levels such as 255
    // and refuses 0.5, while 22 takes 0.5 and refuses 200. One command cannot suit both.
    QTest::newRow("HyperHDR 21: temperature in integers")
        << V21 << adjustment("\"temperatureRed\":255,\"temperatureGreen\":200,\"temperatureBlue\":150") << 1
        << success("adjustment");
    QTest::newRow("HyperHDR 21: temperature in fractions") << V21 << adjustment("\"temperatureRed\":0.5") << 1
                                                           << hdrRefused("adjustment");
    QTest::newRow("HyperHDR 21: gains, backlight in levels")
        << V21 << adjustment("\"luminanceGain\":0.5,\"saturationGain\":2,\"backlightThreshold\":50,"
                             "\"backlightColored\":false")
        << 1 << success("adjustment");
    QTest::newRow("HyperHDR 21: backlight above 100") << V21 << adjustment("\"backlightThreshold\":101") << 1
                                                      << hdrRefused("adjustment");
    QTest::newRow("HyperHDR 22: scaleOutput, black") << V22 << adjustment("\"scaleOutput\":1,\"black\":[0,0,0]") << 1
                                                     << success("adjustment");
    QTest::newRow("HyperHDR 22: custom temperature in fractions")
        << V22 << adjustment("\"temperatureSetting\":\"custom\",\"temperatureRed\":1,\"temperatureBlue\":0.5") << 1
        << success("adjustment");
    QTest::newRow("HyperHDR 22: temperature in integers") << V22 << adjustment("\"temperatureGreen\":200") << 1
                                                          << hdrRefused("adjustment");
    // Version 21 takes this key as a level, accepting 50 and refusing 101. Version 22 takes a
    // fraction that has to stay below 1, so 0.5 passes and 1 does not.
    QTest::newRow("HyperHDR 22: backlight as a fraction") << V22 << adjustment("\"backlightThreshold\":0.5") << 1
                                                          << success("adjustment");
    QTest::newRow("HyperHDR 22: backlight of 1 is too high") << V22 << adjustment("\"backlightThreshold\":1") << 1
                                                             << hdrRefused("adjustment");
    QTest::newRow("HyperHDR 22: with a priority") << V22
        << QByteArray("{\"adjustment\":{\"red\":[200,0,0]},\"command\":\"adjustment\",\"priority\":100}\n") << 1
        << hdrRefused("adjustment");
}

void TestClient::strictPeer_answersLikeRealServer()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(QByteArray, line);
    QFETCH(int, pieces);
    QFETCH(QByteArray, reply);

    StrictPeer peer(mode);
    QVERIFY(peer.listen());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(socket.waitForConnected(5000));
    // Turns off the system's merging of small writes, which could otherwise join the pieces and
    // hide what this test is about.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // Rounds up so that no byte is left over: 20 bytes in 7 pieces give a step of 26 / 7 = 3, that
    // is six pieces of 3 and one of 2. With one piece the step is the whole line.
    const qsizetype step = (line.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < line.size(); at += step) {
        socket.write(line.mid(at, step));
        QVERIFY(socket.waitForBytesWritten(5000));
        QTest::qWait(10); // lets the peer read each piece on its own
        // The last piece contains the line feed and may be answered at once, so the check for
        // silence leaves it out.
        if (at + step < line.size())
            QCOMPARE(peer.replies().size(), 0); // nothing until the line feed
    }
    QTRY_COMPARE(peer.replies().size(), 1);
    QTRY_VERIFY(socket.canReadLine());
    QCOMPARE(socket.readLine(), reply);
    // A bad command does not end the connection.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestClient::strictPeer_adjustmentOutlivesConnection_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<QByteArray>("owner");      // the owner's calibration
    QTest::addColumn<QByteArray>("adjustment"); // what another client sent, then left
    QTest::addColumn<QRgb>("source");
    QTest::addColumn<QRgb>("before");
    QTest::addColumn<QRgb>("after");

    // The owner's setting is in place before any client connects. What a client then changes is
    // compared with it, because the question is whether the change outlasts that client.
    const QByteArray warmWhite = R"({"white":[255,200,150]})";
    const QRgb grey = qRgb(128, 128, 128), red = qRgb(255, 0, 0), white = qRgb(255, 255, 255);
    // The figures measured on the real servers.
    QTest::newRow("21: the owner's white in grey") << StrictPeer::Mode::HyperHdr21 << warmWhite << QByteArray("{}")
                                                   << grey << qRgb(128, 121, 115) << qRgb(128, 121, 115);
    QTest::newRow("21: classic mode drops the owner's white") << StrictPeer::Mode::HyperHdr21 << warmWhite
        << QByteArray(R"({"classic_config":true,"red":[255,0,0]})") << white << qRgb(255, 200, 150) << white;
    QTest::newRow("21: classic mode, grey") << StrictPeer::Mode::HyperHdr21 << warmWhite
        << QByteArray(R"({"classic_config":true,"red":[255,0,0]})") << grey << qRgb(128, 121, 115) << grey;
    QTest::newRow("21: red stays 128 for everyone") << StrictPeer::Mode::HyperHdr21 << warmWhite
        << QByteArray(R"({"classic_config":true,"red":[128,0,0]})") << red << red << qRgb(128, 0, 0);
    // The value is taken as a share of linear light: 128 / 255 is about 0.502, which the sRGB
    // curve encodes as 188. In the next row 55 / 255 is about 0.216 and comes out as 128.
    QTest::newRow("22: red 128 in linear light is 188") << StrictPeer::Mode::HyperHdr22 << QByteArray("{}")
        << QByteArray(R"({"red":[128,0,0]})") << red << red << qRgb(188, 0, 0);
    QTest::newRow("22: red 55 in linear light is 128") << StrictPeer::Mode::HyperHdr22 << QByteArray("{}")
        << QByteArray(R"({"red":[55,0,0]})") << red << red << qRgb(128, 0, 0);
    // Measured 108,127,127: the server rounds one level lower in green and blue.
    QTest::newRow("22: grey after red 128") << StrictPeer::Mode::HyperHdr22 << QByteArray("{}")
        << QByteArray(R"({"red":[128,0,0]})") << grey << grey << qRgb(108, 128, 128);
    // Here the change acts on the red channel alone and does not touch the white set by the owner,
    // as the next row shows with 255,200,150 both before and after.
    QTest::newRow("Hyperion.ng: the running instance") << StrictPeer::Mode::Ng << warmWhite
        << QByteArray(R"({"red":[128,0,0]})") << red << red << qRgb(128, 0, 0);
    QTest::newRow("Hyperion.ng: the owner's white stays") << StrictPeer::Mode::Ng << warmWhite
        << QByteArray(R"({"red":[128,0,0]})") << white << qRgb(255, 200, 150) << qRgb(255, 200, 150);
}

void TestClient::strictPeer_adjustmentOutlivesConnection()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(QByteArray, owner);
    QFETCH(QByteArray, adjustment);
    QFETCH(QRgb, source);
    QFETCH(QRgb, before);
    QFETCH(QRgb, after);

    StrictPeer peer(mode);
    peer.setOwnerCalibration(QJsonDocument::fromJson(owner).object());
    QVERIFY(peer.listen());
    // Plays one complete client: connect, send one line, wait for its reply, leave. It returns
    // once the socket is closed, so the next call really is another client and nothing depends on
    // the earlier connection still being open.
    const auto send = [&peer](const QByteArray &line) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, peer.port());
        if (!socket.waitForConnected(5000))
            return false;
        // Taken before writing, so that the reply to this very line is what raises the number.
        const qsizetype replies = peer.replies().size();
        socket.write(line + '\n');
        if (!QTest::qWaitFor([&] { return peer.replies().size() > replies; }, 5000))
            return false;
        socket.disconnectFromHost();
        return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    };
    const QByteArray colour = "{\"color\":[" + QByteArray::number(qRed(source)) + ',' + QByteArray::number(qGreen(source))
        + ',' + QByteArray::number(qBlue(source)) + "],\"command\":\"color\",\"priority\":50}";
    QVERIFY(send(colour));
    QVERIFY(send("{\"command\":\"adjustment\",\"adjustment\":" + adjustment + "}"));
    QCOMPARE(peer.errorCount(), 0);
    // Another client, after the one that adjusted has gone.
    QVERIFY(send(colour));
    // The same colour is sent twice, once before and once after the adjustment, so the first entry
    // has to match `before` and the last `after`. Exactly two means neither was refused or shown
    // twice.
    QCOMPARE(peer.colorsShown().size(), 2);
    // Compared as text so that a failure prints the three channels instead of one packed number.
    const auto text = [](QRgb c) { return QStringLiteral("%1,%2,%3").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)); };
    QCOMPARE(text(peer.colorsShown().first()), text(before));
    QCOMPARE(text(peer.colorsShown().last()), text(after));
}

void TestClient::strictPeer_judgesClientCommand_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<int>("priority");
    QTest::addColumn<ClientOp>("op");
    QTest::addColumn<QByteArray>("reply");

    // Creates a new noise picture each time it runs, as a real PNG of the size announced, because
    // this peer looks into the command instead of just storing it.
    const auto picture = ClientOp([](HyperionClient &c) {
        c.setImgSize(240, 135);
        sendBytes(c, pngOf(noise(240, 135)));
    });
    const QList<QByteArray> tooLarge{"[root].priority: value is too large (maximum=253)"};

    // These rows go around the limits of the priority: 1 and 253 are accepted, 254 and 255 are
    // not. The client sends whatever it was given and leaves the judgement to the server.
    QTest::newRow("picture, priority 100") << StrictPeer::Mode::Ng << 100 << picture << success("image");
    QTest::newRow("picture, priority 1") << StrictPeer::Mode::Ng << 1 << picture << success("image");
    QTest::newRow("picture, priority 253") << StrictPeer::Mode::Ng << 253 << picture << success("image");
    QTest::newRow("picture, priority 254") << StrictPeer::Mode::Ng << 254 << picture << invalid("image", tooLarge);
    QTest::newRow("picture, priority 255") << StrictPeer::Mode::Ng << 255 << picture << invalid("image", tooLarge);
    QTest::newRow("colour") << StrictPeer::Mode::Ng << 100 << ClientOp([](HyperionClient &c) { c.setLedColor(255, 0, 16); })
                            << success("color");
    QTest::newRow("clear") << StrictPeer::Mode::Ng << 100 << ClientOp([](HyperionClient &c) { c.clearLeds(); }) << success("clear");
    QTest::newRow("clear, priority 254") << StrictPeer::Mode::Ng << 254 << ClientOp([](HyperionClient &c) { c.clearLeds(); })
                                         << invalid("clear", tooLarge);

    const QByteArray hdrRefused =
        failure("image", "Errors during specific message validation, please consult the HyperHDR Log");
    for (const StrictPeer::Mode mode : {StrictPeer::Mode::HyperHdr21, StrictPeer::Mode::HyperHdr22}) {
        const QByteArray v = mode == StrictPeer::Mode::HyperHdr21 ? "HyperHDR 21: " : "HyperHDR 22: ";
        QTest::newRow(QByteArray(v + "picture, priority 1").constData()) << mode << 1 << picture << success("image");
        QTest::newRow(QByteArray(v + "picture, priority 253").constData()) << mode << 253 << picture << success("image");
        QTest::newRow(QByteArray(v + "picture, priority 254").constData()) << mode << 254 << picture << hdrRefused;
        QTest::newRow(QByteArray(v + "clear").constData()) << mode << 100 << ClientOp([](HyperionClient &c) { c.clearLeds(); })
                                   << success("clear");
    }
}

void TestClient::strictPeer_judgesClientCommand()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(int, priority);
    QFETCH(ClientOp, op);
    QFETCH(QByteArray, reply);

    StrictPeer peer(mode);
    QVERIFY(peer.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), peer.port(), priority);
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    // Waits until the opening questions are answered. Only then does the number of replies taken
    // below stand still, and the next one belongs to the operation.
    QTRY_COMPARE(client.dialect(), mode == StrictPeer::Mode::Ng ? HyperionClient::Dialect::Ng
                                                                 : HyperionClient::Dialect::HyperHdr);
    const qsizetype before = peer.replies().size();
    op(client);
    QTRY_COMPARE(peer.replies().size(), before + 1);
    QCOMPARE(peer.replies().last(), reply);
}

void TestClient::strictPeer_refusesNothing_inDefaultStream_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<bool>("everyAdjustment");
    QTest::newRow("Hyperion.ng, no options") << StrictPeer::Mode::Ng << false;
    QTest::newRow("Hyperion.ng, every option") << StrictPeer::Mode::Ng << true;
    QTest::newRow("classic, every option") << StrictPeer::Mode::Classic << true;
    QTest::newRow("HyperHDR 21, no options") << StrictPeer::Mode::HyperHdr21 << false;
    QTest::newRow("HyperHDR 21, every option") << StrictPeer::Mode::HyperHdr21 << true;
    QTest::newRow("HyperHDR 22, every option") << StrictPeer::Mode::HyperHdr22 << true;
}

void TestClient::strictPeer_refusesNothing_inDefaultStream()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(bool, everyAdjustment);
    const bool classic = mode == StrictPeer::Mode::Classic;
    const bool hyperHdr = mode == StrictPeer::Mode::HyperHdr21 || mode == StrictPeer::Mode::HyperHdr22;
    const QString server = mode == StrictPeer::Mode::HyperHdr21 ? QStringLiteral("HyperHDR 21.0.0.0")
        : mode == StrictPeer::Mode::HyperHdr22                  ? QStringLiteral("HyperHDR 22.0.0.0beta2")
                                                                : QStringLiteral("this Hyperion.ng server");

    StrictPeer peer(mode);
    QVERIFY(peer.listen());
    LogRecorder log;
    // Held by pointer because the client has to be destroyed in the middle of the test, while the
    // peer still records what arrives.
    auto client = std::make_unique<HyperionClient>(QStringLiteral("127.0.0.1"), peer.port(), 100);
    client->ledAdjustments(everyAdjustment ? everyOption() : LedAdjustments{});
    QSignalSpy up(client.get(), &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    QTRY_VERIFY(client->dialect() != HyperionClient::Dialect::Unknown);
    QCOMPARE(client->dialect(), classic    ? HyperionClient::Dialect::Classic
                                : hyperHdr ? HyperionClient::Dialect::HyperHdr
                                           : HyperionClient::Dialect::Ng);

    const QList<QSize> sizes{{240, 135}, {274, 154}, {320, 180}, {1, 1}};
    for (int round = 0; round < 3; ++round) {
        for (const QSize &size : sizes) {
            client->setImgSize(size.width(), size.height());
            sendBytes(*client, pngOf(noise(size.width(), size.height())));
            // Lets each picture leave before the next is made. Otherwise a newer one could replace
            // it, and the count of 12 further down would not hold.
            QTRY_VERIFY(client->isIdle());
        }
    }
    client->clearLeds(); // what the inactivity timer sends
    // The peer's lines carry no line feed, hence chopped(1). One clear is expected here, and a
    // second after the client is gone.
    QTRY_COMPARE(peer.received().count(kClear.chopped(1)), 1);
    QTRY_COMPARE(peer.replies().size(), peer.received().size());
    client.reset(); // and the clear on the way out
    QTRY_COMPARE(peer.received().count(kClear.chopped(1)), 2);
    // HyperHDR answers nothing once the client has closed its side: the last clear.
    QTRY_COMPARE(peer.replies().size(), peer.received().size() - (hyperHdr ? 1 : 0));
    QCOMPARE(peer.unanswered(), hyperHdr ? 1 : 0);

    QList<QByteArray> refused;
    // Pairs replies with commands by position. This works because the peer answers in order and
    // the one command that may stay unanswered is the very last.
    for (qsizetype i = 0; i < peer.replies().size(); ++i) {
        const QJsonObject r = QJsonDocument::fromJson(peer.replies().at(i)).object();
        const QByteArray command = QJsonDocument::fromJson(peer.received().at(i)).object().value(QLatin1String("command")).toString().toUtf8();
        // A classic server does not know the questions; that is how it is told apart.
        if (!r.value(QLatin1String("success")).toBool() && !(classic && (command == "sysinfo" || command == "authorize")))
            refused << peer.received().at(i).left(200) + " -> " + peer.replies().at(i);
    }
    QVERIFY2(refused.isEmpty(), refused.join('\n').constData());
    // Every image carries its origin on Hyperion.ng, none on a classic server.
    int images = 0, withOrigin = 0;
    for (const QByteArray &line : peer.received()) {
        // Adds a bool, so each matching line counts as 1. Three rounds over four sizes make the 12
        // pictures expected below.
        images += line.startsWith("{\"command\":\"image\"");
        withOrigin += line.contains("\"origin\":\"Lumavane\"");
    }
    QCOMPARE(images, 12);
    QCOMPARE(withOrigin, classic ? 0 : 12);
    if (!classic) {
        const QString named = hyperHdr ? QStringLiteral("Hyperion server: ") + server
                                       : QStringLiteral("Hyperion server: Hyperion.ng 2.2.1");
        QCOMPARE(log.count(named), 1);
    }
    if (everyAdjustment) {
        const QByteArray expected = classic ? kRedAdjustment : QByteArray();
        if (classic) {
            // Byte for byte what classic servers always got.
            QVERIFY(peer.received().contains(QByteArray(
                "{\"adjustment\":{\"redAdjust\":[255,10,0],\"greenAdjust\":[75,210,0],\"blueAdjust\":[0,10,160]},"
                "\"command\":\"adjustment\",\"priority\":100}")));
            QVERIFY(peer.received().contains(kTemperature.chopped(1)));
            QVERIFY(peer.received().contains(kThreshold.chopped(1)));
            QVERIFY(peer.received().contains(kTransform.chopped(1)));
        } else {
            // Hyperion.ng's and HyperHDR's adjustment would change the server for every
            // source: none goes, and no option is said to be without effect.
            for (const QByteArray &line : peer.received())
                QVERIFY2(!line.contains("\"adjustment\""), line.constData());
            QVERIFY(!log.texts().join(QLatin1Char('\n')).contains(QLatin1String("counterpart")));
        }
    }
}

void TestClient::dialectKnown_saysHowThePictureGoes_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<HyperionClient::Dialect>("dialect");
    QTest::addColumn<bool>("adjustsPicture");
    QTest::newRow("Hyperion.ng") << StrictPeer::Mode::Ng << HyperionClient::Dialect::Ng << true;
    QTest::newRow("HyperHDR 21") << StrictPeer::Mode::HyperHdr21 << HyperionClient::Dialect::HyperHdr << true;
    QTest::newRow("HyperHDR 22") << StrictPeer::Mode::HyperHdr22 << HyperionClient::Dialect::HyperHdr << true;
    QTest::newRow("classic") << StrictPeer::Mode::Classic << HyperionClient::Dialect::Classic << false;
}

void TestClient::dialectKnown_saysHowThePictureGoes()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(HyperionClient::Dialect, dialect);
    QFETCH(bool, adjustsPicture);

    StrictPeer peer(mode);
    QVERIFY(peer.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), peer.port(), 100);
    client.ledAdjustments(everyOption());
    // Listens from before the connection, because the signal comes just once each time the server
    // has been recognised.
    QSignalSpy known(&client, &HyperionClient::dialectKnown);
    // Once per connection, after the adjustments that go as commands.
    QVERIFY(known.wait(5000));
    QCOMPARE(known.size(), 1);
    QCOMPARE(known.first().first().value<HyperionClient::Dialect>(), dialect);
    QCOMPARE(HyperionDialects::row(dialect).adjustsPicture, adjustsPicture);
    // Tells whether an adjustment or a transform has arrived as a command. It looks at everything
    // received so far, so it can turn from false to true but never back.
    const auto commands = [&peer] {
        bool any = false;
        for (const QByteArray &line : peer.received())
            any = any || line.contains("\"command\":\"adjustment\"") || line.contains("\"command\":\"transform\"");
        return any;
    };
    if (adjustsPicture) {
        // Past the replies to all that was written: still none.
        client.setLedColor(1, 2, 3);
        // The colour serves as a marker: commands arrive in the order they were written, so an
        // adjustment sent earlier would already be in the list when the colour is.
        QTRY_VERIFY(peer.received().contains(HyperionCommands::color(100, 1, 2, 3).chopped(1)));
        QVERIFY(!commands());
    } else {
        QTRY_VERIFY(commands());
    }
    // And again after the server restarts.
    peer.dropConnections();
    // The time allowed covers the 5 seconds before the client tries again. The dialect is
    // established anew on each connection, because another server may have taken the place of the
    // first.
    QVERIFY(known.wait(15000));
    QCOMPARE(known.size(), 2);
    QCOMPARE(known.last().first().value<HyperionClient::Dialect>(), dialect);
}

void TestClient::refusal_saysWhereTheReasonIs_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<bool>("reasonInServerLog");
    QTest::newRow("Hyperion.ng: the reason in the reply") << StrictPeer::Mode::Ng << false;
    QTest::newRow("HyperHDR 21: only in its log") << StrictPeer::Mode::HyperHdr21 << true;
    QTest::newRow("HyperHDR 22: only in its log") << StrictPeer::Mode::HyperHdr22 << true;
}

void TestClient::refusal_saysWhereTheReasonIs()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(bool, reasonInServerLog);

    StrictPeer peer(mode);
    QVERIFY(peer.listen());
    LogRecorder log;
    HyperionClient client(QStringLiteral("127.0.0.1"), peer.port(), 254); // one too high for both
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    QTRY_VERIFY(client.dialect() != HyperionClient::Dialect::Unknown);
    for (int i = 0; i < 3; ++i)
        client.clearLeds();
    // Waits for all three refusals, so the single warning checked below is the result of holding
    // back repeats and not of looking too early.
    QTRY_COMPARE(peer.errorCount(), 3);
    const QList<LogRecorder::Line> said = log.matching(QStringLiteral("Hyperion server refused a command:"));
    QCOMPARE(said.size(), 1);
    QCOMPARE(said.first().type, QtWarningMsg);
    // Both outcomes are checked: the hint has to be there for servers that give no reason, and
    // must be absent where the reply already contains it.
    QCOMPARE(said.first().text.endsWith(QLatin1String("- the reason is only in the server's own log; look there.")),
             reasonInServerLog);
}

void TestClient::token_logsInOnlyWhenAsked_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<QByteArray>("required");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("warning");
    // How often "sysinfo" is asked: again after a login, once more when none works.
    QTest::addColumn<int>("sysinfos");

    constexpr StrictPeer::Mode Ng = StrictPeer::Mode::Ng;
    QTest::newRow("not required, none given") << Ng << QByteArray() << QByteArray() << true << QString() << 1;
    QTest::newRow("not required, given: never sent") << Ng << QByteArray() << QByteArray("s3cr3t-t0ken") << true
                                                     << QString() << 1;
    QTest::newRow("required and given") << Ng << QByteArray("s3cr3t-t0ken") << QByteArray("s3cr3t-t0ken") << true
                                        << QString() << 2;
    // Without a working login the server's answer to "sysinfo" stays a refusal, so the client
    // cannot settle on a dialect; these rows expect pictures to be refused and one warning that
    // names the cause.
    QTest::newRow("required, none given") << Ng << QByteArray("s3cr3t-t0ken") << QByteArray() << false
                                          << QStringLiteral("Hyperion server requires a token") << 2;
    QTest::newRow("required, wrong one") << Ng << QByteArray("s3cr3t-t0ken") << QByteArray("wr0ng-t0ken") << false
                                         << QStringLiteral("Hyperion server refused the token") << 2;
    QTest::newRow("HyperHDR 21, required and given") << StrictPeer::Mode::HyperHdr21 << QByteArray("s3cr3t-t0ken")
                                                     << QByteArray("s3cr3t-t0ken") << true << QString() << 2;
    QTest::newRow("HyperHDR 22, required, wrong one") << StrictPeer::Mode::HyperHdr22 << QByteArray("s3cr3t-t0ken")
                                                      << QByteArray("wr0ng-t0ken") << false
                                                      << QStringLiteral("Hyperion server refused the token") << 2;
}

void TestClient::token_logsInOnlyWhenAsked()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(QByteArray, required);
    QFETCH(QByteArray, given);
    QFETCH(bool, accepted);
    QFETCH(QString, warning);
    QFETCH(int, sysinfos);

    ClientDebugLog debug; // even the debug lines must not show the token
    StrictPeer peer(mode);
    peer.requireToken(required);
    QVERIFY(peer.listen());
    LogRecorder log;
    HyperionClient client(QStringLiteral("127.0.0.1"), peer.port(), 100);
    // Set before the event loop runs for the first time, so it is in place when the server's
    // answer decides whether a login is needed.
    client.setToken(given);
    client.ledAdjustments(everyOption());
    // A picture made before connecting goes out as soon as it may: at once, or after
    // the login.
    client.setImgSize(4, 3);
    sendBytes(client, pngOf(noise(4, 3)));
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    // Waits for the dialect just in the rows where the client gets in; in the others there is
    // nothing that would settle it.
    if (accepted)
        QTRY_COMPARE(client.dialect(), mode == StrictPeer::Mode::Ng ? HyperionClient::Dialect::Ng
                                                                     : HyperionClient::Dialect::HyperHdr);
    for (int i = 0; i < 5; ++i) {
        sendBytes(client, pngOf(noise(4, 3)));
        QTRY_VERIFY(client.isIdle());
    }
    QTRY_COMPARE_WITH_TIMEOUT(peer.replies().size(), peer.received().size(), 5000);
    QTest::qWait(2500); // past the wait for an answer to "sysinfo"
    QCOMPARE(peer.replies().size(), peer.received().size());

    int imagesAccepted = 0, logins = 0;
    // Commands and replies are matched by position, which holds because the two lists were found
    // to be of equal length just before.
    for (qsizetype i = 0; i < peer.received().size(); ++i) {
        const QByteArray line = peer.received().at(i);
        // Counts the logins seen so far, so during the loop zero means "before the login". The
        // line of the login itself raises the number first and is then no longer held to the rule
        // below.
        logins += line.contains("\"subcommand\":\"login\"");
        // Until the login is answered, nothing but the questions and the login.
        if (!given.isEmpty() && !required.isEmpty() && logins == 0)
            QVERIFY2(line.startsWith("{\"command\":\"authorize\"") || line == kSysinfo.chopped(1), line.constData());
        if (line.startsWith("{\"command\":\"image\""))
            imagesAccepted += QJsonDocument::fromJson(peer.replies().at(i)).object().value(QLatin1String("success")).toBool();
    }
    // One login at most, and none when the server does not ask or there is nothing to answer with.
    // In particular a wrong token is not tried again on the same connection.
    QCOMPARE(logins, required.isEmpty() || given.isEmpty() ? 0 : 1);
    QCOMPARE(peer.received().count(kSysinfo.chopped(1)), sysinfos);
    if (accepted && mode == StrictPeer::Mode::Ng) {
        // Five pictures are sent after the connection stands. The one made before connecting may
        // come on top of them, hence "at least".
        QVERIFY(imagesAccepted >= 5);
        // The adjustments are the picture's: no command changes the server.
        for (const QByteArray &line : peer.received())
            QVERIFY2(!line.contains("\"command\":\"adjustment\""), line.constData());
    } else if (accepted) {
        QVERIFY(imagesAccepted >= 5);
        QCOMPARE(peer.errorCount(), 1); // the first "sysinfo", before the login
    } else {
        QCOMPARE(imagesAccepted, 0);
        QCOMPARE(log.count(warning), 1);
        // The pictures refused for want of the token: the warning about it says it all.
        QCOMPARE(log.count(QStringLiteral("Hyperion server refused a command:")), 0);
    }
    if (!given.isEmpty()) {
        for (const QString &line : log.texts())
            QVERIFY2(!line.contains(QString::fromUtf8(given)), qPrintable(line));
    }
}

void TestClient::dialect_isClassic_whenServerNeverAnswers()
{
    // Accepts and reads, never answers: taken for classic after a short wait, with
    // the pictures going out meanwhile.
    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), 100);
    client.ledAdjustments(allAdjustments());
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    QTRY_COMPARE(server.count(), 1);
    // The read handler replies just while this flag is false, so setting it by hand keeps the
    // usual refusal from being written.
    server.at(0).answered = true; // this server keeps quiet
    LogRecorder log;
    client.setImgSize(4, 3);
    const QByteArray png = pngOf(noise(4, 3));
    sendBytes(client, png);
    const QByteArray image = HyperionCommands::imageHeader(100, 4, 3) + png.toBase64() + "\"}\n";
    QTRY_COMPARE(server.at(0).commands(), image);
    // The picture has arrived although the server is still unrecognised, so pictures do not wait
    // for the answer. The adjustments do: they follow once the client has settled on classic.
    QCOMPARE(client.dialect(), HyperionClient::Dialect::Unknown);
    QTRY_COMPARE_WITH_TIMEOUT(client.dialect(), HyperionClient::Dialect::Classic, 5000);
    QTRY_COMPARE(server.at(0).commands(), QByteArray(image + kAllAdjustments));
    QCOMPARE(log.count(QStringLiteral("Hyperion server does not answer \"sysinfo\"")), 1);
}

void TestClient::connect_retriesAndSendsAdjustments_whenServerComesUpLate()
{
    LogRecorder log;
    RefusingPort refusing;
    HyperionClient client(QStringLiteral("127.0.0.1"), refusing.port(), 100);
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    client.ledAdjustments(allAdjustments()); // stored; not a word about it

    // The very first attempt fails...
    QTRY_COMPARE(log.count(QStringLiteral("Socket Error:")), 1);
    const qint64 refusedAt = log.matching(QStringLiteral("Socket Error:")).first().ms;
    // The refusing socket gives up the port and a real server takes it over, well within the 5
    // seconds before the client tries again at the same address.
    const quint16 port = refusing.release();
    TestServer server;
    QVERIFY(server.listen(port));

    // ...and the next one, 5 s later, finds the server and sends the stored ones.
    QVERIFY(up.wait(12000));
    const qint64 connectedAt = log.matching(kConnectedPrefix).first().ms;
    // The delay is 5 seconds. The lower bound shows that the client does not try again at once,
    // the upper one leaves room for a loaded machine.
    QVERIFY2(connectedAt - refusedAt >= 4500 && connectedAt - refusedAt <= 9000,
             qPrintable(QString::number(connectedAt - refusedAt)));
    QCOMPARE(log.matching(kConnectedPrefix).first().text,
             QStringLiteral("Successfully connected to Hyperion server at \"127.0.0.1\" : %1").arg(port));
    // Storing adjustments while there is no connection is no failed command, so the warning about
    // it must not appear.
    QCOMPARE(log.count(kNotConnected), 0);
    QTRY_COMPARE(server.count(), 1);
    QTRY_COMPARE(server.at(0).commands(), kAllAdjustments);

    // Every established connection gets them again.
    const qsizetype mark = log.size();
    server.at(0).socket->disconnectFromHost();
    QVERIFY(up.wait(12000));
    QTRY_COMPARE(server.count(), 2);
    QTRY_COMPARE(server.at(1).commands(), kAllAdjustments);
    // Counted from the mark on, so that lines from the first connection do not take part.
    QCOMPARE(log.count(kDisconnected, mark), 1);
    const qint64 droppedAt = log.matching(kDisconnected, mark).first().ms;
    const qint64 backAt = log.matching(kConnectedPrefix, mark).first().ms;
    QVERIFY2(backAt - droppedAt >= 4500 && backAt - droppedAt <= 9000, qPrintable(QString::number(backAt - droppedAt)));
    QCOMPARE(up.size(), 2);
}

void TestClient::connect_returns_whenServerIsBackAfterTwelveSeconds()
{
    ClientDebugLog debug; // the repeated refusals are debug lines
    TestServer server;
    QVERIFY(server.listen());
    // Remembered here because the server has to come back on this number after it has stopped
    // listening.
    const quint16 port = server.port();
    HyperionClient client(QStringLiteral("127.0.0.1"), port, 100);
    client.ledAdjustments(allAdjustments());
    QVERIFY(connectedTo(client, server));
    LogRecorder log;

    // The server goes away with the connection...
    server.stopListening();
    // The server has stopped listening before the connection is cut, so the attempts that follow
    // are refused and none slips in.
    server.at(0).socket->disconnectFromHost();
    QTRY_COMPARE(log.count(kDisconnected), 1);
    const qsizetype dropIndex = log.indexOf(kDisconnected);
    const qint64 droppedAt = log.at(dropIndex).ms;
    // ...pictures are made meanwhile...
    client.setImgSize(4, 3);
    const QByteArray png = pngOf(noise(4, 3));
    for (int i = 0; i < 7; ++i)
        sendBytes(client, png);

    // ...and it comes back 12 s later, after two refused attempts, said once.
    const QString refused = QStringLiteral("Socket Error: \"Connection refused\"");
    QTRY_VERIFY_WITH_TIMEOUT(log.count(refused, dropIndex) == 2, 20000);
    // Waits for what is left until 12 seconds after the drop, and not at all if that time has
    // passed. With attempts at about 5, 10 and 15 seconds, the third is the first to find the
    // server.
    QTest::qWait(int(qMax<qint64>(0, droppedAt + 12000 - log.now())));
    QVERIFY(server.listen(port));

    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(12000));
    // The recorder was made after the first connection, so the first match is already the return.
    const qint64 backAt = log.matching(kConnectedPrefix).first().ms;
    const QList<LogRecorder::Line> attempts = log.matching(refused);
    QCOMPARE(attempts.size(), 2);
    // The drop was said; the refusals that follow are part of the same outage.
    QCOMPARE(attempts.at(0).type, QtDebugMsg);
    QCOMPARE(attempts.at(1).type, QtDebugMsg);
    // One attempt every 5 s, never two at once.
    const qint64 gaps[] = {attempts.at(0).ms - droppedAt, attempts.at(1).ms - attempts.at(0).ms,
                           backAt - attempts.at(1).ms};
    for (qint64 gap : gaps)
        QVERIFY2(gap >= 4500 && gap <= 9000, qPrintable(QString::number(gap)));
    QCOMPARE(log.count(kDisconnected), 1);
    QCOMPARE(log.count(kNotConnected), 1);
    // Seven pictures were made during the outage. The number is reported when the connection is
    // back, while the newest of them alone is sent, as the comparison below shows.
    QCOMPARE(log.count(QStringLiteral("7 pictures were not sent while the server was away.")), 1);
    QTRY_COMPARE(server.count(), 2);
    const QByteArray image = HyperionCommands::imageHeader(100, 4, 3) + png.toBase64() + "\"}\n";
    QTRY_COMPARE(server.at(1).commands(), QByteArray(image + kAllAdjustments));
}

void TestClient::stalledServer_neverBlocks_givesUpAndReconnects()
{
    // The connections wait in the listen backlog: the system completes them, and no
    // one ever reads a byte.
    QTcpServer stalled;
    QVERIFY(stalled.listen(QHostAddress::LocalHost, 0));
    stalled.pauseAccepting();
    HyperionClient client(QStringLiteral("127.0.0.1"), stalled.serverPort(), 100);
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    LogRecorder log;

    // Far more than the system buffers of a loopback connection hold, and then a
    // picture every 20 ms: none of it may wait for the server.
    QByteArray data(16 * 1024 * 1024, Qt::Uninitialized);
    // 16 MiB encode to about 22.4 million characters, so a few pictures kept in memory would
    // already show in the process size.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    client.setImgSize(2048, 2048);
    const auto rssMb = [] { return procstats::rssMb(0); };
    const double rssBefore = rssMb();
    double rssPeak = rssBefore;
    QElapsedTimer clock;
    clock.start();
    qint64 longest = 0;
    const QString giveUp = QStringLiteral("Hyperion server took no data for 30 seconds; closing the connection.");
    // Ends with the message, or after 40 seconds so that a client that never gives up makes the
    // checks below fail instead of running on.
    while (log.count(giveUp) == 0 && clock.elapsed() < 40000) {
        QElapsedTimer one;
        one.start();
        sendBytes(client, data);
        // Keeps the slowest call. Encoding the data takes its time, so the bound is half a second,
        // still far below any wait for a server that never reads.
        longest = qMax(longest, one.elapsed());
        rssPeak = qMax(rssPeak, rssMb());
        QTest::qWait(20);
    }
    const qint64 gaveUpAt = clock.elapsed();
    qInfo() << "gave up after" << gaveUpAt << "ms; the longest send took" << longest << "ms";
    QVERIFY2(longest < 500, qPrintable(QString::number(longest)));
    // About 1500 pictures of 21 MB each were handed over: only one may wait.
    qInfo() << "RSS" << rssBefore << "MB before," << rssPeak << "MB at most";
    // (A sanitizer build keeps freed memory for a while: hence the wide bound.)
    QVERIFY2(rssPeak - rssBefore < 400, qPrintable(QStringLiteral("%1 -> %2 MB").arg(rssBefore).arg(rssPeak)));
    // The limit is 30 seconds without progress. Pictures keep coming during that time, so this
    // also shows that a new one does not start the count again.
    QVERIFY2(gaveUpAt >= 29000 && gaveUpAt <= 36000, qPrintable(QString::number(gaveUpAt)));
    QCOMPARE(log.count(giveUp), 1);
    QCOMPARE(log.matching(giveUp).first().type, QtWarningMsg);
    QCOMPARE(log.count(QStringLiteral("Hyperion server takes pictures slower than they come")), 1);

    // The next attempt comes 5 s after giving up, not after a backlog of pictures.
    QVERIFY(up.wait(12000));
    // Measured from giving up. What had queued up before must not delay the next attempt beyond
    // its 5 seconds.
    const qint64 back = clock.elapsed() - gaveUpAt;
    QVERIFY2(back >= 4500 && back <= 9000, qPrintable(QString::number(back)));
    QCOMPARE(up.size(), 2);
    QCOMPARE(log.count(kDisconnected), 1);
}

void TestClient::token_reconnection_sendsNothingBeforeTheLogin_data()
{
    QTest::addColumn<StrictPeer::Mode>("mode");
    QTest::addColumn<QString>("server");
    QTest::newRow("Hyperion.ng") << StrictPeer::Mode::Ng << QStringLiteral("Hyperion.ng 2.2.1");
    QTest::newRow("HyperHDR 21") << StrictPeer::Mode::HyperHdr21 << QStringLiteral("HyperHDR 21.0.0.0");
    QTest::newRow("HyperHDR 22") << StrictPeer::Mode::HyperHdr22 << QStringLiteral("HyperHDR 22.0.0.0beta2");
}

void TestClient::token_reconnection_sendsNothingBeforeTheLogin()
{
    QFETCH(StrictPeer::Mode, mode);
    QFETCH(QString, server);

    StrictPeer peer(mode);
    peer.requireToken("s3cr3t-t0ken");
    QVERIFY(peer.listen());
    LogRecorder log;
    HyperionClient client(QStringLiteral("127.0.0.1"), peer.port(), 100);
    client.setToken("s3cr3t-t0ken");
    client.ledAdjustments(everyOption());
    client.setImgSize(4, 3);
    sendBytes(client, pngOf(noise(4, 3)));

    // What went out on one connection, as the command (and subcommand) of each line.
    const auto commandsOn = [&peer](int connection) {
        // Picks the lines of one connection with the help of connectionOf(), which runs in step
        // with received(). A login appears as "authorize-login", a command without a subcommand by
        // its name alone.
        QStringList out;
        for (qsizetype i = 0; i < peer.received().size(); ++i) {
            if (peer.connectionOf().at(i) != connection)
                continue;
            const QJsonObject o = QJsonDocument::fromJson(peer.received().at(i)).object();
            const QString sub = o.value(QLatin1String("subcommand")).toString();
            out << o.value(QLatin1String("command")).toString() + (sub.isEmpty() ? QString() : QLatin1Char('-') + sub);
        }
        return out;
    };
    // No adjustment: the picture carries it.
    const QStringList expected{"authorize-tokenRequired", "sysinfo", "authorize-login", "sysinfo", "image"};
    // The list is compared as a whole, so both a missing step and an additional one fail. The
    // second "sysinfo" follows the login because the first was refused for want of it.
    QTRY_COMPARE_WITH_TIMEOUT(commandsOn(0), expected, 5000);
    // The server goes away and comes back: the same order again, the picture last.
    peer.dropConnections();
    // The same client object is used again, so this shows that the state of the login is reset
    // with each connection: it must not take itself as logged in because it once was.
    QTRY_COMPARE_WITH_TIMEOUT(commandsOn(1), expected, 12000);
    QTRY_COMPARE(peer.replies().size(), peer.received().size());
    // Refused: only each connection's first "sysinfo", before the login; and nothing said of it.
    QCOMPARE(peer.errorCount(), 2);
    QCOMPARE(log.count(QStringLiteral("Hyperion server refused a command:")), 0);
    // The server is named once on each of the two connections, after the login has made its answer
    // available.
    QCOMPARE(log.count(QStringLiteral("Hyperion server: ") + server), 2);
}

// Runs the tests with a QCoreApplication, which supplies the event loop that sockets and timers
// need, and without a display. QImage can write PNG data without one.
QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
