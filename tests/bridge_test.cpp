// The bridge to rig software: each layout's bytes for one datagram, written
// out by hand from the layouts' public tables; the "not driving" form; the
// millisecond stamp's wrap; and the --forward targets it is asked for.
#include "bridge.h"
#include "bridge_policy.h"
#include "loop_guard.h"
#include "relay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using rig_tools::Layout;

std::vector<std::uint8_t> from_hex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::vector<std::uint8_t> bytes_of(const rig_tools::LayoutDatagram& datagram)
{
    return {datagram.bytes.begin(), datagram.bytes.begin() + static_cast<std::ptrdiff_t>(datagram.size)};
}

template <typename T = float>
T at(const rig_tools::LayoutDatagram& datagram, std::size_t offset)
{
    T value{};
    std::memcpy(&value, datagram.bytes.data() + offset, sizeof value);
    return value;
}

tarn::TelemetryPacket active_packet()
{
    tarn::TelemetryPacket p{};
    p.magic = tarn::packet_magic;
    p.version = tarn::packet_version;
    p.kind = tarn::packet_kind;
    p.flags = tarn::flags_active;
    p.time = 12.3456;
    p.speed = 30.0f;
    p.throttle = 1.0f;
    p.bank = -0.5f;
    p.body_accel[0] = -2.5f;  // toward the left
    p.body_accel[1] = 5.0f;
    p.body_accel[2] = 12.5f;
    p.yaw_rate = 0.5f;
    p.pitch = 0.25f;
    p.roll = -0.125f;
    p.yaw = 1.5f;
    // The library's corners for these cues, no shake: 2 v - a forward - b right.
    const float heave[] = {0.0f, -5.0f, 25.0f, 20.0f};  // rear-left, rear-right, front-left, front-right
    for (int i = 0; i < 4; ++i) p.corner_heave[i] = heave[i];
    return p;
}

rig_tools::BridgeFrame frame_of(const tarn::TelemetryPacket& p, float full_scale_g = rig_tools::default_full_scale_g)
{
    rig_tools::BridgeFrame frame;
    frame.seconds = p.time;
    frame.attitude = {p.yaw, p.pitch, p.roll};
    frame.full_scale_g = full_scale_g;
    return frame;
}

constexpr float g = rig_tools::standard_gravity;

