#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QVideoFrame>

#include <memory>
#include <vector>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLExtraFunctions;
class QOpenGLFramebufferObject;
class QOpenGLShaderProgram;

// Turns a captured frame into the small picture the LEDs are fed with: each picture
// pixel is the area average of its footprint in the frame, upright and unmirrored.
//
// The work runs on the GPU when an OpenGL 3.3 context can be had: the mapped frame is
// uploaded as it lies in memory into a texture that is reused while the frame size
// stays, a shader averages each footprint with paired bilinear taps, and the result is
// read back top row first into a reused image, so no full-size copy or flip is made on
// the CPU. Without a context (or after an OpenGL error) the same average is computed on
// the CPU from the mapped bytes, after one warning that says why.
//
// The three steps are separate so a benchmark can time them; shrinkFrame() runs them
// in order. The OpenGL context is used on the creating thread only.
class FrameShrinker
{
public:
    // Auto takes the GPU unless its renderer draws in software (llvmpipe, softpipe,
    // SwiftShader), where the CPU average was measured to be faster and cheaper.
    enum class Backend { Auto, CpuOnly, GpuOnly };

    explicit FrameShrinker(Backend backend = Backend::Auto);
    ~FrameShrinker();
    FrameShrinker(const FrameShrinker &) = delete;
    FrameShrinker &operator=(const FrameShrinker &) = delete;

    bool usesGpu() const { return _gpu; }

    // Step 1: maps the frame (or converts it when its format has no direct path) and,
    // on the GPU, uploads it. Returns false when the frame cannot be read; the caller
    // reports that. frameSize() is then the upright frame's size.
    bool load(const QVideoFrame &frame);
    QSize frameSize() const { return _view.size; }

    // Step 2: averages the loaded frame down to a picture of the given size.
    void shrink(QSize picture);

    // Step 3: reads the picture back: RGB32 with every pixel opaque, top row first.
    // Stays valid until the next call of any step; the frame is released here.
    const QImage &readBack();

    // All three steps; a null image when the frame cannot be read.
    const QImage &shrinkFrame(const QVideoFrame &frame, QSize picture);

    // Waits until the GPU has finished what was asked of it; lets a benchmark time
    // the GPU steps one by one. Does nothing on the CPU.
    void finish();

private:
    // One frame texel under a picture pixel and the share of the pixel it covers.
    struct Tap {
        int index;
        float weight;
    };
    static std::vector<std::vector<Tap>> _footprintsOf(int source, int output, bool reversed);

    // Where the loaded frame's pixels are and how to read them upright.
    struct View {
        const uchar *bits = nullptr;
        qsizetype bytesPerLine = 0;
        QSize size;
        int channel[3] = {0, 1, 2}; // byte index of red, green, blue in a pixel
        bool mirrored = false;      // picture column 0 comes from the frame's right
        bool bottomUp = false;      // the first row in memory is the frame's bottom
    };

    bool _initGl(QString *reason);
    void _dropGl(const QString &reason);
    bool _makeCurrent();
    bool _glOk(const char *step);
    bool _upload();
    void _shrinkGpu(QSize picture);
    void _shrinkCpu(QSize picture);
    void _shrinkCpuWhole(QSize picture);
    void _release();

    bool _gpu = false;
    View _view;
    QVideoFrame _mapped; // the frame while its bytes are mapped
    QImage _converted;   // the frame when it had to be converted first
    QImage _picture;
    // The CPU average's footprints, per picture column and row, and what they are for.
    struct Footprints {
        QSize frame;
        QSize picture;
        bool mirrored = false;
        bool bottomUp = false;
        bool operator==(const Footprints &o) const
        {
            return frame == o.frame && picture == o.picture && mirrored == o.mirrored && bottomUp == o.bottomUp;
        }
        bool operator!=(const Footprints &o) const { return !(*this == o); }
    };
    Footprints _footprints;
    std::vector<std::vector<Tap>> _columns;
    std::vector<std::vector<Tap>> _rows;
    QSize _pictureSize;
    bool _drawn = false; // the picture waits in the framebuffer object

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
