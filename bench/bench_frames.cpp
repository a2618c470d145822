// bench-frames: what one processed frame costs, step by step, on this machine's
// OpenGL (llvmpipe on a plain X server), for the pipeline as built and for the
// straightforward sequence beside it: toImage, a CPU flip of the whole frame, a new
// mipmapped texture per frame, fbo.toImage() with another flip, PNG at Qt's default.
// Prints Markdown tables of median milliseconds. Not part of the test suite.
//
//   scripts/bench.sh [rounds]
#include "WaylandGrabber.h"
#include "frameshrinker.h"
#include "hyperionclient.h"
#include "lumavane.h"

#include "framefixtures.h"

#include <QAbstractVideoBuffer>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QScreen>
#include <QTcpSocket>
#include <QThread>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A BGRX frame in plain memory, the way screen capture hands frames over: mapping it
// is free, and Qt's conversion has to do the real work (a QVideoFrame made from a
// QImage would give that image straight back).
class MemoryBuffer : public QAbstractVideoBuffer
{
public:
    explicit MemoryBuffer(const QImage &rgb32)
        : _image(rgb32)
        , _format(rgb32.size(), QVideoFrameFormat::Format_BGRX8888)
    {
    }
    MapData map(QVideoFrame::MapMode) override
    {
        MapData d;
        d.planeCount = 1;
        d.bytesPerLine[0] = int(_image.bytesPerLine());
        d.data[0] = _image.bits();
        d.dataSize[0] = int(_image.sizeInBytes());
        return d;
    }
    QVideoFrameFormat format() const override { return _format; }

private:
    QImage _image;
    QVideoFrameFormat _format;
};

QImage contentOf(const char *content, QSize size)
{
    return qstrcmp(content, "photo") == 0 ? fixtures::photoLike(size) : fixtures::desktopLike(size);
}

