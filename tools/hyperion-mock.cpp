// mock-server: stands in for a Hyperion server's JSON port and saves every picture
// that arrives in an image command as a PNG file in the working directory. It never
// answers a client. Pictures are decoded and written on threads of their own, so a
// client whose pictures are slow to decode holds back no other.
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSaveFile>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <deque>
#include <utility>

namespace {

constexpr quint16 kPort = 19444;

// A picture of a 4K screen at divisor 1 makes a command of some 30 MB; a line past
// this bound is not a command but a client that never sends a line feed.
constexpr qsizetype kMaxLineBytes = qsizetype(64) * 1024 * 1024;

// No LED picture comes near this (a 4K screen at divisor 1 is 8.3 million pixels);
// a PNG file that declares more is refused from its header, before it is decoded:
// an 8000 x 8000 picture compresses to a line of 250 KB and takes seconds to
// decode and write again, while every other client waits.
constexpr qint64 kMaxPixels = qint64(4096) * 4096;

// Bytes waiting over all connections, complete lines not yet decoded and incomplete
// ones together: a few clients each sending a line just under the per-line bound
// would otherwise hold gigabytes. Past it the connection holding the largest
// incomplete line is closed.
constexpr qint64 kMaxHeldBytes = qint64(256) * 1024 * 1024;

// Connections the kernel queues until the mock accepts them (it caps this at
// net.core.somaxconn).
constexpr int kListenBacklog = 4096;

// Complete lines a connection may have waiting for a decoder. Past it the mock reads
// no more from that connection, and TCP holds the client back as a slow server
// would: a client that sends only its newest picture (as lumavane does) loses
// nothing to the mock, and one that sends faster than pictures are decoded waits
// without holding other clients back.
constexpr std::size_t kMaxWaitingLines = 4;

// What the socket buffers for a connection the mock does not read from.
constexpr qint64 kSocketBufferBytes = qint64(1024) * 1024;

// Decoding and writing again a 4096 x 4096 picture at 16 bits a channel takes a
// second or two; on threads of their own, with one picture of a connection at a
// time, such pictures hold back only the connection that sends them.
int decoderThreads()
{
    return qBound(2, QThread::idealThreadCount(), 4);
}

// The names of pictures being written: two decoders in the same millisecond must not
// pick the same free name.
QMutex namesLock;
QSet<QString> namesInUse;

// The first free name of the pattern, kept as taken until it is released: two
// pictures in the same millisecond must not replace each other.
QString takeFileName()
{
    const QMutexLocker lock(&namesLock);
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString name = QStringLiteral("received_frame_%1.png").arg(stamp);
    for (int n = 2; namesInUse.contains(name) || QFile::exists(name); ++n)
        name = QStringLiteral("received_frame_%1_%2.png").arg(stamp).arg(n);
    namesInUse.insert(name);
    return name;
}

void releaseFileName(const QString &name)
{
    const QMutexLocker lock(&namesLock);
    namesInUse.remove(name);
}

// The picture is written under a temporary name and renamed once it is complete, so
// a mock stopped at any moment (SIGTERM or SIGKILL, it has no handler) leaves only
// whole PNG files under the picture names.
bool savePicture(const QImage &image, const QString &fileName)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The picture data of an image command, still in base64; null for any other line.
// Each form of a large picture is let go as soon as the next one is made.
QByteArray imageData(QByteArray line)
{
    QString text;
    {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        line = QByteArray();
        if (!doc.isObject())
            return QByteArray();
        const QJsonObject command = doc.object();
        if (!command.contains(QLatin1String("command")))
            return QByteArray();
        if (command.value(QLatin1String("command")).toString() != QLatin1String("image"))
            return QByteArray();
        if (!command.contains(QLatin1String("imagedata")))
            return QByteArray();
        text = command.value(QLatin1String("imagedata")).toString();
    }
    QByteArray data = text.toUtf8();
    return data.isNull() ? QByteArray("") : data;
}

// One complete line, on a decoder thread: a picture command is saved, everything
// else is ignored.
void handleLine(QByteArray line)
{
    QByteArray base64 = imageData(std::move(line));
    if (base64.isNull())
        return;
    QImage image;
    {
        // Decoded where it lies: base64 is never longer than what it stands for.
        QByteArray png = QByteArray::fromBase64Encoding(std::move(base64)).decoded;
        QBuffer data(&png);
        data.open(QIODevice::ReadOnly);
        QImageReader reader(&data, "PNG");
        // Only data that starts like a PNG file has a header to ask; asking anything
        // else makes libpng complain on top of the warning below.
        const QSize declared = reader.canRead() ? reader.size() : QSize();
        if (qint64(declared.width()) * declared.height() > kMaxPixels) {
            qWarning("Refused a picture of %d x %d pixels (more than %lld); not decoded.", declared.width(),
                     declared.height(), static_cast<long long>(kMaxPixels));
            return;
        }
        image = reader.read();
    }
    if (image.isNull()) {
        qWarning() << "Failed to decode image data.";
        return;
    }
    const QString fileName = takeFileName();
    if (savePicture(image, fileName))
        qDebug() << "Received and saved image:" << fileName;
    else
        qWarning() << "Failed to write image file:" << fileName;
    releaseFileName(fileName);
}

QString peerName(const QTcpSocket *socket)
{
    // The server listens on IPv6 and IPv4 at once; an IPv4 client is shown as one.
    bool v4 = false;
    const quint32 address = socket->peerAddress().toIPv4Address(&v4);
    const QString host = v4 ? QHostAddress(address).toString() : socket->peerAddress().toString();
    return QStringLiteral("%1:%2").arg(host).arg(socket->peerPort());
}

} // namespace

