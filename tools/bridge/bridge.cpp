#include "bridge.h"

#include "sent_limits.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rig_tools {
namespace {

// The corner map: corner 0 rear-left, 1 rear-right, 2 front-left,
// 3 front-right (docs/rig-setup.md derives it from the cues' feel), in the
// layouts' wheel order.
constexpr int wheel_corners[4] = {2, 3, 0, 1};
// Each corner's signs on the forward and the rightward cue, as the library
// sets its heave: 2 vertical - longitudinal * forward - lateral * right.
constexpr float corner_longitudinal[4] = {1, 1, -1, -1};
constexpr float corner_lateral[4] = {1, -1, 1, -1};

constexpr float heave_limit = 60.0f;
constexpr float max_impact = 3.0f;
constexpr float max_shake = 12.0f;  // the corners' vibration at 100 % and full boost
// A hit is a jolt of its own size, whatever the full scale of the pushes:
// the hardest (3) a jolt of 2 g upward.
constexpr float hardest_jolt_g = 2.0f;
float clamp(float value, float low, float high)
{
    return std::fmin(std::fmax(finite(value), low), high);
}

template <typename T>
void put(LayoutDatagram& out, std::size_t offset, T value)
{
    std::memcpy(out.bytes.data() + offset, &value, sizeof value);
}

void put_f32(LayoutDatagram& out, std::size_t offset, float value)
{
    put(out, offset, finite(value));
}

float speed(const tarn::TelemetryPacket& p)
{
    return clamp(p.speed, 0.0f, speed_limit);
}

float yaw_rate(const tarn::TelemetryPacket& p)
{
    return clamp(p.yaw_rate, -yaw_rate_limit, yaw_rate_limit);
}

// The sent acceleration (right, up, forward), in m/s^2 at the chosen full
// scale; a hit adds an upward jolt.
struct Acceleration {
    float right, up, forward;
};

Acceleration acceleration(const BridgeFrame& frame)
{
    const Cues& c = frame.motion.cues;
    const float per_cue = finite(frame.full_scale_g) * standard_gravity / full_cue;
    const float jolt = clamp(frame.motion.jolt, 0.0f, max_impact) / max_impact * hardest_jolt_g * standard_gravity;
    return {cue(c.right) * per_cue, cue(c.up) * per_cue + jolt, cue(c.forward) * per_cue};
}

}  // namespace

namespace {

// Sled: local axes X right, Y up, Z forward, as the rig's own.
void fill_sled(LayoutDatagram& out, const tarn::TelemetryPacket& p, const BridgeFrame& frame)
{
    put<std::int32_t>(out, 0, 1);  // IsRaceOn
    put<std::uint32_t>(out, 4, frame.stamp);
    const Acceleration a = acceleration(frame);
    put_f32(out, 20, a.right);
    put_f32(out, 24, a.up);
    put_f32(out, 28, a.forward);
    // The datagram has the speed, not the velocity's direction: along the nose.
    put_f32(out, 40, speed(p));
    put_f32(out, 48, yaw_rate(p));  // about Y; pitch and roll rates are not sent
    const Attitude& angles = sent_attitude(frame);
    put_f32(out, 56, angles.yaw);
    put_f32(out, 60, angles.pitch);
    put_f32(out, 64, angles.roll);
    const std::array<float, 4> travel = suspension_travel(frame.motion);
    const std::array<float, 4> rumble = boost_rumble(p);
    for (std::size_t wheel = 0; wheel < 4; ++wheel) {
        put_f32(out, 68 + 4 * wheel, travel[wheel]);
        put_f32(out, 148 + 4 * wheel, rumble[wheel]);
    }
}

std::uint8_t pedal(float value)
{
    return static_cast<std::uint8_t>(std::lround(clamp(value, 0.0f, 1.0f) * 255.0f));
}

void fill_dash(LayoutDatagram& out, const tarn::TelemetryPacket& p, const BridgeFrame& frame)
{
    fill_sled(out, p, frame);
    put_f32(out, 244, speed(p));
    put<std::uint8_t>(out, 303, pedal(p.throttle));
    put<std::uint8_t>(out, 304, pedal(p.brake));
    put<std::int8_t>(out, 308, static_cast<std::int8_t>(std::lround(clamp(p.bank, -1.0f, 1.0f) * 127.0f)));
}

struct Vector {
    float x, y, z;
};

// The sine and cosine in single precision as both systems round them: their
// single-precision functions differ in the last place, their double ones
// almost never by as much as a float's.
float sin_f(float angle)
{
    return static_cast<float>(std::sin(static_cast<double>(angle)));
}

float cos_f(float angle)
{
    return static_cast<float>(std::cos(static_cast<double>(angle)));
}

// Rz(heading) * Rx(pitch) * Ry(roll) * v, right-hand rotations: the craft's
// own axes turned into the world's, as OutSim's receivers expect.
Vector to_world(Vector v, float heading, float pitch, float roll)
{
    const float cr = cos_f(roll), sr = sin_f(roll);
    const Vector rolled = {cr * v.x + sr * v.z, v.y, -sr * v.x + cr * v.z};
    const float cp = cos_f(pitch), sp = sin_f(pitch);
    const Vector pitched = {rolled.x, cp * rolled.y - sp * rolled.z, sp * rolled.y + cp * rolled.z};
    const float ch = cos_f(heading), sh = sin_f(heading);
    return {ch * pitched.x - sh * pitched.y, sh * pitched.x + ch * pitched.y, pitched.z};
}

void put_vector(LayoutDatagram& out, std::size_t offset, Vector v)
{
    put_f32(out, offset, v.x);
    put_f32(out, offset + 4, v.y);
    put_f32(out, offset + 8, v.z);
}

// OutSim: X right, Y forward, Z up, angles anticlockwise about those axes
// (heading turns the other way from the rig's yaw), and acceleration and
// velocity in the world's axes.
void fill_outsim(LayoutDatagram& out, const tarn::TelemetryPacket& p, const BridgeFrame& frame)
{
    const Attitude& angles = sent_attitude(frame);
    const float heading = -angles.yaw, pitch = angles.pitch, roll = angles.roll;
    put<std::uint32_t>(out, 0, frame.stamp);
    put_f32(out, 12, -yaw_rate(p));
    put_f32(out, 16, heading);
    put_f32(out, 20, pitch);
    put_f32(out, 24, roll);
    const Acceleration a = acceleration(frame);
    put_vector(out, 28, to_world({a.right, a.forward, a.up}, heading, pitch, roll));
    put_vector(out, 40, to_world({0.0f, speed(p), 0.0f}, heading, pitch, roll));
}

std::size_t layout_size(Layout layout)
{
    switch (layout) {
        case Layout::sled:
            return sled_size;
        case Layout::dash:
            return dash_size;
        case Layout::outsim:
            return outsim_size;
        case Layout::unchanged:
            break;
    }
    return 0;
}

}  // namespace

