// A whole scripted session through the built library and a loopback
// receiver, checked datagram by datagram against what the flight does.
//
// With TARN_FLIGHT_RECORDING set, the datagrams are also written to that
// file; with TARN_FLIGHT_REFERENCE set, they are compared with a recording
// made on another system.
#include "host/flight.h"
#include "datagram_invariants.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using rig_host::Flight;
using tarn::TelemetryPacket;

constexpr float cruise_speed = 1500.0f * 0.06f;                  // rig units per second
constexpr float degrees_per_tick = 3.1415927f / 180.0f * 60.0f;  // as a rate per second

struct Recording {
    std::vector<test_support::Datagram> datagrams;
    TelemetryPacket at(int frame) const { return datagrams.at(static_cast<std::size_t>(frame)).packet(); }
};

// The datagrams of `frames` flown through a fresh library with this shake.
// The frames go in batches, each read back before the next: every frame
// still sends one datagram, but a receiver that waits for each one in turn
// waits for the Wine server every frame, which on busy cores waits its turn
// (a minute for the flights below instead of seconds).
std::vector<test_support::Datagram> fly_frames(const std::vector<rig_host::FrameRecord>& frames, int shake)
{
    constexpr std::size_t batch = 32;  // well within what the receiver's socket holds
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    rig->configure(true, "127.0.0.1", receiver.port(), shake);
    std::vector<test_support::Datagram> datagrams;
    for (std::size_t first = 0; first < frames.size(); first += batch) {
        const std::size_t end = std::min(first + batch, frames.size());
        for (std::size_t i = first; i < end; ++i) rig->update(frames[i]);
        for (std::size_t i = first; i < end; ++i) {
            auto datagram = receiver.next();
            if (!datagram) {
                ADD_FAILURE() << "frame " << i << " sent nothing";
                return datagrams;
            }
            datagrams.push_back(std::move(*datagram));
        }
    }
    return datagrams;
}

Recording fly(const Flight& flight)
{
    return {fly_frames(flight.frames, 50)};
}

const rig_host::FlightSegment& segment(const Flight& flight, const std::string& name)
{
    for (const auto& s : flight.segments)
        if (s.name == name) return s;
    throw std::runtime_error("no segment " + name);
}

class FlightTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        flight = new Flight(rig_host::scripted_flight());
        recording = new Recording(fly(*flight));
    }
    static void TearDownTestSuite()
    {
        delete recording;
        delete flight;
    }

    // Frame `offset` of the named segment; negative offsets count from its end.
    static TelemetryPacket at(const std::string& name, int offset)
    {
        const auto& s = segment(*flight, name);
        return recording->at(s.first_frame + (offset < 0 ? s.frames + offset : offset));
    }

    static Flight* flight;
    static Recording* recording;
};

Flight* FlightTest::flight = nullptr;
Recording* FlightTest::recording = nullptr;

TEST_F(FlightTest, EveryFrameSendsOneWellFormedDatagramInSequence)
{
    ASSERT_EQ(recording->datagrams.size(), flight->frames.size());
    for (std::size_t i = 0; i < flight->frames.size(); ++i) {
        ASSERT_EQ(recording->datagrams[i].bytes.size(), 192u);
        const TelemetryPacket p = recording->at(static_cast<int>(i));
        EXPECT_EQ(p.sequence, i);
        EXPECT_EQ(p.flags, flight->frames[i].active ? tarn::flags_active : tarn::flags_inactive);
        for (float value : {p.speed, p.yaw, p.pitch, p.roll, p.yaw_rate, p.impact, p.body_accel[0]})
            EXPECT_TRUE(std::isfinite(value)) << "frame " << i;
        if (i > 0) {
            EXPECT_GE(p.time, recording->at(static_cast<int>(i) - 1).time);
        }
    }
}

TEST_F(FlightTest, CruisingStraightIsLevelAndSteady)
{
    const TelemetryPacket p = at("straight", -1);
    EXPECT_NEAR(p.speed, cruise_speed, 0.01f);
    EXPECT_EQ(p.throttle, 0.5f);
    EXPECT_EQ(p.yaw, 0.0f);
    EXPECT_EQ(p.pitch, 0.0f);
    EXPECT_EQ(p.roll, 0.0f);
    for (float cue : p.body_accel) EXPECT_NEAR(cue, 0.0f, 0.01f);
    for (float heave : p.corner_heave) EXPECT_NEAR(heave, 0.0f, 0.05f);
    EXPECT_EQ(p.forward[2], 1.0);
    EXPECT_EQ(p.up[1], 1.0);
}

TEST_F(FlightTest, FirstFramesStartTheCuesAfresh)
{
    EXPECT_EQ(recording->at(0).speed, 0.0f);
    EXPECT_NEAR(recording->at(1).speed, cruise_speed, 0.01f);
}

