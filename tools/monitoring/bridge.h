// The rig's datagram converted into the public layouts that motion, haptics
// and dashboard programs already read: "Sled" (232 bytes) and "Dash" (311
// bytes) of the racing games' "Data Out", and the classic "OutSim" (64
// bytes). docs/rig-software.md gives the mapping field by field.
#pragma once

#include "link/telemetry_packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rig_tools {

enum class Layout {
    unchanged,  // the datagram as it came (a plain relay)
    sled,
    dash,
    outsim,
};

// "sled", "dash" or "outsim"; false for any other name.
bool parse_layout(const std::string& name, Layout& layout);
const char* layout_name(Layout layout);

inline constexpr std::size_t sled_size = 232;
inline constexpr std::size_t dash_size = 311;
inline constexpr std::size_t outsim_size = 64;

struct LayoutDatagram {
    std::array<std::uint8_t, dash_size> bytes{};
    std::size_t size = 0;
};

// The layout's datagram for one valid telemetry datagram. An inactive one
// gives the layout's "not driving" form.
LayoutDatagram convert(Layout layout, const tarn::TelemetryPacket& packet);

// The "not driving" form: IsRaceOn 0 (Sled and Dash) and every motion value
// zero, stamped with `seconds`. Rig software brings the rig to rest on it.
LayoutDatagram rest_form(Layout layout, double seconds);

// Seconds as the layouts' millisecond stamp, which wraps at 2^32; 0 for a
// time that is not a finite number of seconds from zero on.
std::uint32_t layout_milliseconds(double seconds);

// How far a corner's suspension counts as compressed, from its set-point:
// 0 (stretched) at +60, the corner's highest, 0.5 at rest, 1 (compressed)
// at -60. A program that lowers a corner of the rig as its suspension
// compresses so sets the corner where the set-point puts it.
float suspension_travel(float corner_heave);

}  // namespace rig_tools
