#include "bridge.h"

#include <cmath>
#include <cstring>

namespace rig_tools {
namespace {

// The corner map: corner 0 rear-left, 1 rear-right, 2 front-left,
// 3 front-right (docs/rig-setup.md derives it from the cues' feel).
constexpr int front_left = 2, front_right = 3, rear_left = 0, rear_right = 1;

// The cues are the craft's acceleration in rig units per second squared
// times this factor (and limited to +-25).
constexpr float cue_per_acceleration = 0.25f;

// A value that is not finite would reach the rig as such: it becomes 0.
float finite(float value)
{
    return std::isfinite(value) ? value : 0.0f;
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

// Sled: local axes X right, Y up, Z forward, as the rig's own.
void fill_sled(LayoutDatagram& out, const tarn::TelemetryPacket& p)
{
    put<std::int32_t>(out, 0, 1);  // IsRaceOn
    put<std::uint32_t>(out, 4, layout_milliseconds(p.time));
    for (int axis = 0; axis < 3; ++axis)
        put_f32(out, 20 + 4 * static_cast<std::size_t>(axis), finite(p.body_accel[axis]) / cue_per_acceleration);
    // The datagram has the speed, not the velocity's direction: along the nose.
    put_f32(out, 40, p.speed);
    put_f32(out, 48, p.yaw_rate);  // about Y; pitch and roll rates are not sent
    put_f32(out, 56, p.yaw);
    put_f32(out, 60, p.pitch);
    put_f32(out, 64, p.roll);
    const int corners[] = {front_left, front_right, rear_left, rear_right};
    for (std::size_t wheel = 0; wheel < 4; ++wheel)
        put_f32(out, 68 + 4 * wheel, suspension_travel(p.corner_heave[corners[wheel]]));
}

std::uint8_t pedal(float value)
{
    const float clamped = std::fmin(std::fmax(finite(value), 0.0f), 1.0f);
    return static_cast<std::uint8_t>(std::lround(clamped * 255.0f));
}

void fill_dash(LayoutDatagram& out, const tarn::TelemetryPacket& p)
{
    fill_sled(out, p);
    put_f32(out, 244, p.speed);
    put<std::uint8_t>(out, 303, pedal(p.throttle));
    put<std::uint8_t>(out, 304, pedal(p.brake));
    const float bank = std::fmin(std::fmax(finite(p.bank), -1.0f), 1.0f);
    put<std::int8_t>(out, 308, static_cast<std::int8_t>(std::lround(bank * 127.0f)));
}

// OutSim: X right, Y forward, Z up, and angles anticlockwise about those
// axes: heading turns the other way from the rig's yaw.
void fill_outsim(LayoutDatagram& out, const tarn::TelemetryPacket& p)
{
    put<std::uint32_t>(out, 0, layout_milliseconds(p.time));
    put_f32(out, 12, -finite(p.yaw_rate));
    put_f32(out, 16, -finite(p.yaw));
    put_f32(out, 20, p.pitch);
    put_f32(out, 24, p.roll);
    put_f32(out, 28, finite(p.body_accel[0]) / cue_per_acceleration);
    put_f32(out, 32, finite(p.body_accel[2]) / cue_per_acceleration);
    put_f32(out, 36, finite(p.body_accel[1]) / cue_per_acceleration);
    put_f32(out, 44, p.speed);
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

std::uint32_t layout_milliseconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    return static_cast<std::uint32_t>(std::fmod(std::floor(seconds * 1000.0), 4294967296.0));
}

float suspension_travel(float corner_heave)
{
    const float heave = std::fmin(std::fmax(finite(corner_heave), -60.0f), 60.0f);
    return (60.0f - heave) / 120.0f;
}

LayoutDatagram convert(Layout layout, const tarn::TelemetryPacket& packet)
{
    if (packet.flags != tarn::flags_active) return rest_form(layout, packet.time);
    LayoutDatagram out;
    out.size = layout_size(layout);
    switch (layout) {
        case Layout::sled:
            fill_sled(out, packet);
            break;
        case Layout::dash:
            fill_dash(out, packet);
            break;
        case Layout::outsim:
            fill_outsim(out, packet);
            break;
        case Layout::unchanged:
            break;
    }
    return out;
}

LayoutDatagram rest_form(Layout layout, double seconds)
{
    LayoutDatagram out;
    out.size = layout_size(layout);
    put<std::uint32_t>(out, layout == Layout::outsim ? 0 : 4, layout_milliseconds(seconds));
    if (layout == Layout::sled || layout == Layout::dash) {
        // Unloaded suspension rests halfway, as a resting corner does.
        for (std::size_t wheel = 0; wheel < 4; ++wheel) put_f32(out, 68 + 4 * wheel, suspension_travel(0.0f));
    }
    return out;
}

}  // namespace rig_tools
