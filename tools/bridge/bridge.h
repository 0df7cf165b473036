// The rig's datagram converted into the public layouts that motion, haptics
// and dashboard programs already read: "Sled" (232 bytes) and "Dash" (311
// bytes) of the racing games' "Data Out", and the classic "OutSim" (64
// bytes). docs/rig-software.md gives the mapping field by field, and why.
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

// The full scale that suits this game (bench/README.md measures it): a full
// cue (25), which its hard turns hold, reaches the layouts as 1 g.
inline constexpr float default_full_scale_g = 1.0f;
inline constexpr float standard_gravity = 9.80665f;

struct LayoutDatagram {
    std::array<std::uint8_t, dash_size> bytes{};
    std::size_t size = 0;
};

// The angles as the bridge sends them (AttitudeTrack makes them): pitch and
// roll within +-pi/2, yaw the heading unwrapped, none with a jump.
struct Attitude {
    float yaw = 0;
    float pitch = 0;
    float roll = 0;
};

// The acceleration as the bridge sends it, in the datagram's cues (a full
// cue is 25): surge and sway level along and across the heading, the
// vertical value washed out (CarMotion makes them).
struct Cues {
    float right = 0;
    float up = 0;
    float forward = 0;
};

// What a car driving the craft's path would feel (CarMotion makes it).
struct Motion {
    Attitude attitude;
    Cues cues;
};

// What the bridge adds to a datagram: the layouts' millisecond stamp (newer
// than any sent before), the motion, the full scale, and whether Roll is the
// craft's full bank or (by default) only what its sideways push does not
// account for.
struct BridgeFrame {
    std::uint32_t stamp = 0;
    Motion motion;
    float full_scale_g = default_full_scale_g;
    bool full_bank = false;
};

// The layout's datagram for one valid telemetry datagram. An inactive one
// gives the layout's "not driving" form.
LayoutDatagram convert(Layout layout, const tarn::TelemetryPacket& packet, const BridgeFrame& frame);

// The "not driving" form: IsRaceOn 0 (Sled and Dash) and every motion value
// zero, with the millisecond `stamp`. Rig software brings the rig to rest on it.
LayoutDatagram rest_form(Layout layout, std::uint32_t stamp);

// How far each wheel's spring is compressed, as a car's under the sent
// cues: 0 stretched, 0.5 at rest, 1 fully compressed. Speeding up compresses
// the rear, a turn the outside, an upward push all four, and a hit all four
// at once. Wheels in the layouts' order: front-left, front-right, rear-left,
// rear-right.
std::array<float, 4> suspension_travel(const tarn::TelemetryPacket& packet, const Cues& cues);

// The boost vibration at each wheel in the same order, 0 to 1: what the
// corner set-points carry beyond the cues.
std::array<float, 4> boost_rumble(const tarn::TelemetryPacket& packet);

// Roll as the layouts carry it. A craft banks into a turn, and a car profile
// tilts the rider by Roll as by a car's body roll, against the tilt it gives
// the sideways push: by default Roll is the bank beyond the one that the
// turn's level push accounts for, atan(a / g) with the craft's own push (a
// rig-space unit is a metre, whatever the full scale), between level and the
// bank. A steady turn then sends about 0, a bank without a turn the bank.
float sent_roll(const BridgeFrame& frame);

}  // namespace rig_tools
