// The ride an owner gets: the rig check and the scripted flight flown through
// the library as the game flies them (each datagram's time the game's), the
// bridge's motion and Sled bytes, and the reference car profile. Computed,
// not timed: bench/ride_figures prints the same figures for every scale.
#include "bridge.h"
#include "car_motion.h"
#include "car_profile.h"
#include "flight.h"
#include "ride_survey.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double degrees = 180 / 3.14159265358979;

// The flight's datagrams, each stamped with the game's time at the frame
// that sent it (frames of one to four ticks), as a flight in real time.
std::vector<tarn::TelemetryPacket> fly(const rig_host::Flight& flight)
{
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    rig->configure(true, "127.0.0.1", receiver.port(), 0);
    std::vector<tarn::TelemetryPacket> packets;
    double time = 1;
    for (const auto& frame : flight.frames) {
        time += std::clamp(frame.frame_step, 1, 4) / 60.0;
        rig->update(frame);
        const auto datagram = receiver.next();
        if (!datagram) {
            ADD_FAILURE() << "no datagram for frame " << packets.size();
            return packets;
        }
        packets.push_back(datagram->packet());
        packets.back().time = time;
    }
    return packets;
}

// The profile's pose for each datagram, bridged at `full_scale_g`.
struct Ride {
    std::vector<rig_tools::PlatformPose> poses;
    std::vector<float> rolls;  // Roll as sent
};

Ride ride(const std::vector<tarn::TelemetryPacket>& packets, float full_scale_g)
{
    rig_tools::CarMotion motion;
    rig_tools::CarProfile profile;
    Ride ride;
    for (const tarn::TelemetryPacket& packet : packets) {
        rig_tools::BridgeFrame frame;
        frame.stamp = static_cast<std::uint32_t>(std::lround(packet.time * 1000));
        frame.full_scale_g = full_scale_g;
        rig_tools::LayoutDatagram sled;
        if (packet.flags == tarn::flags_active) {
            frame.motion = motion.next(packet);
            sled = rig_tools::convert(rig_tools::Layout::sled, packet, frame);
        } else {
            motion.reset();
            sled = rig_tools::rest_form(rig_tools::Layout::sled, frame.stamp);
        }
        ride.poses.push_back(profile.receive(sled.bytes.data(), sled.size, packet.time));
        ride.rolls.push_back(rig_tools::sent_roll(frame));
    }
    return ride;
}

const rig_host::FlightSegment& segment(const rig_host::Flight& flight, const std::string& name)
{
    const auto found = std::find_if(flight.segments.begin(), flight.segments.end(),
                                    [&](const auto& s) { return s.name == name || s.name.rfind(name + ":", 0) == 0; });
    if (found == flight.segments.end()) throw std::runtime_error("no segment " + name);
    return *found;
}

struct Seat {
    double left_up, front_up, up;  // metres: left minus right side, front minus rear, the mean
};

Seat seat_of(const rig_tools::PlatformPose& pose)
{
    const auto& a = pose.actuators;  // 0 rear-left, 1 rear-right, 2 front-left, 3 front-right
    return {(a[0] + a[2] - a[1] - a[3]) / 2, (a[2] + a[3] - a[0] - a[1]) / 2, (a[0] + a[1] + a[2] + a[3]) / 4};
}

