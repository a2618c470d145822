#pragma once

#include "framesource.h"
#include "x11monitors.h"

#include <QElapsedTimer>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QTimer>

#include <memory>

#include <xcb/xcb.h> // its event and error types have no names to declare them by

class X11Events;
class X11ShmSegments;
struct X11Segment;

// The X screen read by lumavane itself, on a connection of its own to the display.
//
// - Only after a change: XDamage on the root window reports where the screen
//   changed; a frame is read only when a change touched the chosen monitor, so a
//   still screen costs nothing and sends nothing. Each read takes the changed
//   region along (XFixes), so its frame says where it differs from the one before.
// - In place: the pixels come with MIT-SHM (ShmGetImage, the segment a memfd passed
//   to the server) into a segment mapped once; the frame's video buffer is that
//   memory. A few segments take turns (X11ShmSegments), so a frame the pipeline
//   still holds is never written over. Without MIT-SHM 1.2 (a remote display, a server started without
//   it) GetImage's reply is the frame's memory instead; one line says so.
// - Never silent, never in a loop: a monitor that reaches past the screen is read
//   where it is on the screen; a read the server refuses because the layout changed
//   makes the monitors be asked for again; any other failure is said once, at
//   warning level, until a frame is read again, and tried again once a second.
// - Never waiting: the connection's socket is watched on the GUI thread, a read is a
//   request whose reply is taken when it has arrived, and at most one read is out;
//   events that xcb read along with a reply are handled then (X11Events).
//   Only start() and a change of the layout wait for a few replies (the extensions,
//   the monitors).
// - No more than the LEDs use: reads are at least 1/maxRate apart; a change is read
//   at once when the last read is that long ago, else when that interval is over.
class X11Source : public FrameSource
{
    Q_OBJECT

public:
    struct Options {
        QString display;   // empty: $DISPLAY
        QString output;    // a RandR monitor's name; empty: the primary one
        int maxRate = 60;  // reads per second at most; 0: no bound
        bool useShm = true; // false: GetImage, as where MIT-SHM is missing
    };
    struct Stats {
        quint64 damageEvents = 0;
        quint64 reads = 0;     // frames asked from the server
        quint64 frames = 0;    // frames handed on
        quint64 failedReads = 0; // reads the server answered with an error
        quint64 partFrames = 0; // frames that changed in a part of them only, as their damage says
        bool shm = false;      // reads go through MIT-SHM
    };

    explicit X11Source(Options options, QObject *parent = nullptr);
    ~X11Source() override;

    void start() override;
    void setRetrying(bool) override {}
    bool framesOnlyOnChange() const override { return true; }

    Stats stats() const { return _stats; }
    QRect area() const { return _area; }

signals:
    // No frame can come from this display (no connection, no XDamage, the chosen
    // monitor missing, a pixel layout that is not 32-bit BGRx): only another
    // source can help.
    void unavailable(const QString &why);

private slots:
    void _readEvents();
    void _readNow();

private:
    bool _setUp(QString *why);
    bool _chooseArea(QString *why);
    void _updateArea();
    void _onEvent(const xcb_generic_event_t *event);
    void _takeReply();
    bool _takeRegion();
    FrameDamage _frameDamage() const;
    void _readFailed(const xcb_generic_error_t *error, bool intoSegment);
    void _failure(const QString &what);
    void _schedule();
    void _useGetImage(const QString &why);
    void _fail(const QString &why);

    Options _options;
    Stats _stats;
    xcb_connection_t *_connection = nullptr;
    quint32 _root = 0;
    quint32 _damage = 0;
    int _screen = 0;
    quint8 _randrEvent = 0; // first event code of RandR, 0 without it
    quint8 _damageEvent = 0;
    quint8 _shmOpcode = 0;  // MIT-SHM's major opcode and first error code
    quint8 _shmError = 0;
    QRect _area;     // the part of the monitor's rectangle on the root window
    QRect _monitor;  // the monitor's rectangle as RandR has it
    QString _areaName;
    QString _noArea; // why there is nothing to read (said once), empty while there is
    bool _changed = false;       // a change is not read yet
    bool _layoutChanged = false; // a RandR change: the monitors are to be asked for again
    bool _reading = false;       // a read's reply is awaited
    unsigned int _readSequence = 0;
    unsigned int _subtractSequence = 0;    // the last read's damage subtract
    std::shared_ptr<X11Segment> _readInto; // the segment of the read that is out
    QRect _readArea;                       // and the area it was asked for
    // What changed since the last frame handed on, on the root window; the read that
    // is out adds the region its subtract took (fetched with it). Lost track of (no
    // XFixes, a layout change, an error, the start): the whole frame.
    quint32 _parts = 0;          // the XFixes region each subtract fills; 0 without XFixes
    bool _fetchingRegion = false; // the read's region is awaited (it comes before the image)
    unsigned int _regionSequence = 0;
    QRegion _unsent;
    bool _unsentWhole = true;
    QRect _sentArea;             // the area of the last frame handed on
    QElapsedTimer _sinceRead;
    qint64 _intervalNs = 0;
    bool _failing = false;        // reads fail; said once, until a frame is read again
    QElapsedTimer _sinceFailure;  // the last failed read: the next one a second after it
    QTimer _readTimer;
    // Gone before the connection they use, which the destructor closes.
    std::unique_ptr<X11ShmSegments> _segments;
    std::unique_ptr<X11Events> _events;
};