TEST_F(FlightTest, BoostingPushesForwardAndShakes)
{
    const TelemetryPacket p = at("boost", 60);
    EXPECT_EQ(p.throttle, 1.0f);
    EXPECT_EQ(p.brake, 0.0f);
    EXPECT_GT(p.speed, at("boost", 0).speed);
    // 20 game units per second gained each tick: 72 rig units/s^2, a quarter of it as the cue.
    EXPECT_NEAR(p.body_accel[2], 18.0f, 0.5f);
    // The vibration alternates in sign between neighbouring corners.
    const float front_mean = (p.corner_heave[0] + p.corner_heave[1]) / 2;
    EXPECT_GT(std::fabs(p.corner_heave[0] - front_mean), 1.0f);
    EXPECT_NE(p.corner_heave[0] > front_mean, p.corner_heave[1] > front_mean);
}

TEST_F(FlightTest, BankedTurnsYawRollAndPushSideways)
{
    for (auto [name, sign] : {std::pair{"banked turn right", 1.0f}, std::pair{"banked turn left", -1.0f}}) {
        const TelemetryPacket p = at(name, 60);
        EXPECT_NEAR(p.yaw_rate, sign * degrees_per_tick, 0.01f) << name;
        EXPECT_EQ(p.bank, sign * 0.75f) << name;
        EXPECT_GT(sign * p.roll, 0.3f) << name;
        EXPECT_GT(sign * p.body_accel[0], 1.0f) << name << ": the turn pulls toward its inside";
    }
}

TEST_F(FlightTest, ClimbAndDivePitchTenDegrees)
{
    const float ten_degrees = 0.17453292f;
    EXPECT_NEAR(at("climb", 10).pitch, ten_degrees, 1e-5f);
    EXPECT_NEAR(at("dive", 10).pitch, -ten_degrees, 1e-5f);
}

TEST_F(FlightTest, BrakingSlowsAndPullsBack)
{
    const TelemetryPacket p = at("brake", 30);
    EXPECT_EQ(p.brake, 1.0f);
    EXPECT_EQ(p.throttle, 0.0f);
    EXPECT_LT(p.body_accel[2], -10.0f);
}

TEST_F(FlightTest, EachHitShowsForTwoFrames)
{
    // Health falls by 30 on frames 19, 39 and 59 of the segment: 30 / 24 = 1.25.
    const int first = segment(*flight, "hits").first_frame;
    for (int frame = first; frame < first + 60; ++frame) {
        const int offset = frame - first;
        const bool shown = offset % 20 == 19 || (offset % 20 == 0 && offset > 0);
        EXPECT_EQ(recording->at(frame).impact, shown ? 1.25f : 0.0f) << "segment frame " << offset;
    }
}

TEST_F(FlightTest, RespawnJumpIsATeleport)
{
    const TelemetryPacket jump = at("respawn", 0);
    EXPECT_EQ(jump.speed, 0.0f);
    EXPECT_EQ(jump.yaw_rate, 0.0f);
    for (float cue : jump.body_accel) EXPECT_EQ(cue, 0.0f);
    // Health rose back to 100, and the last hit's pulse is dropped.
    EXPECT_EQ(jump.impact, 0.0f);
}

TEST_F(FlightTest, PauseHoldsTheLastAttitudeAndRestsTheRig)
{
    const TelemetryPacket before = at("respawn", 0);
    for (int offset : {0, 45, -1}) {
        const TelemetryPacket p = at("pause", offset);
        EXPECT_EQ(p.flags, tarn::flags_inactive);
        EXPECT_EQ(p.yaw, before.yaw);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(p.forward[i]), std::bit_cast<std::uint64_t>(before.forward[i]));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(p.up[i]), std::bit_cast<std::uint64_t>(before.up[i]));
        }
        EXPECT_EQ(p.speed, 0.0f);
        EXPECT_EQ(p.pitch, 0.0f);
        EXPECT_EQ(p.roll, 0.0f);
        EXPECT_EQ(p.throttle, 0.0f);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p.corner_heave[i], 0.0f);
            EXPECT_EQ(p.corner_scale[i], 1.0f);
        }
    }
}

TEST_F(FlightTest, LongFramesKeepTheSpeedAfterAFreshStart)
{
    EXPECT_EQ(at("long frames", 0).speed, 0.0f) << "the pause emptied the filters";
    for (int offset : {1, 2, 3, 50, 51, 52}) EXPECT_NEAR(at("long frames", offset).speed, cruise_speed, 0.01f);
    for (int offset : {0, 1}) {
        for (float cue : at("long frames", offset).body_accel) EXPECT_EQ(cue, 0.0f);
    }
}

