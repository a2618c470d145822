// HyperionClient against real sockets: every command byte for byte as it reaches a
// server on loopback, the log lines, a connection that keeps coming back, the clear
// on destruction, the bound on a send that a server never takes, and what a server
// that is as strict as a current Hyperion makes of the client's commands.
#include "hyperionclient.h"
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
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

using ClientOp = std::function<void(HyperionClient &)>;
Q_DECLARE_METATYPE(ClientOp)

namespace {

// Every message the process logs while one is alive, with the time it came.
class LogRecorder
{
public:
    struct Line {
        QtMsgType type;
        QString text;
        qint64 ms;
    };

    LogRecorder()
    {
        _clock.start();
        _instance = this;
        _previous = qInstallMessageHandler(&LogRecorder::handle);
    }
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
        QList<Line> out;
        for (qsizetype i = from; i < _lines.size(); ++i) {
            if (_lines.at(i).text.startsWith(prefix))
                out << _lines.at(i);
        }
        return out;
    }
    qsizetype count(const QString &prefix, qsizetype from = 0) const { return matching(prefix, from).size(); }
    qsizetype indexOf(const QString &prefix, qsizetype from = 0) const
    {
        for (qsizetype i = from; i < _lines.size(); ++i) {
            if (_lines.at(i).text.startsWith(prefix))
                return i;
        }
        return -1;
    }

private:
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

// A loopback server that keeps every connection it was given and all bytes read
// from it, so a test can look at them after the connection is gone.
class TestServer
{
public:
    struct Connection {
        QTcpSocket *socket = nullptr;
        QByteArray bytes;
        bool closed = false;
        QByteArray bytesAtClose;
    };

    TestServer()
    {
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                auto c = std::make_unique<Connection>();
                Connection *conn = c.get();
                conn->socket = socket;
                QObject::connect(socket, &QTcpSocket::readyRead, [conn] { conn->bytes += conn->socket->readAll(); });
                QObject::connect(socket, &QTcpSocket::disconnected, [conn] {
                    if (conn->socket->isOpen())
                        conn->bytes += conn->socket->readAll();
                    conn->bytesAtClose = conn->bytes;
                    conn->closed = true;
                });
                _connections.push_back(std::move(c));
            }
        });
    }

    bool listen(quint16 port = 0) { return _server.listen(QHostAddress::LocalHost, port); }
    void stopListening() { _server.close(); }
    quint16 port() const { return _server.serverPort(); }
    int count() const { return int(_connections.size()); }
    Connection &at(int i) { return *_connections.at(std::size_t(i)); }

private:
    // Before the server: its sockets signal the end of their connection while they go.
    std::vector<std::unique_ptr<Connection>> _connections;
    QTcpServer _server;
};

// A loopback port that nothing listens on, as far as this machine's private
// network namespace goes.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// How Qt's debug stream prints a byte array of printable ASCII and line feeds.
QString debugQuoted(const QByteArray &bytes)
{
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

QByteArray pngOf(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QImage noise(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = 0xff000000u | (QRandomGenerator::global()->generate() & 0xffffffu);
    }
    return image;
}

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
const QByteArray kTransform = "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1.0,"
                              "\"luminanceMinimum\":0.01,\"saturationGain\":1.0}}\n";
const QByteArray kClear = "{\"command\":\"clear\",\"priority\":100}\n";
const QString kDisconnected =
    QStringLiteral("Disconnected from Hyperion server. Attempting to reconnect in 5 seconds...");
const QString kConnectedPrefix = QStringLiteral("Successfully connected to Hyperion server at");

void giveAllAdjustments(HyperionClient &c)
{
    c.ledAdjustments(QStringLiteral("[255,10,0]"), QString(), QString(), QStringLiteral("[255,255,250]"),
                     QStringLiteral("[0.0025,0.005,0.01]"), QStringLiteral("1.0,0.01,1.0"));
}

} // namespace

