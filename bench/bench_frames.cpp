// bench-frames: what one processed frame costs, step by step, on this machine's
// OpenGL (llvmpipe on a plain X server), for the path lumavane takes (FrameShrinker
// with its automatic choice, PngEncoder, the client) and, in the same run, for the
// straightforward sequence beside it: toImage, a CPU flip of the whole frame, a new
// mipmapped texture per frame, fbo.toImage() with another flip, PNG at Qt's default.
// Both shrink backends are timed on their own too, so either can be compared.
//
// A second table gives how the front end (frame to picture, before PNG) grows with
// the frame size and the divisor, whole and fractional footprints alike, and how far
// each picture lies from the exact area average.
//
// Every step is timed in wall time and in CPU time of the whole process, so work
// spread over threads (llvmpipe's, or a shrink of our own) shows what it costs.
// Prints Markdown tables of medians. Not part of the test suite; see bench/README.md.
//
//   scripts/bench.sh [--cpus 0,1] [--only frames] [rounds]
#include "areaaverage.h"
#include "framesource.h"
#include "frameshrinker.h"
#include "hyperionclient.h"
#include "lumavane.h"
#include "pngencoder.h"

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
#include <QPainter>
#include <QTcpSocket>
#include <QThread>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ctime>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <string>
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

double msOf(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Wall time and CPU time of the whole process (every thread: llvmpipe's workers, a
// shrink split over threads), in milliseconds.
struct Instant {
    double wall = msOf(CLOCK_MONOTONIC);
    double cpu = msOf(CLOCK_PROCESS_CPUTIME_ID);
};

// Samples of one path: per step and per whole frame, wall and CPU milliseconds.
struct Samples {
    std::map<std::string, std::vector<double>> wall, cpu;
    std::vector<double> totalWall, totalCpu, frontWall, frontCpu;
    double at(const std::string &step) const
    {
        const auto it = wall.find(step);
        return it == wall.end() ? -1 : median(it->second);
    }
};

// Times the steps of one frame one after another; steps marked as not part of the
// frame's own work (the extra base64 kept apart for its column) are left out of the
// frame's totals.
class Meter
{
public:
    explicit Meter(Samples *into)
        : _into(into)
    {
    }
    void step(const std::string &name, bool counts = true, bool frontEnd = false)
    {
        const Instant now;
        const double wall = now.wall - _last.wall, cpu = now.cpu - _last.cpu;
        if (_into) {
            _into->wall[name].push_back(wall);
            _into->cpu[name].push_back(cpu);
        }
        if (counts) {
            _wall += wall;
            _cpu += cpu;
        }
        if (frontEnd) {
            _frontWall += wall;
            _frontCpu += cpu;
        }
        _last = now;
    }
    // A step whose time is another step's less a part measured on its own.
    void adjust(const std::string &name, double wall, double cpu)
    {
        if (_into) {
            _into->wall[name].back() -= wall;
            _into->cpu[name].back() -= cpu;
        }
    }
    void done()
    {
        if (!_into)
            return;
        _into->totalWall.push_back(_wall);
        _into->totalCpu.push_back(_cpu);
        _into->frontWall.push_back(_frontWall);
        _into->frontCpu.push_back(_frontCpu);
    }
    double lastWall(const std::string &name) const { return _into ? _into->wall[name].back() : 0; }
    double lastCpu(const std::string &name) const { return _into ? _into->cpu[name].back() : 0; }

private:
    Samples *_into;
    Instant _last;
    double _wall = 0, _cpu = 0, _frontWall = 0, _frontCpu = 0;
};

QByteArray qtPng(const QImage &img)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.write(img);
    return out;
}

// A Hyperion stand-in on loopback that reads and drops everything, on its own thread
// so the client's send sees a reader as a real server would be.
// The pipeline's frames come from the benchmark, which calls its slot itself.
class BenchSource : public FrameSource
{
public:
    void start() override {}
    void setRetrying(bool) override {}
};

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
        _ok = _context.create() && _context.makeCurrent(&_surface);
        if (!_ok)
            return;
        _gl = _context.extraFunctions();
        _renderer = QByteArray(reinterpret_cast<const char *>(_gl->glGetString(GL_RENDERER)));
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
        _context.doneCurrent();
    }
    ~NaiveSequence()
    {
        if (!_ok)
            return;
        _context.makeCurrent(&_surface);
        _fbo.reset();
        _texture.reset();
        _gl->glDeleteBuffers(1, &_vbo);
        _gl->glDeleteVertexArrays(1, &_vao);
        _context.doneCurrent();
    }
    bool ok() const { return _ok; }
    QByteArray renderer() const { return _renderer; }

    QImage run(const QVideoFrame &frame, int scale, Meter &m)
    {
        const QImage image = frame.toImage();
        const QImage flipped = fixtures::flipped(image, Qt::Vertical);
        m.step("convert", true, true);
        _context.makeCurrent(&_surface);
        const QSize picture(image.width() / scale, image.height() / scale);
        if (!_fbo || _fbo->size() != picture)
            _fbo = std::make_unique<QOpenGLFramebufferObject>(picture, QOpenGLFramebufferObject::CombinedDepthStencil);
        _texture.reset();
        _texture = std::make_unique<QOpenGLTexture>(QOpenGLTexture::Target2D);
        _texture->setData(flipped);
        _gl->glFinish();
        m.step("upload", true, true);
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
        m.step("shrink", true, true);
        const QImage result = fixtures::flipped(_fbo->toImage(), Qt::Vertical);
        _context.doneCurrent();
        m.step("read-back", true, true);
        return result;
    }

