// The ride an owner gets: the rig check and the scripted flight flown through
// the library as the game flies them (each datagram's time the game's), the
// bridge's motion and Sled bytes, and the reference car profile. Computed,
// not timed: bench/ride_figures prints the same figures for every scale.
#include "bridge/attitude_track.h"
#include "bridge/bridge.h"
#include "bridge/car_angles.h"
#include "bridge/car_motion.h"
#include "host/flight.h"
#include "preview/car_profile.h"
#include "preview/ride_survey.h"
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

Ride ride(const std::vector<tarn::TelemetryPacket>& packets, float full_scale_g,
          const rig_tools::CarProfileSettings& settings = {})
{
    rig_tools::CarMotion motion;
    rig_tools::CarProfile profile(settings);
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
        ride.rolls.push_back(rig_tools::sent_attitude(frame).roll);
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
// from where the step found it), and none reaches an end stop, with a
// second-order heave washout and with a third-order one.
TEST(RideTest, EachStepOfTheRigCheckMovesThePreviewedSeatClearlyAsTheSetupPageSays)
{
    const rig_host::Flight check = rig_host::check_pattern();
    const std::vector<tarn::TelemetryPacket> flown = fly(check);
    for (const int order : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "heave washout of order " << order);
        rig_tools::CarProfileSettings settings;
        settings.heave_washout_order = order;
        const Ride r = ride(flown, rig_tools::default_full_scale_g, settings);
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
            {"a hit", 0, 0, 1, 10, 55},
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
                 {std::pair{step.left_up, step_way(&Seat::left_up)},
                  std::pair{step.front_up, step_way(&Seat::front_up)}, std::pair{step.up, step_way(&Seat::up)}}) {
                if (wanted != 0) {
                    EXPECT_GT(wanted * got, clear);
                }
            }
            if (step.travel == 0) {
                EXPECT_LT(moved, level);
            }
        }
    }
}

// The scripted flight at the default full scale keeps off the end stops
// (bench/README.md: 5 datagrams of 1,036, at the turns' reversal) and within
// 90 % of each axis's stroke but for a few, and the advice says so.
TEST(RideTest, TheScriptedFlightKeepsOffTheEndStopsAtTheDefaultFullScale)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    const std::vector<tarn::TelemetryPacket> packets = fly(flight);
    rig_tools::PreviewedRide previewed(rig_tools::default_full_scale_g, false);
    for (const tarn::TelemetryPacket& packet : packets) previewed.take(packet, packet.time);
    const rig_tools::RideSurvey& survey = previewed.survey();
    const double end = packets.back().time;
    const rig_tools::RideCounts counts = survey.counts(end);
    EXPECT_EQ(counts.driven, 1036u);
    EXPECT_LE(static_cast<double>(counts.at_end_stop) / static_cast<double>(counts.driven), 0.01);
    EXPECT_LE(static_cast<double>(counts.near_end) / static_cast<double>(counts.driven), 0.01);
    double peak = 0;
    for (const rig_tools::PlatformPose& pose : ride(packets, rig_tools::default_full_scale_g).poses)
        if (pose.driving && !pose.at_end_stop[0]) peak = std::max(peak, pose.stroke_used);
    EXPECT_GT(peak, 0.6);  // it uses the stroke
    EXPECT_EQ(rig_tools::ride_advice(counts, rig_tools::default_full_scale_g, survey.advice(end), "the flight"),
              "With a typical car profile, the rig seldom reaches its end stops (under 1 % of the flight at --bridge-g "
              "1).");
}

// What a manoeuvre sends that no car would.
struct Oddities {
    double at_end_stop = 0, at_end_stop_third_order = 0;  // shares of the driving datagrams
    double longest_vertical = 0;                          // s beyond 0.3 g
    double angle_step_beyond_turn = 0;                    // rad
};

double craft_turn(const tarn::TelemetryPacket& from, const tarn::TelemetryPacket& to)
{
    double a[3][3], b[3][3];
    rig_tools::axes_of(from.yaw, from.pitch, from.roll, a[0], a[1], a[2]);
    rig_tools::axes_of(to.yaw, to.pitch, to.roll, b[0], b[1], b[2]);
    double moved = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (int i = 0; i < 3; ++i) moved += (a[axis][i] - b[axis][i]) * (a[axis][i] - b[axis][i]);
    return 2.0 * std::asin(std::min(std::sqrt(moved / 8.0), 1.0));
}

Oddities oddities(const std::vector<tarn::TelemetryPacket>& packets)
{
    Oddities found;
    for (const int order : {2, 3}) {
        rig_tools::CarProfileSettings settings;
        settings.heave_washout_order = order;
        rig_tools::CarMotion motion;
        rig_tools::CarProfile profile(settings);
        std::size_t driven = 0, clipped = 0;
        double above_since = -1;
        const tarn::TelemetryPacket* before = nullptr;
        float pitch_before = 0, roll_before = 0;
        for (const tarn::TelemetryPacket& packet : packets) {
            rig_tools::BridgeFrame frame;
            frame.stamp = static_cast<std::uint32_t>(std::lround(packet.time * 1000));
            frame.motion = motion.next(packet);
            const rig_tools::LayoutDatagram sled = rig_tools::convert(rig_tools::Layout::sled, packet, frame);
            ++driven;
            clipped += profile.receive(sled.bytes.data(), sled.size, packet.time).at_end_stop[0] ? 1 : 0;
            float up, pitch, roll;
            std::memcpy(&up, sled.bytes.data() + 24, 4);
            std::memcpy(&pitch, sled.bytes.data() + 60, 4);
            std::memcpy(&roll, sled.bytes.data() + 64, 4);
            if (std::fabs(up) > 0.3 * rig_tools::standard_gravity) {
                if (above_since < 0) above_since = packet.time;
                found.longest_vertical = std::max(found.longest_vertical, packet.time - above_since + 1.0 / 60);
            } else {
                above_since = -1;
            }
            if (before != nullptr) {
                const double step = std::max(std::fabs(pitch - pitch_before), std::fabs(roll - roll_before));
                found.angle_step_beyond_turn =
                    std::max(found.angle_step_beyond_turn, step - craft_turn(*before, packet));
            }
            before = &packet;
            pitch_before = pitch, roll_before = roll;
        }
        (order == 2 ? found.at_end_stop : found.at_end_stop_third_order) =
            static_cast<double>(clipped) / static_cast<double>(driven);
    }
    return found;
}

// Each manoeuvre a player flies rides within a car profile's stroke at the
// defaults (bench/README.md has the figures): at most 5 % of its driving
// datagrams at an end stop, with a second- or a third-order heave washout,
// no vertical beyond 0.3 g for a second, and no angle moving in a datagram
// further than the craft turned, but for the rig's own ease.
TEST(RideTest, EveryManoeuvreKeepsOffTheEndStopsAndSendsWhatACarWould)
{
    const double ease = rig_tools::CarAngles::ease_per_second * 4 / 60 + 1e-6;
    for (const rig_host::Manoeuvre& m : rig_host::manoeuvres()) {
        SCOPED_TRACE(m.name);
        const Oddities odd = oddities(fly(m.flight));
        EXPECT_LE(odd.at_end_stop, 0.05);
        EXPECT_LE(odd.at_end_stop_third_order, 0.05);
        EXPECT_LT(odd.longest_vertical, 1.0);
        EXPECT_LE(odd.angle_step_beyond_turn, ease);
    }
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
                const rig_tools::LayoutDatagram datagram = packet.flags == tarn::flags_active
                                                               ? rig_tools::convert(layout, packet, frame)
                                                               : rig_tools::rest_form(layout, frame.stamp);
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
