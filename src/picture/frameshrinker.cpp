#include "frameshrinker.h"

#include <QDebug>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace {

// The 32-bit RGB layouts screen capture delivers, by the byte that holds red, green
// and blue. They are uploaded as plain RGBA bytes (a straight copy for the driver)
// and the texture's swizzle puts the channels in place; the fourth byte is ignored,
// since a screen is opaque and the X layouts leave it undefined.
struct DirectFormat {
    QVideoFrameFormat::PixelFormat format;
    int channel[3];
};

const DirectFormat kDirectFormats[] = {
    {QVideoFrameFormat::Format_BGRX8888, {2, 1, 0}},
    {QVideoFrameFormat::Format_BGRA8888, {2, 1, 0}},
    {QVideoFrameFormat::Format_RGBX8888, {0, 1, 2}},
    {QVideoFrameFormat::Format_RGBA8888, {0, 1, 2}},
    {QVideoFrameFormat::Format_XRGB8888, {1, 2, 3}},
    {QVideoFrameFormat::Format_ARGB8888, {1, 2, 3}},
    {QVideoFrameFormat::Format_XBGR8888, {3, 2, 1}},
    {QVideoFrameFormat::Format_ABGR8888, {3, 2, 1}},
};

const DirectFormat *directFormat(QVideoFrameFormat::PixelFormat format)
{
    for (const DirectFormat &row : kDirectFormats) {
        if (row.format == format)
            return &row;
    }
    return nullptr;
}

// Desktop GLSL 3.30: Mesa refuses version-less GLSL in a core profile, and a core
// profile draws only from a vertex array object.
const char kVertexShader[] = R"(#version 330 core
in vec2 vertices;
in vec2 texCoords;
out vec2 v_texCoords;
void main() {
    gl_Position = vec4(vertices, 0.0, 1.0);
    v_texCoords = texCoords;
}
)";

// Each output pixel covers footprint texels of the frame, centred on v_texCoords. The
// exact box average weighs every texel by how much of it lies inside; two neighbours
// with weights a and b are fetched by one bilinear tap placed b/(a+b) between their
// centres, so an 8x8 footprint costs 16 taps (25 when it is not texel-aligned). The
// tolerance keeps float noise at the edges from adding a row of near-zero weights.
const char kFragmentShader[] = R"(#version 330 core
uniform sampler2D textureSampler;
uniform vec2 frameSize;
uniform vec2 footprint;
in vec2 v_texCoords;
out vec4 fragColor;
void main() {
    vec2 lo = v_texCoords * frameSize - 0.5 * footprint;
    vec2 hi = lo + footprint;
    ivec2 first = ivec2(floor(lo + 1e-3));
    ivec2 end = ivec2(ceil(hi - 1e-3));
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int y = first.y; y < end.y; y += 2) {
        float wy0 = min(hi.y, float(y + 1)) - max(lo.y, float(y));
        float wy1 = y + 1 < end.y ? min(hi.y, float(y + 2)) - max(lo.y, float(y + 1)) : 0.0;
        float wy = wy0 + wy1;
        float ty = (float(y) + 0.5 + wy1 / wy) / frameSize.y;
        for (int x = first.x; x < end.x; x += 2) {
            float wx0 = min(hi.x, float(x + 1)) - max(lo.x, float(x));
            float wx1 = x + 1 < end.x ? min(hi.x, float(x + 2)) - max(lo.x, float(x + 1)) : 0.0;
            float wx = wx0 + wx1;
            float tx = (float(x) + 0.5 + wx1 / wx) / frameSize.x;
            sum += texture(textureSampler, vec2(tx, ty)).rgb * (wx * wy);
            total += wx * wy;
        }
    }
    fragColor = vec4(sum / total, 1.0);
}
)";

const char *glErrorName(GLenum error)
{
    switch (error) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: return "unknown OpenGL error";
    }
}

} // namespace