// At the default full scale each step moves the previewed seat as the table
// of docs/rig-setup.md says, clearly (an actuator moves at least `travel`
// from where the step found it), and none reaches an end stop.
TEST(RideTest, EachStepOfTheRigCheckMovesThePreviewedSeatClearlyAsTheSetupPageSays)
{
    const rig_host::Flight check = rig_host::check_pattern();
    const Ride r = ride(fly(check), rig_tools::default_full_scale_g);
    ASSERT_EQ(r.poses.size(), check.frames.size());
    struct Step {
        const char* name;
        int left_up, front_up, up;  // the seat's signs: left side up, front up, up
        double travel;              // mm, at least
        int judged = 45;            // frames into the step: its middle, or (a hit) after the jolt
    };
    const Step steps[] = {
        {"sway left", 1, 0, 0, 15},   {"sway right", -1, 0, 0, 15}, {"surge forward", 0, 1, 0, 15},
        {"surge back", 0, -1, 0, 15}, {"heave up", 0, 0, 1, 15},    {"heave down", 0, 0, -1, 15},
        {"roll right", 1, 0, 0, 15},  {"roll left", -1, 0, 0, 15},  {"pitch up", 0, 1, 0, 15},
        {"pitch down", 0, -1, 0, 15}, {"yaw right", 0, 0, 0, 0},    {"yaw left", 0, 0, 0, 0},
        {"a hit", 0, 0, 1, 5, 55},
    };
    constexpr double level = 0.001;  // metres
    constexpr double clear = 0.003;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const rig_host::FlightSegment& s = segment(check, step.name);
        // Over the step and the third of a second after it (a hit's jolt,
        // integrated to travel, comes late).
        const auto first = r.poses.begin() + s.first_frame, last = first + s.frames + 20;
        // Which way the step moves the seat: where it is judged, away
        // from where it would be had it gone on as it went when the step
        // began (the washouts of the step before may still move it).
        double moved = 0;
        for (auto pose = first; pose != last; ++pose) {
            EXPECT_FALSE(pose->at_end_stop[0]);
            for (std::size_t i = 0; i < 4; ++i)
                moved = std::max(moved, std::fabs(pose->actuators[i] - first->actuators[i]));
        }
        const Seat start = seat_of(*first), next = seat_of(*(first + 1)), middle = seat_of(*(first + step.judged));
        const auto step_way = [&](double Seat::*part) {
            return middle.*part - (start.*part + (next.*part - start.*part) * step.judged);
        };
        EXPECT_GE(moved * 1000, step.travel);
        for (const auto& [wanted, got] :
             {std::pair{step.left_up, step_way(&Seat::left_up)}, std::pair{step.front_up, step_way(&Seat::front_up)},
              std::pair{step.up, step_way(&Seat::up)}}) {
            if (wanted != 0) {
                EXPECT_GT(wanted * got, clear);
            }
        }
        if (step.travel == 0) {
            EXPECT_LT(moved, level);
        }
    }
}

// The scripted flight at the default full scale keeps off the end stops
// (bench/README.md: 1 datagram of 1,036, at the turn's reversal) and within
// 90 % of each axis's stroke, and the advice says so; at 4 g heave reaches
// its end stops and the advice names it with the scale that fits.
TEST(RideTest, TheScriptedFlightKeepsOffTheEndStopsAtTheDefaultFullScale)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    const std::vector<tarn::TelemetryPacket> packets = fly(flight);
    const auto survey = [&](float full_scale_g) {
        rig_tools::RideSurvey survey(full_scale_g, false);
        for (const tarn::TelemetryPacket& packet : packets) survey.take(packet, packet.time);
        return survey;
    };
    const double end = packets.back().time;
    const auto share = [](std::uint64_t part, const rig_tools::RideCounts& counts) {
        return static_cast<double>(part) / static_cast<double>(counts.driven);
    };

    const rig_tools::RideSurvey at_default = survey(rig_tools::default_full_scale_g);
    const rig_tools::RideCounts counts = at_default.counts(end);
    EXPECT_EQ(counts.driven, 1036u);
    EXPECT_LE(share(counts.at_end_stop, counts), 0.01);
    EXPECT_LE(share(counts.near_end, counts), 0.005);
    double peak = 0;
    for (const rig_tools::PlatformPose& pose : ride(packets, rig_tools::default_full_scale_g).poses)
        if (pose.driving && !pose.at_end_stop[0]) peak = std::max(peak, pose.stroke_used);
    EXPECT_GT(peak, 0.6);  // it uses the stroke
    EXPECT_LT(peak, 0.9);
    EXPECT_EQ(rig_tools::ride_advice(counts, rig_tools::default_full_scale_g, at_default.advice(end), "the flight"),
              "With a typical car profile, the rig keeps off its end stops (under 1 % of the flight at --bridge-g 1).");

    const rig_tools::RideSurvey too_strong = survey(4.0f);
    const rig_tools::RideCounts strong = too_strong.counts(end);
    EXPECT_GT(share(strong.axis_at_end_stop[0], strong), 0.2);  // heave
    EXPECT_EQ(rig_tools::ride_advice(strong, 4.0f, too_strong.advice(end), "the flight"),
              "With a typical car profile, the rig would be at its end stops 26 % of the flight at --bridge-g 4, "
              "most in heave: try --bridge-g 1.");
}

