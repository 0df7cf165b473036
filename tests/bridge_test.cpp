// The bridge to rig software: each layout's bytes for one datagram, written
// out by hand from the layouts' public tables; the "not driving" form; and
// the --forward targets it is asked for.
#include "bridge/bridge.h"
#include "bridge/attitude_track.h"
#include "bridge/car_angles.h"
#include "bridge/car_motion.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    tarn::TelemetryPacket p = test_support::telemetry(0, 12.3456);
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

// The packet's own cues and angles as the motion to send (a level craft's),
// at 2 g to a full cue unless another full scale is given.
rig_tools::BridgeFrame frame_of(const tarn::TelemetryPacket& p, float full_scale_g = 2.0f)
{
    rig_tools::BridgeFrame frame;
    frame.stamp = 12345;
    frame.motion.attitude = frame.motion.craft = {p.yaw, p.pitch, p.roll};
    frame.motion.cues = {p.body_accel[0], p.body_accel[1], p.body_accel[2]};
    frame.motion.jolt = p.impact;
    frame.full_scale_g = full_scale_g;
    frame.craft_attitude = true;  // the craft's own angles, whatever the push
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

// Roll by default is the bank beyond what the level sideways push accounts
// for, atan(a / g) with the craft's own push (a cue is 4 m/s^2), never past
// level nor beyond the bank, and no full scale enters it.
TEST(BridgeTest, RollIsTheBankBeyondWhatTheSidewaysPushAccountsFor)
{
    constexpr float cues_per_g = 0.25f * g;
    struct Case {
        const char* what;
        float bank, sideways_cue, roll;
    };
    const Case cases[] = {
        {"a bank without a turn", 0.3f, 0.0f, 0.3f},
        {"a turn banked less than it pulls (10 g)", 0.3f, 25.0f, 0.0f},
        {"the same to the left", -0.3f, -25.0f, 0.0f},
        {"banked beyond the turn (0.2 g)", 1.0f, 0.2f * cues_per_g, 1.0f - std::atan(0.2f)},
        {"a skid against the bank", 0.3f, -5.0f, 0.3f},
        {"level in a turn", 0.0f, 25.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FLOAT_EQ(rig_tools::bank_beyond_push(c.bank, c.sideways_cue), c.roll);
    }
    // The layouts carry the car's angles, or the craft's own when asked.
    tarn::TelemetryPacket packet = active_packet();
    rig_tools::BridgeFrame frame = frame_of(packet);
    frame.motion.attitude = {1.0f, 0.05f, 0.1f};
    frame.motion.craft = {1.0f, 0.5f, 0.7f};
    for (const bool craft : {false, true}) {
        frame.craft_attitude = craft;
        const rig_tools::Attitude& sent = craft ? frame.motion.craft : frame.motion.attitude;
        EXPECT_EQ(at(rig_tools::convert(Layout::sled, packet, frame), 60), sent.pitch);
        EXPECT_EQ(at(rig_tools::convert(Layout::sled, packet, frame), 64), sent.roll);
        EXPECT_EQ(at(rig_tools::convert(Layout::outsim, packet, frame), 20), sent.pitch);
        EXPECT_EQ(at(rig_tools::convert(Layout::outsim, packet, frame), 24), sent.roll);
    }

    // The scripted flight's hard right turn (a bank of 20.6 degrees, a
    // sideways cue of 23.6) through a simple car profile: sideways push
    // tilted as asin(a / g) capped at 8 degrees, out of the turn, and Roll
    // passed through at 0.4. The craft's full bank tilts the rider into the
    // turn; the default tilts them out of it, as the push asks.
    tarn::TelemetryPacket turn = active_packet();
    turn.body_accel[0] = 23.6f;
    rig_tools::BridgeFrame turning = frame_of(turn);
    turning.motion.craft.roll = 0.36f;
    turning.motion.attitude.roll = rig_tools::bank_beyond_push(0.36f, 23.6f);
    const auto tilt_out_of_the_turn = [&](bool craft_attitude) {
        turning.craft_attitude = craft_attitude;
        const rig_tools::LayoutDatagram sled = rig_tools::convert(Layout::sled, turn, turning);
        const float push = std::asin(std::min(1.0f, at(sled, 20) / g));
        return std::min(push, 8.0f * 3.1415927f / 180.0f) - 0.4f * at(sled, 64);
    };
    EXPECT_LT(tilt_out_of_the_turn(true), 0.0f);
    EXPECT_GT(tilt_out_of_the_turn(false), 0.13f);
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

TEST(BridgeTest, OutSimHoldsWorldAxesWorkedOutByHand)
{
    // The test packet's cues at 2 g: right -2.5, up 5, forward 12.5 of 25,
    // so (x right, y forward, z up) = (-1.96133, 9.80665, 3.92266) m/s^2 in
    // the craft's axes, and the speed 30 m/s along its nose.
    const struct {
        const char* what;
        rig_tools::Attitude attitude;
        float heading, pitch, roll;
        float accel[3], velocity[3];
    } cases[] = {
        // Turned right a quarter turn: heading -90 degrees, the nose along
        // world +x, the craft's right along world -y.
        {"facing right", {1.5707964f, 0, 0}, -1.5707964f, 0, 0, {9.80665f, 1.96133f, 3.92266f}, {30, 0, 0}},
        // Nose up 30 degrees: forward (0, cos, sin), up (0, -sin, cos).
        {"nose up 30 degrees",
         {0, 0.5235988f, 0},
         0,
         0.5235988f,
         0,
         {-1.96133f, 6.53148f, 8.30045f},
         {0, 25.98076f, 15}},
        // Right wing straight down: the craft's up along world +x, its right along world -z.
        {"banked right 90 degrees", {0, 0, 1.5707964f}, 0, 0, 1.5707964f, {3.92266f, 9.80665f, 1.96133f}, {0, 30, 0}},
    };
    const tarn::TelemetryPacket packet = active_packet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig_tools::BridgeFrame frame = frame_of(packet);
        frame.motion.attitude = frame.motion.craft = c.attitude;
        const rig_tools::LayoutDatagram outsim = rig_tools::convert(Layout::outsim, packet, frame);
        EXPECT_FLOAT_EQ(at(outsim, 16), c.heading);
        EXPECT_FLOAT_EQ(at(outsim, 20), c.pitch);
        EXPECT_FLOAT_EQ(at(outsim, 24), c.roll);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(at(outsim, 28 + 4 * i), c.accel[i], 2e-5) << "Accel " << i;
            EXPECT_NEAR(at(outsim, 40 + 4 * i), c.velocity[i], 2e-5) << "Vel " << i;
        }
    }
}

TEST(BridgeTest, OutSimReceiversTurnAccelerationAndVelocityBackIntoTheCraftsAxes)
{
    rig_tools::AttitudeTrack track;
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
                rig_tools::BridgeFrame frame = frame_of(packet);
                frame.motion.attitude = frame.motion.craft = track.next(yaw, pitch, roll, 0);
                const rig_tools::LayoutDatagram outsim = rig_tools::convert(Layout::outsim, packet, frame);
                EXPECT_LT(degrees_between(outsim_local(outsim, 28), cue), 1.0);
                const Local velocity = outsim_local(outsim, 40);
                EXPECT_LT(degrees_between(velocity, {0, 1, 0}), 1.0);
                EXPECT_NEAR(velocity.forward, 30.0, 0.01);
            }
}

