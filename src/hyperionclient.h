#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

// The one client of the Hyperion server's JSON interface: keeps the TCP connection
// up, builds every command byte for byte and sends it synchronously.
class HyperionClient : public QObject
{
    Q_OBJECT

public:
    HyperionClient(QString address, quint16 port, QString priority);
    ~HyperionClient() override;

    void clearLeds();
    void setLedColor(uchar red, uchar green, uchar blue);
    void ledAdjustments(QString red, QString green, QString blue, QString temperature,
                        QString threshold, QString transform);

    // The image command up to the opening quote of its data, for a priority text and
    // a picture size: what setImgSize stores, for whoever writes _imageHeader itself.
    static QByteArray imageHeader(const QString &priority, int width, int height);

    // The image command up to the opening quote of its data; rebuilt per size.
    QByteArray _imageHeader;

signals:
    void clientConnected();

private slots:
    void _connected();
    void _disconnected();
    void _readyRead();
    void _socketError(QAbstractSocket::SocketError socketError);

public slots:
    void sendImage(const uchar *data, int size);
    void setImgSize(int width, int height);

private:
    void _connectHost();
    void _scheduleReconnect();
    void _sendCommand();
    void _ledAdjustments();
    void _colorAdjustment();
    void _thresholdAdjustment();
    void _transformdAdjustment();
    void _temperatureAdjustment();

    QTcpSocket *_socket = nullptr;
    QByteArray _command;
    QString _host;
    quint16 _port = 0;
    QString _priority;
    QString _redAdjust;
    QString _greenAdjust;
    QString _blueAdjust;
    QString _temperature;
    QString _threshold;
    QString _transform;
    int _colorFlags = 0;
    bool _reconnectPending = false;
};
