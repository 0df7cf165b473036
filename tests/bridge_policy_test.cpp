// The bridge's policy: each of its pieces driven tick by tick with the time
// passed in, the pieces together, and the whole through random schedules.
#include "bridge/bridge_policy.h"
#include "bridge/attitude_track.h"
#include "bridge/freshness.h"
#include "bridge/in_order.h"
#include "bridge/sender_choice.h"
#include "bridge/stamp_clock.h"
#include "policy_simulation.h"
#include "relay/receive_step.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using rig_tools::BridgeSend;
using rig_tools::Clock;
using What = BridgeSend::What;

constexpr double pi = std::numbers::pi;
constexpr host_os::Endpoint game{0x7F000001, 40000}, replay{0x7F000001, 40001};

// `seconds` on the monitor's clock, from an arbitrary origin.
Clock::time_point at(double seconds)
{
    // The origin of 10000 s keeps slightly negative arguments, such as a jittered first datagram,
    // after the clock's epoch. The cast cuts off whatever is finer than one clock tick, so times
    // meant to be equal to a limit can land a tick beside it.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1e4 + seconds)));
}

TEST(StampClockTest, StampsAreThisClocksMillisecondsEachNewerThanTheLast)
{
    // A stamp is the whole milliseconds since the first one, or the last stamp plus one if that is
    // greater. At 60 Hz the second datagram comes after 16.67 ms and gets 16. With three copies
    // the first send uses up 0, 1 and 2, so the next, only 1 ms later, starts at 3. The last row
    // ends on 4294967295, the greatest value 32 bits hold.
    const struct {
        const char* what;
        std::vector<double> sent;  // seconds on the monitor's clock
        int copies;                // of each
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"60 Hz", {5.0, 5.0 + 1 / 60.0, 5.0 + 2 / 60.0, 5.0 + 3 / 60.0}, 1, {0, 16, 33, 50}},
        {"within one millisecond", {5.0, 5.0002, 5.0004, 5.0006, 5.003}, 1, {0, 1, 2, 3, 4}},
        {"a burst, then the clock again", {5.0, 5.0, 5.0, 5.0, 5.0, 5.02}, 1, {0, 1, 2, 3, 4, 20}},
        {"rest forms, three at once", {5.0, 5.001, 5.1}, 3, {0, 3, 100}},
        {"a clock read back a little", {5.010, 5.0, 5.011}, 1, {0, 1, 2}},
        {"for the monitor's whole life", {5.0, 5.0 + 4294967.294, 5.0 + 4294967.294}, 1, {0, 4294967294u, 4294967295u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig_tools::StampClock clock;
        std::vector<std::uint32_t> stamps;
        for (double seconds : c.sent) stamps.push_back(clock.next(at(seconds), c.copies));
        EXPECT_EQ(stamps, c.expected);
    }
}

TEST(StampClockTest, AThousandDatagramsASecondWithJitterNeverRepeatAStamp)
{
    rig_tools::StampClock clock;
    std::mt19937 random(7);
    // Datagrams are nominally 1 ms apart, so a jitter of 0.6 ms either way lets neighbours fall
    // into the same millisecond or even swap by up to 0.2 ms.
    std::uniform_real_distribution<double> jitter(-0.0006, 0.0006);
    std::uint32_t last = 0;
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t stamp = clock.next(at(i / 1000.0 + jitter(random)));
        // The first stamp is 0, which is not greater than the initial value of last, so the
        // comparison starts with the second.
        if (i > 0) {
            ASSERT_GT(stamp, last) << i;
        }
        last = stamp;
    }
    EXPECT_LE(last, 100000u);  // kept with the clock, not pushed ahead of it
}

// A freshness that passed every 16 ms up to `seconds`.
rig_tools::Freshness running_until(double seconds)
{
    rig_tools::Freshness freshness;
    // For 1.0 s the last pass falls at 62 * 0.016 = 0.992 s. A next pass at 1.45 s therefore
    // leaves a gap of 0.458 s, under the limit of 0.5 s, and one at 2.0 s a gap of 1.008 s, over
    // it.
    for (int pass = 0; pass * 0.016 <= seconds; ++pass) freshness.passed(at(pass * 0.016));
    return freshness;
}

// The notes name the limits in these words, whatever the limits are.
TEST(FreshnessTest, LimitsReadInSecondsAsTheNotesNameThem)
{
    using std::chrono::milliseconds;
    const std::pair<milliseconds, const char*> cases[] = {{milliseconds(500), "0.5 s"},
                                                          {milliseconds(2000), "2 s"},
                                                          {milliseconds(1250), "1.25 s"},
                                                          {milliseconds(50), "0.05 s"}};
    for (const auto& [span, text] : cases) EXPECT_EQ(rig_tools::seconds_text(span), text);
}

TEST(FreshnessTest, AfterTheLoopWasHeldUpLongerThanTheLimitItDrainsWhatWaited)
{
    rig_tools::Freshness freshness = running_until(1.0);
    // Held up for 0.45 s: no hold-up by the limit.
    freshness.passed(at(1.45));
    EXPECT_FALSE(freshness.draining());
    // Held up for 2 s: the loop drains what waited until nothing more waits.
    freshness.passed(at(3.46));
    // The clock stands still here, so however many datagrams are taken, neither their number nor
    // the time may end the drain; only the report that nothing waits does, as its first argument.
    for (int waiting = 0; waiting < 120; ++waiting) {
        EXPECT_TRUE(freshness.draining());
        EXPECT_FALSE(freshness.drain_ends(false, at(3.46)));
        freshness.passed(at(3.46));
    }
    EXPECT_TRUE(freshness.drain_ends(true, at(3.46)));
    freshness.passed(at(3.47));
    EXPECT_FALSE(freshness.draining());
    EXPECT_FALSE(freshness.drain_ends(true, at(3.47)));  // nothing to end
}