QVideoFrame frameOf(const QImage &img)
{
    return QVideoFrame(std::make_unique<MemoryBuffer>(img));
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Per-step samples in milliseconds.
struct Steps {
    std::map<std::string, std::vector<double>> ms;
    void add(const std::string &step, double value) { ms[step].push_back(value); }
    double at(const std::string &step) const
    {
        const auto it = ms.find(step);
        return it == ms.end() ? 0 : median(it->second);
    }
};

class Stopwatch
{
public:
    Stopwatch() { _t.start(); }
    double lap()
    {
        const qint64 ns = _t.nsecsElapsed();
        _t.restart();
        return double(ns) / 1e6;
    }

private:
    QElapsedTimer _t;
};

QByteArray encodePng(const QImage &img, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (quality >= 0)
        writer.setQuality(quality);
    writer.write(img);
    return out;
}

// A Hyperion stand-in on loopback that reads and drops everything, on its own thread
// so the client's blocking send sees a reader as a real server would be.
class Sink
{
public:
    Sink()
    {
        _listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        _port = ntohs(addr.sin_port);
        ::listen(_listen, 8);
        _thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(_listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([fd] {
                    std::vector<char> buf(1 << 20);
                    while (::read(fd, buf.data(), buf.size()) > 0) {
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~Sink()
    {
        ::shutdown(_listen, SHUT_RDWR);
        ::close(_listen);
        _thread.join();
    }
    quint16 port() const { return _port; }

private:
    int _listen = -1;
    quint16 _port = 0;
    std::thread _thread;
};

// The straightforward sequence, with the same context kind and a program that samples
// the mipmapped texture once per output pixel.
class NaiveSequence
{
public:
    NaiveSequence()
    {
        QSurfaceFormat format;
        format.setRenderableType(QSurfaceFormat::OpenGL);
        format.setProfile(QSurfaceFormat::CoreProfile);
        format.setVersion(3, 3);
        format.setDepthBufferSize(24);
        format.setStencilBufferSize(8);
        _surface.setFormat(format);
        _surface.create();
        _context.setFormat(format);
        _context.create();
        _context.makeCurrent(&_surface);
        _gl = _context.extraFunctions();
        _program.addShaderFromSourceCode(QOpenGLShader::Vertex, "#version 330 core\n"
                                                                "in vec4 vertices;\nin vec2 texCoords;\nout vec2 v_texCoords;\n"
                                                                "void main() { gl_Position = vertices; v_texCoords = texCoords; }\n");
        _program.addShaderFromSourceCode(QOpenGLShader::Fragment,
                                         "#version 330 core\nuniform sampler2D textureSampler;\nin vec2 v_texCoords;\n"
                                         "out vec4 fragColor;\nvoid main() { fragColor = texture(textureSampler, v_texCoords); }\n");
        _program.link();
        static const GLfloat quad[16] = {-1, -1, 1, -1, -1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0};
        _gl->glGenVertexArrays(1, &_vao);
        _gl->glGenBuffers(1, &_vbo);
        _gl->glBindVertexArray(_vao);
        _gl->glBindBuffer(GL_ARRAY_BUFFER, _vbo);
        _gl->glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        const GLuint v = GLuint(_program.attributeLocation("vertices"));
        const GLuint t = GLuint(_program.attributeLocation("texCoords"));
        _gl->glVertexAttribPointer(v, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        _gl->glVertexAttribPointer(t, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void *>(8 * sizeof(GLfloat)));
        _gl->glEnableVertexAttribArray(v);
        _gl->glEnableVertexAttribArray(t);
        _gl->glBindVertexArray(0);
    }
    ~NaiveSequence()
    {
        _context.makeCurrent(&_surface);
        _fbo.reset();
        _texture.reset();
        _gl->glDeleteBuffers(1, &_vbo);
        _gl->glDeleteVertexArrays(1, &_vao);
        _context.doneCurrent();
    }

    QImage run(const QVideoFrame &frame, int scale, Steps &steps)
    {
        Stopwatch sw;
        const QImage image = frame.toImage();
        const QImage flipped = image.flipped(Qt::Vertical);
        steps.add("convert", sw.lap());
        _context.makeCurrent(&_surface);
        const QSize picture(image.width() / scale, image.height() / scale);
        if (!_fbo || _fbo->size() != picture)
            _fbo = std::make_unique<QOpenGLFramebufferObject>(picture, QOpenGLFramebufferObject::CombinedDepthStencil);
        _texture.reset();
        _texture = std::make_unique<QOpenGLTexture>(QOpenGLTexture::Target2D);
        _texture->setData(flipped);
        _gl->glFinish();
        steps.add("upload", sw.lap());
        _fbo->bind();
        _gl->glViewport(0, 0, picture.width(), picture.height());
        _gl->glClearColor(0, 0, 0, 1);
        _gl->glClear(GL_COLOR_BUFFER_BIT);
        _program.bind();
        _program.setUniformValue("textureSampler", 0);
        _gl->glActiveTexture(GL_TEXTURE0);
        _texture->bind();
        _gl->glBindVertexArray(_vao);
        _gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        _gl->glBindVertexArray(0);
        _program.release();
        _fbo->release();
        _gl->glFinish();
        steps.add("shrink", sw.lap());
        const QImage result = _fbo->toImage().flipped(Qt::Vertical);
        _context.doneCurrent();
        steps.add("read-back", sw.lap());
        return result;
    }

private:
    QOffscreenSurface _surface;
    QOpenGLContext _context;
    QOpenGLShaderProgram _program;
    std::unique_ptr<QOpenGLFramebufferObject> _fbo;
    std::unique_ptr<QOpenGLTexture> _texture;
    QOpenGLExtraFunctions *_gl = nullptr;
    GLuint _vao = 0, _vbo = 0;
};

void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The client logs every command; only warnings and worse are worth showing here.
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

void send(HyperionClient &client, const QImage &picture, const QByteArray &png)
{
    client.setImgSize(picture.width(), picture.height());
    client.sendImage(reinterpret_cast<const uchar *>(png.constData()), int(png.size()));
}

// The same quality the pipeline uses (see lumavane.cpp).
constexpr int kPipelinePngQuality = 89;

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qInstallMessageHandler(quietDebug);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;

    Sink sink;
    HyperionClient client(QStringLiteral("127.0.0.1"), sink.port(), 100);
    while (QTcpSocket *s = client.findChild<QTcpSocket *>()) {
        if (s->state() == QAbstractSocket::ConnectedState)
            break;
        app.processEvents(QEventLoop::WaitForMoreEvents, 100);
    }

    FrameShrinker shrinker(FrameShrinker::Backend::GpuOnly);
    FrameShrinker cpuShrinker(FrameShrinker::Backend::CpuOnly);
    std::printf("OpenGL: %s; %d cores; %d rounds per row; divisor 8; median ms per frame\n\n",
                shrinker.usesGpu() ? "yes" : "NO (CPU fallback)", QThread::idealThreadCount(), rounds);
    NaiveSequence naive;

    // The whole real slot as well: a pipeline sending to its own loopback sink.
    Sink pipelineSink;
    OptionMap options{{QStringLiteral("a"), QStringLiteral("127.0.0.1")},
                      {QStringLiteral("p"), QString::number(pipelineSink.port())}};
    Lumavane pipeline(options);
    // Its screen capture would compete for the cores; the frames come from here.
    delete pipeline.findChild<WaylandGrabber *>();
    QElapsedTimer waitConnect;
    waitConnect.start();
    while (waitConnect.elapsed() < 3000)
        app.processEvents(QEventLoop::AllEvents, 50);

    std::printf("| frame | content | path | map/convert | upload | shrink | read-back | PNG | base64 | send | "
                "total | real slot | PNG bytes | memcpy of frame |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    struct Ratio {
        QString what;
        double ours, naive, slot, cpu;
    };
    std::vector<Ratio> ratios;
    for (const QSize size : {QSize(1920, 1080), QSize(2560, 1440), QSize(3840, 2160)}) {
        for (const char *content : {"desktop", "photo"}) {
            const QImage img = contentOf(content, size);
            const QVideoFrame frame = frameOf(img);
            const QSize picture = size / 8;
            // The real slot leaves out a picture equal to the last one sent, so it
            // gets this frame and a twin with a different first footprint in turns.
            QImage twinImage = img.copy();
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    twinImage.setPixel(x, y, ~twinImage.pixel(x, y) | 0xff000000u);
            const QVideoFrame twin = frameOf(twinImage);

            std::vector<double> copies;
            QByteArray copy(img.sizeInBytes(), Qt::Uninitialized);
            for (int i = 0; i < rounds; ++i) {
                Stopwatch sw;
                std::memcpy(copy.data(), img.constBits(), size_t(img.sizeInBytes()));
                copies.push_back(sw.lap());
            }

            // The CPU fallback, for machines without a usable OpenGL.
            std::vector<double> cpuTimes;
            for (int i = 0; i < rounds; ++i) {
                Stopwatch sw;
                cpuShrinker.shrinkFrame(frame, picture);
                cpuTimes.push_back(sw.lap());
            }

            Steps ours, plain;
            std::vector<double> slot;
            qsizetype ourBytes = 0, plainBytes = 0;
            for (int i = 0; i < rounds + 2; ++i) {
                const bool warm = i < 2; // first rounds allocate and compile
                Steps scratchOurs, scratchPlain;
                Steps &o = warm ? scratchOurs : ours;
                Stopwatch sw;
                shrinker.load(frame);
                shrinker.finish();
                o.add("upload", sw.lap());
                shrinker.shrink(picture);
                shrinker.finish();
                o.add("shrink", sw.lap());
                const QImage &pic = shrinker.readBack();
                o.add("read-back", sw.lap());
                const QByteArray png = encodePng(pic, kPipelinePngQuality);
                o.add("PNG", sw.lap());
                const QByteArray b64 = png.toBase64();
                o.add("base64", sw.lap());
                send(client, pic, png); // encodes base64 again, as every send does
                o.add("send", sw.lap() - o.ms["base64"].back());
                ourBytes = png.size();

                Steps &n = warm ? scratchPlain : plain;
                const QImage naivePic = naive.run(frame, 8, n);
                sw.lap();
                const QByteArray naivePng = encodePng(naivePic, -1);
                n.add("PNG", sw.lap());
                const QByteArray naiveB64 = naivePng.toBase64();
                n.add("base64", sw.lap());
                send(client, naivePic, naivePng);
                n.add("send", sw.lap() - n.ms["base64"].back());
                plainBytes = naivePng.size();

                QMetaObject::invokeMethod(&pipeline, "_processFrame", Qt::DirectConnection,
                                          Q_ARG(QVideoFrame, i % 2 ? twin : frame));
                if (!warm)
                    slot.push_back(sw.lap());
                app.processEvents();
            }
            auto total = [](const Steps &s) {
                double t = 0;
                for (const auto &kv : s.ms)
                    t += median(kv.second);
                return t;
            };
            const double ourTotal = total(ours), naiveTotal = total(plain);
            const QString frameName = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            std::printf("| %s | %s | pipeline | – | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | **%.2f** | %.2f | %lld | %.2f |\n",
                        qPrintable(frameName), content, ours.at("upload"), ours.at("shrink"), ours.at("read-back"),
                        ours.at("PNG"), ours.at("base64"), ours.at("send"), ourTotal, median(slot),
                        static_cast<long long>(ourBytes), median(copies));
            std::printf("| %s | %s | straightforward | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | **%.2f** | – | %lld | |\n",
                        qPrintable(frameName), content, plain.at("convert"), plain.at("upload"), plain.at("shrink"),
                        plain.at("read-back"), plain.at("PNG"), plain.at("base64"), plain.at("send"), naiveTotal,
                        static_cast<long long>(plainBytes));
            ratios.push_back(
                {frameName + QLatin1Char(' ') + QLatin1String(content), ourTotal, naiveTotal, median(slot), median(cpuTimes)});
            std::fflush(stdout);
        }
    }
    std::printf("\n| frame | straightforward / pipeline | CPU fallback: map + shrink |\n|---|---:|---:|\n");
    for (const Ratio &r : ratios)
        std::printf("| %s | %.1fx | %.2f |\n", qPrintable(r.what), r.naive / r.ours, r.cpu);

    // The encoder setting: time against size on the picture of a 1080p frame.
    std::printf("\nPNG of the 240x135 picture by QImageWriter quality (zlib level = (100 - q) * 9 / 91; 90 and above "
                "store uncompressed)\n\n| content | format | quality | zlib level | ms | bytes |\n|---|---|---:|---:|---:|---:|\n");
    for (const char *content : {"desktop", "photo"}) {
        const QImage img = contentOf(content, {1920, 1080});
        const QImage pic = shrinker.shrinkFrame(frameOf(img), {240, 135}).copy();
        for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
            const QImage input = pic.convertToFormat(format);
            for (const int quality : {-1, 89, 79, 69, 50, 0}) {
                std::vector<double> t;
                qsizetype bytes = 0;
                for (int i = 0; i < rounds; ++i) {
                    Stopwatch sw;
                    bytes = encodePng(input, quality).size();
                    t.push_back(sw.lap());
                }
                const int level = quality < 0 ? 6 : (100 - quality) * 9 / 91;
                std::printf("| %s | %s | %s | %d | %.2f | %lld |\n", content,
                            format == QImage::Format_RGB32 ? "RGB32" : "ARGB32",
                            quality < 0 ? "default" : qPrintable(QString::number(quality)), level, median(t),
                            static_cast<long long>(bytes));
            }
        }
    }
    return 0;
}
