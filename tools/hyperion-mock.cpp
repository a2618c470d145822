// mock-server: stands in for a Hyperion server's JSON port and saves every picture
// that arrives in an image command as a PNG file in the working directory. It never
// answers a client.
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
#include <QJsonObject>
#include <QObject>
#include <QSaveFile>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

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

// What one connection has received of a line that is not complete yet. `scanned`
// bytes of it are known to hold no line feed, so a long line arriving in many
// pieces is searched once, not once per piece.
struct LineBuffer {
    QByteArray pending;
    qsizetype scanned = 0;
};

// The first free name of the pattern: two pictures in the same millisecond must not
// replace each other.
QString freeFileName()
{
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString name = QStringLiteral("received_frame_%1.png").arg(stamp);
    for (int n = 2; QFile::exists(name); ++n)
        name = QStringLiteral("received_frame_%1_%2.png").arg(stamp).arg(n);
    return name;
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

// One complete line: a picture command is saved, everything else is ignored.
void handleLine(const QByteArray &line)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        return;
    const QJsonObject command = doc.object();
    if (!command.contains(QLatin1String("command")))
        return;
    if (command.value(QLatin1String("command")).toString() != QLatin1String("image"))
        return;
    if (!command.contains(QLatin1String("imagedata")))
        return;
    QByteArray png =
        QByteArray::fromBase64(command.value(QLatin1String("imagedata")).toString().toUtf8());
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
    const QImage image = reader.read();
    if (image.isNull()) {
        qWarning() << "Failed to decode image data.";
        return;
    }
    const QString fileName = freeFileName();
    if (savePicture(image, fileName))
        qDebug() << "Received and saved image:" << fileName;
    else
        qWarning() << "Failed to write image file:" << fileName;
}

// Handles every complete line that has arrived and keeps the incomplete rest. At the
// end of the connection the rest counts as a line too: a client that closes right
// after its last command may leave out the final line feed.
void readLines(QTcpSocket *socket, LineBuffer &buffer, bool atEnd)
{
    if (socket->isOpen())
        buffer.pending += socket->readAll();
    qsizetype start = 0;
    qsizetype end = buffer.pending.indexOf('\n', buffer.scanned);
    while (end >= 0 && end - start <= kMaxLineBytes) {
        // A view of the buffer: a picture is parsed where it lies, not copied first.
        handleLine(QByteArray::fromRawData(buffer.pending.constData() + start, end - start));
        start = end + 1;
        end = buffer.pending.indexOf('\n', start);
    }
    if (end < 0 && buffer.pending.size() - start <= kMaxLineBytes) {
        buffer.pending.remove(0, start);
        buffer.scanned = buffer.pending.size();
        if (atEnd && !buffer.pending.isEmpty()) {
            handleLine(buffer.pending);
            buffer.pending.clear();
        }
        return;
    }
    qWarning() << "Dropped a command line longer than" << kMaxLineBytes
               << "bytes and closed its connection.";
    buffer.pending.clear();
    buffer.scanned = 0;
    socket->abort();
}

} // namespace

class HyperionMock : public QObject
{
    Q_OBJECT

public:
    explicit HyperionMock(quint16 port, QObject *parent = nullptr);
    ~HyperionMock() override = default;

private slots:
    void handleConnection();

private:
    QTcpServer *_server;
};

HyperionMock::HyperionMock(quint16 port, QObject *parent)
    : QObject(parent)
    , _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, &HyperionMock::handleConnection);
    if (_server->listen(QHostAddress::Any, port))
        qDebug() << "Mock server listening on port" << port;
    else
        qCritical() << "Failed to start mock server:" << _server->errorString();
}

void HyperionMock::handleConnection()
{
    QTcpSocket *socket = _server->nextPendingConnection();
    if (!socket)
        return;
    // The protocol is one JSON object per line, and TCP cuts lines wherever it
    // likes: a picture may come in many reads, and several commands in one.
    auto buffer = std::make_shared<LineBuffer>();
    connect(socket, &QTcpSocket::readyRead, this,
            [socket, buffer] { readLines(socket, *buffer, false); });
    connect(socket, &QTcpSocket::disconnected, this, [socket, buffer] {
        readLines(socket, *buffer, true);
        socket->deleteLater();
    });
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    HyperionMock mock(kPort);
    return app.exec();
}

#include "hyperion-mock.moc"