TEST(BridgeTest, TheCuesFullRangeScalesWithTheOptionAndAHitAddsAtMostTwoG)
{
    for (float full_scale : {0.5f, rig_tools::default_full_scale_g, 2.0f}) {
        SCOPED_TRACE(full_scale);
        for (float sign : {-1.0f, 1.0f}) {
            tarn::TelemetryPacket packet = active_packet();
            for (float& cue : packet.body_accel) cue = sign * 25.0f;
            packet.impact = 3.0f;  // the hardest hit on top
            const rig_tools::LayoutDatagram sled =
                rig_tools::convert(Layout::sled, packet, frame_of(packet, full_scale));
            EXPECT_FLOAT_EQ(at(sled, 20), sign * full_scale * g);
            EXPECT_FLOAT_EQ(at(sled, 28), sign * full_scale * g);
            EXPECT_FLOAT_EQ(at(sled, 24), (sign * full_scale + 2.0f) * g);
            const rig_tools::LayoutDatagram outsim =
                rig_tools::convert(Layout::outsim, packet, frame_of(packet, full_scale));
            const Local local = outsim_local(outsim, 28);
            for (double value : {local.right, local.forward, local.up})
                EXPECT_LE(std::fabs(value), (full_scale + 2.0) * g * 1.0001);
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
        const std::array<float, 4> travel = rig_tools::suspension_travel(frame_of(packet).motion);
        for (int wheel = 0; wheel < 4; ++wheel) {
            const int sign = travel[wheel] > 0.5f ? 1 : (travel[wheel] < 0.5f ? -1 : 0);
            EXPECT_EQ(sign, c.expected[wheel]) << "wheel " << wheel << ": " << travel[wheel];
        }
    }
}

// A datagram whose attitude leaves the protocol's ranges (yaw and roll
// within +-pi, pitch within +-pi/2) moves nothing: every layout gets what the
// last good attitude gives, byte for byte, whatever the system's sines of
// such numbers.
TEST(BridgeTest, AnAttitudeBeyondItsRangeLeavesTheRigWhereItWas)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float yaw, pitch, roll;
    };
    const Case cases[] = {
        {"pitch 4", 1.0f, 4.0f, 0.1f},          {"pitch -4", 1.0f, -4.0f, 0.1f},
        {"pitch 1e38", 1.0f, 1e38f, 0.1f},      {"pitch past a right angle", 1.0f, 1.5708f, 0.1f},
        {"roll 3.2", 1.0f, 0.2f, 3.2f},         {"roll -1e38", 1.0f, 0.2f, -1e38f},
        {"yaw 1e38", 1e38f, 0.2f, 0.1f},        {"yaw -3.2", -3.2f, 0.2f, 0.1f},
        {"an infinite roll", 1.0f, 0.2f, -inf}, {"no number for yaw", nan, 0.2f, 0.1f},
    };
    tarn::TelemetryPacket good = active_packet();
    good.yaw = 1.0f;
    good.pitch = 0.2f;
    good.roll = 0.1f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarn::TelemetryPacket hostile = good;
        hostile.time = good.time + 1.0 / 60;
        hostile.yaw = c.yaw;
        hostile.pitch = c.pitch;
        hostile.roll = c.roll;
        tarn::TelemetryPacket again = good;
        again.time = hostile.time;
        rig_tools::CarMotion motion, twin;
        motion.next(good);
        twin.next(good);
        rig_tools::BridgeFrame sent, wanted;
        sent.motion = motion.next(hostile);
        wanted.motion = twin.next(again);
        for (const Layout layout : {Layout::sled, Layout::dash, Layout::outsim})
            EXPECT_EQ(bytes_of(rig_tools::convert(layout, hostile, sent)),
                      bytes_of(rig_tools::convert(layout, again, wanted)));
    }
}

