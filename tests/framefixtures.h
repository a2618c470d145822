#pragma once
// Frames made in the test: pictures with known content, laid out in memory in any of
// the capture pixel formats, and the exact area average a picture must match.

#include <QAbstractVideoBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace fixtures {

// The image mirrored: QImage::flipped from Qt 6.9 on, mirrored() (which 6.9 deprecates) before.
inline QImage flipped(const QImage &image, Qt::Orientations orientations)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 9, 0)
    return image.flipped(orientations);
#else
    return image.mirrored(orientations.testFlag(Qt::Horizontal), orientations.testFlag(Qt::Vertical));
#endif
}

// Bytes in memory behind a frame, one or more planes; map() can be told to fail.
class MemoryBuffer : public QAbstractVideoBuffer
{
public:
    struct Plane {
        QByteArray bytes;
        int bytesPerLine = 0;
    };

    MemoryBuffer(QVideoFrameFormat format, std::vector<Plane> planes, bool failMap = false)
        : _format(std::move(format))
        , _planes(std::move(planes))
        , _failMap(failMap)
    {
    }

    MapData map(QVideoFrame::MapMode) override
    {
        MapData d;
        if (_failMap)
            return d;
        d.planeCount = int(_planes.size());
        for (size_t i = 0; i < _planes.size(); ++i) {
            d.bytesPerLine[i] = _planes[i].bytesPerLine;
            d.data[i] = reinterpret_cast<uchar *>(_planes[i].bytes.data());
            d.dataSize[i] = int(_planes[i].bytes.size());
        }
        return d;
    }

    QVideoFrameFormat format() const override { return _format; }

private:
    QVideoFrameFormat _format;
    std::vector<Plane> _planes;
    bool _failMap;
};

// Byte positions of red, green, blue and the fourth byte, per 32-bit format; the
// fourth byte is opaque alpha, or junk where the format says it is unused.
struct Layout {
    QVideoFrameFormat::PixelFormat format;
    const char *name;
    int r, g, b, other;
    bool alpha;
};

inline const std::vector<Layout> &layouts()
{
    static const std::vector<Layout> all = {
        {QVideoFrameFormat::Format_BGRX8888, "BGRX", 2, 1, 0, 3, false},
        {QVideoFrameFormat::Format_BGRA8888, "BGRA", 2, 1, 0, 3, true},
        {QVideoFrameFormat::Format_RGBX8888, "RGBX", 0, 1, 2, 3, false},
        {QVideoFrameFormat::Format_RGBA8888, "RGBA", 0, 1, 2, 3, true},
        {QVideoFrameFormat::Format_XRGB8888, "XRGB", 1, 2, 3, 0, false},
        {QVideoFrameFormat::Format_ARGB8888, "ARGB", 1, 2, 3, 0, true},
        {QVideoFrameFormat::Format_XBGR8888, "XBGR", 3, 2, 1, 0, false},
        {QVideoFrameFormat::Format_ABGR8888, "ABGR", 3, 2, 1, 0, true},
    };
    return all;
}

inline const Layout &layout(const char *name)
{
    for (const Layout &l : layouts()) {
        if (qstrcmp(l.name, name) == 0)
            return l;
    }
    qFatal("no layout %s", name);
}

// A frame that shows `upright` when displayed: stored mirrored and/or bottom row
// first when the surface format says so, with `padding` spare bytes at each row end.
// A rotation is only noted in the format; the bytes stay as they are.
inline QVideoFrame frameOf(const QImage &upright, const Layout &l, bool mirrored = false, bool bottomUp = false,
                           int padding = 0, bool failMap = false,
                           QtVideo::Rotation rotation = QtVideo::Rotation::None)
{
    const int w = upright.width(), h = upright.height();
    MemoryBuffer::Plane plane;
    plane.bytesPerLine = 4 * w + padding;
    plane.bytes = QByteArray(qsizetype(plane.bytesPerLine) * h, char(0x33));
    for (int y = 0; y < h; ++y) {
        const int row = bottomUp ? h - 1 - y : y;
        uchar *line = reinterpret_cast<uchar *>(plane.bytes.data()) + qsizetype(row) * plane.bytesPerLine;
        for (int x = 0; x < w; ++x) {
            const QRgb c = upright.pixel(x, y);
            uchar *p = line + 4 * (mirrored ? w - 1 - x : x);
            p[l.r] = uchar(qRed(c));
            p[l.g] = uchar(qGreen(c));
            p[l.b] = uchar(qBlue(c));
            p[l.other] = l.alpha ? 0xff : 0x5a;
        }
    }
    QVideoFrameFormat format(upright.size(), l.format);
    format.setMirrored(mirrored);
    if (bottomUp)
        format.setScanLineDirection(QVideoFrameFormat::BottomToTop);
    format.setRotation(rotation);
    std::vector<MemoryBuffer::Plane> planes{plane};
    return QVideoFrame(std::make_unique<MemoryBuffer>(format, std::move(planes), failMap));
}

// An NV12 frame (a format without a direct upload) of a few flat colour bands.
inline QVideoFrame nv12Frame(QSize size)
{
    const int w = size.width(), h = size.height();
    MemoryBuffer::Plane luma{QByteArray(qsizetype(w) * h, 0), w};
    MemoryBuffer::Plane chroma{QByteArray(qsizetype(w) * (h / 2), 0), w};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            luma.bytes[y * w + x] = char(40 + (x * 4 / w) * 50 + (y * 2 / h) * 20);
    }
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            chroma.bytes[y * w + 2 * x] = char(x * 2 < w / 2 ? 90 : 170);
            chroma.bytes[y * w + 2 * x + 1] = char(y * 2 < h / 2 ? 200 : 100);
        }
    }
    QVideoFrameFormat format(size, QVideoFrameFormat::Format_NV12);
    std::vector<MemoryBuffer::Plane> planes{luma, chroma};
    return QVideoFrame(std::make_unique<MemoryBuffer>(format, std::move(planes)));
}