FrameShrinker::FrameShrinker(Backend backend)
    : FrameShrinker(backend, backend == Backend::Auto ? RenderDevice::find() : RenderDevice::Finding{true, {}})
{
}

FrameShrinker::FrameShrinker(Backend backend, const RenderDevice::Finding &device)
{
    if (backend == Backend::CpuOnly)
        return;
    if (backend == Backend::Auto && !device.mayBeHardware) {
        qInfo().noquote() << QStringLiteral("No hardware renderer for OpenGL here (%1): shrinking frames on the CPU.")
                                 .arg(device.reason);
        return;
    }
    QString reason;
    _gpu = _initGl(&reason);
    if (!_gpu) {
        _dropGl(reason);
        _releaseGl();
        return;
    }
    if (backend == Backend::Auto) {
        // On a software rasterizer the "GPU" is the CPU, with a fixed cost per draw
        // on top: the plain average on the CPU wins there (per frame and in CPU time).
        const QByteArray renderer =
            _makeCurrent() ? QByteArray(reinterpret_cast<const char *>(_gl->glGetString(GL_RENDERER))) : QByteArray();
        for (const char *software : {"llvmpipe", "softpipe", "SwiftShader", "Software Rasterizer"}) {
            if (renderer.contains(software)) {
                qInfo().noquote() << "OpenGL renderer" << QString::fromLatin1(renderer)
                                  << "draws in software: shrinking frames on the CPU, which is faster there.";
                _gpu = false;
                break;
            }
        }
        if (!_gpu) {
            _releaseGl();
            return;
        }
    }
    if (_context && QOpenGLContext::currentContext() == _context.get())
        _context->doneCurrent();
}

FrameShrinker::~FrameShrinker()
{
    _release();
    _releaseGl();
}

void FrameShrinker::_releaseGl()
{
    // GL objects go while their context is current, then the context, then its surface.
    if (_context && _context->makeCurrent(_surface.get())) {
        _fbo.reset();
        _program.reset();
        if (_texture)
            _gl->glDeleteTextures(1, &_texture);
        if (_vbo)
            _gl->glDeleteBuffers(1, &_vbo);
        if (_vao)
            _gl->glDeleteVertexArrays(1, &_vao);
        _context->doneCurrent();
    }
    _fbo.reset();
    _program.reset();
    _gl = nullptr;
    _texture = _vbo = _vao = 0;
    _context.reset();
    _surface.reset();
}