// In a turn the library's acceleration lags the craft by a frame and a half
// and shows a push along the heading that no car feels: the bridge takes it
// off, by the turn of the heading it sends, never by a yaw rate that jumps
// (as the craft's yaw flips over in a loop).
TEST(BridgeTest, TheTurnsLagIsTakenOffTheSurgeByTheHeadingsOwnTurn)
{
    constexpr float speed = 90, turn = 1.0f / 60;  // a radian a second
    const float centripetal = 0.25f * speed * 1.0f, lag = centripetal * std::sin(1.5f * turn);
    rig_tools::CarMotion motion;
    tarn::TelemetryPacket p = active_packet();
    p.speed = speed;
    p.pitch = p.roll = 0;
    // The lagging push, as the library gives it: forward by its lag angle.
    p.body_accel[0] = centripetal * std::cos(1.5f * turn);
    p.body_accel[1] = 0;
    p.body_accel[2] = lag;
    p.yaw = 0;
    motion.next(p);
    p.time += 1.0 / 60;
    p.yaw = turn;
    p.yaw_rate = 1;
    EXPECT_NEAR(motion.next(p).cues.forward, 0, 1e-3);
    // The same heading, with the yaw rate of a flip: nothing taken off.
    p.time += 1.0 / 60;
    p.yaw_rate = 188;
    EXPECT_NEAR(motion.next(p).cues.forward, lag, 1e-3);
}