private:
    QOffscreenSurface _surface;
    QOpenGLContext _context;
    QOpenGLShaderProgram _program;
    std::unique_ptr<QOpenGLFramebufferObject> _fbo;
    std::unique_ptr<QOpenGLTexture> _texture;
    QOpenGLExtraFunctions *_gl = nullptr;
    QByteArray _renderer;
    GLuint _vao = 0, _vbo = 0;
    bool _ok = false;
};

void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // The client logs every command and every connection; only warnings and worse
    // are worth showing beside the tables.
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Lets the event loop hand the last command to the socket, so every send starts as
// lumavane's does at a server that keeps up.
void drain(HyperionClient &client)
{
    QElapsedTimer t;
    t.start();
    while (!client.isIdle() && t.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
}

// What lumavane does with a frame (see Lumavane::_sendPicture): load (map, and on the
// GPU upload), shrink, read back, PNG, send; the send's base64 is also timed apart.
QImage runChosen(FrameShrinker &shrinker, PngEncoder &png, HyperionClient &client, const QVideoFrame &frame,
                 int divisor, Meter &m, qsizetype *bytes)
{
    shrinker.load(frame);
    shrinker.finish();
    m.step(shrinker.usesGpu() ? "upload" : "map", true, true);
    const QSize size = shrinker.frameSize();
    shrinker.shrink(QSize(size.width() / divisor, size.height() / divisor));
    shrinker.finish();
    m.step("shrink", true, true);
    const QImage &picture = shrinker.readBack();
    m.step("read-back", true, true);
    const QByteArray &file = png.encode(picture);
    m.step("PNG");
    const QByteArray b64 = file.toBase64();
    m.step("base64", false);
    client.setImgSize(picture.width(), picture.height());
    client.sendImage(reinterpret_cast<const uchar *>(file.constData()), int(file.size()));
    m.step("send");
    m.adjust("send", m.lastWall("base64"), m.lastCpu("base64"));
    *bytes = file.size();
    return picture;
}

QImage runStraightforward(NaiveSequence &naive, HyperionClient &client, const QVideoFrame &frame, int divisor,
                          Meter &m, qsizetype *bytes)
{
    const QImage picture = naive.run(frame, divisor, m);
    const QByteArray file = qtPng(picture);
    m.step("PNG");
    const QByteArray b64 = file.toBase64();
    m.step("base64", false);
    client.setImgSize(picture.width(), picture.height());
    client.sendImage(reinterpret_cast<const uchar *>(file.constData()), int(file.size()));
    m.step("send");
    m.adjust("send", m.lastWall("base64"), m.lastCpu("base64"));
    *bytes = file.size();
    return picture;
}

// One copy of the whole frame, median: cheap, so it gets more rounds than the rows
// (a single copy of a few milliseconds is easily disturbed on a shared machine).
double memcpyMs(const QImage &img, int rounds)
{
    rounds = std::max(31, 3 * rounds);
    std::vector<char> copy(size_t(img.sizeInBytes()));
    std::memcpy(copy.data(), img.constBits(), copy.size()); // touch every page first
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const Instant a;
        std::memcpy(copy.data(), img.constBits(), copy.size());
        // The copy is never read: without this the compiler may leave it out.
        asm volatile("" : : "r"(copy.data()) : "memory");
        t.push_back(Instant().wall - a.wall);
    }
    return median(t);
}