bool FrameShrinker::_initGl(QString *reason)
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(3, 3);
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setAlphaBufferSize(8);

    _surface = std::make_unique<QOffscreenSurface>();
    _surface->setFormat(format);
    _surface->create();
    if (!_surface->isValid()) {
        *reason = QStringLiteral("no offscreen surface could be created");
        return false;
    }
    _context = std::make_unique<QOpenGLContext>();
    _context->setFormat(format);
    if (!_context->create()) {
        *reason = QStringLiteral("no OpenGL context could be created");
        return false;
    }
    const QSurfaceFormat got = _context->format();
    if (_context->isOpenGLES() || got.version() < qMakePair(3, 3)) {
        *reason = QStringLiteral("the context is OpenGL %1%2.%3, not 3.3 or later")
                      .arg(_context->isOpenGLES() ? QStringLiteral("ES ") : QString())
                      .arg(got.majorVersion())
                      .arg(got.minorVersion());
        return false;
    }
    if (!_context->makeCurrent(_surface.get())) {
        *reason = QStringLiteral("the OpenGL context could not be made current");
        return false;
    }
    _gl = _context->extraFunctions();

    _program = std::make_unique<QOpenGLShaderProgram>();
    if (!_program->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader)
        || !_program->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader)
        || !_program->link()) {
        *reason = QStringLiteral("the shader program failed: ") + _program->log().trimmed();
        return false;
    }
    _program->bind();
    _program->setUniformValue("textureSampler", 0); // unit 0, for good
    _program->release();
    _uniformFrameSize = _program->uniformLocation("frameSize");
    _uniformFootprint = _program->uniformLocation("footprint");
    const int vertices = _program->attributeLocation("vertices");
    const int texCoords = _program->attributeLocation("texCoords");

    // One buffer: four positions (a strip over the whole viewport), then four texture
    // coordinates, rewritten only when the frame's orientation changes.
    _gl->glGenVertexArrays(1, &_vao);
    _gl->glGenBuffers(1, &_vbo);
    _gl->glBindVertexArray(_vao);
    _gl->glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    _gl->glBufferData(GL_ARRAY_BUFFER, 16 * sizeof(GLfloat), nullptr, GL_DYNAMIC_DRAW);
    _gl->glVertexAttribPointer(GLuint(vertices), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    _gl->glVertexAttribPointer(GLuint(texCoords), 2, GL_FLOAT, GL_FALSE, 0,
                               reinterpret_cast<const void *>(8 * sizeof(GLfloat)));
    _gl->glEnableVertexAttribArray(GLuint(vertices));
    _gl->glEnableVertexAttribArray(GLuint(texCoords));
    _gl->glBindVertexArray(0);

    _gl->glGenTextures(1, &_texture);
    _gl->glBindTexture(GL_TEXTURE_2D, _texture);
    _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);

    if (const GLenum error = _gl->glGetError(); error != GL_NO_ERROR) {
        *reason = QStringLiteral("setting up failed with ") + QLatin1String(glErrorName(error));
        return false;
    }
    _context->doneCurrent();
    return true;
}

void FrameShrinker::_dropGl(const QString &reason)
{
    qWarning() << "OpenGL is not usable, shrinking frames on the CPU instead:" << reason;
    _gpu = false;
    // The objects made so far stay until destruction, where they are freed with the
    // context current; nothing uses them any more.
}

bool FrameShrinker::_makeCurrent()
{
    // QVideoFrame::toImage() renders with a context of Qt's own and leaves that one
    // current, so ours is made current again before every use.
    if (QOpenGLContext::currentContext() == _context.get())
        return true;
    if (_context->makeCurrent(_surface.get()))
        return true;
    _dropGl(QStringLiteral("the OpenGL context could not be made current"));
    return false;
}

bool FrameShrinker::_glOk(const char *step)
{
    const GLenum error = _gl->glGetError();
    if (error == GL_NO_ERROR)
        return true;
    _dropGl(QLatin1String(step) + QStringLiteral(" failed with ") + QLatin1String(glErrorName(error)));
    return false;
}

bool FrameShrinker::load(const QVideoFrame &frame)
{
    _changedAll = true;
    return _load(frame);
}

bool FrameShrinker::load(const QVideoFrame &frame, const QRegion &changed)
{
    if (!_changedAll) {
        _changed += changed;
        // Bounded: frames loaded and never shrunk add up.
        if (_changed.rectCount() > 256)
            _changed = _changed.boundingRect();
    }
    return _load(frame);
}