// In the flight's banked turns, Roll sent there is the same
// at every full scale, and the seat leans out of the turn, as the push does.
TEST(RideTest, NoFullScaleChangesWhichWayTheRiderLeansInABankedTurn)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    const std::vector<tarn::TelemetryPacket> packets = fly(flight);
    for (const char* turn : {"banked turn right", "banked turn left"}) {
        const rig_host::FlightSegment& s = segment(flight, turn);
        const auto last = static_cast<std::size_t>(s.first_frame + s.frames - 1);
        const double out = std::string(turn) == "banked turn right" ? -1 : 1;  // left side down: out of a right turn
        const double bank = packets[last].roll * degrees;
        ASSERT_GT(std::fabs(bank), 15.0) << turn;
        const double reference = ride(packets, 0.1f).rolls[last] * degrees;
        for (const float full_scale : {0.1f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 10.0f}) {
            SCOPED_TRACE(testing::Message() << turn << " at " << full_scale << " g");
            const Ride r = ride(packets, full_scale);
            EXPECT_NEAR(r.rolls[last] * degrees, reference, 2.0);
            EXPECT_GT(out * r.poses[last].roll * degrees, 1.0);
        }
    }
}

// How far apart two systems' floats may be, in units in the last place: the
// bridge works out its angles in double precision, which both systems round
// alike to a float but for the rare double that lies within its last place
// of a float's rounding point. docs/rig-software.md states the same.
constexpr std::int64_t bridged_tolerance_ulps = 1;

std::int64_t ulps_apart(float a, float b)
{
    // Floats as integers on one line, negative ones below zero.
    const auto line = [](float value) {
        std::int32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits < 0 ? -static_cast<std::int64_t>(bits & 0x7fffffff) : static_cast<std::int64_t>(bits);
    };
    return std::llabs(line(a) - line(b));
}

// The three layouts for the scripted flight and the rig check as this
// system bridges them, written to TARN_BRIDGED_RECORDING and held to another
// system's at TARN_BRIDGED_REFERENCE: every byte field and integer the same,
// every float within the tolerance.
TEST(BridgedFlightTest, RecordingAndReference)
{
    std::vector<std::uint8_t> ours;
    for (const rig_host::Flight& flight : {rig_host::scripted_flight(), rig_host::check_pattern()}) {
        rig_tools::CarMotion motion;
        for (const tarn::TelemetryPacket& packet : fly(flight)) {
            rig_tools::BridgeFrame frame;
            frame.stamp = static_cast<std::uint32_t>(std::lround(packet.time * 1000));
            if (packet.flags == tarn::flags_active)
                frame.motion = motion.next(packet);
            else
                motion.reset();
            for (const auto layout : {rig_tools::Layout::sled, rig_tools::Layout::dash, rig_tools::Layout::outsim}) {
                const rig_tools::LayoutDatagram datagram = rig_tools::convert(layout, packet, frame);
                ours.insert(ours.end(), datagram.bytes.begin(), datagram.bytes.begin() + datagram.size);
            }
        }
    }
    if (const char* path = std::getenv("TARN_BRIDGED_RECORDING")) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(ours.data()), static_cast<std::streamsize>(ours.size()));
        ASSERT_TRUE(out.good()) << path;
    }
    const char* reference_path = std::getenv("TARN_BRIDGED_REFERENCE");
    if (reference_path == nullptr) GTEST_SKIP() << "no reference recording to compare with";
    std::ifstream in(reference_path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "cannot read " << reference_path;
    const std::vector<char> theirs((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(theirs.size(), ours.size());

    // Each datagram is Sled, Dash, then OutSim: its 4-byte fields up to
    // Dash's byte fields (from offset 300 on) are floats or integers.
    const std::size_t sizes[] = {rig_tools::sled_size, rig_tools::dash_size, rig_tools::outsim_size};
    std::size_t begin = 0, differing = 0, datagram = 0;
    std::int64_t widest = 0;
    while (begin < ours.size()) {
        const std::size_t size = sizes[datagram++ % 3];
        for (std::size_t at = 0; at < size; at += 4) {
            if (at + 4 > std::min<std::size_t>(size, 300)) {
                for (std::size_t byte = at; byte < size; ++byte)
                    ASSERT_EQ(ours[begin + byte], static_cast<std::uint8_t>(theirs[begin + byte]))
                        << "datagram " << datagram - 1 << ", byte " << byte;
                break;
            }
            if (std::memcmp(&ours[begin + at], &theirs[begin + at], 4) == 0) continue;
            float a, b;
            std::memcpy(&a, &ours[begin + at], 4);
            std::memcpy(&b, &theirs[begin + at], 4);
            const std::int64_t apart = ulps_apart(a, b);
            ++differing;
            widest = std::max(widest, apart);
            ASSERT_LE(apart, bridged_tolerance_ulps)
                << "datagram " << datagram - 1 << ", offset " << at << ": " << a << " here, " << b << " there";
        }
        begin += size;
    }
    std::printf("compared %zu bridged datagrams: %zu floats differ, by %lld units in the last place at most\n",
                datagram, differing, static_cast<long long>(widest));
}

}  // namespace