class TestClient : public QObject
{
    Q_OBJECT

private slots:
    void metaObject_listsMethodsInDeclaredOrder();
    void command_reachesServerByteForByte_data();
    void command_reachesServerByteForByte();
    void sendImage_encodesWithoutLineBreaks_whenDataIsLarge();
    void setImgSize_replacesHeader_andSendImageLeavesIt();
    void log_cutsCommandDump_data();
    void log_cutsCommandDump();
    void readyRead_logsEveryRead_data();
    void readyRead_logsEveryRead();
    void sendCommand_warnsAndDrops_whenNotConnected();
    void destructor_writesNothing_whenNotConnected();
    void strictPeer_answersLikeRealServer_data();
    void strictPeer_answersLikeRealServer();
    void strictPeer_judgesClientCommand_data();
    void strictPeer_judgesClientCommand();
    void strictPeer_refusesNothing_inDefaultStream();

    // These take real time: the reconnect delay is 5 s and the send bound 30 s.
    void connect_retriesAndSendsAdjustments_whenServerComesUpLate();
    void connect_returns_whenServerIsBackAfterTwelveSeconds();
    void destructor_flushesClearBeforeClose_andNeverReconnects();
    void sendCommand_givesUpAndReconnects_whenServerNeverReads();
};

void TestClient::metaObject_listsMethodsInDeclaredOrder()
{
    const QMetaObject &mo = HyperionClient::staticMetaObject;
    QStringList methods;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        methods << QString::fromLatin1(mo.method(i).methodSignature());
    QCOMPARE(methods, (QStringList{"clientConnected()", "_connected()", "_disconnected()", "_readyRead()",
                                   "_socketError(QAbstractSocket::SocketError)", "sendImage(const uchar*,int)",
                                   "setImgSize(int,int)"}));
    QCOMPARE(mo.method(mo.methodOffset()).methodType(), QMetaMethod::Signal);
}