TEST(BridgeTest, EachLayoutHoldsTheDatagramAsItsTableSays)
{
    const tarn::TelemetryPacket packet = active_packet();
    const rig_tools::LayoutDatagram sled = rig_tools::convert(Layout::sled, packet, frame_of(packet));
    ASSERT_EQ(sled.size, rig_tools::sled_size);
    // IsRaceOn, TimestampMS; a full cue (25) is 2 g.
    EXPECT_EQ(at<std::int32_t>(sled, 0), 1);
    EXPECT_EQ(at<std::uint32_t>(sled, 4), 12345u);
    EXPECT_FLOAT_EQ(at(sled, 20), -0.2f * g);  // right
    EXPECT_FLOAT_EQ(at(sled, 24), 0.4f * g);   // up
    EXPECT_FLOAT_EQ(at(sled, 28), 1.0f * g);   // forward
    EXPECT_EQ(at(sled, 40), 30.0f);            // VelocityZ: the speed along the nose
    EXPECT_EQ(at(sled, 48), 0.5f);             // AngularVelocityY
    EXPECT_EQ(at(sled, 56), 1.5f);
    EXPECT_EQ(at(sled, 60), 0.25f);
    EXPECT_EQ(at(sled, 64), -0.125f);
    // Springs: speeding up loads the rear, the push to the left loads the
    // right side, the upward push all four.
    const float travel[] = {at(sled, 68), at(sled, 72), at(sled, 76), at(sled, 80)};  // FL, FR, RL, RR
    EXPECT_FLOAT_EQ(travel[0], 0.5f + (10.0f - 12.5f - 2.5f) / 120.0f);
    EXPECT_FLOAT_EQ(travel[1], 0.5f + (10.0f - 12.5f + 2.5f) / 120.0f);
    EXPECT_FLOAT_EQ(travel[2], 0.5f + (10.0f + 12.5f - 2.5f) / 120.0f);
    EXPECT_FLOAT_EQ(travel[3], 0.5f + (10.0f + 12.5f + 2.5f) / 120.0f);
    for (std::size_t offset : {8, 12, 16, 32, 36, 44, 52}) EXPECT_EQ(at(sled, offset), 0.0f) << offset;
    for (std::size_t offset = 84; offset < rig_tools::sled_size; offset += 4)
        EXPECT_EQ(at(sled, offset), 0.0f) << offset;

    const rig_tools::LayoutDatagram dash = rig_tools::convert(Layout::dash, packet, frame_of(packet));
    ASSERT_EQ(dash.size, rig_tools::dash_size);
    EXPECT_EQ(std::vector<std::uint8_t>(dash.bytes.begin(), dash.bytes.begin() + 232), bytes_of(sled));
    // Dash's bytes 232 to 310: speed 30 at 244, Accel 255 at 303, Steer -64 at 308.
    EXPECT_EQ(
        std::vector<std::uint8_t>(dash.bytes.begin() + 232, dash.bytes.begin() + 311),
        from_hex("0000000000000000000000000000f0410000000000000000000000000000000000000000000000000000000000000000"
                 "0000000000000000000000000000000000000000000000ff00000000c00000"));

    const rig_tools::LayoutDatagram outsim = rig_tools::convert(Layout::outsim, packet, frame_of(packet));
    ASSERT_EQ(outsim.size, rig_tools::outsim_size);
    EXPECT_EQ(at<std::uint32_t>(outsim, 0), 12345u);
    EXPECT_EQ(at(outsim, 4), 0.0f);
    EXPECT_EQ(at(outsim, 8), 0.0f);
    EXPECT_EQ(at(outsim, 12), -0.5f);    // anticlockwise seen from above
    EXPECT_EQ(at(outsim, 16), -1.5f);    // heading
    EXPECT_EQ(at(outsim, 20), 0.25f);    // pitch
    EXPECT_EQ(at(outsim, 24), -0.125f);  // roll
    for (std::size_t offset = 52; offset < 64; offset += 4) EXPECT_EQ(at<std::int32_t>(outsim, offset), 0);
}

// A receiver of OutSim as the layout's public receivers work: Accel and Vel
// are in world axes, turned into the car's own with (Rz(H) Rx(P) Ry(R))^T.
struct Local {
    double right, forward, up;
};

Local outsim_local(const rig_tools::LayoutDatagram& outsim, std::size_t offset)
{
    const double h = at(outsim, 16), p = at(outsim, 20), r = at(outsim, 24);
    const double w[3] = {at(outsim, offset), at(outsim, offset + 4), at(outsim, offset + 8)};
    const double ch = std::cos(h), sh = std::sin(h), cp = std::cos(p), sp = std::sin(p), cr = std::cos(r),
                 sr = std::sin(r);
    // Rows of Rz * Rx * Ry.
    const double m[3][3] = {{ch * cr - sh * sp * sr, -sh * cp, ch * sr + sh * sp * cr},
                            {sh * cr + ch * sp * sr, ch * cp, sh * sr - ch * sp * cr},
                            {-cp * sr, sp, cp * cr}};
    double local[3];
    for (int i = 0; i < 3; ++i) local[i] = m[0][i] * w[0] + m[1][i] * w[1] + m[2][i] * w[2];
    return {local[0], local[1], local[2]};
}

double degrees_between(Local a, Local b)
{
    const double dot = a.right * b.right + a.forward * b.forward + a.up * b.up;
    const double la = std::sqrt(a.right * a.right + a.forward * a.forward + a.up * a.up);
    const double lb = std::sqrt(b.right * b.right + b.forward * b.forward + b.up * b.up);
    return std::acos(std::fmin(1.0, dot / (la * lb))) * 180.0 / 3.14159265358979;
}

