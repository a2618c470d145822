#pragma once

#include <QByteArray>
#include <QImage>

#include <vector>

struct libdeflate_compressor;

// Writes the small pictures as PNG files, fast: 8-bit RGB without alpha, every row
// with the "up" filter, deflated by libdeflate at level 1. Measured on 240×135
// pictures against Qt's writer at its fastest useful setting (zlib level 1 through
// libpng): a quarter of the time on noisy content and half on a desktop-like one,
// for files within a few per cent of the size (tests/tst_png prints the figures);
// any PNG decoder gives back exactly the pixels. The buffers are kept from picture
// to picture.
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
    libdeflate_compressor *_compressor = nullptr;
    std::vector<unsigned char> _raw;  // filter byte and RGB bytes per row
    std::vector<unsigned char> _idat; // the deflated rows
    QByteArray _png;
};