// After datagrams were left out (a held-up monitor), the heading has turned
// through the whole gap: that is no frame's turn, and no push is taken off
// for it. Taken for one, twenty frames of a turn would brake at full cue.
TEST(BridgeTest, AfterDatagramsLeftOutTheGapsTurnTakesNothingOffTheSurge)
{
    constexpr float speed = 90, turn = 1.0f / 60;
    rig_tools::CarMotion motion;
    tarn::TelemetryPacket p = active_packet();
    p.speed = speed;
    p.pitch = p.roll = 0;
    p.body_accel[0] = 0.25f * speed;  // the turn's push, all sideways
    p.body_accel[1] = 0;
    p.body_accel[2] = 2;  // and a push along the nose, from which the lag may be taken
    p.yaw_rate = 1;
    for (int frame = 0; frame < 3; ++frame) {
        p.yaw = frame * turn;
        motion.next(p);
        p.time += 1.0 / 60;
    }
    motion.skip();  // twenty datagrams left out
    p.time += 20.0 / 60;
    p.yaw += 21 * turn;
    EXPECT_NEAR(motion.next(p).cues.forward, 2, 1e-3);
    // The next frame's turn is a frame's again.
    p.time += 1.0 / 60;
    p.yaw += turn;
    EXPECT_LT(motion.next(p).cues.forward, 2 - 0.01f);
}

// The washout fades a held vertical push as fast whatever the game's frame
// rate: after 28 ticks, about 41 % is left at 60, 30 and 15 frames a
// second alike (each datagram's step the game's, held within one to four
// ticks).
TEST(BridgeTest, TheWashoutFadesAsFastAtAnyFrameRate)
{
    for (const int ticks : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << ticks << " ticks a frame");
        rig_tools::CarMotion motion;
        tarn::TelemetryPacket p = active_packet();
        p.yaw = p.pitch = p.roll = 0;
        p.body_accel[0] = p.body_accel[2] = 0;
        p.body_accel[1] = 5;
        float first = 0, late = 0;
        for (int frame = 0; frame * ticks <= 28; ++frame) {
            p.time = frame * ticks / 60.0;
            const float up = motion.next(p).cues.up;
            (frame == 0 ? first : late) = up;
        }
        EXPECT_NEAR(late / first, 0.41, 0.015);
    }
}