TEST(BridgeTest, OutSimReceiversTurnAccelerationAndVelocityBackIntoTheCraftsAxes)
{
    rig_tools::BridgePolicy policy;
    tarn::TelemetryPacket packet = active_packet();
    packet.body_accel[0] = 20.0f;  // a hard push to the right, a little up and forward
    packet.body_accel[1] = 3.0f;
    packet.body_accel[2] = 6.0f;
    const Local cue = {20.0, 6.0, 3.0};
    const float yaws[] = {-3.1f, -2.2f, -1.85f, -0.6f, 0.0f, 0.9f, 1.7f, 2.6f, 3.1f};
    const float pitches[] = {-1.3f, -0.5f, 0.0f, 0.4f, 1.2f};
    const float rolls[] = {-3.0f, -2.0f, -0.7f, 0.0f, 0.6f, 1.9f, 3.1f};
    for (float yaw : yaws)
        for (float pitch : pitches)
            for (float roll : rolls) {
                SCOPED_TRACE(testing::Message() << "yaw " << yaw << " pitch " << pitch << " roll " << roll);
                packet.yaw = yaw;
                packet.pitch = pitch;
                packet.roll = roll;
                packet.time += 1.0 / 60;
                const rig_tools::BridgeSend send = policy.arrive({0x7F000001, 5000}, packet, rig_tools::Clock::now());
                ASSERT_EQ(send.what, rig_tools::BridgeSend::What::motion);
                const rig_tools::LayoutDatagram outsim = rig_tools::convert(Layout::outsim, packet, send.frame);
                EXPECT_LT(degrees_between(outsim_local(outsim, 28), cue), 1.0);
                const Local velocity = outsim_local(outsim, 40);
                EXPECT_LT(degrees_between(velocity, {0, 1, 0}), 1.0);
                EXPECT_NEAR(velocity.forward, 30.0, 0.01);
            }
}

TEST(BridgeTest, TheCuesFullRangeStaysWithinThreeGAndScalesWithTheOption)
{
    for (float full_scale : {rig_tools::default_full_scale_g, 1.0f}) {
        SCOPED_TRACE(full_scale);
        for (float sign : {-1.0f, 1.0f}) {
            tarn::TelemetryPacket packet = active_packet();
            for (float& cue : packet.body_accel) cue = sign * 25.0f;
            packet.impact = 3.0f;  // the hardest hit on top
            const rig_tools::LayoutDatagram sled =
                rig_tools::convert(Layout::sled, packet, frame_of(packet, full_scale));
            EXPECT_FLOAT_EQ(at(sled, 20), sign * full_scale * g);
            EXPECT_FLOAT_EQ(at(sled, 28), sign * full_scale * g);
            EXPECT_LE(std::fabs(at(sled, 24)), 1.5f * full_scale * g * 1.000001f);
            const rig_tools::LayoutDatagram outsim =
                rig_tools::convert(Layout::outsim, packet, frame_of(packet, full_scale));
            const Local local = outsim_local(outsim, 28);
            for (double value : {local.right, local.forward, local.up})
                EXPECT_LE(std::fabs(value), 1.5 * full_scale * g * 1.0001);
        }
    }
}