bool FrameShrinker::_load(const QVideoFrame &frame)
{
    _release();
    const QVideoFrameFormat format = frame.surfaceFormat();
    const DirectFormat *direct = directFormat(frame.pixelFormat());
    // A surface turned by quarters or mirrored is read as it lies too (a screen on
    // its side sends such frames all day). What Qt's conversion honours is the
    // surface's rotation, mirroring and scan-line order; the frame's own display
    // hints it leaves alone, and so do we.
    bool unmappable = false;
    if (direct) {
        _mapped = frame;
        unmappable = !_mapped.map(QVideoFrame::ReadOnly);
        if (!unmappable) {
            if (_mapped.planeCount() >= 1 && _mapped.bits(0) && _mapped.bytesPerLine(0) % 4 == 0
                && _mapped.mappedBytes(0) >= _mapped.bytesPerLine(0) * (frame.height() - 1) + 4 * frame.width()) {
                _view.bits = _mapped.bits(0);
                _view.bytesPerLine = _mapped.bytesPerLine(0);
                _view.size = frame.size();
                std::copy(std::begin(direct->channel), std::end(direct->channel), _view.channel);
                _orient(format, _view, _transposed);
            } else {
                _mapped.unmap();
            }
        }
        if (!_view.bits)
            _mapped = QVideoFrame();
    }
    // A frame that cannot be mapped cannot be converted either; Qt 6.8's conversion
    // would read it all the same and crash.
    if (unmappable) {
        _keptValid = false;
        return false;
    }
    if (!_view.bits) {
        // Converted upright: the frame's damage, as it lies, does not apply.
        _changedAll = true;
        _converted = frame.toImage();
        if (_converted.isNull()) {
            _keptValid = false;
            return false;
        }
        if (_converted.format() != QImage::Format_RGB32 && _converted.format() != QImage::Format_ARGB32
            && _converted.format() != QImage::Format_RGBX8888 && _converted.format() != QImage::Format_RGBA8888)
            _converted.convertTo(QImage::Format_RGB32);
        const bool rgba = _converted.format() == QImage::Format_RGBX8888
                       || _converted.format() == QImage::Format_RGBA8888;
        const std::initializer_list<int> order = rgba ? std::initializer_list<int>{0, 1, 2}
                                                      : std::initializer_list<int>{2, 1, 0};
        std::copy(order.begin(), order.end(), _view.channel);
        _view.bits = _converted.constBits();
        _view.bytesPerLine = _converted.bytesPerLine();
        _view.size = _converted.size();
    }
    // A failed upload has switched to the CPU, which reads the same view.
    if (_gpu)
        _upload();
    return true;
}

bool FrameShrinker::_upload()
{
    if (!_makeCurrent())
        return false;
    _gl->glBindTexture(GL_TEXTURE_2D, _texture);
    if (_textureSize != _view.size) {
        _gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, _view.size.width(), _view.size.height(), 0,
                          GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        _textureSize = _view.size;
    }
    if (!std::equal(std::begin(_textureChannels), std::end(_textureChannels), _view.channel)) {
        static const GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
        _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, swizzle[_view.channel[0]]);
        _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, swizzle[_view.channel[1]]);
        _gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, swizzle[_view.channel[2]]);
        std::copy(std::begin(_view.channel), std::end(_view.channel), _textureChannels);
    }
    _gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    _gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(_view.bytesPerLine / 4));
    _gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, _view.size.width(), _view.size.height(), GL_RGBA,
                         GL_UNSIGNED_BYTE, _view.bits);
    _gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (!_glOk("uploading the frame")) {
        _textureSize = QSize();
        return false;
    }
    return true;
}

void FrameShrinker::shrink(QSize picture)
{
    _pictureSize = picture;
    _drawn = false;
    _rowsAveraged = 0;
    if (picture.isEmpty() || _view.size.isEmpty()) {
        _picture = QImage();
        _keptValid = false;
        return;
    }
    if (_gpu) {
        // The GPU averages the whole frame; what the CPU kept is older than its picture.
        _keptValid = false;
        _shrinkGpu(picture);
    }
    if (!_gpu)
        _shrinkCpu(picture);
}