void TestClient::command_reachesServerByteForByte_data()
{
    QTest::addColumn<QString>("priority");
    QTest::addColumn<ClientOp>("op");
    QTest::addColumn<QByteArray>("expected");

    const auto image = [](int w, int h, QByteArray data) {
        return ClientOp([=](HyperionClient &c) {
            c.setImgSize(w, h);
            sendBytes(c, data);
        });
    };
    const auto adjust = [](QString r, QString g, QString b, QString t, QString d, QString l) {
        return ClientOp([=](HyperionClient &c) { c.ledAdjustments(r, g, b, t, d, l); });
    };
    const QString none;

    QTest::newRow("image 240x135, format auto, no data") << "100" << image(240, 135, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":135,\"imagewidth\":240,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    QTest::newRow("image height before width") << "100" << image(1, 2000, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":2000,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    QTest::newRow("image size zero and negative") << "100" << image(0, -3, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":-3,\"imagewidth\":0,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    QTest::newRow("image data padded twice") << "100" << image(1, 1, "f")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n");
    QTest::newRow("image data padded once") << "100" << image(1, 1, "fo")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"Zm8=\"}\n");
    QTest::newRow("image data unpadded") << "100" << image(1, 1, "foobar")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"Zm9vYmFy\"}\n");
    QTest::newRow("image data in the standard alphabet") << "100" << image(1, 1, "\xfb\xff\xbf")
        << QByteArray("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                      "\"format\":\"auto\",\"imagedata\":\"+/+/\"}\n");
    QTest::newRow("priority text verbatim") << "7" << image(2, 3, QByteArray())
        << QByteArray("{\"command\":\"image\",\"priority\":7,\"imageheight\":3,\"imagewidth\":2,"
                      "\"format\":\"auto\",\"imagedata\":\"\"}\n");
    QTest::newRow("colour") << "100" << ClientOp([](HyperionClient &c) { c.setLedColor(255, 0, 16); })
        << QByteArray("{\"color\":[255,0,16],\"command\":\"color\",\"priority\":100}\n");
    QTest::newRow("clear") << "100" << ClientOp([](HyperionClient &c) { c.clearLeds(); }) << kClear;
    QTest::newRow("clear, priority 253") << "253" << ClientOp([](HyperionClient &c) { c.clearLeds(); })
        << QByteArray("{\"command\":\"clear\",\"priority\":253}\n");
    QTest::newRow("all three colours in red, green, blue order")
        << "100" << adjust("[255,10,0]", "[75,210,0]", "[0,10,160]", none, none, none)
        << QByteArray("{\"adjustment\":{\"redAdjust\":[255,10,0],\"greenAdjust\":[75,210,0],"
                      "\"blueAdjust\":[0,10,160]},\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("only blue, no trailing comma") << "100" << adjust(none, none, "[0,10,160]", none, none, none)
        << QByteArray("{\"adjustment\":{\"blueAdjust\":[0,10,160]},\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("only green") << "100" << adjust(none, "[75,210,0]", none, none, none, none)
        << QByteArray("{\"adjustment\":{\"greenAdjust\":[75,210,0]},\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("red and blue") << "100" << adjust("[1,2,3]", none, "[4,5,6]", none, none, none)
        << QByteArray("{\"adjustment\":{\"redAdjust\":[1,2,3],\"blueAdjust\":[4,5,6]},"
                      "\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("a blank red text counts as given") << "100" << adjust(" ", none, none, none, none, none)
        << QByteArray("{\"adjustment\":{\"redAdjust\": },\"command\":\"adjustment\",\"priority\":100}\n");
    QTest::newRow("temperature") << "100" << adjust(none, none, none, "[255,255,250]", none, none) << kTemperature;
    QTest::newRow("threshold before transform")
        << "100" << adjust(none, none, none, none, "[0.0025,0.005,0.01]", "1.0,0.01,1.0")
        << QByteArray(kThreshold + kTransform);
    QTest::newRow("transform parts keep their blanks") << "100" << adjust(none, none, none, none, none, " 1.0, 0.5,1")
        << QByteArray("{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\": 1.0,"
                      "\"luminanceMinimum\": 0.5,\"saturationGain\":1}}\n");
    QTest::newRow("transform with an empty middle part") << "100" << adjust(none, none, none, none, none, "1.0,,1.0")
        << QByteArray("{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1.0,"
                      "\"luminanceMinimum\":,\"saturationGain\":1.0}}\n");
    QTest::newRow("transform parts past the third are not sent")
        << "100" << adjust(none, none, none, none, none, "1,2,3,4")
        << QByteArray("{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1,"
                      "\"luminanceMinimum\":2,\"saturationGain\":3}}\n");
    QTest::newRow("transform of two parts sends nothing") << "100" << adjust(none, none, none, none, none, "1.0,0.5")
        << QByteArray();
    QTest::newRow("all six: colour, temperature, threshold, transform")
        << "100"
        << adjust("[255,10,0]", none, none, "[255,255,250]", "[0.0025,0.005,0.01]", "1.0,0.01,1.0")
        << QByteArray(kRedAdjustment + kTemperature + kThreshold + kTransform);
    QTest::newRow("all empty sends nothing") << "100" << adjust(none, none, none, none, none, none) << QByteArray();
}

void TestClient::command_reachesServerByteForByte()
{
    QFETCH(QString, priority);
    QFETCH(ClientOp, op);
    QFETCH(QByteArray, expected);

    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), priority);
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    QTRY_COMPARE(server.count(), 1);

    op(client);
    // A last command marks the end, so "nothing" and "nothing more" can be told.
    client.setLedColor(1, 2, 3);
    const QByteArray marker = "{\"color\":[1,2,3],\"command\":\"color\",\"priority\":" + priority.toUtf8() + "}\n";
    QTRY_VERIFY(server.at(0).bytes.endsWith(marker));
    QCOMPARE(server.at(0).bytes, QByteArray(expected + marker));
}

void TestClient::sendImage_encodesWithoutLineBreaks_whenDataIsLarge()
{
    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("100"));
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));

    // 1 MiB (one byte past a multiple of 3, so padded twice): long enough for any
    // encoder that wraps lines.
    const QByteArray data = pngOf(noise(40, 30)).leftJustified(1024 * 1024, '\xff');
    client.setImgSize(40, 30);
    sendBytes(client, data);
    const QByteArray head = HyperionClient::imageHeader(QStringLiteral("100"), 40, 30);
    const qsizetype expectedSize = head.size() + (data.size() + 2) / 3 * 4 + 3;
    QTRY_COMPARE(server.at(0).bytes.size(), expectedSize);

    const QByteArray wire = server.at(0).bytes;
    QVERIFY(wire.startsWith(head));
    QVERIFY(wire.endsWith("==\"}\n"));
    QCOMPARE(wire.count('\n'), 1);
    const QByteArray text = wire.mid(head.size(), wire.size() - head.size() - 3);
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    QCOMPARE(decoded.decoded, data);
}