TEST(BridgeTest, SpringsMoveAsACarsUnderEachMoveOfTheRigCheck)
{
    // Wheels: front-left, front-right, rear-left, rear-right. +1 compressed
    // beyond rest, -1 stretched, 0 at rest.
    const struct {
        const char* step;
        float right, up, forward, impact;
        int expected[4];
    } cases[] = {
        {"speeding up", 0, 0, 6, 0, {-1, -1, 1, 1}},    // squat: the rear
        {"braking", 0, 0, -6, 0, {1, 1, -1, -1}},       // dive: the front
        {"turning right", 6, 0, 0, 0, {1, -1, 1, -1}},  // pushed right: the outside (left) side
        {"turning left", -6, 0, 0, 0, {-1, 1, -1, 1}}, {"pushed up", 0, 6, 0, 0, {1, 1, 1, 1}},
        {"falling", 0, -6, 0, 0, {-1, -1, -1, -1}},    {"a hit", 0, 0, 0, 1.5f, {1, 1, 1, 1}},
        {"at rest", 0, 0, 0, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        tarn::TelemetryPacket packet = active_packet();
        packet.body_accel[0] = c.right;
        packet.body_accel[1] = c.up;
        packet.body_accel[2] = c.forward;
        packet.impact = c.impact;
        const std::array<float, 4> travel = rig_tools::suspension_travel(packet);
        for (int wheel = 0; wheel < 4; ++wheel) {
            const int sign = travel[wheel] > 0.5f ? 1 : (travel[wheel] < 0.5f ? -1 : 0);
            EXPECT_EQ(sign, c.expected[wheel]) << "wheel " << wheel << ": " << travel[wheel];
        }
    }
}

TEST(BridgeTest, AHitAndTheBoostShakeReachTheFieldsThatHapticsRead)
{
    tarn::TelemetryPacket quiet = active_packet();
    const rig_tools::LayoutDatagram calm = rig_tools::convert(Layout::sled, quiet, frame_of(quiet));
    for (std::size_t wheel = 0; wheel < 4; ++wheel) EXPECT_EQ(at(calm, 148 + 4 * wheel), 0.0f);

    tarn::TelemetryPacket hit = quiet;
    hit.impact = 3.0f;
    const rig_tools::LayoutDatagram jolt = rig_tools::convert(Layout::sled, hit, frame_of(hit));
    EXPECT_FLOAT_EQ(at(jolt, 24), at(calm, 24) + 2.0f * g);  // an upward jolt of the full scale
    for (std::size_t wheel = 0; wheel < 4; ++wheel)
        EXPECT_GE(at(jolt, 68 + 4 * wheel), std::fmin(at(calm, 68 + 4 * wheel) + 0.49f, 1.0f)) << wheel;
    const rig_tools::LayoutDatagram outsim = rig_tools::convert(Layout::outsim, hit, frame_of(hit));
    EXPECT_NEAR(outsim_local(outsim, 28).up, 0.2 * 2 * g + 2 * g, 0.01);

    // The boost shake: what the corners carry beyond the cues, as rumble.
    tarn::TelemetryPacket boosting = quiet;
    const float shake[] = {12.0f, -7.2f, 9.0f, -12.0f};  // corners 0 to 3, at full strength
    for (int corner = 0; corner < 4; ++corner) boosting.corner_heave[corner] += shake[corner];
    const rig_tools::LayoutDatagram rumbling = rig_tools::convert(Layout::sled, boosting, frame_of(boosting));
    const float expected[] = {0.75f, 1.0f, 1.0f, 0.6f};  // front-left, front-right, rear-left, rear-right
    for (std::size_t wheel = 0; wheel < 4; ++wheel)
        EXPECT_NEAR(at(rumbling, 148 + 4 * wheel), expected[wheel], 1e-5) << wheel;
    // The springs follow the cues, not the shake.
    for (std::size_t wheel = 0; wheel < 4; ++wheel) EXPECT_EQ(at(rumbling, 68 + 4 * wheel), at(calm, 68 + 4 * wheel));
}

TEST(BridgeTest, AnInactiveDatagramOrASilenceGivesTheNotDrivingForm)
{
    tarn::TelemetryPacket paused = active_packet();
    paused.flags = tarn::flags_inactive;
    // IsRaceOn 0, TimestampMS 12345, every suspension at rest (0.5), else zero.
    std::vector<std::uint8_t> sled(rig_tools::sled_size, 0);
    const std::vector<std::uint8_t> head = from_hex("0000000039300000");
    std::copy(head.begin(), head.end(), sled.begin());
    const std::vector<std::uint8_t> half = from_hex("0000003f0000003f0000003f0000003f");
    std::copy(half.begin(), half.end(), sled.begin() + 68);
    std::vector<std::uint8_t> dash = sled;
    dash.resize(rig_tools::dash_size, 0);
    std::vector<std::uint8_t> outsim(rig_tools::outsim_size, 0);
    outsim[0] = 0x39;
    outsim[1] = 0x30;

    const struct {
        Layout layout;
        const std::vector<std::uint8_t>& expected;
    } cases[] = {{Layout::sled, sled}, {Layout::dash, dash}, {Layout::outsim, outsim}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rig_tools::layout_name(c.layout));
        EXPECT_EQ(bytes_of(rig_tools::convert(c.layout, paused, frame_of(paused))), c.expected);
        EXPECT_EQ(bytes_of(rig_tools::rest_form(c.layout, 12.3456)), c.expected);
    }
}

