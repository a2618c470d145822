/*
 * Turns the LED options into lookup tables and flags once, in the constructor, then runs a copy of
 * the picture through the passes those flags call for. The saturation and luminance passes convert
 * each pixel to HSV or HSL and back; threshold, colours and temperature come from the tables, in
 * one pass that either mixes the channels or looks each up alone. Each pass writes 8-bit levels
 * back into the same picture, so the next one starts from truncated values and the order matters.
 */
#include "pictureadjustment.h"

#include <QtGlobal>

#include <algorithm>

namespace {

using Table = std::array<uint8_t, 256>;

Table identity()
{
    Table t{};
    for (int i = 0; i < 256; ++i)
        t[std::size_t(i)] = uint8_t(i);
    return t;
}

// A level scaled by a factor of 255, as the classic server's tables do it: integer
// division, at most 255.
Table scaled(int factor)
{
    Table t{};
    // Factor 255 gives the identity and 0 an all-dark table; with 128, level 200 becomes 25600 /
    // 255 = 100.
    for (int i = 0; i < 256; ++i)
        t[std::size_t(i)] = uint8_t(std::min(255, i * factor / 255));
    return t;
}

int level(double value)
{
    return qBound(0, qRound(value), 255);
}

// The classic server's conversions, step for step: its integer HSV and its float
// HSL, with their truncations, so that a picture comes out as its LEDs would.
void rgbToHsv(uint8_t red, uint8_t green, uint8_t blue, uint16_t &hue, uint8_t &saturation, uint8_t &value)
{
    const uint8_t least = std::min({red, green, blue});
    const uint8_t most = std::max({red, green, blue});
    value = most;
    if (value == 0) {
        hue = 0;
        saturation = 0;
        return;
    }
    // Never 0 for unequal channels, as value is at most 255. The test for 0 below therefore also
    // keeps most - least from being a zero divisor.
    saturation = uint8_t(255 * long(most - least) / value);
    if (saturation == 0) {
        hue = 0;
        return;
    }
    if (most == red) {
        // The added 360 keeps the sum positive before it goes into an unsigned type: (255, 0, 128)
        // gives 360 - 30 = 330, while (255, 128, 0) gives 390, brought back to 30.
        hue = uint16_t(360 + 60 * (green - blue) / (most - least));
        if (hue > 359)
            hue -= 360;
    } else if (most == green) {
        hue = uint16_t(120 + 60 * (blue - red) / (most - least));
    } else {
        hue = uint16_t(240 + 60 * (red - green) / (most - least));
    }
}

void hsvToRgb(uint16_t hue, uint8_t saturation, uint8_t value, uint8_t &red, uint8_t &green, uint8_t &blue)
{
    if (saturation == 0) {
        red = green = blue = value;
        return;
    }
    const uint8_t region = uint8_t(hue / 60);
    // The position within the 60-degree region on a scale of 256; at most 59 * 256 / 60 = 251, so
    // it fits the byte.
    const uint8_t remainder = uint8_t((hue - (region * 60)) * 256 / 60);
    // The shift divides by 256, not 255, so going to HSV and back is not exact even with an
    // unchanged saturation: (200, 199, 199) returns as (200, 199, 198).
    const uint8_t p = uint8_t((value * (255 - saturation)) >> 8);
    const uint8_t q = uint8_t((value * (255 - ((saturation * remainder) >> 8))) >> 8);
    const uint8_t t = uint8_t((value * (255 - ((saturation * (255 - remainder)) >> 8))) >> 8);
    switch (region) {
    case 0: red = value; green = t; blue = p; break;
    case 1: red = q; green = value; blue = p; break;
    case 2: red = p; green = value; blue = t; break;
    case 3: red = p; green = q; blue = value; break;
    case 4: red = t; green = p; blue = value; break;
    default: red = value; green = p; blue = q; break;
    }
}

void rgbToHsl(uint8_t red, uint8_t green, uint8_t blue, uint16_t &hue, float &saturation, float &luminance)
{
    const float r = red / 255.0f;
    const float g = green / 255.0f;
    const float b = blue / 255.0f;
    const float least = std::min({r, g, b});
    const float most = std::max({r, g, b});
    const float diff = most - least;
    luminance = (least + most) / 2.0f;
    if (diff == 0.0f) {
        saturation = 0.0f;
        hue = 0;
        return;
    }
    // Neither divisor can be 0 here: unequal channels mean that most is above 0 and least below 1.
    saturation = luminance < 0.5f ? diff / (least + most) : diff / (2.0f - least - most);
    if (most == r) {
        hue = uint16_t(360 + 60 * (g - b) / diff);
        if (hue > 359)
            hue -= 360;
    } else if (most == g) {
        hue = uint16_t(120 + 60 * (b - r) / diff);
    } else {
        hue = uint16_t(240 + 60 * (r - g) / diff);
    }
}

void hslToRgb(uint16_t hue, float saturation, float luminance, uint8_t &red, uint8_t &green, uint8_t &blue)
{
    if (saturation == 0.0f) {
        red = green = blue = uint8_t(luminance * 255.0f);
        return;
    }
    const float q = luminance < 0.5f ? luminance * (1.0f + saturation) : (luminance + saturation) - (luminance * saturation);
    const float p = (2.0f * luminance) - q;
    const float h = hue / 360.0f;
    // Red, green and blue read the same curve a third of a turn apart; the loop first wraps each
    // position back into 0 to 1.
    float t[3] = {h + (1.0f / 3.0f), h, h - (1.0f / 3.0f)};
    float out[3];
    for (int i = 0; i < 3; ++i) {
        if (t[i] < 0.0f)
            t[i] += 1.0f;
        if (t[i] > 1.0f)
            t[i] -= 1.0f;
        if (t[i] * 6.0f < 1.0f)
            out[i] = p + (q - p) * 6.0f * t[i];
        else if (t[i] * 2.0f < 1.0f)
            out[i] = q;
        else if (t[i] * 3.0f < 2.0f)
            out[i] = p + (q - p) * ((2.0f / 3.0f) - t[i]) * 6.0f;
        else
            out[i] = p;
    }
    red = uint8_t(out[0] * 255.0f);
    green = uint8_t(out[1] * 255.0f);
    blue = uint8_t(out[2] * 255.0f);
}

// Hands f each pixel's channels by reference and stores what it leaves there. The picture must
// have 32-bit pixels, and qRgb sets alpha to 255, so an ARGB32 picture comes out opaque.
template<typename F>
void eachPixel(QImage &picture, F &&f)
{
    for (int y = 0; y < picture.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            uint8_t r = uint8_t(qRed(line[x]));
            uint8_t g = uint8_t(qGreen(line[x]));
            uint8_t b = uint8_t(qBlue(line[x]));
            f(r, g, b);
            line[x] = qRgb(r, g, b);
        }
    }
}

} // namespace