void TestClient::setImgSize_replacesHeader_andSendImageLeavesIt()
{
    HyperionClient client(QStringLiteral("127.0.0.1"), freePort(), QStringLiteral("100"));
    QVERIFY(client._imageHeader.isEmpty());
    client.setImgSize(1, 1);
    client.setImgSize(240, 135);
    const QByteArray expected = "{\"command\":\"image\",\"priority\":100,\"imageheight\":135,\"imagewidth\":240,"
                                "\"format\":\"auto\",\"imagedata\":\"";
    QCOMPARE(client._imageHeader, expected);
    QCOMPARE(HyperionClient::imageHeader(QStringLiteral("100"), 240, 135), expected);
    sendBytes(client, "some bytes");
    QCOMPARE(client._imageHeader, expected);
}

void TestClient::log_cutsCommandDump_data()
{
    QTest::addColumn<int>("commandSize");

    // The transform command's parts go out verbatim, so padding its last part with
    // blanks gives a command of any size.
    QTest::newRow("short") << 200;
    QTest::newRow("exactly 1000 bytes: whole") << 1000;
    QTest::newRow("1001 bytes: first 1000") << 1001;
    QTest::newRow("large") << 5000;
}

void TestClient::log_cutsCommandDump()
{
    QFETCH(int, commandSize);

    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("100"));
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    LogRecorder log;

    const QByteArray bare = "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1,"
                            "\"luminanceMinimum\":2,\"saturationGain\":3}}\n";
    const QString third = QString(commandSize - int(bare.size()), QLatin1Char(' ')) + QLatin1Char('3');
    client.ledAdjustments(QString(), QString(), QString(), QString(), QString(), QStringLiteral("1,2,") + third);
    const QByteArray command = bare.left(bare.size() - 4) + third.toUtf8() + "}}\n";
    QCOMPARE(command.size(), qsizetype(commandSize));
    QTRY_COMPARE(server.at(0).bytes, command);

    QCOMPARE(log.texts(), QStringList{QStringLiteral("_sendCommand() called. Command size:  %1 , Data:  %2 ...")
                                          .arg(commandSize)
                                          .arg(debugQuoted(command.left(1000)))});

    // The picture's own dump is cut at 500 bytes, then the send logs again.
    const qsizetype before = log.size();
    client.setImgSize(8, 8);
    const QByteArray data(qsizetype(commandSize), 'A');
    sendBytes(client, data);
    const QByteArray image = client._imageHeader + data.toBase64() + "\"}\n";
    QCOMPARE(log.texts(before),
             (QStringList{QStringLiteral("Sending image command:  %1 ...").arg(debugQuoted(image.left(500))),
                          QStringLiteral("_sendCommand() called. Command size:  %1 , Data:  %2 ...")
                              .arg(image.size())
                              .arg(debugQuoted(image.left(1000)))}));
}

void TestClient::readyRead_logsEveryRead_data()
{
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("one reply") << QByteArray("{\"command\":\"image\",\"success\":true,\"tan\":0}\n");
    QTest::newRow("two replies in one read")
        << QByteArray("{\"command\":\"image\",\"success\":true,\"tan\":0}\n{\"command\":\"clear\",\"success\":true}\n");
    QTest::newRow("no line feed") << QByteArray("partial");
}

void TestClient::readyRead_logsEveryRead()
{
    QFETCH(QByteArray, reply);

    TestServer server;
    QVERIFY(server.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("100"));
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    QTRY_COMPARE(server.count(), 1);
    LogRecorder log;

    server.at(0).socket->write(reply);
    QTRY_COMPARE(log.count(QStringLiteral("Received from Hyperion:")), 1);
    QCOMPARE(log.texts(), QStringList{QStringLiteral("Received from Hyperion: ") + debugQuoted(reply)});
}

