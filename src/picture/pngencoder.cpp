#include "pngencoder.h"

#include <libdeflate.h>

#include <cstring>

namespace {

// Level 1 is where libdeflate's time per byte is lowest; higher levels buy a few
// per cent of size on these pictures for two to four times the time.
constexpr int kLevel = 1;

void putBe32(QByteArray &out, quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// A chunk: length, type, data, and the CRC of type and data.
void putChunk(QByteArray &out, const char type[4], const unsigned char *data, std::size_t size)
{
    putBe32(out, quint32(size));
    const qsizetype start = out.size();
    out.append(type, 4);
    if (size)
        out.append(reinterpret_cast<const char *>(data), qsizetype(size));
    const quint32 crc =
        libdeflate_crc32(0, out.constData() + start, std::size_t(out.size() - start));
    putBe32(out, crc);
}

} // namespace

PngEncoder::PngEncoder()
    : _compressor(libdeflate_alloc_compressor(kLevel))
{
}

PngEncoder::~PngEncoder()
{
    libdeflate_free_compressor(_compressor);
}

const QByteArray &PngEncoder::encode(const QImage &image)
{
    _png.clear();
    if (image.isNull() || !_compressor
        || (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32))
        return _png;
    const int w = image.width(), h = image.height();
    const std::size_t stride = std::size_t(w) * 3 + 1;
    _raw.resize(stride * std::size_t(h));
    // The RGB bytes of every row first, then the "up" filter in place from the
    // bottom row up: each byte as the difference to the byte above. Flat areas and
    // vertical structure, what a shrunk screen is made of, become runs of zeros. Two
    // plain passes, each of which the compiler vectorises or nearly so.
    for (int y = 0; y < h; ++y) {
        unsigned char *out = _raw.data() + stride * std::size_t(y);
        *out++ = 2;
        const auto *px = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x, out += 3) {
            out[0] = uchar(px[x] >> 16);
            out[1] = uchar(px[x] >> 8);
            out[2] = uchar(px[x]);
        }
    }
    for (int y = h - 1; y > 0; --y) {
        unsigned char *__restrict row = _raw.data() + stride * std::size_t(y) + 1;
        const unsigned char *__restrict above = row - stride;
        for (std::size_t i = 0; i < stride - 1; ++i)
            row[i] = uchar(row[i] - above[i]);
    }
    const std::size_t bound = libdeflate_zlib_compress_bound(_compressor, _raw.size());
    if (_idat.size() < bound)
        _idat.resize(bound);
    const std::size_t idatSize =
        libdeflate_zlib_compress(_compressor, _raw.data(), _raw.size(), _idat.data(), _idat.size());
    if (idatSize == 0)
        return _png;

    _png.reserve(qsizetype(8 + 25 + 12 + idatSize + 12));
    _png.append("\x89PNG\r\n\x1a\n", 8);
    unsigned char ihdr[13];
    const quint32 dims[2] = {quint32(w), quint32(h)};
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 4; ++b)
            ihdr[4 * i + b] = uchar(dims[i] >> (24 - 8 * b));
    ihdr[8] = 8;  // bits per channel
    ihdr[9] = 2;  // truecolour, no alpha
    ihdr[10] = 0; // deflate
    ihdr[11] = 0; // adaptive filtering (here: one filter for every row)
    ihdr[12] = 0; // no interlace
    putChunk(_png, "IHDR", ihdr, sizeof ihdr);
    putChunk(_png, "IDAT", _idat.data(), idatSize);
    putChunk(_png, "IEND", nullptr, 0);
    return _png;
}