// Pushes a frame out of the processor's caches by writing and reading a buffer larger
// than any of them.
void evictCaches()
{
    static std::vector<char> junk(size_t(128) << 20);
    static char salt = 0;
    std::memset(junk.data(), ++salt, junk.size());
    long sum = 0;
    for (size_t i = 0; i < junk.size(); i += 64)
        sum += junk[i];
    asm volatile("" : : "r"(sum) : "memory");
}

// The exact area average in double, unrounded, three channels per pixel: each
// picture pixel is the mean of its footprint, texels weighed by how much of them it
// covers. Separable: rows of the footprint are summed first, then the columns.
std::vector<double> exactAverage(const QImage &src, QSize out)
{
    const int sw = src.width(), sh = src.height(), w = out.width(), h = out.height();
    const double fx = double(sw) / w, fy = double(sh) / h;
    std::vector<double> result(size_t(w) * size_t(h) * 3);
    std::vector<double> row(size_t(sw) * 3);
    for (int oy = 0; oy < h; ++oy) {
        std::fill(row.begin(), row.end(), 0.0);
        const double y0 = oy * fy, y1 = (oy + 1) * fy;
        for (int sy = int(std::floor(y0)); sy < std::min(sh, int(std::ceil(y1))); ++sy) {
            const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
            if (wy <= 0)
                continue;
            const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(sy));
            for (int x = 0; x < sw; ++x) {
                row[size_t(3 * x)] += wy * qRed(line[x]);
                row[size_t(3 * x + 1)] += wy * qGreen(line[x]);
                row[size_t(3 * x + 2)] += wy * qBlue(line[x]);
            }
        }
        for (int ox = 0; ox < w; ++ox) {
            const double x0 = ox * fx, x1 = (ox + 1) * fx;
            double sum[3] = {0, 0, 0};
            for (int sx = int(std::floor(x0)); sx < std::min(sw, int(std::ceil(x1))); ++sx) {
                const double wx = std::min(x1, sx + 1.0) - std::max(x0, double(sx));
                if (wx <= 0)
                    continue;
                for (int c = 0; c < 3; ++c)
                    sum[c] += wx * row[size_t(3 * sx + c)];
            }
            for (int c = 0; c < 3; ++c)
                result[(size_t(oy) * size_t(w) + size_t(ox)) * 3 + size_t(c)] = sum[c] / (fx * fy);
        }
    }
    return result;
}

// The largest distance of any channel of the picture from the exact average, in
// levels; -1 when the picture has the wrong size.
double worstError(const QImage &picture, const std::vector<double> &exact, QSize out)
{
    if (picture.size() != out)
        return -1;
    double worst = 0;
    for (int y = 0; y < out.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const double *e = exact.data() + (size_t(y) * size_t(out.width()) + size_t(x)) * 3;
            worst = std::max({worst, std::abs(qRed(line[x]) - e[0]), std::abs(qGreen(line[x]) - e[1]),
                              std::abs(qBlue(line[x]) - e[2])});
        }
    }
    return worst;
}

int cpusAllowed()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

QString dimensions(QSize s)
{
    return QStringLiteral("%1×%2").arg(s.width()).arg(s.height());
}

std::string cell(double v, int decimals = 2)
{
    if (v < 0)
        return "–";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

struct Options {
    int rounds = 15;
    int growthRounds = 7;
    bool frames = true;
    bool growth = true;
    bool sampling = true;
};

Options parse(const QStringList &args)
{
    Options o;
    bool roundsGiven = false, growthGiven = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        bool ok = false;
        if (a == QLatin1String("--only") && i + 1 < args.size()) {
            const QString what = args[++i];
            o.frames = what == QLatin1String("frames");
            o.growth = what == QLatin1String("growth");
            o.sampling = what == QLatin1String("sampling");
            if (!o.frames && !o.growth && !o.sampling)
                qFatal("--only takes frames, growth or sampling, not %s", qPrintable(what));
        } else if (a == QLatin1String("--growth-rounds") && i + 1 < args.size()) {
            o.growthRounds = std::max(1, args[++i].toInt(&ok));
            growthGiven = ok;
            if (!ok)
                qFatal("--growth-rounds takes a number");
        } else if (const int n = a.toInt(&ok); ok && !roundsGiven) {
            o.rounds = std::max(3, n);
            roundsGiven = true;
        } else {
            qFatal("usage: bench-frames [rounds] [--growth-rounds N] [--only frames|growth|sampling]; not understood: %s",
                   qPrintable(a));
        }
    }
    if (roundsGiven && !growthGiven)
        o.growthRounds = std::max(3, o.rounds / 2);
    return o;
}