void TestClient::sendCommand_warnsAndDrops_whenNotConnected()
{
    LogRecorder log;
    {
        HyperionClient client(QStringLiteral("127.0.0.1"), freePort(), QStringLiteral("100"));
        client.clearLeds();
        client.setLedColor(1, 2, 3);
        giveAllAdjustments(client); // four commands
        client.setImgSize(1, 1);
        sendBytes(client, "foo");
        QTRY_COMPARE(log.count(QStringLiteral("Socket Error:")), 1);
        client.clearLeds();
    }
    const QString notConnected = QStringLiteral("Socket not connected. Cannot send command.");
    const QString image = QStringLiteral("Sending image command:  %1 ...")
                              .arg(debugQuoted("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,"
                                               "\"imagewidth\":1,\"format\":\"auto\",\"imagedata\":\"Zm9v\"}\n"));
    const QStringList expected{
        QStringLiteral("HyperionClient: Connection attempt initiated."),
        notConnected, notConnected,
        notConnected, notConnected, notConnected, notConnected,
        image, notConnected,
        QStringLiteral("Socket Error: \"Connection refused\""),
        notConnected,
        QStringLiteral("HyperionClient destructor called."),
        notConnected,
    };
    QCOMPARE(log.texts(), expected);
    QCOMPARE(log.at(9).type, QtWarningMsg);
    QCOMPARE(log.at(1).type, QtWarningMsg);
}

