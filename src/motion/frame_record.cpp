/*
 * Turns guest record words into rig-space values. Each float is cleared of NaN and infinity as it
 * is read, before any scaling or mirroring, and nothing is kept between calls.
 */
#include "motion/frame_record.h"

#include <cmath>
#include <limits>

namespace tarn {
namespace {

// Single-precision 0.06 (bits 0x3D75C28F) turns game units into rig units.
constexpr float position_scale = 0.06f;

Vec3 read_filtered_vec3(GuestMemory memory, std::uint64_t address)
{
    return {finite_or_zero(read_guest_f32(memory, address)), finite_or_zero(read_guest_f32(memory, address + 4)),
            finite_or_zero(read_guest_f32(memory, address + 8))};
}

}  // namespace

float frame_dt(std::int32_t frame_step)
{
    // A step of 0 gives 1/60 s and a step of 9 gives 4/60 s; the result is never zero, so it can
    // serve as a divisor.
    if (frame_step < 1) frame_step = 1;
    if (frame_step > 4) frame_step = 4;
    return static_cast<float>(frame_step) / 60.0f;
}

float finite_or_zero(float value)
{
    // A comparison with NaN is false, so NaN takes the zero branch together with the infinities.
    return std::fabs(value) <= std::numeric_limits<float>::max() ? value : 0.0f;
}

FrameHeader read_frame_header(GuestMemory memory, std::uint64_t record)
{
    const std::int32_t active = read_guest_i32(memory, record + record_offset::active);
    const std::int32_t frame_step = read_guest_i32(memory, record + record_offset::frame_step);
    return {active != 0, frame_dt(frame_step)};
}

FrameVectors read_frame_vectors(GuestMemory memory, std::uint64_t record)
{
    // A game position of (100, 50, 100) comes out as about (6, 3, -6); the two directions are
    // mirrored but not scaled.
    const Vec3 game_position = read_filtered_vec3(memory, record + record_offset::game_position);
    const Vec3 game_forward = read_filtered_vec3(memory, record + record_offset::game_forward);
    const Vec3 game_up = read_filtered_vec3(memory, record + record_offset::game_up);
    // Negation only flips the sign bit, so a zeroed z becomes -0.0.
    return {{game_position.x * position_scale, game_position.y * position_scale, game_position.z * -position_scale},
            {game_forward.x, game_forward.y, -game_forward.z},
            {game_up.x, game_up.y, -game_up.z}};
}

}  // namespace tarn
