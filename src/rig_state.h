// Everything the update carries from one frame to the next: the link, the
// datagram counters and clock origin, the motion filters and the effect state.
// Only the update touches it, so it needs no lock.
#pragma once

#include "link/platform.h"
#include "motion/vec3.h"

#include <cstdint>

namespace tarn {

struct RigState {
    SOCKET sock;
    sockaddr_in dest;
    bool socket_ready;
    std::uint32_t sequence;
    std::int64_t start_time;  // steady clock, nanoseconds
    bool have_prev_position;
    bool have_prev_velocity;
    Vec3 prev_position;
    Vec3 prev_velocity;
    Vec3 accel_filtered;
    float prev_yaw;
    std::int32_t prev_health;
    float impact;
    std::int32_t impact_hold;
    Vec3 forward;
    Vec3 up;
    float boost_level;
    std::uint32_t frame_count;
    std::uint32_t rng;
};

inline RigState initial_rig_state(std::int64_t start_time)
{
    RigState state{};
    state.sock = INVALID_SOCKET;
    state.start_time = start_time;
    state.forward = {0.0f, 0.0f, 1.0f};
    state.up = {0.0f, 1.0f, 0.0f};
    state.rng = 0x12345678u;
    return state;
}

}  // namespace tarn