struct Summary {
    QString frame;
    const char *content;
    double memcpy, front, frontCpu, chosen, chosenCpu, naive, naiveCpu, gpu, cpu, slot;
    // The CPU's sampled average (the default) and its exact one: front end and whole
    // frame, wall and CPU time.
    double sampledFront, sampledFrontCpu, sampledTotal, sampledTotalCpu;
    double exactFront, exactFrontCpu, exactTotal, exactTotalCpu;
};

// The main table: every path at 1080p, 1440p and 4K, both contents, divisor 8.
void framesTable(QApplication &app, const Options &opt, NaiveSequence &naive)
{
    constexpr int kDivisor = 8;
    Sink sink;
    HyperionClient client(QStringLiteral("127.0.0.1"), sink.port(), 100);
    QElapsedTimer connecting;
    connecting.start();
    while (!client.isConnected() && connecting.elapsed() < 5000)
        app.processEvents(QEventLoop::AllEvents, 20);

    FrameShrinker chosen(FrameShrinker::Backend::Auto);
    FrameShrinker gpu(FrameShrinker::Backend::GpuOnly);
    FrameShrinker cpu(FrameShrinker::Backend::CpuOnly);
    FrameShrinker exact(FrameShrinker::Backend::CpuOnly);
    exact.setExactAverage(true);
    PngEncoder png;

    // The whole real slot as well: a pipeline sending to its own loopback sink.
    Sink pipelineSink;
    // A screen capture would compete for the cores: the frames come from here.
    OptionMap options{{QStringLiteral("a"), QStringLiteral("127.0.0.1")},
                      {QStringLiteral("p"), QString::number(pipelineSink.port())}};
    Lumavane pipeline(options, makeLater<BenchSource>());
    connecting.restart();
    while (!pipeline.client()->isConnected() && connecting.elapsed() < 5000)
        app.processEvents(QEventLoop::AllEvents, 20);
    // Past the server's first questions, which a classic server leaves unanswered.
    connecting.restart();
    while (connecting.elapsed() < 1500)
        app.processEvents(QEventLoop::AllEvents, 20);

    std::printf("## Per frame, divisor %d (median of %d rounds, ms)\n\n", kDivisor, opt.rounds);
    std::printf("\"chosen\" is what lumavane runs: FrameShrinker's automatic choice (here the %s) and PngEncoder. "
                "Its load step maps the frame and, on the GPU, uploads it. CPU is the whole process's CPU time for "
                "the frame, every thread counted.\n\n",
                chosen.usesGpu() ? "GPU" : "CPU");
    std::printf("| frame | content | path | map/convert | upload | shrink | read-back | PNG | base64 | send | total | "
                "CPU | real slot | PNG bytes |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<Summary> summaries;
    for (const QSize size : {QSize(1920, 1080), QSize(2560, 1440), QSize(3840, 2160)}) {
        for (const char *content : {"desktop", "photo"}) {
            const QImage img = contentOf(content, size);
            const QVideoFrame frame = frameOf(img);
            // The real slot leaves out a picture equal to the last one sent, so it
            // gets this frame and a twin with a different first footprint in turns.
            QImage twinImage = img.copy();
            for (int y = 0; y < kDivisor; ++y)
                for (int x = 0; x < kDivisor; ++x)
                    twinImage.setPixel(x, y, ~twinImage.pixel(x, y) | 0xff000000u);
            const QVideoFrame twin = frameOf(twinImage);

            struct Path {
                const char *name;
                Samples samples;
                qsizetype bytes = 0;
            };
            Path paths[5] = {{"chosen", {}},
                             {"GPU only", {}},
                             {"CPU only", {}},
                             {"CPU exact", {}},
                             {"straightforward", {}}};
            Path &straightforward = paths[4];
            std::vector<double> slot;
            bool slotOk = true;
            const int warm = 2; // first rounds allocate, compile and fault pages in
            for (int i = 0; i < opt.rounds + warm; ++i) {
                const bool counted = i >= warm;
                FrameShrinker *shrinkers[4] = {&chosen, &gpu, &cpu, &exact};
                for (int p = 0; p < 4; ++p) {
                    // Each path reads the frame as it comes from the screen, not
                    // from where the path before left it in the caches.
                    evictCaches();
                    Meter m(counted ? &paths[p].samples : nullptr);
                    runChosen(*shrinkers[p], png, client, frame, kDivisor, m, &paths[p].bytes);
                    m.done();
                    drain(client);
                }
                {
                    evictCaches();
                    Meter m(counted ? &straightforward.samples : nullptr);
                    runStraightforward(naive, client, frame, kDivisor, m, &straightforward.bytes);
                    m.done();
                    drain(client);
                }
                evictCaches();
                const Instant before;
                slotOk = slotOk
                      && QMetaObject::invokeMethod(&pipeline, "_processFrame", Qt::DirectConnection,
                                                   Q_ARG(QVideoFrame, i % 2 ? twin : frame));
                if (counted)
                    slot.push_back(Instant().wall - before.wall);
                drain(*pipeline.client());
            }
            const QString frameName = dimensions(size);
            for (Path &p : paths) {
                const Samples &s = p.samples;
                const bool isChosen = &p == &paths[0];
                std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | **%s** | %s | %s | %lld |\n",
                            qUtf8Printable(frameName), content, p.name,
                            cell(std::max(s.at("map"), s.at("convert"))).c_str(), cell(s.at("upload")).c_str(),
                            cell(s.at("shrink")).c_str(), cell(s.at("read-back")).c_str(), cell(s.at("PNG")).c_str(),
                            cell(s.at("base64")).c_str(), cell(s.at("send")).c_str(),
                            cell(median(s.totalWall)).c_str(), cell(median(s.totalCpu)).c_str(),
                            isChosen && slotOk ? cell(median(slot)).c_str() : "–", static_cast<long long>(p.bytes));
            }
            std::fflush(stdout);
            const Samples &sampled = paths[2].samples, &exactly = paths[3].samples;
            summaries.push_back({frameName, content, memcpyMs(img, opt.rounds), median(paths[0].samples.frontWall),
                                 median(paths[0].samples.frontCpu), median(paths[0].samples.totalWall),
                                 median(paths[0].samples.totalCpu), median(straightforward.samples.totalWall),
                                 median(straightforward.samples.totalCpu), median(paths[1].samples.totalWall),
                                 median(paths[2].samples.totalWall), slotOk ? median(slot) : -1,
                                 median(sampled.frontWall), median(sampled.frontCpu), median(sampled.totalWall),
                                 median(sampled.totalCpu), median(exactly.frontWall), median(exactly.frontCpu),
                                 median(exactly.totalWall), median(exactly.totalCpu)});
        }
    }
    std::printf("\n## Ratios and the front end against one memcpy\n\n"
                "Front end: map + shrink + read-back of the chosen path, before PNG. memcpy: one copy of the whole "
                "frame into a buffer already touched.\n\n");
    std::printf("| frame | content | straightforward / chosen | same, CPU time | chosen total | straightforward total | "
                "GPU only total | CPU only total | memcpy of frame | front end | front end / memcpy | front end CPU | "
                "front end CPU / memcpy |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Summary &s : summaries) {
        std::printf("| %s | %s | **%.1f×** | %.1f× | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f× | %.2f | %.1f× |\n",
                    qUtf8Printable(s.frame), s.content, s.naive / s.chosen, s.naiveCpu / s.chosenCpu, s.chosen, s.naive,
                    s.gpu, s.cpu, s.memcpy, s.front, s.front / s.memcpy, s.frontCpu, s.frontCpu / s.memcpy);
    }
    std::printf("\n## The CPU average: sampled (the default) against exact (--exact-average)\n\n"
                "Front end: map + shrink + read-back; total: the whole frame (PNG and send too). Wall ms / CPU ms.\n\n");
    std::printf("| frame | content | sampled front end | exact front end | sampled front end CPU | exact front end CPU | "
                "exact / sampled, front end CPU | sampled total | exact total | sampled total CPU | exact total CPU |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Summary &s : summaries) {
        std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | **%.1f×** | %.2f | %.2f | %.2f | %.2f |\n",
                    qUtf8Printable(s.frame), s.content, s.sampledFront, s.exactFront, s.sampledFrontCpu,
                    s.exactFrontCpu, s.exactFrontCpu / s.sampledFrontCpu, s.sampledTotal, s.exactTotal,
                    s.sampledTotalCpu, s.exactTotalCpu);
    }
    std::fflush(stdout);
}

