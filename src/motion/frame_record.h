// The game's 60-byte per-frame record of its craft, fifteen 32-bit guest
// words, and its conversion into rig space: x right, y up, z forward (the
// game's z mirrored), positions in game units times 0.06.
#pragma once

#include "guest_memory.h"
#include "motion/vec3.h"

#include <cstdint>

namespace tarn {

namespace record_offset {
inline constexpr std::uint64_t active = 0x00;
inline constexpr std::uint64_t frame_step = 0x08;
inline constexpr std::uint64_t health = 0x0C;
inline constexpr std::uint64_t boost_brake = 0x10;
inline constexpr std::uint64_t game_position = 0x14;
inline constexpr std::uint64_t game_forward = 0x20;
inline constexpr std::uint64_t game_up = 0x2C;
inline constexpr std::uint64_t bank_input = 0x38;
}  // namespace record_offset

inline constexpr std::uint64_t frame_record_size = 60;

struct FrameHeader {
    bool active;
    float dt;  // seconds
};

struct FrameVectors {
    Vec3 position;
    Vec3 forward;  // any length
    Vec3 up;       // any length
};

// A frame covers 1 to 4 ticks of 1/60 s; steps outside that are clamped.
float frame_dt(std::int32_t frame_step);

// Infinities and NaNs become +0.0; every finite value passes unchanged.
float finite_or_zero(float value);

FrameHeader read_frame_header(GuestMemory memory, std::uint64_t record);
FrameVectors read_frame_vectors(GuestMemory memory, std::uint64_t record);

}  // namespace tarn
