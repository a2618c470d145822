#pragma once

// app: the program's shell. The pipeline (Lumavane) joins a frame source, the
// shrink, the PNG encoder and the server's client; main() sets it up; shutdown
// holds the signals and the end of a run; inplacerestart starts the program anew
// for Qt's capture. The only folder that knows all the others.

#include "framesource.h"
#include "hyperiondialect.h"
#include "laterptr.h"
#include "options.h"

#include <QByteArray>
#include <QImage>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVideoFrame>

#include <memory>
#include <optional>

class FrameShrinker;
class HyperionClient;
class PictureAdjustment;
class PngEncoder;
class ServerChoice;
class ServerDiscovery;

Q_DECLARE_LOGGING_CATEGORY(lcPipeline)

class Lumavane : public QObject
{
    Q_OBJECT

public:
    // Captures the screen as the settings say, or takes its frames from `source`
    // (a benchmark or a test that feeds frames itself). `settingsFile` is the one
    // --config named, if any: with the server, it tells this instance's remembered
    // screen choice from another's.
    explicit Lumavane(OptionMap options, LaterPtr<FrameSource> source = {}, QString settingsFile = QString());
    ~Lumavane() override;

    // The constructor's first phase on its own, so it can be checked without a
    // screen, a GPU or a server.
    static LumavaneSettings settingsFrom(const OptionMap &options);
    static std::optional<Triple> _parseColorArr(const QString &text, bool integers);

    // Ends the run without blocking: frames are no longer processed, the clear goes
    // out, and finished() comes once the server has it or `deadlineMs` has passed.
    void shutdown(int deadlineMs);

    HyperionClient *client() const { return _client.get(); }

    // This run is a fresh start of a capture that had failed: what is already known
    // is not said again.
    void setCaptureRetry(bool retry);

    // Asks for the screen again after the user refused it or stopped sharing it.
    void resumeCapture();

    FrameSource *frameSource() const { return _frameSource.get(); }

signals:
    void finished();
    // The screen capture must be started anew (see WaylandGrabber).
    void captureRestartNeeded();

private slots:
    void _inActivity();
    void _processFrame(const QVideoFrame &frame, const FrameDamage &damage = FrameDamage::whole());
    void _setImgSize(int width, int height);
    void _processSkippedFrame();
    void _dialectKnown(HyperionDialects::Dialect dialect);

private:
    void _sendPicture(const QVideoFrame &frame);
    bool _encodeAndSend(const QImage &image);
    LaterPtr<FrameSource> _screenSource();
    void _useSource(LaterPtr<FrameSource> source);
    QByteArray _readToken() const;

    LumavaneSettings _settings;
    QString _settingsFile;
    qint64 _frameCount = 0;
    QImage _lastPicture;          // the last picture sent, to leave out repeats of it
    QVideoFrame _skippedFrame;    // the newest frame the skip rule passed over
    // Where the frames since the last one handed to the shrinker changed, added up
    // over those the skip rule passed over: the shrinker keeps the rest of its picture.
    FrameDamage _unshown;
    bool _tooSmallWarned = false; // one warning per run of frames below the divisor
    bool _shuttingDown = false;
    // The server's dialect takes the LED adjustments in the picture: set once it is
    // known, kept over a reconnection until the next server says otherwise.
    bool _adjustPicture = false;
    bool _sentAdjusted = false; // the last picture sent was adjusted

    // Declared in the order they are built; destroyed in reverse: the timers, then
    // the client (whose destruction clears the LEDs while the rest still stands),
    // the OpenGL objects with their context, and the frame source last.
    LaterPtr<FrameSource> _frameSource; // may be given up from one of its own signals
    std::unique_ptr<FrameShrinker> _shrinker;
    std::unique_ptr<PngEncoder> _pngEncoder;
    std::unique_ptr<PictureAdjustment> _pictureAdjustment; // none for neutral options
    // Without an address and a port, the server is found on the local network; the
    // client asks the choice for it at every connection attempt, so both outlive it.
    std::unique_ptr<ServerDiscovery> _discovery;
    std::unique_ptr<ServerChoice> _serverChoice;
    std::unique_ptr<HyperionClient> _client;
    std::unique_ptr<QTimer> _inactivityTimer; // only with a positive interval
    QTimer _skippedFrameTimer;
};