TEST(BridgeTest, ValuesThatAreNotNumbersReachTheRigAsZero)
{
    tarn::TelemetryPacket hostile = active_packet();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    hostile.body_accel[0] = nan;
    hostile.yaw = inf;
    hostile.corner_heave[2] = nan;
    hostile.bank = -inf;
    hostile.time = std::numeric_limits<double>::quiet_NaN();
    const rig_tools::LayoutDatagram dash = rig_tools::convert(Layout::dash, hostile, frame_of(hostile));
    for (std::size_t offset = 0; offset + 4 <= 300; offset += 4) {
        float value = 0;
        std::memcpy(&value, dash.bytes.data() + offset, 4);
        EXPECT_TRUE(std::isfinite(value)) << "offset " << offset;
    }
    EXPECT_EQ(from_hex("00000000"), std::vector<std::uint8_t>(dash.bytes.begin() + 4, dash.bytes.begin() + 8));
    EXPECT_EQ(static_cast<std::int8_t>(dash.bytes[308]), 0);
}

TEST(BridgeTest, MillisecondsWrapAsTheLayoutsDo)
{
    const struct {
        double seconds;
        std::uint32_t expected;
    } cases[] = {
        {0.0, 0},
        {0.0169, 16},                // rounded down
        {4294967.295, 4294967295u},  // the last before the wrap
        {4294967.296, 0},            // wraps to 0
        {4294967.3, 4},              //
        {-1.0, 0},                   // not a time since load
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rig_tools::layout_milliseconds(c.seconds), c.expected) << c.seconds;
}