void FrameShrinker::_shrinkGpu(QSize upright)
{
    if (!_makeCurrent())
        return;
    const QSize picture = _transposed ? upright.transposed() : upright;
    if (!_fbo || _fbo->size() != picture) {
        _fbo.reset();
        _fbo = std::make_unique<QOpenGLFramebufferObject>(picture, QOpenGLFramebufferObject::NoAttachment,
                                                          GL_TEXTURE_2D, GL_RGBA8);
        if (!_fbo->isValid()) {
            _fbo.reset();
            _dropGl(QStringLiteral("no framebuffer object of %1x%2 could be made")
                        .arg(picture.width())
                        .arg(picture.height()));
            return;
        }
    }
    // Viewport row 0 is the first row glReadPixels returns, so it gets the frame's
    // top: with the rows in memory order that is texture row 0, unless the frame is
    // stored bottom-up. Mirroring swaps the columns the same way.
    if (!_vboFilled || _vboMirrored != _view.mirrored || _vboBottomUp != _view.bottomUp) {
        const GLfloat l = _view.mirrored ? 1.f : 0.f, r = 1.f - l;
        const GLfloat b = _view.bottomUp ? 1.f : 0.f, t = 1.f - b;
        const GLfloat quad[16] = {-1, -1, 1, -1, -1, 1, 1, 1, l, b, r, b, l, t, r, t};
        _gl->glBindBuffer(GL_ARRAY_BUFFER, _vbo);
        _gl->glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof quad, quad);
        _vboMirrored = _view.mirrored;
        _vboBottomUp = _view.bottomUp;
        _vboFilled = true;
    }
    _fbo->bind();
    _gl->glViewport(0, 0, picture.width(), picture.height());
    _program->bind();
    _program->setUniformValue(_uniformFrameSize, GLfloat(_view.size.width()), GLfloat(_view.size.height()));
    _program->setUniformValue(_uniformFootprint, GLfloat(double(_view.size.width()) / picture.width()),
                              GLfloat(double(_view.size.height()) / picture.height()));
    _gl->glActiveTexture(GL_TEXTURE0);
    _gl->glBindTexture(GL_TEXTURE_2D, _texture);
    _gl->glBindVertexArray(_vao);
    _gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    _gl->glBindVertexArray(0);
    _program->release();
    _fbo->release();
    _drawn = _glOk("drawing the picture");
}

void FrameShrinker::_shrinkCpu(QSize picture)
{
    QImage &target = _transposed ? _lying : _picture;
    const QSize size = _transposed ? picture.transposed() : picture;
    // The rows the damage misses are kept only from a picture of this very frame
    // geometry, orientation and channel order, with every change since it known.
    const bool keep = _keptValid && !_changedAll && _keptPicture == picture && _keptTransposed == _transposed
        && _kept.size == _view.size && _kept.mirrored == _view.mirrored && _kept.bottomUp == _view.bottomUp
        && std::equal(std::begin(_kept.channel), std::end(_kept.channel), _view.channel) && target.size() == size
        && target.format() == QImage::Format_RGB32;
    if (target.size() != size || target.format() != QImage::Format_RGB32)
        target = QImage(size, QImage::Format_RGB32);
    if (keep) {
        for (const auto &[from, to] : _changedRows(size.height())) {
            _average.shrinkRows(_view, target, from, to);
            _rowsAveraged += to - from;
        }
    } else {
        _average.shrink(_view, target);
        _rowsAveraged = size.height();
    }
    _kept = _view;
    _kept.bits = nullptr;
    _keptPicture = picture;
    _keptTransposed = _transposed;
    _keptValid = true;
    _changed = QRegion();
    _changedAll = false;
    if (_transposed)
        _transposeInto(_lying);
}

std::vector<std::pair<int, int>> FrameShrinker::_changedRows(int pictureRows) const
{
    // Picture row y covers the frame's rows [y * H / h, (y + 1) * H / h) as the view
    // reads them (bottom row first when the frame is stored bottom-up), and every
    // frame row that meets that span at all: rows [a, b) reach picture rows
    // floor(a * h / H) to ceil(b * h / H). Mirroring moves columns only.
    const qint64 frameRows = _view.size.height(), h = pictureRows;
    std::vector<std::pair<int, int>> rows;
    for (const QRect &rect : _changed) {
        qint64 a = std::max(0, rect.top()), b = std::min<qint64>(frameRows, qint64(rect.bottom()) + 1);
        if (a >= b)
            continue; // whole rows are averaged again: the columns do not matter
        if (_view.bottomUp)
            std::tie(a, b) = std::pair(frameRows - b, frameRows - a);
        rows.emplace_back(int(a * h / frameRows), int(std::min(h, (b * h + frameRows - 1) / frameRows)));
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto &run : rows) {
        if (!merged.empty() && run.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, run.second);
        else
            merged.push_back(run);
    }
    return merged;
}