TEST(FreshnessTest, WhatTheSystemSaysWaitedTooLongIsOldAndWhatCameAfterIsDrained)
{
    using Verdict = rig_tools::Freshness::Verdict;
    rig_tools::Freshness freshness = running_until(1.0);
    EXPECT_EQ(freshness.judge(0.499, at(1.0)).verdict, Verdict::fresh);
    EXPECT_EQ(freshness.judge(-1, at(1.0)).verdict, Verdict::fresh);
    EXPECT_FALSE(freshness.draining());
    EXPECT_EQ(freshness.judge(0.501, at(1.0)).verdict, Verdict::old);
    EXPECT_TRUE(freshness.draining());
    EXPECT_EQ(freshness.judge(1.5, at(1.0)).verdict, Verdict::old);
    EXPECT_EQ(freshness.judge(0.3, at(1.0)).verdict, Verdict::drained);
    EXPECT_TRUE(freshness.drain_ends(true, at(1.0)));
    // Each grows old once it has waited the limit in all: here, or before it was taken.
    EXPECT_EQ(freshness.judge(0.3, at(1.0)).old_from, at(1.2));
    EXPECT_EQ(freshness.judge(-1, at(1.0)).old_from, at(1.5));
}

TEST(FreshnessTest, ADrainEndsWhileDatagramsNeverStopComing)
{
    rig_tools::Freshness freshness = running_until(1.0);
    freshness.passed(at(2.0));
    double t = 2.0;
    // A sender that never pauses would otherwise keep the drain going for good, so it also ends
    // after 0.05 s of passes: 500 steps of 0.1 ms from 2.0 s. The bound of 10000 passes makes a
    // drain that never ends fail the test instead of hanging it.
    for (int pass = 0; pass < 10000 && !freshness.drain_ends(false, at(t)); ++pass) {
        t += 0.0001;
        freshness.passed(at(t));
    }
    EXPECT_NEAR(t, 2.05, 0.0002);
    EXPECT_FALSE(freshness.draining());

    // Held up for 0.3 s within a drain (no hold-up by the limit): the
    // backlog is just as old, and the drain counts only its own passes.
    freshness.passed(at(4.0));
    t = 4.0;
    // These 100 passes use up 0.01 s of the drain's 0.05 s. The gap of 0.3 s that follows is not
    // counted, so 0.04 s of passes must remain after it, which the last check measures from the
    // moment the loop resumed.
    for (int pass = 0; pass < 100; ++pass) freshness.passed(at(t += 0.0001));
    freshness.passed(at(t += 0.3));
    EXPECT_FALSE(freshness.drain_ends(false, at(t)));
    const double resumed = t;
    for (int pass = 0; pass < 10000 && !freshness.drain_ends(false, at(t)); ++pass) freshness.passed(at(t += 0.0001));
    EXPECT_NEAR(t - resumed, 0.04, 0.0003);
}