// Whatever a sender's clock does, no datagram's vertical or level push
// moves further than the craft's own cues moved since the datagram before,
// plus one washout step of the longest frame: a clock cannot jolt the seat.
// The flight holds a vertical cue near the limit (where a let-go would jolt
// the most), then turns and levels out.
TEST(BridgeTest, NoSendersClockMovesThePushFurtherThanTheCraftsOwnCues)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        double (*time)(int frame);
    } clocks[] = {
        {"honest", [](int frame) { return frame / 60.0; }},
        {"a second back", [](int frame) { return frame / 60.0 - (frame >= 40 ? 1.0 : 0.0); }},
        {"every other frame 0.2 s back", [](int frame) { return frame / 60.0 - (frame % 2 == 1 ? 0.2 : 0.0); }},
        {"a jump of ten seconds", [](int frame) { return frame / 60.0 + (frame >= 40 ? 10.0 : 0.0); }},
        {"standing still", [](int frame) { return frame < 40 ? frame / 60.0 : 40 / 60.0; }},
        {"alternating by a minute", [](int frame) { return frame / 60.0 + (frame % 2 == 1 ? 60.0 : 0.0); }},
        {"no number from frame 40", [](int frame) { return frame < 40 ? frame / 60.0 : nan; }},
        {"no number every third frame", [](int frame) { return frame % 3 == 2 ? nan : frame / 60.0; }},
    };
    // The washout's own step, at most: what the vertical has held, times
    // the longest frame's share of the washout.
    const double longest = 4.0 / 60, washout_step = longest / (rig_tools::CarMotion::washout_seconds + longest);
    for (const auto& clock : clocks) {
        SCOPED_TRACE(clock.name);
        rig_tools::CarMotion motion;
        tarn::TelemetryPacket p = active_packet();
        p.pitch = p.roll = p.yaw = 0;
        p.speed = 60;
        rig_tools::Cues sent_before{}, cues_before{};
        for (int frame = 0; frame < 120; ++frame) {
            p.time = clock.time(frame);
            const bool turning = frame >= 60 && frame < 90;
            p.body_accel[0] = turning ? 10.0f : 0.0f;
            p.body_accel[1] = frame < 60 ? 24.9f : 0.0f;
            p.body_accel[2] = frame < 60 ? 3.0f : -2.0f;
            p.yaw_rate = turning ? 0.5f : 0.0f;
            if (turning) p.yaw += 0.5f / 60;
            const rig_tools::Cues sent = motion.next(p).cues;
            if (frame > 0) {
                const double craft_moved = std::fabs(p.body_accel[0] - cues_before.right) +
                                           std::fabs(p.body_accel[1] - cues_before.up) +
                                           std::fabs(p.body_accel[2] - cues_before.forward);
                const double held = std::fabs(sent_before.up) + craft_moved;
                // The lag term of a turn (a cue or two at this speed) moves
                // the level push with the heading, whatever the clock.
                EXPECT_LE(std::fabs(sent.up - sent_before.up), craft_moved + held * washout_step + 1e-3) << frame;
                EXPECT_LE(std::fabs(sent.forward - sent_before.forward), craft_moved + 0.2) << frame;
                EXPECT_LE(std::fabs(sent.right - sent_before.right), craft_moved + 0.2) << frame;
            }
            sent_before = sent;
            cues_before = {p.body_accel[0], p.body_accel[1], p.body_accel[2]};
        }
    }
}

