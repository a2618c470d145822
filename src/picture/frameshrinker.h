#pragma once

// picture: from a captured frame to the picture that is sent. The shrink to the area
// average of each picture pixel's footprint, on the GPU or the CPU (areaaverage),
// and the PNG encoder. It knows frames, not where they come from nor where the
// picture goes.

#include "areaaverage.h"
#include "renderdevice.h"

#include <QImage>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QVideoFrame>

#include <memory>
#include <utility>
#include <vector>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLExtraFunctions;
class QOpenGLFramebufferObject;
class QOpenGLShaderProgram;

// Turns a captured frame into the small picture the LEDs are fed with: each picture
// pixel is the area average of its footprint in the frame, upright and unmirrored.
//
// The work runs either on the CPU (AreaAverage, straight from the mapped bytes) or on
// the GPU: the mapped frame is uploaded as it lies in memory into a texture that is
// reused while the frame size stays, a shader averages each footprint with paired
// bilinear taps, and the result is read back top row first into a reused image, so no
// full-size copy or flip is made on the CPU. The GPU is taken when an OpenGL 3.3
// context can be had and its renderer is real hardware; without a context (or after
// an OpenGL error) the CPU takes over after one warning that says why.
//
// Left to choose, it makes no context where the system shows that no hardware
// renderer can be there (RenderDevice), and lets go of the one it made when its
// renderer draws in software after all: no context made only to ask stays.
//
// On the CPU, a frame that says where it differs from the frame loaded before it has
// only the picture rows averaged whose footprints that part meets; the other rows
// stay from the last picture. That holds only while the last picture is of the same
// frame size, picture size, orientation and channel order and every change since it
// was told: anything else (the first frame, a frame without damage, one converted
// first, a shrink on the GPU, which ignores damage) averages the whole frame.
//
// The three steps are separate so a benchmark can time them; shrinkFrame() runs them
// in order. The OpenGL context is used on the creating thread only.
class FrameShrinker
{
public:
    // Auto takes the GPU unless its renderer draws in software (llvmpipe, softpipe,
    // SwiftShader), where the CPU average was measured to be faster and cheaper, or
    // no device can draw in hardware at all (then no context is made).
    enum class Backend { Auto, CpuOnly, GpuOnly };

    explicit FrameShrinker(Backend backend = Backend::Auto);
    // Auto with what is known of the system's devices instead of looking.
    FrameShrinker(Backend backend, const RenderDevice::Finding &device);
    ~FrameShrinker();
    FrameShrinker(const FrameShrinker &) = delete;
    FrameShrinker &operator=(const FrameShrinker &) = delete;

    bool usesGpu() const { return _gpu; }

    // On the CPU, the exact area average (every frame row read) instead of the
    // default that reads a few rows of each footprint; see AreaAverage. The GPU
    // always averages every texel.
    void setExactAverage(bool exact) { _average.setExactAverage(exact); }
    bool exactAverage() const { return _average.exactAverage(); }

    // Step 1: maps the frame (or converts it when its format has no direct path) and,
    // on the GPU, uploads it. Returns false when the frame cannot be read; the caller
    // reports that. frameSize() is then the upright frame's size.
    bool load(const QVideoFrame &frame);
    // The same for a frame that differs from the one loaded before it only in
    // `changed`, in its pixels as they lie in memory. Loads that no shrink followed
    // add up: their changes count for the next shrink.
    bool load(const QVideoFrame &frame, const QRegion &changed);
    QSize frameSize() const { return _transposed ? _view.size.transposed() : _view.size; }

    // Step 2: averages the loaded frame down to a picture of the given size.
    void shrink(QSize picture);

    // Step 3: reads the picture back: RGB32 with every pixel opaque, top row first.
    // Stays valid until the next call of any step; the frame is released here.
    const QImage &readBack();

    // All three steps; a null image when the frame cannot be read.
    const QImage &shrinkFrame(const QVideoFrame &frame, QSize picture);
    const QImage &shrinkFrame(const QVideoFrame &frame, const QRegion &changed, QSize picture);

    // The picture rows the last shrink averaged: all of them, unless damage let the
    // others be kept.
    int rowsAveraged() const { return _rowsAveraged; }

    // Waits until the GPU has finished what was asked of it; lets a benchmark time
    // the GPU steps one by one. Does nothing on the CPU.
    void finish();

private:
    // Where the loaded frame's pixels are and how to read them upright: the view
    // reads them mirrored and bottom row first as told, and a frame turned by a
    // quarter is shrunk as it lies, to the picture's size transposed, and the small
    // picture transposed after (the area average is the same either way round).
    using View = AreaAverage::Source;
    // The view and the transposition that show the frame as Qt's conversion would.
    static void _orient(const QVideoFrameFormat &format, View &view, bool &transposed);
    void _transposeInto(const QImage &shrunk);

    bool _initGl(QString *reason);
    void _dropGl(const QString &reason);
    void _releaseGl();
    bool _makeCurrent();
    bool _glOk(const char *step);
    bool _upload();
    void _shrinkGpu(QSize upright);
    void _shrinkCpu(QSize picture);
    bool _load(const QVideoFrame &frame);
    // The picture rows, as the frame lies, whose footprints meet the changed region.
    std::vector<std::pair<int, int>> _changedRows(int pictureRows) const;
    void _release();

    bool _gpu = false;
    View _view;
    bool _transposed = false; // the upright frame is the view transposed
    QImage _lying;            // the picture as the frame lies, when transposed
    QVideoFrame _mapped; // the frame while its bytes are mapped
    QImage _converted;   // the frame when it had to be converted first
    QImage _picture;
    AreaAverage _average;
    QSize _pictureSize;
    bool _drawn = false; // the picture waits in the framebuffer object
    // What changed since the last picture the CPU averaged (frame pixels as they lie),
    // and what that picture was averaged from; without one kept, the next is whole.
    QRegion _changed;
    bool _changedAll = true;
    bool _keptValid = false;
    View _kept; // its geometry and channels; its bits are not used
    QSize _keptPicture;
    bool _keptTransposed = false;
    int _rowsAveraged = 0;

    std::unique_ptr<QOffscreenSurface> _surface;
    std::unique_ptr<QOpenGLContext> _context;
    std::unique_ptr<QOpenGLShaderProgram> _program;
    std::unique_ptr<QOpenGLFramebufferObject> _fbo;
    QOpenGLExtraFunctions *_gl = nullptr; // belongs to the context
    unsigned _texture = 0;
    QSize _textureSize;
    int _textureChannels[3] = {-1, -1, -1};
    unsigned _vao = 0;
    unsigned _vbo = 0;
    bool _vboMirrored = false;
    bool _vboBottomUp = false;
    bool _vboFilled = false;
    int _uniformFrameSize = -1;
    int _uniformFootprint = -1;
};