// The second table: the chosen front end over frame sizes and divisors, and the worst
// error of either backend against the exact average, on both contents.
void growthTable(const Options &opt)
{
    FrameShrinker chosen(FrameShrinker::Backend::Auto);
    FrameShrinker gpu(FrameShrinker::Backend::GpuOnly);
    FrameShrinker cpu(FrameShrinker::Backend::CpuOnly);
    cpu.setExactAverage(true);
    const int divisors[] = {2, 3, 4, 5, 6, 7, 8, 10, 12, 16};
    std::printf("\n## Cost growth of the front end (chosen: %s), photo-like frames (median of %d rounds)\n\n"
                "ms: map + shrink + read-back, wall; CPU: the process's CPU time for it; exact: the same for the CPU's "
                "exact average (--exact-average). Error: the worst distance of any channel of any pixel from the exact "
                "area average (double, unrounded), in levels, over a desktop-like and a photo-like frame; the goal is 2 "
                "for the exact paths (a sampled average lies further; see its own table).\n\n",
                chosen.usesGpu() ? "GPU" : chosen.exactAverage() ? "CPU exact" : "CPU sampled", opt.growthRounds);
    std::printf("| frame | divisor | picture | footprint | ms | ms/MP | CPU ms | exact ms | exact CPU ms | memcpy | "
                "× memcpy | error chosen | error GPU | error CPU exact |\n"
                "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    double worstGpu = 0, worstCpu = 0, worstChosen = 0;
    int cases = 0;
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080), QSize(2560, 1440), QSize(3840, 2160),
                             QSize(5120, 2880)}) {
        const QImage photo = fixtures::photoLike(size);
        const QImage desktop = fixtures::desktopLike(size);
        const QVideoFrame photoFrame = frameOf(photo), desktopFrame = frameOf(desktop);
        const double copy = memcpyMs(photo, opt.growthRounds);
        const double mp = double(size.width()) * size.height() / 1e6;
        for (const int d : divisors) {
            const QSize out(size.width() / d, size.height() / d);
            std::vector<double> wall, cpuTime, exactWall, exactCpu;
            chosen.shrinkFrame(photoFrame, out); // the footprints and buffers for this size
            cpu.shrinkFrame(photoFrame, out);
            for (int i = 0; i < opt.growthRounds; ++i) {
                const Instant a;
                chosen.shrinkFrame(photoFrame, out);
                const Instant b;
                cpu.shrinkFrame(photoFrame, out);
                const Instant c;
                wall.push_back(b.wall - a.wall);
                cpuTime.push_back(b.cpu - a.cpu);
                exactWall.push_back(c.wall - b.wall);
                exactCpu.push_back(c.cpu - b.cpu);
            }
            double err[3] = {0, 0, 0};
            for (const QImage *img : {&photo, &desktop}) {
                const QVideoFrame &frame = img == &photo ? photoFrame : desktopFrame;
                const std::vector<double> exact = exactAverage(*img, out);
                FrameShrinker *shrinkers[3] = {&chosen, &gpu, &cpu};
                for (int k = 0; k < 3; ++k) {
                    const double e = worstError(shrinkers[k]->shrinkFrame(frame, out), exact, out);
                    err[k] = e < 0 || err[k] < 0 ? -1 : std::max(err[k], e);
                }
                ++cases;
            }
            worstChosen = std::max(worstChosen, err[0]);
            worstGpu = std::max(worstGpu, err[1]);
            worstCpu = std::max(worstCpu, err[2]);
            const double ms = median(wall);
            const QString footprint = size.width() % d == 0 && size.height() % d == 0
                                          ? QStringLiteral("%1×%1 whole").arg(d)
                                          : QStringLiteral("%1×%2").arg(double(size.width()) / out.width(), 0, 'g', 4)
                                                .arg(double(size.height()) / out.height(), 0, 'g', 4);
            std::printf("| %s | %d | %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f× | %s | %s | %s |\n",
                        qUtf8Printable(dimensions(size)), d, qUtf8Printable(dimensions(out)), qUtf8Printable(footprint), ms,
                        ms / mp, median(cpuTime), median(exactWall), median(exactCpu), copy, ms / copy,
                        cell(err[0]).c_str(), cell(err[1]).c_str(), cell(err[2]).c_str());
            std::fflush(stdout);
        }
    }
    const bool chosenExact = chosen.usesGpu() || chosen.exactAverage();
    std::printf("\nWorst error over %d cases: chosen %.2f%s, GPU %.2f, CPU exact %.2f levels%s\n", cases, worstChosen,
                chosenExact ? "" : " (sampled)", worstGpu, worstCpu,
                (!chosenExact || worstChosen <= 2) && worstGpu <= 2 && worstCpu <= 2 ? " (the exact ones within 2)"
                                                                                     : " (OVER 2 LEVELS)");
}



