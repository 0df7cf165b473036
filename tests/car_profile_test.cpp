// The reference car profile and the ride survey behind the advice.
#include "preview/car_profile.h"
#include "bridge/bridge.h"
#include "bridge/car_motion.h"
#include "preview/ride_survey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace {

namespace car_profile {

using rig_tools::CarProfile;

// The bridge's own Sled bytes for a datagram of these cues and angles,
// stamped `ms`.
rig_tools::LayoutDatagram sled(std::uint32_t ms, float sideways, float vertical, float forward, float roll = 0,
                               bool craft_attitude = false, bool driving = true)
{
    tarn::TelemetryPacket packet{};
    packet.flags = driving ? tarn::flags_active : tarn::flags_inactive;
    packet.body_accel[0] = sideways;
    packet.body_accel[1] = vertical;
    packet.body_accel[2] = forward;
    if (!driving) return rig_tools::rest_form(rig_tools::Layout::sled, ms);
    rig_tools::BridgeFrame frame;
    frame.stamp = ms;
    frame.motion.attitude.roll = rig_tools::bank_beyond_push(roll, sideways);
    frame.motion.craft.roll = roll;
    frame.motion.cues = {sideways, vertical, forward};
    frame.full_scale_g = 2.0f;
    frame.craft_attitude = craft_attitude;
    return rig_tools::convert(rig_tools::Layout::sled, packet, frame);
}

const rig_tools::PlatformPose& feed(CarProfile& profile, const rig_tools::LayoutDatagram& datagram, double now)
{
    return profile.receive(datagram.bytes.data(), datagram.size, now);
}

}  // namespace car_profile

// The demo's hard right turn (a bank of 20.6 degrees, a sideways cue of
// 23.6) held for 5 s: the profile tilts the rider out of the turn, as the
// push asks, with Roll as the bridge sends it by default; the craft's whole
// bank would tilt them into it.
TEST(CarProfileTest, AHardTurnTiltsTheRiderOutOfItWithTheDefaultRoll)
{
    for (const bool craft_attitude : {false, true}) {
        SCOPED_TRACE(craft_attitude ? "the whole bank" : "the bank beyond the push");
        rig_tools::CarProfile profile;
        rig_tools::PlatformPose pose;
        for (int n = 0; n <= 300; ++n)
            pose = car_profile::feed(
                profile, car_profile::sled(1000 + 1000 * n / 60, 23.6f, 0, 0, 0.36f, craft_attitude), n / 60.0);
        if (craft_attitude) {
            EXPECT_GT(pose.roll, 0.0);  // right side down: into the turn
        } else {
            EXPECT_NEAR(pose.roll, -profile.settings().tilt_limit, 1e-9);  // left side down, fully
            EXPECT_GT(pose.actuators[1], pose.actuators[0]);               // right side up
        }
    }
}

TEST(CarProfileTest, TiltIsRateLimitedAndCappedAndTheOnsetWashesOut)
{
    rig_tools::CarProfile profile;
    const auto& s = profile.settings();
    double peak_heave = 0, last_pitch = 0, late_heave = 0;
    rig_tools::PlatformPose pose;
    // 1 g forward and 0.5 g upward, held for 10 s at 60 datagrams a second.
    for (int n = 0; n <= 600; ++n) {
        pose = car_profile::feed(profile, car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 0, 6.25f, 12.5f),
                                 n / 60.0);
        EXPECT_LE(pose.pitch - last_pitch, s.tilt_rate_limit * 0.017 + 1e-9) << n;
        EXPECT_LE(pose.pitch, s.tilt_limit + 1e-12);
        last_pitch = pose.pitch;
        peak_heave = std::max(peak_heave, pose.heave);
        if (n >= 480) late_heave = std::max(late_heave, std::fabs(pose.heave));
    }
    EXPECT_NEAR(pose.pitch, s.tilt_limit, 1e-9);  // nose up: pressed back into the seat
    EXPECT_GT(peak_heave, 0.01);
    EXPECT_LT(late_heave, 0.15 * peak_heave);  // the onset went, the platform came back
    EXPECT_EQ(profile.driven(), 601u);
}