TEST(InOrderTest, ARepeatOrADatagramOvertakenIsLeftOutASenderStartingAfreshIsNot)
{
    const struct {
        const char* what;
        std::vector<std::uint32_t> sequences;
        std::vector<bool> overtaken;
    } cases[] = {
        {"in order", {10, 11, 12}, {false, false, false}},
        {"repeated", {10, 10, 11, 11}, {false, true, false, true}},
        {"overtaken", {10, 12, 11, 13}, {false, false, true, false}},
        {"a gap of lost ones", {10, 5000}, {false, false}},
        {"the window's edge", {100, 37, 36}, {false, true, false}},
        {"started afresh", {5000, 0, 1}, {false, false, false}},
        {"through the wrap", {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu}, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig_tools::InOrder in_order;
        std::vector<bool> overtaken;
        for (std::uint32_t sequence : c.sequences) overtaken.push_back(in_order.overtaken(game, sequence));
        EXPECT_EQ(overtaken, c.overtaken);
    }
    // Each sender's numbers are its own, kept for the last eight senders.
    rig_tools::InOrder in_order;
    EXPECT_FALSE(in_order.overtaken(game, 10));
    EXPECT_FALSE(in_order.overtaken(replay, 10));
    EXPECT_TRUE(in_order.overtaken(game, 10));
    EXPECT_TRUE(in_order.overtaken(replay, 9));
    for (std::uint16_t port = 1; port <= 8; ++port) EXPECT_FALSE(in_order.overtaken({0x7F000001, port}, 10));
    EXPECT_FALSE(in_order.overtaken(game, 10));  // forgotten, as the longest unheard
}

TEST(SenderChoiceTest, OneSenderIsFollowedUntilItFallsSilent)
{
    using Choice = rig_tools::SenderChoice::Choice;
    rig_tools::SenderChoice choice;
    // A replay aimed at a monitor that the game feeds too: their datagrams alternate.
    EXPECT_EQ(choice.choose(game, at(0)), Choice::new_one);
    choice.heard(at(0));
    // choose only gives a verdict; heard is what renews the followed sender's time. It is called
    // for the game alone, so the replay's datagrams, arriving 1 ms after each of the game's,
    // cannot keep the choice alive or take it over.
    for (int frame = 1; frame < 60; ++frame) {
        EXPECT_EQ(choice.choose(game, at(frame / 60.0)), Choice::followed);
        choice.heard(at(frame / 60.0));
        EXPECT_EQ(choice.choose(replay, at(frame / 60.0 + 0.001)), Choice::other);
    }
    std::vector<std::string> notes;
    choice.take_notes(notes);
    // The replay was turned away 59 times but is noted once, so the notes tell of changes and not
    // of single datagrams.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "the bridge follows 127.0.0.1:40000");
    EXPECT_EQ(notes[1], "the bridge follows 127.0.0.1:40000; 127.0.0.1:40001 is recorded, not bridged");
    // The game falls silent after 59/60 s; the replay is followed from 0.5 s on.
    EXPECT_EQ(choice.choose(replay, at(59 / 60.0 + 0.499)), Choice::other);
    EXPECT_EQ(choice.choose(replay, at(59 / 60.0 + 0.5)), Choice::new_one);
    notes.clear();
    choice.take_notes(notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "the bridge now follows 127.0.0.1:40001 (127.0.0.1:40000 fell silent)");

    rig_tools::SenderChoice told(0x7F000002);
    EXPECT_EQ(told.choose(game, at(0)), Choice::other);
    EXPECT_EQ(told.choose({0x7F000002, 9}, at(0.01)), Choice::new_one);
}

// The angles sent for a craft flown through `orientations`, one a datagram,
// checked against the craft's own turn each time.
std::vector<rig_tools::Attitude> fly(const std::vector<policy_simulation::Rotation>& orientations,
                                     const std::vector<float>& yaw_rates = {})
{
    // One track for the whole flight, since each result depends on the angles sent before it. The
    // rule checked is that no angle sent may change by more than the craft itself turned between
    // two datagrams; a jump in yaw or roll where the angles are ambiguous would break it.
    rig_tools::AttitudeTrack track;
    std::vector<rig_tools::Attitude> sent;
    for (std::size_t i = 0; i < orientations.size(); ++i) {
        const policy_simulation::Angles angles = policy_simulation::angles_of(orientations[i]);
        sent.push_back(track.next(angles.yaw, angles.pitch, angles.roll, yaw_rates.empty() ? 0.0f : yaw_rates[i]));
        if (i == 0) continue;
        const double turn = policy_simulation::angle_between(
            policy_simulation::rotation_of(angles.yaw, angles.pitch, angles.roll), orientations[i - 1]);
        const rig_tools::Attitude &now = sent[i], &before = sent[i - 1];
        // Yaw counts on through full turns instead of wrapping, so its rounding error grows with
        // its size. Near 625 radians neighbouring floats are about 0.00006 apart, and the slack
        // there is about 0.0006.
        const double slack = 1e-5 + 1e-6 * std::fabs(now.yaw);
        EXPECT_LE(std::fabs(now.yaw - before.yaw), turn + slack) << i;
        EXPECT_LE(std::fabs(now.pitch - before.pitch), turn + slack) << i;
        EXPECT_LE(std::fabs(now.roll - before.roll), turn + slack) << i;
    }
    return sent;
}

TEST(AttitudeTrackTest, PitchAndRollAreTheTiltsOfNoseAndWings)
{
    // Roll goes in as a turn about the nose and comes out as the tilt of the wings, the arcsine of
    // sin(roll) cos(pitch). Half a roll therefore gives 0 and not pi. Values that are not finite
    // must come out as 0, so that they never reach a rig.
    const struct {
        const char* what = "";
        float yaw = 0, pitch = 0, roll = 0;
        rig_tools::Attitude expected;
    } cases[] = {
        {"level, facing +x", 1.5707964f, 0, 0, {1.5707964f, 0, 0}},
        {"nose up 30 degrees", 0, 0.5235988f, 0, {0, 0.5235988f, 0}},
        {"banked 20 degrees right", 0, 0, 0.34906587f, {0, 0, 0.34906587f}},
        {"upside down: level", 0.5f, 0, 3.1415927f, {0.5f, 0, 0}},
        {"upside down, nose 10 degrees up", 0, 0.17453292f, 3.1415927f, {0, 0.17453292f, 0}},
        // sin(roll) cos(pitch) = 0.5 * 0.5: the wings tilt less with the nose up.
        {"nose up 60, banked 30", 0, 1.0471976f, 0.5235988f, {0, 1.0471976f, 0.25268026f}},
        {"no numbers", std::nanf(""), INFINITY, -INFINITY, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new track for each case, so that the yaw of one does not carry over into the next.
        rig_tools::AttitudeTrack track;
        const rig_tools::Attitude sent = track.next(c.yaw, c.pitch, c.roll, 0);
        EXPECT_NEAR(sent.yaw, c.expected.yaw, 1e-6);
        EXPECT_NEAR(sent.pitch, c.expected.pitch, 1e-6);
        EXPECT_NEAR(sent.roll, c.expected.roll, 1e-6);
    }
}

TEST(AttitudeTrackTest, NoManoeuvreMakesAnAngleJump)
{
    using policy_simulation::about;
    using policy_simulation::Rotation;
    using policy_simulation::times;
    // The heading starts at 2.9 radians, about 0.24 short of pi, close to where a wrapped angle
    // would jump by a full turn.
    const Rotation start = about(0, 1, 0, 2.9);
    const auto flight = [&](const std::function<Rotation(int)>& step, int datagrams) {
        std::vector<Rotation> orientations{start};
        for (int i = 0; i < datagrams; ++i) orientations.push_back(times(orientations.back(), step(i)));
        return orientations;
    };
    {
        SCOPED_TRACE("a loop with 0.1 degrees of bank");
        const Rotation banked = times(start, about(0, 0, 1, 0.1 * pi / 180));
        std::vector<Rotation> loop{banked};
        // 180 steps of 2 degrees make one full loop. After 45 of them the nose points straight up,
        // and beyond that the craft is on its back, where plain yaw and roll angles would both
        // flip by half a turn.
        for (int i = 0; i < 180; ++i) loop.push_back(times(loop.back(), about(1, 0, 0, -2 * pi / 180)));
        const auto sent = fly(loop);
        for (const auto& a : sent) {
            // The bank of 0.1 degrees is 0.00175 radians, so the roll sent may hardly exceed it
            // anywhere in the loop, the two vertical points included.
            EXPECT_LT(std::fabs(a.roll), 0.002f);
            EXPECT_LT(std::fabs(a.yaw - sent[0].yaw), 0.05f);  // no turn of heading gained
        }
        EXPECT_NEAR(sent[45].pitch, pi / 2, 0.01);
    }
    {
        SCOPED_TRACE("a loop with 30 degrees of bank");
        std::vector<Rotation> loop{times(start, about(0, 0, 1, pi / 6))};
        for (int i = 0; i < 180; ++i) loop.push_back(times(loop.back(), about(1, 0, 0, -2 * pi / 180)));
        const auto sent = fly(loop);
        EXPECT_NEAR(sent.back().yaw, sent.front().yaw, 0.01);
    }
    {
        SCOPED_TRACE("barrel rolls, nose 20 degrees up");
        // 240 steps of 3 degrees are two full rolls. The tilt of the wings swings to and fro
        // within a quarter turn instead of adding up.
        const auto sent = fly(flight([](int) { return about(0, 0, 1, 3 * pi / 180); }, 240));
        for (const auto& a : sent) EXPECT_LE(std::fabs(a.roll), pi / 2);
    }
    {
        SCOPED_TRACE("rolls while the nose goes straight up");
        // 45 steps of 2 degrees bring the nose to the vertical, and the remaining 105 turn the
        // craft about it. There heading and roll describe the same movement, so the limits checked
        // inside fly are the whole test.
        fly(flight([](int i) { return i < 45 ? about(1, 0, 0, -2 * pi / 180) : about(0, 0, 1, 5 * pi / 180); }, 150));
    }
}

TEST(AttitudeTrackTest, SpinsUpToHalfATurnADatagramKeepTheirDirection)
{
    using policy_simulation::about;
    using policy_simulation::Rotation;
    // At 179 degrees the shorter way round is only 2 degrees shorter than the other, so a small
    // error in comparing headings would send the turn the wrong way.
    for (const double degrees : {3.0, 90.0, 120.0, 170.0, 179.0}) {
        for (const double direction : {1.0, -1.0}) {
            SCOPED_TRACE(std::to_string(degrees * direction) + " degrees a datagram");
            const double step = direction * degrees * pi / 180;
            std::vector<Rotation> spin;
            std::vector<float> rates;
            for (int i = 0; i <= 200; ++i) {
                spin.push_back(about(0, 1, 0, 0.3 + step * i));
                // The yaw rate is in radians a second, for 60 datagrams a second, and has the same
                // sign as the step.
                rates.push_back(static_cast<float>(step * 60));
            }
            const auto sent = fly(spin, rates);
            for (std::size_t i = 1; i < sent.size(); ++i)
                ASSERT_NEAR(sent[i].yaw - sent[i - 1].yaw, step, 1e-4 * (1 + std::fabs(sent[i].yaw) * 1e-2)) << i;
            // At 179 degrees a datagram the yaw ends near 625 radians, after more than 99 turns.
            // An error that built up from step to step would show here, even if each single step
            // were within its tolerance.
            EXPECT_NEAR(sent.back().yaw, 0.3 + step * 200, 1e-3);  // every turn counted, none lost to rounding
        }
    }
}

// The pieces together, driven through the receive step that the monitor
// runs: one pass for each datagram, and one for each time the socket had
// nothing to give.
class BridgePolicyTest : public testing::Test {
protected:
    // A game that starts again gets a new port, so the policy sees it as another sender and not as
    // the old one with its numbers reset.
    static constexpr host_os::Endpoint restarted{0x7F000001, 40001};

    static tarn::TelemetryPacket packet(std::uint32_t sequence, double time, std::uint16_t flags = tarn::flags_active)
    {
        return test_support::telemetry(sequence, time, flags);
    }

    // A pass that takes this datagram: what the bridge sent for it.
    BridgeSend arrive(host_os::Endpoint sender, std::uint32_t sequence, double time, double now, double waited = -1)
    {
        return arrive(sender, packet(sequence, time), now, waited);
    }
    BridgeSend arrive(host_os::Endpoint sender, const tarn::TelemetryPacket& p, double now, double waited = -1)
    {
        const rig_tools::Received datagram{reinterpret_cast<const std::uint8_t*>(&p), sizeof p, sender, waited};
        pass(&datagram, 1, now);
        for (const rig_tools::Bridged& bridged : out.bridged)
            if (bridged.from == 0) return bridged.send;
        return {};
    }
    // A pass with nothing to take: the first thing it sent.
    BridgeSend tick(double now)
    {
        pass(nullptr, 0, now);
        return first_sent();
    }
    // A pass that takes a datagram that is no telemetry.
    BridgeSend junk(double now)
    {
        const std::uint8_t bytes[8] = {};
        const rig_tools::Received datagram{bytes, sizeof bytes, game, -1};
        pass(&datagram, 1, now);
        return first_sent();
    }
    // The owner's Park button, seen on a pass of its own.
    BridgeSend park(bool parked, double now)
    {
        owner_parked = parked;
        return tick(now);
    }
    BridgeSend stop(double now)
    {
        step->stop(at(now), out);
        keep();
        return first_sent();
    }
    void start_afresh()
    {
        step.emplace(rig_tools::BridgePolicy(), false, rig_tools::Bridging::targets);
        owner_parked = false;
        sent.clear();
        stamps.clear();
        notes.clear();
    }
    std::vector<std::string> take_notes() { return std::exchange(notes, {}); }

    // Stamps as receivers read them: unsigned 32-bit milliseconds.
    void expect_stamps_newer_each_time()
    {
        for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << i;
    }

    std::optional<rig_tools::ReceiveStep> step{std::in_place, rig_tools::BridgePolicy(), false,
                                               rig_tools::Bridging::targets};
    rig_tools::PassOut out;
    bool owner_parked = false;
    std::vector<BridgeSend> sent;  // everything the bridge sent, in order
    std::vector<std::uint32_t> stamps;
    std::vector<std::string> notes;

private:
    void pass(const rig_tools::Received* batch, std::size_t count, double now)
    {
        step->pass(batch, count, at(now), owner_parked, out);
        keep();
    }
    void keep()
    {
        for (const rig_tools::Bridged& bridged : out.bridged) {
            sent.push_back(bridged.send);
            for (int copy = 0; copy < std::max(bridged.send.copies, 1); ++copy)
                stamps.push_back(bridged.send.frame.stamp + static_cast<std::uint32_t>(copy));
        }
        for (const std::string& note : out.notes) notes.push_back(note);
    }
    BridgeSend first_sent() const { return out.bridged.empty() ? BridgeSend{} : out.bridged.front().send; }
};

TEST_F(BridgePolicyTest, ASilenceParksTheRigWithinHalfASecondAndKeepsItParked)
{
    for (int frame = 0; frame <= 60; ++frame) {
        EXPECT_EQ(arrive(game, frame, 100.0 + frame / 60.0, frame / 60.0).what, What::motion);
        EXPECT_EQ(tick(frame / 60.0).what, What::nothing);
    }
    // The last datagram came at 1.0 s. Junk every millisecond changes nothing:
    // the silence is measured on every pass.
    for (int millisecond = 1000; millisecond < 1499; ++millisecond)
        ASSERT_EQ(junk(millisecond / 1000.0).what, What::nothing) << millisecond;
    const BridgeSend parked = tick(1.5);
    EXPECT_EQ(parked.what, What::rest);
    EXPECT_EQ(parked.copies, 3);
    EXPECT_EQ(parked.frame.stamp, 1500u);  // the monitor's clock, from the first stamp
    // Then once every 0.1 s while it lasts.
    int repeats = 0;
    for (int millisecond = 1501; millisecond < 2500; ++millisecond)
        repeats += tick(millisecond / 1000.0).what == What::rest ? 1 : 0;
    EXPECT_EQ(repeats, 9);
    const std::vector<std::string> notes = take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[1].find("no telemetry for " + rig_tools::seconds_text(rig_tools::BridgePolicy::rest_time) + ":"),
              std::string::npos);
    EXPECT_EQ(arrive(game, 61, 102.6, 2.6).what, What::motion);
    EXPECT_NE(take_notes().at(0).find("telemetry is back"), std::string::npos);
    const BridgeSend stopped = stop(2.6);
    EXPECT_EQ(stopped.what, What::rest);
    EXPECT_EQ(stopped.copies, 3);
    expect_stamps_newer_each_time();
}

// After every rest the heading starts again within +-pi, however many turns
// the craft made before (docs/rig-software.md): a rest of the game's own, a
// silence, the owner's park.
TEST_F(BridgePolicyTest, EveryRestStartsTheHeadingAfreshWithinHalfATurn)
{
    enum class Rest { inactive_datagram, silence, owners_park };
    for (const Rest rest : {Rest::inactive_datagram, Rest::silence, Rest::owners_park}) {
        SCOPED_TRACE(static_cast<int>(rest));
        start_afresh();
        // Three whole turns right, a tenth of a radian a datagram.
        double now = 0;
        float yaw = 0;
        for (int n = 0; n < 200; ++n, now += 1 / 60.0) {
            yaw = static_cast<float>(std::remainder(n * 0.1, 2 * 3.14159265358979));
            tarn::TelemetryPacket p = packet(static_cast<std::uint32_t>(n), now);
            p.yaw = yaw;
            p.yaw_rate = 6.0f;
            ASSERT_EQ(arrive(game, p, now).what, What::motion);
        }
        switch (rest) {
            case Rest::inactive_datagram:
                EXPECT_EQ(arrive(game, packet(1000, now, tarn::flags_inactive), now).what, What::rest);
                break;
            case Rest::silence:
                EXPECT_EQ(tick(now + 0.5).what, What::rest);
                break;
            case Rest::owners_park:
                EXPECT_EQ(park(true, now).what, What::rest);
                park(false, now);
                break;
        }
        for (const double rested = now; now < rested + 1.0; now += 0.02) tick(now);  // the loop's passes
        tarn::TelemetryPacket p = packet(2000, now);
        p.yaw = yaw;
        const BridgeSend resumed = arrive(game, p, now);
        ASSERT_EQ(resumed.what, What::motion);
        EXPECT_NEAR(resumed.frame.motion.attitude.yaw, yaw, 1e-5);
    }
}

// A switch taken back after the owner's park (both in the drain of a
// hold-up) follows the sender again with its motion as it was, but a rest
// came between: the heading starts afresh all the same.
TEST_F(BridgePolicyTest, ASwitchTakenBackAfterARestStartsTheHeadingAfresh)
{
    double now = 0;
    float yaw = 0;
    for (int n = 0; n < 200; ++n, now += 1 / 60.0) {  // three whole turns right
        yaw = static_cast<float>(std::remainder(n * 0.1, 2 * pi));
        tarn::TelemetryPacket p = packet(static_cast<std::uint32_t>(n), now);
        p.yaw = yaw;
        p.yaw_rate = 6.0f;
        ASSERT_EQ(arrive(game, p, now).what, What::motion);
    }
    // Held up for 2 s: the replay's datagram waited first, then the game's.
    now += 2;
    arrive(replay, 5000, now, now);
    owner_parked = true;
    tarn::TelemetryPacket p = packet(200, now);
    p.yaw = yaw;
    arrive(game, p, now);
    owner_parked = false;
    p.sequence = 201;
    arrive(game, p, now);
    const BridgeSend resumed = tick(now);
    ASSERT_EQ(resumed.what, What::motion);
    EXPECT_NEAR(resumed.frame.motion.attitude.yaw, yaw, 1e-5);
    const std::vector<std::string> notes = take_notes();
    EXPECT_NE(std::find_if(notes.begin(), notes.end(),
                           [](const std::string& note) { return note.find(" again: ") != std::string::npos; }),
              notes.end());
}

// Held up again and again while draining, the monitor may follow other
// senders that no datagram of reached the rig; when the rig's own sender is
// followed again, no rest having gone between, its heading goes on from
// where the rig had it, never jumping by whole turns.
TEST_F(BridgePolicyTest, TheRigsSenderFollowedAgainAfterOthersGoesOnWhereItWas)
{
    constexpr host_os::Endpoint third{0x7F000001, 40002};
    double now = 0;
    float yaw = 0;
    BridgeSend last;
    for (int n = 0; n < 200; ++n, now += 1 / 60.0) {  // three whole turns right
        yaw = static_cast<float>(std::remainder(n * 0.1, 2 * pi));
        tarn::TelemetryPacket p = packet(static_cast<std::uint32_t>(n), now);
        p.yaw = yaw;
        p.yaw_rate = 6.0f;
        last = arrive(game, p, now);
        ASSERT_EQ(last.what, What::motion);
    }
    ASSERT_GT(last.frame.motion.attitude.yaw, 6 * pi);
    // Held up three times, 2 s each, before the backlog is ever drained: the
    // replay's datagram first, then a third sender's, then the game's again.
    arrive(replay, 5000, now + 2, now + 2);
    arrive(third, 7000, now + 4, now + 4);
    tarn::TelemetryPacket p = packet(200, now + 6);
    p.yaw = yaw;
    arrive(game, p, now + 6);
    const BridgeSend resumed = tick(now + 6);
    ASSERT_EQ(resumed.what, What::motion);
    EXPECT_NEAR(resumed.frame.motion.attitude.yaw, last.frame.motion.attitude.yaw, 0.11);
}

// "Motion older than 0.5 s was left out" is told once for each stretch of
// it: again after the rig parked in a silence and motion came back.
TEST_F(BridgePolicyTest, OldMotionIsToldOnceForEachSilence)
{
    const auto told = [&] {
        int notes = 0;
        for (const std::string& note : take_notes())
            notes += note.find("older than " + rig_tools::seconds_text(rig_tools::Freshness::limit) + " ") !=
                     std::string::npos;
        return notes;
    };
    arrive(game, 0, 0.0, 0.0);
    EXPECT_EQ(arrive(game, 1, 0.1, 0.1, 0.6).what, What::nothing);
    EXPECT_EQ(arrive(game, 2, 0.2, 0.2, 0.7).what, What::nothing);
    EXPECT_EQ(told(), 1);
    EXPECT_EQ(tick(1.0).what, What::rest);  // 0.5 s after the last heard
    EXPECT_EQ(arrive(game, 3, 1.5, 1.5).what, What::motion);
    EXPECT_EQ(arrive(game, 4, 1.6, 1.6, 0.6).what, What::nothing);
    EXPECT_EQ(told(), 1);
}

TEST_F(BridgePolicyTest, EveryActiveDatagramOfASlowPausedOrDriftingSenderIsMotion)
{
    const struct {
        const char* what;
        double rate;                         // datagrams a second, on the monitor's clock
        std::function<double(int)> time_of;  // the sender's own time of datagram n
        double paused_at, pause;             // the sender stops sending for a while
    } cases[] = {
        {"a replay paused 1.5 s", 60, [](int n) { return n / 60.0; }, 4.0, 1.5},
        {"a replay at half speed", 30, [](int n) { return n / 60.0; }, 0, 0},
        {"a replay 16 times as fast", 960, [](int n) { return n / 60.0; }, 0, 0},
        {"a clock 2 % slow at 15 Hz", 15, [](int n) { return n / 15.0 * 0.98; }, 0, 0},
        {"a clock that stands still", 60, [](int) { return 7.0; }, 0, 0},
        {"a clock that jumps", 60, [](int n) { return n % 100 == 50 ? n + 1e6 : n / 60.0; }, 0, 0},
        {"a time near 2^32 milliseconds", 1000, [](int n) { return 4294967.0 + n / 1000.0; }, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh();
        int motion = 0, count = 0;
        for (double now = 0, before = 0; now < 60.0 && count < 20000; ++count, before = now) {
            now = count / c.rate + (c.pause > 0 && count / c.rate >= c.paused_at ? c.pause : 0);
            for (int pass = 1; before + pass * 0.02 < now; ++pass) tick(before + pass * 0.02);  // the loop's passes
            if (arrive(game, static_cast<std::uint32_t>(count), c.time_of(count), now).what == What::motion) ++motion;
            tick(now);
        }
        EXPECT_EQ(motion, count);
        expect_stamps_newer_each_time();
    }
}

TEST_F(BridgePolicyTest, AMonitorHeldUpWhileANewSenderStartsLetsAtMostOneOldDatagramThrough)
{
    for (const bool system_stamps : {false, true}) {
        SCOPED_TRACE(system_stamps ? "the system stamps arrivals" : "the system does not");
        start_afresh();
        for (int n = 0; n < 60; ++n) {
            arrive(game, n, n / 60.0, n / 60.0);
            tick(n / 60.0);
        }
        const std::size_t before = sent.size();
        // The monitor is held up from 1 s to 3 s; the game stops at 1.2 s and
        // starts again on a new port at 1.5 s. Everything is waiting at 3 s.
        // Each datagram's time is when it reached this machine.
        const auto waiting = [&](host_os::Endpoint sender, int n, double arrived) {
            arrive(sender, n, arrived, 3.0, system_stamps ? 3.0 - arrived : -1);
        };
        for (int n = 60; n < 72; ++n) waiting(game, n, n / 60.0);
        for (int n = 0; n < 90; ++n) waiting(restarted, n, 1.5 + n / 60.0);
        tick(3.0);
        int motion = 0, old_motion = 0;
        for (std::size_t i = before; i < sent.size(); ++i) {
            if (sent[i].what != What::motion) continue;
            ++motion;
            if (3.0 - sent[i].packet.time > 0.5) ++old_motion;
        }
        EXPECT_LE(old_motion, system_stamps ? 0 : 1);
        EXPECT_LE(motion, 1);
        const std::vector<std::string> notes = take_notes();
        EXPECT_NE(std::find(notes.begin(), notes.end(),
                            "motion older than 0.5 s was left out of the bridge (the monitor or the network was "
                            "held up); it is still recorded"),
                  notes.end());
        // The new sender goes on: bridged at once where the system says how
        // long the old one waited, else once the old sender is silent.
        int left_out = 0;
        for (int n = 90; n < 150; ++n) {
            const double now = 3.0 + (n - 89) / 60.0;
            if (arrive(restarted, n, now, now, system_stamps ? 0.0001 : -1).what != What::motion) ++left_out;
            tick(now);
        }
        EXPECT_EQ(left_out, system_stamps ? 0 : 29);
    }
}

TEST_F(BridgePolicyTest, AfterAHoldUpTheHeadingIsTheCraftsWhicheverWayItTurnsNow)
{
    for (const bool system_stamps : {false, true}) {
        SCOPED_TRACE(system_stamps ? "the system stamps arrivals" : "the system does not");
        start_afresh();
        // Straight on for a second; then, while the monitor is held up from
        // 1 s to 3 s, a hard right turn to 2.5 rad and back left to 2.0.
        const auto heading = [](double t) { return t <= 1 ? 0.0 : t <= 2 ? 2.5 * (t - 1) : 2.5 - 0.5 * (t - 2); };
        const auto turning = [](double t) { return t <= 1 ? 0.0 : t <= 2 ? 2.5 : -0.5; };
        const auto flying = [&](int n) {
            tarn::TelemetryPacket p = packet(n, n / 60.0);
            p.yaw = static_cast<float>(heading(n / 60.0));
            p.yaw_rate = static_cast<float>(turning(n / 60.0));
            return p;
        };
        for (int n = 0; n < 60; ++n) {
            arrive(game, flying(n), n / 60.0, system_stamps ? 0.0001 : -1);
            tick(n / 60.0);
        }
        for (int n = 60; n < 180; ++n) arrive(game, flying(n), 3.0, system_stamps ? 3.0 - n / 60.0 : -1);
        tick(3.0);
        for (int n = 180; n < 240; ++n) {
            arrive(game, flying(n), n / 60.0, system_stamps ? 0.0001 : -1);
            tick(n / 60.0);
        }
        std::vector<BridgeSend> motion;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(motion),
                     [](const BridgeSend& send) { return send.what == What::motion; });
        ASSERT_GT(motion.size(), 60u);
        EXPECT_LT(motion.size(), 180u);  // what waited was left out
        for (const BridgeSend& send : motion) {
            ASSERT_NEAR(send.frame.motion.attitude.yaw, send.packet.yaw, 1e-5) << send.packet.sequence;
        }
    }
}

TEST_F(BridgePolicyTest, AMonitorHeldUpBetweenTwoSendersKeepsFollowingTheOneItFollowed)
{
    // A game and a replay aimed at the same monitor, a datagram every 8 ms
    // in turn; the game came first. The monitor is held up from 0.5 s to
    // 1.592 s; the first datagram to wait for it is the replay's, and so is
    // the first that waited less than 0.5 s. The owner may have parked the
    // rig just before, and let it go once the first of what waited is taken.
    for (const bool system_stamps : {false, true})
        for (const bool parked_through : {false, true}) {
            SCOPED_TRACE(system_stamps ? "the system stamps arrivals" : "the system does not");
            SCOPED_TRACE(parked_through ? "parked through the hold-up" : "not parked");
            start_afresh();
            const auto sent_by = [](int n) { return n % 2 == 0 ? game : replay; };
            const auto sequence = [](int n) { return static_cast<std::uint32_t>(n % 2 == 0 ? n : 10000 + n); };
            int n = 0;
            for (; n * 0.008 < 0.5; ++n) {
                arrive(sent_by(n), sequence(n), n * 0.008, n * 0.008, system_stamps ? 0.0001 : -1);
                tick(n * 0.008);
            }
            if (parked_through) park(true, 0.5);
            if (n % 2 == 0) ++n;  // the replay's goes first
            const double held_until = 1.592;
            for (const int first = n; n * 0.008 < held_until; ++n) {
                arrive(sent_by(n), sequence(n), n * 0.008, held_until, system_stamps ? held_until - n * 0.008 : -1);
                // Let go as the loop takes the next of what waited.
                if (parked_through && n == first) owner_parked = false;
            }
            EXPECT_EQ(tick(held_until).what, What::motion);  // the newest of what waited
            // Then every datagram of the game moves the rig, and none of the replay.
            for (; n * 0.008 < 2.5; ++n) {
                const BridgeSend send =
                    arrive(sent_by(n), sequence(n), n * 0.008, n * 0.008, system_stamps ? 0.0001 : -1);
                if (sent_by(n).port == game.port) {
                    EXPECT_EQ(send.what, What::motion) << n;
                }
                tick(n * 0.008);
            }
            EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const BridgeSend& send) {
                return send.what == What::motion && send.packet.sequence >= 10000;
            }));
            const std::vector<std::string> notes = take_notes();
            EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                    [](const std::string& note) { return note.find(" again: ") != std::string::npos; }),
                      1);
            expect_stamps_newer_each_time();
        }
}

