#pragma once

// src/capture: where the pipeline's frames come from. Qt's own screen capture
// (WaylandGrabber), or a screen-cast session of our own: the portal's D-Bus side in
// portal/ (the session, the remembered screen choice, the source that retries) and
// the PipeWire stream it opens in pipewire/ (the stream, its pixel formats and
// where a buffer's picture lies). This header is what the rest of the program sees.

#include <QLoggingCategory>
#include <QObject>
#include <QRegion>
#include <QVideoFrame>

#include <optional>

// Both sources and the portal say what they do here (lumavane.capture).
Q_DECLARE_LOGGING_CATEGORY(lcCapture)

// Where a frame differs from the frame its source sent before it, in the frame's
// pixels as they lie in memory (before the rotation or mirroring its format asks
// for). Without a region, any of it may have changed: Qt's capture, a compositor
// that says nothing, the first frame of a stream, and whatever a source lost track
// of. Damage of frames passed over is added up, never dropped: a picture kept from
// an older frame must not keep a change that came meanwhile.
struct FrameDamage {
    std::optional<QRegion> region; // none: the whole frame

    static FrameDamage whole() { return {}; }
    static FrameDamage of(const QRegion &changed) { return {changed}; }
    bool isWhole() const { return !region.has_value(); }
    // This damage and the damage of the frame that came after it.
    // Bounded: past a few hundred rectangles it is their bounding box.
    void add(const FrameDamage &later)
    {
        if (region && later.region) {
            *region += *later.region;
            if (region->rectCount() > 256)
                *region = region->boundingRect();
        } else {
            region.reset();
        }
    }
};
Q_DECLARE_METATYPE(FrameDamage)

// Where the pipeline's frames come from: Qt's screen capture (WaylandGrabber) or
// the screen-cast portal with a PipeWire stream of our own (ScreenCastSource). The
// pipeline only sees frameReady; each source keeps at most one frame waiting, the
// newest.
class FrameSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Activates the capture. Connect to frameReady first, so no frame is missed.
    virtual void start() = 0;

    // This start is itself a retry: failures are no news, the first frame is.
    virtual void setRetrying(bool retrying) = 0;

    // Asks for the screen again after the user said no or stopped the sharing;
    // a source that never stops for good ignores it.
    virtual void resume() {}

    // The run ends: whatever the source holds of the desktop's (a portal session)
    // is given back now, without waiting for an answer.
    virtual void stop() {}

    // A frame comes only when something on the screen changed (damage), so every
    // frame is a sign of life; a source that sends frames at its own pace, still
    // screen or not, says false.
    virtual bool framesOnlyOnChange() const { return false; }

signals:
    // A source that knows what changed says so in `damage`.
    void frameReady(const QVideoFrame &frame, const FrameDamage &damage = FrameDamage::whole());
    // Only the whole process can start this source anew (see WaylandGrabber).
    void restartNeeded();
    // The user refused the screen or stopped sharing it: no pictures follow in this
    // run unless resume() is called. The LEDs should not keep the last picture.
    void stoppedByUser();
    // The shared screen went away (switched off, unplugged): the source waits for a
    // screen to come back by itself; the LEDs should not keep the last picture.
    void screenGone();
    // A capture that ran was lost because what it reads from went away (PipeWire,
    // the portal): the source tries again by itself; the LEDs should not keep the
    // last picture meanwhile.
    void captureLost();
};
