#pragma once

#include <QByteArray>
#include <QImage>

#include <memory>
#include <vector>

struct libdeflate_compressor;
struct z_stream_s;

// Writes the small pictures as PNG files, fast: 8-bit RGB without alpha, every row
// with the "up" filter. Which deflater runs is decided per picture from how much of
// the filtered picture repeats the pixel before it (counted while filtering, so free):
// flat and vertical content (bars, a desktop) goes through zlib's level 1, which
// skips the inside of long matches, where libdeflate's level 1 spends its time
// hashing every byte of them; content with little repetition (a photo) gets zlib's
// Huffman-only coding, as small as a match search finds there and a third faster;
// what is in between (a photo in a window on a desktop) stays with libdeflate's
// level 1, the fastest there. Any PNG decoder gives back exactly the pixels. The
// buffers and both deflaters are kept from picture to picture.
class PngEncoder
{
public:
    PngEncoder();
    ~PngEncoder();
    PngEncoder(const PngEncoder &) = delete;
    PngEncoder &operator=(const PngEncoder &) = delete;

    // The PNG file of an RGB32 (or ARGB32, alpha ignored) image; empty for a null
    // image or another format.
    const QByteArray &encode(const QImage &image);

private:
    std::size_t deflateZlib(int strategy, std::size_t size);

    libdeflate_compressor *_compressor = nullptr;
    std::unique_ptr<z_stream_s> _zlib; // set up once, reset per picture
    int _zlibStrategy = 0;             // the strategy _zlib was last given
    std::vector<unsigned char> _raw;   // filter byte and RGB bytes per row, one spare byte
    std::vector<unsigned char> _idat;  // the deflated rows
    QByteArray _png;
};