TEST_F(BridgePolicyTest, ARepeatedOrOvertakenDatagramNeverReachesTheRig)
{
    EXPECT_EQ(arrive(game, 1, 1.0, 0.0).what, What::motion);
    EXPECT_EQ(arrive(game, 1, 1.0, 0.001).what, What::nothing);  // a network duplicate
    EXPECT_EQ(arrive(game, 3, 1.1, 0.002).what, What::motion);
    EXPECT_EQ(arrive(game, 2, 1.05, 0.003).what, What::nothing);  // overtaken
    // Not even after a silence, when the rig has been parked.
    tick(1.0);
    // Parking must not clear the sequence numbers already seen, or a late copy of number 3 would
    // set the parked rig moving again.
    EXPECT_EQ(arrive(game, 3, 1.1, 1.1).what, What::nothing);
    EXPECT_EQ(arrive(game, 4, 1.2, 1.2).what, What::motion);
}

TEST_F(BridgePolicyTest, ParkedByTheOwnerTheRigGetsOnlyRestFormsUntilLetGo)
{
    EXPECT_EQ(arrive(game, 1, 1.0, 0.0).what, What::motion);
    const BridgeSend parked = park(true, 0.01);
    EXPECT_EQ(parked.what, What::rest);
    EXPECT_EQ(parked.copies, 3);
    EXPECT_EQ(park(true, 0.012).what, What::nothing);  // parked already
    // A game that drives on moves nothing; the rest form every 100 ms.
    const std::size_t before = sent.size();
    for (int frame = 1; frame <= 60; ++frame) {
        const double now = 0.01 + frame / 60.0;
        EXPECT_EQ(arrive(game, 1 + frame, 1.0 + now, now).what, What::nothing) << frame;
        tick(now);
    }
    const auto rests = std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(),
                                     [](const BridgeSend& send) { return send.what == What::rest; });
    EXPECT_EQ(rests, static_cast<std::ptrdiff_t>(sent.size() - before));  // nothing else
    EXPECT_GE(rests, 9);
    EXPECT_LE(rests, 10);
    // Let go: the next datagram is motion again.
    EXPECT_EQ(park(false, 1.02).what, What::nothing);
    EXPECT_EQ(arrive(game, 62, 2.03, 1.03).what, What::motion);
    expect_stamps_newer_each_time();
}

