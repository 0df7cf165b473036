// What every datagram must satisfy, whatever the game's record held. The
// tests report a broken invariant as a failure; the fuzz targets abort on
// one, which libFuzzer reports with the input that broke it.
#pragma once

#include "link/telemetry_packet.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace datagram_invariants {

inline bool within(float value, float low, float high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

inline bool unit_vector(const double (&v)[3])
{
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return std::isfinite(length) && std::fabs(length - 1.0) <= 1e-6;
}

// The first invariant the datagram breaks, or an empty text.
inline std::string broken_invariant(const void* bytes, std::size_t length)
{
    if (length != sizeof(tarn::TelemetryPacket)) return "a datagram is 192 bytes";
    tarn::TelemetryPacket p;
    std::memcpy(&p, bytes, sizeof p);
    const auto all = [](const auto& values, auto holds) {
        for (const auto& v : values)
            if (!holds(v)) return false;
        return true;
    };
    const struct {
        bool holds;
        const char* what;
    } checks[] = {
        {p.magic == tarn::packet_magic && p.version == 2 && p.kind == 3, "header constants"},
        {p.flags == tarn::flags_active || p.flags == tarn::flags_inactive, "flags"},
        {std::isfinite(p.time) && p.time >= 0, "time"},
        // A game vector too long to measure in single precision comes out zero.
        {unit_vector(p.forward) || (p.forward[0] == 0 && p.forward[1] == 0 && p.forward[2] == 0),
         "forward is a unit vector or zero"},
        {unit_vector(p.up), "up is a unit vector"},
        {within(p.speed, 0.0f, 400.0f), "speed"},
        {p.throttle == 0.0f || p.throttle == 0.5f || p.throttle == 1.0f, "throttle"},
        {p.brake == 0.0f || p.brake == 1.0f, "brake"},
        {within(p.bank, -1.0f, 1.0f), "bank"},
        {all(p.spare, [](float v) { return v == -1.0f; }), "spare"},
        {p.spare_word == 0, "spare word"},
        {all(p.body_accel, [](float v) { return within(v, -25.0f, 25.0f); }), "acceleration cues"},
        // At most half a turn within one 1/60-s tick: pi x 60.
        {within(p.yaw_rate, -188.5f, 188.5f), "yaw rate"},
        {within(p.pitch, -1.5707964f, 1.5707964f), "pitch"},
        {within(p.roll, -3.1415927f, 3.1415927f), "roll"},
        {within(p.yaw, -3.1415927f, 3.1415927f), "yaw"},
        {p.impact == 0.0f || within(p.impact, 0.5f, 3.0f), "impact"},
        {all(p.corner_heave, [](float v) { return within(v, -60.0f, 60.0f); }), "corner heave"},
        {all(p.corner_scale, [](float v) { return within(v, 0.39999998f, 1.6f); }), "corner scale"},
        {all(p.reserved, [](std::uint8_t b) { return b == 0; }), "reserved bytes"},
    };
    for (const auto& check : checks)
        if (!check.holds) return check.what;
    if (p.flags == tarn::flags_inactive) {
        if (p.speed != 0.0f || p.pitch != 0.0f || p.roll != 0.0f || p.impact != 0.0f) return "inactive pattern";
        for (int i = 0; i < 4; ++i)
            if (p.corner_heave[i] != 0.0f || p.corner_scale[i] != 1.0f) return "inactive corners rest";
    }
    return {};
}

// For the fuzz targets.
inline void require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check_datagram(const void* bytes, std::size_t length)
{
    const std::string broken = broken_invariant(bytes, length);
    require(broken.empty(), broken.c_str());
}

}  // namespace datagram_invariants