void TestClient::destructor_writesNothing_whenNotConnected()
{
    TestServer server;
    QVERIFY(server.listen());
    LogRecorder log;
    // Deleted before the event loop could report the connection: still connecting.
    delete new HyperionClient(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("100"));
    QCOMPARE(log.texts(), (QStringList{QStringLiteral("HyperionClient: Connection attempt initiated."),
                                       QStringLiteral("HyperionClient destructor called."),
                                       QStringLiteral("Socket not connected. Cannot send command.")}));

    // A later client's connection is accepted after any the first one left behind.
    HyperionClient later(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("100"));
    QSignalSpy up(&later, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    later.setLedColor(9, 9, 9);
    QTRY_VERIFY(server.count() >= 1 && server.at(server.count() - 1).bytes.endsWith("}\n"));
    for (int i = 0; i < server.count() - 1; ++i) {
        QTRY_VERIFY(server.at(i).closed);
        QCOMPARE(server.at(i).bytesAtClose, QByteArray());
    }
}

void TestClient::strictPeer_answersLikeRealServer_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray png = pngOf(noise(4, 3)).toBase64();
    const auto success = [](const char *command) -> QByteArray {
        return "{\"command\":\"" + QByteArray(command) + "\",\"success\":true,\"tan\":0}\n";
    };
    const auto failure = [](const char *command, const char *error) -> QByteArray {
        return "{\"command\":\"" + QByteArray(command) + "\",\"error\":\"" + QByteArray(error)
            + "\",\"success\":false,\"tan\":0}\n";
    };
    const auto image = [](const QByteArray &members) -> QByteArray {
        return "{\"command\":\"image\",\"priority\":100,\"imageheight\":3,\"imagewidth\":4," + members + "}\n";
    };

    QTest::newRow("picture with format auto")
        << image("\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 1 << success("image");
    QTest::newRow("picture in 7 pieces")
        << image("\"format\":\"auto\",\"imagedata\":\"" + png + '"') << 7 << success("image");
    QTest::newRow("picture without format is taken for raw RGB")
        << image("\"imagedata\":\"" + png + '"') << 1
        << failure("image", "Size of image data does not match with the width and height");
    QTest::newRow("raw RGB of the right size without format")
        << image("\"imagedata\":\"" + QByteArray(36, '\x7f').toBase64() + '"') << 1 << success("image");
    QTest::newRow("clearall with a priority") << QByteArray("{\"command\": \"clearall\",\"priority\":100}\n") << 1
                                              << failure("clearall", "[root].priority: no schema definition");
    QTest::newRow("clearall alone") << QByteArray("{\"command\":\"clearall\"}\n") << 1 << success("clearall");
    QTest::newRow("clear 253") << QByteArray("{\"command\":\"clear\",\"priority\":253}\n") << 1 << success("clear");
    QTest::newRow("clear 254") << QByteArray("{\"command\":\"clear\",\"priority\":254}\n") << 1
                               << failure("clear", "[root].priority: must be between 1 and 253");
    QTest::newRow("colour 255") << QByteArray("{\"color\":[1,2,3],\"command\":\"color\",\"priority\":255}\n") << 1
                                << failure("color", "[root].priority: must be between 1 and 253");
}

void TestClient::strictPeer_answersLikeRealServer()
{
    QFETCH(QByteArray, line);
    QFETCH(int, pieces);
    QFETCH(QByteArray, reply);

    StrictPeer peer;
    QVERIFY(peer.listen());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);

    const qsizetype step = (line.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < line.size(); at += step) {
        socket.write(line.mid(at, step));
        QVERIFY(socket.waitForBytesWritten(5000));
        QTest::qWait(10); // lets the peer read each piece on its own
        if (at + step < line.size())
            QCOMPARE(peer.replies().size(), 0); // nothing until the line feed
    }
    QTRY_COMPARE(peer.replies().size(), 1);
    QTRY_VERIFY(socket.canReadLine());
    QCOMPARE(socket.readLine(), reply);
    // A bad command does not end the connection.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

void TestClient::strictPeer_judgesClientCommand_data()
{
    QTest::addColumn<QString>("priority");
    QTest::addColumn<ClientOp>("op");
    QTest::addColumn<QByteArray>("reply");

    const auto picture = ClientOp([](HyperionClient &c) {
        c.setImgSize(240, 135);
        sendBytes(c, pngOf(noise(240, 135)));
    });
    const auto success = [](const char *command) -> QByteArray {
        return "{\"command\":\"" + QByteArray(command) + "\",\"success\":true,\"tan\":0}\n";
    };
    const auto failure = [](const char *command, const char *error) -> QByteArray {
        return "{\"command\":\"" + QByteArray(command) + "\",\"error\":\"" + QByteArray(error)
            + "\",\"success\":false,\"tan\":0}\n";
    };
    const char outOfRange[] = "[root].priority: must be between 1 and 253";

    QTest::newRow("picture, priority 100") << "100" << picture << success("image");
    QTest::newRow("picture, priority 1") << "1" << picture << success("image");
    QTest::newRow("picture, priority 253") << "253" << picture << success("image");
    QTest::newRow("picture, priority 254") << "254" << picture << failure("image", outOfRange);
    QTest::newRow("picture, priority 255") << "255" << picture << failure("image", outOfRange);
    QTest::newRow("picture under a header without format")
        << "100"
        << ClientOp([](HyperionClient &c) {
               c._imageHeader = "{\"command\":\"image\",\"priority\":100,\"imageheight\":135,\"imagewidth\":240,"
                                "\"imagedata\":\"";
               sendBytes(c, pngOf(noise(240, 135)));
           })
        << failure("image", "Size of image data does not match with the width and height");
    QTest::newRow("colour") << "100" << ClientOp([](HyperionClient &c) { c.setLedColor(255, 0, 16); })
                            << success("color");
    QTest::newRow("clear") << "100" << ClientOp([](HyperionClient &c) { c.clearLeds(); }) << success("clear");
    QTest::newRow("clear, priority 254") << "254" << ClientOp([](HyperionClient &c) { c.clearLeds(); })
                                         << failure("clear", outOfRange);
    // Classic-only commands: what a current server says to them.
    QTest::newRow("colour adjustment keys")
        << "100"
        << ClientOp([](HyperionClient &c) {
               c.ledAdjustments(QStringLiteral("[255,10,0]"), QString(), QString(), QString(), QString(), QString());
           })
        << failure("adjustment", "[adjustment].redAdjust: no schema definition");
    QTest::newRow("transform")
        << "100"
        << ClientOp([](HyperionClient &c) {
               c.ledAdjustments(QString(), QString(), QString(), QString(), QString(), QStringLiteral("1.0,0.01,1.0"));
           })
        << failure("transform", "The transform command is deprecated");
}

void TestClient::strictPeer_judgesClientCommand()
{
    QFETCH(QString, priority);
    QFETCH(ClientOp, op);
    QFETCH(QByteArray, reply);

    StrictPeer peer;
    QVERIFY(peer.listen());
    HyperionClient client(QStringLiteral("127.0.0.1"), peer.port(), priority);
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    op(client);
    QTRY_COMPARE(peer.replies().size(), 1);
    QCOMPARE(peer.replies().first(), reply);
}

void TestClient::strictPeer_refusesNothing_inDefaultStream()
{
    StrictPeer peer;
    QVERIFY(peer.listen());
    auto *client = new HyperionClient(QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("100"));
    // What the pipeline does with no adjustment options: six empty texts.
    client->ledAdjustments(QString(), QString(), QString(), QString(), QString(), QString());
    QSignalSpy up(client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));

    const QList<QSize> sizes{{240, 135}, {274, 154}, {320, 180}, {1, 1}};
    for (int round = 0; round < 3; ++round) {
        for (const QSize &size : sizes) {
            client->setImgSize(size.width(), size.height());
            sendBytes(*client, pngOf(noise(size.width(), size.height())));
        }
    }
    client->clearLeds(); // what the inactivity timer sends
    delete client;       // and the clear on the way out
    const int sent = int(sizes.size()) * 3 + 2;
    QTRY_COMPARE(peer.replies().size(), sent);
    QVERIFY2(peer.errorCount() == 0, peer.replies().join().constData());
}