TEST_F(FlightTest, BoostingTurnCombinesBoostAndYaw)
{
    const TelemetryPacket p = at("boosting turn", -1);
    EXPECT_EQ(p.throttle, 1.0f);
    EXPECT_EQ(p.bank, 0.5f);
    EXPECT_NEAR(p.yaw_rate, degrees_per_tick, 0.01f);
}

// The flight stopped after `stop` frames and eased to rest, from a fresh
// library: the datagrams of the whole of it.
std::vector<TelemetryPacket> eased_flight(const Flight& flight, std::size_t stop,
                                          std::vector<test_support::Datagram>* datagrams = nullptr)
{
    std::vector<rig_host::FrameRecord> frames(flight.frames.begin(),
                                              flight.frames.begin() + static_cast<std::ptrdiff_t>(stop));
    const std::vector<rig_host::FrameRecord> easing = rig_host::ease_to_rest(frames);
    frames.insert(frames.end(), easing.begin(), easing.end());
    const std::vector<test_support::Datagram> flown = fly_frames(frames, 0);
    if (flown.size() < frames.size()) ADD_FAILURE() << "in the easing after frame " << stop;
    std::vector<TelemetryPacket> packets;
    for (const auto& datagram : flown) packets.push_back(datagram.packet());
    if (datagrams != nullptr) datagrams->insert(datagrams->end(), flown.begin(), flown.end());
    return packets;
}

// However the flight is stopped, the ease to rest moves each corner, each cue,
// the yaw rate and the attitude only toward level, never away from it. The
// positions' single-precision rounding, tens of thousands of units from the
// origin, makes the cues tremble by up to a few tenths in flight too.
// Every third frame is a stop; under Wine, where each frame is a round trip
// through the Wine server, every 31st: the Windows recording, compared byte
// for byte with the native one, holds the easing from the middle of every
// segment as well.
TEST(EaseToRestTest, EveryValueOnlyComesBackTowardLevel)
{
#if defined(_WIN32)
    constexpr std::size_t stride = 31;
#else
    constexpr std::size_t stride = 3;
#endif
    constexpr float rounding = 0.5f;
    const rig_host::Flight flight = rig_host::scripted_flight();
    const char* const names[] = {"corner 0",     "corner 1",    "corner 2", "corner 3", "sideways cue",
                                 "vertical cue", "forward cue", "yaw rate", "pitch",    "roll"};
    const auto values = [](const TelemetryPacket& p) {
        return std::vector<float>{
            p.corner_heave[0], p.corner_heave[1], p.corner_heave[2], p.corner_heave[3], p.body_accel[0],
            p.body_accel[1],   p.body_accel[2],   p.yaw_rate,        p.pitch,           p.roll};
    };
    float worst = 0.0f;
    std::string where;
    for (std::size_t stop = 2; stop < flight.frames.size(); stop += stride) {
        if (flight.frames[stop - 1].active == 0) continue;
        const std::vector<TelemetryPacket> packets = eased_flight(flight, stop);
        std::vector<float> before;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const std::vector<float> now = values(packets[i]);
            for (std::size_t v = 0; i >= stop && v < now.size(); ++v) {
                const float away = std::max(now[v] - std::max(before[v], 0.0f), std::min(before[v], 0.0f) - now[v]);
                if (away <= worst) continue;
                worst = away;
                where = std::string(names[v]) + " from " + std::to_string(before[v]) + " to " + std::to_string(now[v]) +
                        ", easing after frame " + std::to_string(stop) + ", step " + std::to_string(i - stop);
            }
            before = now;
        }
    }
    EXPECT_LE(worst, rounding) << where;
}

// Reopening the link keeps every filter; a stretch with the link down freezes
// them, so the first frame after it differences across the whole stretch.
TEST(LinkChangesInFlightTest, ReopeningKeepsTheMotionStateAndDowntimeFreezesIt)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    auto rig = test_support::load_fresh_library();
    test_support::Receiver first;
    test_support::Receiver second;
    rig->configure(true, "127.0.0.1", first.port(), 50);

    // Cruise straight (frames 0 to 119); move to the second receiver at 60.
    std::vector<TelemetryPacket> packets;
    for (int frame = 0; frame < 100; ++frame) {
        if (frame == 60) rig->configure(true, "127.0.0.1", second.port(), 50);
        rig->update(flight.frames[static_cast<std::size_t>(frame)]);
        auto datagram = (frame < 60 ? first : second).next();
        ASSERT_TRUE(datagram.has_value()) << "frame " << frame;
        packets.push_back(datagram->packet());
    }
    EXPECT_EQ(packets[60].sequence, 60u);
    EXPECT_NEAR(packets[60].speed, cruise_speed, 0.01f) << "the reopened link carries on the motion";

    // Link down for frames 100 to 109: nothing is read or sent.
    rig->configure(false, "127.0.0.1", second.port(), 50);
    for (int frame = 100; frame < 110; ++frame) rig->update(flight.frames[static_cast<std::size_t>(frame)]);
    EXPECT_TRUE(second.stays_quiet(100));

    // Back up at frame 110: eleven frames of travel in one 1/60 s step is 990
    // units per second, a teleport; the frame after it moves at cruise again.
    rig->configure(true, "127.0.0.1", second.port(), 50);
    rig->update(flight.frames[110]);
    rig->update(flight.frames[111]);
    const auto jump = second.next();
    const auto after = second.next();
    ASSERT_TRUE(jump.has_value() && after.has_value());
    EXPECT_EQ(jump->packet().sequence, 100u) << "sequence carries on, skipped frames have none";
    EXPECT_EQ(jump->packet().speed, 0.0f);
    EXPECT_NEAR(after->packet().speed, cruise_speed, 0.01f);
}