// How far a picture lies from the exact average, per channel: the largest and the mean
// distance of single pixels, and the same after averaging both over blocks of
// `block` x `block` picture pixels (what one LED's area on the server takes in).
struct Fidelity {
    double worst[3] = {0, 0, 0}, mean[3] = {0, 0, 0};
    double blockWorst[3] = {0, 0, 0}, blockMean[3] = {0, 0, 0};
    int pixels = 0, blocks = 0;
    void add(const QImage &picture, const std::vector<double> &exact, int block)
    {
        const int w = picture.width(), h = picture.height();
        auto level = [&](int x, int y, int c) {
            const QRgb v = reinterpret_cast<const QRgb *>(picture.constScanLine(y))[x];
            return double(c == 0 ? qRed(v) : c == 1 ? qGreen(v) : qBlue(v));
        };
        auto wanted = [&](int x, int y, int c) { return exact[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(c)]; };
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const double d = std::abs(level(x, y, c) - wanted(x, y, c));
                    worst[c] = std::max(worst[c], d);
                    mean[c] += d;
                }
                ++pixels;
            }
        }
        for (int by = 0; by + block <= h; by += block) {
            for (int bx = 0; bx + block <= w; bx += block) {
                double got[3] = {0, 0, 0}, want[3] = {0, 0, 0};
                for (int y = by; y < by + block; ++y) {
                    for (int x = bx; x < bx + block; ++x) {
                        for (int c = 0; c < 3; ++c) {
                            got[c] += level(x, y, c);
                            want[c] += wanted(x, y, c);
                        }
                    }
                }
                for (int c = 0; c < 3; ++c) {
                    const double d = std::abs(got[c] - want[c]) / (block * block);
                    blockWorst[c] = std::max(blockWorst[c], d);
                    blockMean[c] += d;
                }
                ++blocks;
            }
        }
    }
    static std::string triple(const double *v, double over = 1)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", v[0] / over, v[1] / over, v[2] / over);
        return buf;
    }
};