void TestClient::connect_retriesAndSendsAdjustments_whenServerComesUpLate()
{
    LogRecorder log;
    const quint16 port = freePort();
    HyperionClient client(QStringLiteral("127.0.0.1"), port, QStringLiteral("100"));
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    giveAllAdjustments(client); // before any connection: four warnings, nothing kept
    QCOMPARE(log.count(QStringLiteral("Socket not connected.")), 4);

    // The very first attempt fails...
    QTRY_COMPARE(log.count(QStringLiteral("Socket Error:")), 1);
    const qint64 refusedAt = log.matching(QStringLiteral("Socket Error:")).first().ms;
    TestServer server;
    QVERIFY(server.listen(port));

    // ...and the next one, 5 s later, finds the server and sends the stored texts.
    QVERIFY(up.wait(8000));
    const qint64 connectedAt = log.matching(kConnectedPrefix).first().ms;
    QVERIFY2(connectedAt - refusedAt >= 4500 && connectedAt - refusedAt <= 6500,
             qPrintable(QString::number(connectedAt - refusedAt)));
    QCOMPARE(log.matching(kConnectedPrefix).first().text,
             QStringLiteral("Successfully connected to Hyperion server at \"127.0.0.1\" : %1").arg(port));
    const QByteArray adjustments = kRedAdjustment + kTemperature + kThreshold + kTransform;
    QTRY_COMPARE(server.count(), 1);
    QTRY_COMPARE(server.at(0).bytes, adjustments);

    // Every established connection gets them again.
    const qsizetype mark = log.size();
    server.at(0).socket->disconnectFromHost();
    QVERIFY(up.wait(8000));
    QTRY_COMPARE(server.count(), 2);
    QTRY_COMPARE(server.at(1).bytes, adjustments);
    QCOMPARE(log.count(kDisconnected, mark), 1);
    const qint64 droppedAt = log.matching(kDisconnected, mark).first().ms;
    const qint64 backAt = log.matching(kConnectedPrefix, mark).first().ms;
    QVERIFY2(backAt - droppedAt >= 4500 && backAt - droppedAt <= 6500, qPrintable(QString::number(backAt - droppedAt)));
    QCOMPARE(up.size(), 2);
}