// Records that roam the whole input space: random orientations of any
// length, random steps, health and controls, and now and then words that are
// infinite, NaN, subnormal or huge. The same on every system: the generator
// is ours and takes no floating-point operation.
Flight roaming_flight(std::size_t frames)
{
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    };
    const std::uint32_t odd_words[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x00000001u, 0x7F7FFFFFu, 0x80000000u};
    const auto real = [&] {
        const std::uint32_t pick = next() % 16;
        if (pick == 0) return std::bit_cast<float>(odd_words[next() % std::size(odd_words)]);
        // Sign, an exponent from 2^-8 to 2^7, any significand.
        return std::bit_cast<float>((next() & 0x807FFFFFu) | ((119u + next() % 16) << 23));
    };
    Flight flight;
    for (std::size_t i = 0; i < frames; ++i) {
        rig_host::FrameRecord r;
        r.active = next() % 10 != 0 ? 1 : 0;
        r.frame_step = static_cast<std::int32_t>(next() % 7) - 1;
        r.health = static_cast<std::int32_t>(next() % 200);
        r.boost_brake = static_cast<std::int32_t>(next() % 3) - 1;
        for (float* vector : {r.position, r.forward, r.up})
            for (int axis = 0; axis < 3; ++axis) vector[axis] = real();
        r.bank_input = static_cast<std::int32_t>(next() % 241) - 120;
        flight.frames.push_back(r);
    }
    flight.segments.push_back({"roaming", 0, static_cast<int>(frames)});
    return flight;
}

TEST_F(FlightTest, RecordingAndReference)
{
    // The scripted session, then the roaming records, then the session
    // stopped in the middle of each segment and eased to rest, each from a
    // fresh library.
    std::vector<test_support::Datagram> datagrams = recording->datagrams;
    const Recording roaming = fly(roaming_flight(5000));
    datagrams.insert(datagrams.end(), roaming.datagrams.begin(), roaming.datagrams.end());
    for (const auto& s : flight->segments)
        if (s.frames > 1)
            eased_flight(*flight, static_cast<std::size_t>(s.first_frame) + static_cast<std::size_t>(s.frames / 2),
                         &datagrams);

    // Whatever the records held, every datagram keeps every invariant, with
    // or without a reference to compare with.
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        EXPECT_EQ(datagram_invariants::broken_invariant(datagrams[i].bytes.data(), datagrams[i].bytes.size()), "")
            << "datagram " << i;

    if (const char* path = std::getenv("TARN_FLIGHT_RECORDING")) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (const auto& datagram : datagrams)
            out.write(reinterpret_cast<const char*>(datagram.bytes.data()),
                      static_cast<std::streamsize>(datagram.bytes.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    const char* reference_path = std::getenv("TARN_FLIGHT_REFERENCE");
    if (reference_path == nullptr) GTEST_SKIP() << "no reference recording to compare with";

    std::ifstream in(reference_path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "cannot read " << reference_path;
    const std::vector<char> reference((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(reference.size(), datagrams.size() * 192);

    // Every byte but the time stamp, which is the sending system's clock.
    const std::size_t time_begin = offsetof(TelemetryPacket, time);
    const std::size_t time_end = time_begin + sizeof(double);
    for (std::size_t frame = 0; frame < datagrams.size(); ++frame) {
        const auto& ours = datagrams[frame].bytes;
        const auto* theirs = reinterpret_cast<const std::uint8_t*>(reference.data()) + frame * 192;
        ASSERT_EQ(ours.size(), 192u);
        for (std::size_t offset = 0; offset < 192; ++offset) {
            if (offset >= time_begin && offset < time_end) continue;
            ASSERT_EQ(ours[offset], theirs[offset]) << "datagram " << frame << " differs at byte " << offset;
        }
    }
    std::printf("compared %zu datagrams: identical but for their time stamps\n", datagrams.size());
}

}  // namespace
