// What every datagram must satisfy, whatever the game's record held.
// Shared by the tests and the fuzz targets; a broken invariant aborts.
#pragma once

#include "link/telemetry_packet.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace datagram_invariants {

inline void require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline bool within(float value, float low, float high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

inline void check_datagram(const void* bytes, std::size_t length)
{
    require(length == sizeof(tarn::TelemetryPacket), "a datagram is 192 bytes");
    tarn::TelemetryPacket p;
    std::memcpy(&p, bytes, sizeof p);
    require(p.magic == tarn::packet_magic && p.version == 2 && p.kind == 3, "header constants");
    require(p.flags == tarn::flags_active || p.flags == tarn::flags_inactive, "flags");
    require(std::isfinite(p.time), "time is finite");
    for (double v : p.forward) require(std::isfinite(v) && std::fabs(v) <= 1.000001, "forward is a unit vector");
    for (double v : p.up) require(std::isfinite(v) && std::fabs(v) <= 1.000001, "up is a unit vector");
    require(within(p.speed, 0.0f, 400.0f), "speed");
    require(p.throttle == 0.0f || p.throttle == 0.5f || p.throttle == 1.0f, "throttle");
    require(p.brake == 0.0f || p.brake == 1.0f, "brake");
    require(within(p.bank, -1.0f, 1.0f), "bank");
    for (float v : p.spare) require(v == -1.0f, "spare");
    require(p.spare_word == 0, "spare word");
    for (float v : p.body_accel) require(within(v, -25.0f, 25.0f), "acceleration cues");
    require(std::isfinite(p.yaw_rate), "yaw rate is finite");
    require(within(p.pitch, -1.5707964f, 1.5707964f), "pitch");
    require(within(p.roll, -3.1415927f, 3.1415927f), "roll");
    require(within(p.yaw, -3.1415927f, 3.1415927f), "yaw");
    require(p.impact == 0.0f || within(p.impact, 0.5f, 3.0f), "impact");
    for (float v : p.corner_heave) require(within(v, -60.0f, 60.0f), "corner heave");
    for (float v : p.corner_scale) require(within(v, 0.39999998f, 1.6f), "corner scale");
    for (std::uint8_t b : p.reserved) require(b == 0, "reserved bytes");
    if (p.flags == tarn::flags_inactive) {
        require(p.speed == 0.0f && p.pitch == 0.0f && p.roll == 0.0f && p.impact == 0.0f, "inactive pattern");
        for (int i = 0; i < 4; ++i)
            require(p.corner_heave[i] == 0.0f && p.corner_scale[i] == 1.0f, "inactive corners rest");
    }
}

}  // namespace datagram_invariants