void FrameShrinker::_orient(const QVideoFrameFormat &format, View &view, bool &transposed)
{
    // A surface shows its memory in scan-line order, turned clockwise by the
    // rotation, then mirrored: what Qt's video output draws (its GPU conversion does
    // the same; its CPU conversion mirrors before it turns). Each step is kept as the
    // view's flags: a quarter turn of the view, (x, y) -> (y, h-1-x), is its
    // transposition read bottom-up (or, once transposed, right to left); mirroring a
    // transposed view reverses the order of its rows.
    transposed = false;
    view.mirrored = false;
    view.bottomUp = format.scanLineDirection() == QVideoFrameFormat::BottomToTop;
    const int quarters = int(format.rotation()) / 90;
    for (int i = 0; i < quarters; ++i) {
        if (transposed)
            view.mirrored = !view.mirrored;
        else
            view.bottomUp = !view.bottomUp;
        transposed = !transposed;
    }
    if (format.isMirrored()) {
        if (transposed)
            view.bottomUp = !view.bottomUp;
        else
            view.mirrored = !view.mirrored;
    }
}

void FrameShrinker::_transposeInto(const QImage &shrunk)
{
    const QSize size = shrunk.size().transposed();
    if (_picture.size() != size || _picture.format() != QImage::Format_RGB32)
        _picture = QImage(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *out = reinterpret_cast<QRgb *>(_picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            out[x] = reinterpret_cast<const QRgb *>(shrunk.constScanLine(x))[y];
    }
}

const QImage &FrameShrinker::readBack()
{
    if (_gpu && _drawn && !_makeCurrent())
        _shrinkCpu(_pictureSize);
    else if (_gpu && _drawn) {
        QImage &target = _transposed ? _lying : _picture;
        const QSize size = _transposed ? _pictureSize.transposed() : _pictureSize;
        if (target.size() != size || target.format() != QImage::Format_RGB32)
            target = QImage(size, QImage::Format_RGB32);
        // BGRA packed into a 32-bit word, blue lowest, is exactly QRgb on any byte
        // order; the shader writes alpha 1, which RGB32 requires.
        _fbo->bind();
        _gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        _gl->glReadPixels(0, 0, size.width(), size.height(), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, target.bits());
        _fbo->release();
        if (!_glOk("reading the picture back"))
            _shrinkCpu(_pictureSize);
        else if (_transposed)
            _transposeInto(_lying);
    }
    _drawn = false;
    _release();
    if (_context && QOpenGLContext::currentContext() == _context.get())
        _context->doneCurrent();
    return _picture;
}

const QImage &FrameShrinker::shrinkFrame(const QVideoFrame &frame, const QRegion &changed, QSize picture)
{
    if (!load(frame, changed)) {
        _picture = QImage();
        return _picture;
    }
    shrink(picture);
    return readBack();
}

const QImage &FrameShrinker::shrinkFrame(const QVideoFrame &frame, QSize picture)
{
    if (!load(frame)) {
        _picture = QImage();
        return _picture;
    }
    shrink(picture);
    return readBack();
}

void FrameShrinker::finish()
{
    if (_gpu && _makeCurrent())
        _gl->glFinish();
}

void FrameShrinker::_release()
{
    if (_mapped.isMapped())
        _mapped.unmap();
    _mapped = QVideoFrame();
    _converted = QImage();
    _view = View();
    _transposed = false;
}
