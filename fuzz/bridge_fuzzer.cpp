// Fuzzes the bridge to rig software with arbitrary telemetry from several
// senders at arbitrary moments: its policy (the sender it follows, rests,
// old motion, the stamps) and every layout it fills. Whatever arrives,
// every value sent is a finite number within its documented bound, every
// stamp is newer than the one before, and an attitude beyond the
// datagram's ranges tilts nothing: the angles sent for it are those of an
// attitude sent before (or level). It runs through the receive step, as
// the monitor runs it. (policy_fuzzer drives the step through whole
// schedules and checks the policy page's promises.)
//
// Input: chunks of a control byte (sender, whether a pass without a
// datagram comes first, the wait the system measured, whether more waits),
// two bytes of milliseconds since the last chunk, then the datagram's bytes
// from `time` on (its header is filled in).
#include "bridge/bridge.h"
#include "bridge/bridge_policy.h"
#include "bridge/car_angles.h"
#include "relay/receive_step.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

namespace {

[[noreturn]] void fail(const char* what, double value)
{
    std::fprintf(stderr, "bridge_fuzzer: %s (%.9g)\n", what, value);
    std::abort();
}

constexpr float half_pi = 1.5707964f;

float at(const rig_tools::LayoutDatagram& datagram, std::size_t offset)
{
    float value = 0;
    std::memcpy(&value, datagram.bytes.data() + offset, sizeof value);
    return value;
}

void within(float value, float bound, const char* what)
{
    if (!std::isfinite(value) || std::fabs(value) > bound) fail(what, value);
}

struct Sent {
    bool any = false;
    std::uint32_t last = 0;                           // stamp
    std::set<std::pair<float, float>> tilts{{0, 0}};  // the craft's pitch and roll taken from attitudes in range
    std::pair<float, float> car{0, 0};                // the car's pitch and roll sent last
};

bool in_range(const tarn::TelemetryPacket& p)
{
    return std::fabs(p.yaw) <= 3.1415927f && std::fabs(p.pitch) <= half_pi && std::fabs(p.roll) <= 3.1415927f;
}

void check(const rig_tools::BridgeSend& send, Sent& sent)
{
    if (send.what == rig_tools::BridgeSend::What::nothing) return;
    // As receivers read them: unsigned 32-bit milliseconds.
    if (sent.any && static_cast<std::int32_t>(send.frame.stamp - sent.last) <= 0)
        fail("a stamp no newer than the one before", send.frame.stamp);
    sent.any = true;
    sent.last = send.frame.stamp + static_cast<std::uint32_t>(send.copies > 1 ? send.copies - 1 : 0);
    if (send.what == rig_tools::BridgeSend::What::rest) {
        sent.car = {0, 0};
        return;
    }
    const tarn::TelemetryPacket& packet = send.packet;
    // An attitude beyond its range moves nothing: the craft stays as it was,
    // and the car's angles ease no further than a frame's ease of the rig.
    const std::pair<float, float> tilt{send.frame.motion.craft.pitch, send.frame.motion.craft.roll};
    const std::pair<float, float> car{send.frame.motion.attitude.pitch, send.frame.motion.attitude.roll};
    if (in_range(packet)) {
        sent.tilts.insert(tilt);
    } else {
        if (sent.tilts.count(tilt) == 0)
            fail("an attitude beyond its range tilted the craft to a pitch of", tilt.first);
        const double ease = rig_tools::CarAngles::ease_per_second * 4 / 60 + 1e-6;
        // From the angles sent before, or from level where the motion started
        // afresh (another sender followed).
        const auto near = [&](std::pair<float, float> from) {
            return std::fabs(car.first - from.first) <= ease && std::fabs(car.second - from.second) <= ease;
        };
        if (!near(sent.car) && !near({0, 0})) fail("an attitude beyond its range moved the car's pitch to", car.first);
    }
    sent.car = car;
    const float full = send.frame.full_scale_g * rig_tools::standard_gravity;
    const float vertical = full + 2.0f * rig_tools::standard_gravity;  // a hit's jolt on top
    for (const rig_tools::Layout layout :
         {rig_tools::Layout::sled, rig_tools::Layout::dash, rig_tools::Layout::outsim}) {
        const rig_tools::LayoutDatagram out = rig_tools::convert(layout, packet, send.frame);
        const std::size_t floats_end = layout == rig_tools::Layout::outsim ? 52 : 116;
        for (std::size_t offset = layout == rig_tools::Layout::outsim ? 4 : 8; offset < floats_end; offset += 4)
            if (!std::isfinite(at(out, offset)))
                fail("a value that is no finite number at offset", static_cast<double>(offset));
        if (layout == rig_tools::Layout::outsim) {
            within(at(out, 20), half_pi, "OutSim pitch");
            within(at(out, 24), half_pi, "OutSim roll");
            // A rotation keeps the length: within the three axes' bounds.
            const float x = at(out, 28), y = at(out, 32), z = at(out, 36);
            const float length = std::sqrt(x * x + y * y + z * z);
            if (length > std::sqrt(2.0f * full * full + vertical * vertical) * 1.001f)
                fail("OutSim acceleration", length);
            continue;
        }
        within(at(out, 20), full * 1.0001f, "AccelerationX");
        within(at(out, 24), vertical * 1.0001f, "AccelerationY");
        within(at(out, 28), full * 1.0001f, "AccelerationZ");
        within(at(out, 60), half_pi, "Pitch");
        within(at(out, 64), half_pi, "Roll");
        for (std::size_t wheel = 0; wheel < 4; ++wheel) {
            const float travel = at(out, 68 + 4 * wheel), rumble = at(out, 148 + 4 * wheel);
            if (!(travel >= 0 && travel <= 1)) fail("suspension travel", travel);
            if (!(rumble >= 0 && rumble <= 1)) fail("rumble", rumble);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t body = sizeof(tarn::TelemetryPacket) - offsetof(tarn::TelemetryPacket, time);
    rig_tools::ReceiveStep step(
        rig_tools::BridgePolicy(data != nullptr && size > 0 ? 0.5f + (data[0] % 20) * 0.5f : 2.0f), false,
        rig_tools::Bridging::targets);
    rig_tools::PassOut out;
    auto now = rig_tools::Clock::now();
    Sent sent;
    const auto checked = [&] {
        for (const rig_tools::Bridged& bridged : out.bridged) check(bridged.send, sent);
    };
    while (size >= 3) {
        const std::uint8_t control = data[0];
        now += std::chrono::milliseconds(data[1] | data[2] << 8);
        data += 3;
        size -= 3;
        tarn::TelemetryPacket packet{};
        std::memcpy(reinterpret_cast<std::uint8_t*>(&packet) + offsetof(tarn::TelemetryPacket, time), data,
                    std::min(body, size));
        data += std::min(body, size);
        size -= std::min(body, size);
        packet.magic = tarn::packet_magic;
        packet.version = tarn::packet_version;
        packet.kind = tarn::packet_kind;
        packet.flags = control & 0x80 ? tarn::flags_inactive : tarn::flags_active;
        if (control & 0x40) {
            step.pass(nullptr, 0, now, false, out);
            checked();
        }
        const host_os::Endpoint sender{0x7F000001, static_cast<std::uint16_t>(1 + control % 4)};
        // The system's measure of the wait, where it gives one.
        const double waited = control & 0x20 ? (control & 0x10) * 0.05 : -1;
        const rig_tools::Received datagram{reinterpret_cast<const std::uint8_t*>(&packet), sizeof packet, sender,
                                           waited};
        step.pass(&datagram, 1, now, false, out);
        checked();
        if ((control & 0x08) == 0) {  // nothing more waits
            step.pass(nullptr, 0, now, false, out);
            checked();
        }
    }
    step.stop(now, out);
    checked();
    return 0;
}