TEST(CarProfileTest, ClippingIsCountedAndTheRigGoesToItsCentreWhenNotDriving)
{
    struct Case {
        const char* what;
        bool rest_form;  // else a silence
    };
    for (const Case c : {Case{"not driving", true}, Case{"a silence", false}}) {
        SCOPED_TRACE(c.what);
        rig_tools::CarProfile profile;
        rig_tools::PlatformPose pose;
        // A hard upward push: heave at the end of its share of the stroke for
        // a while, and with it every actuator.
        for (int n = 0; n < 30; ++n)
            pose = car_profile::feed(profile, car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 0, 37.5f, 0),
                                     n / 60.0);
        EXPECT_GT(profile.clipped()[0], 0u);
        EXPECT_EQ(profile.clipped()[0], profile.clipped()[3]);
        EXPECT_TRUE(pose.axis_at_end_stop[0]);
        EXPECT_FALSE(pose.axis_at_end_stop[1]);
        EXPECT_DOUBLE_EQ(pose.actuators[0], profile.settings().heave_share * profile.settings().stroke);
        if (c.rest_form) car_profile::feed(profile, car_profile::sled(500, 0, 0, 0, 0, false, false), 30 / 60.0);
        for (int n = 31; n < 180; ++n) pose = profile.tick(n / 60.0);
        EXPECT_FALSE(pose.driving);
        for (const double actuator : pose.actuators) EXPECT_LT(std::fabs(actuator), 0.001);
    }
}

// The time step is the datagrams' own (TimestampMS), as rig software takes
// it: the same datagrams arriving unevenly give the same platform.
// Stamps that jump by more than half a second while driving (a hold-up with
// no rest form between) start the filters afresh, as a new start does: the
// travel is a fresh profile's, not two seconds' worth of one step, and the
// tilt goes on from where it was, with no jump.
TEST(CarProfileTest, AStampJumpWhileDrivingStartsTheFiltersAfresh)
{
    rig_tools::CarProfile held_up, fresh;
    rig_tools::PlatformPose before;
    for (int n = 0; n < 60; ++n)
        before =
            car_profile::feed(held_up, car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 6, 6, 6), n / 60.0);
    const rig_tools::LayoutDatagram after = car_profile::sled(3000, 6, 6, 6);
    const rig_tools::PlatformPose resumed = car_profile::feed(held_up, after, 3.0);
    const rig_tools::PlatformPose started = car_profile::feed(fresh, after, 3.0);
    EXPECT_TRUE(resumed.driving);
    EXPECT_EQ(resumed.heave, started.heave);
    EXPECT_EQ(resumed.surge, started.surge);
    EXPECT_EQ(resumed.pitch, before.pitch);
    EXPECT_EQ(resumed.roll, before.roll);
}

TEST(CarProfileTest, TheTimeStepIsTheStampsNotTheArrivals)
{
    rig_tools::CarProfile even, uneven;
    for (int n = 0; n <= 120; ++n) {
        const auto datagram = car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 10, 5, -8);
        car_profile::feed(even, datagram, n / 60.0);
        car_profile::feed(uneven, datagram, n / 60.0 + (n % 3) * 0.005);
    }
    EXPECT_EQ(even.pose().actuators, uneven.pose().actuators);
    EXPECT_NE(even.pose().actuators[0], 0.0);
}

// A window of 20 s counts what came within the last 20 one-second slots,
// whatever came before, and a slot's place used again starts afresh.
TEST(RideTallyTest, OnlyTheLastTwentySecondsCount)
{
    rig_tools::PlatformPose driving, at_end_stop, resting;
    driving.driving = at_end_stop.driving = true;
    at_end_stop.axis_at_end_stop[1] = true;
    at_end_stop.stroke_used = 1.2;
    driving.stroke_used = 0.95;
    rig_tools::RideTally window(20), whole;
    const std::pair<double, const rig_tools::PlatformPose*> poses[] = {
        {0.0, &at_end_stop}, {0.5, &at_end_stop}, {4.0, &driving},     {4.5, &resting},
        {19.9, &driving},    {20.2, &driving},    {23.0, &at_end_stop}};
    for (const auto& [at, pose] : poses) {
        window.add(*pose, at);
        whole.add(*pose, at);
    }
    const rig_tools::RideCounts last = window.counts(24.0), all = whole.counts(24.0);
    EXPECT_EQ(last.driven, 3u);  // 19.9, 20.2 (in the place of 0 and 0.5) and 23
    EXPECT_EQ(last.near_end, 3u);
    EXPECT_EQ(last.at_end_stop, 1u);
    EXPECT_EQ(last.axis_at_end_stop, (std::array<std::uint64_t, 3>{0, 1, 0}));
    EXPECT_EQ(window.counts(44.0).driven, 0u);
    EXPECT_EQ(all.driven, 6u);
    EXPECT_EQ(all.at_end_stop, 3u);
}