// One client: what it has sent that is not decoded yet, as complete lines in the
// order they came and the incomplete rest. The protocol is one JSON object per line,
// and TCP cuts lines wherever it likes: a picture may come in many reads, and several
// commands in one.
class Connection : public QObject
{
    Q_OBJECT

public:
    Connection(quint64 id, QTcpSocket *socket, QObject *parent);

    // Reads what the socket has and cuts complete lines off it, as long as fewer than
    // kMaxWaitingLines wait. At the end of the connection the rest counts as a line
    // too: a client that closes right after its last command may leave out the
    // final line feed.
    void take();
    // Closes the connection and forgets its incomplete line; the lines already
    // complete are still decoded.
    void dropIncompleteLine();

    bool hasLine() const { return !_lines.empty(); }
    QByteArray nextLine();
    qint64 incompleteBytes() const { return _pending.size(); }
    const QString &peer() const { return _peer; }
    // Done when the client has gone and everything it sent is handled.
    bool isDone() const { return _ended && _lines.empty() && _pending.isEmpty() && !busy; }

    const quint64 id;
    // A picture of this connection is being decoded; the next waits for it, so the
    // pictures of a connection are saved in the order they came.
    bool busy = false;
    // In the mock's list of connections waiting for a decoder.
    bool inTurn = false;
    // Decoder time spent on this connection's lines: of the connections waiting, the
    // one that has used the least goes first.
    qint64 decodeNs = 0;

signals:
    // The bytes this connection holds changed by `delta`.
    void heldChanged(qint64 delta);
    // Lines became ready, or the connection is done.
    void changed();

private:
    qint64 held() const { return _pending.size() + _linesBytes; }

    QTcpSocket *_socket;
    const QString _peer;
    std::deque<QByteArray> _lines;
    qint64 _linesBytes = 0;
    QByteArray _pending;
    // Bytes of _pending known to hold no line feed, so a long line arriving in many
    // pieces is searched once, not once per piece.
    qsizetype _scanned = 0;
    bool _ended = false;
};

Connection::Connection(quint64 connectionId, QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , id(connectionId)
    , _socket(socket)
    , _peer(peerName(socket))
{
    _socket->setParent(this);
    _socket->setReadBufferSize(kSocketBufferBytes);
    connect(_socket, &QTcpSocket::readyRead, this, &Connection::take);
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
        if (_ended)
            return; // closed by the mock
        // All that is left: the socket buffers no more than kSocketBufferBytes.
        const qint64 before = held();
        if (_socket->isOpen())
            _pending += _socket->readAll();
        _ended = true;
        emit heldChanged(held() - before);
        take();
    });
}

void Connection::take()
{
    const qint64 before = held();
    if (!_ended && _lines.size() < kMaxWaitingLines && _socket->isOpen())
        _pending += _socket->readAll();
    bool tooLong = false;
    qsizetype start = 0;
    qsizetype scannedTo = _scanned;
    while (_lines.size() < kMaxWaitingLines) {
        const qsizetype end = _pending.indexOf('\n', qMax(start, scannedTo));
        if (end < 0) {
            scannedTo = _pending.size();
            break;
        }
        if (end - start > kMaxLineBytes) {
            tooLong = true;
            break;
        }
        if (start == 0 && end + 1 == _pending.size()) {
            // The whole buffer is one line, as a large picture is: moved, not copied.
            _pending.chop(1);
            _linesBytes += _pending.size();
            _lines.push_back(std::move(_pending));
            _pending = QByteArray();
            scannedTo = 0;
            break;
        }
        _lines.push_back(_pending.mid(start, end - start));
        _linesBytes += _lines.back().size();
        start = end + 1;
    }
    _pending.remove(0, start);
    _scanned = qMax<qsizetype>(0, scannedTo - start);
    tooLong = tooLong || (_scanned == _pending.size() && _pending.size() > kMaxLineBytes);
    if (!tooLong && _ended && _scanned == _pending.size() && !_pending.isEmpty() && _lines.size() < kMaxWaitingLines) {
        _linesBytes += _pending.size();
        _lines.push_back(std::move(_pending));
        _pending = QByteArray();
        _scanned = 0;
    }
    emit heldChanged(held() - before);
    if (tooLong) {
        qWarning() << "Dropped a command line longer than" << kMaxLineBytes << "bytes and closed its connection.";
        dropIncompleteLine();
        return;
    }
    emit changed();
}