// Whatever the impact field does, a hit is a jolt of two datagrams: the
// push it adds never lasts longer, and an impact that lasts (health falling
// every frame) gives jolts with rests between them, never a held push.
TEST(BridgeTest, HitsAreJoltsWhateverTheImpactDoes)
{
    const struct {
        const char* what;
        float (*impact)(int frame);
        int jolts;  // in 120 datagrams
    } cases[] = {
        {"one hit, as the library gives it", [](int frame) { return frame == 10 || frame == 11 ? 1.25f : 0.0f; }, 1},
        {"health falling every frame", [](int frame) { return frame >= 10 ? 0.5f : 0.0f; }, 4},
        {"the hardest, held", [](int frame) { return frame >= 10 ? 3.0f : 0.0f; }, 4},
        {"rising every frame", [](int frame) { return 0.5f + frame * 0.02f; }, 4},
        {"no number", [](int) { return std::numeric_limits<float>::quiet_NaN(); }, 0},
        {"below zero", [](int) { return -3.0f; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig_tools::CarMotion motion;
        tarn::TelemetryPacket p = active_packet();
        p.body_accel[0] = p.body_accel[1] = p.body_accel[2] = 0;
        p.pitch = p.roll = 0;
        int jolts = 0, longest = 0, run = 0;
        for (int frame = 0; frame < 120; ++frame) {
            p.time = frame / 60.0;
            p.impact = c.impact(frame);
            rig_tools::BridgeFrame frame_sent;
            frame_sent.motion = motion.next(p);
            const float up = at(rig_tools::convert(Layout::sled, p, frame_sent), 24);
            if (up > 0.3f * g) {
                jolts += run == 0 ? 1 : 0;
                longest = std::max(longest, ++run);
            } else {
                run = 0;
            }
        }
        EXPECT_EQ(jolts, c.jolts);
        EXPECT_LE(longest, 2);
    }
}

// From one datagram to the next, no angle sent moves further than the craft
// itself turned, plus the rig's own ease; and pitch and roll stay within a
// car's range, what is held coming back within it.
TEST(BridgeTest, ACarsAnglesMoveNoFurtherThanTheCraftTurnedAndStayWithinACarsRange)
{
    const double degree = rig_tools::CarAngles::degree;
    const struct {
        const char* what;
        void (*fly)(tarn::TelemetryPacket& p, int frame);
    } cases[] = {
        {"a bank rolled in, then the turn's push at once",
         [](tarn::TelemetryPacket& p, int frame) {
             p.roll = std::min(frame, 60) * 1.0f * 3.14159265f / 180;
             p.body_accel[0] = frame >= 90 ? 25.0f : 0.0f;
         }},
        {"the push of a turn gone at once, still banked",
         [](tarn::TelemetryPacket& p, int frame) {
             p.roll = 1.0f;
             p.body_accel[0] = frame < 60 ? 25.0f : 0.0f;
         }},
        {"a long climb", [](tarn::TelemetryPacket& p, int frame) { p.pitch = frame >= 10 ? 0.5f : 0.0f; }},
        {"nose straight down", [](tarn::TelemetryPacket& p, int frame) { p.pitch = frame >= 10 ? -1.5707f : 0.0f; }},
        {"rolling over and over",
         [](tarn::TelemetryPacket& p, int frame) { p.roll = std::remainder(frame * 0.1f, 2 * 3.14159265f); }},
    };
    const double ease = rig_tools::CarAngles::ease_per_second / 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig_tools::CarMotion motion;
        tarn::TelemetryPacket p = active_packet();
        p.body_accel[0] = p.body_accel[1] = p.body_accel[2] = 0;
        p.yaw = p.pitch = p.roll = 0;
        p.speed = 90;
        rig_tools::Attitude before{};
        double craft_before[3][3];
        rig_tools::axes_of(0, 0, 0, craft_before[0], craft_before[1], craft_before[2]);
        double late_pitch = 0, late_roll = 0;
        for (int frame = 0; frame < 600; ++frame) {
            p.time = frame / 60.0;
            c.fly(p, frame);
            const rig_tools::Attitude sent = motion.next(p).attitude;
            double craft[3][3], moved = 0;
            rig_tools::axes_of(p.yaw, p.pitch, p.roll, craft[0], craft[1], craft[2]);
            for (int axis = 0; axis < 3; ++axis)
                for (int i = 0; i < 3; ++i) moved += std::pow(craft[axis][i] - craft_before[axis][i], 2);
            const double turned = 2 * std::asin(std::min(1.0, std::sqrt(moved / 8)));
            std::memcpy(craft_before, craft, sizeof craft);
            EXPECT_LE(std::fabs(sent.pitch - before.pitch), turned + ease + 1e-6) << frame;
            EXPECT_LE(std::fabs(sent.roll - before.roll), turned + ease + 1e-6) << frame;
            EXPECT_LE(std::fabs(sent.pitch), rig_tools::CarAngles::pitch_range + 1e-6) << frame;
            EXPECT_LE(std::fabs(sent.roll), rig_tools::CarAngles::roll_range + 1e-6) << frame;
            before = sent;
            if (frame >= 540) late_pitch = std::max(late_pitch, std::fabs(static_cast<double>(sent.pitch)));
            if (frame >= 540) late_roll = std::max(late_roll, std::fabs(static_cast<double>(sent.roll)));
        }
        // What is held eases back: 9 s on, a held angle reads at most a
        // degree or two.
        if (std::string(c.what) != "rolling over and over") {
            EXPECT_LT(late_pitch, 2 * degree);
            EXPECT_LT(late_roll, 2 * degree);
        }
    }
}

// A cue at the library's limit hides part of the push along it, and what it
// hides builds no push on another axis: a sway that outlasts the turn while
// the vertical cue is at its limit, or a vertical push rebuilt from a sway
// clipped while banked.
TEST(BridgeTest, NoCueAtItsLimitHoldsOrBuildsAnotherAxis)
{
    // A turn (sway 10), then a lift at the vertical limit straight after it.
    {
        rig_tools::CarMotion motion;
        tarn::TelemetryPacket p = active_packet();
        p.yaw = p.pitch = p.roll = 0;
        p.body_accel[2] = 0;
        for (int frame = 0; frame < 120; ++frame) {
            p.time = frame / 60.0;
            p.body_accel[0] = frame < 60 ? 10.0f : 0.0f;
            p.body_accel[1] = frame < 60 ? 0.0f : 25.0f;
            const rig_tools::Cues sent = motion.next(p).cues;
            if (frame >= 60) {
                EXPECT_EQ(sent.right, 0.0f) << frame;
            }
        }
    }
    // Banked 40 degrees, the sway clipped at 25 as the turn comes in: the
    // vertical push the clipping would make up never grows.
    {
        rig_tools::CarMotion motion;
        tarn::TelemetryPacket p = active_packet();
        p.yaw = p.pitch = 0;
        p.roll = 0.7f;
        p.body_accel[2] = 0;
        float up_before = 0;
        for (int frame = 0; frame < 60; ++frame) {
            p.time = frame / 60.0;
            p.body_accel[0] = 25.0f;
            p.body_accel[1] = std::min(frame, 20) * 1.0f;
            const float up = motion.next(p).cues.up;
            if (frame > 0) {
                EXPECT_LE(up, std::max(up_before, 0.0f) + 1e-6f) << frame;
            }
            up_before = up;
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
    EXPECT_FLOAT_EQ(at(jolt, 24), at(calm, 24) + 2.0f * g);  // an upward jolt of 2 g, whatever the scale
    EXPECT_FLOAT_EQ(at(rig_tools::convert(Layout::sled, hit, frame_of(hit, 0.5f)), 24),
                    at(rig_tools::convert(Layout::sled, quiet, frame_of(quiet, 0.5f)), 24) + 2.0f * g);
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

// What the bridge sends for an inactive datagram, a silence or a park
// (BridgePolicyTest says when).
TEST(BridgeTest, TheNotDrivingFormIsEachLayoutAtRest)
{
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
        EXPECT_EQ(bytes_of(rig_tools::rest_form(c.layout, 12345)), c.expected);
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
    const rig_tools::LayoutDatagram dash = rig_tools::convert(Layout::dash, hostile, frame_of(hostile));
    for (std::size_t offset = 0; offset + 4 <= 300; offset += 4) {
        float value = 0;
        std::memcpy(&value, dash.bytes.data() + offset, 4);
        EXPECT_TRUE(std::isfinite(value)) << "offset " << offset;
    }
    EXPECT_EQ(static_cast<std::int8_t>(dash.bytes[308]), 0);
}

// Numbers beyond any craft stop at limits far from where a receiver's own
// arithmetic (km/h, degrees per second) overflows.
TEST(BridgeTest, SpeedAndYawRateStayWithinWhatReceiversCanScale)
{
    for (const float huge : {1e38f, -1e38f}) {
        tarn::TelemetryPacket hostile = active_packet();
        hostile.speed = huge;
        hostile.yaw_rate = huge;
        const float sign = huge > 0 ? 1.0f : -1.0f;
        const rig_tools::LayoutDatagram dash = rig_tools::convert(Layout::dash, hostile, frame_of(hostile));
        EXPECT_EQ(at(dash, 40), huge > 0 ? 1000.0f : 0.0f);   // VelocityZ
        EXPECT_EQ(at(dash, 244), huge > 0 ? 1000.0f : 0.0f);  // Speed
        EXPECT_EQ(at(dash, 48), sign * 200.0f);
        const rig_tools::LayoutDatagram outsim = rig_tools::convert(Layout::outsim, hostile, frame_of(hostile));
        EXPECT_EQ(at(outsim, 12), -sign * 200.0f);
        for (std::size_t offset = 40; offset < 52; offset += 4) EXPECT_LE(std::fabs(at(outsim, offset)), 1000.0f);
    }
}

}  // namespace