bool parse_layout(const std::string& name, Layout& layout)
{
    for (const Layout known : {Layout::sled, Layout::dash, Layout::outsim}) {
        if (name == layout_name(known)) {
            layout = known;
            return true;
        }
    }
    return false;
}

const char* layout_name(Layout layout)
{
    switch (layout) {
        case Layout::sled:
            return "sled";
        case Layout::dash:
            return "dash";
        case Layout::outsim:
            return "outsim";
        case Layout::unchanged:
            break;
    }
    return "unchanged";
}

std::array<float, 4> suspension_travel(const Motion& motion)
{
    const Cues& cues = motion.cues;
    const float right = cue(cues.right), up = cue(cues.up), forward = cue(cues.forward);
    const float jolt = clamp(motion.jolt, 0.0f, max_impact);
    std::array<float, 4> travel{};
    for (std::size_t wheel = 0; wheel < 4; ++wheel) {
        const int corner = wheel_corners[wheel];
        // The opposite of the corner's lift for surge and sway (the body
        // sinks where the corner sinks), the same for heave (an upward push
        // loads every spring).
        const float load = 2.0f * up + corner_longitudinal[corner] * forward + corner_lateral[corner] * right;
        const float compressed = 0.5f + load / (2.0f * heave_limit) + jolt / (2.0f * max_impact);
        travel[wheel] = clamp(compressed, 0.0f, 1.0f);
    }
    return travel;
}

std::array<float, 4> boost_rumble(const tarn::TelemetryPacket& p)
{
    const float v = finite(p.body_accel[1]), l = finite(p.body_accel[2]), t = finite(p.body_accel[0]);
    std::array<float, 4> rumble{};
    for (std::size_t wheel = 0; wheel < 4; ++wheel) {
        const int corner = wheel_corners[wheel];
        const float heave = finite(p.corner_heave[corner]);
        // A corner at its limit hides what shook it.
        if (std::fabs(heave) >= heave_limit) continue;
        // The library's own order of operations, so that no shake leaves exactly 0.
        const float from_cues = (2.0f * v - corner_longitudinal[corner] * l) - corner_lateral[corner] * t;
        rumble[wheel] = clamp(std::fabs(heave - from_cues) / max_shake, 0.0f, 1.0f);
    }
    return rumble;
}

LayoutDatagram convert(Layout layout, const tarn::TelemetryPacket& packet, const BridgeFrame& frame)
{
    LayoutDatagram out;
    out.size = layout_size(layout);
    switch (layout) {
        case Layout::sled:
            fill_sled(out, packet, frame);
            break;
        case Layout::dash:
            fill_dash(out, packet, frame);
            break;
        case Layout::outsim:
            fill_outsim(out, packet, frame);
            break;
        case Layout::unchanged:
            break;
    }
    return out;
}

LayoutDatagram rest_form(Layout layout, std::uint32_t stamp)
{
    LayoutDatagram out;
    out.size = layout_size(layout);
    put<std::uint32_t>(out, layout == Layout::outsim ? 0 : 4, stamp);
    if (layout == Layout::sled || layout == Layout::dash) {
        // Unloaded springs rest halfway.
        for (std::size_t wheel = 0; wheel < 4; ++wheel) put_f32(out, 68 + 4 * wheel, 0.5f);
    }
    return out;
}

}  // namespace rig_tools