TEST(BridgeTest, ForwardTargetsNameTheirLayoutOrAreRefusedInOneLine)
{
    const struct {
        const char* text;
        bool layouts_allowed;
        bool accepted;
        Layout layout;
        const char* error_part;
    } cases[] = {
        {"127.0.0.1:5300", true, true, Layout::unchanged, ""},
        {"sled:127.0.0.1:5300", true, true, Layout::sled, ""},
        {"dash:localhost:5300", true, true, Layout::dash, ""},
        {"outsim:127.0.0.1:4123", true, true, Layout::outsim, ""},
        {"forza:127.0.0.1:5300", true, false, Layout::unchanged, "'forza' is no layout (sled, dash or outsim)"},
        {"Sled:127.0.0.1:5300", true, false, Layout::unchanged, "'Sled' is no layout"},
        {"sled:127.0.0.1:0", true, false, Layout::unchanged, "is not a port number"},
        {"sled:a-label-longer-than-sixty-three-characters-never-resolves-without-asking-anyone.example:5300", true,
         false, Layout::unchanged, "does not resolve"},
        {"sled:127.0.0.1:5300", false, false, Layout::unchanged, "a layout such as 'sled:' is for rig-monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rig_tools::RelayTarget target;
        std::string error;
        EXPECT_EQ(rig_tools::parse_relay_target(c.text, target, error, c.layouts_allowed), c.accepted) << error;
        if (c.accepted) {
            EXPECT_EQ(target.layout, c.layout);
        } else {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

// The bridge's policy, driven tick by tick with the time passed in.
class BridgePolicyTest : public testing::Test {
protected:
    using What = rig_tools::BridgeSend::What;
    static constexpr host_os::Endpoint game{0x7F000001, 40000};
    static constexpr host_os::Endpoint replay{0x7F000001, 40001};

    // `seconds` after the start, as the monitor's clock.
    static rig_tools::Clock::time_point at_second(double seconds)
    {
        return start + std::chrono::duration_cast<rig_tools::Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // An active datagram stamped `time`, sent at once.
    rig_tools::BridgeSend arrive(host_os::Endpoint sender, double time, double received, float roll = 0.0f)
    {
        tarn::TelemetryPacket packet = active_packet();
        packet.time = time;
        packet.roll = roll;
        const rig_tools::BridgeSend send = policy.arrive(sender, packet, at_second(received));
        if (send.what != What::nothing) stamps.push_back(send.frame.seconds);
        return send;
    }

    rig_tools::BridgeSend tick(double received)
    {
        const rig_tools::BridgeSend send = policy.tick(at_second(received));
        if (send.what != What::nothing) stamps.push_back(send.frame.seconds);
        return send;
    }

    static inline const rig_tools::Clock::time_point start = rig_tools::Clock::now();
    rig_tools::BridgePolicy policy;
    std::vector<double> stamps;
};

TEST_F(BridgePolicyTest, ASilenceParksTheRigWithinHalfASecondAndKeepsItParked)
{
    for (int frame = 0; frame <= 60; ++frame) {
        EXPECT_EQ(arrive(game, 100.0 + frame / 60.0, frame / 60.0).what, What::motion);
        EXPECT_EQ(tick(frame / 60.0).what, What::nothing);
    }
    // The last datagram came at 1.0 s. Junk every millisecond changes nothing:
    // the silence is measured on every pass.
    for (int millisecond = 1000; millisecond < 1499; ++millisecond)
        ASSERT_EQ(tick(millisecond / 1000.0).what, What::nothing) << millisecond;
    const rig_tools::BridgeSend parked = tick(1.5);
    EXPECT_EQ(parked.what, What::rest);
    EXPECT_EQ(parked.copies, rig_tools::BridgePolicy::rest_copies);
    EXPECT_NEAR(parked.frame.seconds, 101.5, 1e-9);  // the clock runs on through the silence
    // Then once every 0.1 s while it lasts, each newer than the last.
    int repeats = 0;
    for (int millisecond = 1501; millisecond < 2500; ++millisecond)
        repeats += tick(millisecond / 1000.0).what == What::rest ? 1 : 0;
    EXPECT_EQ(repeats, 9);
    const std::vector<std::string> notes = policy.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[1].find("no telemetry for 0.5 s"), std::string::npos);
    // The stream resumes with a stamp newer than every rest form.
    EXPECT_EQ(arrive(game, 102.6, 2.6).what, What::motion);
    EXPECT_NE(policy.take_notes().at(0).find("telemetry is back"), std::string::npos);
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
    const rig_tools::BridgeSend stop = policy.stop(at_second(2.7));
    EXPECT_EQ(stop.what, What::rest);
    EXPECT_EQ(stop.copies, rig_tools::BridgePolicy::rest_copies);
    EXPECT_GT(stop.frame.seconds, stamps.back());
}

TEST_F(BridgePolicyTest, EveryStampIsNewerThanTheLastAcrossRestartsAndSenders)
{
    arrive(game, 500.0, 0.0);
    arrive(game, 500.5, 0.5);
    tick(1.2);                                             // parked: its stamp is 501.2
    EXPECT_EQ(arrive(game, 0.1, 1.3).what, What::motion);  // the game started afresh
    EXPECT_EQ(arrive(game, 0.2, 1.4).what, What::motion);
    tick(2.0);
    EXPECT_EQ(arrive(replay, 3.0, 2.1).what, What::motion);  // another sender, once the game fell silent
    arrive(replay, -5.4e15, 2.2);                            // a time beyond any session's
    arrive(replay, 1e300, 2.3);
    arrive(replay, 3.1, 2.4);
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
}

TEST_F(BridgePolicyTest, OneSenderIsFollowedUntilItFallsSilent)
{
    // A replay aimed at a monitor that the game feeds too: their datagrams alternate.
    for (int frame = 0; frame < 60; ++frame) {
        EXPECT_EQ(arrive(game, 10.0 + frame / 60.0, frame / 60.0, 0.3f).what, What::motion);
        EXPECT_EQ(arrive(replay, 50.0 + frame / 60.0, frame / 60.0 + 0.001, -0.3f).what, What::nothing);
    }
    std::vector<std::string> notes = policy.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("the bridge follows 127.0.0.1:40000"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("127.0.0.1:40001 is recorded, not bridged"), std::string::npos) << notes[1];
    // The game falls silent; the replay goes on and is followed from the rest time on.
    EXPECT_EQ(arrive(replay, 51.4, 1.4).what, What::nothing);
    EXPECT_EQ(arrive(replay, 51.47, 1.47).what, What::nothing);
    EXPECT_EQ(arrive(replay, 51.5, 1.5).what, What::motion);
    notes = policy.take_notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("now follows 127.0.0.1:40001 (127.0.0.1:40000 fell silent)"), std::string::npos)
        << notes[0];

    rig_tools::BridgePolicy told(rig_tools::default_full_scale_g, 0x7F000002);
    tarn::TelemetryPacket packet = active_packet();
    EXPECT_EQ(told.arrive(game, packet, at_second(0)).what, What::nothing);
    EXPECT_EQ(told.arrive({0x7F000002, 9}, packet, at_second(0.01)).what, What::motion);
}

TEST_F(BridgePolicyTest, NoMotionOlderThanTheRestTimeReachesTheRig)
{
    for (int frame = 0; frame < 60; ++frame) arrive(game, frame / 60.0, frame / 60.0 + 0.002);
    // The monitor stalls for 10 s; its backlog arrives at once on resume.
    int driven = 0;
    double now = 11.0;
    for (int frame = 60; frame < 660; ++frame, now += 0.00001) {
        if (arrive(game, frame / 60.0, now).what == What::motion) ++driven;
        tick(now);
    }
    // Nothing of the backlog but its very newest: the stream goes on from there.
    EXPECT_LE(driven, 1);
    // A datagram overtaken by a newer one, or repeated, does not move the rig back.
    EXPECT_EQ(arrive(game, 10.9, now).what, What::nothing);
    EXPECT_EQ(arrive(game, 659 / 60.0, now).what, What::nothing);
    EXPECT_EQ(arrive(game, 660 / 60.0, now + 0.001).what, What::motion);
}

TEST_F(BridgePolicyTest, AnglesStayContinuousThroughARollALoopAndFullTurns)
{
    const float pi = 3.14159265f;
    struct Angles {
        float yaw, pitch, roll;
    };
    const auto check = [&](const char* what, const std::vector<Angles>& flight) {
        SCOPED_TRACE(what);
        rig_tools::BridgePolicy fresh;
        rig_tools::Attitude before{};
        for (std::size_t i = 0; i < flight.size(); ++i) {
            tarn::TelemetryPacket packet = active_packet();
            packet.time = static_cast<double>(i) / 60.0;
            packet.yaw = flight[i].yaw;
            packet.pitch = flight[i].pitch;
            packet.roll = flight[i].roll;
            const rig_tools::BridgeSend send = fresh.arrive(game, packet, at_second(packet.time));
            ASSERT_EQ(send.what, What::motion);
            const rig_tools::Attitude sent = send.frame.attitude;
            EXPECT_LE(std::fabs(sent.pitch), pi / 2);
            EXPECT_LE(std::fabs(sent.roll), pi / 2);
            if (i > 0) {
                EXPECT_LT(std::fabs(sent.yaw - before.yaw), 0.2f) << i;
                EXPECT_LT(std::fabs(sent.pitch - before.pitch), 0.2f) << i;
                EXPECT_LT(std::fabs(sent.roll - before.roll), 0.2f) << i;
            }
            before = sent;
        }
    };
    std::vector<Angles> barrel_roll, loop, circles;
    for (int i = 0; i <= 240; ++i) {
        const float turn = 2 * pi * static_cast<float>(i) / 120.0f;  // two turns
        const float wrapped = std::remainder(turn, 2 * pi);
        barrel_roll.push_back({2.0f, 0.1f, wrapped});
        circles.push_back({wrapped, 0.0f, 0.3f});
        // The nose goes over the top: past straight up, heading and roll flip.
        const float over = std::remainder(turn, 2 * pi);
        if (std::fabs(over) <= pi / 2)
            loop.push_back({-2.9f, over, 0.0f});
        else
            loop.push_back({-2.9f + pi, (over > 0 ? pi : -pi) - over, pi});
    }
    for (float angle : {7.0f, -40.0f, 1e6f, 3e38f})
        EXPECT_LE(std::fabs(rig_tools::folded_angle(angle)), pi / 2) << angle;  // whatever a datagram holds
    check("a barrel roll", barrel_roll);
    check("a loop", loop);
    check("circles", circles);
}

TEST(LoopGuardTest, ASendersOwnRepeatsPassWhatComesBackThroughARelayDoesNot)
{
    rig_tools::LoopGuard guard;
    const std::uint8_t first[] = {1, 2, 3}, second[] = {1, 2, 4};
    const host_os::Endpoint game{0x7F000001, 40000}, relay{0x7F000001, 40002};
    for (int repeat = 0; repeat < 3; ++repeat) EXPECT_FALSE(guard.came_back(first, 3, game)) << repeat;
    EXPECT_TRUE(guard.came_back(first, 3, relay));
    EXPECT_FALSE(guard.came_back(second, 3, relay));  // first heard from the relay: its own
    EXPECT_TRUE(guard.came_back(second, 3, game));
}

}  // namespace
