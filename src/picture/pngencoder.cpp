#include "pngencoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <QtEndian>

#include <cstring>

namespace {

// Level 1 is where both deflaters' time per byte is lowest; higher levels buy a few
// per cent of size on these pictures for two to four times the time.
constexpr int kLevel = 1;

// The share of filtered pixels equal to the pixel before them (of 1 000) above which
// zlib's level 1 is the fastest and below which its Huffman-only coding is. Measured
// on 240×135 and 480×270 pictures: moving bars and gradients repeat ~1 000, a desktop
// 820–870, a desktop with a photo window 570–620, photos 0–2. The crossings lie near
// 700 (zlib level 1 against libdeflate) and 250 (libdeflate against Huffman only).
constexpr int kRepeatsForMatches = 700;
constexpr int kRepeatsForHuffman = 250;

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

// a - b in each byte on its own, without borrows between bytes.
inline quint32 subBytes(quint32 a, quint32 b)
{
    constexpr quint32 high = 0x80808080u;
    return ((a | high) - (b & ~high)) ^ ((a ^ ~b) & high);
}

} // namespace

PngEncoder::PngEncoder()
    : _compressor(libdeflate_alloc_compressor(kLevel))
    , _zlib(std::make_unique<z_stream_s>())
{
    // zlib's defaults (window 32 KiB, memory level 8): a full window fits a whole
    // 240×135 picture's rows, and the symbol buffer holds enough for few blocks. A raw
    // stream: the zlib wrapper is written here, with libdeflate's checksum, which is
    // several times quicker than zlib's own.
    if (deflateInit2(_zlib.get(), kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        _zlib.reset();
    _zlibStrategy = Z_DEFAULT_STRATEGY;
}

PngEncoder::~PngEncoder()
{
    if (_zlib)
        deflateEnd(_zlib.get());
    libdeflate_free_compressor(_compressor);
}

std::size_t PngEncoder::deflateZlib(int strategy, std::size_t size)
{
    z_stream_s &z = *_zlib;
    if (deflateReset(&z) != Z_OK)
        return 0;
    // Right after a reset nothing is pending: a new strategy costs no flush.
    if (strategy != _zlibStrategy) {
        if (deflateParams(&z, kLevel, strategy) != Z_OK)
            return 0;
        _zlibStrategy = strategy;
    }
    // The zlib wrapper around the raw stream: its header (32 KiB window, fastest
    // level; a multiple of 31 as the format wants) and the Adler-32 of the data.
    const std::size_t bound = deflateBound(&z, uLong(size)) + 6;
    if (_idat.size() < bound)
        _idat.resize(bound);
    _idat[0] = 0x78;
    _idat[1] = 0x01;
    z.next_in = _raw.data();
    z.avail_in = uInt(size);
    z.next_out = _idat.data() + 2;
    z.avail_out = uInt(_idat.size() - 6);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        return 0;
    std::size_t used = _idat.size() - 4 - z.avail_out;
    const quint32 adler = libdeflate_adler32(1, _raw.data(), size);
    for (int shift = 24; shift >= 0; shift -= 8)
        _idat[used++] = uchar(adler >> shift);
    return used;
}

const QByteArray &PngEncoder::encode(const QImage &image)
{
    _png.clear();
    if (image.isNull() || !_compressor || !_zlib
        || (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32))
        return _png;
    const int w = image.width(), h = image.height();
    const std::size_t stride = std::size_t(w) * 3 + 1;
    const std::size_t rawSize = stride * std::size_t(h);
    _raw.resize(rawSize + 1); // one spare byte: every pixel is written as four
    // One pass: each row's RGB bytes as the difference to the pixel above (the "up"
    // filter; the top row has zeros above it), all three bytes of a pixel subtracted at
    // once. Flat areas and vertical structure, what a shrunk screen is made of, become
    // runs of zeros. On the way, count the filtered pixels that repeat the one before.
    std::size_t repeats = 0;
    for (int y = 0; y < h; ++y) {
        unsigned char *out = _raw.data() + stride * std::size_t(y);
        *out++ = 2;
        const auto *px = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        const auto *above = reinterpret_cast<const QRgb *>(image.constScanLine(y > 0 ? y - 1 : 0));
        const quint32 aboveMask = y > 0 ? ~0u : 0u;
        quint32 previous = 0;
        for (int x = 0; x < w; ++x, out += 3) {
            const quint32 d = subBytes(px[x], above[x] & aboveMask) & 0xffffffu;
            // Red, green, blue in the first three bytes of one store; the fourth is
            // overwritten by the next pixel (or row), or lands in the spare byte.
            const quint32 rgb = qToLittleEndian(qbswap(d) >> 8);
            std::memcpy(out, &rgb, 4);
            repeats += d == previous;
            previous = d;
        }
    }
    const std::size_t perMille = repeats * 1000 / (std::size_t(w) * std::size_t(h));
    std::size_t idatSize = 0;
    if (perMille >= std::size_t(kRepeatsForMatches)) {
        idatSize = deflateZlib(Z_DEFAULT_STRATEGY, rawSize);
    } else if (perMille < std::size_t(kRepeatsForHuffman)) {
        idatSize = deflateZlib(Z_HUFFMAN_ONLY, rawSize);
    } else {
        const std::size_t bound = libdeflate_zlib_compress_bound(_compressor, rawSize);
        if (_idat.size() < bound)
            _idat.resize(bound);
        idatSize = libdeflate_zlib_compress(_compressor, _raw.data(), rawSize, _idat.data(), _idat.size());
    }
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