// What the monitor took while the owner held the rig parked never moves it,
// even when the owner lets go before the drain of a hold-up ends.
TEST_F(BridgePolicyTest, AParkedDatagramOfADrainStaysOutWhenTheOwnerLetsGoWithinIt)
{
    EXPECT_EQ(arrive(game, 1, 1.0, 0.0).what, What::motion);
    EXPECT_EQ(park(true, 0.01).what, What::rest);
    // Held up from 0.01 s to 1.0 s: the loop drains what waited.
    EXPECT_EQ(arrive(game, 2, 1.1, 1.0).what, What::nothing);
    EXPECT_TRUE(step->draining());
    owner_parked = false;  // let go as the loop takes the next of what waited
    EXPECT_NE(junk(1.0001).what, What::motion);
    EXPECT_NE(tick(1.0002).what, What::motion);  // the drain ends: at most a rest form
    EXPECT_FALSE(step->draining());
    EXPECT_EQ(arrive(game, 3, 1.2, 1.01).what, What::motion);
    expect_stamps_newer_each_time();
}

TEST_F(BridgePolicyTest, AnInactiveDatagramParksTheRigWithOneRestForm)
{
    EXPECT_EQ(arrive(game, 1, 1.0, 0.0).what, What::motion);
    const BridgeSend rest = arrive(game, packet(2, 1.1, tarn::flags_inactive), 0.1);
    EXPECT_EQ(rest.what, What::rest);
    EXPECT_EQ(rest.copies, 1);
    expect_stamps_newer_each_time();
}

// A random source for the simulation: a seeded generator.
struct SeededRandom {
    explicit SeededRandom(unsigned seed) : engine(seed) {}
    std::uint32_t below(std::uint32_t n)
    {
        // For 0 there is nothing to choose from, and n - 1 would wrap round to 4294967295 and
        // allow every value. Otherwise the result lies in 0 to n - 1.
        return n == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, n - 1)(engine);
    }
    // A generator never runs out, unlike a source that reads its choices from a finite input.
    bool exhausted() const { return false; }
    std::mt19937 engine;
};

TEST(PolicySimulationTest, EveryRuleHoldsAfterEveryStepOfRandomSchedules)
{
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        SeededRandom random(seed);
        policy_simulation::Simulation<SeededRandom> simulation(random);
        // run returns an empty text when every rule held, otherwise what failed. The seed in the
        // message repeats the same schedule of 400 steps on the same standard library.
        const std::string failure = simulation.run(400);
        ASSERT_EQ(failure, "") << "seed " << seed;
    }
}

}  // namespace
