#pragma once

#include "videoformats.h"

#include <QSize>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <vector>

// From a stream's deeper samples (10 bits a channel, or half floats) to the 8-bit
// BGRx an SDR screen would have shown, one table lookup a channel. How the samples
// encode light is the stream's colorimetry: without one (or with an SDR transfer)
// the samples are rounded to 8 bits; linear samples get the sRGB curve; PQ and HLG
// (HDR) are put to what an SDR LED shows: the SDR reference white (203 cd/m² in PQ,
// 75 % in HLG) becomes full white, what is brighter is clipped, and the sRGB curve
// is applied after. Each channel on its own: no tone or gamut mapping.
class SampleConverter
{
public:
    enum class Transfer { Sdr, Linear, Pq, Hlg };
    // SPA's numbers for PQ and HLG (SPA_VIDEO_TRANSFER_SMPTE2084 and _ARIB_STD_B67).
    // PipeWire's headers name them from 1.6 on; the numbers are the stream format's
    // and the same in every release, so a build against older headers (Debian 13 has
    // 1.4) still reads a newer desktop's HDR stream right.
    static constexpr uint32_t SpaTransferPq = 14;
    static constexpr uint32_t SpaTransferHlg = 15;
    // The transfer of an SPA colorimetry (enum spa_video_transfer_function).
    static Transfer transferOf(uint32_t spaTransfer);
    static QString nameOf(Transfer transfer);

    SampleConverter(const PipeWireFormats::Row &row, Transfer transfer);

    // Writes `size` pixels from `source` (rows `sourceStride` bytes apart) as BGRx,
    // the fourth byte 0xff, into `target` (rows `targetStride` bytes apart).
    void convert(const uchar *source, qsizetype sourceStride, QSize size, uchar *target, qsizetype targetStride) const;

    // The 8-bit level of one encoded sample (0 to 1, as the format scales it).
    static uchar levelOf(double encoded, Transfer transfer);

    Transfer transfer() const { return _transfer; }

private:
    PipeWireFormats::Row _row;
    Transfer _transfer;
    std::vector<uchar> _levels; // by 10-bit code, or by the half float's bits
};
