// One sample unit for the whole program. A card's sample comes from the
// capture left-justified in 32 bits (full scale 2^31 whatever the format);
// the meters count in 16-bit counts (a sample / 65536, full scale 32768),
// exact for S16 and S24 in single precision, and the calibration file's
// factors are per count; the circuits file's factors are per unit of full
// scale.
#pragma once

#include <cstdint>

const double counts_full_scale = 32768;     // 16-bit counts in full scale
const double sample_per_count = 65536;      // a left-justified sample's steps in a count

// A left-justified sample in counts, and in units of full scale.
inline float sample_counts(int32_t s)
{
    return (float)s * (float)(1 / sample_per_count);
}
inline double sample_full_scale(int32_t s)
{
    return s / (counts_full_scale * sample_per_count);
}

// A 16-bit sample left-justified.
inline int32_t sample_of_s16(int16_t s)
{
    return (int32_t)s * (int32_t)sample_per_count;
}

// A factor per count (volts or amperes) per unit of full scale, and back.
inline double per_full_scale(double per_count)
{
    return per_count * counts_full_scale;
}
inline double per_count(double per_full_scale)
{
    return per_full_scale / counts_full_scale;
}