void TestClient::connect_returns_whenServerIsBackAfterTwelveSeconds()
{
    TestServer server;
    QVERIFY(server.listen());
    const quint16 port = server.port();
    HyperionClient client(QStringLiteral("127.0.0.1"), port, QStringLiteral("100"));
    giveAllAdjustments(client);
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    LogRecorder log;

    // The server goes away with the connection...
    server.stopListening();
    server.at(0).socket->disconnectFromHost();
    QTRY_COMPARE(log.count(kDisconnected), 1);
    const qsizetype dropIndex = log.indexOf(kDisconnected);
    const qint64 droppedAt = log.at(dropIndex).ms;

    // ...and comes back 12 s later, after two refused attempts.
    const QString refused = QStringLiteral("Socket Error: \"Connection refused\"");
    QTRY_VERIFY_WITH_TIMEOUT(log.count(refused, dropIndex) == 2, 13000);
    QTest::qWait(int(qMax<qint64>(0, droppedAt + 12000 - log.now())));
    QVERIFY(server.listen(port));

    QVERIFY(up.wait(8000));
    const qint64 backAt = log.matching(kConnectedPrefix).first().ms;
    const QList<LogRecorder::Line> attempts = log.matching(refused);
    QCOMPARE(attempts.size(), 2);
    // One attempt every 5 s, never two at once.
    const qint64 gaps[] = {attempts.at(0).ms - droppedAt, attempts.at(1).ms - attempts.at(0).ms,
                           backAt - attempts.at(1).ms};
    for (qint64 gap : gaps)
        QVERIFY2(gap >= 4500 && gap <= 6500, qPrintable(QString::number(gap)));
    QCOMPARE(log.count(kDisconnected), 1);
    QTRY_COMPARE(server.count(), 2);
    QTRY_COMPARE(server.at(1).bytes, QByteArray(kRedAdjustment + kTemperature + kThreshold + kTransform));
}

void TestClient::destructor_flushesClearBeforeClose_andNeverReconnects()
{
    TestServer server;
    QVERIFY(server.listen());
    auto *client = new HyperionClient(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("100"));
    QSignalSpy up(client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    QTRY_COMPARE(server.count(), 1);
    LogRecorder log;

    delete client;
    QCOMPARE(log.texts(),
             (QStringList{QStringLiteral("HyperionClient destructor called."),
                          QStringLiteral("_sendCommand() called. Command size:  35 , Data:  %1 ...").arg(debugQuoted(kClear)),
                          kDisconnected}));
    // By the time the server sees the end of the connection, the clear is there.
    QTRY_VERIFY(server.at(0).closed);
    QCOMPARE(server.at(0).bytesAtClose, kClear);

    // The reconnect timer went with the client: watch past its delay.
    QTest::qWait(6500);
    QCOMPARE(server.count(), 1);
}

void TestClient::sendCommand_givesUpAndReconnects_whenServerNeverReads()
{
    // The connections wait in the listen backlog: the system completes them, and no
    // one ever reads a byte.
    QTcpServer stalled;
    QVERIFY(stalled.listen(QHostAddress::LocalHost, 0));
    stalled.pauseAccepting();
    HyperionClient client(QStringLiteral("127.0.0.1"), stalled.serverPort(), QStringLiteral("100"));
    QSignalSpy up(&client, &HyperionClient::clientConnected);
    QVERIFY(up.wait(5000));
    LogRecorder log;

    // Far more than the system buffers of a loopback connection hold.
    QByteArray data(16 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    client.setImgSize(2048, 2048);
    QElapsedTimer blocked;
    blocked.start();
    sendBytes(client, data);
    const qint64 ms = blocked.elapsed();
    qInfo() << "send blocked for" << ms << "ms";
    QVERIFY2(ms >= 29000 && ms <= 35000, qPrintable(QString::number(ms)));

    const QString giveUp = QStringLiteral("Hyperion server took no data for 30 seconds; closing the connection.");
    QCOMPARE(log.count(giveUp), 1);
    QCOMPARE(log.matching(giveUp).first().type, QtWarningMsg);
    QCOMPARE(log.count(kDisconnected, log.indexOf(giveUp)), 1);

    QVERIFY(up.wait(8000));
    QCOMPARE(up.size(), 2);
    QCOMPARE(log.count(kDisconnected), 1);
}

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
