#pragma once

#include "options.h"

#include <QImage>

#include <array>
#include <cstdint>

// The LED adjustments of the command line applied to the picture itself, for a
// server that is not to be told them: its owner's calibration then acts on our
// picture as on every other source's, and nothing of the server changes.
//
// The arithmetic is Hyperion classic's, for the commands these options are there:
// the transform (saturation gain in HSV, luminance gain and minimum in HSL, then the
// per-channel threshold), the colour adjustment (each channel's colour and how much
// of it the others carry, capped at its own), then the temperature (a per-channel
// scale), each in the server's integer steps. So an option looks the same on a
// classic server, which is sent its commands, and on the servers that get our
// picture adjusted instead.
//
// Everything the options allow is a table made once: the threshold and the
// temperature as one lookup per channel, the colour adjustment as lookups of each
// channel and of its differences to the others. Only the gains need arithmetic per
// pixel, and only when given. Neutral options make no pass at all.
class PictureAdjustment
{
public:
    explicit PictureAdjustment(const LedAdjustments &adjustments);

    // Nothing would change in any picture.
    bool isNeutral() const { return !_hsv && !_hsl && !_channels; }

    // `picture` adjusted (RGB32 or ARGB32; another format is converted to RGB32
    // first); the picture itself when neutral.
    QImage apply(const QImage &picture) const;

private:
    using Table = std::array<uint8_t, 256>;

    void _saturation(QImage &picture) const;
    void _luminance(QImage &picture) const;
    void _lookUp(QImage &picture) const;
    void _mix(QImage &picture) const;

    double _saturationGain = 1.0;
    double _luminanceGain = 1.0;
    double _luminanceMinimum = 0.0;
    bool _hsv = false;
    bool _hsl = false;
    bool _channels = false; // threshold, colour or temperature
    bool _mixing = false;   // a colour other than its plain one
    // Per channel: before the mix (threshold), after it (temperature); without a mix,
    // _before holds both.
    std::array<Table, 3> _before{};
    std::array<Table, 3> _after{};
    // _part[c][k][i]: how much of channel k colour c's adjustment gives for level i.
    std::array<std::array<Table, 3>, 3> _part{};
    std::array<int, 3> _cap{}; // each channel at most its own colour's own level
};

// The same as a function of the options and the picture.
QImage adjustedPicture(const LedAdjustments &adjustments, const QImage &picture);
