/*
 * Turns packed 10-bit and half-float pixels into 8-bit BGRx through a lookup table. The
 * constructor works out levelOf() once for each possible sample, so the floating-point curves
 * never run per pixel. convert() picks a row function for the layout and runs it over the rows,
 * looking up red, green and blue separately in the same table. It only reads that table, so one
 * converter can serve many frames.
 */
#include "sampleconverter.h"

#include <pipewire/version.h>
#include <spa/param/video/color.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The sRGB curve from linear light (0 to 1).
double srgbEncoded(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// SMPTE ST 2084: the luminance in cd/m² a PQ sample stands for.
double pqLuminance(double encoded)
{
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::clamp(encoded, 0.0, 1.0), 1 / m2);
    // Near black p falls below c1, and without the max a negative base would give NaN. A sample of
    // 1 gives p = 1 and the full 10000 cd/m².
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// ARIB STD-B67 (HLG): the scene light (0 to 1) of a sample.
double hlgSceneLight(double encoded)
{
    constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    encoded = std::clamp(encoded, 0.0, 1.0);
    return encoded <= 0.5 ? encoded * encoded / 3 : (std::exp((encoded - c) / a) + b) / 12;
}

// Half float: 1 sign, 5 exponent and 10 mantissa bits. 0x3c00 has exponent 15 and mantissa 0, so
// 1024 × 2^-10 = 1. Negative results are left to levelOf(), where each curve clamps them to 0.
double halfToDouble(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0)
        v = std::ldexp(mantissa, -24);
    else if (exponent == 31)
        v = mantissa ? 0.0 : 1.0; // NaN shows nothing, infinity full
    else
        v = std::ldexp(1024 + mantissa, exponent - 25);
    return (h & 0x8000) ? -v : v;
}

} // namespace

#if PW_CHECK_VERSION(1, 6, 0)
static_assert(SampleConverter::SpaTransferPq == SPA_VIDEO_TRANSFER_SMPTE2084);
static_assert(SampleConverter::SpaTransferHlg == SPA_VIDEO_TRANSFER_ARIB_STD_B67);
#endif

SampleConverter::Transfer SampleConverter::transferOf(uint32_t spaTransfer)
{
    switch (spaTransfer) {
    case SpaTransferPq: return Transfer::Pq;
    case SpaTransferHlg: return Transfer::Hlg;
    case SPA_VIDEO_TRANSFER_GAMMA10: return Transfer::Linear;
    // Anything unrecognised is taken as already encoded for an SDR screen.
    default: return Transfer::Sdr;
    }
}

QString SampleConverter::nameOf(Transfer transfer)
{
    switch (transfer) {
    case Transfer::Sdr: return QStringLiteral("SDR");
    case Transfer::Linear: return QStringLiteral("linear");
    case Transfer::Pq: return QStringLiteral("PQ");
    case Transfer::Hlg: return QStringLiteral("HLG");
    }
    return {};
}

uchar SampleConverter::levelOf(double encoded, Transfer transfer)
{
    double shown = 0;
    switch (transfer) {
    case Transfer::Sdr:
        shown = std::clamp(encoded, 0.0, 1.0);
        break;
    case Transfer::Linear:
        shown = srgbEncoded(encoded);
        break;
    case Transfer::Pq:
        // 203 cd/m² becomes 1.0, level 255; anything brighter clips to the same white in
        // srgbEncoded().
        shown = srgbEncoded(pqLuminance(encoded) / 203);
        break;
    // A sample of 0.75 gives ratio 1 and level 255; 0.5 gives about 0.31, 0.25 after the gamma,
    // and level 137.
    case Transfer::Hlg:
        // Displayed with the system gamma of a 1000 cd/m² screen (1.2), each channel
        // alone, relative to where the reference white lies.
        shown = srgbEncoded(std::pow(hlgSceneLight(encoded) / hlgSceneLight(0.75), 1.2));
        break;
    }
    return uchar(std::lround(shown * 255));
}

SampleConverter::SampleConverter(const PipeWireFormats::Row &row, Transfer transfer)
    : _row(row)
    , _transfer(transfer)
{
    if (row.samples == PipeWireFormats::Samples::Packed10) {
        _levels.resize(1024);
        for (int code = 0; code < 1024; ++code)
            _levels[size_t(code)] = levelOf(code / 1023.0, transfer);
    } else if (row.samples == PipeWireFormats::Samples::HalfFloat) {
        // One entry per 16-bit pattern, NaN and negatives included, so halfRow() can index with
        // the raw bits and no range check.
        _levels.resize(65536);
        for (int bits = 0; bits < 65536; ++bits)
            _levels[size_t(bits)] = levelOf(halfToDouble(uint16_t(bits)), transfer);
    }
}

namespace {

// One row of packed 10-bit samples, the shifts known to the compiler.
template<int R, int G, int B>
void packedRow(const uchar *in, uchar *out, int width, const uchar *levels)
{
    for (int x = 0; x < width; ++x) {
        uint32_t word;
        std::memcpy(&word, in + 4 * x, 4); // little endian, as the format says
        // With shifts 20, 10, 0 and the SDR curve, 0x3ff00000 is full red and becomes 0xffff0000,
        // bytes 00 00 ff ff.
        const uint32_t bgrx = uint32_t(levels[(word >> B) & 0x3ff]) | uint32_t(levels[(word >> G) & 0x3ff]) << 8
            | uint32_t(levels[(word >> R) & 0x3ff]) << 16 | 0xff000000u;
        std::memcpy(out + 4 * x, &bgrx, 4); // BGRx in memory on a little-endian machine
    }
}

using RowFunction = void (*)(const uchar *, uchar *, int, const uchar *);

// Matches the red, green and blue shifts to a compiled row function. A new packed layout needs its
// own case: on null, convert() returns with the target untouched.
RowFunction packedRowFor(const int shift[3])
{
    const auto is = [&](int r, int g, int b) { return shift[0] == r && shift[1] == g && shift[2] == b; };
    if (is(20, 10, 0))
        return &packedRow<20, 10, 0>;
    if (is(0, 10, 20))
        return &packedRow<0, 10, 20>;
    if (is(22, 12, 2))
        return &packedRow<22, 12, 2>;
    if (is(2, 12, 22))
        return &packedRow<2, 12, 22>;
    return nullptr;
}

void halfRow(const uchar *in, uchar *out, int width, const uchar *levels)
{
    for (int x = 0; x < width; ++x) {
        // Red comes first; the fourth value is copied but unused, as the x byte is set to 255.
        uint16_t rgba[4];
        std::memcpy(rgba, in + 8 * x, 8);
        const uint32_t bgrx = uint32_t(levels[rgba[2]]) | uint32_t(levels[rgba[1]]) << 8
            | uint32_t(levels[rgba[0]]) << 16 | 0xff000000u;
        std::memcpy(out + 4 * x, &bgrx, 4);
    }
}

} // namespace

void SampleConverter::convert(const uchar *source, qsizetype sourceStride, QSize size, uchar *target,
                              qsizetype targetStride) const
{
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the samples are read as little-endian words");
    RowFunction row = nullptr;
    if (_row.samples == PipeWireFormats::Samples::Packed10)
        row = packedRowFor(_row.shift);
    else if (_row.samples == PipeWireFormats::Samples::HalfFloat)
        row = &halfRow;
    if (!row)
        return;
    // Source rows may be padded, so each side advances by its own stride.
    for (int y = 0; y < size.height(); ++y)
        row(source + y * sourceStride, target + y * targetStride, size.width(), _levels.data());
}