PictureAdjustment::PictureAdjustment(const LedAdjustments &a)
{
    if (a.transform) {
        _luminanceGain = (*a.transform)[0];
        _luminanceMinimum = (*a.transform)[1];
        _saturationGain = (*a.transform)[2];
        // As the classic server decides whether a transform acts at all.
        _hsv = _saturationGain != 1.0;
        _hsl = _luminanceGain != 1.0 || _luminanceMinimum != 0.0;
    }

    const Table plain = identity();
    for (std::size_t k = 0; k < 3; ++k) {
        _before[k] = plain;
        _after[k] = plain;
    }
    bool channels = false;
    if (a.threshold) {
        // Levels below the channel's threshold go dark; the rest stay as they are.
        for (std::size_t k = 0; k < 3; ++k) {
            for (int i = 0; i < 256; ++i) {
                const double output = i / 255.0;
                // The comparison is strict: with a threshold of 0.5, level 127 (0.498) goes dark
                // and 128 (0.502) stays.
                _before[k][std::size_t(i)] = output < (*a.threshold)[k] ? 0 : uint8_t(int(output * 255));
            }
            channels = channels || _before[k] != plain;
        }
    }

    // Each colour's adjustment: the one given, or its plain primary.
    const std::optional<Triple> given[3] = {a.red, a.green, a.blue};
    for (std::size_t c = 0; c < 3; ++c) {
        std::array<int, 3> adjust{0, 0, 0};
        adjust[c] = 255;
        if (given[c]) {
            for (std::size_t k = 0; k < 3; ++k)
                adjust[k] = level((*given[c])[k]);
        }
        for (std::size_t k = 0; k < 3; ++k) {
            _part[c][k] = scaled(adjust[k]);
            // One factor that differs from the plain primaries is enough to need the mix, since a
            // channel's result may then depend on the other two.
            _mixing = _mixing || adjust[k] != (k == c ? 255 : 0);
        }
        _cap[c] = adjust[c];
    }

    if (a.temperature) {
        for (std::size_t k = 0; k < 3; ++k) {
            _after[k] = scaled(level((*a.temperature)[k]));
            channels = channels || _after[k] != plain;
        }
    }
    if (!_mixing) {
        // One lookup per channel does both.
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < 256; ++i)
                _before[k][i] = _after[k][_before[k][i]];
    }
    // isNeutral() does not look at _mixing, so a mix has to be counted in here or apply() would
    // return the picture untouched.
    _channels = channels || _mixing;
}