// The third table: the CPU's sampled average against the exact one, rows read per
// footprint by rows read, in cost and in how far the picture lies from the exact
// area average, on photo-like, desktop-like and moving test-pattern frames.
void samplingTable(const Options &opt)
{
    // An LED's area: 8 x 8 picture pixels at 1080p, as much of the screen at 4K.
    const auto blockOf = [](QSize frame) { return 8 * frame.height() / 1080; };
    const int rounds = std::max(5, opt.growthRounds);
    // The bars at moments whose dark band starts and ends at different offsets within
    // a footprint.
    const double phases[] = {0.505, 1.015, 1.73, 2.59};
    std::printf("\n## The CPU's sampled average against the exact one (default: about %d rows of the frame's height, "
                "at least 2 per footprint: %d at 1080p /8, %d at 4K /8)\n\n"
                "Rows: of each picture row's footprint, the frame rows read (\"all\": the exact average, "
                "--exact-average). ms and CPU ms: AreaAverage alone, median of %d rounds, photo-like frame, threads "
                "as lumavane picks them, the frame first pushed out of the caches (as a new frame from the screen "
                "would be); cached: the same frame again at once. Differences per channel (red / green / blue) from the exact area average in "
                "double and unrounded (so rounding alone gives up to 0.50), in levels of 255: of single picture "
                "pixels, and of the average over blocks of picture pixels, the least an LED's area takes in: 8×8 at "
                "1080p, 16×16 at 4K. "
                "Bars: the moving test pattern at %zu moments, worst and mean over them.\n\n",
                AreaAverage::kRowsPerScreen, AreaAverage::sampledRowsFor(135), AreaAverage::sampledRowsFor(270), rounds,
                std::size(phases));
    std::printf("| frame | divisor | footprint | content | rows | ms | CPU ms | ms, cached | CPU ms, cached | largest | "
                "mean | largest, blocks | mean, blocks |\n"
                "|---|---:|---|---|---|---:|---:|---:|---:|---|---|---|---|\n");
    for (const QSize size : {QSize(1920, 1080), QSize(3840, 2160)}) {
        const QImage photo = fixtures::photoLike(size);
        const QImage desktop = fixtures::desktopLike(size);
        std::vector<QImage> bars;
        for (const double t : phases)
            bars.push_back(fixtures::testPatternBars(size, t));
        for (const int d : {8, 7, 11}) {
            const QSize out(size.width() / d, size.height() / d);
            const QString footprint = size.width() % d == 0 && size.height() % d == 0
                                          ? QStringLiteral("%1×%1 whole").arg(d)
                                          : QStringLiteral("%1×%2").arg(double(size.width()) / out.width(), 0, 'g', 4)
                                                .arg(double(size.height()) / out.height(), 0, 'g', 4);
            struct Content {
                const char *name;
                std::vector<const QImage *> frames;
                std::vector<std::vector<double>> exact;
            };
            Content contents[3] = {{"photo", {&photo}, {}}, {"desktop", {&desktop}, {}}, {"bars", {}, {}}};
            for (const QImage &b : bars)
                contents[2].frames.push_back(&b);
            for (Content &c : contents)
                for (const QImage *f : c.frames)
                    c.exact.push_back(exactAverage(*f, out));
            std::vector<int> rowCounts{0, 2, 3, 4}; // 0: all
            if (const int chosen = AreaAverage::sampledRowsFor(out.height()); chosen > 4)
                rowCounts.push_back(chosen);
            for (const int rows : rowCounts) {
                AreaAverage average;
                average.setExactAverage(rows == 0);
                if (rows > 0)
                    average.setSampledRows(rows);
                QImage picture(out, QImage::Format_RGB32);
                auto sourceOf = [](const QImage &img) {
                    AreaAverage::Source src;
                    src.bits = img.constBits();
                    src.bytesPerLine = img.bytesPerLine();
                    src.size = img.size();
                    src.channel[0] = 2; // BGRX in memory
                    src.channel[1] = 1;
                    src.channel[2] = 0;
                    return src;
                };
                const AreaAverage::Source photoSource = sourceOf(photo);
                average.shrink(photoSource, picture); // the plan and the threads for this size
                std::vector<double> wall, cpuTime, coldWall, coldCpu;
                for (int i = 0; i < rounds; ++i) {
                    const Instant a;
                    average.shrink(photoSource, picture);
                    const Instant b;
                    wall.push_back(b.wall - a.wall);
                    cpuTime.push_back(b.cpu - a.cpu);
                    evictCaches();
                    const Instant c;
                    average.shrink(photoSource, picture);
                    const Instant e;
                    coldWall.push_back(e.wall - c.wall);
                    coldCpu.push_back(e.cpu - c.cpu);
                }
                for (const Content &c : contents) {
                    Fidelity f;
                    for (size_t i = 0; i < c.frames.size(); ++i) {
                        average.shrink(sourceOf(*c.frames[i]), picture);
                        f.add(picture, c.exact[i], blockOf(size));
                    }
                    std::string rowsRead = rows == 0 ? std::string("all") : std::to_string(rows);
                    if (rows == AreaAverage::sampledRowsFor(out.height()))
                        rowsRead += " (default)";
                    std::printf("| %s | %d | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %s |\n",
                                qUtf8Printable(dimensions(size)), d, qUtf8Printable(footprint), c.name, rowsRead.c_str(),
                                median(coldWall), median(coldCpu), median(wall), median(cpuTime),
                                Fidelity::triple(f.worst).c_str(),
                                Fidelity::triple(f.mean, f.pixels).c_str(), Fidelity::triple(f.blockWorst).c_str(),
                                Fidelity::triple(f.blockMean, f.blocks).c_str());
                }
                std::fflush(stdout);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qInstallMessageHandler(quietDebug);
    const Options opt = parse(app.arguments());

    NaiveSequence naive;
    {
        FrameShrinker probe(FrameShrinker::Backend::Auto);
        std::printf("# bench-frames\n\nOpenGL renderer: %s; automatic choice: %s; CPUs allowed: %d (Qt's ideal "
                    "thread count: %d); median ms\n\n",
                    naive.ok() ? naive.renderer().constData() : "none (no context)",
                    probe.usesGpu() ? "GPU" : "CPU", cpusAllowed(), QThread::idealThreadCount());
    }
    if (opt.frames) {
        if (!naive.ok())
            qFatal("the straightforward sequence needs an OpenGL 3.3 context: run this on an X server (scripts/bench.sh)");
        framesTable(app, opt, naive);
    }
    if (opt.growth)
        growthTable(opt);
    if (opt.sampling)
        samplingTable(opt);
    return 0;
}
