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
    Attitude attitude;  // a car's: the heading, and pitch and roll as a road gives them
    Attitude craft;     // the craft's own: the heading, the nose's pitch, the whole bank
    Cues cues;
    float jolt = 0;  // a hit's impact felt as a jolt now, 0 to 3
};

// What the bridge adds to a datagram: the layouts' millisecond stamp (newer
// than any sent before), the motion, the full scale, and whether the angles
// sent are the craft's own or (by default) a car's.
struct BridgeFrame {
    std::uint32_t stamp = 0;
    Motion motion;
    float full_scale_g = default_full_scale_g;
    bool craft_attitude = false;
};

// The angles the layouts carry: the motion's car's, or the craft's own.
inline const Attitude& sent_attitude(const BridgeFrame& frame)
{
    return frame.craft_attitude ? frame.motion.craft : frame.motion.attitude;
}

// The layout's datagram for the motion of one valid telemetry datagram in
// play (the policy sends the "not driving" form for one that is not).
LayoutDatagram convert(Layout layout, const tarn::TelemetryPacket& packet, const BridgeFrame& frame);

// The "not driving" form: IsRaceOn 0 (Sled and Dash) and every motion value
// zero, with the millisecond `stamp`. Rig software brings the rig to rest on it.
LayoutDatagram rest_form(Layout layout, std::uint32_t stamp);

// How far each wheel's spring is compressed, as a car's under the sent
// cues: 0 stretched, 0.5 at rest, 1 fully compressed. Speeding up compresses
// the rear, a turn the outside, an upward push all four, and a hit's jolt
// all four at once. Wheels in the layouts' order: front-left, front-right,
// rear-left, rear-right.
std::array<float, 4> suspension_travel(const Motion& motion);

// The boost vibration at each wheel in the same order, 0 to 1: what the
// corner set-points carry beyond the cues.
std::array<float, 4> boost_rumble(const tarn::TelemetryPacket& packet);

}  // namespace rig_tools