QImage PictureAdjustment::apply(const QImage &picture) const
{
    if (isNeutral() || picture.isNull())
        return picture;
    // The passes write in place, so they need pixels of their own; the caller's picture stays as
    // it was.
    QImage out = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
        ? picture.copy()
        : picture.convertToFormat(QImage::Format_RGB32);
    // The classic server's order: the transform's gains, its threshold, the colour
    // adjustment, the temperature.
    if (_hsv)
        _saturation(out);
    if (_hsl)
        _luminance(out);
    if (_mixing)
        _mix(out);
    else if (_channels)
        _lookUp(out);
    return out;
}

void PictureAdjustment::_saturation(QImage &picture) const
{
    const double gain = _saturationGain;
    eachPixel(picture, [gain](uint8_t &r, uint8_t &g, uint8_t &b) {
        uint16_t hue;
        uint8_t saturation, value;
        rgbToHsv(r, g, b, hue, saturation, value);
        // Truncated, then capped: with a gain of 1.5, 101 becomes 151 and 200 becomes 255. Greys
        // have saturation 0 and stay grey at any gain.
        const int s = int(saturation * gain);
        saturation = uint8_t(std::min(s, 255));
        hsvToRgb(hue, saturation, value, r, g, b);
    });
}

void PictureAdjustment::_luminance(QImage &picture) const
{
    const double gain = _luminanceGain;
    const double minimum = _luminanceMinimum;
    eachPixel(picture, [gain, minimum](uint8_t &r, uint8_t &g, uint8_t &b) {
        uint16_t hue;
        float saturation, luminance;
        rgbToHsl(r, g, b, hue, saturation, luminance);
        saturation = std::min(saturation, 1.0f);
        float l = float(luminance * gain);
        if (l < minimum) {
            // A pixel below the minimum loses its colour and becomes a grey of that luminance:
            // with a minimum of 0.1, black turns into (25, 25, 25).
            saturation = 0;
            l = float(minimum);
        }
        luminance = std::min(l, 1.0f);
        hslToRgb(hue, saturation, luminance, r, g, b);
    });
}

void PictureAdjustment::_lookUp(QImage &picture) const
{
    // Only _before is read, because the constructor has already folded the temperature into it
    // when there is no mix.
    const Table &tr = _before[0];
    const Table &tg = _before[1];
    const Table &tb = _before[2];
    eachPixel(picture, [&](uint8_t &r, uint8_t &g, uint8_t &b) {
        r = tr[r];
        g = tg[g];
        b = tb[b];
    });
}

void PictureAdjustment::_mix(QImage &picture) const
{
    eachPixel(picture, [this](uint8_t &r0, uint8_t &g0, uint8_t &b0) {
        const int r = _before[0][r0];
        const int g = _before[1][g0];
        const int b = _before[2][b0];
        // What a channel carries of another's colour is looked up by how far it
        // exceeds that one; level 0 looks up 0.
        const auto over = [](int from, int to) { return std::size_t(std::max(from - to, 0)); };
        // With green given as (50, 255, 0) and the others plain, the pixel (100, 200, 0) gets red
        // 100 + 100 * 50 / 255 = 119. Equal channels exceed each other by nothing, so a grey takes
        // only each channel's own part.
        const int red = _part[0][0][std::size_t(r)] + _part[1][0][over(g, r)] + _part[2][0][over(b, r)];
        const int green = _part[0][1][over(r, g)] + _part[1][1][std::size_t(g)] + _part[2][1][over(b, g)];
        const int blue = _part[0][2][over(r, b)] + _part[1][2][over(g, b)] + _part[2][2][std::size_t(b)];
        // The sum of three parts can reach 765; the cap, itself at most 255, also keeps the index
        // inside the temperature table.
        r0 = _after[0][std::size_t(std::min(red, _cap[0]))];
        g0 = _after[1][std::size_t(std::min(green, _cap[1]))];
        b0 = _after[2][std::size_t(std::min(blue, _cap[2]))];
    });
}

// Builds all tables anew on each call; for many pictures with the same options, one
// PictureAdjustment kept and applied repeatedly saves that work.
QImage adjustedPicture(const LedAdjustments &adjustments, const QImage &picture)
{
    return PictureAdjustment(adjustments).apply(picture);
}