QByteArray Connection::nextLine()
{
    QByteArray line = std::move(_lines.front());
    _lines.pop_front();
    _linesBytes -= line.size();
    emit heldChanged(-line.size());
    return line;
}

void Connection::dropIncompleteLine()
{
    const qint64 dropped = _pending.size();
    _pending = QByteArray();
    _scanned = 0;
    _ended = true;
    _socket->abort();
    emit heldChanged(-dropped);
    emit changed();
}

class HyperionMock : public QObject
{
    Q_OBJECT

public:
    explicit HyperionMock(quint16 port, QObject *parent = nullptr);
    ~HyperionMock() override;

private slots:
    void handleConnection();

private:
    void update(Connection *connection);
    void boundHeldBytes();
    void schedule();
    void decoded(quint64 id, qint64 ns);

    QTcpServer *_server;
    QHash<quint64, Connection *> _connections;
    quint64 _nextId = 0;
    // Connections with a line ready and none being decoded.
    QList<Connection *> _waiting;
    qint64 _held = 0;
    int _decoding = 0;
    // Last, so it is gone (its threads joined) before the connections.
    QThreadPool _decoders;
};

HyperionMock::HyperionMock(quint16 port, QObject *parent)
    : QObject(parent)
    , _server(new QTcpServer(this))
{
    _decoders.setMaxThreadCount(decoderThreads());
    // Qt's default queue of 50 connections not yet accepted overflows when many
    // clients connect at once while thousands are held (each turn of the event loop
    // then costs more), and every connection the kernel drops waits a second for its
    // next try.
    _server->setListenBacklogSize(kListenBacklog);
    connect(_server, &QTcpServer::newConnection, this, &HyperionMock::handleConnection);
    if (_server->listen(QHostAddress::Any, port))
        qDebug() << "Mock server listening on port" << port;
    else
        qCritical() << "Failed to start mock server:" << _server->errorString();
}

HyperionMock::~HyperionMock()
{
    _decoders.waitForDone();
}

void HyperionMock::handleConnection()
{
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        auto *connection = new Connection(_nextId++, socket, this);
        _connections.insert(connection->id, connection);
        connect(connection, &Connection::heldChanged, this, [this](qint64 delta) {
            _held += delta;
            if (_held > kMaxHeldBytes)
                boundHeldBytes();
        });
        connect(connection, &Connection::changed, this, [this, connection] { update(connection); });
    }
}

void HyperionMock::boundHeldBytes()
{
    while (_held > kMaxHeldBytes) {
        // A scan of all connections, but only when the bound is passed.
        Connection *largest = nullptr;
        for (Connection *connection : std::as_const(_connections)) {
            if (!largest || connection->incompleteBytes() > largest->incompleteBytes())
                largest = connection;
        }
        if (!largest || largest->incompleteBytes() == 0)
            return; // only complete lines, which the decoders are working off
        qWarning("Closed the connection of %s with an incomplete line of %lld bytes: all connections held more "
                 "than %lld bytes.",
                 qPrintable(largest->peer()), static_cast<long long>(largest->incompleteBytes()),
                 static_cast<long long>(kMaxHeldBytes));
        largest->dropIncompleteLine();
    }
}

void HyperionMock::update(Connection *connection)
{
    if (!_connections.contains(connection->id))
        return;
    if (connection->hasLine() && !connection->busy && !connection->inTurn) {
        connection->inTurn = true;
        _waiting.append(connection);
    }
    if (connection->isDone()) {
        _connections.remove(connection->id);
        connection->deleteLater();
    }
    schedule();
}

void HyperionMock::schedule()
{
    while (_decoding < _decoders.maxThreadCount() && !_waiting.isEmpty()) {
        const auto next = std::min_element(_waiting.begin(), _waiting.end(),
                                           [](const Connection *a, const Connection *b) { return a->decodeNs < b->decodeNs; });
        Connection *connection = *next;
        _waiting.erase(next);
        connection->inTurn = false;
        connection->busy = true;
        ++_decoding;
        const quint64 id = connection->id;
        _decoders.start([this, id, line = connection->nextLine()]() mutable {
            QElapsedTimer timer;
            timer.start();
            handleLine(std::move(line));
            const qint64 ns = timer.nsecsElapsed();
            QMetaObject::invokeMethod(this, [this, id, ns] { decoded(id, ns); }, Qt::QueuedConnection);
        });
        // Room for one more line of it.
        connection->take();
    }
}

void HyperionMock::decoded(quint64 id, qint64 ns)
{
    --_decoding;
    if (Connection *connection = _connections.value(id)) {
        connection->busy = false;
        connection->decodeNs += ns;
        connection->take();
        update(connection);
    }
    schedule();
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    HyperionMock mock(kPort);
    return app.exec();
}

#include "hyperion-mock.moc"
