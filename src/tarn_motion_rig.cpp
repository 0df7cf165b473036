#include "tarn_motion_rig.h"

#include "link/udp_link.h"
#include "motion/effects.h"
#include "motion/frame_record.h"
#include "motion/motion_cues.h"
#include "motion/orientation.h"
#include "settings.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

extern "C" const std::uint32_t drovel_api_version = 1;

namespace tarn {
namespace {

// The settings and their lock are constant-initialised, so they hold their
// defaults and need no tear-down however the platform orders start-up.
std::mutex settings_mutex;
bool enabled = true;
HostText host = default_host;
std::int32_t port = default_port;
float boost_shake = 0.5f;
bool configured = false;  // makes the first configure call count as a change
// Raised by configure under the lock; taken by the update without it.
std::atomic<bool> settings_changed{false};

std::int64_t steady_clock_ns()
{
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

// Only the update touches it, and updates never overlap.
RigState state = initial_rig_state(steady_clock_ns());

void open_socket()
{
    close_link(state);
    const LinkSettings copy = [] {
        const std::lock_guard<std::mutex> lock(settings_mutex);
        return LinkSettings{enabled, host, port};
    }();
    open_link(state, copy);
}

// An inactive frame restarts the motion filters and drops any impact.
void reset_for_inactive_frame(RigState& s)
{
    s.have_prev_position = false;
    s.have_prev_velocity = false;
    s.accel_filtered = {0.0f, 0.0f, 0.0f};
    s.prev_health = 0;
    s.impact = 0.0f;
    s.impact_hold = 0;
}

void write_vec3(double (&out)[3], Vec3 v)
{
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

}  // namespace

float read_boost_shake()
{
    const std::lock_guard<std::mutex> lock(settings_mutex);
    return boost_shake;
}

TelemetryPacket build_packet(RigState& s, GuestMemory memory, std::uint64_t record)
{
    const FrameHeader frame = read_frame_header(memory, record);

    Orientation orientation{};
    MotionCues cues{};
    if (frame.active) {
        const FrameVectors vectors = read_frame_vectors(memory, record);
        orientation = orient(vectors.forward, vectors.up);
        s.forward = orientation.forward;
        s.up = orientation.up;
        cues = update_motion_cues(s, vectors.position, frame.dt, orientation);
        // After the cues, so a fall of health in a teleport frame still counts.
        update_impact(s, read_guest_i32(memory, record + record_offset::health));
    } else {
        reset_for_inactive_frame(s);
    }

    // Every field is written below; zeroing the whole packet first would
    // cost the frame path a second pass over its 192 bytes.
    TelemetryPacket packet;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    packet.magic = packet_magic;
    packet.version = packet_version;
    packet.flags = frame.active ? flags_active : flags_inactive;
    packet.sequence = s.sequence++;
    packet.kind = packet_kind;
    packet.time = static_cast<double>(steady_clock_ns() - s.start_time) / 1000000000.0;
    std::memset(packet.reserved, 0, sizeof packet.reserved);
    write_vec3(packet.forward, s.forward);
    write_vec3(packet.up, s.up);
    packet.speed = cues.speed;

    Controls controls{};
    if (frame.active) {
        const std::int32_t bank_input = read_guest_i32(memory, record + record_offset::bank_input);
        const std::int32_t boost_brake = read_guest_i32(memory, record + record_offset::boost_brake);
        controls = read_controls(boost_brake, bank_input);
    }
    packet.throttle = controls.throttle;
    packet.brake = controls.brake;
    packet.bank = controls.bank;
    packet.spare[0] = packet.spare[1] = packet.spare[2] = packet_spare_value;
    packet.spare_word = 0;
    packet.body_accel[0] = cues.body_accel.x;
    packet.body_accel[1] = cues.body_accel.y;
    packet.body_accel[2] = cues.body_accel.z;
    packet.yaw_rate = cues.yaw_rate;
    packet.pitch = orientation.pitch;
    packet.roll = orientation.roll;
    packet.yaw = s.prev_yaw;
    packet.impact = s.impact;

    update_boost_level(s, controls.boosting);
    const float shake = read_boost_shake();
    ++s.frame_count;
    const Corners corners =
        frame.active ? active_corners(s, cues.body_accel, shake_amplitude(shake, s.boost_level), s.frame_count)
                     : resting_corners();
    for (int i = 0; i < corner_count; ++i) {
        packet.corner_heave[i] = corners.heave[i];
        packet.corner_scale[i] = corners.scale[i];
    }
    return packet;
}

extern "C" void tarn_motion_rig_configure(GuestMemory memory, GuestContext* context)
{
    const bool new_enabled = guest_int_arg(*context, 4) != 0;
    const HostText new_host = read_host_text(memory, guest_address_arg(*context, 5));
    const std::int32_t new_port = clamp_port(guest_int_arg(*context, 6));
    const float new_boost_shake = boost_shake_from_percent(guest_int_arg(*context, 7));

    const std::lock_guard<std::mutex> lock(settings_mutex);
    boost_shake = new_boost_shake;
    // Host texts are zero-padded to their full size, so whole-array equality
    // is equality of the texts, byte for byte.
    if (!configured || new_enabled != enabled || new_host != host || new_port != port) {
        configured = true;
        enabled = new_enabled;
        host = new_host;
        port = new_port;
        settings_changed.store(true);
    }
}

extern "C" void tarn_motion_rig_update(GuestMemory memory, GuestContext* context)
{
    const std::uint64_t record = guest_address_arg(*context, 4);
    if (settings_changed.exchange(false)) open_socket();
    if (!state.socket_ready) return;

    send_packet(state, build_packet(state, memory, record));
}

}  // namespace tarn