// Photo-like: smooth gradients with noise on top, the hardest case for compression.
inline QImage photoLike(QSize size, quint32 seed = 1)
{
    QImage img(size, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(img.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const quint32 n = rng.generate();
            const int r = (x * 255 / std::max(1, size.width() - 1) + int(n & 31)) & 255;
            const int g = (y * 255 / std::max(1, size.height() - 1) + int((n >> 8) & 31)) & 255;
            const int b = ((x + y) * 2 + int((n >> 16) & 63)) & 255;
            line[x] = qRgb(r, g, b);
        }
    }
    return img;
}

// Desktop-like: flat panels, a title bar and lines of text.
inline QImage desktopLike(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor(32, 40, 56));
    QPainter p(&img);
    const int w = size.width(), h = size.height();
    p.fillRect(0, h - h / 24, w, h / 24, QColor(20, 20, 24));
    p.fillRect(w / 10, h / 10, w / 2, h * 2 / 3, QColor(245, 245, 240));
    p.fillRect(w / 10, h / 10, w / 2, h / 30, QColor(60, 110, 200));
    p.fillRect(w * 2 / 3, h / 5, w / 4, h / 2, QColor(250, 250, 250));
    p.setPen(Qt::black);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(std::max(6, h / 60));
    p.setFont(font);
    const int step = std::max(8, h / 45);
    for (int y = h / 10 + h / 20; y < h / 10 + h * 2 / 3 - step; y += step)
        p.drawText(w / 10 + 8, y, QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789 (){};"));
    p.end();
    return img;
}

// The moving test pattern as tests/test-pattern.cpp draws it `seconds` into its
// animation: eight hue bars across and a dark band running down the screen.
inline QImage testPatternBars(QSize size, double seconds)
{
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    const int w = size.width(), h = size.height(), bars = 8;
    for (int i = 0; i < bars; ++i) {
        const int hue = int(i * 360 / bars + seconds * 45) % 360;
        p.fillRect(i * w / bars, 0, (i + 1) * w / bars - i * w / bars, h, QColor::fromHsv(hue, 220, 230));
    }
    p.fillRect(0, int(seconds * 200) % h, w, h / 12, QColor(0x10, 0x10, 0x10));
    p.end();
    return img;
}

// Grey, with distinct blocks in the four corners: red top left, green top right,
// blue bottom left, white bottom right.
inline QImage cornerBlocks(QSize size, int block)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor(128, 128, 128));
    QPainter p(&img);
    const int w = size.width(), h = size.height();
    p.fillRect(0, 0, block, block, Qt::red);
    p.fillRect(w - block, 0, block, block, Qt::green);
    p.fillRect(0, h - block, block, block, Qt::blue);
    p.fillRect(w - block, h - block, block, block, Qt::white);
    return img;
}

// The exact area average: each output pixel is the mean of its footprint in the
// source, texels weighed by how much of them it covers. Independent of the code under
// test on purpose: plain double sums, nothing shared.
inline QImage areaAverage(const QImage &source, QSize out)
{
    const QImage src = source.convertToFormat(QImage::Format_RGB32);
    QImage result(out, QImage::Format_RGB32);
    const double fx = double(src.width()) / out.width();
    const double fy = double(src.height()) / out.height();
    for (int oy = 0; oy < out.height(); ++oy) {
        const double y0 = oy * fy, y1 = (oy + 1) * fy;
        for (int ox = 0; ox < out.width(); ++ox) {
            const double x0 = ox * fx, x1 = (ox + 1) * fx;
            double r = 0, g = 0, b = 0, total = 0;
            for (int sy = int(std::floor(y0)); sy < std::min(src.height(), int(std::ceil(y1))); ++sy) {
                const double wy = std::min(y1, sy + 1.0) - std::max(y0, double(sy));
                const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(sy));
                for (int sx = int(std::floor(x0)); sx < std::min(src.width(), int(std::ceil(x1))); ++sx) {
                    const double wgt = wy * (std::min(x1, sx + 1.0) - std::max(x0, double(sx)));
                    r += wgt * qRed(line[sx]);
                    g += wgt * qGreen(line[sx]);
                    b += wgt * qBlue(line[sx]);
                    total += wgt;
                }
            }
            result.setPixel(ox, oy, qRgb(int(std::lround(r / total)), int(std::lround(g / total)),
                                         int(std::lround(b / total))));
        }
    }
    return result;
}

// The largest difference of any channel between two pictures of the same size.
inline int maxChannelDifference(const QImage &a, const QImage &b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            worst = std::max({worst, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                              std::abs(qBlue(p[col]) - qBlue(q[col]))});
        }
    }
    return worst;
}

// Leaves both pictures behind for a look, named by test and row; returns where.
inline QString saveEvidence(const QImage &actual, const QImage &expected, const QString &name)
{
    QDir dir(QStringLiteral(LUMAVANE_BUILD_DIR "/test-evidence"));
    dir.mkpath(QStringLiteral("."));
    QString safe = name;
    for (QChar &c : safe) {
        if (!c.isLetterOrNumber())
            c = QLatin1Char('_');
    }
    actual.save(dir.filePath(safe + QStringLiteral("-actual.png")));
    expected.save(dir.filePath(safe + QStringLiteral("-expected.png")));
    return dir.filePath(safe + QStringLiteral("-{actual,expected}.png"));
}

} // namespace fixtures