// A scale fits while at most 1 % of the driving datagrams ask for more than
// 90 % of the stroke.
// A ride is previewed as played: at the pace its datagrams came while it is
// a game's (frames of one to four ticks, however unevenly they arrive), a
// frame of 1/60 s apart each when they come much faster or slower, and a
// pause passes as it lasted.
TEST(GamePaceTest, DatagramsFarFromAGamesPaceArePreviewedAFrameApart)
{
    const struct {
        const char* what;
        double (*arrival)(int n);
        bool at_pace;
        double preview_step;  // between the last two datagrams
    } cases[] = {
        {"a game at 60 Hz", [](int n) { return n / 60.0; }, true, 1 / 60.0},
        {"two frames a datagram", [](int n) { return n / 30.0; }, true, 1 / 30.0},
        {"60 Hz, arriving in pairs", [](int n) { return (n / 2) / 30.0; }, true, 0},
        {"a demo flown --fast", [](int n) { return n / 10000.0; }, false, 1 / 60.0},
        {"a replay at a tenth of its speed", [](int n) { return n / 6.0; }, false, 1 / 60.0},
        {"a replay at a twentieth of its speed", [](int n) { return n / 3.0; }, false, 1 / 60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig_tools::GamePace pace;
        double before = 0, last = 0;
        for (int n = 0; n < 600; ++n) {
            before = last;
            last = pace.datagram(c.arrival(n));
        }
        EXPECT_EQ(pace.at_game_pace(), c.at_pace);
        EXPECT_NEAR(last - before, c.preview_step, 1e-9);
        // Time passing without a datagram passes as it does.
        EXPECT_NEAR(pace.at(c.arrival(599) + 0.75) - last, 0.75, 1e-9);
    }
    // A pause of 3 s at a game's pace is a pause of 3 s in the preview.
    rig_tools::GamePace pace;
    for (int n = 0; n < 100; ++n) pace.datagram(n / 60.0);
    const double before = pace.at(99 / 60.0);
    EXPECT_NEAR(pace.datagram(99 / 60.0 + 3) - before, 3, 1e-9);
    EXPECT_TRUE(pace.at_game_pace());
}

TEST(RideAdviceTest, AScaleFitsWhileAtMostOnePercentNearsTheEnd)
{
    struct Case {
        std::uint64_t driven, near_end;
        bool fits;
    };
    const Case cases[] = {{100, 0, true},    {100, 1, true},    {100, 2, false}, {1000, 10, true},
                          {1000, 11, false}, {1000, 15, false}, {1, 1, false}};
    for (const Case& c : cases) {
        rig_tools::RideCounts counts;
        counts.driven = c.driven;
        counts.near_end = c.near_end;
        EXPECT_EQ(rig_tools::fits_stroke(counts), c.fits) << c.near_end << " of " << c.driven;
    }
}

// The rule of docs/rig-software.md: from 5 % at the end stops on, the axis
// most there and what to change; below it, nothing to change, and never a
// suggestion to go further.
TEST(RideAdviceTest, TheWordsNameTheAxisAtItsEndStopsAndWhatToChange)
{
    using Fit = rig_tools::FullScaleAdvice::Fit;
    struct Case {
        std::uint64_t driven, at_end_stop;
        std::array<std::uint64_t, 3> axes;  // heave, pitch, roll
        rig_tools::FullScaleAdvice advice;
        const char* said;
    };
    const std::string lead = "With a typical car profile, the rig ";
    const Case cases[] = {
        {0, 0, {0, 0, 0}, {Fit::unknown, 0}, ""},
        {100,
         30,
         {30, 2, 0},
         {Fit::fits, 1.5f},
         "would be at its end stops 30 % of the last 20 s at --bridge-g 2, most in heave: try --bridge-g 1.5."},
        {100,
         5,
         {0, 1, 5},
         {Fit::fits, 0.75f},
         "would be at its end stops 5 % of the last 20 s at --bridge-g 2, most in roll: try --bridge-g 0.75."},
        {100,
         30,
         {0, 30, 0},
         {Fit::none_fit, 0},
         "would be at its end stops 30 % of the last 20 s at --bridge-g 2, most in pitch, and no lower --bridge-g "
         "keeps it within 90 % of each axis's share of the stroke: lower the pitch intensity in the rig software."},
        {100, 4, {4, 0, 0}, {Fit::fits, 1.5f}, "seldom reaches its end stops (4 % of the last 20 s at --bridge-g 2)."},
        {1000,
         1,
         {1, 0, 0},
         {Fit::fits, 2.0f},
         "seldom reaches its end stops (under 1 % of the last 20 s at --bridge-g 2)."},
        {100, 0, {0, 0, 0}, {Fit::fits, 2.0f}, "keeps off its end stops (0 % of the last 20 s at --bridge-g 2)."},
    };
    for (const Case& c : cases) {
        rig_tools::RideCounts counts;
        counts.driven = c.driven;
        counts.at_end_stop = c.at_end_stop;
        counts.axis_at_end_stop = c.axes;
        EXPECT_EQ(rig_tools::ride_advice(counts, 2.0f, c.advice, "the last 20 s"),
                  c.driven == 0 ? std::string() : lead + c.said);
    }
}

}  // namespace
